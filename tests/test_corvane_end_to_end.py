"""An asyncio host over the sample model: create, speak, interrupt, speak again, idle,
stop; and a runtime stopped and loaded again streams again."""
import asyncio
import subprocess
import sys
import threading

import numpy as np
import pytest

from fixtures.children import child_env
from fixtures.threads import WAIT, eventually
from sample_model.calibration import synth_speech
from velatrix.corvane import AsyncVelatrix

RATE, FPS = 16000, 25
PER_FRAME = RATE // FPS


def pcm(seed, seconds):
    return (synth_speech(seed, seconds) * 20000).astype("<i2")


def wait_for_threads_to_end(before):
    """The runtime's threads end at stop(); its idle waiters just after."""
    return eventually(lambda: set(threading.enumerate()) <= before)


async def frames_until_marker(stream):
    """The frames of the utterance under way, up to its marker; idle frames made while
    the host was between two pushes are left out."""
    frames = []
    while True:
        frame = await asyncio.wait_for(stream.__anext__(), WAIT)
        if frame.source_message_id == "IDLE":
            continue
        frames.append(frame)
        if frame.end_of_speech:
            return frames


def test_a_host_speaks_twice_with_an_interrupt_between(sample_model):
    before = set(threading.enumerate())
    first, second = pcm(1, 1.6), pcm(2, 0.8)

    async def host():
        rt = await AsyncVelatrix.create(model_path=str(sample_model.path))
        stream = rt.run()
        await rt.push_audio(first.tobytes(), RATE)
        heard = [await asyncio.wait_for(stream.__anext__(), WAIT) for _ in range(5)]
        rt.interrupt()
        heard += await frames_until_marker(stream)
        await rt.push_audio(second.tobytes()[:3000], RATE, last_chunk=False)
        await rt.push_audio(second.tobytes()[3000:], RATE)
        answer = await frames_until_marker(stream)
        idle = [await asyncio.wait_for(stream.__anext__(), WAIT) for _ in range(3)]
        await rt.stop()
        return rt, heard, answer, idle

    rt, heard, answer, idle = asyncio.run(host())
    size = (sample_model.height, sample_model.width, 3)

    # The first utterance: its talking frames carry its audio from the start, the
    # interrupt cuts it short, and its marker ends it.
    *spoken, marker = heard
    assert marker.end_of_speech and marker.bgr_image is None and marker.audio_chunk is None
    assert {f.source_message_id for f in heard} == {marker.source_message_id}
    talking = [f for f in spoken if f.bgr_image is not None]
    assert 5 <= len(talking) < first.size // PER_FRAME
    assert all(f.bgr_image.shape == size for f in talking)
    played = np.concatenate([f.audio_chunk.data for f in talking[:5]])
    assert np.array_equal(played, first[:5 * PER_FRAME])

    # The second utterance, pushed in two parts, comes back whole.
    *spoken, marker = answer
    assert marker.end_of_speech and marker.source_message_id != heard[-1].source_message_id
    assert all(f.bgr_image.shape == size for f in spoken)
    # Each push is a message of its own, and frame indices count the talking frames
    # of one message.
    for message in {f.source_message_id for f in spoken}:
        indices = [f.frame_index for f in spoken if f.source_message_id == message]
        assert indices == list(range(len(indices)))
    played = np.concatenate([f.audio_chunk.data for f in spoken])
    assert np.array_equal(played[:second.size], second) and not played[second.size:].any()

    # Then the avatar idles.
    assert all(f.source_message_id == "IDLE" and f.bgr_image.shape == size for f in idle)

    assert rt.video_graph is None and not rt._running
    assert wait_for_threads_to_end(before)


def test_a_runtime_stopped_and_loaded_again_streams_again(sample_model):
    async def host():
        rt = await AsyncVelatrix.create(model_path=str(sample_model.path))
        for _ in range(2):
            await rt.set_model()  # the remembered model, released by the last stop()
            stream = rt.run()
            await rt.push_audio(pcm(3, 0.4).tobytes(), RATE)
            frames = await frames_until_marker(stream)
            assert len(frames) == 0.4 * FPS + 1
            await rt.stop()

    asyncio.run(host())


def test_a_run_that_failed_for_want_of_a_model_streams_after_set_model(sample_model):
    async def host():
        rt = await AsyncVelatrix.create(model_path=str(sample_model.path))
        await asyncio.wait_for(rt.run().__anext__(), WAIT)
        await rt.stop()  # releases the model
        try:
            await asyncio.wait_for(rt.run().__anext__(), WAIT)
        except ValueError as e:
            failed = str(e)
        await rt.set_model()
        stream = rt.run()
        await rt.push_audio(pcm(4, 0.4).tobytes(), RATE)
        frames = await frames_until_marker(stream)
        await rt.stop()
        return failed, frames

    failed, frames = asyncio.run(host())
    assert failed == "Model is not set. Call set_model() first."
    assert len(frames) == 0.4 * FPS + 1 and frames[-1].end_of_speech


STOP_HOST = r"""
import asyncio, sys, threading
import numpy as np
from loguru import logger
logger.remove()
from fixtures.threads import WAIT
from velatrix.corvane import AsyncVelatrix

model, how = sys.argv[1], sys.argv[2]
wait = 30.0 if how != "no limit" else threading.TIMEOUT_MAX * 2
speech = ((np.arange(6400) % 200) * 50).astype("<i2").tobytes()


async def utterance(rt, stream):
    await rt.push_audio(speech, 16000)
    kinds = []
    while True:
        frame = await asyncio.wait_for(stream.__anext__(), WAIT)
        if frame.source_message_id != "IDLE":
            kinds.append("marker" if frame.end_of_speech else "talking")
        if frame.end_of_speech:
            return kinds


async def main():
    rt = await AsyncVelatrix.create(model_path=model)
    if how in ("set_idle_timeout", "no limit"):
        rt.set_idle_timeout(wait)
    for _ in range(2):
        if how == "run":
            stream = rt.run(idle_timeout=wait)
        elif how == "host callback":
            stream = rt.run(lambda: True, idle_timeout=wait)
        else:
            stream = rt.run()
        assert await utterance(rt, stream) == ["talking"] * 10 + ["marker"]
        producer = rt._thread
        await rt.stop()  # the producer now waits for input, up to `wait`
        assert not producer.is_alive()
        await rt.set_model()
    print("ok")


asyncio.run(main())
"""


@pytest.mark.parametrize("how", ["set_idle_timeout", "no limit", "run", "host callback"])
def test_stop_ends_a_producer_that_waits_for_input_with_any_idle_timeout(sample_model, how):
    """After stop() no producer of the runtime is left to take the next run's input."""
    child = subprocess.run([sys.executable, "-c", STOP_HOST, str(sample_model.path), how],
                           capture_output=True, text=True, env=child_env(), timeout=WAIT)
    assert child.returncode == 0 and child.stdout.strip() == "ok", child.stderr[-2000:]


def test_cleanup_ends_a_run_that_waits_without_a_limit(sample_model):
    async def main():
        av = await AsyncVelatrix.create(model_path=str(sample_model.path))
        try:
            stream = av.run(idle_timeout=float("inf"))

            async def consume():
                return [frame async for frame in stream]

            consumer = asyncio.create_task(consume())
            await asyncio.sleep(0.2)  # the frame loop waits for input without a limit
            assert not consumer.done()
            av.cleanup()
            assert await asyncio.wait_for(consumer, WAIT) == []
        finally:
            await av.stop()

    asyncio.run(main())
