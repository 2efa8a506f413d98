"""compute_mask_bbox: union box of a face data file's masks."""
import io

import h5py
import numpy as np
import pytest

import velatrix.engine.compression as compression
from velatrix.engine.compression import CompressionType
from velatrix.engine.quillon import compute_mask_bbox

EMPTY = "No non-zero mask pixels found"


def encode_raw(img):
    """A lossless stand-in for JPEG bytes (no zero bytes, so it fits any string type)."""
    h, w, c = img.shape
    return f"{h} {w} {c} ".encode() + img.tobytes().hex().encode()


def decode_raw(data):
    h, w, c, payload = data.split(b" ", 3)
    return np.frombuffer(bytes.fromhex(payload.decode()), np.uint8).reshape(int(h), int(w), int(c))


@pytest.fixture
def raw_codec(monkeypatch):
    # decode_jpeg is looked up at every call, so replacing it is seen.
    monkeypatch.setattr(compression, "decode_jpeg", decode_raw)


def write_masks(path, masks, kind="bytes"):
    """face_masks as variable-length uint8 sequences ("bytes") or byte strings ("str")."""
    with h5py.File(path, "w") as f:
        f.attrs["frame_wh"] = [60, 100]
        f["face_coords"] = np.zeros((len(masks), 4), np.int32)
        if kind == "bytes":
            ds = f.create_dataset("face_masks", (len(masks),), dtype=h5py.vlen_dtype(np.uint8))
            for i, m in enumerate(masks):
                ds[i] = np.frombuffer(m, np.uint8)
        else:
            ds = f.create_dataset("face_masks", (len(masks),), dtype=h5py.string_dtype("ascii"))
            for i, m in enumerate(masks):
                ds[i] = m
    return str(path)


def mask(shape, *regions, value=255):
    img = np.zeros(shape + (3,), np.uint8)
    for rows, cols in regions:
        img[rows, cols] = value
    return img


@pytest.mark.parametrize("kind", ["bytes", "str"])
def test_union_of_two_masks_from_path_and_stream(tmp_path, raw_codec, kind):
    a = mask((30, 60), (slice(10, 21), slice(30, 41)))
    b = np.zeros((40, 64, 3), np.uint8)  # masks may differ in size
    b[5:13, 35:51, 1] = 1  # value 1 in one channel counts
    path = write_masks(tmp_path / "f.h5", [encode_raw(a), b"", encode_raw(b)], kind)
    assert compute_mask_bbox(path, 60, 100, 16) == (14, 0, 60, 37)
    stream = io.BytesIO(open(path, "rb").read())
    stream.seek(7)
    assert compute_mask_bbox(stream, 60, 100) == (14, 0, 60, 37)
    assert stream.tell() == 7
    assert compute_mask_bbox(h5_data=path, frame_w=60, frame_h=100, padding=0) == (30, 5, 51, 21)


@pytest.mark.parametrize("frame, padding, expected", [
    ((640, 480), 16, (0, 0, 17, 17)),
    ((640, 480), 0, (0, 0, 1, 1)),
    ((640.9, 480.2), 3.7, (0, 0, 4, 4)),  # numbers are cut toward zero
])
def test_single_pixel_at_the_corner(tmp_path, raw_codec, frame, padding, expected):
    path = write_masks(tmp_path / "f.h5", [encode_raw(mask((8, 8), (0, 0)))])
    assert compute_mask_bbox(path, *frame, padding) == expected


@pytest.mark.parametrize("masks", [
    [],
    [b"", b""],
    [encode_raw(mask((8, 8)))],  # all black
])
def test_no_set_pixel(tmp_path, raw_codec, masks):
    path = write_masks(tmp_path / "f.h5", masks)
    with pytest.raises(RuntimeError, match=f"^{EMPTY}$"):
        compute_mask_bbox(path, 640, 480)


@pytest.mark.parametrize("frame_w, frame_h, padding", [
    (0, 100, 16),  # clamped to a frame of width 0: nothing is left
    (60, 100, -30),  # a negative margin larger than the union inverts the box
])
def test_empty_or_inverted_box_after_clamping_is_refused(tmp_path, raw_codec, frame_w, frame_h,
                                                         padding):
    path = write_masks(tmp_path / "f.h5", [encode_raw(mask((30, 60), (slice(10, 21), slice(30, 41))))])
    with pytest.raises(RuntimeError, match=f"^{EMPTY}$"):
        compute_mask_bbox(path, frame_w, frame_h, padding)


def test_real_jpeg_masks(tmp_path):
    img = mask((64, 96), (slice(20, 40), slice(32, 64)))
    jpeg = compression.encode_image(img, CompressionType.JPEG)
    assert b"\0" in jpeg  # the bytes hold zeros: lengths must not come from strlen
    path = write_masks(tmp_path / "f.h5", [jpeg, b"", jpeg])
    x1, y1, x2, y2 = compute_mask_bbox(path, 96, 64, 0)
    # JPEG ringing may set a few pixels next to the block: within one 8-pixel block.
    assert 24 <= x1 <= 32 and 12 <= y1 <= 20 and 64 <= x2 <= 72 and 40 <= y2 <= 48


def test_decoder_error_passes_through_and_the_file_is_closed(tmp_path, monkeypatch):
    path = write_masks(tmp_path / "f.h5", [encode_raw(mask((8, 8), (1, 1)))])

    def broken(data):
        raise ValueError("not a JPEG")

    monkeypatch.setattr(compression, "decode_jpeg", broken)
    with pytest.raises(ValueError, match="not a JPEG"):
        compute_mask_bbox(path, 8, 8)
    with h5py.File(path, "a"):  # a file still held open would refuse the write lock
        pass


def test_file_errors(tmp_path, raw_codec, capfd):
    with pytest.raises(FileNotFoundError):
        compute_mask_bbox(str(tmp_path / "missing.h5"), 8, 8)
    not_h5 = tmp_path / "not.h5"
    not_h5.write_bytes(b"plain text, no HDF5 here" * 10)
    with pytest.raises(OSError):
        compute_mask_bbox(str(not_h5), 8, 8)
    with pytest.raises(OSError):
        compute_mask_bbox(io.BytesIO(not_h5.read_bytes()), 8, 8)
    with h5py.File(tmp_path / "nomasks.h5", "w") as f:
        f["face_coords"] = np.zeros((1, 4), np.int32)
    with pytest.raises(KeyError, match="face_masks"):
        compute_mask_bbox(str(tmp_path / "nomasks.h5"), 8, 8)
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("args, message", [
    ((5, 8, 8), "compute_mask_bbox() argument 'h5_data' must be str or a binary stream, not int"),
    (("f.h5", "8", 8), "argument 'frame_w' must be int, not str"),
    (("f.h5", 8, None), "argument 'frame_h' must be int, not NoneType"),
    (("f.h5", 8, 8, b"1"), "argument 'padding' must be int, not bytes"),
])
def test_argument_types(args, message):
    with pytest.raises(TypeError) as err:
        compute_mask_bbox(*args)
    assert message in str(err.value)
