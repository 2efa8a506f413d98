#!/usr/bin/env python3
"""An asyncio host: a task speaks a WAV file into the avatar in 20 ms pieces at
real-time pace, while the host takes frames from run() at 25 fps until the
end-of-speech marker.

    PYTHONPATH=src python3 examples/async_host.py out/demo.imx out/sentence_2.wav
"""
import asyncio
import sys
import wave

from velatrix.corvane import AsyncVelatrix


async def speak(avatar: AsyncVelatrix, wav_path: str) -> None:
    loop = asyncio.get_running_loop()
    with wave.open(wav_path, "rb") as wav:  # 16-bit mono, at any rate: the runtime resamples
        rate, sent, start = wav.getframerate(), 0, loop.time()
        while data := wav.readframes(rate // 50):
            await avatar.push_audio(data, rate, False)  # more of this utterance follows
            sent += len(data) // 2
            await asyncio.sleep(max(0.0, start + sent / rate - loop.time()))
    await avatar.flush()  # the utterance ends: what the runtime holds plays out, then a marker


async def main(model_path: str, wav_path: str) -> int:
    avatar = await AsyncVelatrix.create(model_path=model_path)
    speaker = asyncio.create_task(speak(avatar, wav_path))
    loop = asyncio.get_running_loop()
    fps, shown, talking, start = avatar.settings.FPS, 0, 0, loop.time()
    try:
        async for frame in avatar.run():
            if frame.end_of_speech:
                break
            if frame.bgr_image is None:  # audio an interrupt cut off: nothing to show
                continue
            shown += 1
            talking += frame.audio_chunk is not None
            # A real host shows frame.bgr_image (BGR, height x width x 3) and plays
            # frame.audio_chunk.data (int16 at frame.audio_chunk.sample_rate) here.
            await asyncio.sleep(max(0.0, start + shown / fps - loop.time()))
    finally:
        await speaker
        await avatar.stop()
    print(f"{shown} frames shown, {talking} of them talking")
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(*sys.argv[1:3])))
