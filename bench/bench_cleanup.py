#!/usr/bin/env python3
"""cleanup() from another thread while the frame loop waits.

A host stops a runtime with cleanup() from another thread while its consuming thread
waits in the frame loop for the next frame: for an open utterance's next audio
(UTTERANCE_GAP_MS=60000, 0.4 s of speech pushed without an end), or for input under
an idle time-out of 30 s, or under no limit; and, as the floor, at the default
settings, where the loop waits at most a millisecond; and with an input buffer of the
host's own (a subclass of the package's queue with a get of its own, which nothing of
the runtime can wake) under an idle time-out of 30 s and under no limit. Velatrix is consumed by iterating run()
on a thread (idle time-out by set_idle_timeout); AsyncVelatrix by `async for` over
run(idle_timeout=...) in an event loop on a thread, stopped by its cleanup(). Per case:
how long after cleanup() the consuming thread ends. Each case runs in a child process
with a deadline, so a loop that never ends cannot hang the bench.
VELATRIX_TREE names another built tree to measure (bench/tree.py).

The table: python bench/bench_cleanup.py [--rounds 3] [--deadline 5]
"""
from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile

import tree  # the package's path first

CASES = {  # name: (environment, idle time-out, pushes an open utterance, a host's own buffer)
    "default settings": ({}, None, False, False),  # the loop never waits long: the bench's own floor
    "gap 60 s": ({"UTTERANCE_GAP_MS": "60000"}, None, True, False),
    "idle time-out 30 s": ({}, 30.0, False, False),
    "no idle time-out": ({}, float("inf"), False, False),
    "host buffer, 30 s": ({}, 30.0, False, True),
    "host buffer, no limit": ({}, float("inf"), False, True),
}
WAITING_S = 1.0  # the consumer is in its wait by then

CHILD = r"""
import asyncio, sys, threading, time
import numpy as np
from loguru import logger
logger.remove()
from velatrix.corvane import AsyncVelatrix
from velatrix.runtime import ThreadSafeAsyncQueue, Velatrix

model, mode, timeout, speak, waiting, deadline, own_buffer = (
    sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4] == "1", float(sys.argv[5]), float(sys.argv[6]),
    sys.argv[7] == "1")
timeout = None if timeout == 0 else timeout
speech = ((np.arange(6400) % 200) * 50).astype("<i2").tobytes()
ended = []


class HostBuffer(ThreadSafeAsyncQueue):
    def get(self, *args, **kwargs):
        return super().get(*args, **kwargs)


def host_buffer(rt):
    if own_buffer:
        rt._input_buffer = HostBuffer()


def sync_consumer(rt):
    try:
        for _ in rt.run():
            pass
    except Exception as e:
        ended.append(type(e).__name__)


def async_consumer(made):
    async def consume():
        av = await AsyncVelatrix.create(model_path=model)
        host_buffer(av)
        if speak:
            await av.push_audio(speech, 16000, False)
        made.append(av)
        try:
            async for _ in av.run(idle_timeout=timeout):
                pass
        except Exception as e:
            ended.append(type(e).__name__)
    asyncio.run(consume())


if mode == "sync":
    rt = Velatrix(model_path=model)
    host_buffer(rt)
    if timeout is not None:
        rt.set_idle_timeout(timeout)
    if speak:
        rt.push_audio(speech, 16000, False)
    consumer = threading.Thread(target=sync_consumer, args=(rt,), daemon=True)
else:
    made = []
    consumer = threading.Thread(target=async_consumer, args=(made,), daemon=True)
consumer.start()
while mode == "async" and not made:
    time.sleep(0.01)
rt = rt if mode == "sync" else made[0]
time.sleep(waiting)
start = time.monotonic()
rt.cleanup()
consumer.join(deadline)
took = time.monotonic() - start
print("never" if consumer.is_alive() else f"{1000 * took:.0f} {ended[0] if ended else 'end'}", flush=True)
sys.stdout.flush()
import os
os._exit(0)
"""


def case(model: str, mode: str, name: str, deadline: float) -> str:
    env_extra, timeout, speak, own_buffer = CASES[name]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(tree.PATHS), **env_extra)
    argv = [sys.executable, "-c", CHILD, model, mode, str(0 if timeout is None else timeout),
            "1" if speak else "0", str(WAITING_S), str(deadline), "1" if own_buffer else "0"]
    try:
        child = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=deadline + 60)
    except subprocess.TimeoutExpired:
        return "hung"
    out = child.stdout.strip()
    if child.returncode or not out:
        return f"failed ({child.stderr.strip().splitlines()[-1:]})"
    if out == "never":
        return f">{deadline:g} s"
    ms, how = out.split()
    return f"{ms} ms" + ("" if how == "end" else f" ({how})")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3, help="trials per case")
    parser.add_argument("--deadline", type=float, default=5.0, help="seconds a consumer is given to end")
    args = parser.parse_args()
    from sample_model import build_sample_model

    print(f"cleanup() from another thread while the consumer waits in the frame loop; time until the "
          f"consuming thread ends; {tree.describe()}", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        model = str(build_sample_model(os.path.join(tmp, "model.imx")).path)
        for mode in ("sync", "async"):
            for name in CASES:
                times = [case(model, mode, name, args.deadline) for _ in range(args.rounds)]
                runtime = "Velatrix" if mode == "sync" else "AsyncVelatrix"
                print(f"  {runtime:13} {name:20}: {', '.join(times)}; load {tree.load()}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
