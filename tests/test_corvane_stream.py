"""The asynchronous frame stream over fake base frame loops: start, run and stop in
every state, errors in band, cancellation against closing, restarts and back-pressure."""
import asyncio
import concurrent.futures
import threading
import types

import pytest

from fixtures.corvane import Boom, frames_then, idle_loop, messages, records  # noqa: F401
from fixtures.threads import WAIT, eventually
from velatrix.api import VideoControl
from velatrix.corvane import _STREAM_END, AsyncVelatrix, Velatrix, _takes_waiting


@pytest.fixture
def rt(monkeypatch):
    rt = AsyncVelatrix()
    rt.cleanups = 0
    base_cleanup = Velatrix.cleanup

    def cleanup(self):
        self.cleanups = getattr(self, "cleanups", 0) + 1
        base_cleanup(self)

    monkeypatch.setattr(Velatrix, "cleanup", cleanup)
    yield rt
    if rt._running:
        asyncio.run(rt.stop())


def producers():
    return [t for t in threading.enumerate() if t.name == "velatrix-frame-producer"]


def frame_waiters():
    return [t for t in threading.enumerate() if t.name.startswith("velatrix-frame-wait")]


async def until_taking(rt):
    """Returns once a take waits on the frame queue."""
    while not _takes_waiting(rt._frame_queue):
        await asyncio.sleep(0.01)


async def take(iterator, count):
    return [await asyncio.wait_for(iterator.__anext__(), WAIT) for _ in range(count)]


def test_run_streams_frames_then_raises_the_error_it_was_handed(rt, monkeypatch, records):
    error = Boom("frame 4")
    monkeypatch.setattr(Velatrix, "run", frames_then(["f1", "f2", "f3"], error))

    async def host():
        stream = rt.run()
        got = [frame async for frame in _until_error(stream)]
        with pytest.raises(StopAsyncIteration):  # finished after its error
            await stream.__anext__()
        assert rt._running  # the producer ended by itself; only stop() resets
        assert [f async for f in rt.run()] == []  # a new run finds the marker
        return got

    got = asyncio.run(host())
    assert got[:3] == ["f1", "f2", "f3"] and got[3] is error
    assert messages(records, "DEBUG").count("Runtime already running, skipping start") == 1


async def _until_error(stream):
    try:
        async for frame in stream:
            yield frame
    except Boom as e:
        yield e


def test_start_binds_the_loop_and_starts_one_named_daemon_producer(rt, monkeypatch, records):
    monkeypatch.setattr(Velatrix, "run", idle_loop)
    consumer = lambda: True  # noqa: E731
    other_loop = asyncio.new_event_loop()

    async def host():
        await rt.start(consumer, idle_timeout=3, loop=other_loop)
        thread = rt._thread
        await rt.start(idle_timeout=9)  # running: changes nothing
        assert rt._thread is thread and rt._loop is other_loop
        assert rt._input_buffer._loop is other_loop
        assert thread.name == "velatrix-frame-producer" and thread.daemon and thread.is_alive()
        assert thread._kwargs == {"out_buffer_empty": consumer, "idle_timeout": 3.0}
        await rt.stop()
        assert not thread.is_alive()

    asyncio.run(host())
    other_loop.close()
    assert messages(records, "DEBUG")[:2] == ["Frame producer thread started",
                                              "Runtime already running, skipping start"]


@pytest.mark.parametrize("op", ["start", "run", "_frame_producer"])
@pytest.mark.parametrize("value, error", [("1", TypeError), (float("nan"), ValueError), (-0.5, ValueError)])
def test_start_and_run_test_idle_timeout_at_the_call(rt, op, value, error):
    with pytest.raises(error, match="idle_timeout"):
        getattr(rt, op)(idle_timeout=value)
    assert not rt._running and rt._frame_queue.empty()


def test_stop_of_a_runtime_never_started(rt, records):
    asyncio.run(rt.stop())
    assert rt.cleanups == 0 and messages(records) == []


def stalled_consumer(rt, monkeypatch):
    """The producer fills the queue and waits for room."""
    monkeypatch.setattr(Velatrix, "run", idle_loop)

    async def state():
        await rt.start(lambda: True)
        while not rt._frame_queue.full():
            await asyncio.sleep(0.01)
    return state


def idle_producer(rt, monkeypatch):
    """No input, and a consumer that reports a full buffer: the frame loop yields nothing."""
    monkeypatch.setattr(Velatrix, "run", idle_loop)
    asked = threading.Event()

    def buffer_full():
        asked.set()
        return False

    async def state():
        await rt.start(buffer_full)
        while not asked.is_set():
            await asyncio.sleep(0.01)
    return state


def producing(rt, monkeypatch):
    """The frame loop is busy making a frame when the stop comes."""
    started = threading.Event()

    def run(self, out_buffer_empty=None, *, idle_timeout=None):
        while True:
            started.set()
            threading.Event().wait(0.2)
            yield "slow frame"

    monkeypatch.setattr(Velatrix, "run", run)

    async def state():
        await rt.start()
        assert await asyncio.get_running_loop().run_in_executor(None, started.wait, WAIT)
    return state


def ended_by_itself(rt, monkeypatch):
    monkeypatch.setattr(Velatrix, "run", frames_then(["f1"], Boom("gone")))

    async def state():
        await rt.start()
        thread = rt._thread
        await asyncio.get_running_loop().run_in_executor(None, thread.join, WAIT)
        assert not thread.is_alive()
    return state


@pytest.mark.parametrize("reach", [stalled_consumer, idle_producer, producing, ended_by_itself])
def test_stop_ends_the_producer_and_leaves_nothing_behind(rt, monkeypatch, reach):
    state = reach(rt, monkeypatch)

    async def host():
        await asyncio.wait_for(state(), WAIT)
        thread = rt._thread
        await rt.stop()
        return thread

    thread = asyncio.run(host())
    assert not thread.is_alive()
    assert rt._frame_queue.empty()
    assert (rt._running, rt._thread, rt.cleanups) == (False, None, 1)
    assert rt._stop_event.is_set()


def test_a_restarted_runtime_streams_again(rt, monkeypatch):
    """Nothing of the old run, not even the marker put after stop() emptied the queue,
    makes the new run end at once."""
    monkeypatch.setattr(Velatrix, "run", idle_loop)

    async def host():
        for _ in range(3):
            stream = rt.run()
            first = await take(stream, 2)
            assert [kind for kind, _ in first] == ["idle", "idle"]
            await rt.stop()

    asyncio.run(host())


@types.coroutine
def throw_while_suspended(coroutine, error, at_suspension):
    """Drives `coroutine` to its first suspension, calls at_suspension(), throws `error`
    into it there, and drives it on; returns what it finally raised."""
    pending = coroutine.send(None)
    at_suspension()
    try:
        pending = coroutine.throw(error)
        while True:
            yield pending
            pending = coroutine.send(None)
    except BaseException as raised:  # the outcome under test
        return raised


# Ways a host leaves an iteration: each returns the producer thread of the run it left.

async def break_out(rt):
    async for _ in rt.run():
        break
    return rt._thread


async def close_it(rt):
    stream = rt.run()
    await take(stream, 1)
    await stream.aclose()
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()
    return rt._thread


async def throw_another_error_in(rt):
    stream = rt.run()
    await take(stream, 1)
    error = Boom("host")
    with pytest.raises(Boom) as thrown:
        await stream.athrow(error)
    assert thrown.value is error
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()
    return rt._thread


async def cancel_a_waiting_take(rt):
    stream = rt.run(lambda: False)  # no frame ever comes
    task = asyncio.ensure_future(stream.__anext__())
    await asyncio.wait_for(until_taking(rt), WAIT)
    thread = rt._thread
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    return thread


async def throw_a_cancellation_in_while_waiting(rt):
    stream = rt.run(lambda: False)
    waiting = asyncio.CancelledError("host leaves")
    seen = []
    raised = await throw_while_suspended(stream.__anext__(), waiting, lambda: seen.append(rt._thread))
    assert raised is waiting
    return seen[0]


async def throw_a_cancellation_in_between_items(rt):
    stream = rt.run()
    await take(stream, 1)
    thread = rt._thread
    between = asyncio.CancelledError("between items")
    with pytest.raises(asyncio.CancelledError) as thrown:
        await stream.athrow(between)
    assert thrown.value is between
    return thread


@pytest.mark.parametrize("leave, stops", [
    (break_out, False), (close_it, False), (throw_another_error_in, False),
    # a cancellation, raised again as the same object, stops the runtime
    (cancel_a_waiting_take, True), (throw_a_cancellation_in_while_waiting, True),
    (throw_a_cancellation_in_between_items, True),
])
def test_how_the_host_leaves_an_iteration(rt, monkeypatch, leave, stops):
    monkeypatch.setattr(Velatrix, "run", idle_loop)

    async def host():
        thread = await leave(rt)
        if stops:
            assert (rt._running, rt.cleanups) == (False, 1) and not thread.is_alive()
        else:
            assert (rt._running, rt.cleanups) == (True, 0) and thread.is_alive()
        assert [kind for kind, _ in await take(rt.run(), 1)] == ["idle"]  # a new run streams
        await rt.stop()

    asyncio.run(host())


def test_a_producer_gone_without_its_marker_ends_the_stream(rt, monkeypatch, records):
    class NoMarker(type(rt._frame_queue)):
        def put(self, item, block=True, timeout=None):
            if item is _STREAM_END:
                raise RuntimeError("queue closed")
            super().put(item, block, timeout)

    rt._frame_queue = NoMarker(6)
    rt._take_timeout = 0.1
    monkeypatch.setattr(Velatrix, "run", frames_then(["f1"]))

    async def host():
        return [frame async for frame in rt.run()]

    assert asyncio.run(host()) == ["f1"]
    assert messages(records, "WARNING") == ["Frame producer thread is no longer alive, ending stream"]


def test_many_pushes_into_a_bounded_input_buffer_cannot_stall_the_stream(monkeypatch):
    """Puts blocked on the full input buffer take every worker of the default executor;
    the stream's own takes must still run, or the frame loop never drains the buffer."""
    monkeypatch.setattr(Velatrix, "run", idle_loop)
    rt = AsyncVelatrix(input_buffer_size=1, output_buffer_size=2)
    controls = [VideoControl(text=str(i)) for i in range(12)]

    async def host():
        asyncio.get_running_loop().set_default_executor(concurrent.futures.ThreadPoolExecutor(2))
        pushes = [asyncio.ensure_future(rt.push(c)) for c in controls]
        got = []
        async for kind, item in rt.run(lambda: False):
            got.append(item)
            if len(got) == len(controls):
                break
        await asyncio.gather(*pushes)
        await rt.stop()
        return got

    got = asyncio.run(asyncio.wait_for(host(), WAIT))
    assert sorted(got, key=id) == sorted(controls, key=id)


def test_no_thread_is_left_after_stop(rt, monkeypatch):
    monkeypatch.setattr(Velatrix, "run", idle_loop)
    before = set(threading.enumerate())

    async def host():
        for _ in range(5):
            await take(rt.run(), 3)
            await rt.stop()

    asyncio.run(host())
    assert eventually(lambda: set(threading.enumerate()) <= before) and producers() == []


def test_a_producer_that_outlived_stop_never_streams_beside_a_new_one(rt, monkeypatch, records):
    """stop() gives up on a producer stuck inside a frame; after a restart, that frame
    and everything after it stay out of the new run."""
    release = threading.Event()

    def run(self, out_buffer_empty=None, *, idle_timeout=None):
        if threading.current_thread() is self._thread and not release.is_set():
            release.wait(WAIT)  # the first producer is stuck making a frame
            yield "old"
            yield "old"
        yield from frames_then(["new 1", "new 2"])(self)

    monkeypatch.setattr(Velatrix, "run", run)
    rt._join_timeout = 0.2

    async def host():
        await rt.start()
        stuck = rt._thread
        await rt.stop()
        assert stuck.is_alive() and not rt._running
        stream = rt.run()
        release.set()
        got = [frame async for frame in stream]
        await asyncio.get_running_loop().run_in_executor(None, stuck.join, WAIT)
        assert not stuck.is_alive()
        return got

    assert asyncio.run(host()) == ["new 1", "new 2"]
    assert "Frame producer thread did not exit within 0.2s timeout" in messages(records, "WARNING")


def test_one_iterator_serves_one_request_at_a_time(rt, monkeypatch):
    monkeypatch.setattr(Velatrix, "run", idle_loop)

    async def host():
        stream = rt.run(lambda: False)
        first = asyncio.ensure_future(stream.__anext__())
        await asyncio.wait_for(until_taking(rt), WAIT)
        with pytest.raises(RuntimeError, match="already running"):
            await stream.__anext__()
        first.cancel()
        with pytest.raises(asyncio.CancelledError):
            await first

    asyncio.run(host())


def test_a_second_cancellation_leaves_the_runtime_stopped(rt, monkeypatch):
    """The consumer is cancelled again while the first cancellation waits for the
    producer to end (asyncio.run cancels what its host left behind)."""
    release = threading.Event()

    def slow_to_stop(self, out_buffer_empty=None, *, idle_timeout=None):
        while True:
            release.wait(WAIT)  # a frame that takes long to make
            yield "frame"

    monkeypatch.setattr(Velatrix, "run", slow_to_stop)

    async def host():
        task = asyncio.ensure_future(rt.run().__anext__())
        while rt._thread is None:
            await asyncio.sleep(0.01)
        thread = rt._thread
        joining = threading.Event()
        join = thread.join
        thread.join = lambda timeout=None: (joining.set(), join(timeout))[1]
        task.cancel()
        while not joining.is_set():  # the first cancellation now waits in stop()'s join
            await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        release.set()
        return thread

    thread = asyncio.run(asyncio.wait_for(host(), WAIT))
    thread.join(WAIT)
    assert not thread.is_alive()
    assert (rt._running, rt._thread, rt._executor, rt.cleanups) == (False, None, None, 1)
    assert eventually(lambda: not frame_waiters())


def test_a_thread_that_cannot_be_made_leaves_the_runtime_running(rt, monkeypatch):
    import velatrix.corvane as corvane

    def no_thread(**kwargs):
        raise RuntimeError("can't start new thread")

    monkeypatch.setattr(corvane, "threading", types.SimpleNamespace(Thread=no_thread))
    rt._stop_event.set()

    async def host():
        with pytest.raises(RuntimeError, match="can't start new thread"):
            await rt.start()
        assert rt._running and not rt._stop_event.is_set() and rt._thread is None
        await rt.stop()

    asyncio.run(host())
    assert not rt._running and rt.cleanups == 1


class NoExecutor(concurrent.futures.ThreadPoolExecutor):
    """An executor that records what it is given and refuses it."""

    def __init__(self):
        super().__init__(1)
        self.submitted = []

    def submit(self, fn, *args, **kwargs):
        self.submitted.append(fn)
        raise RuntimeError("the executor was used")


def test_queued_frames_and_puts_that_fit_never_leave_the_loop_thread(rt, monkeypatch):
    monkeypatch.setattr(Velatrix, "run", frames_then(["f1", "f2", "f3"]))

    async def host():
        stream = rt.run()
        await take(stream, 1)  # the producer is running; the rest is queued soon
        while rt._frame_queue.qsize() < 3:  # f2, f3 and the marker
            await asyncio.sleep(0.01)
        rt._executor = own = NoExecutor()
        asyncio.get_running_loop().set_default_executor(default := NoExecutor())
        got = [frame async for frame in stream]
        await rt.push_audio(b"\0\0" * 320, 16000)
        await rt.flush()
        assert own.submitted == [] and default.submitted == []
        rt._executor = None
        return got

    assert asyncio.run(host()) == ["f2", "f3"]
    assert rt._input_buffer.qsize() == 2


def test_a_run_whose_producer_failed_streams_again_after_set_model(rt, monkeypatch):
    runs = iter([frames_then([], Boom("no model")), idle_loop])
    monkeypatch.setattr(Velatrix, "run", lambda self, *a, **k: next(runs)(self, *a, **k))
    monkeypatch.setattr(Velatrix, "set_model", lambda self, path: None)

    async def host():
        with pytest.raises(Boom):
            await take(rt.run(), 1)
        await rt.set_model("model.imx")
        assert not rt._running  # the ended run is over; nothing was torn down
        return [kind for kind, _ in await take(rt.run(), 2)]

    assert asyncio.run(host()) == ["idle", "idle"]
    assert rt.cleanups == 0


@pytest.mark.parametrize("fails", [False, True], ids=["released", "release fails"])
def test_stop_releases_the_model_off_the_event_loop(rt, monkeypatch, fails):
    # The release waits for a task of the loop's: on the loop's own thread it could
    # never end. Its error reaches the caller of stop().
    monkeypatch.setattr(Velatrix, "run", idle_loop)
    ticked = threading.Event()
    released_on = []

    base_cleanup = Velatrix.cleanup

    def cleanup(self):
        if self is not rt or released_on:  # another runtime's finaliser, or rt's own
            return base_cleanup(self)
        released_on.append(threading.get_ident())
        assert ticked.wait(WAIT)
        if fails:
            raise Boom("release")

    monkeypatch.setattr(Velatrix, "cleanup", cleanup)

    async def host():
        await rt.start()
        ticker = asyncio.get_running_loop().call_later(0.01, ticked.set)
        try:
            await asyncio.wait_for(rt.stop(), WAIT)
        finally:
            ticker.cancel()

    if fails:
        with pytest.raises(Boom, match="release"):
            asyncio.run(host())
    else:
        asyncio.run(host())
    assert released_on and released_on[0] != threading.get_ident()
    assert (rt._running, rt._thread, rt._executor) == (False, None, None)
    assert eventually(lambda: not frame_waiters())
