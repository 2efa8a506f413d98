#!/usr/bin/env python3
"""The process's CPU after every way a frame loop or a producer can be left waiting: a
wake on a state that stays true returns at once and spins, which only CPU shows.

Each case runs in a child interpreter of its own on a small sample model: it brings the
runtime into the state, then measures the process's CPU (user + system) over --seconds
in CPU-seconds per second. The last case exits the interpreter with a loop still
waiting and gives the exit status and how long the exit took.

    python3 bench/bench_left_waiting.py [--seconds 2]
"""
from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time

import tree  # noqa: F401  (paths of the measured tree)

CHILD = r'''
import asyncio, os, queue, sys, threading, time
from velatrix import AsyncVelatrix, Velatrix

MODEL, CASE, SECONDS = sys.argv[1], sys.argv[2], float(sys.argv[3])
SPEECH = b"\1\0" * 3200
holding = lambda: False  # a host callback that says its buffer still holds frames

def cpu_over(seconds):
    start = os.times()
    time.sleep(seconds)
    end = os.times()
    return (end.user - start.user + end.system - start.system) / seconds

def sync_loop(rt, callback=None):
    def consume():
        for frame in rt.run(callback):
            pass
    thread = threading.Thread(target=consume, daemon=True)
    thread.start()
    time.sleep(0.3)
    return thread

if CASE.startswith("sync"):
    rt = Velatrix(model_path=MODEL)
    if "host queue.Queue" in CASE:
        rt._input_buffer = queue.Queue()
        rt.set_idle_timeout(30.0)
    thread = sync_loop(rt, holding if "holding" in CASE else None)
    if "cleanup" in CASE:
        rt.cleanup()
        thread.join(5)
    print(f"{cpu_over(SECONDS):.3f} loop thread alive {thread.is_alive()}")
elif CASE == "exit with a loop waiting":
    rt = Velatrix(model_path=MODEL)
    sync_loop(rt, holding)
    sys.exit(0)
else:
    async def main():
        rt = await AsyncVelatrix.create(model_path=MODEL)
        callback = holding if "holding" in CASE else None
        if callback:  # the producer makes nothing while the host's buffer holds frames
            await rt.start(callback)
            await asyncio.sleep(0.3)
        else:
            await rt.run().__anext__()
        if CASE == "async consumer stops taking":
            await rt.push_audio(SPEECH, 16000, True)
            await asyncio.sleep(0.5)
        elif CASE.startswith("async stop"):
            await rt.stop()
        else:
            rt.cleanup()
            await asyncio.sleep(0.3)
        value = await asyncio.get_running_loop().run_in_executor(None, cpu_over, SECONDS)
        alive = [t.name for t in threading.enumerate() if t.name == "velatrix-frame-producer"]
        print(f"{value:.3f} producers alive {len(alive)}")
    asyncio.run(main())
'''

CASES = [
    "sync cleanup",
    "sync cleanup, holding callback",
    "sync host queue.Queue input buffer, idle",
    "sync host queue.Queue input buffer, cleanup",
    "async stop",
    "async stop, holding callback",
    "async cleanup without stop",
    "async cleanup without stop, holding callback",
    "async consumer stops taking",
    "exit with a loop waiting",
]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=2.0)
    args = parser.parse_args()
    from sample_model import build_sample_model

    with tempfile.TemporaryDirectory() as tmp:
        model = str(build_sample_model(os.path.join(tmp, "m.imx"), size=(128, 128), frames=24).path)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(tree.PATHS))
        print(f"CPU-seconds per second after each way of being left waiting; {tree.describe()}")
        for case in CASES:
            started = time.monotonic()
            done = subprocess.run([sys.executable, "-c", CHILD, model, case, str(args.seconds)],
                                  env=env, capture_output=True, text=True, timeout=60)
            took = time.monotonic() - started
            out = done.stdout.strip().splitlines()[-1] if done.stdout.strip() else done.stderr[-200:]
            if case.startswith("exit"):
                out = f"exit status {done.returncode} in {took:.1f} s"
            print(f"  {case:48s} {out}; load {tree.load()}")


if __name__ == "__main__":
    main()
