"""Feeds one fuzz input through the Python API of the parser it targets.

Shared by the atheris targets (fuzz/fuzz_*.py) and the corpus regression test
(tests/test_fuzz_corpus.py). Each function takes the input bytes and a scratch folder,
makes every call a model loader would make, and lets through only the exceptions that a
malformed model may raise; anything else (and any crash) is a fault. The input layouts
match the C++ targets:

- container: a whole .imx file.
- blob_archive: 4 option bytes (flags: 1 preload, 2 embed at an offset, 4 pass file_size;
  a little-endian 16-bit offset; a signed file_size adjustment), then the unscrambled archive.
- face_data: a whole HDF5 face data file, read from an in-memory stream, whole and for
  its masks' union box.
- mp4_reader: one byte whose low four bits are the frame count (0: count by decoding),
  then the MP4.
- patch_meta: the .npz bytes of a patch reader's metadata, over two small archives.
"""
from __future__ import annotations

import io
import struct
from pathlib import Path

# Any exception an API call raises is the clean failure a malformed model may end in
# (the libraries' own errors pass through, NumPy's loader even raises tokenize errors),
# except these, which the interpreter raises for faults that are never a model's due.
NEVER = (MemoryError, SystemError)


def _call(fn, *args):
    """fn(*args), or None when it raised an exception."""
    try:
        return fn(*args)
    except NEVER:
        raise
    except Exception:
        return None


def container(data: bytes, scratch: Path) -> None:
    from velatrix.engine import quillon

    path = scratch / "model.imx"
    path.write_bytes(data)
    c = _call(quillon.ImxContainer, str(path))
    if c is None:
        return
    names = c.list_files()
    assert names == c.find_files("*")
    for name in names[:64]:
        offset, size = c.get_entry(name)
        assert offset >= 0 and size >= 0
        assert c.has_file(name)
        blob = c.read_file(name)
        assert len(blob) <= max(0, min(size, len(data) - offset))
    if c.has_metadata:
        _call(lambda: c.metadata)
    _call(lambda: c.format_version)


def _blob_options(data: bytes):
    flags, offset, adjust = data[0], data[1] | (data[2] << 8), struct.unpack("b", data[3:4])[0]
    return bool(flags & 1), offset if flags & 2 else 0, bool(flags & 4), adjust


def blob_archive(data: bytes, scratch: Path) -> None:
    from velatrix.engine import quillon, tessaro

    if len(data) < 4:
        return
    preload, offset, pass_size, adjust = _blob_options(data)
    archive = quillon.xor_decrypt_bytes(data[4:], quillon.ENCRYPT_KEY)
    path = scratch / "archive.bin"
    path.write_bytes(b"\xa5" * offset + archive + (b"\x5a" * 64 if offset else b""))
    file_size = len(archive) + adjust if pass_size else 0
    for decoder in ("webp", "jpeg"):
        r = _call(lambda: tessaro.BlobReader(str(path), decoder=decoder, base_offset=offset,
                                             file_size=file_size, preload=preload))
        if r is None:
            return
        with r:
            n = r.size()
            assert n >= 0 and r.width >= 0 and r.height >= 0
            for i in list(range(min(n, 8))) + [-1, n]:
                blob = _call(r.get_blob, i)
                if blob is not None:
                    assert len(blob) <= path.stat().st_size
                image = _call(r.get, i)
                if image is not None:
                    assert image.ndim == 3 and image.shape[2] == 3


def face_data(data: bytes, scratch: Path) -> None:
    from velatrix.engine import framiq, quillon

    _call(quillon.compute_mask_bbox, io.BytesIO(data), 64, 64)
    record = _call(framiq.load_video_inference_data, io.BytesIO(data))
    if record is None:
        return
    assert len(record.frame_wh) == 2
    assert all(isinstance(m, bytes) for m in record.face_masks)
    for box in record.face_coords[:4]:
        _ = (box.x1, box.y1, box.x2, box.y2)


def mp4_reader(data: bytes, scratch: Path) -> None:
    from velatrix.engine import quillon

    if not data:
        return
    r = _call(quillon.MP4VideoReader.from_bytes, data[1:], data[0] & 0x0F)
    if r is None:
        return
    with r:
        n = r.size()
        for i in (0, n - 1, n // 2, 1, -1):
            frame = _call(r.get, i)
            if frame is not None:  # each frame at its own size: a stream may change it
                assert frame.ndim == 3 and frame.shape[2] == 3
        for _ in range(3):
            _call(r.get_next)
        _call(r.seek_to_start)
        _call(r.get_next)


_PATCH_ARCHIVES: dict = {}


def _patch_archives(scratch: Path) -> tuple:
    """Two small archives (2 bases of 8 x 8, 4 patches of 4 x 4, JPEG) in `scratch`."""
    key = str(scratch)
    if key not in _PATCH_ARCHIVES:
        import numpy as np
        from velatrix.engine import quillon

        from blob_archive import build_archive, encode_image

        def jpegs(n, size):
            return [encode_image(np.full((size, size, 3), 40 * k, np.uint8), "jpeg") for k in range(n)]

        bases, patches = scratch / "bases.bin", scratch / "patches.bin"
        bases.write_bytes(build_archive(jpegs(2, 8), 8, 8, key=quillon.ENCRYPT_KEY))
        patches.write_bytes(build_archive(jpegs(4, 4), 4, 4, key=quillon.ENCRYPT_KEY))
        _PATCH_ARCHIVES[key] = (str(bases), str(patches))
    return _PATCH_ARCHIVES[key]


def patch_meta(data: bytes, scratch: Path) -> None:
    from velatrix.engine import tessaro

    bases, patches = _patch_archives(scratch)
    r = _call(lambda: tessaro.PatchReader(bases, patches, data, "jpeg"))
    if r is None:
        return
    with r:
        n = r.size()
        assert n >= 0
        for i in (0, 1, 2, n - 1, -1, n):
            image = _call(r.get, i)
            if image is not None:
                assert image.shape == (r.height, r.width, 3)


TARGETS = {
    "container": container,
    "blob_archive": blob_archive,
    "face_data": face_data,
    "mp4_reader": mp4_reader,
    "patch_meta": patch_meta,
}


if __name__ == "__main__":
    # fuzz/drive.py TARGET FILE...: each file through the API; exits 1 at the first that
    # is not contained (a crash of this process shows as its exit status).
    import sys
    import tempfile

    target, files = sys.argv[1], sys.argv[2:]
    with tempfile.TemporaryDirectory() as scratch:
        for name in files:
            try:
                TARGETS[target](Path(name).read_bytes(), Path(scratch))
            except BaseException as exc:
                sys.exit(f"{name}: {exc!r}")
    print(f"{len(files)} inputs through the {target} API: every one contained")
