#!/usr/bin/env python3
"""How many real-time avatars one process serves.

N AsyncVelatrix runtimes run in one process on one event loop. Each is fed speech at
real-time pace (20 ms pieces; utterances of about 3 s, each ended by flush(), with short
pauses between them) and consumed at 25 fps: frame k is due at start + k / 25, and it
is on time when the consumer has it within 40 ms of that. The benchmark finds the
largest N at which every stream gets at least 99 % of its frames on time (after a
warm-up), at 1280 x 720 and at 512 x 512, and reports it with the machine's core count:
once with the runtime's defaults, and once with an idle timeout of 10 ms. With the
default of 1 ms, a producer that is ahead of its consumer wakes a thousand times a
second to ask whether the consumer has taken its frame, and every wake-up must win
the GIL from the other streams; a host serving many streams sets a longer one.

    PYTHONPATH=src:tools python3 bench/bench_streams.py [--seconds 8] [--max 64]
"""
from __future__ import annotations

import argparse
import asyncio
import os
import sys
import tempfile
from pathlib import Path

from loguru import logger

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "src"), str(ROOT / "tools")]

from sample_model import build_sample_model  # noqa: E402
from sample_model.calibration import synth_speech  # noqa: E402
from stream_audio import pcm16  # noqa: E402
from velatrix.corvane import AsyncVelatrix  # noqa: E402

FPS = 25
RATE = 16000
SLACK_S = 0.040
ON_TIME = 0.99
WARMUP_S = 2.0


async def feed(rt, speech: bytes, offset: int, until: float) -> None:
    loop = asyncio.get_running_loop()
    piece = RATE // 50 * 2  # bytes of 20 ms
    pos = offset * piece
    while loop.time() < until:
        start, sent = loop.time(), 0
        for _ in range(150):  # about 3 s
            if pos + piece > len(speech):
                pos = 0
            await rt.push_audio(speech[pos:pos + piece], RATE, False)
            pos += piece
            sent += 1
            await asyncio.sleep(max(0.0, start + sent * 0.02 - loop.time()))
        await rt.flush()
        await asyncio.sleep(0.3)


async def consume(rt, start: float, until: float) -> tuple:
    """(frames taken after the warm-up, of them on time)."""
    loop = asyncio.get_running_loop()
    taken = on_time = k = 0
    async for _ in rt.run():
        due = start + k / FPS
        now = loop.time()
        if due >= start + WARMUP_S:
            taken += 1
            on_time += now <= due + SLACK_S
        k += 1
        if now >= until:
            break
        await asyncio.sleep(max(0.0, start + k / FPS - loop.time()))
    return taken, on_time


async def trial(model: Path, n: int, seconds: float, idle_timeout) -> float:
    """The smallest share of on-time frames over n streams."""
    loop = asyncio.get_running_loop()
    runtimes = [await AsyncVelatrix.create(model_path=str(model)) for _ in range(n)]
    if idle_timeout is not None:
        for rt in runtimes:
            rt.set_idle_timeout(idle_timeout)
    speech = pcm16(synth_speech(5, 30.0)).tobytes()
    try:
        for rt in runtimes:  # producers running and the first frame out before the clock starts
            await rt.start()
            await rt.run().__anext__()
        start = loop.time() + 0.1
        until = start + WARMUP_S + seconds
        feeders = [asyncio.create_task(feed(rt, speech, 37 * i, until)) for i, rt in enumerate(runtimes)]
        results = await asyncio.gather(*(consume(rt, start, until) for rt in runtimes))
        await asyncio.gather(*feeders)
    finally:
        for rt in runtimes:
            await rt.stop()
    return min(on / max(1, taken) for taken, on in results)


def largest_n(model: Path, seconds: float, most: int, first: int, idle_timeout) -> int:
    """Doubles N from `first` until a trial falls short, then halves the gap."""
    good, bad, n = 0, None, first
    while True:
        share = asyncio.run(trial(model, n, seconds, idle_timeout))
        ok = share >= ON_TIME
        print(f"    N={n:3d}: worst stream {100 * share:5.1f} % on time -> {'ok' if ok else 'short'}", flush=True)
        if ok:
            good = n
        else:
            bad = n
        if bad is None:
            if n >= most:
                return good
            n = min(2 * n, most)
        elif bad - good <= 1:
            return good
        else:
            n = (good + bad) // 2


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=8.0, help="measured time of each trial")
    parser.add_argument("--max", type=int, default=64, help="largest N tried")
    parser.add_argument("--first", type=int, default=1, help="first N tried")
    args = parser.parse_args()
    logger.remove()
    logger.add(sys.stderr, level="ERROR")
    cores = os.cpu_count()
    print(f"real-time streams at {FPS} fps: >= {100 * ON_TIME:.0f} % of frames within "
          f"{1000 * SLACK_S:.0f} ms of due, {cores} cores")
    with tempfile.TemporaryDirectory() as tmp:
        for size in ((1280, 720), (512, 512)):
            model = Path(tmp) / f"{size[0]}x{size[1]}.imx"
            build_sample_model(model, size=size)
            for idle_timeout, label in ((None, "runtime defaults"), (0.010, "idle timeout 10 ms")):
                print(f"  {size[0]} x {size[1]}, {label}:")
                n = largest_n(model, args.seconds, args.max, args.first, idle_timeout)
                print(f"  {size[0]} x {size[1]}, {label}: N = {n} ({n / cores:.2f} per core)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
