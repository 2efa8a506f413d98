"""Writer of scrambled blob archives, the image archives that BlobReader reads.

An archive is a 24-byte header ("VJPG", version 1, frame count, width, height, quality,
data offset), an index of 64-bit blob start offsets, then the encoded images back to
back; every byte is XORed with the repeating key from the archive's own first byte, so
the same bytes are valid standalone or embedded at any offset of a larger file.

Images are encoded with Pillow (WebP, lossless or lossy, and JPEG): a tool-side encoder,
so the package itself carries no encoder that only the tools need.
"""
from __future__ import annotations

import io
import os
import struct
from typing import Iterable, Optional, Sequence

import numpy as np

MAGIC = b"VJPG"
VERSION = 1
HEADER_SIZE = 24
_HEADER = struct.Struct("<4sHIHHBBQ")


def encode_image(image: np.ndarray, fmt: str = "webp", quality: int = 90,
                 lossless: bool = False) -> bytes:
    """Encodes one H x W x 3 BGR uint8 image as "webp" or "jpeg"."""
    from PIL import Image

    array = np.ascontiguousarray(np.asarray(image, dtype=np.uint8)[..., ::-1])
    out = io.BytesIO()
    picture = Image.fromarray(array, "RGB")
    if fmt == "webp":
        picture.save(out, format="WEBP", quality=quality, lossless=lossless, method=4)
    elif fmt == "jpeg":
        picture.save(out, format="JPEG", quality=quality)
    else:
        raise ValueError("unknown image format: " + repr(fmt))
    return out.getvalue()


def encode_images(images: Iterable[np.ndarray], fmt: str = "webp", quality: int = 90,
                  lossless: bool = False) -> list:
    return [encode_image(img, fmt, quality, lossless) for img in images]


def pack_archive(blobs: Sequence[bytes], width: int, height: int, quality: int = 90, *,
                 version: int = VERSION, magic: bytes = MAGIC,
                 frame_count: Optional[int] = None, offsets: Optional[Sequence[int]] = None,
                 data_offset: Optional[int] = None) -> bytes:
    """The plain (unscrambled) archive of `blobs`.

    The keyword overrides write deliberately inconsistent archives for tests: another
    magic or version, a frame count or index entries that do not match the blobs.
    """
    start = HEADER_SIZE + 8 * len(blobs)
    if offsets is None:
        offsets, at = [], start
        for blob in blobs:
            offsets.append(at)
            at += len(blob)
    count = len(offsets) if frame_count is None else frame_count
    header = _HEADER.pack(magic, version, count, width, height, quality, 0,
                          start if data_offset is None else data_offset)
    index = b"".join(struct.pack("<Q", off) for off in offsets)
    return header + index + b"".join(blobs)


def scramble(data: bytes, key: Optional[bytes] = None) -> bytes:
    """`data` XORed with the key from phase 0 (the same call unscrambles)."""
    from velatrix.engine import quillon

    return quillon.xor_decrypt_bytes(data, quillon.ENCRYPT_KEY if key is None else key)


def build_archive(blobs: Sequence[bytes], width: int, height: int, quality: int = 90, *,
                  key: Optional[bytes] = None, **overrides) -> bytes:
    """The scrambled archive of `blobs`, ready to be stored or embedded."""
    return scramble(pack_archive(blobs, width, height, quality, **overrides), key)


def write_archive(path: "str | os.PathLike", archive: bytes, *, prefix: bytes = b"",
                  suffix: bytes = b"") -> tuple:
    """Writes `archive` between `prefix` and `suffix`; returns its (offset, size) in the file."""
    with open(path, "wb") as f:
        f.write(prefix)
        f.write(archive)
        f.write(suffix)
    return len(prefix), len(archive)


def build_patch_archives(bases: Sequence[np.ndarray], patches: Sequence[np.ndarray],
                         fmt: str = "webp", quality: int = 90, lossless: bool = False, *,
                         key: Optional[bytes] = None) -> tuple:
    """The bases and patches archives of a patch reader.

    `bases` holds one face crop per source frame; `patches` holds, frame by frame, the
    mouth patch of every cluster above 0 (frame f, cluster c at f * (clusters - 1) + c - 1).
    """
    h, w = bases[0].shape[:2] if len(bases) else (0, 0)
    ph, pw = patches[0].shape[:2] if len(patches) else (0, 0)
    base_blobs = encode_images(bases, fmt, quality, lossless)
    patch_blobs = encode_images(patches, fmt, quality, lossless)
    return (build_archive(base_blobs, w, h, quality, key=key),
            build_archive(patch_blobs, pw, ph, quality, key=key))
