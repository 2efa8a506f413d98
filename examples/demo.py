#!/usr/bin/env python3
"""Speak through the sample avatar the way a voice agent does.

Builds the sample model (out/demo.imx), has espeak-ng speak two English sentences to
WAV files, and streams them through AsyncVelatrix: the first sentence in pieces of
20 to 40 ms at real-time pace, cut short by an interrupt partway through, then the
second sentence whole, then flush(). The frames are taken from run() at 25 fps;
every talking frame goes with its own audio to out/demo.mp4 (idle frames between
them carry silence, so that picture and sound stay in sync), and a strip of talking
frames to out/demo_strip.png.

It checks what a listener hears, and fails loudly otherwise: no idle frame (silence)
inside an utterance; one end-of-speech marker; every talking frame carries one
frame of audio; the audio that the frames carry is the pushed audio (resampled to
the runtime's rate) less the part of the first sentence that the interrupt dropped;
the first talking frame came soon after the first push; the mouth moves in time
with the sound (the lag of the peak correlation of mouth opening and loudness is
within a frame).
"""
from __future__ import annotations

import asyncio
import subprocess
import sys
import tempfile
import time
import wave
from dataclasses import dataclass, field
from pathlib import Path
from typing import BinaryIO, List, Sequence, Set, Tuple

import numpy as np
from loguru import logger

ROOT = Path(__file__).resolve().parents[1]
for _path in (ROOT / "src", ROOT / "tools"):
    sys.path.insert(0, str(_path))

from sample_model import SampleModel, build_sample_model  # noqa: E402
from sample_model.png import write_png  # noqa: E402
from sample_model.sync import MouthMeter, carried_loudness, mouth_sound_lag  # noqa: E402
from speech_holes import idle_inside, kind_of  # noqa: E402
from stream_audio import largest_difference, resampled  # noqa: E402
from velatrix.corvane import AsyncVelatrix  # noqa: E402

OUT = ROOT / "out"
SENTENCES = (
    "Hello, I am the sample avatar, and my mouth follows every word that I say to you.",
    "Sorry, you wanted to say something. Please go on, I am listening now.",
)
INTERRUPT_AT = 0.55  # share of the first sentence pushed before the interrupt
PAUSE_S = 0.6  # between the interrupt and the second sentence
SEED = 2026
# The first talking frame waits for one frame and the look-ahead of audio, the
# resampler's block and the consumer's next 40 ms slot; beyond this, something is slow.
MAX_FIRST_FRAME_MS = 250
# Sound ahead of the picture by more than about 45 ms is noticed; a frame is 40 ms.
MAX_LAG_FRAMES = 1.0


@dataclass
class Stream:
    """What the consumer took from run(), in order."""

    kinds: List[str] = field(default_factory=list)  # talking, idle, audio-only, marker
    utterances: List[int] = field(default_factory=list)  # of each frame: the sentence being pushed or last pushed
    utterance: int = -1  # the sentence the feeder is on
    carried: List[np.ndarray] = field(default_factory=list)  # audio of talking and audio-only frames
    mouth: List[int] = field(default_factory=list)  # mouth opening of each talking frame
    talking_audio: List[np.ndarray] = field(default_factory=list)  # audio of each talking frame
    track: List[np.ndarray] = field(default_factory=list)  # audio of each frame shown, silence when idle
    talking_lengths: Set[int] = field(default_factory=set)  # samples carried by a talking frame
    strip: List[np.ndarray] = field(default_factory=list)
    first_push: float = 0.0
    first_talking: float = 0.0


def speak_to_wav(text: str, path: Path) -> None:
    subprocess.run(["espeak-ng", "-w", str(path), text], check=True)


def read_wav(path: Path) -> Tuple[np.ndarray, int]:
    with wave.open(str(path), "rb") as wav:
        if wav.getnchannels() != 1 or wav.getsampwidth() != 2:
            raise SystemExit(f"{path}: expected 16-bit mono audio")
        return np.frombuffer(wav.readframes(wav.getnframes()), "<i2").astype(np.int16), wav.getframerate()


def pushed_before_interrupt(sentence: np.ndarray) -> int:
    return int(len(sentence) * INTERRUPT_AT)


async def push_paced(avatar: AsyncVelatrix, samples: np.ndarray, rate: int, rng: np.random.Generator,
                     stream: Stream) -> None:
    loop = asyncio.get_running_loop()
    stream.utterance += 1
    start, pos = loop.time(), 0
    while pos < len(samples):
        n = int(rate * rng.uniform(0.020, 0.040))
        if not stream.first_push:
            stream.first_push = time.perf_counter()
        await avatar.push_audio(samples[pos:pos + n].tobytes(), rate, False)
        pos += n
        await asyncio.sleep(max(0.0, start + pos / rate - loop.time()))


async def feed(avatar: AsyncVelatrix, first: np.ndarray, second: np.ndarray, rate: int, stream: Stream) -> None:
    rng = np.random.default_rng(SEED)
    await push_paced(avatar, first[:pushed_before_interrupt(first)], rate, rng, stream)
    avatar.interrupt()  # the user talks over the avatar
    await asyncio.sleep(PAUSE_S)
    await push_paced(avatar, second, rate, rng, stream)
    await avatar.flush()


async def consume(avatar: AsyncVelatrix, fps: float, spf: int, raw_video: BinaryIO, meter: MouthMeter,
                  stream: Stream) -> None:
    loop = asyncio.get_running_loop()
    start, shown = loop.time(), 0
    async for frame in avatar.run():
        kind = kind_of(frame)
        stream.kinds.append(kind)
        # Each sentence is pushed after a pause longer than the frame queue holds, so
        # every frame of a sentence is taken before the next sentence starts.
        stream.utterances.append(stream.utterance)
        if kind == "marker":
            break
        chunk, image = frame.audio_chunk, frame.bgr_image
        if kind == "audio-only":  # the rest of a chunk the interrupt cut: no picture, not in the video
            assert chunk is not None
            stream.carried.append(np.asarray(chunk.data))
            continue
        if kind == "talking":
            assert chunk is not None and image is not None
            if not stream.first_talking:
                stream.first_talking = time.perf_counter()
            stream.carried.append(np.asarray(chunk.data))
            stream.track.append(stream.carried[-1])
            stream.talking_audio.append(stream.carried[-1])
            stream.mouth.append(meter.opening(image))
            stream.talking_lengths.add(len(stream.carried[-1]))
            if 20 <= stream.kinds.count("talking") < 28:
                stream.strip.append(image)
        else:
            stream.track.append(np.zeros(spf, np.int16))
        raw_video.write(np.ascontiguousarray(frame.bgr_image).tobytes())
        shown += 1
        await asyncio.sleep(max(0.0, start + shown / fps - loop.time()))


def check_audio(carried: np.ndarray, first: np.ndarray, pushed_first: int, second: np.ndarray, spf: int) -> int:
    """Samples of the first sentence's pushed part that never reached a frame (the
    interrupt dropped them); raises when the frames' audio is not the pushed audio less
    those. `first` and `second` are
    whole sentences at the runtime's rate, `pushed_first` the samples of the first that
    were pushed before the interrupt, at that rate."""
    pad = -len(second) % spf  # the end of an utterance is filled up to a whole frame
    kept = len(carried) - len(second) - pad
    if not 0 < kept <= pushed_first:
        raise SystemExit(f"audio check failed: frames carry {len(carried)} samples; {pushed_first} of the "
                         f"first sentence were pushed, and {len(second)} of the second")
    errors = {
        "first sentence": largest_difference(carried[:kept], first[:kept]),
        "second sentence": largest_difference(carried[kept:kept + len(second)], second),
        "padding": largest_difference(carried[kept + len(second):], 0 * carried[kept + len(second):]),
    }
    bad = {name: err for name, err in errors.items() if err > 1}
    if bad:
        raise SystemExit(f"audio check failed: largest difference from the pushed audio {bad}")
    return pushed_first - kept


def write_mp4(path: Path, raw_video: Path, size: Tuple[int, int], track: List[np.ndarray], fps: float, rate: int,
              tmp: Path) -> None:
    wav_path = tmp / "track.wav"
    with wave.open(str(wav_path), "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(np.concatenate(track).astype("<i2").tobytes())
    w, h = size
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y",
                    "-f", "rawvideo", "-pix_fmt", "bgr24", "-s", f"{w}x{h}", "-r", str(fps), "-i", str(raw_video),
                    "-i", str(wav_path), "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                    str(path)], check=True)


async def run_demo(model: SampleModel, wavs: Sequence[Path], tmp: Path) -> int:
    avatar = await AsyncVelatrix.create(model_path=str(model.path))
    fps, rate = avatar.settings.FPS, avatar.settings.INPUT_SAMPLE_RATE
    spf = int(rate / fps)
    (first, first_rate), (second, second_rate) = (read_wav(p) for p in wavs)
    if first_rate != second_rate:
        raise SystemExit("espeak-ng wrote the two sentences at different rates")
    size = avatar.get_frame_size()
    stream = Stream()
    raw = tmp / "frames.bgr"
    started = time.perf_counter()
    try:
        with open(raw, "wb") as raw_video:
            feeder = asyncio.create_task(feed(avatar, first, second, first_rate, stream))
            await consume(avatar, fps, spf, raw_video, MouthMeter(model), stream)
            await feeder
    finally:
        await avatar.stop()
    took = time.perf_counter() - started

    counts = {k: stream.kinds.count(k) for k in ("talking", "idle", "audio-only", "marker")}
    print(f"{counts['talking'] + counts['idle']} frames shown in {took:.1f} s at {fps} fps, {size[0]} x {size[1]}:\n"
          f"  {counts['talking']} talking (picture and speech)\n"
          f"  {counts['idle']} idle (picture, no speech)\n"
          f"  and, not shown: {counts['audio-only']} audio-only (the rest of the audio chunk that was playing when "
          f"the interrupt came, sent once without a picture), {counts['marker']} end-of-speech marker")
    if counts["marker"] != 1 or counts["talking"] == 0:
        raise SystemExit(f"expected talking frames and one end-of-speech marker, got {counts}")
    heard = []  # what a listener would notice; the outputs are written first, to look and listen
    holes = sum(idle_inside(zip(stream.utterances, stream.kinds)).values())
    print(f"idle frames inside an utterance (silence in the middle of speech): {holes}")
    if holes:
        heard.append(f"{holes} idle frames played inside an utterance: the listener hears a gap mid-word")
    if any(abs(n - rate / fps) >= 1 for n in stream.talking_lengths):
        raise SystemExit(f"talking frames carry {sorted(stream.talking_lengths)} samples, not {rate / fps:g}")
    first_frame_ms = 1000 * (stream.first_talking - stream.first_push)
    print(f"push to first talking frame: {first_frame_ms:.0f} ms "
          f"(pushed at {first_rate} Hz, look-ahead {avatar.settings.AUDIO_LOOKAHEAD_MS} ms)")
    if first_frame_ms > MAX_FIRST_FRAME_MS:
        raise SystemExit(f"the first talking frame took {first_frame_ms:.0f} ms (more than {MAX_FIRST_FRAME_MS})")
    pushed_first = round(pushed_before_interrupt(first) * rate / first_rate)
    cut = check_audio(np.concatenate(stream.carried), resampled(first, first_rate, rate), pushed_first,
                      resampled(second, second_rate, rate), spf)
    print(f"audio check passed: the frames carry the pushed audio at {rate} Hz, except the last "
          f"{1000 * cut / rate:.0f} ms of the {1000 * pushed_first / rate:.0f} ms pushed of the first sentence, "
          f"which the interrupt dropped before any frame carried it")
    lag = mouth_sound_lag(stream.mouth, carried_loudness(stream.talking_audio))
    print(f"mouth against sound: {lag.describe(fps)}")
    if abs(lag.frames) > MAX_LAG_FRAMES:
        heard.append(f"the mouth is out of step with the sound by {lag.frames:+.2f} frames")

    write_mp4(OUT / "demo.mp4", raw, size, stream.track, fps, rate, tmp)
    write_png(OUT / "demo_strip.png", np.concatenate(stream.strip or [np.zeros((8, 8, 3), np.uint8)], axis=1))
    print(f"wrote {OUT / 'demo.mp4'} and {OUT / 'demo_strip.png'}")
    if heard:
        raise SystemExit("; ".join(heard))
    return 0


def main() -> int:
    logger.remove()  # the runtime's debug lines would drown the figures
    logger.add(sys.stderr, level="WARNING")
    OUT.mkdir(exist_ok=True)
    start = time.perf_counter()
    model_path = OUT / "demo.imx"
    model = build_sample_model(model_path)
    print(f"built {model_path} in {time.perf_counter() - start:.1f} s")
    wavs = [OUT / f"sentence_{i}.wav" for i in (1, 2)]
    for text, path in zip(SENTENCES, wavs):
        speak_to_wav(text, path)
    with tempfile.TemporaryDirectory() as tmp:
        return asyncio.run(run_demo(model, wavs, Path(tmp)))


if __name__ == "__main__":
    sys.exit(main())
