"""A 1 ms ticker beside the work of a process: how long at most the event loop (a task
that sleeps 1 ms at a time) or another thread (one that does the same with time.sleep)
was kept from running in a window. Each sleep's start and end are kept on
time.monotonic (the default event loop's clock) in arrays, so the ticker adds no
objects for the garbage collector to walk."""
from __future__ import annotations

import asyncio
import bisect
import threading
import time
from array import array

TICK_S = 0.001


class Ticks:
    """The start and end of every sleep, in order."""

    def __init__(self) -> None:
        self.begins, self.ends = array("d"), array("d")

    def add(self, begin: float, end: float) -> None:
        self.begins.append(begin)
        self.ends.append(end)

    def worst_ms(self, begin: float, end: float) -> float:
        """The largest overshoot (ms beyond the 1 ms asked for) of the sleeps that overlap
        [begin, end]: the longest the ticker was kept from running there."""
        first = bisect.bisect_left(self.ends, begin)
        last = min(bisect.bisect_right(self.begins, end), len(self.ends))  # a sleep may be half recorded
        return max((1000 * (self.ends[k] - self.begins[k] - TICK_S) for k in range(first, last)), default=0.0)


class LoopTicker(Ticks):
    """A task on the running event loop."""

    def start(self) -> "LoopTicker":
        self._task = asyncio.ensure_future(self._run())
        return self

    async def _run(self) -> None:
        while True:
            begin = time.monotonic()
            await asyncio.sleep(TICK_S)
            self.add(begin, time.monotonic())

    async def stop(self) -> None:
        self._task.cancel()
        await asyncio.gather(self._task, return_exceptions=True)


class ThreadTicker(Ticks):
    """A thread of its own, which needs the GIL after every sleep as any Python thread does."""

    def start(self) -> "ThreadTicker":
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, name="ticker", daemon=True)
        self._thread.start()
        return self

    def _run(self) -> None:
        while not self._done.is_set():
            begin = time.monotonic()
            time.sleep(TICK_S)
            self.add(begin, time.monotonic())

    def stop(self) -> None:
        self._done.set()
        self._thread.join()
