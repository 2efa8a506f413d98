#!/usr/bin/env python3
"""A synchronous host: a thread speaks a WAV file into the avatar in 20 ms pieces at
real-time pace, while the main thread takes frames from run() at the frame rate until
the end-of-speech marker, keeping picture and sound together (silence for idle frames).

    PYTHONPATH=src python3 examples/sync_host.py out/demo.imx out/sentence_2.wav
"""
import sys
import threading
import time
import wave

import numpy as np
from loguru import logger

from velatrix import Velatrix


def speak(avatar: Velatrix, wav_path: str) -> None:
    with wave.open(wav_path, "rb") as wav:  # 16-bit mono, at any rate: the runtime resamples
        rate, sent, start = wav.getframerate(), 0, time.monotonic()
        while data := wav.readframes(rate // 50):
            avatar.push_audio(data, rate, False)  # more of this utterance follows
            sent += len(data) // 2
            time.sleep(max(0.0, start + sent / rate - time.monotonic()))
    avatar.flush()  # the utterance ends: what the runtime holds plays out, then a marker


def main(model_path: str, wav_path: str) -> int:
    logger.remove()  # loguru's default handler would print every debug line
    logger.add(sys.stderr, level="WARNING")
    logger.enable("velatrix")
    avatar = Velatrix.create(model_path=model_path)
    fps = avatar.settings.FPS
    # Idle frames carry no audio: the sound track gets this much silence for each.
    silence = np.zeros(int(avatar.settings.INPUT_SAMPLE_RATE / fps), np.int16)
    speaker = threading.Thread(target=speak, args=(avatar, wav_path), daemon=True)
    speaker.start()
    shown = talking = 0
    sound: list[np.ndarray] = []
    start = time.monotonic()
    try:
        for frame in avatar.run():
            if frame.end_of_speech:
                break
            if frame.bgr_image is None:  # audio an interrupt cut off: nothing to show
                continue
            shown += 1
            talking += frame.audio_chunk is not None
            # A real host shows frame.bgr_image (BGR, height x width x 3) and plays this.
            sound.append(frame.audio_chunk.data if frame.audio_chunk is not None else silence)
            time.sleep(max(0.0, start + shown / fps - time.monotonic()))
    finally:
        speaker.join()
        avatar.cleanup()
    seconds = sum(len(piece) for piece in sound) / avatar.settings.INPUT_SAMPLE_RATE
    print(f"{shown} frames shown, {talking} of them talking, {seconds:.2f} s of sound")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
