#!/usr/bin/env python3
"""Speech at real-time pace as a voice agent's renderer takes it.

A host pushes each utterance in 20 ms pieces on a wall-clock schedule with up to
+-10 ms of jitter, at 16, 24 and 48 kHz, through Velatrix (two threads) and
AsyncVelatrix (two tasks); the renderer takes one picture every 40 ms from a fixed
start and never catches up by taking faster (tools/realtime_host.py). Each run starts
its utterances at one phase of the renderer's clock; the phases are spread over a
frame period. Per runtime and rate:

- holes: idle frames inside an utterance (never on time);
- talking frames more than 20 ms after their slot, of all talking frames, per phase;
- the worst lateness of a talking frame;
- push to first talking frame: from an utterance's first push to the time its first
  talking frame is taken, median and range (it includes the renderer's phase).

A stream is real-time when it has no hole and at most 1 % of talking frames are late.
The runtime's settings come from the environment; VELATRIX_TREE names another built
tree to measure (bench/tree.py).

Usage: python bench/bench_realtime_speech.py [--phases 3] [--utterances 4] [--seconds 1.6]
    [--rates 16000,24000,48000] [--modes sync,async] [--size 512x512]
"""
from __future__ import annotations

import argparse
import asyncio
import os
import statistics
import sys
import tempfile

import tree  # the package's path first
from loguru import logger  # noqa: E402
from realtime_host import ON_TIME, SLACK_S, speak_async, speak_sync, summary  # noqa: E402
from sample_model import build_sample_model  # noqa: E402
from velatrix.corvane import AsyncVelatrix  # noqa: E402
from velatrix.runtime import Velatrix  # noqa: E402


def sync_run(model: str, rate: int, args, phase: float):
    rt = Velatrix(model_path=model)
    try:
        return speak_sync(rt, rate, count=args.utterances, seconds=args.seconds, pause_s=args.pause,
                          seed=rate, phase=phase)
    finally:
        rt.cleanup()


async def async_run(model: str, rate: int, args, phase: float):
    av = await AsyncVelatrix.create(model_path=model)
    try:
        return await speak_async(av, rate, count=args.utterances, seconds=args.seconds, pause_s=args.pause,
                                 seed=rate, phase=phase)
    finally:
        await av.stop()


def report(mode: str, rate: int, runs) -> None:
    spoken = [u for run in runs for u in run]
    total = summary(spoken)
    firsts = [u.first_frame_ms for u in spoken]
    per_phase = "/".join(str(summary(run).late) for run in runs)
    verdict = "real-time" if total.real_time else "NOT real-time"
    print(f"  {mode:5} {rate // 1000:2d} kHz: {total.holes} holes; talking frames >{1000 * SLACK_S:.0f} ms late "
          f"{total.late}/{total.talking} ({100 * total.late / max(1, total.talking):.1f} %; per phase {per_phase}); "
          f"worst {total.worst_ms:.0f} ms; push to first talking frame median {statistics.median(firsts):.0f} ms "
          f"({min(firsts):.0f}-{max(firsts):.0f}) -> {verdict}", flush=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--phases", type=int, default=3, help="phases of the renderer's clock, one run each")
    parser.add_argument("--utterances", type=int, default=4, help="utterances per run")
    parser.add_argument("--seconds", type=float, default=1.6, help="length of each utterance")
    parser.add_argument("--pause", type=float, default=0.3, help="silence after each utterance")
    parser.add_argument("--rates", default="16000,24000,48000", help="the host's sample rates")
    parser.add_argument("--modes", default="sync,async", help="sync, async or both")
    parser.add_argument("--size", default="512x512", help="frame size of the sample model")
    args = parser.parse_args()
    logger.remove()
    width, height = (int(v) for v in args.size.split("x"))
    print(f"real-time speech, 20 ms pieces +-10 ms, renderer at 25 fps, {width} x {height}, "
          f"{os.cpu_count()} cores; real-time: no hole and >= {100 * ON_TIME:.0f} % of talking frames "
          f"within {1000 * SLACK_S:.0f} ms of their slot; {tree.describe()}", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        model = str(build_sample_model(os.path.join(tmp, "model.imx"), size=(width, height)).path)
        for rate in (int(r) for r in args.rates.split(",")):
            for mode in args.modes.split(","):
                phases = [i / args.phases for i in range(args.phases)]
                if mode == "sync":
                    runs = [sync_run(model, rate, args, p) for p in phases]
                else:
                    runs = [asyncio.run(async_run(model, rate, args, p)) for p in phases]
                report(mode, rate, runs)
    print(f"  load average at the end {tree.load()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
