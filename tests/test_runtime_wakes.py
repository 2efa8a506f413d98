"""What wakes a waiting frame loop, and what ends it: a put into the runtime's own input
buffer, however it is made, wakes the loop at once; after cleanup() (or a producer's
stop) the loop ends instead of going round on a state that stays true, even while the
host's buffer callback says it still holds frames."""
import asyncio
import queue
import statistics
import subprocess
import sys
import textwrap
import time

import pytest

from fixtures.children import child_env
from fixtures.runtime_fakes import FakeBatcher, make_runtime, samples
from fixtures.threads import WAIT, in_thread, join_all
from velatrix import runtime
from velatrix.api import VideoControl

# A holding callback that counts its calls; the loop ends after cleanup() and asks it
# at most once more. In a child: a loop that spins would hold a core for the rest of a
# suite.
HOLDING_HOST = """
import asyncio, sys, threading, time
from loguru import logger
from velatrix.corvane import AsyncVelatrix
from velatrix.runtime import Velatrix
logger.remove()
calls = 0

def holding():
    global calls
    calls += 1
    return False  # "my output buffer still holds frames"

def asked_after(cleanup):
    while calls < 3:
        time.sleep(0.001)
    cleanup()
    at_cleanup = calls
    return at_cleanup

def sync_host():
    rt = Velatrix(model_path=sys.argv[1])
    it = rt.run(holding)
    done = threading.Event()
    thread = threading.Thread(target=lambda: (list(it), done.set()), daemon=True)
    thread.start()
    at_cleanup = asked_after(rt.cleanup)
    assert done.wait(20), "the loop still runs after cleanup()"
    return at_cleanup

async def async_host():
    rt = await AsyncVelatrix.create(model_path=sys.argv[1])
    await rt.start(holding)
    at_cleanup = await asyncio.get_running_loop().run_in_executor(None, asked_after, rt.cleanup)
    deadline = time.monotonic() + 20
    while rt._thread is not None and rt._thread.is_alive():
        assert time.monotonic() < deadline, "the producer still runs after cleanup()"
        await asyncio.sleep(0.01)
    await rt.stop()
    return at_cleanup

at_cleanup = sync_host() if sys.argv[2] == "sync" else asyncio.run(async_host())
assert calls - at_cleanup <= 1, (at_cleanup, calls)
print("ok")
"""


@pytest.mark.parametrize("host", ["sync", "async"])
def test_cleanup_ends_a_loop_whose_host_holds_frames(sample_model, host):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(HOLDING_HOST), str(sample_model.path), host],
                          env=child_env(), capture_output=True, text=True, timeout=WAIT)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr[-2000:]


def test_timeout_of_each_take(monkeypatch):
    """The run's own idle timeout when it has one, else the runtime's, read at each take."""
    rt = make_runtime(monkeypatch)
    timeouts = []
    inner = rt._input_buffer

    class Watched:
        def get(self, timeout=None):
            timeouts.append(timeout)
            return inner.get(timeout=timeout)

        def __getattr__(self, name):
            return getattr(inner, name)

    rt._input_buffer = Watched()
    for kwargs in ({}, {"idle_timeout": None}, {"idle_timeout": 0}, {"idle_timeout": 0.05}):
        it = rt.run(**kwargs)
        next(it)
        rt.set_idle_timeout(0.002)
        next(it)
        rt.set_idle_timeout(0.001)
    assert timeouts == [0.001, 0.002] * 3 + [0.05, 0.05]
    assert all(type(t) is float for t in timeouts)


def put_by(how):
    def put(rt, control):
        if how == "aput":
            asyncio.run(rt._input_buffer.aput(control))
        else:
            getattr(rt._input_buffer, how)(control)
    return put


@pytest.mark.parametrize("how", ["put", "put_nowait", "aput"])
def test_a_put_into_the_input_buffer_wakes_the_loop_at_once(monkeypatch, how):
    rt = make_runtime(monkeypatch)
    rt.set_idle_timeout(30)  # only a ring ends the wait in time
    it = rt.run()
    put = put_by(how)
    delays = []
    for i in range(5):
        thread, result = in_thread(lambda: next(it))
        time.sleep(0.005)  # the loop is asleep by now
        start = time.monotonic()
        put(rt, VideoControl(message_id=f"m{i}"))
        join_all([thread])
        delays.append(time.monotonic() - start)
        assert result["value"].source_message_id == f"m{i}"
    # A wait that only a slice of its sleep ended would take tens of milliseconds.
    assert statistics.median(delays) < 0.03, delays
    rt.cleanup()


def test_a_batcher_with_only_its_named_operations_serves_an_utterance(monkeypatch):
    class NamedOnly:
        """push, flush, reset, unpad and the padding frames: nothing more."""

        def __init__(self, inner):
            self._inner = inner
            self.pre_pad_video_frames = inner.pre_pad_video_frames

        def push(self, audio):
            return self._inner.push(audio)

        def flush(self):
            return self._inner.flush()

        def reset(self):
            self._inner.reset()

        def unpad(self, array):
            return self._inner.unpad(array)

    rt = make_runtime(monkeypatch, batch_workers=0, UTTERANCE_START_MARGIN_MS=30)
    rt.audio_batcher = NamedOnly(FakeBatcher(pushes=[[samples(640)], [samples(640)]]))
    it = rt.run()
    rt.push_audio(samples(640).tobytes(), 16000, False)
    rt.push_audio(samples(640).tobytes(), 16000, False)
    frames = [next(it) for _ in range(2)]
    assert [f.audio_chunk is not None for f in frames] == [True, True]
    rt.cleanup()


class OwnGet(runtime.ThreadSafeAsyncQueue):
    """A host's subclass that wraps get (its logging or metrics): served by its own get."""

    def get(self, *args, **kwargs):
        return super().get(*args, **kwargs)


def wrapped_on_the_instance(name, through_inner=False):
    """The runtime's own buffer with `name` wrapped on the instance: the wrapper calls
    the original, or (through_inner) puts into the inner queue itself."""
    def make(rt):
        buffer = rt._input_buffer
        original = getattr(buffer, name)
        if through_inner:
            wrapper = lambda item, *args, **kwargs: buffer._queue.put(item)  # noqa: E731
        elif name == "aput":
            async def wrapper(item, *args, **kwargs):
                return await original(item, *args, **kwargs)
        else:
            wrapper = lambda item, *args, **kwargs: original(item, *args, **kwargs)  # noqa: E731
        setattr(buffer, name, wrapper)
        return buffer
    return make


BUFFERS = {
    "own": lambda rt: rt._input_buffer,
    "own, put wrapped": wrapped_on_the_instance("put"),
    "own, put_nowait wrapped": wrapped_on_the_instance("put_nowait"),
    "own, aput wrapped": wrapped_on_the_instance("aput"),
    "own, put wrapped past it": wrapped_on_the_instance("put", through_inner=True),
    "a ThreadSafeAsyncQueue the host set": lambda rt: runtime.ThreadSafeAsyncQueue(),
    "a queue.Queue the host set": lambda rt: queue.Queue(),
    "a subclass of the package's queue": lambda rt: type("Sub", (runtime.ThreadSafeAsyncQueue,), {})(),
    "a subclass with its own get": lambda rt: OwnGet(),
}


@pytest.mark.parametrize("kind, how", [(kind, how) for kind in BUFFERS for how in ("push", "put", "put_nowait", "aput")
                                       if (kind, how) != ("a queue.Queue the host set", "aput")])
def test_every_put_reaches_a_loop_waiting_under_a_long_idle_timeout(monkeypatch, kind, how):
    rt = make_runtime(monkeypatch)
    rt._input_buffer = BUFFERS[kind](rt)
    put = (lambda rt, control: rt.push(control)) if how == "push" else put_by(how)
    rt.set_idle_timeout(30)
    it = rt.run()
    for i in range(3):  # the first take, and takes after a buffer the host set has rung
        thread, result = in_thread(lambda: next(it))
        put(rt, VideoControl(message_id=f"m{i}"))
        join_all([thread], timeout=WAIT / 4)
        assert result["value"].source_message_id == f"m{i}"
    rt.cleanup()


# A loop waiting on a buffer served by the host's own get (a queue.Queue, or a subclass
# of the package's queue with a get of its own), under an idle time-out longer than the
# test's deadline or beyond what the platform's lock wait takes: it waits, hands out
# what is put, and teardown, a stop or the interpreter's exit ends the wait. In a child:
# a wait that nothing ends would hold the suite.
HOST_QUEUE = r"""
import asyncio, queue, sys, threading
import pytest
from loguru import logger
logger.remove()
from fixtures.runtime_fakes import make_runtime
from fixtures.threads import WAIT, eventually
from velatrix import runtime
from velatrix.api import VideoControl
from velatrix.corvane import AsyncVelatrix

host, kind, timeout, ending = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]


class OwnGet(runtime.ThreadSafeAsyncQueue):
    def get(self, *args, **kwargs):
        return super().get(*args, **kwargs)


buffer = queue.Queue() if kind == "queue.Queue" else OwnGet()
asks, taken, frames = [], [], []  # asks: how many messages had been taken at each
host_get = buffer.get


def get(*args, **kwargs):
    asks.append(len(taken))
    taken.append(host_get(*args, **kwargs))
    return taken[-1]


buffer.get = get


def waits_again_after_m():
    assert eventually(lambda: asks and asks[-1] == 1), "the loop does not wait for the next message"
    assert eventually(lambda: frames == ["m"]), frames


def sync_host():
    rt = make_runtime(pytest.MonkeyPatch())
    rt._input_buffer = buffer
    rt.set_idle_timeout(timeout)
    failed = []

    def consume():
        try:
            for frame in rt.run():
                frames.append(frame.source_message_id)
        except BaseException as e:
            failed.append(e)

    thread = threading.Thread(target=consume, daemon=True)
    thread.start()
    assert eventually(lambda: asks)
    buffer.put(VideoControl(message_id="m"))
    waits_again_after_m()
    assert not failed, failed
    if ending == "exit":
        return  # the interpreter ends with the loop waiting
    rt.cleanup()
    thread.join(WAIT)
    assert not thread.is_alive(), "the loop still waits after cleanup()"
    assert not failed, failed


async def async_host():
    rt = make_runtime(pytest.MonkeyPatch(), cls=AsyncVelatrix)
    rt._input_buffer = buffer
    stream = rt.run(idle_timeout=timeout)

    async def consume():
        async for frame in stream:
            frames.append(frame.source_message_id)

    consumer = asyncio.create_task(consume())
    waiting = asyncio.get_running_loop().run_in_executor
    await waiting(None, eventually, lambda: asks)
    await rt.push(VideoControl(message_id="m"))
    await waiting(None, waits_again_after_m)
    producer = rt._thread
    if ending == "cleanup":
        rt.cleanup()
        await asyncio.wait_for(consumer, WAIT)
    await rt.stop()
    assert not producer.is_alive(), "the producer still waits after stop()"


sync_host() if host == "sync" else asyncio.run(async_host())
print("ok")
"""


@pytest.mark.parametrize("host, kind, timeout, ending", [
    *[("sync", kind, timeout, "cleanup") for kind in ("queue.Queue", "subclass")
      for timeout in ("3600", "inf", "1e300")],
    ("sync", "queue.Queue", "inf", "exit"),
    ("sync", "subclass", "1e300", "exit"),
    *[("async", "subclass", timeout, ending) for timeout in ("3600", "inf") for ending in ("cleanup", "stop")],
])
def test_a_wait_on_a_host_queue_takes_any_idle_timeout_and_ends_at_teardown(host, kind, timeout, ending):
    child = subprocess.run([sys.executable, "-c", HOST_QUEUE, host, kind, timeout, ending],
                           env=child_env(), capture_output=True, text=True, timeout=2 * WAIT)
    assert child.returncode == 0 and child.stdout.strip() == "ok", child.stderr[-2000:]
    assert "Traceback" not in child.stderr and "Fatal" not in child.stderr, child.stderr[-2000:]
