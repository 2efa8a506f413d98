"""What a model owned is gone when cleanup() or stop() returns, by reference counting
alone (the collector disabled), after a plain run, a switch and a load that failed
half-way; and teardown pauses the process for a full collection only when something it
let go of is still alive."""
import asyncio
import contextlib
import gc
import weakref

import pytest

from fixtures.runtime import rewrite_model, take_until_marker
from velatrix import runtime
from velatrix.engine.quillon import MP4VideoReader
from velatrix.engine.tessaro import PatchReader
from velatrix.corvane import AsyncVelatrix
from velatrix.lib import generator
from velatrix.runtime import Velatrix

SPEECH = b"\1\0" * 8000  # half a second at 16 kHz


@pytest.fixture
def made(monkeypatch):
    """Weak references to every frame store and reader the runtime makes."""
    refs = []

    class WatchedStore(generator.VideoData):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            refs.append(weakref.ref(self))

    def watched(cls):
        def make(*args, **kwargs):
            reader = cls(*args, **kwargs)
            refs.append(weakref.ref(reader))
            return reader
        return make

    monkeypatch.setattr(generator, "VideoData", WatchedStore)
    for cls in (MP4VideoReader, PatchReader):
        monkeypatch.setattr(runtime, cls.__name__, watched(cls), raising=False)
    return refs


@pytest.fixture
def no_collector():
    gc.collect()
    gc.disable()
    yield
    gc.enable()


def graph_of(rt, refs):
    refs.append(weakref.ref(rt.video_graph))


def speak(rt):
    rt.push_audio(SPEECH, 16000, True)
    assert take_until_marker(rt.run())


def switched(model, tmp_path):
    return rewrite_model(model, tmp_path / "next.imx"), None


def failed_half_way(model, tmp_path):
    # Two videos are built before the third's entry is found missing.
    return rewrite_model(model, tmp_path / "late.imx", lambda m, f: f.pop("videos/nod.mp4")), KeyError


def sync_teardown(refs, model, then):
    rt = Velatrix(model_path=model)
    graph_of(rt, refs)
    speak(rt)
    if then:
        path, error = then
        with pytest.raises(error) if error else contextlib.nullcontext():
            rt.set_model(path)
        graph_of(rt, refs)
        speak(rt)
    rt.cleanup()
    return rt


async def streamed(rt):
    await rt.push_audio(SPEECH, 16000, True)
    async for frame in rt.run():
        if frame.end_of_speech:
            break


def async_teardown(refs, model, then):
    async def main():
        rt = await AsyncVelatrix.create(model_path=model)
        graph_of(rt, refs)
        await streamed(rt)
        if then:
            await rt.set_model(then[0])
            graph_of(rt, refs)
            await streamed(rt)
        await rt.stop()
        return rt
    return asyncio.run(main())


TEARDOWNS = {
    "sync cleanup": (sync_teardown, None),
    "sync cleanup after a switch": (sync_teardown, switched),
    "sync cleanup after a load that failed half-way": (sync_teardown, failed_half_way),
    "async stop": (async_teardown, None),
    "async stop after a switch": (async_teardown, switched),
}


@pytest.mark.parametrize("name", TEARDOWNS)
def test_nothing_the_model_owned_outlives_teardown(name, made, no_collector, sample_model, tmp_path):
    teardown, then = TEARDOWNS[name]
    model = str(sample_model.path)
    rt = teardown(made, model, then and then(model, tmp_path))
    assert rt.video_graph is None
    assert len(made) > 6
    alive = [ref() for ref in made if ref() is not None]
    assert alive == []


@pytest.fixture
def full_collections():
    """Counts the full collections run while the test holds the count open."""
    count = []

    def seen(phase, info):
        if phase == "start" and info["generation"] == 2:
            count.append(1)

    gc.collect()
    gc.callbacks.append(seen)
    yield count
    gc.callbacks.remove(seen)


@pytest.mark.parametrize("cycle", [False, True], ids=["freed by counting", "a store in a cycle"])
def test_a_full_collection_only_for_what_the_release_left(cycle, sample_model, full_collections):
    rt = Velatrix(model_path=str(sample_model.path))
    store = next(iter(rt.generator._generator._framiq.values()))
    if cycle:
        store.itself = store  # a host's note that only the collector can free
    gone = weakref.ref(store)
    del store
    full_collections.clear()
    rt.cleanup()
    assert gone() is None
    assert len(full_collections) == (1 if cycle else 0)
