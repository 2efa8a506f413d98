#!/usr/bin/env python3
"""An asyncio host: a task speaks a WAV file into the avatar in 20 ms pieces at
real-time pace, while the host takes frames from run() at the frame rate until the
end-of-speech marker, keeping picture and sound together (silence for idle frames).

    PYTHONPATH=src python3 examples/async_host.py out/demo.imx out/sentence_2.wav
"""
import asyncio
import sys
import wave

import numpy as np
from loguru import logger

from velatrix import AsyncVelatrix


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
    logger.remove()  # loguru's default handler would print every debug line
    logger.add(sys.stderr, level="WARNING")
    logger.enable("velatrix")
    avatar = await AsyncVelatrix.create(model_path=model_path)
    fps = avatar.settings.FPS
    # Idle frames carry no audio: the sound track gets this much silence for each.
    silence = np.zeros(int(avatar.settings.INPUT_SAMPLE_RATE / fps), np.int16)
    speaker = asyncio.create_task(speak(avatar, wav_path))
    loop = asyncio.get_running_loop()
    shown, talking, start = 0, 0, loop.time()
    sound: list[np.ndarray] = []
    try:
        async for frame in avatar.run():
            if frame.end_of_speech:
                break
            if frame.bgr_image is None:  # audio an interrupt cut off: nothing to show
                continue
            shown += 1
            talking += frame.audio_chunk is not None
            # A real host shows frame.bgr_image (BGR, height x width x 3) and plays this.
            sound.append(frame.audio_chunk.data if frame.audio_chunk is not None else silence)
            await asyncio.sleep(max(0.0, start + shown / fps - loop.time()))
        await speaker
    finally:
        speaker.cancel()
        await avatar.stop()
    seconds = sum(len(piece) for piece in sound) / avatar.settings.INPUT_SAMPLE_RATE
    print(f"{shown} frames shown, {talking} of them talking, {seconds:.2f} s of sound")
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(*sys.argv[1:3])))
