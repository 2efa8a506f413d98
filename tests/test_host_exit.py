"""Hosts that leave without stopping anything, each in a child interpreter with a
deadline and run several times: the interpreter must exit cleanly, never by a crash or
an abort, and never hang."""
import subprocess
import sys
import textwrap

import pytest

from fixtures.children import child_env
from fixtures.threads import WAIT

RUNS = 3          # each host runs this many times at once

PRELUDE = """
import asyncio, sys
import numpy as np
from loguru import logger
from velatrix.corvane import AsyncVelatrix
logger.remove()
MODEL = sys.argv[1]

def speech(seconds, rate):
    t = np.arange(int(seconds * rate)) / rate
    return (np.sin(2 * np.pi * 220 * t) * 8000).astype("<i2").tobytes()

async def push_pieces(av, rate, pieces):
    # A host pushing 20 ms pieces as fast as the input buffer takes them.
    piece = speech(0.02, rate)
    for i in range(pieces):
        await av.push_audio(piece, rate, i == pieces - 1)
"""

HOSTS = {
    # Leaves the frame loop by break.
    "break": """
async def main():
    av = await AsyncVelatrix.create(model_path=MODEL)
    async for frame in av.run():
        break
""",
    # Leaves while the producer makes talking frames.
    "talking": """
async def main():
    av = await AsyncVelatrix.create(model_path=MODEL)
    await av.push_audio(speech(2.0, 16000), 16000)
    async for frame in av.run():
        if frame.source_message_id != "IDLE":
            break
""",
    # An error inside async for ends the host with status 1.
    "error": """
async def main():
    av = await AsyncVelatrix.create(model_path=MODEL)
    async for frame in av.run():
        raise RuntimeError("host error")
""",
    # A 2-slot input buffer, a fast pusher and a consumer that keeps up.
    "full input, consumer keeps up": """
async def main():
    av = await AsyncVelatrix.create(model_path=MODEL, input_buffer_size=2)
    asyncio.ensure_future(push_pieces(av, 48000, 500))
    taken = 0
    async for frame in av.run():
        taken += 1
        if taken == 30:
            return
""",
    # The same with a consumer that sleeps (not awaiting the stream) when it is cancelled.
    "full input, consumer sleeps": """
async def main():
    av = await AsyncVelatrix.create(model_path=MODEL, input_buffer_size=2)
    asyncio.ensure_future(push_pieces(av, 24000, 500))

    async def consume():
        async for frame in av.run():
            await asyncio.sleep(30)

    asyncio.ensure_future(consume())
    await asyncio.sleep(0.5)
""",
}


def run_hosts(body, model_path):
    """Runs the host `RUNS` times in parallel child interpreters; (status, stderr,
    stdout) each."""
    script = PRELUDE + textwrap.dedent(body) + "\nasyncio.run(main())\n"
    env = child_env()
    children = [subprocess.Popen([sys.executable, "-c", script, model_path], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for _ in range(RUNS)]
    results = []
    try:
        for child in children:
            out, err = child.communicate(timeout=WAIT)
            results.append((child.returncode, err, out))
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
    return results


@pytest.mark.parametrize("host", HOSTS)
def test_a_host_that_leaves_without_stopping_exits_cleanly(host, sample_model):
    expected = 1 if host == "error" else 0
    for status, err, _ in run_hosts(HOSTS[host], str(sample_model.path)):
        assert status == expected, err[-2000:]
        assert "FATAL" not in err and "terminate" not in err, err[-2000:]
        if host == "error":
            assert err.rstrip().endswith("RuntimeError: host error")


def test_producers_are_stopped_before_the_interpreter_ends_its_threads(sample_model):
    # atexit's own hooks run after the package's stop, before the interpreter ends.
    host = """
import atexit, threading
atexit.register(lambda: print(sorted(t.name for t in threading.enumerate())))

async def main():
    runtimes = [await AsyncVelatrix.create(model_path=MODEL) for _ in range(2)]
    for av in runtimes:
        await av.push_audio(speech(2.0, 16000), 16000)
        await av.run().__anext__()
"""
    for status, err, out in run_hosts(host, str(sample_model.path)):
        assert status == 0, err[-2000:]
        assert out.strip() == "['MainThread']"
