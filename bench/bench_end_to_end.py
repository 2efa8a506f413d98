#!/usr/bin/env python3
"""The whole road of an utterance, sync and async, on the 1280 x 720 and the default
(512 x 512) sample models. bench_runtime.py looks inside the synchronous loop; this
one compares the two runtimes as a host sees them.

1. Talking throughput: four seconds of speech pushed at once, frames taken to the
   end-of-speech marker, through Velatrix.run (sync) and AsyncVelatrix.run (async),
   with batch generation on 1 (the default) and 4 workers, as bench_runtime.py and
   bench_async_runtime.py run them. Frames per second as a ratio of
   VideoData.get_blended_frame of the talking video alone, on one thread, in the same
   run (bench_runtime's baseline).
2. Push to first talking frame, as an asyncio host sees it: speech pushed in 20 ms
   pieces at real-time pace at 16, 24 and 48 kHz, frames taken at 25 fps. Apart: the
   wait for audio (the audio a stream needs before its first frame, the frame itself
   plus the mel look-ahead, is in hand when the piece that completes it is pushed; a
   piece is pushed at the start of the 20 ms it holds, as a host relaying synthesised
   speech does) and the rest (resampling, processing, and waiting for the consumer's
   next frame). The first push falls at a different point of the consumer's 40 ms period in each
   trial, spread evenly over it: the spread between the fastest and the slowest trial
   is the consumer's phase, not the runtime.
3. Idle CPU of each runtime with no input and a consumer that takes 25 frames a
   second, in per cent of one core.
4. Mouth against sound: synthetic speech through Velatrix at the default settings;
   the lag of the peak cross-correlation of the mouth opening seen in each talking
   frame and the loudness of the audio it carries (0 is in sync; a frame is 40 ms).
5. Real-time speech, on the default model only: over 20 utterances of 1.6 s in one
   AsyncVelatrix at each of 16, 24 and 48 kHz, pushed in 20 ms pieces at real-time
   pace with up to +-10 ms of jitter, taken by a renderer on a fixed 25 fps clock
   (tools/realtime_host.py): idle frames inside utterances, talking frames more than
   20 ms after their slot, and push to first talking frame (bench_realtime_speech.py
   has sync and async runs at several phases of the renderer's clock).

VELATRIX_TREE names another built tree to measure (bench/tree.py).
"""
from __future__ import annotations

import asyncio
import math
import os
import statistics
import sys
import tempfile
import time

import tree  # the package's path first
from bench_async_runtime import async_talking  # noqa: E402
from bench_runtime import RATE, SECONDS, blend_baseline, speech, talking_run  # noqa: E402
from loguru import logger  # noqa: E402
from sample_model import build_sample_model  # noqa: E402
from sample_model.calibration import synth_speech  # noqa: E402
from sample_model.sync import lag_through_runtime  # noqa: E402
from realtime_host import Renderer, speak_async, summary  # noqa: E402
from stream_audio import pcm16, resampled  # noqa: E402
from velatrix.config import load_settings  # noqa: E402
from velatrix.corvane import AsyncVelatrix  # noqa: E402
from velatrix.runtime import Velatrix  # noqa: E402

ROUNDS = 3
LATENCY_TRIALS = 8
IDLE_S = 4.0
HOST_RATES = (16000, 24000, 48000)
PIECE_MS = 20
HOLE_UTTERANCES = 20
HOLE_SECONDS = 1.6
SYNC_SECONDS = 12.0


def talking(model_path: str) -> None:
    pcm = speech(SECONDS)
    rows = []
    for workers in (1, 4):
        sync_s, _, sync_n, _ = min(talking_run(model_path, workers, pcm) for _ in range(ROUNDS))
        async_s, async_n = min(asyncio.run(async_talking(model_path, pcm, workers)) for _ in range(ROUNDS))
        rows.append((workers, sync_n / sync_s, async_n / async_s))
    base = sync_n / blend_baseline(model_path, sync_n, 1)
    print(f"  talking, {SECONDS:.0f} s of speech; get_blended_frame alone {base:.0f} fps")
    for workers, sync_fps, async_fps in rows:
        print(f"    batch_workers={workers}: sync {sync_fps:6.1f} fps = {sync_fps / base:4.2f} x, "
              f"async {async_fps:6.1f} fps = {async_fps / base:4.2f} x get_blended_frame alone")


async def first_frame_ms(model_path: str, pcm, rate: int, phase: float) -> tuple:
    """(ms of audio needed, ms from the first push to the push that completes it, ms
    from the first push to the first talking frame taken), for `pcm` at `rate`, the
    first push `phase` (0 to 1) of a frame period after one of the consumer's takes."""
    rt = await AsyncVelatrix.create(model_path=model_path)
    loop = asyncio.get_running_loop()
    fps = rt.settings.FPS
    needed = 1000 * (RATE / fps + rt.audio_batcher.post_pad_samples) / RATE
    in_hand = PIECE_MS * (math.ceil(needed / PIECE_MS) - 1)
    first_push = None
    frames = rt.run()
    renderer = Renderer(loop.time(), fps)

    async def feed():
        nonlocal first_push
        # idle frames flowing first, as in a conversation
        await asyncio.sleep(max(0.0, renderer.start + (8 + phase) / fps - loop.time()))
        piece = rate * PIECE_MS // 1000
        first_push = loop.time()
        for sent in range(piece, len(pcm) + 1, piece):
            await rt.push_audio(pcm[sent - piece:sent].tobytes(), rate, False)
            await asyncio.sleep(max(0.0, first_push + sent / rate - loop.time()))

    feeder = asyncio.create_task(feed())
    try:
        while True:
            await asyncio.sleep(max(0.0, renderer.due() - loop.time()))
            frame = await frames.__anext__()
            renderer.take(frame, loop.time())
            if frame.audio_chunk is not None:
                return needed, in_hand, 1000 * (loop.time() - first_push)
    finally:
        feeder.cancel()
        await rt.stop()


def latency(model_path: str) -> None:
    print(f"  push to first talking frame (async, 20 ms pieces at real-time pace, 25 fps consumer, "
          f"{LATENCY_TRIALS} phases of it):")
    for rate in HOST_RATES:
        pcm = resampled(speech(1.0, seed=1), RATE, rate)
        runs = [asyncio.run(first_frame_ms(model_path, pcm, rate, i / LATENCY_TRIALS))
                for i in range(LATENCY_TRIALS)]
        needed, in_hand = runs[0][:2]
        times = [r[2] for r in runs]
        total = statistics.median(times)
        print(f"    {rate} Hz: median {total:.0f} ms = {in_hand:.0f} ms until the {needed:.0f} ms of audio that the "
              f"first frame needs are pushed + the rest {total - in_hand:.0f} ms; "
              f"{min(times):.0f} to {max(times):.0f} ms over the consumer's phase")


def sync_idle_cpu(model_path: str) -> float:
    rt = Velatrix.create(model_path=model_path)
    try:
        frames = rt.run()
        next(frames)
        cpu, start = time.process_time(), time.perf_counter()
        for n, _ in enumerate(frames, 1):
            if n >= IDLE_S * 25:
                break
            time.sleep(max(0.0, start + n / 25 - time.perf_counter()))
        return (time.process_time() - cpu) / (time.perf_counter() - start)
    finally:
        rt.cleanup()


async def async_idle_cpu(model_path: str) -> float:
    rt = await AsyncVelatrix.create(model_path=model_path)
    loop = asyncio.get_running_loop()
    try:
        frames = rt.run()
        await frames.__anext__()
        cpu, start, n = time.process_time(), loop.time(), 0
        async for _ in frames:
            n += 1
            if n >= IDLE_S * 25:
                break
            await asyncio.sleep(max(0.0, start + n / 25 - loop.time()))
        return (time.process_time() - cpu) / (loop.time() - start)
    finally:
        await rt.stop()


def idle_cpu(model_path: str) -> None:
    sync_cpu = sync_idle_cpu(model_path)
    async_cpu = asyncio.run(async_idle_cpu(model_path))
    print(f"  idle, consumer at 25 fps: sync {100 * sync_cpu:.1f} %, async {100 * async_cpu:.1f} % of one core")


def mouth_sync(model) -> None:
    settings = load_settings()
    lag, _ = lag_through_runtime(model, pcm16(synth_speech(seed=99, seconds=SYNC_SECONDS)), RATE)
    print(f"  mouth against sound ({SYNC_SECONDS:.0f} s of speech, look-ahead {settings.AUDIO_LOOKAHEAD_MS} ms): "
          f"{lag.describe(settings.FPS)}")


async def async_holes(model_path: str, rate: int) -> list:
    av = await AsyncVelatrix.create(model_path=model_path)
    try:
        return await speak_async(av, rate, count=HOLE_UTTERANCES, seconds=HOLE_SECONDS, seed=rate)
    finally:
        await av.stop()


def holes(model_path: str) -> None:
    print(f"  real-time speech, {HOLE_UTTERANCES} utterances of {HOLE_SECONDS} s (20 ms pieces, +-10 ms jitter), "
          f"async, renderer on a fixed 25 fps clock:")
    for rate in HOST_RATES:
        utterances = asyncio.run(async_holes(model_path, rate))
        total = summary(utterances)
        firsts = [u.first_frame_ms for u in utterances]
        print(f"    {rate} Hz: {total.holes} idle frames inside {len(utterances)} utterances; talking frames more "
              f"than 20 ms after their slot {total.late} of {total.talking}, worst {total.worst_ms:.0f} ms; first "
              f"talking frame {statistics.median(firsts):.0f} ms after the first push at the median, "
              f"{max(firsts):.0f} ms at worst")


def main() -> int:
    logger.remove()
    print(f"end to end at 25 fps, {RATE} Hz, {os.cpu_count()} cores; {tree.describe()}")
    with tempfile.TemporaryDirectory() as tmp:
        for label, size in (("1280 x 720", (1280, 720)), ("512 x 512 (default)", (512, 512))):
            model = build_sample_model(os.path.join(tmp, f"{size[0]}x{size[1]}.imx"), size=size)
            print(f"-- {label} model")
            talking(str(model.path))
            latency(str(model.path))
            idle_cpu(str(model.path))
            mouth_sync(model)
        holes(str(model.path))
    return 0


if __name__ == "__main__":
    sys.exit(main())
