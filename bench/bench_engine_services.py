"""Engine image services against OpenCV, measured in the same run.

- decode_jpeg of a 256 x 256 JPEG against OpenCV's imdecode of the same bytes;
- blend_face_region of a 240 x 240 lip into a 256 x 256 box of a 1280 x 720 frame
  against OpenCV's resize of the same lip followed by a weighted blend (a plain C++
  loop, and OpenCV's blendLinear);
- blend_face_region from 4 threads on shared lip and mask, against 1 thread, beside
  the same for the plain baseline.

The baselines are built from bench/engine_baseline.cpp with the system's OpenCV and
called through ctypes, as ours is called through its binding. Figures are the median
of several alternating rounds; ratios are ours / baseline (below 1: ours is faster).
"""
import ctypes
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

from velatrix.engine.compression import CompressionType, decode_jpeg, encode_image
from velatrix.engine.image_ops import blend_face_region

HERE = os.path.dirname(os.path.abspath(__file__))
ROUNDS = 7


def build_baseline(workdir):
    include = next(d for d in ("/usr/include/opencv4", "/usr/local/include/opencv4")
                   if os.path.exists(os.path.join(d, "opencv2", "core.hpp")))
    lib = os.path.join(workdir, "libengine_baseline.so")
    subprocess.run(
        ["g++", "-O3", "-std=c++17", "-shared", "-fPIC", "-I" + include,
         os.path.join(HERE, "engine_baseline.cpp"), "-o", lib,
         "-lopencv_imgcodecs", "-lopencv_imgproc", "-lopencv_core"],
        check=True,
    )
    base = ctypes.CDLL(lib)
    base.cv_decode.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    blend_args = [ctypes.c_void_p] + [ctypes.c_int] * 6 + [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                            ctypes.c_void_p]
    for name in ("cv_resize_blend_plain", "cv_resize_blend_linear"):
        getattr(base, name).argtypes = blend_args
        getattr(base, name).restype = None
    return base


def per_call(fn, calls):
    start = time.perf_counter()
    for _ in range(calls):
        fn()
    return (time.perf_counter() - start) / calls


def compare(label, calls, ours, baselines):
    """Alternating rounds of ours and each baseline; prints medians and ratios."""
    times = {name: [] for name in ["ours", *baselines]}
    for fn in [ours, *baselines.values()]:
        per_call(fn, max(1, calls // 10))  # warm-up
    for _ in range(ROUNDS):
        times["ours"].append(per_call(ours, calls))
        for name, fn in baselines.items():
            times[name].append(per_call(fn, calls))
    ours_t = statistics.median(times["ours"])
    print(f"{label}: ours {ours_t * 1e6:.1f} us/call")
    for name in baselines:
        t = statistics.median(times[name])
        print(f"  {name}: {t * 1e6:.1f} us/call, ratio ours/baseline = {ours_t / t:.2f}")


def test_image(height, width, seed):
    """A frame with smooth shading, edges and some noise, as a camera image has."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    img = np.empty((height, width, 3), np.float64)
    img[..., 0] = 128 + 90 * np.sin(x / 17.0)
    img[..., 1] = 128 + 90 * np.cos(y / 23.0)
    img[..., 2] = 255 * ((x // 32 + y // 32) % 2)
    img += rng.normal(0, 6, img.shape)
    return np.clip(img, 0, 255).astype(np.uint8)


def ellipse_mask(size):
    y, x = np.mgrid[0:size, 0:size]
    r = np.hypot((x - size / 2) / (size * 0.42), (y - size / 2) / (size * 0.42))
    a = np.clip((1.0 - r) * 4.0, 0.0, 1.0) * 255
    return np.repeat(a.astype(np.uint8)[..., None], 3, axis=2)


def bench_decode(base):
    data = encode_image(test_image(256, 256, 1), CompressionType.JPEG)
    assert decode_jpeg(data).shape == (256, 256, 3) and base.cv_decode(data, len(data)) == 256
    compare(f"decode_jpeg 256x256 ({len(data)} bytes)", 400,
            lambda: decode_jpeg(data),
            {"OpenCV imdecode": lambda: base.cv_decode(data, len(data))})


def bench_blend(base):
    frame = test_image(720, 1280, 2)
    lip = test_image(240, 240, 3)
    mask = ellipse_mask(256)
    x1, y1, w, h = 512, 300, 256, 256

    ours_frame, plain_frame, linear_frame = frame.copy(), frame.copy(), frame.copy()
    blend_face_region(ours_frame, x1, y1, w, h, lip, mask)
    for fn, out in ((base.cv_resize_blend_plain, plain_frame), (base.cv_resize_blend_linear, linear_frame)):
        fn(out.ctypes.data, 720, 1280, x1, y1, w, h, lip.ctypes.data, 240, 240, mask.ctypes.data)
        diff = np.abs(out.astype(int) - ours_frame).max()
        assert diff <= 1, f"baseline differs from ours by {diff}"

    def baseline(fn, out):
        return lambda: fn(out.ctypes.data, 720, 1280, x1, y1, w, h, lip.ctypes.data, 240, 240,
                          mask.ctypes.data)

    compare("blend_face_region 240x240 lip -> 256x256 box in 1280x720", 400,
            lambda: blend_face_region(ours_frame, x1, y1, w, h, lip, mask),
            {"OpenCV resize + plain blend loop": baseline(base.cv_resize_blend_plain, plain_frame),
             "OpenCV resize + blendLinear": baseline(base.cv_resize_blend_linear, linear_frame)})
    return frame, lip, mask


def bench_threads(base, frame, lip, mask, threads=4, calls=300):
    """Throughput of `threads` threads against 1, for ours and for the plain baseline
    (ctypes releases the GIL too), so that a busy machine weighs on both alike."""
    lip.flags.writeable = False
    mask.flags.writeable = False

    def ours(out):
        blend_face_region(out, 512, 300, 256, 256, lip, mask)

    def plain(out):
        base.cv_resize_blend_plain(out.ctypes.data, 720, 1280, 512, 300, 256, 256, lip.ctypes.data,
                                   240, 240, mask.ctypes.data)

    def wall(fn, count):
        def run():
            out = frame.copy()
            for _ in range(calls):
                fn(out)
        workers = [threading.Thread(target=run) for _ in range(count)]
        start = time.perf_counter()
        for t in workers:
            t.start()
        for t in workers:
            t.join()
        return time.perf_counter() - start

    def speedup(fn):
        one = statistics.median(wall(fn, 1) for _ in range(3))
        many = statistics.median(wall(fn, threads) for _ in range(3))
        return threads * one / many

    s_ours, s_plain = speedup(ours), speedup(plain)
    print(f"{threads} threads on shared lip and mask, throughput against 1 thread "
          f"({os.cpu_count()} CPUs): blend_face_region {s_ours:.2f}x, "
          f"OpenCV resize + plain blend loop {s_plain:.2f}x, ratio {s_ours / s_plain:.2f}")


def main():
    with tempfile.TemporaryDirectory() as workdir:
        base = build_baseline(workdir)
        bench_decode(base)
        frame, lip, mask = bench_blend(base)
        bench_threads(base, frame, lip, mask)
    return 0


if __name__ == "__main__":
    sys.exit(main())
