#!/usr/bin/env python3
"""CPU of an idle AsyncVelatrix whose consumer takes 25 frames a second, on the default
(512 x 512) sample model: with the frame queue's own emptiness test, on which the frame
loop sleeps until its consumer or its input rings, against the same test passed as a
host callback, which the loop polls every idle timeout (1 ms), as every producer did
before. The first 4 s (the loop cache fills) and the next 4 s, per cent of one core.

Usage: python bench/bench_idle_producer.py [ROUNDS]   (default 2)
"""
from __future__ import annotations

import asyncio
import os
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "src"), os.path.join(ROOT, "tools")]
from loguru import logger  # noqa: E402
from sample_model import build_sample_model  # noqa: E402
from velatrix.corvane import AsyncVelatrix  # noqa: E402

SPAN_S = 4.0
FPS = 25


async def idle_cpu(model: str, polled: bool):
    av = await AsyncVelatrix.create(model_path=model)
    loop = asyncio.get_running_loop()
    try:
        frames = av.run((lambda: av._frame_queue.empty()) if polled else None)
        await frames.__anext__()
        spans = []
        for _ in range(2):
            cpu, start, n = time.process_time(), loop.time(), 0
            async for _ in frames:
                n += 1
                if n >= SPAN_S * FPS:
                    break
                await asyncio.sleep(max(0.0, start + n / FPS - loop.time()))
            spans.append(100 * (time.process_time() - cpu) / (loop.time() - start))
        return spans
    finally:
        await av.stop()


def main() -> int:
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 2
    logger.remove()
    with tempfile.TemporaryDirectory() as tmp:
        model = str(build_sample_model(os.path.join(tmp, "model.imx")).path)
        runs = {True: [], False: []}
        for _ in range(rounds):  # interleaved: the machine's load hits both alike
            for polled in (True, False):
                runs[polled].append(asyncio.run(idle_cpu(model, polled)))
    print(f"idle AsyncVelatrix, consumer at {FPS} fps, {os.cpu_count()} cores, {rounds} rounds")
    for polled, label in ((True, "polled host callback"), (False, "frame queue's own test")):
        first = statistics.median(r[0] for r in runs[polled])
        steady = statistics.median(r[1] for r in runs[polled])
        print(f"  {label:23}: first {SPAN_S:.0f} s {first:4.1f} %, then {steady:4.1f} % of one core")
    ratio = statistics.median(r[1] for r in runs[False]) / statistics.median(r[1] for r in runs[True])
    print(f"  steady state, sleeping against polling: {ratio:.2f} x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
