#!/usr/bin/env python3
"""Hashes of the frames a model's stores and the generator make, to tell two builds
apart bit for bit: run it under each build's PYTHONPATH on the same model and compare.

Per lip-synced video: every frame blended for every cluster, by the store's own blend
and step by step by name; then the generator's talking frames (single and in batches)
at several output widths; then the runtime's talking frames and their audio for 3 s of
speech pushed in one call (frame by frame and batched), which also tell whether the
batcher's chunks moved any frame's mel chunk.

Usage: PYTHONPATH=<tree>/src:<tree>/tools:<tree>/tests python tools/frame_hashes.py MODEL.imx
"""
from __future__ import annotations

import hashlib
import sys

import numpy as np

from sample_model import open_video_data
from test_generator import register_model
from velatrix.api import VideoControl
from velatrix.config import DEFAULT_AUDIO_ENCODER_PATH
from velatrix.engine import framiq
from velatrix.engine.quillon import ImxContainer
from velatrix.lib.generator import VelatrixGenerator
from velatrix.runtime import Velatrix

OUTPUT_WIDTHS = (0, 64, 100, 333)


def digest(frames) -> str:
    h = hashlib.sha256()
    for frame in frames:
        h.update(repr((frame.shape, str(frame.dtype))).encode())
        h.update(np.ascontiguousarray(frame).tobytes())
    return h.hexdigest()[:16]


def store_frames(path, video, clusters):
    store = open_video_data(path, video)
    return [store.get_blended_frame(f, c, clusters).copy()
            for f in range(store.num_frames) for c in range(clusters)]


def main(path: str) -> None:
    manifest = ImxContainer(path).metadata
    talking = {name: entry["lip_sync"]["num_clusters"] for name, entry in manifest["videos"].items()
               if entry.get("lip_sync")}
    for video, clusters in talking.items():
        print(video, "store", digest(store_frames(path, video, clusters)))
        own = framiq.blend_face_region
        framiq.blend_face_region = lambda *args: own(*args)
        try:
            print(video, "by name", digest(store_frames(path, video, clusters)))
        finally:
            framiq.blend_face_region = own
    rng = np.random.default_rng(5)
    mels = [rng.normal(0, 2, (80, 16)).astype(np.float32) for _ in range(12)]
    for width in OUTPUT_WIDTHS:
        generator = VelatrixGenerator(DEFAULT_AUDIO_ENCODER_PATH, width)
        register_model(generator, path)
        for video in talking:
            single = [generator.process_audio(mel, video, i) for i, mel in enumerate(mels)]
            batch = generator.process_audio_batch(mels, video, list(range(len(mels))), max_workers=3)
            print(video, "generator", width, digest(single), digest(batch))
    speech = (rng.normal(0, 3000, 3 * 16000).clip(-32768, 32767).astype("<i2"))
    for workers in (0, 1):
        rt = Velatrix(model_path=path, batch_workers=workers)
        frames = [f for f in rt.process(VideoControl.from_audio(speech.tobytes(), 16000, True))
                  if f.bgr_image is not None]
        rt.cleanup()
        print("runtime", workers, len(frames), digest(f.bgr_image for f in frames),
              digest(np.asarray(f.audio_chunk.data) for f in frames))


if __name__ == "__main__":
    main(sys.argv[1])
