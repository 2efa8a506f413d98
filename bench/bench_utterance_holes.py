#!/usr/bin/env python3
"""Holes inside utterances spoken at real-time pace, and push to first talking frame.

A voice-agent host pushes each utterance (0.8 s) in 20 ms pieces on a wall-clock
schedule with up to +-10 ms of jitter, at 16, 24 and 48 kHz, while its consumer takes
frames at 25 fps, through Velatrix (two threads) and AsyncVelatrix (two tasks), on the
default (512 x 512) sample model. A hole is an idle frame between an utterance's first
talking frame and its end-of-speech marker. Also printed: the time from an utterance's
first push to its first talking frame (median and worst), which includes the consumer's
phase and the look-ahead the batcher waits for.

Usage: python bench/bench_utterance_holes.py [UTTERANCES]   (default 20 per rate)
"""
from __future__ import annotations

import asyncio
import os
import statistics
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "src"), os.path.join(ROOT, "tools")]
from loguru import logger  # noqa: E402
from realtime_host import speak_async, speak_sync  # noqa: E402
from sample_model import build_sample_model  # noqa: E402
from velatrix.corvane import AsyncVelatrix  # noqa: E402
from velatrix.runtime import Velatrix  # noqa: E402

RATES = (16000, 24000, 48000)
PER_RUN = 5  # utterances per runtime


def sync_run(model: str, rate: int, seed: int):
    rt = Velatrix(model_path=model)
    try:
        return speak_sync(rt, rate, count=PER_RUN, seconds=0.8, seed=seed)
    finally:
        rt.cleanup()


async def async_run(model: str, rate: int, seed: int):
    av = await AsyncVelatrix.create(model_path=model)
    try:
        return await speak_async(av, rate, count=PER_RUN, seconds=0.8, seed=seed)
    finally:
        await av.stop()


def report(kind: str, rate: int, utterances) -> None:
    holes = sum(u.holes for u in utterances)
    with_holes = sum(1 for u in utterances if u.holes)
    firsts = [u.first_frame_ms for u in utterances]
    print(f"  {kind:5} {rate // 1000:2d} kHz: {holes} holes in {with_holes} of {len(utterances)} utterances; "
          f"push to first talking frame median {statistics.median(firsts):.0f} ms, worst {max(firsts):.0f} ms")


def main() -> int:
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    runs = -(-count // PER_RUN)
    logger.remove()
    print(f"real-time speech, 20 ms pieces +-10 ms, consumer at 25 fps, {os.cpu_count()} cores")
    with tempfile.TemporaryDirectory() as tmp:
        model = str(build_sample_model(os.path.join(tmp, "model.imx")).path)
        for rate in RATES:
            report("sync", rate, [u for seed in range(runs) for u in sync_run(model, rate, seed)][:count])
            report("async", rate, [u for seed in range(runs)
                                   for u in asyncio.run(async_run(model, rate, seed))][:count])
    return 0


if __name__ == "__main__":
    sys.exit(main())
