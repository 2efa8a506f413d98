#!/usr/bin/env python3
"""Barge-in after a sentence pushed in one call.

A host hands the runtime 6 s of speech in one push_audio call (last_chunk=True), as
speech engines that make a whole sentence at once do, and takes frames on a renderer's
fixed clock at FPS (tools/realtime_host.py). After it has taken its N-th talking frame
it calls interrupt() (a user talking over the avatar): N is spread so that the
interrupt lands at several points of the batcher's chunks. Per runtime (Velatrix,
AsyncVelatrix, default settings) and N: the talking frames that still come after
interrupt(), and how long after it the last of them is taken (the mouth stops then).
VELATRIX_TREE names another built tree to measure (bench/tree.py).

The table: python bench/bench_barge_in.py [--rounds 2] [--after 8,13,17,22]
"""
from __future__ import annotations

import argparse
import asyncio
import os
import sys
import tempfile
import time

import tree  # the package's path first
from loguru import logger  # noqa: E402
from realtime_host import Renderer, utterance_audio  # noqa: E402
from sample_model import build_sample_model  # noqa: E402
from speech_holes import kind_of  # noqa: E402
from velatrix.config import load_settings  # noqa: E402
from velatrix.corvane import AsyncVelatrix  # noqa: E402
from velatrix.runtime import Velatrix  # noqa: E402

RATE = 16000
SECONDS = 6.0
SETTLE_S = 1.0  # frames taken after the interrupt, to see the talking ones end


class BargeIn:
    """Counts talking frames after the interrupt as the renderer takes them."""

    def __init__(self, start: float, fps: float, after: int) -> None:
        self.renderer = Renderer(start, fps)
        self.after = after
        self.talking = 0
        self.interrupted_at = None
        self.following = 0
        self.last_at = None

    def take(self, frame, at: float) -> bool:
        """Records a frame; True when the host interrupts now."""
        self.renderer.take(frame, at)
        if kind_of(frame) != "talking":
            return False
        if self.interrupted_at is not None:
            self.following += 1
            self.last_at = at
            return False
        self.talking += 1
        return self.talking == self.after

    def done(self, now: float) -> bool:
        return self.interrupted_at is not None and now - self.interrupted_at > SETTLE_S

    def result(self):
        stopped = 0.0 if self.last_at is None else 1000 * (self.last_at - self.interrupted_at)
        return self.following, stopped


def sync_trial(model: str, after: int, fps: float):
    rt = Velatrix(model_path=model)
    try:
        frames = iter(rt.run())
        next(frames)
        trial = BargeIn(time.monotonic(), fps, after)
        rt.push_audio(utterance_audio(SECONDS, RATE, after).tobytes(), RATE, True)
        while not trial.done(time.monotonic()):
            time.sleep(max(0.0, trial.renderer.due() - time.monotonic()))
            if trial.take(next(frames), time.monotonic()):
                rt.interrupt()
                trial.interrupted_at = time.monotonic()
        return trial.result()
    finally:
        rt.cleanup()


async def async_trial(model: str, after: int, fps: float):
    av = await AsyncVelatrix.create(model_path=model)
    loop = asyncio.get_running_loop()
    try:
        frames = av.run()
        await frames.__anext__()
        trial = BargeIn(loop.time(), fps, after)
        await av.push_audio(utterance_audio(SECONDS, RATE, after).tobytes(), RATE, True)
        while not trial.done(loop.time()):
            await asyncio.sleep(max(0.0, trial.renderer.due() - loop.time()))
            if trial.take(await frames.__anext__(), loop.time()):
                av.interrupt()
                trial.interrupted_at = loop.time()
        return trial.result()
    finally:
        await av.stop()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=2, help="trials per runtime and interrupt point")
    parser.add_argument("--after", default="8,13,17,22", help="talking frames taken before the interrupt")
    parser.add_argument("--size", default="512x512", help="frame size of the sample model")
    args = parser.parse_args()
    logger.remove()
    width, height = (int(v) for v in args.size.split("x"))
    points = [int(v) for v in args.after.split(",")]
    print(f"barge-in: {SECONDS:g} s pushed in one call at {RATE // 1000} kHz, interrupt() after the N-th "
          f"talking frame, renderer on a fixed clock, {width} x {height}, default settings; {tree.describe()}",
          flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        model = str(build_sample_model(os.path.join(tmp, "model.imx"), size=(width, height)).path)
        fps = load_settings().FPS
        for mode in ("sync", "async"):
            cells = []
            for after in points:
                results = [sync_trial(model, after, fps) if mode == "sync" else
                           asyncio.run(async_trial(model, after, fps)) for _ in range(args.rounds)]
                counts = "/".join(str(n) for n, _ in results)
                stops = "/".join(f"{ms:.0f}" for _, ms in results)
                cells.append(f"N={after}: {counts} frames, last {stops} ms after")
            name = "Velatrix" if mode == "sync" else "AsyncVelatrix"
            print(f"  {name:13} talking frames after interrupt(): " + "; ".join(cells)
                  + f"; load {tree.load()}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
