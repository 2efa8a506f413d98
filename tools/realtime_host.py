"""A host that speaks at real-time pace, as a voice agent does: each utterance is pushed
in 20 ms pieces on a wall-clock schedule with jitter, its last piece ending it, while
a consumer takes frames at the stream's frame rate. Used by the suite and by
bench/bench_utterance_holes.py.

`speak_sync` drives a Velatrix from two threads, `speak_async` an AsyncVelatrix from
two tasks; both return one `Utterance` per utterance: its idle frames between its
first talking frame and its end-of-speech marker (holes), and the time from its
first push to its first talking frame.
"""
from __future__ import annotations

import asyncio
import dataclasses
import threading
import time
from typing import List, Sequence

import numpy as np

from speech_holes import kind_of

PIECE_S = 0.02


@dataclasses.dataclass
class Utterance:
    holes: int
    first_frame_ms: float
    talking: int
    longest_gap_ms: float = 0.0  # between two of its pushes as they completed (host side)


def utterance_audio(seconds: float, rate: int, seed: int) -> np.ndarray:
    """Speech-like int16 audio: a voiced tone under a syllable envelope, with noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * rate)) / rate
    envelope = 0.6 + 0.4 * np.sin(2 * np.pi * 4 * t + rng.uniform(0, 6.28))
    voice = np.sin(2 * np.pi * rng.uniform(120, 220) * t) * envelope
    return np.clip((voice * 9000 + rng.normal(0, 400, t.size)), -32768, 32767).astype("<i2")


def schedule(n_pieces: int, jitter_s: float, rng) -> List[float]:
    """Send offsets of the pieces: every 20 ms, each moved by up to the jitter, in order."""
    times, last = [], 0.0
    for i in range(n_pieces):
        t = max(last, i * PIECE_S + rng.uniform(-jitter_s, jitter_s))
        times.append(t)
        last = t
    return times


def pieces(audio: np.ndarray, rate: int) -> List[bytes]:
    step = int(rate * PIECE_S)
    return [audio[i:i + step].tobytes() for i in range(0, len(audio), step)]


def tally(frames: Sequence, first_push: Sequence[float], taken_at: Sequence[float],
          pushed_at: Sequence[Sequence[float]] = ()) -> List[Utterance]:
    """Per utterance, in order: holes, push-to-first-talking-frame, talking frames and
    the longest gap between its pushes."""
    result, k, inside, holes, talking, first_ms = [], 0, False, 0, 0, 0.0
    for frame, at in zip(frames, taken_at):
        kind = kind_of(frame)
        if kind == "marker":
            if inside:
                result.append(Utterance(holes, first_ms, talking))
                k += 1
            inside, holes, talking = False, 0, 0
        elif kind == "talking":
            if not inside:
                inside, first_ms = True, 1000 * (at - first_push[k])
            talking += 1
        elif inside and kind == "idle":
            holes += 1
    for u, times in zip(result, pushed_at):
        u.longest_gap_ms = 1000 * max(np.diff(times), default=0.0)
    return result


def _plan(count: int, seconds: float, rate: int, jitter_ms: float, seed: int):
    rng = np.random.default_rng(seed)
    return [(pieces(utterance_audio(seconds, rate, seed + i), rate),
             schedule(int(np.ceil(seconds / PIECE_S)), jitter_ms / 1000, rng)) for i in range(count)]


def speak_sync(rt, rate: int, count: int = 2, seconds: float = 0.4, pause_s: float = 0.25,
               jitter_ms: float = 10.0, seed: int = 0, fps: float = 25.0) -> List[Utterance]:
    plan = _plan(count, seconds, rate, jitter_ms, seed)
    frames, taken_at, first_push, pushed_at = [], [], [], []
    done = threading.Event()

    def feed():
        time.sleep(0.2)  # idle frames flowing first
        for parts, offsets in plan:
            start = time.monotonic()
            first_push.append(start)
            pushed_at.append([])
            for i, (part, offset) in enumerate(zip(parts, offsets)):
                time.sleep(max(0.0, start + offset - time.monotonic()))
                rt.push_audio(part, rate, i == len(parts) - 1)
                pushed_at[-1].append(time.monotonic())
            time.sleep(pause_s)
        done.set()

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    start, n = time.monotonic(), 0
    for frame in rt.run():
        frames.append(frame)
        taken_at.append(time.monotonic())
        if not feeder.is_alive():  # done, or failed: the loop would go on idling for ever
            break
        n += 1
        time.sleep(max(0.0, start + n / fps - time.monotonic()))
    if not done.is_set():
        raise RuntimeError("the feeder stopped before it had spoken")
    return tally(frames, first_push, taken_at, pushed_at)


async def speak_async(av, rate: int, count: int = 2, seconds: float = 0.4, pause_s: float = 0.25,
                      jitter_ms: float = 10.0, seed: int = 0, fps: float = 25.0) -> List[Utterance]:
    plan = _plan(count, seconds, rate, jitter_ms, seed)
    loop = asyncio.get_running_loop()
    frames, taken_at, first_push, pushed_at = [], [], [], []

    async def feed():
        await asyncio.sleep(0.2)
        for parts, offsets in plan:
            start = loop.time()
            first_push.append(start)
            pushed_at.append([])
            for i, (part, offset) in enumerate(zip(parts, offsets)):
                await asyncio.sleep(max(0.0, start + offset - loop.time()))
                await av.push_audio(part, rate, i == len(parts) - 1)
                pushed_at[-1].append(loop.time())
            await asyncio.sleep(pause_s)

    feeder = asyncio.create_task(feed())
    try:
        start, n = loop.time(), 0
        async for frame in av.run():
            frames.append(frame)
            taken_at.append(loop.time())
            if feeder.done():
                break
            n += 1
            await asyncio.sleep(max(0.0, start + n / fps - loop.time()))
        feeder.result()
    finally:
        feeder.cancel()
    return tally(frames, first_push, taken_at, pushed_at)
