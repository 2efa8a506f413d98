"""The model's stored media: H.264 MP4 videos (the `ffmpeg` command) and HDF5 face data."""
from __future__ import annotations

import io
import os
import shutil
import subprocess
import tempfile
from typing import Iterable, Sequence

import numpy as np

FPS = 25
GOP = 10  # frames per keyframe interval: a backward seek decodes at most this many


def encode_mp4(frames: Iterable[np.ndarray], width: int, height: int, fps: int = FPS,
               gop: int = GOP) -> bytes:
    """H.264 (yuv420p, no B-frames, a keyframe every `gop` frames) in MP4, of BGR frames.

    Exact colour conversion, so the recorded frames keep the colours that the lip
    images (coded apart) carry: a blended mouth shows no seam. One encoder thread and
    bit-exact flags, so the same frames give the same bytes.
    """
    ffmpeg = shutil.which("ffmpeg")
    if ffmpeg is None:
        raise RuntimeError("the ffmpeg command was not found on PATH (Debian package ffmpeg)")
    with tempfile.TemporaryDirectory(prefix="velatrix-sample-") as tmp:
        out = os.path.join(tmp, "video.mp4")
        cmd = [ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
               "-f", "rawvideo", "-pix_fmt", "bgr24", "-s", f"{width}x{height}", "-r", str(fps),
               "-i", "pipe:0", "-sws_flags", "accurate_rnd+full_chroma_int+bitexact",
               "-c:v", "libx264", "-preset", "veryfast", "-crf", "16", "-pix_fmt", "yuv420p",
               "-g", str(gop), "-keyint_min", str(gop), "-sc_threshold", "0", "-bf", "0",
               "-threads", "1", "-fflags", "+bitexact", "-flags:v", "+bitexact",
               "-map_metadata", "-1", "-movflags", "+faststart", out]
        with tempfile.TemporaryFile() as errors:
            proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=errors)
            try:
                for frame in frames:
                    if frame.shape != (height, width, 3) or frame.dtype != np.uint8:
                        raise ValueError(f"frame of shape {frame.shape} {frame.dtype}, expected "
                                         f"({height}, {width}, 3) uint8")
                    proc.stdin.write(np.ascontiguousarray(frame).tobytes())
            except BrokenPipeError:
                pass  # ffmpeg stopped early; its exit status and message tell why
            finally:
                try:
                    proc.stdin.close()
                except BrokenPipeError:
                    pass
                code = proc.wait()
            if code != 0:
                errors.seek(0)
                message = errors.read().decode("utf-8", "replace").strip()
                raise RuntimeError(f"ffmpeg failed with exit status {code}: {message}")
        with open(out, "rb") as f:
            return f.read()


def face_data_h5(boxes: Sequence[Sequence[int]], masks: Sequence[bytes], frame_wh) -> bytes:
    """The HDF5 face data of one video: root attribute `frame_wh` (width, height),
    dataset `face_coords` (N x 4: x1, y1, x2, y2) and dataset `face_masks` (N JPEG
    files, stored as variable-length uint8 sequences, which keep NUL bytes)."""
    import h5py

    coords = np.asarray(boxes, np.int32).reshape(-1, 4)
    buffer = io.BytesIO()
    # The library version bounds and no timestamps keep the bytes the same run to run.
    with h5py.File(buffer, "w", libver=("v108", "v108"), track_order=False) as f:
        f.attrs["frame_wh"] = np.asarray(frame_wh, np.int32)
        f.create_dataset("face_coords", data=coords, track_times=False)
        dset = f.create_dataset("face_masks", (len(masks),), dtype=h5py.vlen_dtype(np.uint8),
                                track_times=False)
        for i, mask in enumerate(masks):
            dset[i] = np.frombuffer(mask, np.uint8)
    return buffer.getvalue()
