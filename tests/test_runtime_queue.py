"""The runtime's input buffer: a queue.Queue with awaitable put and get."""
import asyncio
import queue
import threading

import pytest

from fixtures.threads import WAIT, finishes, join_all
from velatrix import runtime
from velatrix.api import VideoControl

Queue = runtime.ThreadSafeAsyncQueue


def take_later(q, delay=0.05):
    """Takes one item from another thread after `delay` seconds."""
    taken = []
    timer = threading.Timer(delay, lambda: taken.append(q.get(timeout=WAIT)))
    timer.start()
    return timer, taken


def test_is_generic_over_its_item_type():
    alias = Queue[VideoControl]
    q = alias(maxsize=3)
    assert isinstance(q, Queue)
    assert q._queue.maxsize == 3 and q._loop is None
    assert runtime.T.__name__ == "T"


@pytest.mark.parametrize("maxsize, bound", [(0, 0), (-1, -1), (2.0, 2), (2.9, 2), (True, 1)])
def test_maxsize_is_converted_to_an_integer(maxsize, bound):
    assert Queue(maxsize)._queue.maxsize == bound


@pytest.mark.parametrize("maxsize", ["2", b"2", None, [2]])
def test_maxsize_that_is_no_number_is_refused(maxsize):
    with pytest.raises(TypeError, match="maxsize"):
        Queue(maxsize)


def test_unbounded_queue_never_refuses_a_put():
    q = Queue()
    for i in range(1000):
        q.put_nowait(i)
    q.put(1000, timeout=0)
    assert q.qsize() == 1001 and not q.empty()


def test_full_bounded_queue():
    q = Queue(1)
    q.put("a")
    with pytest.raises(queue.Full):
        q.put_nowait("b")
    with pytest.raises(queue.Full):
        q.put("b", True, 0.01)
    with pytest.raises(queue.Full):
        q.put("b", block=False)
    timer, taken = take_later(q)
    q.put("b", timeout=WAIT)  # returns once the other thread has taken "a"
    join_all([timer])
    assert taken == ["a"] and q.get_nowait() == "b"


def test_empty_queue():
    q = Queue()
    with pytest.raises(runtime.Empty):
        q.get_nowait()
    with pytest.raises(queue.Empty):
        q.get(timeout=0.001)
    with pytest.raises(queue.Empty):
        q.get(False)
    threading.Timer(0.05, q.put, args=("late",)).start()
    assert q.get(timeout=WAIT) == "late"


@pytest.mark.parametrize("call", [
    lambda q: q.get(timeout=float("nan")),
    lambda q: q.get(True, float("nan")),
    lambda q: q.put(1, timeout=float("nan")),
    lambda q: q.put(1, True, float("nan")),
])
def test_nan_timeout_is_refused_before_waiting(call):
    q = Queue(1)
    q.put(0)
    with pytest.raises(ValueError, match="non-negative"):
        call(q)
    assert q.qsize() == 1


@pytest.mark.parametrize("timeout", [float("inf"), threading.TIMEOUT_MAX * 2, 2 ** 70])
def test_a_timeout_beyond_the_locks_limit_waits_without_limit(timeout):
    q = Queue()
    threading.Timer(0.05, q.put, args=("x",)).start()
    assert finishes(lambda: q.get(timeout=timeout)) == "x"


@pytest.mark.parametrize("call, error", [
    (lambda q: q.get(timeout=-1), ValueError),
    (lambda q: q.put(1, timeout=-1), ValueError),
    (lambda q: q.get(True, 1, "surplus"), TypeError),
    (lambda q: q.get(timeout="1"), TypeError),
])
def test_other_bad_waits_raise_the_inner_queues_errors(call, error):
    q = Queue(1)
    q.put(0)
    with pytest.raises(error):
        call(q)


def test_task_done():
    q = Queue()
    q.put(1)
    q.get()
    q.task_done()
    with pytest.raises(ValueError):
        q.task_done()


def test_items_from_several_threads_keep_each_threads_order():
    q = Queue()

    def produce(t):
        for i in range(200):
            q.put((t, i))

    threads = [threading.Thread(target=produce, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    join_all(threads)
    items = [q.get_nowait() for _ in range(800)]
    for t in range(4):
        assert [i for (u, i) in items if u == t] == list(range(200))


# -- awaitable operations ------------------------------------------------------------

def test_aput_binds_the_running_loop_at_the_first_await_not_at_the_call():
    q = Queue()
    awaitable = q.aput("x")
    assert q._loop is None and q.empty()
    assert asyncio.iscoroutine(awaitable)

    async def main():
        await awaitable
        return asyncio.get_running_loop()

    loop = asyncio.run(main())
    assert q._loop is loop and q.get_nowait() == "x"


def test_aget_returns_an_item_that_a_thread_puts_later():
    q = Queue()

    async def main():
        getter = asyncio.ensure_future(q.aget(timeout=WAIT))
        await asyncio.sleep(0.02)  # reached at once only if the get waits off the loop's thread
        assert not getter.done()
        threading.Thread(target=q.put, args=("late",)).start()
        return await getter

    assert asyncio.run(main()) == "late"


def test_awaitable_calls_pass_their_arguments_and_raise_the_inner_errors():
    q = Queue(1)

    async def main():
        await q.aput("a", timeout=0.01)
        with pytest.raises(queue.Full):
            await q.aput("b", True, 0.01)
        with pytest.raises(queue.Full):
            await q.aput("b", block=False)
        assert await q.aget(timeout=0.01) == "a"
        with pytest.raises(queue.Empty):
            await q.aget(True, 0.01)
        with pytest.raises(queue.Empty):
            await q.aget(block=False)

    asyncio.run(main())
    assert q.empty()


def test_awaitable_calls_check_a_nan_timeout_at_the_call():
    q = Queue()
    with pytest.raises(ValueError):
        q.aget(timeout=float("nan"))
    with pytest.raises(ValueError):
        q.aput(1, True, float("nan"))
    assert q.empty() and q._loop is None


def test_set_loop_replaces_the_bound_loop():
    q = Queue()
    first = asyncio.new_event_loop()
    second = asyncio.new_event_loop()
    try:
        q.set_loop(first)
        assert q._loop is first
        q.set_loop(second)
        second.run_until_complete(q.aput(1))
        assert q._loop is second and second.run_until_complete(q.aget()) == 1
    finally:
        first.close()
        second.close()


def test_a_loop_bound_before_is_not_used_from_another_running_loop():
    q = Queue(event_loop=None)

    async def put(item):
        await q.aput(item)

    asyncio.run(put(1))  # binds a loop that is closed afterwards
    bound = q._loop
    asyncio.run(put(2))  # served by the running loop, and queued exactly once
    assert q._loop is bound
    assert [q.get_nowait(), q.get_nowait()] == [1, 2] and q.empty()


def test_a_loop_running_on_another_thread_is_not_used():
    q = Queue()
    other = asyncio.new_event_loop()
    runner = threading.Thread(target=other.run_forever)
    runner.start()
    try:
        q.set_loop(other)

        async def put_and_get():
            await q.aput("once")
            return await q.aget(timeout=WAIT)

        assert asyncio.run(put_and_get()) == "once"
        assert q.empty() and q._loop is other
    finally:
        other.call_soon_threadsafe(other.stop)
        join_all([runner])
        other.close()


def test_awaitable_calls_from_several_loops_on_several_threads():
    q = Queue(2)
    results = []

    def consumer():
        async def take():
            return [await q.aget(timeout=WAIT) for _ in range(20)]
        results.extend(asyncio.run(take()))

    def producer(base):
        async def give():
            for i in range(10):
                await q.aput(base + i, timeout=WAIT)
        asyncio.run(give())

    threads = [threading.Thread(target=consumer)] + [
        threading.Thread(target=producer, args=(b,)) for b in (0, 100)]
    for t in threads:
        t.start()
    join_all(threads)
    assert sorted(results) == list(range(10)) + list(range(100, 110))
