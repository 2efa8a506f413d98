"""Model switches and teardown while frames flow, in every loading mode: a failed switch
leaves the serving model, a live switch takes effect between two frames, and teardown
from another thread ends the loop quietly."""
import asyncio
import threading

import numpy as np
import pytest

from fixtures.runtime import rewrite_model, take_until_marker
from fixtures.threads import WAIT, join_all
from sample_model import build_sample_model
from velatrix.corvane import AsyncVelatrix
from velatrix.runtime import Velatrix

MODES = ["SYNC", "ASYNC", "ON_DEMAND"]
RATE = 16000


@pytest.fixture(scope="module")
def other_model(tmp_path_factory):
    """A second, smaller model: its frames tell which model made them."""
    return build_sample_model(tmp_path_factory.mktemp("other_model") / "other.imx",
                              size=(96, 96), frames=8, clusters=8, seed=3)


@pytest.fixture(params=MODES)
def mode(request, monkeypatch):
    monkeypatch.setenv("LOADING_MODE", request.param)
    return request.param


def speech(seconds, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * RATE)) / RATE
    envelope = 1 + np.sin(2 * np.pi * 3 * t)
    return (np.sin(2 * np.pi * 220 * t) * 6000 * envelope + rng.normal(0, 300, t.size)).astype("<i2")


def size_of(frame):
    return None if frame.bgr_image is None else frame.bgr_image.shape[:2]


def played(frames):
    return np.concatenate([f.audio_chunk.data for f in frames if f.audio_chunk is not None])


class Consumer:
    """Takes frames of rt.run() on its own thread until the loop ends; keeps what came
    and the error that ended it, if any."""

    def __init__(self, rt):
        self.frames, self.error = [], None
        self.progress = threading.Condition()
        self.thread = threading.Thread(target=self._consume, args=(rt.run(),), daemon=True)
        self.thread.start()

    def _consume(self, it):
        try:
            for frame in it:
                with self.progress:
                    self.frames.append(frame)
                    self.progress.notify_all()
        except BaseException as e:  # reported by the test
            self.error = e

    def wait_for(self, count, timeout=WAIT):
        with self.progress:
            assert self.progress.wait_for(lambda: len(self.frames) >= count or not self.thread.is_alive(), timeout)
        assert self.error is None, self.error
        return len(self.frames)

    def end(self):
        self.thread.join(WAIT)
        assert not self.thread.is_alive()
        assert self.error is None, self.error


def broken_models(sample_model, tmp_path):
    garbage = tmp_path / "garbage.imx"
    garbage.write_bytes(b"not a model at all")
    # Fails late: two videos are built before the third's entry is missing.
    late = rewrite_model(sample_model.path, tmp_path / "late.imx", lambda m, f: f.pop("videos/nod.mp4"))
    return [(str(garbage), RuntimeError), (late, KeyError)]


def test_a_failed_switch_leaves_the_model_serving(mode, sample_model, tmp_path):
    rt = Velatrix(model_path=str(sample_model.path))
    try:
        it = rt.run()
        assert size_of(next(it)) == (sample_model.height, sample_model.width)
        for path, error in broken_models(sample_model, tmp_path):
            with pytest.raises(error):
                rt.set_model(path)
        pushed = speech(0.6)
        rt.push_audio(pushed.tobytes(), RATE)
        frames = take_until_marker(it)[:-1]
        assert frames and {size_of(f) for f in frames} == {(sample_model.height, sample_model.width)}
        assert np.array_equal(played(frames)[:pushed.size], pushed)
        # A new loop starts on the serving model too.
        assert size_of(next(rt.run())) == (sample_model.height, sample_model.width)
    finally:
        rt.cleanup()


def switch_points(sizes, first):
    """Indices where the frame size changes, and the sizes in between."""
    runs, changes = [first], []
    for i, size in enumerate(sizes):
        if size is not None and size != runs[-1]:
            runs.append(size)
            changes.append(i)
    return runs, changes


def test_a_live_switch_takes_effect_between_two_frames(mode, sample_model, other_model):
    a, b = str(sample_model.path), str(other_model.path)
    size = {a: (sample_model.height, sample_model.width), b: (other_model.height, other_model.width)}
    rt = Velatrix(model_path=a, batch_workers=0)  # frame by frame: no frame is made ahead
    pushed = speech(1.5, seed=1)
    rt.push_audio(pushed.tobytes(), RATE)
    consumer = Consumer(rt)
    try:
        consumer.wait_for(3)
        spans = []
        for target in (b, a, b):
            called = len(consumer.frames)
            rt.set_model(target)
            spans.append((called, len(consumer.frames)))
            consumer.wait_for(spans[-1][1] + 5)
    finally:
        rt.cleanup()
    consumer.end()
    sizes = [size_of(f) for f in consumer.frames]
    runs, changes = switch_points(sizes, size[a])
    assert runs == [size[a], size[b], size[a], size[b]]
    # Frames taken while set_model ran, and the one in hand when it returned, may still
    # be the old model's; the next one is the new model's.
    assert all(called <= change <= returned + 1 for change, (called, returned) in zip(changes, spans)), \
        (changes, spans)
    talking = [f for f in consumer.frames if f.audio_chunk is not None]
    assert np.array_equal(played(talking)[:pushed.size], pushed)


@pytest.mark.parametrize("offset", [0.0, 0.003, 0.02, 0.08])
def test_cleanup_from_a_timer_thread_ends_the_loop_quietly(mode, sample_model, offset):
    rt = Velatrix(model_path=str(sample_model.path), batch_workers=2)
    rt.push_audio(speech(1.0, seed=2).tobytes(), RATE)
    consumer = Consumer(rt)
    consumer.wait_for(1)  # into the message
    timer = threading.Timer(offset, rt.cleanup)
    timer.start()
    consumer.end()  # by StopIteration, never an error
    join_all([timer])
    assert consumer.frames and rt.video_graph is None


def test_an_async_switch_while_the_stream_flows(mode, sample_model, other_model):
    a, b = str(sample_model.path), str(other_model.path)
    size = {a: (sample_model.height, sample_model.width), b: (other_model.height, other_model.width)}

    async def host():
        av = await AsyncVelatrix.create(model_path=a)
        sizes, called = [], []

        async def switch():
            for target in (b, a, b):
                called.append(len(sizes))
                await av.set_model(target)
                while not sizes or sizes[-1] != size[target]:  # until the stream shows it
                    await asyncio.sleep(0.01)

        switching = asyncio.create_task(switch())
        try:
            async for frame in av.run():
                sizes.append(size_of(frame))
                if switching.done():
                    break
                await asyncio.sleep(0.005)
            switching.result()
        finally:
            await av.stop()
        return sizes, called

    sizes, called = asyncio.run(asyncio.wait_for(host(), WAIT))
    runs, changes = switch_points(sizes, size[a])
    assert runs == [size[a], size[b], size[a], size[b]]
    # No frame of a model comes before it was asked for.
    assert all(change >= at for change, at in zip(changes, called))
