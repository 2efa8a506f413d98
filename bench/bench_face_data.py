"""load_video_inference_data on a video's face data file, against h5py in-process.

The file is what a lip-synced video carries: root attribute `frame_wh`, `face_coords`
(int64, one x1, y1, x2, y2 row per frame) and `face_masks` (one 256 x 256 JPEG mask of
a few KB per frame, as variable-length uint8 sequences), for 250 and 2000 frames, and a
tiny file of 3 frames that shows the fixed cost of a call. Last, a long recording:
180,000 frames (100 minutes at 30 fps) of int32 boxes whose masks are empty but on every
250th frame, where the cost of reading each element on its own dominates.

  h5py           baseline: h5py opens the path, reads the attribute, face_coords in one
                 read and face_masks element by element, each element turned to bytes
  load path      load_video_inference_data(path)
  load BytesIO   load_video_inference_data(io.BytesIO(the same bytes))

Each figure is the best of 5 calls, in ms per call and us per frame; the ratio is to
the h5py baseline on the same file in the same run (above 1: slower than h5py).
"""
import io
import os
import sys
import tempfile

import h5py
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from fixtures.facedata import long_recording, mask_jpeg, write_face_data  # noqa: E402
from velatrix.engine.framiq import load_video_inference_data  # noqa: E402
from timing import best_of  # noqa: E402

SIZES = (3, 250, 2000)
MASK = 256
FRAME_WH = (1280, 720)
ROUNDS = 5
LONG_FRAMES = 180_000
LONG_EVERY = 250

def face_track(n):
    """Boxes and masks of a face that drifts a little from frame to frame, so that no
    two neighbouring masks are the same bytes."""
    rng = np.random.default_rng(n)
    boxes, masks = [], []
    for i in range(n):
        dx, dy = int(rng.integers(-6, 7)), int(rng.integers(-6, 7))
        x1, y1 = 512 + dx, 200 + dy
        boxes.append((x1, y1, x1 + MASK, y1 + MASK))
        grow = i % 9
        masks.append(mask_jpeg(MASK, MASK, (40 - grow, 60 - grow, 216 + grow, 240 + grow // 2)))
    return boxes, masks


def h5py_read(path):
    with h5py.File(path, "r") as f:
        frame_wh = f.attrs["frame_wh"]
        coords = f["face_coords"][()]
        dset = f["face_masks"]
        masks = [dset[i].tobytes() for i in range(len(dset))]
    return frame_wh, coords, masks


def check_same(path):
    """Both readers give the stored file, so the timings compare the same work."""
    frame_wh, coords, h5_masks = h5py_read(path)
    data = load_video_inference_data(path)
    assert tuple(int(v) for v in frame_wh) == data.frame_wh
    assert [(b.x1, b.y1, b.x2, b.y2) for b in data.face_coords] == list(map(tuple, coords.tolist()))
    assert h5_masks == data.face_masks
    return h5_masks


def measure(path):
    """Best-of times of the three readers, and the file's size and mean mask size."""
    masks = check_same(path)
    with open(path, "rb") as f:
        image = f.read()
    rounds = ROUNDS if len(masks) < LONG_FRAMES else 3
    times = {
        "h5py": best_of(lambda: h5py_read(path), rounds),
        "load path": best_of(lambda: load_video_inference_data(path), rounds),
        "load BytesIO": best_of(lambda: load_video_inference_data(io.BytesIO(image)), rounds),
    }
    return len(masks), len(image), sum(map(len, masks)) / len(masks), times


def main():
    rows = []
    with tempfile.TemporaryDirectory() as d:
        for n in SIZES:
            boxes, masks = face_track(n)
            path = os.path.join(d, f"face_{n}.h5")
            write_face_data(path, boxes, masks, FRAME_WH)
            rows.append(measure(path))
        path = os.path.join(d, "long.h5")
        long_recording(path, LONG_FRAMES, mask_jpeg(MASK, MASK, (40, 60, 216, 240)), LONG_EVERY)
        rows.append(measure(path))

    print(f"face data: {MASK}x{MASK} JPEG masks of {rows[-2][2] / 1024:.1f} KB on average, "
          f"int64 coords, best of {ROUNDS}, {os.cpu_count()} cores; ratio = reader / h5py; "
          f"last: {LONG_FRAMES} frames, int32 coords, a mask on every {LONG_EVERY}th, best of 3")
    print(f"{'frames':>6} {'file':>9} {'reader':<13} {'ms/call':>9} {'us/frame':>9} {'ratio':>6}")
    for n, size, mean_mask, times in rows:
        base = times["h5py"]
        for name, t in times.items():
            print(f"{n:>6} {size / 1024:>7.0f}KB {name:<13} {t * 1e3:>9.2f} "
                  f"{t / n * 1e6:>9.1f} {t / base:>6.2f}")
    tiny = rows[0][3]
    print(f"fixed cost over h5py ({SIZES[0]} frames): "
          f"path {(tiny['load path'] - tiny['h5py']) * 1e3:+.2f} ms, "
          f"BytesIO {(tiny['load BytesIO'] - tiny['h5py']) * 1e3:+.2f} ms per call")


if __name__ == "__main__":
    main()
