#!/usr/bin/env python3
"""What one AsyncVelatrix stream costs the process it shares with others, on the
1280 x 720 sample model (--size 512x512 for the default one), consumed at 25 fps as a
real-time host does.

1. Idle: no audio pushed; the process's CPU in per cent of one core over the first 4 s
   after start() (the loop caches fill) and over the 8 s after them (steady state).
2. Talking: speech pushed at real-time pace in 20 ms pieces; per talking frame, the
   threads' voluntary context switches (each one a thread that went to sleep: waiting
   for the GIL, for a queue or for a lock), the measure of how often a stream hands the
   GIL between threads, and the CPU per frame.
3. Threads of the process with the runtime loaded and started, against before.

Each figure runs in a child interpreter of its own; settings come from the environment
(DECODER_THREADS among them).

The idle figure grows with the frame size (each idle frame is a copy of the recorded
frame out of the loop cache: 2.8 MB at 1280 x 720, 0.8 MB at 512 x 512, the size
bench_idle_producer.py uses), but most of an idle frame's CPU is the interpreter's:
planning, records, the consumer's take and the event loop's wake-ups.

    PYTHONPATH=src:tools python3 bench/bench_stream_costs.py [--rounds 3] [--size 512x512]
"""
from __future__ import annotations

import argparse
import asyncio
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "src"), str(ROOT / "tools")]

FPS = 25
RATE = 16000


def switches() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw


async def paced_frames(rt, seconds: float, marks: dict, on_frame=None) -> None:
    """Takes frames at 25 fps for `seconds`; records (cpu, wall) at each whole second."""
    loop = asyncio.get_running_loop()
    start = loop.time()
    k = 0
    async for frame in rt.run():
        if on_frame:
            on_frame(frame)
        k += 1
        second = int(loop.time() - start)
        marks.setdefault(second, (time.process_time(), time.perf_counter()))
        if loop.time() - start >= seconds:
            break
        await asyncio.sleep(max(0.0, start + k / FPS - loop.time()))


async def idle(model: str) -> dict:
    from velatrix.corvane import AsyncVelatrix

    tasks_before = len(os.listdir("/proc/self/task"))
    rt = await AsyncVelatrix.create(model_path=model)
    marks = {}
    cpu0, wall0 = time.process_time(), time.perf_counter()
    await rt.start()
    try:
        await paced_frames(rt, 12.0, marks)
    finally:
        tasks_running = len(os.listdir("/proc/self/task"))
        await rt.stop()
    c4, w4 = marks[4]
    c12, w12 = marks.get(12, (time.process_time(), time.perf_counter()))
    return {"first_4s": 100 * (c4 - cpu0) / (w4 - wall0), "steady": 100 * (c12 - c4) / (w12 - w4),
            "threads": tasks_running - tasks_before}


async def talking(model: str) -> dict:
    from sample_model.calibration import synth_speech
    from stream_audio import pcm16
    from velatrix.corvane import AsyncVelatrix

    rt = await AsyncVelatrix.create(model_path=model)
    speech = pcm16(synth_speech(5, 12.0)).tobytes()
    loop = asyncio.get_running_loop()
    piece = RATE // 50 * 2
    counts = {"talking": 0}
    await rt.start()
    await rt.run().__anext__()

    async def feed():
        start = loop.time()
        for sent, pos in enumerate(range(0, len(speech) - piece, piece), 1):
            await rt.push_audio(speech[pos:pos + piece], RATE, False)
            await asyncio.sleep(max(0.0, start + sent * 0.02 - loop.time()))

    def on_frame(frame):
        if frame.bgr_image is not None and frame.audio_chunk is not None:
            counts["talking"] += 1

    feeder = asyncio.create_task(feed())
    await asyncio.sleep(1.0)  # talking under way
    counts["talking"] = 0
    s0, c0 = switches(), time.process_time()
    await paced_frames(rt, 8.0, {}, on_frame)
    s1, c1 = switches(), time.process_time()
    feeder.cancel()
    await rt.stop()
    frames = max(1, counts["talking"])
    return {"switches_per_frame": (s1 - s0) / frames, "cpu_ms_per_frame": 1000 * (c1 - c0) / frames,
            "talking_frames": counts["talking"]}


def child(kind: str, model: str) -> int:
    from loguru import logger

    logger.remove()
    result = asyncio.run({"idle": idle, "talking": talking}[kind](model))
    print(json.dumps(result), flush=True)
    return 0


def run_child(kind: str, model: Path) -> dict:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "src"), str(ROOT / "tools")]))
    out = subprocess.run([sys.executable, __file__, "--child", kind, "--model", str(model)],
                         env=env, stdout=subprocess.PIPE, text=True, check=True, timeout=300).stdout
    return json.loads(out.strip().splitlines()[-1])


def span(values, fmt="{:.1f}") -> str:
    return f"{fmt.format(min(values))}-{fmt.format(max(values))}"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--size", default="1280x720", help="the sample model's frame size, WxH")
    parser.add_argument("--child", choices=("idle", "talking"), help=argparse.SUPPRESS)
    parser.add_argument("--model", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child(args.child, args.model)

    from sample_model import build_sample_model, parse_size

    size = parse_size(args.size)
    print(f"one AsyncVelatrix stream at {size[0]} x {size[1]}, 25 fps, DECODER_THREADS="
          f"{os.environ.get('DECODER_THREADS', 'unset')}, {args.rounds} rounds (ranges)")
    with tempfile.TemporaryDirectory() as tmp:
        model = Path(tmp) / "model.imx"
        build_sample_model(model, size=size)
        idles, talks = [], []
        for _ in range(args.rounds):
            idles.append(run_child("idle", model))
            talks.append(run_child("talking", model))
    print(f"  idle runtime CPU: first 4 s {span([r['first_4s'] for r in idles])} % of a core, "
          f"steady {span([r['steady'] for r in idles])} %")
    print(f"  threads started by one loaded, running runtime: {span([r['threads'] for r in idles], '{:d}')}")
    print(f"  talking: {span([r['switches_per_frame'] for r in talks])} voluntary context switches "
          f"per talking frame, {span([r['cpu_ms_per_frame'] for r in talks], '{:.2f}')} ms CPU per frame "
          f"({min(r['talking_frames'] for r in talks)}+ talking frames each)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
