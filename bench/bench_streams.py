#!/usr/bin/env python3
"""How many real-time avatars one process serves, and how many a machine serves.

N AsyncVelatrix runtimes run in one process on one event loop. Each is fed speech at
real-time pace (20 ms pieces; utterances of about 3 s, each ended by flush(), with short
pauses between them) and consumed at 25 fps: frame k is due at start + k / 25, and it
is on time when the consumer has it within 40 ms of that. A trial passes when every
stream gets at least 99 % of its frames on time (after a warm-up).

For each frame size (1280 x 720 and 512 x 512) the benchmark reports:
1. one process: the largest N that passes, with that trial's CPU (cores used over its
   measured time) and the process's peak resident memory;
2. K processes at once (K = the core count unless --procs says otherwise), each with
   the same number of streams: the largest total that passes in every process, with the
   CPU of all K together and the sum of their peaks.

Every trial runs in a child interpreter of its own, so that peaks and threads of one
trial do not carry over to the next. The runtime settings come from the environment as
a host's would (DECODER_THREADS=1 is what README advises for many streams; set it to 0
to measure the decoder's automatic threading); --idle-timeout sets set_idle_timeout.

    PYTHONPATH=src:tools python3 bench/bench_streams.py [--seconds 8] [--max 64]
        [--sizes 1280x720,512x512] [--procs 8] [--only one|many]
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
SLACK_S = 0.040
ON_TIME = 0.99
WARMUP_S = 2.0


# --- one trial, in a child interpreter -------------------------------------------------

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


async def trial(model: str, n: int, seconds: float, idle_timeout) -> dict:
    """The smallest share of on-time frames over n streams, with the measured time's CPU."""
    from sample_model.calibration import synth_speech
    from stream_audio import pcm16
    from velatrix.corvane import AsyncVelatrix

    loop = asyncio.get_running_loop()
    runtimes = [await AsyncVelatrix.create(model_path=model) for _ in range(n)]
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
        measured = asyncio.create_task(cpu_after(start + WARMUP_S, until))
        results = await asyncio.gather(*(consume(rt, start, until) for rt in runtimes))
        await asyncio.gather(*feeders)
        cpu = await measured
    finally:
        for rt in runtimes:
            await rt.stop()
    return {"share": min(on / max(1, taken) for taken, on in results), "cores": cpu,
            "peak_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}


async def cpu_after(begin: float, end: float) -> float:
    """Cores this process used between two event-loop times."""
    loop = asyncio.get_running_loop()
    await asyncio.sleep(max(0.0, begin - loop.time()))
    cpu0, wall0 = time.process_time(), time.perf_counter()
    await asyncio.sleep(max(0.0, end - loop.time()))
    return (time.process_time() - cpu0) / max(1e-9, time.perf_counter() - wall0)


def child_main(args) -> int:
    from loguru import logger

    logger.remove()
    logger.add(sys.stderr, level="ERROR")
    result = asyncio.run(trial(args.model, args.trial, args.seconds, args.idle_timeout))
    print(json.dumps(result), flush=True)
    return 0


# --- the search, in the parent ----------------------------------------------------------

def run_trials(model: Path, n: int, procs: int, args) -> list:
    """Starts `procs` children of n streams each at once; their results."""
    cmd = [sys.executable, __file__, "--trial", str(n), "--model", str(model),
           "--seconds", str(args.seconds)]
    if args.idle_timeout is not None:
        cmd += ["--idle-timeout", str(args.idle_timeout)]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "src"), str(ROOT / "tools")]))
    children = [subprocess.Popen(cmd, stdout=subprocess.PIPE, env=env, text=True) for _ in range(procs)]
    results = []
    for child in children:
        out, _ = child.communicate(timeout=600)
        if child.returncode != 0:
            raise RuntimeError(f"trial of {n} streams failed with exit code {child.returncode}")
        results.append(json.loads(out.strip().splitlines()[-1]))
    return results


def largest_n(model: Path, procs: int, args) -> tuple:
    """Doubles N (streams per process) from --first until a trial falls short, then halves
    the gap. Returns (N, the results of the passing trial at N)."""
    good, good_results, bad, n = 0, None, None, args.first
    while True:
        results = run_trials(model, n, procs, args)
        share = min(r["share"] for r in results)
        ok = share >= ON_TIME
        print(f"    {procs} x N={n:3d}: worst stream {100 * share:5.1f} % on time, "
              f"{sum(r['cores'] for r in results):.2f} cores -> {'ok' if ok else 'short'}", flush=True)
        if ok:
            good, good_results = n, results
        else:
            bad = n
        if bad is None:
            if n >= args.max:
                return good, good_results
            n = min(2 * n, args.max)
        elif bad - good <= 1:
            return good, good_results
        else:
            n = (good + bad) // 2


def report(label: str, n: int, procs: int, results) -> None:
    if not results:
        print(f"  {label}: no N passed")
        return
    cores = sum(r["cores"] for r in results)
    peak = sum(r["peak_mib"] for r in results)
    print(f"  {label}: {procs * n} streams ({procs} x {n}), {cores:.2f} cores "
          f"({100 * cores / max(1, procs * n):.1f} % of a core per stream), peak memory {peak:.0f} MiB "
          f"({peak / max(1, procs * n):.0f} MiB per stream)", flush=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=8.0, help="measured time of each trial")
    parser.add_argument("--max", type=int, default=64, help="largest N per process tried")
    parser.add_argument("--first", type=int, default=4, help="first N tried")
    parser.add_argument("--sizes", default="1280x720,512x512", help="frame sizes, comma-separated")
    parser.add_argument("--procs", type=int, default=os.cpu_count(), help="processes of the second part")
    parser.add_argument("--only", choices=("one", "many"), help="run only one of the two parts")
    parser.add_argument("--idle-timeout", type=float, default=None, help="set_idle_timeout of every runtime")
    parser.add_argument("--trial", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--model", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.trial is not None:
        return child_main(args)

    from sample_model import build_sample_model

    cores = os.cpu_count()
    print(f"real-time streams at {FPS} fps: >= {100 * ON_TIME:.0f} % of frames within "
          f"{1000 * SLACK_S:.0f} ms of due, {cores} cores, DECODER_THREADS="
          f"{os.environ.get('DECODER_THREADS', 'unset')}, idle timeout "
          f"{args.idle_timeout if args.idle_timeout is not None else 'default'}")
    with tempfile.TemporaryDirectory() as tmp:
        for size in args.sizes.split(","):
            width, height = (int(v) for v in size.split("x"))
            model = Path(tmp) / f"{width}x{height}.imx"
            build_sample_model(model, size=(width, height))
            if args.only in (None, "one"):
                print(f"  {width} x {height}, one process:", flush=True)
                n, results = largest_n(model, 1, args)
                report(f"{width} x {height}, one process", n, 1, results)
            if args.only in (None, "many"):
                print(f"  {width} x {height}, {args.procs} processes:", flush=True)
                n, results = largest_n(model, args.procs, args)
                report(f"{width} x {height}, {args.procs} processes", n, args.procs, results)
    return 0


if __name__ == "__main__":
    sys.exit(main())
