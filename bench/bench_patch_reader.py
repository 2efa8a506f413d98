"""PatchReader.get over a 256 x 256 WebP base with a 96 x 64 patch, against OpenCV alone.

Requests come in the runtime's order: frame after frame, one cluster chosen per frame
(cluster 0 about one time in NC), so almost every request decodes a new base. The
baseline decodes the same base and patch bytes with OpenCV's imdecode and nothing else
(no file read, no unscrambling, no copy, no paste), through BlobReader._decode_blob,
which is imdecode with the GIL released. Single-threaded and with 4 threads (the
requests handed to a pool of 4 in order, as the generator's blend pool does), each as
a ratio to the baseline on the same thread count in the same run.
"""
import os
import tempfile
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import blob_archive as ba
from velatrix.engine import tessaro
from timing import best_of  # noqa: E402

SIZE = 256
BOX = (80, 150, 176, 214)  # 96 x 64
NSF, NC = 120, 8
ROUNDS = 5


def face(rng, f):
    """A smooth image with some texture, so WebP does real work."""
    y, x = np.mgrid[0:SIZE, 0:SIZE].astype(np.float32)
    img = np.stack([128 + 90 * np.sin((x + 3 * f) / 37.0), 120 + 80 * np.cos((y - 2 * f) / 29.0),
                    110 + 60 * np.sin((x + y + f) / 53.0)], axis=-1)
    img += rng.normal(0, 6, img.shape)
    return np.clip(img, 0, 255).astype(np.uint8)


def mouth(rng, f, c):
    w, h = BOX[2] - BOX[0], BOX[3] - BOX[1]
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    open_ = 4 + 3 * c
    img = np.full((h, w, 3), (90, 100, 170), np.float32)
    img[np.abs(y - h / 2) < open_ * (1 - ((x - w / 2) / (w / 2)) ** 2)] = (40, 30, 60)
    img += rng.normal(0, 5, img.shape) + f % 7
    return np.clip(img, 0, 255).astype(np.uint8)



def main():
    rng = np.random.default_rng(7)
    bases = [face(rng, f) for f in range(NSF)]
    patches = [mouth(rng, f, c) for f in range(NSF) for c in range(1, NC)]
    b_arch, p_arch = ba.build_patch_archives(bases, patches, "webp", quality=80)
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "model.imx")
        with open(path, "wb") as f:
            f.write(b"\0" * 4096 + b_arch + p_arch)
        reader = tessaro.PatchReader(
            path, path, {"crop_bbox": list(BOX), "num_source_frames": NSF, "num_clusters": NC},
            "webp", bases_offset=4096, bases_size=len(b_arch),
            patches_offset=4096 + len(b_arch), patches_size=len(p_arch))

        requests = [f * NC + int(rng.integers(0, NC)) for f in range(NSF)]
        base_blobs = [reader._base_reader.get_blob(f) for f in range(NSF)]
        patch_blobs = [reader._tessaro.get_blob(i) for i in range(NSF * (NC - 1))]
        decode = reader._base_reader._decode_blob

        def baseline_one(index):
            f, c = divmod(index, NC)
            decode(base_blobs[f])
            if c:
                decode(patch_blobs[f * (NC - 1) + c - 1])

        def reader_one(index):
            return reader.get(index)

        with ThreadPoolExecutor(4) as pool:
            runs = {
                "baseline 1 thread": lambda: [baseline_one(i) for i in requests],
                "get      1 thread": lambda: [reader_one(i) for i in requests],
                "baseline 4 threads": lambda: list(pool.map(baseline_one, requests)),
                "get      4 threads": lambda: list(pool.map(reader_one, requests)),
            }
            times = {name: best_of(fn, ROUNDS) for name, fn in runs.items()}
        reader.close()

    n = len(requests)
    print(f"{n} requests, base {SIZE}x{SIZE} WebP ({len(base_blobs[0])} B), "
          f"patch {BOX[2] - BOX[0]}x{BOX[3] - BOX[1]} WebP ({len(patch_blobs[0])} B), "
          f"{os.cpu_count()} cores")
    for name, t in times.items():
        print(f"{name}: {t / n * 1e6:8.1f} us/frame  {n / t:8.0f} frames/s")
    for threads in ("1 thread", "4 threads"):
        ratio = times[f"baseline {threads}"] / times[f"get      {threads}"]
        print(f"ratio get / OpenCV-only throughput, {threads}: {ratio:.2f} (1.00 = as fast)")


if __name__ == "__main__":
    main()
