"""Face data records, their HDF5 reader and the lip-frame layout names."""
import io

import h5py
import numpy as np
import pytest

from fixtures.facedata import face_data_bytes, long_recording, mask_jpeg, write_face_data
from velatrix.engine import framiq
from velatrix.engine.framiq import BoundingBox, LipFormat, VideoInferenceData, load_video_inference_data
from velatrix.engine.quillon import compute_mask_bbox


# --- records ----------------------------------------------------------------------------

def test_bounding_box_is_a_mutable_record_compared_by_fields():
    box = BoundingBox(10, 20, 110, 140)
    assert (box.x1, box.y1, box.x2, box.y2) == (10, 20, 110, 140)
    assert box == BoundingBox(x1=10, y1=20, x2=110, y2=140)
    assert box != BoundingBox(10, 20, 110, 141)
    box.x2 = 50
    assert box.x2 == 50
    with pytest.raises(TypeError):
        hash(box)
    with pytest.raises(TypeError):
        BoundingBox(1, 2, 3)  # every field is required
    assert BoundingBox.__module__ == "velatrix.engine.framiq"


def test_video_inference_data_fields_in_order():
    boxes = [BoundingBox(0, 0, 1, 1)]
    data = VideoInferenceData(boxes, [b"m"], (64, 32))
    assert (data.face_coords, data.face_masks, data.frame_wh) == (boxes, [b"m"], (64, 32))
    assert data == VideoInferenceData(face_coords=boxes, face_masks=[b"m"], frame_wh=(64, 32))
    with pytest.raises(TypeError):
        VideoInferenceData(boxes, [b"m"])


# --- layouts ------------------------------------------------------------------------------

def test_lip_format_constants_are_plain_text():
    assert (LipFormat.TIME_FIRST, LipFormat.FEATURE_FIRST, LipFormat.NONE) == (
        "time-first", "feature-first", "none")
    assert [k for k in vars(LipFormat) if k.isupper()] == ["TIME_FIRST", "FEATURE_FIRST", "NONE"]


@pytest.mark.parametrize("path, expected", [
    ("", "none"),
    ("/models/a/feature-first/lips.mp4", "feature-first"),
    ("lips_time-first.vxtensor", "time-first"),
    ("time-first/feature-first.mp4", "feature-first"),  # feature-first is tested first
    ("feature-first-and-time-first", "feature-first"),
    ("/data/time-first\udc80/x", "time-first"),  # a lone surrogate is still text
])
def test_detect_layout(path, expected):
    assert LipFormat.detect(path) == expected
    assert LipFormat.detect(avatar_data_path=path) == expected


@pytest.mark.parametrize("path", ["lips.mp4", "Feature-First/Time-First", "featurefirst"])
def test_detect_unknown_layout(path):
    with pytest.raises(RuntimeError) as err:
        LipFormat.detect(path)
    assert str(err.value) == "Unknown avatar data format: " + path


class Text(str):
    pass


@pytest.mark.parametrize("value", [None, b"time-first", Text("time-first"), 3])
def test_detect_refuses_anything_but_exact_text(value):
    with pytest.raises(TypeError, match="avatar_data_path"):
        LipFormat.detect(value)


def test_detect_reads_the_constants_at_each_call(monkeypatch):
    monkeypatch.setattr(LipFormat, "NONE", "nothing")
    assert LipFormat.detect("") == "nothing"


# --- reading the face data file -------------------------------------------------------

BOXES = [(10, 20, 110, 140), (0, 0, 4, 4), (5, 6, 7, 8)]


@pytest.fixture(scope="module")
def masks():
    return [mask_jpeg(100, 120, (10, 10, 50, 50)), b"", mask_jpeg(2, 2)]


@pytest.mark.parametrize("form", ["uint8", "bytes"])
def test_reads_path_and_buffer_into_equal_records(tmp_path, masks, form):
    if form == "bytes":  # byte strings end at the first NUL: use NUL-free payloads
        masks = [b"jpeg one", b"", b"three"]
    path = write_face_data(tmp_path / "face.h5", BOXES, masks, (640, 360), mask_form=form)
    from_path = load_video_inference_data(str(path))
    from_buffer = load_video_inference_data(io.BytesIO(path.read_bytes()))
    assert from_path == from_buffer
    assert isinstance(from_path, VideoInferenceData)
    assert from_path.face_coords == [BoundingBox(*row) for row in BOXES]
    assert all(type(v) is int for box in from_path.face_coords
               for v in (box.x1, box.y1, box.x2, box.y2))
    assert from_path.face_masks == masks  # the empty mask keeps its frame position
    assert all(type(m) is bytes for m in from_path.face_masks)
    assert from_path.frame_wh == (640, 360)
    assert all(type(v) is int for v in from_path.frame_wh)


def test_box_row_gives_the_face_region():
    data = load_video_inference_data(io.BytesIO(face_data_bytes([(10, 20, 110, 140)], [b""])))
    box = data.face_coords[0]
    assert (box.x2 - box.x1, box.y2 - box.y1, box.x1, box.y1) == (100, 120, 10, 20)


@pytest.mark.parametrize("frame_wh, expected", [
    ((640, 360, 3), (640, 360)),              # further elements are ignored
    (np.array([64.9, 32.2]), (64, 32)),      # converted with int()
    (np.array([100, 50], np.uint16), (100, 50)),
])
def test_frame_wh_takes_the_first_two_elements_as_integers(frame_wh, expected):
    data = load_video_inference_data(io.BytesIO(face_data_bytes(BOXES[:1], [b""], frame_wh)))
    assert data.frame_wh == expected


@pytest.mark.parametrize("dtype, rows", [
    ("uint16", [(0, 0, 65535, 65535)]),
    ("int32", [(-5, -6, 7, 8)]),
    ("int64", [(-2**63, 2**63 - 1, -1, 0)]),
])
def test_box_values_are_kept_as_stored(dtype, rows):
    data = load_video_inference_data(
        io.BytesIO(face_data_bytes(rows, [b""], coords_dtype=dtype)))
    assert data.face_coords == [BoundingBox(*row) for row in rows]


def test_empty_face_data_gives_empty_lists():
    data = load_video_inference_data(io.BytesIO(face_data_bytes([], [])))
    assert data == VideoInferenceData([], [], (64, 64))


def test_buffer_is_read_whole_whatever_its_position():
    class Buffer(io.BytesIO):
        pass

    buffer = Buffer(face_data_bytes(BOXES, [b"", b"", b""]))
    buffer.seek(100)
    assert len(load_video_inference_data(buffer).face_coords) == 3


def test_accepts_path_like(tmp_path):
    path = write_face_data(tmp_path / "face.h5", BOXES, [b"", b"", b""])
    assert len(load_video_inference_data(path).face_coords) == 3


@pytest.mark.parametrize("build, error", [
    (dict(omit=["frame_wh"]), KeyError),
    (dict(omit=["face_coords"]), KeyError),
    (dict(omit=["face_masks"]), KeyError),
    (dict(frame_wh=(64,)), IndexError),
    (dict(boxes=[(1, 2, 3, 4, 5)]), TypeError),  # a row of other than four values
    (dict(boxes=[(1, 2, 3)]), TypeError),
])
def test_malformed_file_raises_and_releases_the_file(tmp_path, build, error):
    args = dict(boxes=BOXES[:1], masks=[b""], frame_wh=(64, 64))
    args.update(build)
    path = tmp_path / "face.h5"
    write_face_data(path, args.pop("boxes"), args.pop("masks"), args.pop("frame_wh"), **args)
    with pytest.raises(error):
        load_video_inference_data(str(path))
    # The handle is gone: the file can be opened for writing again.
    with h5py.File(path, "a") as f:
        f.attrs["touched"] = 1


def test_missing_file_and_non_hdf5_data(tmp_path):
    with pytest.raises(FileNotFoundError):
        load_video_inference_data(str(tmp_path / "missing.h5"))
    (tmp_path / "junk.h5").write_bytes(b"not an hdf5 file" * 100)
    with pytest.raises(OSError):
        load_video_inference_data(str(tmp_path / "junk.h5"))
    for junk in (b"", b"\x89HDF\r\n\x1a\n" + b"\0" * 64, b"x" * 1000):
        with pytest.raises(OSError):
            load_video_inference_data(io.BytesIO(junk))
    with pytest.raises(ValueError, match="embedded null byte"):
        load_video_inference_data("face\0.h5")


def test_truncated_file_raises_an_error(tmp_path):
    data = face_data_bytes(BOXES, [b"", b"", b""])
    for cut in (len(data) // 4, len(data) // 2, len(data) - 10):
        with pytest.raises(Exception) as err:
            load_video_inference_data(io.BytesIO(data[:cut]))
        assert isinstance(err.value, (OSError, KeyError, IndexError, TypeError, ValueError))


# --- files as other writers leave them: read exactly from a path and from a stream --------

SOURCES = ["path", "BytesIO"]


def source(path, kind):
    return str(path) if kind == "path" else io.BytesIO(path.read_bytes())


@pytest.mark.parametrize("kind", SOURCES)
def test_signed_byte_masks_come_back_as_stored(tmp_path, kind):
    masks = [mask_jpeg(16, 16, (2, 3, 10, 12)), b"", mask_jpeg(24, 8, (20, 0, 24, 8))]
    assert masks[0][:2] == b"\xff\xd8"  # bytes a signed-to-unsigned conversion would zero
    signed = write_face_data(tmp_path / "int8.h5", BOXES, masks, mask_form="int8")
    unsigned = write_face_data(tmp_path / "uint8.h5", BOXES, masks)
    assert load_video_inference_data(source(signed, kind)).face_masks == masks
    assert (compute_mask_bbox(source(signed, kind), 64, 64, 0)
            == compute_mask_bbox(str(unsigned), 64, 64, 0))


@pytest.mark.parametrize("kind", SOURCES)
def test_unsigned_64_bit_values_come_back_as_h5py_reads_them(tmp_path, kind):
    rows = [(2**64 - 1,) * 4,  # a "no face" row of -1 written through an unsigned array
            (0, 2**63, 2**63 - 1, 1)]
    path = write_face_data(tmp_path / "u64.h5", rows, [b"", b""],
                           np.array([2**64 - 1, 2**32], np.uint64), coords_dtype="uint64")
    with h5py.File(path, "r") as f:
        h5py_rows = f["face_coords"][()].tolist()
        h5py_wh = tuple(int(v) for v in f.attrs["frame_wh"])
    data = load_video_inference_data(source(path, kind))
    assert [[b.x1, b.y1, b.x2, b.y2] for b in data.face_coords] == h5py_rows
    assert h5py_rows == [list(r) for r in rows]
    assert data.frame_wh == h5py_wh


@pytest.mark.parametrize("n_frames, every, storage", [
    (180_000, 250, {}),
    # One chunk larger than HDF5's chunk cache: each element read must not decode it anew.
    (70_000, 250, dict(chunks=(70_000,), compression="gzip")),
    (100_000, None, {}),
], ids=["sparse masks", "sparse masks in one large chunk", "no masks"])
def test_long_recording_is_read_whole(tmp_path, n_frames, every, storage):
    mask = mask_jpeg(16, 16, (2, 3, 10, 12))
    path = long_recording(tmp_path / "long.h5", n_frames, mask, every, **storage)
    one = write_face_data(tmp_path / "one.h5", [(0, 0, 16, 16)], [mask])
    masks = [mask if every and i % every == 0 else b"" for i in range(n_frames)]
    boxes = [(i, i + 1, i + 2, i + 3) for i in range(n_frames)]
    for kind in SOURCES:
        data = load_video_inference_data(source(path, kind))
        assert data.face_masks == masks
        assert [(b.x1, b.y1, b.x2, b.y2) for b in data.face_coords] == boxes
        if every:
            assert (compute_mask_bbox(source(path, kind), 64, 64, 0)
                    == compute_mask_bbox(str(one), 64, 64, 0))
        else:
            with pytest.raises(RuntimeError, match="^No non-zero mask pixels found$"):
                compute_mask_bbox(source(path, kind), 64, 64, 0)


def write_with(path, libver="earliest", coords=None, masks=None):
    """Three frames with every mask byte value, the datasets made with the given
    create_dataset keyword arguments."""
    with h5py.File(path, "w", libver=libver) as f:
        f.attrs["frame_wh"] = np.asarray((64, 64))
        f.create_dataset("face_coords", data=np.asarray(BOXES, ">i2"), **(coords or {}))
        dset = f.create_dataset("face_masks", (3,), dtype=h5py.vlen_dtype(np.uint8),
                                **(masks or {}))
        dset[0] = np.arange(256, dtype=np.uint8)
        dset[2] = np.zeros(5, np.uint8)
        f.create_group("extra").attrs["ignored"] = 1
    return path


@pytest.mark.parametrize("layout", [
    dict(),
    dict(libver="latest"),  # newest format, no filter
    dict(libver="v110", coords=dict(compression="gzip"), masks=dict(compression="gzip")),
    dict(coords=dict(chunks=(1, 4), shuffle=True, fletcher32=True),
         masks=dict(chunks=(1,), compression="gzip", compression_opts=9)),
    dict(coords=dict(scaleoffset=0), masks=dict(maxshape=(None,))),
    dict(coords=dict(compression="szip")),
], ids=["default", "latest", "v110 gzip", "tiny chunks", "scaleoffset", "szip"])
def test_layouts_and_filters_read_exactly(tmp_path, layout):
    data = load_video_inference_data(str(write_with(tmp_path / "f.h5", **layout)))
    assert data.face_coords == [BoundingBox(*row) for row in BOXES]
    assert data.face_masks == [bytes(range(256)), b"", bytes(5)]


@pytest.mark.skipif(h5py.version.hdf5_version_tuple < (2, 0, 0),
                    reason="only HDF5 2.0 writes this layout")
def test_hdf5_2_chunk_layout_is_refused_by_name(tmp_path):
    path = write_with(tmp_path / "f.h5", "latest", masks=dict(compression="gzip"))
    for kind in SOURCES:
        for read in (load_video_inference_data, lambda s: compute_mask_bbox(s, 64, 64)):
            with pytest.raises(RuntimeError, match=r"^dataset 'face_masks' needs a newer data "
                               r"layout than HDF5 1\.\d+ reads \(HDF5 2\.0's chunk layout"):
                read(source(path, kind))


@pytest.mark.parametrize("dtype", [h5py.vlen_dtype(np.int16), h5py.vlen_dtype(np.float32), "S4"])
def test_masks_of_another_element_type_are_refused(tmp_path, dtype):
    path = tmp_path / "f.h5"
    with h5py.File(path, "w") as f:
        f.attrs["frame_wh"] = np.asarray((64, 64))
        f["face_coords"] = np.zeros((1, 4), np.int32)
        f.create_dataset("face_masks", (1,), dtype=dtype)
    for read in (load_video_inference_data, lambda s: compute_mask_bbox(s, 64, 64)):
        with pytest.raises(RuntimeError, match="^dataset 'face_masks' does not hold "
                                               "variable-length bytes$"):
            read(str(path))


def test_module_exports():
    for name in ("BoundingBox", "VideoInferenceData", "LipFormat", "load_video_inference_data",
                 "VideoData"):
        assert hasattr(framiq, name)
