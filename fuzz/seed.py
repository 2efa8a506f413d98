"""Writes the seed inputs of every fuzz target into fuzz/corpus/<target>/seed-*.

Run from the repository root once the fixtures' tools are there (ffmpeg, h5py, Pillow):
`python3 fuzz/seed.py`. The seeds are committed; the fuzzers' finds are merged in by hand.
The input layouts are those of fuzz/drive.py.
"""
from __future__ import annotations

import io
import json
import struct
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "tools")]

from blob_archive import encode_image, pack_archive  # noqa: E402
from fixtures import facedata, videos  # noqa: E402

CORPUS = ROOT / "fuzz" / "corpus"


def imx(files: dict) -> bytes:
    """A version-2 container holding `files` (name -> bytes), as the writer lays it out."""
    names = [n.encode() for n in files]
    table_size = sum(18 + len(n) for n in names)
    offset = 8 + table_size
    head = b"IMX\0" + struct.pack("<HH", 2, len(files))
    table = b""
    for name, data in zip(names, files.values()):
        table += struct.pack("<H", len(name)) + name + struct.pack("<QQ", offset, len(data))
        offset += len(data)
    return head + table + b"".join(files.values())


def container_seeds() -> dict:
    manifest = json.dumps({"format_version": 2, "model_type": "LoopingVideo",
                           "videos": [{"name": "idle", "frames": 3}]}).encode()
    return {
        "worked-example": imx({"a": b"xy", "manifest.json": b"{}"}),
        "empty": imx({}),
        "manifest": imx({"manifest.json": manifest, "videos/idle.mp4": b"\0" * 16,
                         "face/idle.h5": b"\x89HDF"}),
        "version-only": imx({"manifest.json": b'{"version": 3.5}', "": b""}),
        "duplicate": imx({"x": b"1", "y": b"22"}).replace(b"\x01\x00y", b"\x01\x00x"),
        "v1": b"VIMX" + b"\0" * 12,
        "short": b"IMX\0\2\0\5\0\3\0ab",
    }


def blob_seeds() -> dict:
    rng = np.random.default_rng(7)
    imgs = [rng.integers(0, 256, (8, 8, 3), dtype=np.uint8) for _ in range(3)]
    jpegs = [encode_image(i, "jpeg", 80) for i in imgs]
    webps = [encode_image(i, "webp", 80) for i in imgs[:2]]
    plain = pack_archive(jpegs, 8, 8)
    # options: flags (1 preload, 2 at an offset, 4 with file_size), offset, size adjustment
    return {
        "standalone": bytes([0, 0, 0, 0]) + plain,
        "preload": bytes([1, 0, 0, 0]) + plain,
        "embedded": bytes([2 | 4, 0xe8, 0x03, 0]) + pack_archive(webps, 8, 8),
        "embedded-preload": bytes([1 | 2 | 4, 7, 0, 0xfe]) + plain,
        "empty": bytes([1, 0, 0, 0]) + pack_archive([], 0, 0),
        "bad-offsets": bytes([0, 0, 0, 0]) + pack_archive(jpegs, 8, 8, offsets=[400, 30, 10**12]),
        "count-too-big": bytes([4, 0, 0, 0]) + pack_archive(jpegs[:1], 8, 8, frame_count=70000),
        "data-offset-past-end": bytes([1, 0, 0, 0]) + pack_archive(jpegs, 8, 8, data_offset=10**9),
    }


def face_seeds() -> dict:
    mask = facedata.mask_jpeg(8, 8, (2, 2, 6, 6))
    return {
        "uint8-masks": facedata.face_data_bytes([(0, 0, 8, 8)] * 2, [mask, b""], (16, 16)),
        "byte-masks": facedata.face_data_bytes([(1, 2, 9, 10)], [b"\xff\xd8mask"], (16, 16, 3),
                                               mask_form="bytes", coords_dtype="int32"),
        "empty": facedata.face_data_bytes([], [], (8, 8)),
        "float-wh": facedata.face_data_bytes([(0, 0, 4, 4)], [b""], np.array([8.5, 9.5])),
        "no-masks": facedata.face_data_bytes([(0, 0, 4, 4)], [], (8, 8), omit=["face_masks"]),
    }


def mp4_seeds() -> dict:
    out = {}
    with tempfile.TemporaryDirectory() as tmp:
        cases = {
            "h264": dict(n_frames=4, width=16, height=16),
            "h264-gop2-bframes": dict(n_frames=6, width=16, height=16, gop=2, bframes=2),
            "mpeg4-odd-size": dict(n_frames=3, width=18, height=10, codec="mpeg4"),
            "offset-start": dict(n_frames=3, width=16, height=16, start_time=0.5),
        }
        for name, kwargs in cases.items():
            path = videos.make_video(Path(tmp) / f"{name}.mp4", **kwargs)
            # first byte: the frame count handed to the reader (low four bits; 0 counts)
            out[name] = bytes([0]) + path.read_bytes()
        out["count-more-than-frames"] = bytes([9]) + out["h264"][1:]
    return out


def npz(**arrays) -> bytes:
    buffer = io.BytesIO()
    np.savez(buffer, **arrays)
    return buffer.getvalue()


def patch_meta_seeds() -> dict:
    box = np.array([2, 2, 6, 6])
    return {
        "scalars": npz(crop_bbox=box, num_source_frames=np.array(2), num_clusters=np.array(3)),
        "arrays": npz(crop_bbox=box, num_source_frames=np.array([2]), num_clusters=np.array([2])),
        "one-cluster": npz(crop_bbox=box, num_source_frames=np.array(2), num_clusters=np.array(1)),
        "zero-clusters": npz(crop_bbox=box, num_source_frames=np.array(2), num_clusters=np.array(0)),
        "floats": npz(crop_bbox=box, num_source_frames=np.array(2.9), num_clusters=np.array(3.0)),
        "five-values": npz(crop_bbox=np.arange(5), num_source_frames=np.array(2),
                           num_clusters=np.array(2)),
        "missing-key": npz(crop_bbox=box, num_source_frames=np.array(2)),
    }


def main() -> None:
    for target, seeds in [("container", container_seeds()), ("blob_archive", blob_seeds()),
                          ("face_data", face_seeds()), ("mp4_reader", mp4_seeds()),
                          ("patch_meta", patch_meta_seeds())]:
        folder = CORPUS / target
        folder.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (folder / f"seed-{name}").write_bytes(data)
        print(target, len(seeds), "seeds,", sum(len(d) for d in seeds.values()), "bytes")


if __name__ == "__main__":
    main()
