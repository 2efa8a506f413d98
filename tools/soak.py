#!/usr/bin/env python3
"""Soak: one AsyncVelatrix under random use for a while, then checks that nothing leaked
and no audio was lost.

A driver speaks utterances of random length, at 16, 24 or 48 kHz, in pieces of random
size and pace, ends each with an end-of-speech message, and now and then interrupts,
mutes, stops and restarts the runtime, or stops it and loads the model from another
copy of the file. A consumer of random
speed takes the frames. At the end, after the runtime is stopped and dropped:

- resident memory in the last minute grew less than 5 % over its level in the fourth
  minute (judged in runs of five minutes or more). Each level is the median of one
  reading a second, since a single reading swings by a few per cent with where the run
  is (just after a stop's teardown, or with a model and its decoders loaded). The first
  three minutes are warm-up, and the steepest part of it: every stop and reload starts
  the producer and some thirty decoder threads anew, and the C allocator's per-thread
  arenas, which keep part of what a finished thread freed, fill as those threads pass
  through them;
- the process has as many threads and open file descriptors as before the runtime;
- every utterance that no interrupt, mute or stop touched came back whole: the audio
  its frames carry is the pushed audio, resampled, then silence up to a whole frame,
  followed by its end-of-speech marker.

    python3 tools/soak.py --seconds 600
"""
from __future__ import annotations

import argparse
import asyncio
import gc
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List

import numpy as np
from loguru import logger

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "src"), str(ROOT / "tools")]

from sample_model.calibration import synth_speech  # noqa: E402
from stream_audio import largest_difference, pcm16, resampled  # noqa: E402
from velatrix.api import VideoControl  # noqa: E402
from velatrix.config import DEFAULT_AUDIO_ENCODER_PATH  # noqa: E402
from velatrix.corvane import AsyncVelatrix  # noqa: E402
from velatrix.engine.inference import AudioEncoder  # noqa: E402

RATES = (16000, 24000, 48000)
MAX_RSS_GROWTH = 0.05
BASELINE_MINUTE = 4
MIN_SECONDS_FOR_MEMORY = 300


@dataclass
class Utterance:
    """One utterance's audio, kept only until it is checked (a soak must not grow)."""

    rate: int
    pushed: List[np.ndarray] = field(default_factory=list)
    carried: List[np.ndarray] = field(default_factory=list)
    touched: bool = False  # by an interrupt, a mute or a stop
    ended: bool = False  # its end-of-speech marker came

    def touch(self) -> None:
        self.touched = True
        self.pushed, self.carried = [], []

    def check(self, name: str, spf: int, out_rate: int) -> List[str]:
        """What went wrong with an untouched utterance whose marker came; frees its audio."""
        expected = resampled(np.concatenate(self.pushed), self.rate, out_rate)
        carried = np.concatenate(self.carried) if self.carried else np.zeros(0, np.int16)
        self.pushed, self.carried = [], []
        pad = -len(expected) % spf
        if len(carried) != len(expected) + pad:
            return [f"{name}: frames carry {len(carried)} samples, expected {len(expected)} + {pad}"]
        if max(largest_difference(carried[:len(expected)], expected),
               largest_difference(carried[len(expected):], 0 * carried[len(expected):])) > 1:
            return [f"{name}: the frames' audio differs from what was pushed"]
        return []


@dataclass
class Tally:
    utterances: Dict[str, Utterance] = field(default_factory=dict)
    frames: int = 0
    events: Dict[str, int] = field(default_factory=dict)
    problems: List[str] = field(default_factory=list)

    def count(self, event: str) -> None:
        self.events[event] = self.events.get(event, 0) + 1


def process_figures():
    """(resident bytes, threads, open file descriptors) of this process."""
    with open("/proc/self/statm") as f:
        rss = int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    return rss, len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))


class Soak:
    def __init__(self, models: List[str], seconds: float, seed: int) -> None:
        self.models = models
        self.model = 0
        self.seconds = seconds
        self.rng = random.Random(seed)
        self.speech = pcm16(synth_speech(seed, 30.0))
        self.tally = Tally()
        self.serving = asyncio.Event()
        self.done = False
        self.rss: List[tuple] = []  # (seconds since the start, resident bytes)

    # --- the consumer --------------------------------------------------------------

    async def consume(self, avatar) -> None:
        fps = avatar.settings.FPS
        self.spf, self.out_rate = int(avatar.settings.INPUT_SAMPLE_RATE / fps), avatar.settings.INPUT_SAMPLE_RATE
        while not self.done:
            await self.serving.wait()
            async for frame in avatar.run():
                self.take(frame)
                # On average a little faster than real time, as a player that catches up
                # after a hiccup; slower, a backlog would build up without bound.
                if self.rng.random() < 0.02:  # a hiccup of the host
                    await asyncio.sleep(self.rng.uniform(0.05, 0.3))
                else:
                    await asyncio.sleep(self.rng.uniform(0.0, 1.6 / fps))
                if not self.serving.is_set() or self.done:
                    break

    def take(self, frame) -> None:
        self.tally.frames += 1
        utt = self.tally.utterances.get(frame.source_message_id)
        if utt is None or utt.touched:
            return  # idle, muted, or an utterance that may have lost audio
        if frame.end_of_speech:
            utt.ended = True
            self.tally.problems += utt.check(frame.source_message_id, self.spf, self.out_rate)
        elif frame.audio_chunk is not None:
            utt.carried.append(np.array(frame.audio_chunk.data))  # a copy: not the whole chunk

    # --- the driver ----------------------------------------------------------------

    async def played_out(self, timeout: float) -> None:
        """Until every utterance has its marker or was touched (or the time is up)."""
        loop = asyncio.get_running_loop()
        end = loop.time() + timeout
        while loop.time() < end and any(not (u.ended or u.touched) for u in self.tally.utterances.values()):
            await asyncio.sleep(0.1)

    async def drive(self, avatar) -> None:
        loop = asyncio.get_running_loop()
        start = loop.time()
        n = 0
        while loop.time() - start < self.seconds:
            await self.played_out(10.0)  # the agent's turn ends before the next one starts
            await self.utterance(avatar, f"soak-{n}")
            n += 1
            await asyncio.sleep(self.rng.uniform(0.0, 0.3))

    async def utterance(self, avatar, name: str) -> None:
        rate = self.rng.choice(RATES)
        utt = self.tally.utterances[name] = Utterance(rate)
        begin = self.rng.randrange(0, len(self.speech) - 16000)
        samples = resampled(self.speech[begin:begin + int(self.rng.uniform(0.1, 3.0) * 16000)], 16000, rate)
        pace = self.rng.choice((0.5, 1.0, 1.0, 1.0, 4.0))  # real time, slower, or a burst
        disturb_at = self.rng.randrange(len(samples)) if self.rng.random() < 0.3 else -1
        loop = asyncio.get_running_loop()
        t0, pos = loop.time(), 0
        while pos < len(samples):
            if 0 <= disturb_at <= pos:
                await self.disturb(avatar)
                disturb_at = -1
            piece = samples[pos:pos + int(rate * self.rng.uniform(0.005, 0.06))]
            control = VideoControl.from_audio(piece.tobytes(), rate, False)
            control.message_id = name
            await avatar.push(control)
            utt.pushed.append(piece)
            pos += len(piece)
            await asyncio.sleep(max(0.0, t0 + pos / rate / pace - loop.time()))
        await avatar.push(VideoControl(end_of_speech=True, message_id=name))

    async def disturb(self, avatar) -> None:
        kind = self.rng.choice(("interrupt", "mute", "reload", "stop"))
        self.tally.count(kind)
        # Every utterance not yet played out may lose audio: the current one, and those
        # whose messages or frames still wait in the runtime's buffers.
        for utt in self.tally.utterances.values():
            if not utt.ended:
                utt.touch()
        if kind == "interrupt":
            avatar.interrupt()
        elif kind == "mute":
            avatar.set_muted(True)
            await asyncio.sleep(self.rng.uniform(0.05, 0.5))
            avatar.set_muted(False)
        else:
            # A model is swapped while the runtime is stopped: loading one under a
            # running frame loop leaves it, for a moment, without videos.
            self.serving.clear()
            await avatar.stop()
            if kind == "reload":
                self.model = 1 - self.model
            await avatar.set_model(self.models[self.model])
            self.serving.set()
        # What the mute or stop left in the batcher must not reach the next utterance.
        avatar.interrupt()

    # --- checks --------------------------------------------------------------------

    async def read_memory(self) -> None:
        loop = asyncio.get_running_loop()
        start = loop.time()
        while not self.done:
            self.rss.append((loop.time() - start, process_figures()[0]))
            await asyncio.sleep(1.0)

    def minute_levels(self) -> List[float]:
        """Median resident MiB of each whole minute, then of the last 60 s."""
        end = self.rss[-1][0] if self.rss else 0.0
        windows = [(60.0 * m, 60.0 * (m + 1)) for m in range(int(end // 60))] + [(end - 60.0, end + 1.0)]
        return [statistics.median(r for t, r in self.rss if lo <= t < hi) / 2**20
                for lo, hi in windows if any(lo <= t < hi for t, _ in self.rss)]

    def lost_audio(self) -> List[str]:
        missing = [name for name, u in self.tally.utterances.items() if not (u.ended or u.touched)]
        return self.tally.problems + [f"{name}: no end-of-speech marker" for name in missing]


async def soak(models: List[str], seconds: float, seed: int) -> int:
    # ONNX Runtime's first session opens files and a thread of its own that stay for the
    # life of the process: they are not the runtime's to give back.
    AudioEncoder(DEFAULT_AUDIO_ENCODER_PATH)
    gc.collect()
    _, threads0, fds0 = process_figures()
    s = Soak(models, seconds, seed)
    avatar = await AsyncVelatrix.create(model_path=models[0])
    s.serving.set()
    consumer = asyncio.create_task(s.consume(avatar))
    reader = asyncio.create_task(s.read_memory())
    try:
        await s.drive(avatar)
        await s.played_out(30.0)
        s.done = True
        await asyncio.wait_for(asyncio.gather(consumer, reader), 10.0)
    finally:
        await avatar.stop()
    del avatar
    gc.collect()
    await asyncio.get_running_loop().shutdown_default_executor()
    # Threads that were told to end may take a moment to be gone.
    for _ in range(50):
        _, threads1, fds1 = process_figures()
        if (threads1, fds1) == (threads0, fds0):
            break
        await asyncio.sleep(0.1)

    checked = sum(not u.touched for u in s.tally.utterances.values())
    print(f"{seconds:.0f} s: {s.tally.frames} frames, {len(s.tally.utterances)} utterances "
          f"({checked} untouched), events {s.tally.events}")
    problems = s.lost_audio()
    levels = s.minute_levels()
    print("resident memory by minute (median MiB): "
          + ", ".join([f"{m + 1}: {v:.0f}" for m, v in enumerate(levels[:-1])] + [f"last 60 s: {levels[-1]:.0f}"]))
    if seconds >= MIN_SECONDS_FOR_MEMORY:
        base, end = levels[BASELINE_MINUTE - 1], levels[-1]
        growth = end / base - 1
        print(f"resident memory {base:.0f} MiB in minute {BASELINE_MINUTE}, {end:.0f} MiB in the last minute "
              f"({100 * growth:+.1f} %)")
        if growth >= MAX_RSS_GROWTH:
            problems.append(f"resident memory grew {100 * growth:.1f} % after the warm-up")
    else:
        print(f"resident memory not judged in a run under {MIN_SECONDS_FOR_MEMORY} s")
    print(f"threads {threads0} -> {threads1}; file descriptors {fds0} -> {fds1}")
    if threads1 != threads0:
        problems.append(f"{threads1 - threads0:+d} threads (Python's own: {[t.name for t in threading.enumerate()]})")
    if fds1 != fds0:
        problems.append(f"{fds1 - fds0:+d} open file descriptors")
    for p in problems:
        print("FAIL", p)
    if not problems:
        print("soak passed")
    return 1 if problems else 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=float(os.environ.get("SOAK_SECONDS", 600)))
    parser.add_argument("--seed", type=int, default=int(time.time()))
    args = parser.parse_args()
    logger.remove()  # the runtime's debug lines would drown the figures
    logger.add(sys.stderr, level="WARNING")
    logger.enable("velatrix")  # the package starts with its records off
    print(f"soak for {args.seconds:.0f} s, seed {args.seed}")
    with tempfile.TemporaryDirectory() as tmp:
        first = Path(tmp) / "a.imx"
        # In a child process: the builder's large temporary buffers would raise the C
        # allocator's mmap threshold (to about 12 MB) for the rest of this process, and
        # the soak would then measure the builder's allocation history with the runtime.
        subprocess.run([sys.executable, str(ROOT / "tools" / "make_sample_model.py"), str(first),
                        "--size", "256x256", "--frames", "48", "--clusters", "8"],
                       check=True, stdout=subprocess.DEVNULL)
        second = Path(tmp) / "b.imx"
        shutil.copyfile(first, second)
        return asyncio.run(soak([str(first), str(second)], args.seconds, args.seed))


if __name__ == "__main__":
    sys.exit(main())
