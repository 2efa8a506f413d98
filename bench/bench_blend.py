"""VideoData.get_blended_frame on a 1280 x 720 H.264 recorded video with a 256 x 256 face
box, lip frames from WebP archives through a PatchReader, a JPEG mask per frame.

Requests come in the runtime's order: frame after frame, one cluster per frame, so
every request reads the next recorded frame, decodes a new base (and, for clusters
above 0, a patch) and a new mask. Measured single-threaded and with 4 threads on one
store (the requests handed in order to a pool of 4, as the generator's blend pool
does), each against a baseline measured in the same run on the same thread count:
decoding the recorded frame (the same MP4 reader, frames in order), the base and the
patch (the archive reader's own WebP decode) and nothing else. With 4 threads the
baseline decodes the video on one thread (one decoder can only go forwards) while the
pool decodes bases and patches.

A third 4-thread run uses a recorded-frame reader with its frame cache on (as the
runtime builds it for looping videos), which shows what out-of-order requests cost the
reader. A breakdown of one single-threaded blend follows: the cost of each step
measured alone, and the blend over recorded frames held in memory, whose excess over
its steps is the store's own work.
"""
import io
import os
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tools"), os.path.join(HERE, "..", "tests")]
import blob_archive as ba  # noqa: E402
from bench_patch_reader import BOX as MOUTH, face as face_crop, mouth  # noqa: E402
from fixtures.facedata import face_data_bytes  # noqa: E402
from fixtures.videos import make_test_pattern  # noqa: E402
from velatrix.engine import CompressionType, LoadingMode, framiq, quillon, tessaro  # noqa: E402

WIDTH, HEIGHT = 1280, 720
FACE = (512, 180, 768, 436)   # 256 x 256 face box in the frame
FRAMES, CLUSTERS = 100, 8
ROUNDS = 3


def soft_mask(f):
    """An elliptic face mask with a soft edge, a little different in every frame."""
    y, x = np.mgrid[0:256, 0:256].astype(np.float32)
    r = np.sqrt(((x - 128) / (100 + f % 5)) ** 2 + ((y - 150) / (90 + f % 3)) ** 2)
    alpha = np.clip((1.2 - r) / 0.2, 0, 1) * 255
    return np.repeat(alpha[..., None], 3, axis=2).astype(np.uint8)


def best_alternating(runs, rounds=ROUNDS):
    """The best time of each run over rounds that take every run in turn, so that a
    busy spell of the machine weighs on all of them."""
    best = dict.fromkeys(runs, float("inf"))
    for _ in range(rounds):
        for name, fn in runs.items():
            start = time.perf_counter()
            fn()
            best[name] = min(best[name], time.perf_counter() - start)
    return best


class Ready:
    """A reader that hands out one ready image: no decode, no copy."""

    def __init__(self, image):
        self.image = image
        self._width, self._height = image.shape[1], image.shape[0]

    def get(self, index):
        return self.image

    def size(self):
        return FRAMES * CLUSTERS

    def close(self):
        pass


def store_overhead(frame, lip, mask, mask_jpeg):
    """Seconds per get_blended_frame of the store's own work: readers that hand out
    ready images and services that return at once (a new mask every frame, as in the
    runtime's order of requests)."""
    saved = {name: getattr(framiq, name) for name in ("decode_jpeg", "blend_face_region")}
    framiq.decode_jpeg = lambda data: mask
    framiq.blend_face_region = lambda *args: None
    try:
        store = framiq.VideoData(
            video_path="", framiq_path=io.BytesIO(face_data_bytes([FACE] * FRAMES,
                                                                  [mask_jpeg] * FRAMES,
                                                                  (WIDTH, HEIGHT))),
            avatar_data_path="", lip_format=framiq.LipFormat.NONE,
            compression_type=CompressionType.NONE, loading_mode=LoadingMode.SYNC,
            original_frame_reader=Ready(frame), avatar_reader=Ready(lip))
        rounds = 20
        best = float("inf")
        for _ in range(rounds):
            start = time.perf_counter()
            for f in range(FRAMES):
                store.get_blended_frame(f, 1, CLUSTERS)
            best = min(best, time.perf_counter() - start)
        return best / FRAMES
    finally:
        for name, fn in saved.items():
            setattr(framiq, name, fn)


def way_of(blend):
    """How the store made a blend: natively, or by name and why."""
    blend()
    reason = framiq._blend_fallback()
    return "natively" if reason is None else f"by name ({reason})"


def main():
    rng = np.random.default_rng(11)
    with tempfile.TemporaryDirectory() as d:
        video = make_test_pattern(os.path.join(d, "rec.mp4"), FRAMES, WIDTH, HEIGHT)
        bases = [face_crop(rng, f) for f in range(FRAMES)]
        patches = [mouth(rng, f, c) for f in range(FRAMES) for c in range(1, CLUSTERS)]
        b_arch, p_arch = ba.build_patch_archives(bases, patches, "webp", quality=80)
        archives = os.path.join(d, "lips.bin")
        with open(archives, "wb") as f:
            f.write(b_arch + p_arch)
        meta = {"crop_bbox": list(MOUTH), "num_source_frames": FRAMES, "num_clusters": CLUSTERS}
        masks = [ba.encode_image(soft_mask(f), "jpeg", quality=90) for f in range(FRAMES)]
        face_data = face_data_bytes([FACE] * FRAMES, masks, (WIDTH, HEIGHT))

        def new_store(cache_frames=False, in_memory=False):
            if in_memory:  # every frame decoded up front; get hands out copies
                recorded = quillon.VideoReader(str(video))
            else:
                recorded = quillon.MP4VideoReader(str(video), frame_count=FRAMES,
                                                  cache_frames=cache_frames)
            lips = tessaro.PatchReader(archives, archives, meta, "webp",
                                       bases_size=len(b_arch), patches_offset=len(b_arch),
                                       patches_size=len(p_arch))
            return framiq.VideoData(
                video_path="", framiq_path=io.BytesIO(face_data), avatar_data_path="",
                lip_format=framiq.LipFormat.NONE, compression_type=CompressionType.NONE,
                loading_mode=LoadingMode.SYNC, thread_count=0,
                original_frame_reader=recorded, avatar_reader=lips)

        store = new_store()
        cached_store = new_store(cache_frames=True)
        requests = [(f, int(rng.integers(0, CLUSTERS))) for f in range(FRAMES)]
        lips = store._avatar_reader
        base_blobs = [lips._base_reader.get_blob(f) for f in range(FRAMES)]
        patch_blobs = [lips._tessaro.get_blob(i) for i in range(FRAMES * (CLUSTERS - 1))]
        decode_blob = lips._base_reader._decode_blob
        recorded = store._original_frame_reader

        def decode_lip(job):
            f, c = job
            decode_blob(base_blobs[f])
            if c:
                decode_blob(patch_blobs[f * (CLUSTERS - 1) + c - 1])

        def frames_in_order():
            recorded.seek_to_start()
            for f, _ in requests:
                recorded.get(f)

        def baseline_1():
            recorded.seek_to_start()
            for job in requests:
                recorded.get(job[0])
                decode_lip(job)

        def blend_1():
            recorded.seek_to_start()
            for f, c in requests:
                store.get_blended_frame(f, c, CLUSTERS)

        with ThreadPoolExecutor(4) as pool:
            def baseline_4():
                recorded.seek_to_start()
                lip_work = pool.map(decode_lip, requests)
                frames_in_order()
                list(lip_work)

            def blend_4(on=store):
                on._original_frame_reader.seek_to_start()
                list(pool.map(lambda job: on.get_blended_frame(job[0], job[1], CLUSTERS),
                              requests))

            def blend_4_fresh_cache():
                # A new reader each time: the cache only absorbs the order of requests.
                cached_store._original_frame_reader.close()
                cached_store._original_frame_reader = quillon.MP4VideoReader(
                    str(video), frame_count=FRAMES, cache_frames=True)
                blend_4(cached_store)

            runs = {
                "baseline 1 thread ": baseline_1,
                "blend    1 thread ": blend_1,
                "baseline 4 threads": baseline_4,
                "blend    4 threads": blend_4,
                "blend    4 threads, reader frame cache": blend_4_fresh_cache,
            }
            times = best_alternating(runs)

        # Where one single-threaded blend spends its time: each step alone, and the
        # blend over recorded frames already in memory, which leaves the store's own
        # work once the steps are taken off.
        memory_store = new_store(in_memory=True)
        in_memory = memory_store._original_frame_reader
        frame_copies = [recorded.get(f) for f, _ in requests]
        lip_frames = [lips.get(f * CLUSTERS + c) for f, c in requests]
        mask_images = [framiq.decode_jpeg(masks[f]) for f, _ in requests]

        def blend_only():
            for i in range(FRAMES):
                framiq.blend_face_region(frame_copies[i], FACE[0], FACE[1], 256, 256,
                                         lip_frames[i], mask_images[i])

        steps = best_alternating({
            "recorded frame: MP4 decode in order, BGR copy": frames_in_order,
            "recorded frame: copy out of memory":
                lambda: [in_memory.get(f) for f, _ in requests],
            "lip frame: PatchReader.get (WebP base, patch, paste)":
                lambda: [lips.get(f * CLUSTERS + c) for f, c in requests],
            "mask: decode_jpeg 256 x 256":
                lambda: [framiq.decode_jpeg(masks[f]) for f, _ in requests],
            "blend_face_region 256 x 256": blend_only,
            "whole blend, recorded frames in memory":
                lambda: [memory_store.get_blended_frame(f, c, CLUSTERS) for f, c in requests],
        })
        ways = {"MP4 reader": way_of(lambda: store.get_blended_frame(0, 0, CLUSTERS)),
                "recorded frames in memory": way_of(lambda: memory_store.get_blended_frame(0, 0, CLUSTERS))}
        memory_store._original_frame_reader.close()
        memory_store._avatar_reader.close()
        overhead = store_overhead(frame_copies[0], lip_frames[0], mask_images[0], masks[0])
        for s in (store, cached_store):
            s._original_frame_reader.close()
            s._avatar_reader.close()

    n = len(requests)
    print(f"{n} frames {WIDTH}x{HEIGHT} H.264, face box 256x256, {CLUSTERS} clusters, "
          f"WebP base {len(base_blobs[0])} B, patch {len(patch_blobs[0])} B, "
          f"mask JPEG {len(masks[0])} B, {os.cpu_count()} cores")
    for name, way in ways.items():
        print(f"the store's blend with {name}: {way}")
    for name, t in times.items():
        print(f"{name:40s} {t / n * 1e3:7.2f} ms/frame  {n / t:7.1f} frames/s")
    for label, blend, base in (
            ("1 thread", "blend    1 thread ", "baseline 1 thread "),
            ("4 threads", "blend    4 threads", "baseline 4 threads"),
            ("4 threads, reader frame cache", "blend    4 threads, reader frame cache",
             "baseline 4 threads")):
        print(f"ratio blend / decode-only throughput, {label}: {times[base] / times[blend]:.2f} "
              f"(1.00 = as fast as decoding alone)")
    print("single-threaded, each step alone, per frame:")
    whole = steps.pop("whole blend, recorded frames in memory")
    for name, t in steps.items():
        print(f"  {name:55s} {t / n * 1e3:6.3f} ms")
    parts = sum(t for name, t in steps.items() if "MP4" not in name)
    print(f"  {'whole blend, recorded frames in memory':55s} {whole / n * 1e3:6.3f} ms")
    print(f"  {'of which the store itself (calls, tests, mask cache)':55s} "
          f"{(whole - parts) / n * 1e3:6.3f} ms")
    print(f"  {'the store itself, measured with every step stubbed':55s} "
          f"{overhead * 1e3:6.3f} ms")


if __name__ == "__main__":
    main()
