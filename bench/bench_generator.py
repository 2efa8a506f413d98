"""The lip-sync frame generator on the 1280 x 720 sample model, against the frame
store's get_blended_frame alone in the same run.

- process_audio, frame after frame (one mel chunk each), against get_blended_frame of
  the same frames and clusters; and against the generator's own steps called directly
  (encoder, index, get_blended_frame), which leaves the generator's own overhead.
- process_audio_batch of 25 chunks with 1 and with 4 workers, against get_blended_frame
  of the same 25 frames on one thread, and against the batch's steps called directly
  (one encode_batch, one find_nearest_batch, the blends in turn).

- the generator's own work per call, with an encoder, an index and a store that return
  at once: process_audio and a one-worker batch against the same stubs called directly.

Every run starts at frame 0 of the talking video, as a talking turn does, so each
reads the recorded frames in order from a rewound reader.
"""
import io
import os
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "tools"), os.path.join(HERE, "..", "tests")]
from sample_model import build_sample_model  # noqa: E402
from test_generator import register_model  # noqa: E402
from timing import best_of  # noqa: E402
from velatrix.config import DEFAULT_AUDIO_ENCODER_PATH  # noqa: E402
from velatrix.lib.generator import VelatrixGenerator  # noqa: E402

FRAMES = 50        # per video of the model
STUB_CALLS = 20000
BATCH = 25
ROUNDS = 7
VIDEO = "talk"


class Stub:
    """Encoder, index and store in one, each call returning at once."""

    num_clusters = 8
    has_lip_sync = True
    num_frames = FRAMES

    def __init__(self, frame):
        self.frame = frame

    def encode(self, mel):
        return mel

    def encode_batch(self, mels):
        return mels

    def find_nearest(self, embedding):
        return 3

    def find_nearest_batch(self, embeddings):
        return [3] * len(embeddings)

    def get_blended_frame(self, frame_idx, cluster_idx, num_clusters):
        return self.frame


def own_work(mel, frame):
    """Seconds of the generator's own work per process_audio call and per batch item."""
    generator = VelatrixGenerator()
    core = generator._generator
    stub = Stub(frame)
    core._audio_encoder = core._audio_features = stub
    core._framiq[VIDEO] = stub
    chunks, indices = [mel] * BATCH, list(range(BATCH))

    def direct():
        for i in range(STUB_CALLS):
            stub.get_blended_frame(i % FRAMES, stub.find_nearest(stub.encode(mel)), stub.num_clusters)

    def single():
        for i in range(STUB_CALLS):
            generator.process_audio(mel, VIDEO, i)

    def batch_direct():
        for _ in range(STUB_CALLS // BATCH):
            ks = stub.find_nearest_batch(stub.encode_batch(chunks))
            [stub.get_blended_frame(i % FRAMES, int(ks[i]), stub.num_clusters) for i in indices]

    def batch():
        for _ in range(STUB_CALLS // BATCH):
            generator.process_audio_batch(chunks, VIDEO, indices)

    t = {name: best_of(fn, ROUNDS) / STUB_CALLS
         for name, fn in [("direct", direct), ("single", single), ("batch_direct", batch_direct), ("batch", batch)]}
    return t["single"] - t["direct"], t["batch"] - t["batch_direct"]


def main():
    with tempfile.TemporaryDirectory() as d:
        model = build_sample_model(os.path.join(d, "wide.imx"), (1280, 720), FRAMES, 8, 2026)
        generator = VelatrixGenerator(audio_encoder_path=DEFAULT_AUDIO_ENCODER_PATH)
        register_model(generator, model.path)
        core = generator._generator
        store = core._framiq[VIDEO]
        encoder, index = core._audio_encoder, core._audio_features
        clusters = index.num_clusters

        rng = np.random.default_rng(5)
        mels = [rng.normal(0, 2, (80, 16)).astype(np.float32) for _ in range(FRAMES)]
        nearest = [index.find_nearest(encoder.encode(m)) for m in mels]
        rewind = store._original_frame_reader.seek_to_start

        def blends_alone(n):
            rewind()
            # The frames are kept, as a batch keeps them for its result: 25 new frames
            # of 2.7 MB each cost their page faults, which one frame reused does not.
            return [store.get_blended_frame(i, nearest[i], clusters) for i in range(n)]

        def steps_alone():
            rewind()
            return [store.get_blended_frame(i, index.find_nearest(encoder.encode(mel)), clusters)
                    for i, mel in enumerate(mels)]

        def single():
            rewind()
            return [generator.process_audio(mel, VIDEO, i) for i, mel in enumerate(mels)]

        def batch_steps_alone():
            rewind()
            ks = index.find_nearest_batch(encoder.encode_batch(mels[:BATCH]))
            return [store.get_blended_frame(i, int(ks[i]), clusters) for i in range(BATCH)]

        def batch(workers):
            def run():
                rewind()
                return generator.process_audio_batch(mels[:BATCH], VIDEO, list(range(BATCH)),
                                                     max_workers=workers)
            return run

        runs = {
            "get_blended_frame alone": (lambda: blends_alone(FRAMES), FRAMES),
            "encoder + index + get_blended_frame, called directly": (steps_alone, FRAMES),
            "process_audio": (single, FRAMES),
            f"get_blended_frame alone, {BATCH} frames": (lambda: blends_alone(BATCH), BATCH),
            "encode_batch + find_nearest_batch + blends, called directly": (batch_steps_alone, BATCH),
            "process_audio_batch, 1 worker": (batch(1), BATCH),
            "process_audio_batch, 4 workers": (batch(4), BATCH),
        }
        best = {name: float("inf") for name in runs}
        for _ in range(ROUNDS):     # the runs in turn, so a busy spell weighs on all
            for name, (fn, _) in runs.items():
                best[name] = min(best[name], best_of(fn, 1))
        per_frame = {name: best[name] / runs[name][1] for name in runs}
        own_single, own_item = own_work(mels[0], store.get_blended_frame(0, 0, clusters))

        print(f"{model.width}x{model.height} sample model, {FRAMES} frames, {clusters} clusters, "
              f"{os.cpu_count()} cores; best of {ROUNDS}")
        for name, seconds in per_frame.items():
            print(f"  {name:62s} {seconds * 1e3:7.3f} ms/frame")
        blend = per_frame["get_blended_frame alone"]
        blend25 = per_frame[f"get_blended_frame alone, {BATCH} frames"]
        print("ratios (time per frame):")
        print(f"  process_audio / get_blended_frame alone                {per_frame['process_audio'] / blend:6.3f}")
        print(f"  process_audio / its steps called directly              "
              f"{per_frame['process_audio'] / per_frame['encoder + index + get_blended_frame, called directly']:6.3f}")
        for workers in (1, 4):
            name = f"process_audio_batch, {workers} worker{'s' if workers > 1 else ''}"
            print(f"  {name + ' / get_blended_frame alone':55s}{per_frame[name] / blend25:6.3f}")
        print(f"  process_audio_batch, 1 worker / its steps called directly "
              f"{per_frame['process_audio_batch, 1 worker'] / per_frame['encode_batch + find_nearest_batch + blends, called directly']:6.3f}")
        print(f"  generator's own work: process_audio {own_single * 1e6:.1f} us/call = "
              f"{own_single / blend:.4f} of get_blended_frame; batch {own_item * 1e6:.1f} us/item = "
              f"{own_item / blend:.4f}")
        print(f"  process_audio_batch, 4 workers / 1 worker              "
              f"{per_frame['process_audio_batch, 4 workers'] / per_frame['process_audio_batch, 1 worker']:6.3f}")


if __name__ == "__main__":
    main()
