"""Timing shared by the benchmarks."""
import time


def best_of(fn, rounds: int) -> float:
    """The shortest of `rounds` timed calls of fn(), in seconds; each result is dropped
    at once, so a large one is never held across the next call."""
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best
