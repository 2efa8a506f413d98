#!/usr/bin/env python3
"""A synchronous host: a thread speaks a WAV file into the avatar in 20 ms pieces at
real-time pace, while the main thread takes frames from run() at 25 fps until the
end-of-speech marker.

    PYTHONPATH=src python3 examples/sync_host.py out/demo.imx out/sentence_2.wav
"""
import sys
import threading
import time
import wave

from velatrix.runtime import Velatrix


def speak(avatar: Velatrix, wav_path: str) -> None:
    with wave.open(wav_path, "rb") as wav:  # 16-bit mono, at any rate: the runtime resamples
        rate, sent, start = wav.getframerate(), 0, time.monotonic()
        while data := wav.readframes(rate // 50):
            avatar.push_audio(data, rate, False)  # more of this utterance follows
            sent += len(data) // 2
            time.sleep(max(0.0, start + sent / rate - time.monotonic()))
    avatar.flush()  # the utterance ends: what the runtime holds plays out, then a marker


def main(model_path: str, wav_path: str) -> int:
    avatar = Velatrix.create(model_path=model_path)
    fps = avatar.settings.FPS
    speaker = threading.Thread(target=speak, args=(avatar, wav_path), daemon=True)
    speaker.start()
    shown = talking = 0
    start = time.monotonic()
    try:
        for frame in avatar.run():
            if frame.end_of_speech:
                break
            if frame.bgr_image is None:  # audio an interrupt cut off: nothing to show
                continue
            shown += 1
            talking += frame.audio_chunk is not None
            # A real host shows frame.bgr_image (BGR, height x width x 3) and plays
            # frame.audio_chunk.data (int16 at frame.audio_chunk.sample_rate) here.
            time.sleep(max(0.0, start + shown / fps - time.monotonic()))
    finally:
        speaker.join()
        avatar.cleanup()
    print(f"{shown} frames shown, {talking} of them talking")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
