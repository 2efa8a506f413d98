#!/usr/bin/env python3
"""How many real-time avatars one process serves, and how many a machine serves.

N AsyncVelatrix runtimes run in one process on one event loop. Each is fed speech at
real-time pace (20 ms pieces with up to +-10 ms of jitter; utterances of about 3 s, each
ended by flush(), with short pauses between them) and taken by a renderer on a fixed
25 fps clock that never catches up by taking faster (tools/realtime_host.py). A stream
is real-time when, after a warm-up, it has no idle frame inside an utterance and at
least 99 % of its talking frames come within 20 ms of their slot; a trial passes when
every stream is real-time.

For each frame size (1280 x 720 and 512 x 512) the benchmark reports:
1. one process: the largest N that passes, with that trial's CPU (cores used over its
   measured time) and the process's peak resident memory;
2. K processes at once (K = the core count unless --procs says otherwise), each with
   the same number of streams: the largest total that passes in every process, with the
   CPU of all K together and the sum of their peaks.
Every trial prints its worst stream's share of on-time frames, its holes, its late
talking frames, the worst lateness and the talking share of the pictures.

Every trial runs in a child interpreter of its own, so that peaks and threads of one
trial do not carry over to the next. The runtime settings come from the environment as
a host's would (DECODER_THREADS=1 is what README advises for many streams; set it to 0
to measure the decoder's automatic threading); --idle-timeout sets set_idle_timeout;
VELATRIX_TREE names another built tree to measure (bench/tree.py).

    python3 bench/bench_streams.py [--seconds 8] [--max 64] [--first 4] [--jitter-ms 10]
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

import tree

FPS = 25
RATE = 16000
WARMUP_S = 2.0
UTTERANCE_PIECES = 150  # about 3 s
PAUSE_S = 0.3


# --- one trial, in a child interpreter -------------------------------------------------

async def feed(rt, speech: bytes, offset: int, until: float, jitter_ms: float) -> None:
    import numpy as np
    from realtime_host import schedule

    loop = asyncio.get_running_loop()
    rng = np.random.default_rng(offset)
    piece = RATE // 50 * 2  # bytes of 20 ms
    pos = offset * piece
    while loop.time() < until:
        start = loop.time()
        for at in schedule(UTTERANCE_PIECES, jitter_ms / 1000, rng):
            await asyncio.sleep(max(0.0, start + at - loop.time()))
            if pos + piece > len(speech):
                pos = 0
            await rt.push_audio(speech[pos:pos + piece], RATE, False)
            pos += piece
        await asyncio.sleep(max(0.0, start + UTTERANCE_PIECES * 0.02 - loop.time()))
        await rt.flush()
        await asyncio.sleep(PAUSE_S)


async def consume(rt, start: float, until: float):
    """The renderer's verdict of one stream after the warm-up."""
    from realtime_host import Renderer, judge

    loop = asyncio.get_running_loop()
    renderer = Renderer(start, FPS)
    frames = rt.run()
    while renderer.due() < until:
        await asyncio.sleep(max(0.0, renderer.due() - loop.time()))
        renderer.take(await frames.__anext__(), loop.time())
    return judge(renderer.taken, since=start + WARMUP_S)


async def trial(model: str, n: int, seconds: float, idle_timeout, jitter_ms: float) -> dict:
    """The verdicts of n streams, with the measured time's CPU."""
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
        feeders = [asyncio.create_task(feed(rt, speech, 37 * i, until, jitter_ms)) for i, rt in enumerate(runtimes)]
        measured = asyncio.create_task(cpu_after(start + WARMUP_S, until))
        verdicts = await asyncio.gather(*(consume(rt, start, until) for rt in runtimes))
        for feeder in feeders:
            feeder.cancel()
        await asyncio.gather(*feeders, return_exceptions=True)
        cpu = await measured
    finally:
        for rt in runtimes:
            await rt.stop()
    return {"real_time": all(v.real_time for v in verdicts), "share": min(v.on_time for v in verdicts),
            "holes": sum(v.holes for v in verdicts), "late": sum(v.late for v in verdicts),
            "talking": sum(v.talking for v in verdicts), "worst_ms": max(v.worst_ms for v in verdicts),
            "pictures": sum(v.pictures for v in verdicts), "cores": cpu,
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
    result = asyncio.run(trial(args.model, args.trial, args.seconds, args.idle_timeout, args.jitter_ms))
    print(json.dumps(result), flush=True)
    return 0


# --- the search, in the parent ----------------------------------------------------------

def run_trials(model: Path, n: int, procs: int, args) -> list:
    """Starts `procs` children of n streams each at once; their results."""
    cmd = [sys.executable, __file__, "--trial", str(n), "--model", str(model),
           "--seconds", str(args.seconds), "--jitter-ms", str(args.jitter_ms)]
    if args.idle_timeout is not None:
        cmd += ["--idle-timeout", str(args.idle_timeout)]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(tree.PATHS))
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
        ok = all(r["real_time"] for r in results)
        late, talking = sum(r["late"] for r in results), sum(r["talking"] for r in results)
        print(f"    {procs} x N={n:3d}: worst stream {100 * min(r['share'] for r in results):5.1f} % on time, "
              f"{sum(r['holes'] for r in results)} holes, talking frames >20 ms late {late}/{talking}, "
              f"worst {max(r['worst_ms'] for r in results):.0f} ms, talking share "
              f"{talking / max(1, sum(r['pictures'] for r in results)):.2f}, "
              f"{sum(r['cores'] for r in results):.2f} cores, load {tree.load()} -> {'ok' if ok else 'short'}",
              flush=True)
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
    parser.add_argument("--jitter-ms", type=float, default=10.0, help="each piece pushed up to this early or late")
    parser.add_argument("--trial", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--model", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.trial is not None:
        return child_main(args)

    from sample_model import build_sample_model

    cores = os.cpu_count()
    print(f"real-time streams at {FPS} fps: no hole and >= 99 % of talking frames within 20 ms of their "
          f"slot, pieces +-{args.jitter_ms:g} ms, {cores} cores, DECODER_THREADS="
          f"{os.environ.get('DECODER_THREADS', 'unset')}, idle timeout "
          f"{args.idle_timeout if args.idle_timeout is not None else 'default'}; {tree.describe()}", flush=True)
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
