"""A voice agent's renderer and a host that speaks at real-time pace.

The renderer runs on its own clock, as a voice agent's does: it takes one picture every
1 / fps s from a fixed start (slot k at start + k / fps) and plays the audio that the
frame carries. It never catches up by taking faster: a frame that is not ready at its
slot is late by how long after the slot it came, and the next frame is still due at
its own slot. An end-of-speech marker or an audio-only frame holds no picture and takes
no slot. A talking frame more than `SLACK_S` after its slot is a gap in the sound; an
idle frame inside an utterance (between its first and its last talking frame) is a
hole, and never on time. A stream is real-time when it has no hole and at least
`ON_TIME` of its talking frames are within the slack.

`speak_sync` drives a Velatrix from two threads, `speak_async` an AsyncVelatrix from
two tasks: each utterance is pushed in 20 ms pieces on a wall-clock schedule with
jitter, its last piece ending it, and starts at a chosen phase of the renderer's clock.
Both return one `Utterance` per utterance. Used by the suite, bench/bench_realtime_speech.py,
bench/bench_end_to_end.py and bench/bench_streams.py.
"""
from __future__ import annotations

import asyncio
import dataclasses
import math
import threading
import time
from typing import Callable, List, Optional, Sequence

import numpy as np

from speech_holes import idle_inside, kind_of

PIECE_S = 0.02
SLACK_S = 0.020
ON_TIME = 0.99
LEAD_S = 0.2  # idle frames flowing before the first utterance, as in a conversation


@dataclasses.dataclass(frozen=True)
class Taken:
    """One picture as the renderer took it."""

    slot: float  # when the renderer wanted it
    late_s: float  # how long after its slot it came (0 when it was ready)
    kind: str  # "talking" or "idle"
    utterance: int  # end-of-speech markers before it


class Renderer:
    """Takes pictures on a fixed clock from `start`; `due()` is when it wants the next."""

    def __init__(self, start: float, fps: float) -> None:
        self.start, self.fps = start, fps
        self.taken: List[Taken] = []
        self.markers = 0

    def due(self) -> float:
        return self.start + len(self.taken) / self.fps

    def take(self, frame, at: float) -> None:
        """Records `frame`, which came at `at` (on the clock of `start`)."""
        kind = kind_of(frame)
        if kind == "marker":
            self.markers += 1
        elif kind != "audio-only":
            slot = self.due()
            self.taken.append(Taken(slot, max(0.0, at - slot), kind, self.markers))


@dataclasses.dataclass
class Verdict:
    """Talking frames, those more than the slack after their slot, holes, the worst
    lateness, and all pictures, over the frames judged."""

    talking: int
    late: int
    holes: int
    worst_ms: float
    pictures: int

    @property
    def on_time(self) -> float:
        """Share of the utterances' frames (talking frames and holes) on time."""
        return (self.talking - self.late) / max(1, self.talking + self.holes)

    @property
    def real_time(self) -> bool:
        return self.holes == 0 and self.on_time >= ON_TIME

    @property
    def talking_share(self) -> float:
        return self.talking / max(1, self.pictures)


def verdict(late_ms: Sequence[float], holes: int, pictures: int) -> Verdict:
    """The verdict of talking frames late by `late_ms` each, with `holes`, among `pictures`."""
    return Verdict(len(late_ms), sum(ms > 1000 * SLACK_S for ms in late_ms), holes, max(late_ms, default=0.0),
                   pictures)


def judge(taken: Sequence[Taken], since: float = -math.inf) -> Verdict:
    """The verdict over the pictures whose slot is at `since` or later."""
    kept = [t for t in taken if t.slot >= since]
    return verdict([1000 * t.late_s for t in kept if t.kind == "talking"],
                   sum(idle_inside((t.utterance, t.kind) for t in kept).values()), len(kept))


@dataclasses.dataclass
class Utterance:
    holes: int
    first_frame_ms: float  # from its first push to its first talking frame
    talking: int
    late_ms: List[float]  # of each talking frame, after its slot
    longest_gap_ms: float = 0.0  # between two of its pushes as they completed (host side)


def utterances(renderer: Renderer, first_push: Sequence[float],
               pushed_at: Sequence[Sequence[float]]) -> List[Utterance]:
    """The utterances that ended (with their marker), in order."""
    holes = idle_inside((t.utterance, t.kind) for t in renderer.taken)
    result = []
    for k in range(min(renderer.markers, len(first_push))):
        talking = [t for t in renderer.taken if t.utterance == k and t.kind == "talking"]
        first_ms = 1000 * (talking[0].slot + talking[0].late_s - first_push[k]) if talking else math.nan
        result.append(Utterance(holes.get(k, 0), first_ms, len(talking), [1000 * t.late_s for t in talking],
                                1000 * max(np.diff(pushed_at[k]), default=0.0)))
    return result


def summary(spoken: Sequence[Utterance]) -> Verdict:
    """The verdict over whole utterances (pictures: their talking frames and holes)."""
    late = [ms for u in spoken for ms in u.late_ms]
    holes = sum(u.holes for u in spoken)
    return verdict(late, holes, len(late) + holes)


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


def _plan(count: int, seconds: float, pause_s: float, rate: int, jitter_ms: float, seed: int, fps: float,
          phase: float):
    """Per utterance: its pieces, their send offsets, and its start after the renderer's
    start: `phase` (0 to 1) of a frame period after one of its slots."""
    rng = np.random.default_rng(seed)
    first, every = round(LEAD_S * fps), math.ceil((seconds + pause_s) * fps)
    return [(pieces(utterance_audio(seconds, rate, seed + i), rate),
             schedule(int(np.ceil(seconds / PIECE_S)), jitter_ms / 1000, rng),
             (first + i * every + phase) / fps) for i in range(count)]


def speak_sync(rt, rate: int, count: int = 2, seconds: float = 0.4, pause_s: float = 0.25,
               jitter_ms: float = 10.0, seed: int = 0, fps: float = 25.0, phase: float = 0.0) -> List[Utterance]:
    plan = _plan(count, seconds, pause_s, rate, jitter_ms, seed, fps, phase)
    first_push: List[float] = []
    pushed_at: List[List[float]] = []
    done = threading.Event()
    frames = iter(rt.run())
    next(frames)  # the producer running before the clock starts
    renderer = Renderer(time.monotonic(), fps)

    def feed():
        for parts, offsets, begin in plan:
            start = renderer.start + begin
            pushed_at.append([])
            for i, (part, offset) in enumerate(zip(parts, offsets)):
                time.sleep(max(0.0, start + offset - time.monotonic()))
                if i == 0:
                    first_push.append(time.monotonic())
                rt.push_audio(part, rate, i == len(parts) - 1)
                pushed_at[-1].append(time.monotonic())
        time.sleep(pause_s)
        done.set()

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    while not done.is_set():
        if not feeder.is_alive() and not done.is_set():  # it failed: the loop would idle for ever
            raise RuntimeError("the feeder stopped before it had spoken")
        time.sleep(max(0.0, renderer.due() - time.monotonic()))
        frame = next(frames)
        renderer.take(frame, time.monotonic())
    feeder.join(10)
    return utterances(renderer, first_push, pushed_at)


async def speak_async(av, rate: int, count: int = 2, seconds: float = 0.4, pause_s: float = 0.25,
                      jitter_ms: float = 10.0, seed: int = 0, fps: float = 25.0, phase: float = 0.0,
                      on_first_push: Optional[Callable[[int], None]] = None) -> List[Utterance]:
    """`on_first_push(k)`, when given, is called on the event loop just after utterance
    k's first push."""
    plan = _plan(count, seconds, pause_s, rate, jitter_ms, seed, fps, phase)
    loop = asyncio.get_running_loop()
    first_push: List[float] = []
    pushed_at: List[List[float]] = []
    frames = av.run()
    await frames.__anext__()  # the producer running before the clock starts
    renderer = Renderer(loop.time(), fps)

    async def feed():
        for parts, offsets, begin in plan:
            start = renderer.start + begin
            pushed_at.append([])
            for i, (part, offset) in enumerate(zip(parts, offsets)):
                await asyncio.sleep(max(0.0, start + offset - loop.time()))
                if i == 0:
                    first_push.append(loop.time())
                await av.push_audio(part, rate, i == len(parts) - 1)
                pushed_at[-1].append(loop.time())
                if i == 0 and on_first_push is not None:
                    on_first_push(len(first_push) - 1)
        await asyncio.sleep(pause_s)

    feeder = asyncio.create_task(feed())
    try:
        while not feeder.done():
            await asyncio.sleep(max(0.0, renderer.due() - loop.time()))
            frame = await frames.__anext__()
            renderer.take(frame, loop.time())
        feeder.result()
    finally:
        feeder.cancel()
    return utterances(renderer, first_push, pushed_at)
