"""Awaitable puts and takes of the input buffer that have to wait: a worker only waits
for room (or an item), so a cancelled await adds or loses nothing and its worker ends
with it; puts waiting when their runtime stops end with an error that names it."""
import asyncio
import concurrent.futures
import queue
import threading

import pytest

from velatrix.corvane import AsyncVelatrix, Velatrix
from velatrix.runtime import ThreadSafeAsyncQueue

WAIT = 20  # seconds; only a hang takes this long


async def with_own_executor():
    executor = concurrent.futures.ThreadPoolExecutor(2)
    asyncio.get_running_loop().set_default_executor(executor)
    return executor


@pytest.mark.parametrize("op", ["aput", "aget"])
def test_a_cancelled_wait_adds_or_takes_nothing_and_frees_its_worker(op):
    q = ThreadSafeAsyncQueue(1)
    if op == "aput":
        q.put_nowait("held")

    async def main():
        executor = await with_own_executor()
        waiting = asyncio.ensure_future(q.aput("late") if op == "aput" else q.aget())
        await asyncio.sleep(0.05)
        waiting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiting
        # Room (or an item) appears just after the cancellation.
        if op == "aput":
            assert q.get_nowait() == "held"
        else:
            q.put_nowait("kept")
        await asyncio.sleep(0.2)
        return executor

    executor = asyncio.run(asyncio.wait_for(main(), WAIT))
    assert (q.qsize(), q.empty()) == ((0, True) if op == "aput" else (1, False))
    if op == "aget":
        assert q.get_nowait() == "kept"
    executor.shutdown(wait=True)  # returns: no worker still waits


def test_asyncio_run_returns_with_puts_still_waiting_for_room():
    """A host leaves its loop while pushes wait on a full buffer: asyncio.run cancels
    them and shuts the default executor down, which must not wait for ever."""
    q = ThreadSafeAsyncQueue(2)

    async def main():
        for i in range(10):
            asyncio.ensure_future(q.aput(i))
        await asyncio.sleep(0.1)

    done = threading.Event()
    runner = threading.Thread(target=lambda: (asyncio.run(main()), done.set()), daemon=True)
    runner.start()
    assert done.wait(WAIT)
    assert [q.get_nowait() for _ in range(2)] == [0, 1] and q.empty()


@pytest.mark.parametrize("started", [True, False])
def test_puts_waiting_when_the_runtime_stops_end_with_an_error_naming_it(monkeypatch, started):
    def no_input(self, out_buffer_empty=None, *, idle_timeout=None):
        while True:
            threading.Event().wait(0.01)
            yield "idle"

    monkeypatch.setattr(Velatrix, "run", no_input)
    rt = AsyncVelatrix(input_buffer_size=1)

    async def main():
        if started:
            await rt.start()
        await rt.flush()  # fills the buffer; nothing takes from it
        waiting = [asyncio.ensure_future(rt.flush()) for _ in range(2)]
        await asyncio.sleep(0.05)
        assert not any(w.done() for w in waiting)
        await rt.stop()
        return await asyncio.gather(*waiting, return_exceptions=True)

    errors = asyncio.run(asyncio.wait_for(main(), WAIT))
    assert [type(e) for e in errors] == [RuntimeError, RuntimeError]
    assert all(str(e) == f"{rt!r} was stopped while this put waited for room in its input buffer"
               for e in errors)
    assert rt._input_buffer.qsize() == 1

    async def again():  # a later put waits (and succeeds) as before
        rt._input_buffer.get_nowait()
        await rt.flush()

    asyncio.run(again())
    assert rt._input_buffer.qsize() == 1


def test_a_put_waiting_for_room_completes_when_the_buffer_is_emptied():
    q = ThreadSafeAsyncQueue(1)
    q.put_nowait("first")

    async def main():
        waiting = asyncio.ensure_future(q.aput("second", timeout=WAIT))
        await asyncio.sleep(0.05)
        threading.Thread(target=q.get).start()
        await waiting

    asyncio.run(asyncio.wait_for(main(), WAIT))
    assert q.get_nowait() == "second" and q.empty()


def test_a_waiting_put_with_a_time_out_raises_full_after_it():
    q = ThreadSafeAsyncQueue(1)
    q.put_nowait("held")

    async def main():
        with pytest.raises(queue.Full):
            await q.aput("late", timeout=0.05)

    asyncio.run(asyncio.wait_for(main(), WAIT))
    assert q.qsize() == 1
