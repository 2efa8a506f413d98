"""AsyncVelatrix, the event-loop front end, on the 1280 x 720 sample model.

1. Talking: four seconds of speech pushed at once and the frames taken to the
   end-of-speech marker, through `async for frame in rt.run()` against the synchronous
   frame loop (Velatrix.run iterated on one thread) in the same run.
2. First talking frame of a stream fed in 10 ms pieces with `await push_audio(...)`:
   the audio that the batcher holds back beyond the first frame's own audio, and the
   processing time from the push that releases the first chunk to the first talking
   frame out of run(), against the same measure of the synchronous loop.
3. Event-loop lag while frames are made: the worst and mean delay of a 1 ms ticker
   coroutine while the host takes four seconds of talking frames, against the same
   ticker on an idle loop.
4. stop() latency with the producer idle, producing and held by a stalled consumer,
   against cleanup() alone (the teardown that stop() ends with).
5. Threads alive after 100 cycles of set_model, run (one frame) and stop, against the
   count before them.
6. Thread wake-ups per frame of one stream served like a real host: 20 ms pieces of
   48 kHz speech pushed at real-time pace and frames taken at 25 fps, counted as the
   process's context switches (all threads) per frame taken, against the same host
   taking nothing but idle frames. Each wake-up of a thread is a GIL hand-over.
"""
import asyncio
import os
import resource
import sys
import tempfile
import threading
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tools")]
from loguru import logger  # noqa: E402
from sample_model import build_sample_model  # noqa: E402
from velatrix import runtime  # noqa: E402
from velatrix.corvane import AsyncVelatrix  # noqa: E402
from bench_runtime import held_back, sync_first_frame  # noqa: E402

RATE = 16000
SECONDS = 4.0
ROUNDS = 3
CYCLES = 100


def speech(seconds, seed=0):
    t = np.arange(int(seconds * RATE)) / RATE
    rng = np.random.default_rng(seed)
    voiced = np.sin(2 * np.pi * 180 * t) * (1 + np.sin(2 * np.pi * 3 * t))
    return (6000 * voiced + rng.normal(0, 800, t.size)).clip(-32768, 32767).astype("<i2")


def sync_talking(model_path, pcm):
    """(seconds, frames) of the synchronous loop from the push to the marker."""
    rt = runtime.Velatrix(model_path=model_path)
    it = rt.run()
    next(it)  # warm: first idle frame (decoder start)
    rt.push_audio(pcm.tobytes(), RATE)
    count = 0
    start = time.perf_counter()
    for frame in it:
        if frame.end_of_speech:
            break
        count += frame.source_message_id != "IDLE"
    seconds = time.perf_counter() - start
    rt.cleanup()
    return seconds, count


async def async_talking(model_path, pcm, batch_workers=1):
    """(seconds, frames) of the asynchronous stream from the push to the marker."""
    rt = await AsyncVelatrix.create(model_path=model_path, batch_workers=batch_workers)
    stream = rt.run()
    await stream.__anext__()  # warm, as above
    count = 0
    start = time.perf_counter()
    await rt.push_audio(pcm.tobytes(), RATE)
    async for frame in stream:
        if frame.end_of_speech:
            break
        count += frame.source_message_id != "IDLE"
    seconds = time.perf_counter() - start
    await rt.stop()
    return seconds, count


def talking(model_path):
    pcm = speech(SECONDS)
    sync = min(sync_talking(model_path, pcm) for _ in range(ROUNDS))
    asyn = min(asyncio.run(async_talking(model_path, pcm)) for _ in range(ROUNDS))
    sync_fps, async_fps = sync[1] / sync[0], asyn[1] / asyn[0]
    print(f"-- talking, {SECONDS:.0f} s of speech: async for {async_fps:6.1f} fps = "
          f"{async_fps / sync_fps:4.2f} x the synchronous loop ({sync_fps:6.1f} fps)")


async def async_first_frame(model_path, pcm, pushed, piece):
    rt = await AsyncVelatrix.create(model_path=model_path)
    stream = rt.run()
    await stream.__anext__()
    for at in range(0, pushed - piece, piece):
        await rt.push_audio(pcm[at:at + piece].tobytes(), RATE, False)
    await stream.__anext__()
    start = time.perf_counter()
    await rt.push_audio(pcm[pushed - piece:pushed].tobytes(), RATE, False)
    while (await stream.__anext__()).audio_chunk is None:
        pass
    seconds = time.perf_counter() - start
    await rt.stop()
    return seconds


def first_frame(model_path):
    fps = runtime.load_settings().FPS
    piece = RATE // 100
    pcm = speech(1.0, seed=1)
    pushed, held_ms = held_back(pcm, piece, fps)
    sync_ms = 1000 * min(sync_first_frame(model_path, pcm, pushed, piece) for _ in range(ROUNDS))
    async_ms = 1000 * min(asyncio.run(async_first_frame(model_path, pcm, pushed, piece))
                          for _ in range(ROUNDS))
    print(f"-- first talking frame, 10 ms pieces: audio held back {held_ms:5.1f} ms + processing "
          f"{async_ms:5.1f} ms = {async_ms / sync_ms:4.2f} x the synchronous loop's ({sync_ms:5.1f} ms)")


async def ticking(work):
    """(worst, mean) delay in ms of a 1 ms ticker while `work` runs."""
    delays = []
    done = asyncio.Event()

    async def tick():
        while not done.is_set():
            start = time.perf_counter()
            await asyncio.sleep(0.001)
            delays.append(time.perf_counter() - start - 0.001)

    ticker = asyncio.ensure_future(tick())
    await work()
    done.set()
    await ticker
    return 1000 * max(delays), 1000 * sum(delays) / len(delays)


async def lag_while_talking(model_path, pcm):
    """The ticker runs from the push to the marker only: creating the runtime and stop()
    run on the loop's thread by design (construction, teardown)."""
    rt = await AsyncVelatrix.create(model_path=model_path)
    stream = rt.run()
    await stream.__anext__()

    async def talk():
        await rt.push_audio(pcm.tobytes(), RATE)
        async for frame in stream:
            if frame.end_of_speech:
                break

    lag = await ticking(talk)
    await rt.stop()
    return lag


def loop_lag(model_path):
    pcm = speech(SECONDS)
    idle_worst, idle_mean = asyncio.run(ticking(lambda: asyncio.sleep(2.0)))
    busy_worst, busy_mean = asyncio.run(lag_while_talking(model_path, pcm))
    print(f"-- event-loop lag of a 1 ms ticker while frames are made: worst {busy_worst:5.2f} ms, "
          f"mean {busy_mean:5.3f} ms (idle loop: worst {idle_worst:5.2f} ms, mean {idle_mean:5.3f} ms)")


async def stop_latency(model_path, state):
    rt = await AsyncVelatrix.create(model_path=model_path)
    if state == "idle":
        stream = rt.run()
        await stream.__anext__()
        await asyncio.sleep(0.1)
    elif state == "producing":
        stream = rt.run()
        await rt.push_audio(speech(SECONDS).tobytes(), RATE)
        for _ in range(10):
            await stream.__anext__()
    else:  # a stalled consumer: the queue is full and the producer waits for room
        await rt.start(lambda: True)
        while not rt._frame_queue.full():
            await asyncio.sleep(0.01)
        await asyncio.sleep(0.1)
    start = time.perf_counter()
    await rt.stop()
    return time.perf_counter() - start


def cleanup_alone(model_path):
    rt = runtime.Velatrix(model_path=model_path)
    next(rt.run())
    start = time.perf_counter()
    rt.cleanup()
    return time.perf_counter() - start


def stop_latencies(model_path):
    base_ms = 1000 * min(cleanup_alone(model_path) for _ in range(ROUNDS))
    parts = []
    for state in ("idle", "producing", "stalled consumer"):
        ms = 1000 * min(asyncio.run(stop_latency(model_path, state)) for _ in range(ROUNDS))
        parts.append(f"{state} {ms:6.1f} ms = {ms / base_ms:4.2f} x")
    print(f"-- stop(): {'; '.join(parts)} cleanup() alone ({base_ms:5.1f} ms)")


async def cycles(model_path):
    rt = await AsyncVelatrix.create(model_path=model_path)
    await rt.stop()
    for _ in range(CYCLES):
        await rt.set_model()
        await rt.run().__anext__()
        await rt.stop()


def threads_after_cycles(model_path):
    before = threading.active_count()
    start = time.perf_counter()
    asyncio.run(cycles(model_path))
    seconds = time.perf_counter() - start
    settle = time.perf_counter()
    while threading.active_count() > before and time.perf_counter() - settle < 5.0:
        time.sleep(0.01)
    print(f"-- threads after {CYCLES} set_model/run/stop cycles: {threading.active_count()} "
          f"(before: {before}; {1000 * seconds / CYCLES:.0f} ms a cycle, settled in "
          f"{1000 * (time.perf_counter() - settle):.0f} ms)")


def context_switches():
    usage = resource.getrusage(resource.RUSAGE_SELF)  # every thread, ended ones too
    return usage.ru_nvcsw + usage.ru_nivcsw


async def real_time_host(model_path, seconds, speak):
    """(context switches, frames taken) of a host that pushes 20 ms pieces of 48 kHz
    speech in real time (when `speak`) and takes frames at 25 fps, for `seconds`."""
    rate, fps = 48000, 25
    t = np.arange(int(seconds * rate)) / rate
    pcm = (8000 * np.sin(2 * np.pi * 180 * t)).astype("<i2")
    piece = rate // 50
    rt = await AsyncVelatrix.create(model_path=model_path)
    stream = rt.run()
    await stream.__anext__()
    loop = asyncio.get_running_loop()
    start = loop.time()

    async def push():
        for i, at in enumerate(range(0, pcm.size, piece)):
            await asyncio.sleep(max(0.0, start + i * 0.02 - loop.time()))
            await rt.push_audio(pcm[at:at + piece].tobytes(), rate, at + piece >= pcm.size)

    before = context_switches()
    pusher = asyncio.ensure_future(push()) if speak else None
    frames = 0
    while loop.time() - start < seconds:
        await asyncio.sleep(max(0.0, start + frames / fps - loop.time()))
        await stream.__anext__()
        frames += 1
    switches = context_switches() - before
    if pusher is not None:
        await pusher
    await rt.stop()
    return switches, frames


def wakeups(model_path):
    idle = min(asyncio.run(real_time_host(model_path, SECONDS, False)) for _ in range(ROUNDS))
    talk = min(asyncio.run(real_time_host(model_path, SECONDS, True)) for _ in range(ROUNDS))
    idle_per, talk_per = idle[0] / idle[1], talk[0] / talk[1]
    print(f"-- thread wake-ups per frame, real-time host at 25 fps: talking {talk_per:5.1f} = "
          f"{talk_per / idle_per:4.2f} x idle ({idle_per:5.1f})")


def main():
    logger.remove()
    with tempfile.TemporaryDirectory() as tmp:
        model = str(build_sample_model(os.path.join(tmp, "wide.imx"), size=(1280, 720)).path)
        print("== AsyncVelatrix, 1280 x 720 sample model")
        talking(model)
        first_frame(model)
        loop_lag(model)
        stop_latencies(model)
        threads_after_cycles(model)
        wakeups(model)


if __name__ == "__main__":
    main()
