#!/usr/bin/env python3
"""Speech at real-time pace as a voice agent's renderer takes it.

A host pushes each utterance in 20 ms pieces on a wall-clock schedule with jitter
(each piece moved by up to +-JITTER ms), at each input rate, through Velatrix (two
threads) and AsyncVelatrix (two tasks); the renderer takes one picture every 1 / FPS s
from a fixed start and never catches up by taking faster (tools/realtime_host.py). The
runtime runs at FPS (the setting), its other settings from the environment. Each run
starts its utterances at one phase of the renderer's clock; the phases are spread over
a frame period. One line per cell (FPS, jitter, rate, runtime):

- holes: idle frames inside an utterance (never on time);
- talking frames more than 20 ms after their slot, of all talking frames, per phase;
- the worst lateness of a talking frame;
- push to first talking frame: from an utterance's first push to the time its first
  talking frame is taken, median and range (it includes the renderer's phase).

A stream is real-time when it has no hole and at most 1 % of talking frames are late.
VELATRIX_TREE names another built tree to measure (bench/tree.py); run the two trees
one after the other and say the load average printed beside each table.

The whole table (2 frame rates x 2 jitters x 3 rates x sync and async, 3 phases each;
about fifteen minutes):

    python bench/bench_realtime_speech.py
    VELATRIX_TREE=/path/to/other/tree python bench/bench_realtime_speech.py

One cell: python bench/bench_realtime_speech.py --fps 30 --jitter 25 --rates 48000 --modes async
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


def speak_kwargs(rate: int, args, cell, phase: float) -> dict:
    fps, jitter = cell
    return dict(count=args.utterances, seconds=args.seconds, pause_s=args.pause, seed=rate, phase=phase,
                fps=fps, jitter_ms=jitter)


def sync_run(model: str, rate: int, args, cell, phase: float):
    rt = Velatrix(model_path=model)
    try:
        return speak_sync(rt, rate, **speak_kwargs(rate, args, cell, phase))
    finally:
        rt.cleanup()


async def async_run(model: str, rate: int, args, cell, phase: float):
    av = await AsyncVelatrix.create(model_path=model)
    try:
        return await speak_async(av, rate, **speak_kwargs(rate, args, cell, phase))
    finally:
        await av.stop()


def report(cell, mode: str, rate: int, runs) -> None:
    fps, jitter = cell
    spoken = [u for run in runs for u in run]
    total = summary(spoken)
    firsts = [u.first_frame_ms for u in spoken]
    per_phase = "/".join(str(summary(run).late) for run in runs)
    verdict = "real-time" if total.real_time else "NOT real-time"
    print(f"  {fps:g} fps +-{jitter:g} ms {mode:5} {rate // 1000:2d} kHz: {total.holes} holes; talking frames "
          f">{1000 * SLACK_S:.0f} ms late {total.late}/{total.talking} "
          f"({100 * total.late / max(1, total.talking):.1f} %; per phase {per_phase}); "
          f"worst {total.worst_ms:.0f} ms; push to first talking frame median {statistics.median(firsts):.0f} ms "
          f"({min(firsts):.0f}-{max(firsts):.0f}) -> {verdict}; load {tree.load()}", flush=True)


def numbers(text: str):
    return [float(v) if "." in v else int(v) for v in text.split(",")]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--phases", type=int, default=3, help="phases of the renderer's clock, one run each")
    parser.add_argument("--utterances", type=int, default=4, help="utterances per run")
    parser.add_argument("--seconds", type=float, default=1.6, help="length of each utterance")
    parser.add_argument("--pause", type=float, default=0.3, help="silence after each utterance")
    parser.add_argument("--fps", default="25,30", help="frame rates (the FPS setting and the renderer's clock)")
    parser.add_argument("--jitter", default="10,25", help="the host's jitter, +- ms")
    parser.add_argument("--rates", default="16000,24000,48000", help="the host's sample rates")
    parser.add_argument("--modes", default="sync,async", help="sync, async or both")
    parser.add_argument("--size", default="512x512", help="frame size of the sample model")
    args = parser.parse_args()
    logger.remove()
    width, height = (int(v) for v in args.size.split("x"))
    print(f"real-time speech, 20 ms pieces, renderer on a fixed clock, {width} x {height}, "
          f"margin {os.environ.get('UTTERANCE_START_MARGIN_MS', 'default')}, {os.cpu_count()} cores; "
          f"real-time: no hole and >= {100 * ON_TIME:.0f} % of talking frames within {1000 * SLACK_S:.0f} ms "
          f"of their slot; {tree.describe()}", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        model = str(build_sample_model(os.path.join(tmp, "model.imx"), size=(width, height)).path)
        for fps in numbers(args.fps):
            os.environ["FPS"] = str(fps)  # read when each runtime is made
            for jitter in numbers(args.jitter):
                cell = (fps, jitter)
                for rate in numbers(args.rates):
                    for mode in args.modes.split(","):
                        phases = [i / args.phases for i in range(args.phases)]
                        if mode == "sync":
                            runs = [sync_run(model, rate, args, cell, p) for p in phases]
                        else:
                            runs = [asyncio.run(async_run(model, rate, args, cell, p)) for p in phases]
                        report(cell, mode, rate, runs)
    print(f"  load average at the end {tree.load()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
