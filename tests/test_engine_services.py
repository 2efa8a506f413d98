"""Engine image services: frame codecs, temporary frame directories, resize and blend."""
import base64
import os
import stat
import subprocess
import sys
import threading

import numpy as np
import pytest

import velatrix.engine
from fixtures.children import child_env
from fixtures.threads import WAIT, join_all
from velatrix.engine import compression
from velatrix.engine.compression import (
    CompressionType,
    cleanup_temp_dir,
    create_temp_dir,
    decode_image,
    decode_jpeg,
    encode_image,
)
from velatrix.engine.image_ops import blend_face_region, resize_image

# An 8 x 16 grayscale JPEG (one component) whose columns run 0, 16, ..., 240.
GRAY_JPEG = base64.b64decode(
    "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEB"
    "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQH/wAALCAAIABABAREA/8QAFQABAQAAAAAAAAAAAAAAAAAACgv/xAAYEAACAwAA"
    "AAAAAAAAAAAAAAAACUWEwv/aAAgBAQAAPwA3624CtkoALbgK2T//2Q=="
)

LOSSLESS = [CompressionType.NONE, CompressionType.LZ4, CompressionType.TEMP_FILE]


@pytest.fixture(scope="session")
def rng_frame():
    return np.random.default_rng(7).integers(0, 256, (48, 64, 3), dtype=np.uint8)


@pytest.fixture(scope="session")
def smooth_frame():
    """A frame without fine detail, which JPEG keeps close."""
    y, x = np.mgrid[0:64, 0:96]
    frame = np.empty((64, 96, 3), np.uint8)
    frame[..., 0] = 40 + 2 * x  # blue grows to the right
    frame[..., 1] = 30 + 3 * y
    frame[..., 2] = 90
    return frame


@pytest.fixture
def temp_dir():
    path = create_temp_dir()
    yield path
    if os.path.isdir(path):
        cleanup_temp_dir(path)


def test_engine_package_reexports_the_same_enumeration():
    assert velatrix.engine.CompressionType is compression.CompressionType
    assert [m.name for m in CompressionType] == ["NONE", "JPEG", "LZ4", "TEMP_FILE"]


# ---- decode_jpeg ----------------------------------------------------------------------

def test_decode_jpeg_gives_fresh_bgr_array(smooth_frame):
    data = encode_image(smooth_frame, CompressionType.JPEG)
    assert data[:2] == b"\xff\xd8"
    image = decode_jpeg(data)
    assert image.shape == smooth_frame.shape and image.dtype == np.uint8
    assert image.flags.writeable and image.flags.c_contiguous
    assert np.abs(image.astype(int) - smooth_frame).max() <= 8
    assert decode_jpeg(data) is not image


def test_decode_jpeg_grayscale_gives_three_equal_channels():
    image = decode_jpeg(GRAY_JPEG)
    assert image.shape == (8, 16, 3)
    assert (image[..., 0] == image[..., 1]).all() and (image[..., 1] == image[..., 2]).all()
    assert np.abs(image[..., 0].astype(int) - np.arange(0, 256, 16)).max() <= 2


def stating_size(jpeg: bytes, width: int, height: int) -> bytes:
    """The JPEG with its frame header stating width x height; its data left as it is."""
    at = jpeg.index(b"\xff\xc0")
    return jpeg[:at + 5] + height.to_bytes(2, "big") + width.to_bytes(2, "big") + jpeg[at + 9:]


@pytest.mark.parametrize(
    "data, text",
    [
        (b"", r"decode_jpeg\(\) argument 'data' is empty"),
        # A few hundred bytes cannot hold 12.8 GB of pixels: refused before allocating.
        (stating_size(GRAY_JPEG, 65500, 65500), "invalid JPEG data: 65500 x 65500 pixels from"),
        (b"not a jpeg at all", "invalid JPEG data: Not a JPEG file"),
        (GRAY_JPEG[:40], "invalid JPEG data"),
        (GRAY_JPEG[:-20], "invalid JPEG data"),  # truncated scan: an error, not grey rows
    ],
    ids=["empty", "bomb", "garbage", "header-only", "truncated"],
)
def test_decode_jpeg_refuses_bad_data(data, text):
    with pytest.raises(ValueError, match=text):
        decode_jpeg(data)
    # The failure leaves nothing behind for the next decode on this thread.
    assert decode_jpeg(GRAY_JPEG).shape == (8, 16, 3)


@pytest.mark.parametrize("value", [bytearray(GRAY_JPEG), "jpeg", None])
def test_decode_jpeg_takes_bytes_only(value):
    with pytest.raises(TypeError) as info:
        decode_jpeg(value)
    assert str(info.value) == (
        f"decode_jpeg() argument 'data' must be bytes, not {type(value).__name__}"
    )


# ---- encode_image / decode_image ------------------------------------------------------

@pytest.mark.parametrize("kind", LOSSLESS, ids=lambda k: k.name)
def test_lossless_round_trip(kind, rng_frame, temp_dir):
    for frame in (rng_frame, rng_frame[:, ::-1], rng_frame[5:20, 3:40]):  # views too
        data = encode_image(frame, kind, temp_dir=temp_dir)
        assert type(data) is bytes
        restored = decode_image(data, kind)
        assert restored.shape == frame.shape and restored.dtype == np.uint8
        np.testing.assert_array_equal(restored, frame)


def test_jpeg_round_trip_is_close(smooth_frame):
    data = encode_image(smooth_frame, CompressionType.JPEG)
    assert type(data) is bytes and len(data) < smooth_frame.nbytes
    restored = decode_image(data, CompressionType.JPEG)
    assert restored.shape == smooth_frame.shape
    assert np.abs(restored.astype(int) - smooth_frame).max() <= 8


def test_none_decodes_to_a_read_only_view(rng_frame):
    restored = decode_image(encode_image(rng_frame, CompressionType.NONE), CompressionType.NONE)
    assert not restored.flags.writeable
    with pytest.raises(ValueError):
        restored[0, 0, 0] = 1


@pytest.mark.parametrize("kind", [CompressionType.NONE, CompressionType.LZ4], ids=lambda k: k.name)
def test_decode_refuses_corrupt_frames(kind, rng_frame):
    good = encode_image(rng_frame, kind)
    other = CompressionType.LZ4 if kind is CompressionType.NONE else CompressionType.NONE
    lying = good[:4] + (60000).to_bytes(4, "little") + (60000).to_bytes(4, "little") + good[12:]
    for bad in (b"", good[:11], good[:-1], good + b"\0", lying, b"XXXX" + good[4:],
                encode_image(rng_frame, other)):
        with pytest.raises(ValueError, match="frame"):
            decode_image(bad, kind)


@pytest.mark.parametrize(
    "frame, error",
    [
        ([[[0, 0, 0]]], TypeError),
        (np.zeros((4, 4, 3), np.float32), ValueError),
        (np.zeros((4, 4), np.uint8), ValueError),
        (np.zeros((4, 4, 4), np.uint8), ValueError),
        (np.zeros((0, 4, 3), np.uint8), ValueError),
    ],
    ids=["list", "float", "2-d", "4-channels", "empty"],
)
@pytest.mark.parametrize("kind", list(CompressionType), ids=lambda k: k.name)
def test_encode_refuses_what_is_not_a_frame(kind, frame, error, temp_dir):
    with pytest.raises(error, match="encode_image\\(\\) argument 'frame'"):
        encode_image(frame, kind, temp_dir=temp_dir)


def test_compression_type_must_be_a_member(rng_frame):
    for value in ("JPEG", None, 1):
        with pytest.raises(TypeError, match="argument 'compression_type' must be CompressionType"):
            encode_image(rng_frame, value)
        with pytest.raises(TypeError, match="argument 'compression_type' must be CompressionType"):
            decode_image(b"data", value)


# ---- temporary frame directories ------------------------------------------------------

def test_temp_dirs_are_fresh_private_and_removed_whole(rng_frame):
    first, second = create_temp_dir(), create_temp_dir()
    try:
        assert first != second and isinstance(first, str)
        for path in (first, second):
            assert stat.S_IMODE(os.stat(path).st_mode) == 0o700
        names = [encode_image(rng_frame, CompressionType.TEMP_FILE, temp_dir=first) for _ in range(3)]
        assert len(set(names)) == 3
        for name in names:
            path = os.fsdecode(name)
            assert os.path.dirname(path) == first
            assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    finally:
        cleanup_temp_dir(first)
        cleanup_temp_dir(second)
    assert not os.path.exists(first) and not os.path.exists(second)
    # Frames of a removed directory are gone; removing it again does nothing.
    with pytest.raises(ValueError):
        decode_image(names[0], CompressionType.TEMP_FILE)
    cleanup_temp_dir(first)


def test_temp_dirs_left_at_exit_are_removed():
    code = (
        "from velatrix.engine.compression import *\n"
        "import numpy as np\n"
        "d = create_temp_dir()\n"
        "encode_image(np.zeros((4, 4, 3), np.uint8), CompressionType.TEMP_FILE, temp_dir=d)\n"
        "print(d)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                          env=child_env(), timeout=WAIT)
    path = done.stdout.strip()
    assert path and not os.path.exists(path)


def test_cleanup_refuses_a_directory_it_did_not_make(tmp_path):
    (tmp_path / "keep.txt").write_text("x")
    with pytest.raises(ValueError, match="not a directory made by create_temp_dir"):
        cleanup_temp_dir(str(tmp_path))
    assert (tmp_path / "keep.txt").exists()
    with pytest.raises(TypeError, match="cleanup_temp_dir\\(\\) argument 'path' must be str, not bytes"):
        cleanup_temp_dir(os.fsencode(str(tmp_path)))


def test_temp_file_decode_reads_only_our_frame_files(rng_frame, temp_dir, tmp_path):
    name = encode_image(rng_frame, CompressionType.TEMP_FILE, temp_dir=temp_dir)
    base = os.fsencode(temp_dir)
    (tmp_path / "frame-AAAAAA.vxf").write_bytes(encode_image(rng_frame, CompressionType.LZ4))
    refused = [
        b"/etc/passwd",
        os.path.basename(name),  # a bare name: no directory
        base + b"/../" + os.path.basename(base) + b"/" + os.path.basename(name),
        base + b"/sub/frame-AAAAAA.vxf",
        base + b"/frame-AAAAAA.vxf\0",
        os.fsencode(str(tmp_path / "frame-AAAAAA.vxf")),  # right name, foreign directory
        base + b"/",
    ]
    for data in refused:
        with pytest.raises(ValueError, match="does not name a frame file"):
            decode_image(data, CompressionType.TEMP_FILE)
    with pytest.raises(FileNotFoundError):
        decode_image(base + b"/frame-ZZZZZZ.vxf", CompressionType.TEMP_FILE)
    with pytest.raises(TypeError, match="argument 'data' must be bytes, not str"):
        decode_image(os.fsdecode(name), CompressionType.TEMP_FILE)


def test_temp_file_encode_needs_one_of_our_directories(rng_frame, tmp_path):
    for value in ("", str(tmp_path)):
        with pytest.raises(ValueError, match="must be a directory made by create_temp_dir"):
            encode_image(rng_frame, CompressionType.TEMP_FILE, temp_dir=value)
    assert list(tmp_path.iterdir()) == []
    with pytest.raises(TypeError, match="argument 'temp_dir' must be str, not NoneType"):
        encode_image(rng_frame, CompressionType.TEMP_FILE, temp_dir=None)


# ---- resize_image ---------------------------------------------------------------------

@pytest.mark.parametrize("width, height", [(32, 24), (128, 96), (100, 20), (64, 48), (1, 1)])
def test_resize_gives_a_new_image_of_the_size(rng_frame, width, height):
    before = rng_frame.copy()
    out = resize_image(rng_frame, width, height)
    assert out.shape == (height, width, 3) and out.dtype == np.uint8
    assert out.flags.writeable and not np.shares_memory(out, rng_frame)
    np.testing.assert_array_equal(rng_frame, before)
    flat = resize_image(np.full((48, 64, 3), (10, 120, 250), np.uint8), width, height)
    assert (flat == (10, 120, 250)).all()


def test_resize_halving_averages_pixel_blocks(rng_frame):
    blocks = rng_frame.reshape(24, 2, 32, 2, 3).astype(int).sum(axis=(1, 3))
    np.testing.assert_array_equal(resize_image(rng_frame, 32, 24), (blocks + 2) // 4)
    # A view with other strides gives the same result as its copy; numbers go through int().
    view = rng_frame[:, ::-1]
    np.testing.assert_array_equal(resize_image(view, 20.9, 10), resize_image(view.copy(), 20, 10))


@pytest.mark.parametrize("width, height", [(0, 10), (10, 0), (-5, 10), (10, -1)])
def test_resize_refuses_sizes_below_one(rng_frame, width, height):
    with pytest.raises(ValueError, match="width and height must be positive"):
        resize_image(rng_frame, width, height)


def test_resize_argument_types(rng_frame):
    with pytest.raises(TypeError, match="resize_image\\(\\) argument 'width' must be int, not str"):
        resize_image(rng_frame, "10", 10)
    with pytest.raises(TypeError, match="argument 'frame' must be numpy.ndarray, not list"):
        resize_image([[[1, 2, 3]]], 10, 10)
    with pytest.raises(ValueError, match="argument 'frame' is empty"):
        resize_image(np.zeros((0, 3, 3), np.uint8), 10, 10)


# ---- blend_face_region ----------------------------------------------------------------

def reference_blend(frame, x1, y1, lip_fitted, mask):
    """The documented mix, in NumPy: each sample weighted by its mask sample, rounded."""
    h, w = mask.shape[:2]
    region = frame[y1:y1 + h, x1:x1 + w].astype(int)
    m = mask.astype(int)
    frame[y1:y1 + h, x1:x1 + w] = (lip_fitted.astype(int) * m + region * (255 - m) + 127) // 255


@pytest.fixture(scope="session")
def blend_inputs():
    rng = np.random.default_rng(3)
    frame = rng.integers(0, 256, (72, 96, 3), dtype=np.uint8)
    lip = rng.integers(0, 256, (40, 50, 3), dtype=np.uint8)
    mask = rng.integers(0, 256, (40, 50, 3), dtype=np.uint8)
    mask[:5] = 0  # outside the mask
    mask[5:10] = (0, 0, 255)  # one channel above 0: inside, that channel takes the lip
    mask[10:15] = 255
    return frame, lip, mask


def test_blend_mixes_lip_by_mask_in_place(blend_inputs):
    frame, lip, mask = blend_inputs
    lip_before, mask_before = lip.copy(), mask.copy()
    out = frame.copy()
    assert blend_face_region(out, 30, 20, 50, 40, lip, mask) is None
    expected = frame.copy()
    reference_blend(expected, 30, 20, lip, mask)
    np.testing.assert_array_equal(out, expected)
    np.testing.assert_array_equal(out[20:25, 30:80], frame[20:25, 30:80])  # mask 0
    np.testing.assert_array_equal(out[25:30, 30:80, :2], frame[25:30, 30:80, :2])
    np.testing.assert_array_equal(out[25:30, 30:80, 2], lip[5:10, :, 2])
    np.testing.assert_array_equal(out[30:35, 30:80], lip[10:15])  # mask 255
    np.testing.assert_array_equal(lip, lip_before)
    np.testing.assert_array_equal(mask, mask_before)


def test_blend_brings_lip_to_the_box(blend_inputs):
    frame, _, mask = blend_inputs
    for lip_shape in [(20, 25, 3), (80, 100, 3)]:  # smaller and larger than the 50 x 40 box
        out = frame.copy()
        blend_face_region(out, 10, 10, 50, 40, np.full(lip_shape, 77, np.uint8),
                          np.full_like(mask, 255))
        assert (out[10:50, 10:60] == 77).all()
        np.testing.assert_array_equal(out[:10], frame[:10])


@pytest.mark.parametrize(
    "x1, y1",
    [(-10, 5), (60, -15), (70, 50), (-30, -20), (96, 0), (0, 72), (-50, 0), (-2**40, 2**40)],
    ids=["left", "top", "right-bottom", "top-left", "past-right", "past-bottom", "before-left",
         "far"],
)
def test_blend_clips_a_box_that_leaves_the_frame(blend_inputs, x1, y1):
    frame, lip, mask = blend_inputs
    small_lip = lip[::2, ::2].copy()  # takes the resize path
    out = frame.copy()
    blend_face_region(out, x1, y1, 50, 40, small_lip, mask)
    # The same blend on a canvas padded by more than the box, where the box fits whole
    # unless it lies entirely outside the frame.
    pad = 60
    canvas = np.zeros((72 + 2 * pad, 96 + 2 * pad, 3), np.uint8)
    canvas[pad:pad + 72, pad:pad + 96] = frame
    cx, cy = x1 + pad, y1 + pad
    if 0 <= cx <= canvas.shape[1] - 50 and 0 <= cy <= canvas.shape[0] - 40:
        blend_face_region(canvas, cx, cy, 50, 40, small_lip, mask)
    np.testing.assert_array_equal(out, canvas[pad:pad + 72, pad:pad + 96])


def test_blend_of_an_empty_box_does_nothing(blend_inputs):
    frame, lip, _ = blend_inputs
    out = frame.copy()
    blend_face_region(out, 10, 10, 0, 0, lip, np.zeros((0, 0, 3), np.uint8))
    blend_face_region(out, 10, 10, 0, 0, np.zeros((0, 0, 3), np.uint8), np.zeros((0, 0, 3), np.uint8))
    blend_face_region(out, 10, 10, 0, 5, lip, np.zeros((5, 0, 3), np.uint8))
    np.testing.assert_array_equal(out, frame)


def _read_only(args):
    args["frame"] = args["frame"].copy()
    args["frame"].flags.writeable = False


def _strided(args):
    args["frame"] = np.zeros((72, 192, 3), np.uint8)[:, ::2]


def _lip_inside_frame(args):
    args["lip"] = args["frame"][:40, :50]


def _set(**values):
    return lambda args: args.update(values)


@pytest.mark.parametrize(
    "change, error, text",
    [
        (_read_only, ValueError, "argument 'frame' must be writable"),
        (_strided, ValueError, "argument 'frame' must be C-contiguous"),
        (_set(frame=np.zeros((72, 96, 3), np.float64)), ValueError, "'frame' must have dtype uint8"),
        (_set(frame=[[0, 0, 0]]), TypeError, "argument 'frame' must be numpy.ndarray, not list"),
        (_set(x1="3"), TypeError, "argument 'x1' must be int, not str"),
        (_set(face_height=None), TypeError, "argument 'face_height' must be int, not NoneType"),
        (_set(face_width=-50), ValueError, "must not be negative"),
        (_set(mask=np.zeros((40, 49, 3), np.uint8)), ValueError,
         "mask of 49 x 40 does not match the face region of 50 x 40"),
        (_set(mask=np.zeros((40, 50), np.uint8)), ValueError,
         "'mask' must have shape \\(height, width, 3\\)"),
        (_set(lip=np.zeros((0, 10, 3), np.uint8)), ValueError, "argument 'lip' is empty"),
        (_set(lip=np.zeros((40, 50, 4), np.uint8)), ValueError, "'lip' must have shape"),
        (_lip_inside_frame, ValueError, "must not share memory with frame"),
    ],
)
def test_blend_refuses_bad_arguments(blend_inputs, change, error, text):
    frame, lip, mask = blend_inputs
    args = dict(frame=frame.copy(), x1=5, y1=5, face_width=50, face_height=40, lip=lip, mask=mask)
    change(args)
    before = np.array(args["frame"], copy=True)
    with pytest.raises(error, match=text):
        blend_face_region(*args.values())
    np.testing.assert_array_equal(args["frame"], before)


# ---- concurrency ----------------------------------------------------------------------

def test_concurrent_calls_on_shared_lip_and_mask(blend_inputs, smooth_frame):
    frame, lip, mask = blend_inputs
    lip, mask = lip[::2, ::2].copy(), mask.copy()
    lip.flags.writeable = False
    mask.flags.writeable = False
    jpeg = encode_image(smooth_frame, CompressionType.JPEG)

    def work():
        out = frame.copy()
        blend_face_region(out, 20, 15, 50, 40, lip, mask)
        return out, resize_image(out, 50, 30), decode_jpeg(jpeg)

    expected = work()
    failures = []

    def run():
        for _ in range(25):
            got = work()
            if not all(np.array_equal(a, b) for a, b in zip(got, expected)):
                failures.append(got)

    threads = [threading.Thread(target=run) for _ in range(8)]
    for t in threads:
        t.start()
    join_all(threads)
    assert not failures
