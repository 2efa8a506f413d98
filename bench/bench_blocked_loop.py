#!/usr/bin/env python3
"""An utterance whose start meets a blocked event loop: does it recover?

Two AsyncVelatrix sessions share one event loop, one at each of two frame rates (30 and
25 fps by default), each with a host that speaks one utterance in 20 ms pieces at
real-time pace (tools/realtime_host.py) and a renderer on a fixed clock. Each utterance
starts at its own phase of its renderer's clock (trial k: k / trials of a frame
period). Shortly after the first session's first push (AFTER ms, drawn per trial) the
event loop is blocked once, for BLOCK ms (drawn per trial), as a host's stray
synchronous call would block it. Neither the pushes nor the renderers run meanwhile.

Per trial and session: talking frames more than 20 ms after their slot, of all talking
frames, the worst lateness, idle frames inside the utterance (holes), and the last
talking frame that came late (index from the utterance's first). A session recovers
when its late frames stop within a few frames of the block.

VELATRIX_TREE names another built tree to measure (bench/tree.py); interleave the two:

    python bench/bench_blocked_loop.py --trials 8
    VELATRIX_TREE=/path/to/other/tree python bench/bench_blocked_loop.py --trials 8
"""
from __future__ import annotations

import argparse
import asyncio
import os
import random
import sys
import tempfile
import time

import tree  # the package's path first
from loguru import logger  # noqa: E402
from realtime_host import SLACK_S, speak_async  # noqa: E402
from sample_model import build_sample_model  # noqa: E402
from velatrix.corvane import AsyncVelatrix  # noqa: E402


async def session(model: str, fps: float) -> AsyncVelatrix:
    os.environ["FPS"] = str(fps)  # read when the session is made
    return await AsyncVelatrix.create(model_path=model)


async def trial(model: str, args, k: int):
    rng = random.Random(k)
    block_s = rng.uniform(*args.block) / 1000
    after_s = rng.uniform(*args.after) / 1000
    loop = asyncio.get_running_loop()
    sessions = [await session(model, fps) for fps in args.fps]

    def block_soon(_utterance: int) -> None:
        loop.call_later(after_s, time.sleep, block_s)

    try:
        spoken = await asyncio.gather(*(
            speak_async(av, args.rate, count=1, seconds=args.seconds, pause_s=0.3, seed=k, fps=fps,
                        jitter_ms=args.jitter, phase=k / args.trials,
                        on_first_push=block_soon if i == 0 else None)
            for i, (av, fps) in enumerate(zip(sessions, args.fps))))
    finally:
        for av in sessions:
            await av.stop()
    return block_s, after_s, [run[0] for run in spoken]


def line(fps: float, u) -> str:
    late = [i for i, ms in enumerate(u.late_ms) if ms > 1000 * SLACK_S]
    last = f"last late #{late[-1]}" if late else "none late"
    return (f"{fps:g} fps: {len(late)}/{u.talking} late, worst {max(u.late_ms, default=0):.0f} ms, "
            f"{u.holes} holes, {last}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trials", type=int, default=8)
    parser.add_argument("--fps", default="30,25", help="frame rates; the first session's start meets the block")
    parser.add_argument("--rate", type=int, default=16000, help="the hosts' sample rate")
    parser.add_argument("--seconds", type=float, default=2.0, help="length of the utterance")
    parser.add_argument("--jitter", type=float, default=10.0, help="the hosts' jitter, +- ms")
    parser.add_argument("--block", default="60,100", help="range of the block, ms")
    parser.add_argument("--after", default="30,60", help="range of the block's start after the first push, ms")
    parser.add_argument("--recover", type=int, default=6,
                        help="a session recovers when no talking frame from this one on is late")
    parser.add_argument("--frames", action="store_true", help="print each talking frame's lateness")
    args = parser.parse_args()
    args.fps = [float(v) for v in args.fps.split(",")]
    args.block = [float(v) for v in args.block.split(",")]
    args.after = [float(v) for v in args.after.split(",")]
    logger.remove()
    print(f"blocked event loop at an utterance's start, {args.rate} Hz, +-{args.jitter:g} ms jitter, "
          f"{args.seconds:g} s utterances, margin {os.environ.get('UTTERANCE_START_MARGIN_MS', 'default')}; "
          f"{tree.describe()}", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        model = str(build_sample_model(os.path.join(tmp, "model.imx"), size=(512, 512)).path)
        recovered = [0] * len(args.fps)
        for k in range(args.trials):
            block_s, after_s, spoken = asyncio.run(trial(model, args, k))
            print(f"  trial {k}: block {1000 * block_s:.0f} ms at {1000 * after_s:.0f} ms; "
                  + "; ".join(line(fps, u) for fps, u in zip(args.fps, spoken)) + f"; load {tree.load()}",
                  flush=True)
            for i, u in enumerate(spoken):
                late = [j for j, ms in enumerate(u.late_ms) if ms > 1000 * SLACK_S]
                recovered[i] += not late or late[-1] < args.recover
                if args.frames:
                    print(f"    {args.fps[i]:g} fps: " + " ".join(f"{ms:.0f}" for ms in u.late_ms))
        print(f"  recovered (no late talking frame from #{args.recover} on): "
              + ", ".join(f"{fps:g} fps {n}/{args.trials}" for fps, n in zip(args.fps, recovered))
              + f"; load at the end {tree.load()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
