"""How long the runtimes' objects live: a runtime kept in a reference cycle through a
stored coroutine, a stored frame stream or a pushed message is freed by the collector
with its threads and descriptors, and a coroutine that is never awaited says so."""
import asyncio
import gc
import os
import warnings
import weakref

import pytest

from fixtures.threads import eventually
from velatrix.api import VideoControl
from velatrix.corvane import AsyncVelatrix
from velatrix.runtime import Velatrix


class Message(VideoControl):
    """A host's message type that can carry a reference back to its runtime."""


class Host:
    """A host object that keeps its runtime and a stream fed back by its own callback."""

    def __init__(self, rt):
        self.rt = rt
        self.stream = rt.run(self.buffer_empty)

    def buffer_empty(self):
        return True


def push_message(rt):
    message = Message()
    message.owner = rt
    if isinstance(rt, AsyncVelatrix):
        asyncio.run(rt.push(message))
    else:
        rt.push(message)


CYCLES = {
    "stream kept on the runtime": lambda rt: setattr(rt, "stream", rt.run()),
    "stream with the host's callback": lambda rt: setattr(rt, "host", Host(rt)),
    "un-awaited push_audio kept": lambda rt: setattr(rt, "pending", rt.push_audio(b"\0\0" * 320, 16000)),
    "un-awaited set_model kept": lambda rt: setattr(rt, "pending", rt.set_model()),
    "anext of a stream kept": lambda rt: setattr(rt, "pending", rt.run().__anext__()),
    "pushed message": push_message,
}


def os_threads():
    return len(os.listdir("/proc/self/task"))


def descriptors():
    return len(os.listdir("/proc/self/fd"))


@pytest.fixture(scope="module")
def warmed(sample_model):
    """The process-wide threads and files of a first load are not a runtime's own."""
    rt = AsyncVelatrix(model_path=str(sample_model.path), load_model=True)
    del rt
    gc.collect()
    return str(sample_model.path)


CASES = [(AsyncVelatrix, name) for name in CYCLES] + [(Velatrix, "pushed message")]


@pytest.mark.parametrize("kind, cycle", CASES, ids=[f"{k.__name__}: {c}" for k, c in CASES])
def test_a_runtime_in_a_cycle_is_freed_with_its_threads_and_files(kind, cycle, warmed):
    make_cycle = CYCLES[cycle]
    gc.collect()
    threads, files = os_threads(), descriptors()
    rt = kind(model_path=warmed) if kind is Velatrix else kind(model_path=warmed, load_model=True)
    make_cycle(rt)
    freed = weakref.ref(rt)
    del rt
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the un-awaited coroutines
        gc.collect()
    assert freed() is None
    assert eventually(lambda: os_threads() <= threads), (os_threads(), threads)
    assert descriptors() <= files


@pytest.mark.parametrize("call, name", [
    (lambda rt: rt.push_audio(b"\0\0", 16000), "push_audio"),
    (lambda rt: rt.push(VideoControl()), "push"),
    (lambda rt: rt.flush(), "flush"),
    (lambda rt: rt.stop(), "stop"),
    (lambda rt: AsyncVelatrix.create(), "create"),
])
def test_a_coroutine_never_awaited_warns_with_its_own_name(call, name):
    rt = AsyncVelatrix()
    with pytest.warns(RuntimeWarning) as caught:
        call(rt)
        gc.collect()
    assert [str(w.message) for w in caught] == [f"coroutine 'AsyncVelatrix.{name}' was never awaited"]
    assert rt._input_buffer.empty()


def test_a_coroutine_awaited_or_closed_does_not_warn():
    rt = AsyncVelatrix()
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        rt.flush().close()
        asyncio.run(rt.push_audio(b"\0\0", 16000))
        gc.collect()
    assert rt._input_buffer.qsize() == 1
