#!/usr/bin/env python3
"""Speak through the sample avatar: build a model, turn synthetic speech into
lip-synced frames and write them, with the speech, to out/demo.mp4.

Each video frame takes the mel chunk of its 40 ms of audio, the shipped encoder's
embedding of it, the nearest audio cluster, and the talking video's frame blended
with that cluster's mouth by the frame store.
"""
from __future__ import annotations

import io
import subprocess
import sys
import tempfile
import time
import wave
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
for _path in (ROOT / "src", ROOT / "tools"):
    sys.path.insert(0, str(_path))

from sample_model import build_sample_model  # noqa: E402
from sample_model.calibration import synth_speech  # noqa: E402
from sample_model.contact_sheet import open_video_data  # noqa: E402
from sample_model.png import write_png  # noqa: E402
from velatrix.audio import get_mel_chunks  # noqa: E402
from velatrix.config import load_settings  # noqa: E402
from velatrix.engine.inference import AudioEncoder  # noqa: E402
from velatrix.engine.knn import AudioFeatureIndex  # noqa: E402
from velatrix.engine.quillon import ImxContainer  # noqa: E402

OUT = ROOT / "out"
SECONDS = 6.0
SPEECH_SEED = 2026  # not the model's calibration seed: the avatar hears new speech


def main() -> int:
    OUT.mkdir(exist_ok=True)
    settings = load_settings()
    fps, rate = settings.FPS, settings.INPUT_SAMPLE_RATE

    start = time.perf_counter()
    model_path = OUT / "demo.imx"
    build_sample_model(model_path)
    print(f"built {model_path} in {time.perf_counter() - start:.1f} s")

    container = ImxContainer(str(model_path))
    manifest = container.metadata
    video = manifest["video_graph"]["talking"][0]
    clusters = manifest["videos"][video]["lip_sync"]["num_clusters"]
    index = AudioFeatureIndex()
    index.set_features(np.load(io.BytesIO(container.read_file(manifest["audio"]["feature_centers_file"]))))

    speech = synth_speech(SPEECH_SEED, SECONDS)
    start = time.perf_counter()
    mels = get_mel_chunks(speech, fps=fps)
    nearest = index.find_nearest_batch(AudioEncoder(settings.AUDIO_ENCODER_PATH).encode_batch(list(mels)))
    store = open_video_data(model_path, video)
    try:
        frames = [store.get_blended_frame(i % store.num_frames, k, clusters) for i, k in enumerate(nearest)]
    finally:
        store._original_frame_reader.close()
        store._avatar_reader.close()
    took = time.perf_counter() - start
    print(f"{len(frames)} frames of {SECONDS:.0f} s of speech in {took:.2f} s "
          f"({len(frames) / took:.0f} frames/s, real time needs {fps})")

    write_png(OUT / "demo_strip.png", np.concatenate(frames[20:28], axis=1))
    _write_mp4(OUT / "demo.mp4", frames, speech, fps, rate)
    print(f"wrote {OUT / 'demo.mp4'} and {OUT / 'demo_strip.png'}")
    return 0


def _write_mp4(path: Path, frames, speech: np.ndarray, fps: int, rate: int) -> None:
    h, w = frames[0].shape[:2]
    with tempfile.TemporaryDirectory() as tmp:
        wav = Path(tmp) / "speech.wav"
        with wave.open(str(wav), "wb") as out:
            out.setnchannels(1)
            out.setsampwidth(2)
            out.setframerate(rate)
            out.writeframes((np.clip(speech, -1, 1) * 32767).astype("<i2").tobytes())
        cmd = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y",
               "-f", "rawvideo", "-pix_fmt", "bgr24", "-s", f"{w}x{h}", "-r", str(fps), "-i", "pipe:0",
               "-i", str(wav), "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
               "-shortest", str(path)]
        subprocess.run(cmd, input=b"".join(f.tobytes() for f in frames), check=True)


if __name__ == "__main__":
    sys.exit(main())
