"""VideoData compositing: the mask cache, the blend and the scale back to native size,
also from several threads at once on one store."""
import io
import random
import threading
import time

import numpy as np
import pytest

import blob_archive as ba
from fixtures.facedata import face_data_bytes, mask_jpeg, uniform_face_data
from fixtures.framestore import (FakeReader, NoisyLips, Recorder, frame_value, made_natively, make_store,
                                 run_threads)
from fixtures.videos import make_video
from velatrix.engine import framiq, quillon, tessaro

BOX = (16, 8, 48, 40)        # a 32 x 32 face region in a 64 x 48 frame
REGION = (8, 8, 24, 24)      # the white part of each mask, in box coordinates
LIP = 77


def face_data(n=6, frame_wh=(64, 48), box=BOX, region=REGION):
    return io.BytesIO(uniform_face_data(n, box, frame_wh, region))


class SolidLips(FakeReader):
    """Lip frames of one colour per flat index, shared like a reader's cache."""

    def __init__(self, n=60, size=16):
        super().__init__(n, size, size, shared=True)


@pytest.fixture(scope="module")
def recorded_video(tmp_path_factory):
    return make_video(tmp_path_factory.mktemp("videos") / "rec.mp4", 6, 64, 48)


@pytest.fixture
def decodes(monkeypatch):
    recorder = Recorder(framiq.decode_jpeg)
    monkeypatch.setattr(framiq, "decode_jpeg", recorder)
    return recorder


# --- pixels ---------------------------------------------------------------------------

def test_lip_frame_inside_the_mask_recorded_frame_outside(recorded_video):
    lips = FakeReader(n=12, width=20, height=20)  # another size than the box: fitted
    store = make_store(original_frame_reader=quillon.MP4VideoReader(str(recorded_video)),
                       framiq_path=face_data(), avatar_reader=lips)
    for frame_idx, cluster in ((0, 0), (3, 1), (5, 1)):
        recorded = store.get_original_frame(frame_idx)
        blended = store.get_blended_frame(frame_idx, cluster, 2)
        assert blended.shape == (48, 64, 3) and blended.dtype == np.uint8
        x1, y1 = BOX[:2]
        inside = blended[y1 + REGION[1] + 3:y1 + REGION[3] - 3, x1 + REGION[0] + 3:x1 + REGION[2] - 3]
        assert np.abs(inside.astype(int) - frame_value(frame_idx * 2 + cluster)).max() <= 2
        outside = np.ones((48, 64), bool)
        outside[y1 + REGION[1] - 3:y1 + REGION[3] + 3, x1 + REGION[0] - 3:x1 + REGION[2] + 3] = False
        assert np.array_equal(blended[outside], recorded[outside])


def test_writeable_frame_is_blended_in_place():
    recorded = FakeReader(shared=True)
    store = make_store(original_frame_reader=recorded, framiq_path=face_data(),
                       avatar_reader=SolidLips())
    blended = store.get_blended_frame(2, 1, 3)
    assert blended is recorded._cache[2]


def test_read_only_frame_is_copied_and_left_alone():
    recorded = FakeReader(shared=True, read_only=True)
    store = make_store(original_frame_reader=recorded, framiq_path=face_data(),
                       avatar_reader=SolidLips())
    blended = store.get_blended_frame(2, 1, 3)
    original = recorded._cache[2]
    assert blended is not original and blended.flags.writeable and blended.flags.c_contiguous
    assert (original == frame_value(2)).all()
    assert blended[BOX[1] + 16, BOX[0] + 16, 0] == frame_value(7)


def test_read_only_strided_frame_is_copied_whole(monkeypatch):
    # A read-only view with negative and non-unit strides, as a decoder might hand out.
    values = np.arange(96 * 64 * 3) % 251
    base = values.astype(np.uint8).reshape(96, 64, 3)[::-2, :, ::-1]
    base.flags.writeable = False
    reader = FakeReader()
    reader.get = lambda i: base
    store = make_store(original_frame_reader=reader, framiq_path=face_data(),
                       avatar_reader=SolidLips())
    blend = Recorder()
    monkeypatch.setattr(framiq, "blend_face_region", blend)
    frame = store.get_blended_frame(0, 0, 1)
    assert frame.flags.c_contiguous and np.array_equal(frame, base)


# --- size check -----------------------------------------------------------------------

@pytest.mark.parametrize("mask, box, numbers", [
    (mask_jpeg(100, 120), (10, 20, 110, 141), (100, 100, 120, 121)),
    (mask_jpeg(101, 120), (10, 20, 110, 140), (101, 100, 120, 120)),
    (b"", (10, 20, 110, 140), (0, 100, 0, 120)),
])
def test_mask_and_box_of_other_sizes(mask, box, numbers, monkeypatch):
    blend = Recorder()
    monkeypatch.setattr(framiq, "blend_face_region", blend)
    data = io.BytesIO(face_data_bytes([box], [mask], (200, 200)))
    store = make_store(original_frame_reader=FakeReader(1, 200, 200), framiq_path=data,
                       avatar_reader=SolidLips())
    with pytest.raises(RuntimeError) as err:
        store.get_blended_frame(0, 0, 1)
    assert str(err.value) == (
        "Mask size does not match face region size: {} != {} or {} != {}".format(*numbers))
    assert blend.calls == []
    store._original_frame_reader = FakeReader(1, 200, 200)
    assert store.get_original_frame(0).shape == (200, 200, 3)  # still usable


def test_empty_mask_with_empty_box_blends_a_region_of_size_zero(monkeypatch):
    blend = Recorder()
    monkeypatch.setattr(framiq, "blend_face_region", blend)
    data = io.BytesIO(face_data_bytes([(5, 6, 5, 6)], [b""], (64, 48)))
    lips = SolidLips()
    store = make_store(original_frame_reader=FakeReader(1), framiq_path=data, avatar_reader=lips)
    frame = store.get_blended_frame(0, 0, 1)
    (args, kwargs), = blend.calls
    assert args[0] is frame and args[1:5] == (5, 6, 0, 0) and kwargs == {}
    assert args[5] is lips._cache[0] and args[6].shape == (0, 0, 3)


# --- mask cache -----------------------------------------------------------------------

def test_same_frame_decodes_its_mask_once(decodes):
    store = make_store(original_frame_reader=FakeReader(), framiq_path=face_data(10),
                       avatar_reader=SolidLips())
    store.get_blended_frame(5, 0, 2)
    first = store._cached_mask
    store.get_blended_frame(5, 1, 2)
    assert len(decodes.calls) == 1 and store._cached_mask is first
    assert store._get_mask(5) is first
    store.get_blended_frame(6, 0, 2)
    store.get_blended_frame(5, 0, 2)
    assert len(decodes.calls) == 3 and store._cached_mask_idx == 5


def test_negative_index_is_a_key_of_its_own(decodes):
    store = make_store(original_frame_reader=FakeReader(), framiq_path=face_data(10))
    last = store._get_mask(-1)
    assert store._cached_mask_idx == -1 and last.shape == (32, 32, 3)
    assert np.array_equal(store._get_mask(9), last)
    assert len(decodes.calls) == 2 and store._cached_mask_idx == 9


@pytest.mark.parametrize("framiq_path", ["", "no masks"])
def test_no_masks_give_a_new_empty_mask_each_time(framiq_path, decodes):
    data = io.BytesIO(face_data_bytes([], [])) if framiq_path else ""
    store = make_store(original_frame_reader=FakeReader(), framiq_path=data)
    a, b = store._get_mask(0), store._get_mask(0)
    assert a.shape == b.shape == (0, 0, 3) and a.dtype == np.uint8 and a is not b
    assert (store._cached_mask_idx, store._cached_mask) == (-1, None) and decodes.calls == []


def test_failures_leave_the_cache_and_the_lock_as_they_were(monkeypatch):
    store = make_store(original_frame_reader=FakeReader(), framiq_path=face_data(3))
    kept = store._get_mask(1)
    with pytest.raises(IndexError):
        store._get_mask(3)
    monkeypatch.setattr(framiq, "decode_jpeg",
                        lambda data: (_ for _ in ()).throw(ValueError("bad JPEG")))
    with pytest.raises(ValueError, match="bad JPEG"):
        store._get_mask(2)
    assert (store._cached_mask_idx, store._cached_mask) == (1, kept)
    assert not store._mask_lock.locked()


# --- errors before the blend ----------------------------------------------------------

def test_errors_before_anything_is_blended(monkeypatch):
    blend = Recorder()
    monkeypatch.setattr(framiq, "blend_face_region", blend)
    no_lips = make_store(original_frame_reader=FakeReader(), framiq_path=face_data(3))
    with pytest.raises(RuntimeError, match="^Avatar reader not initialized$"):
        no_lips.get_blended_frame(0, 0, 1)
    no_data = make_store(original_frame_reader=FakeReader(), avatar_reader=SolidLips())
    with pytest.raises(RuntimeError):
        no_data.get_blended_frame(0, 0, 1)
    past_boxes = make_store(original_frame_reader=FakeReader(), framiq_path=face_data(3),
                            avatar_reader=SolidLips())
    with pytest.raises(IndexError):
        past_boxes.get_blended_frame(5, 0, 1)
    with pytest.raises(IndexError, match="out of range"):
        past_boxes.get_blended_frame(20, 0, 1)  # the recorded-frame reader's own error
    with pytest.raises(TypeError, match="cluster_idx"):
        past_boxes.get_blended_frame(0, "0", 1)
    assert blend.calls == []
    monkeypatch.undo()
    assert past_boxes.get_blended_frame(1.9, 1.2, 2.0)[BOX[1] + 16, BOX[0] + 16, 0] == frame_value(3)


# --- native size ----------------------------------------------------------------------

@pytest.mark.parametrize("frame_wh, native, expected", [
    ((64, 36), (128, 72), (128, 72)),     # blended small, returned at native size
    ((128, 72), (64, 36), (128, 72)),     # never scaled down
    ((128, 36), (64, 72), (64, 72)),      # smaller in one dimension: full native size
    ((64, 36), None, (64, 36)),           # no _width on the reader
    ((64, 36), (0, 72), (64, 36)),        # a native width of 0
])
def test_scaled_back_to_the_readers_native_size(frame_wh, native, expected):
    width, height = native or (128, 72)
    reader = FakeReader(4, width or 128, height, native=native is not None)
    if native is not None:
        reader._width, reader._height = native
    box = (4, 4, 20, 20)
    store = make_store(original_frame_reader=reader,
                       framiq_path=io.BytesIO(uniform_face_data(4, box, frame_wh)),
                       avatar_reader=SolidLips())
    assert store.get_blended_frame(1, 0, 1).shape == (expected[1], expected[0], 3)


def test_mp4_reader_end_to_end_upscale(recorded_video):
    store = make_store(original_frame_reader=quillon.MP4VideoReader(str(recorded_video)),
                       framiq_path=face_data(6, (32, 24), (4, 4, 20, 20), (0, 0, 16, 16)),
                       avatar_reader=SolidLips())
    assert store.get_original_frame(0).shape == (24, 32, 3)
    assert store.get_blended_frame(0, 0, 1).shape == (48, 64, 3)


def test_stored_frames_keep_their_size(monkeypatch):
    frames = [np.full((24, 32, 3), i, np.uint8) for i in range(3)]
    monkeypatch.setattr(framiq, "iter_video_frames", lambda *a: iter(frames))
    store = make_store(video_path="clip.bin",
                       framiq_path=face_data(3, (32, 24), (4, 4, 20, 20), (0, 0, 16, 16)),
                       avatar_reader=SolidLips())
    assert store.get_blended_frame(2, 0, 1).shape == (24, 32, 3)


# --- several threads on one store -----------------------------------------------------

def test_concurrent_blends_on_one_store(recorded_video, monkeypatch):
    masks = [mask_jpeg(32, 32, (2 * i, 2 * i, 32 - 2 * i, 32 - 2 * i)) for i in range(6)]
    data = face_data_bytes([BOX] * 6, masks, (64, 48))
    lips = SolidLips(n=6 * 4)
    recorded = quillon.MP4VideoReader(str(recorded_video))
    store = make_store(original_frame_reader=recorded, framiq_path=io.BytesIO(data),
                       avatar_reader=lips)
    jobs = [(f, c) for f in range(6) for c in range(4)]
    expected = {job: store.get_blended_frame(job[0], job[1], 4).copy() for job in jobs}
    shared_lips = {k: v.copy() for k, v in lips._cache.items()}
    wrong = []

    def work(seed):
        rng = random.Random(seed)
        for _ in range(40):
            job = rng.choice(jobs)
            if not np.array_equal(store.get_blended_frame(job[0], job[1], 4), expected[job]):
                wrong.append(job)

    # The store's own blend, natively.
    assert run_threads(work, 8) == []
    assert wrong == []

    real_decode = framiq.decode_jpeg
    overlap = []

    def slow_decode(data):
        # The lock spans the decode; a short sleep lets other threads pile up on it.
        overlap.append(store._mask_lock.locked())
        time.sleep(0.001)
        return real_decode(data)

    # Step by step through the named functions.
    monkeypatch.setattr(framiq, "decode_jpeg", slow_decode)
    assert run_threads(work, 8) == []
    assert wrong == []
    assert overlap and all(overlap)
    # Nothing shared was written: the lip reader's cached frames are as they were.
    assert all(np.array_equal(lips._cache[k], v) for k, v in shared_lips.items())
    assert not store._mask_lock.locked()


# --- the store's own blend, natively ------------------------------------------------

def _by_name(monkeypatch):
    # A replaced engine function makes the store take every step by name.
    original = framiq.blend_face_region
    monkeypatch.setattr(framiq, "blend_face_region", lambda *args: original(*args))


def _graded_masks(n, w, h):
    return [mask_jpeg(w, h, (i % 3, i % 4, w - 2 - i % 5, h - 1 - i % 2)) for i in range(n)]


@pytest.mark.parametrize("frame_wh, box", [
    ((64, 48), BOX),                   # face data at the recorded size
    ((40, 30), (10, 6, 30, 26)),       # smaller: resized, blended, scaled back up
    ((96, 72), (20, 12, 60, 52)),      # larger: blended there, never scaled down
    ((64, 48), (50, 30, 80, 60)),      # a box partly outside the frame
    ((64, 48), (-6, -4, 20, 22)),
])
def test_own_blend_is_bit_identical_to_the_named_steps(recorded_video, monkeypatch, frame_wh, box):
    w, h = box[2] - box[0], box[3] - box[1]
    data = face_data_bytes([box] * 6, _graded_masks(6, w, h), frame_wh)
    order = [0, 1, 1, 4, -1, 5, 2, 2, 0, 3]

    def run():
        store = make_store(original_frame_reader=quillon.MP4VideoReader(str(recorded_video)),
                           framiq_path=io.BytesIO(data), avatar_reader=NoisyLips(n=18, width=21, height=19))
        out = []
        for i in order:
            frame = store.get_blended_frame(i, i % 3, 3)
            out.append((frame, store._cached_mask_idx, store._cached_mask.copy()))
        return out

    native = run()
    _by_name(monkeypatch)
    named = run()
    assert all(made_natively(f) for f, _, _ in native)
    assert not any(made_natively(f) for f, _, _ in named)
    for (a, a_idx, a_mask), (b, b_idx, b_mask) in zip(native, named):
        assert a.shape == b.shape and np.array_equal(a, b)
        assert a.flags.writeable and a.flags.c_contiguous
        assert a_idx == b_idx and np.array_equal(a_mask, b_mask)


def test_own_blend_keeps_the_mask_cache(recorded_video):
    store = make_store(original_frame_reader=quillon.MP4VideoReader(str(recorded_video)),
                       framiq_path=face_data(6), avatar_reader=SolidLips())
    assert made_natively(store.get_blended_frame(2, 0, 2))
    first = store._cached_mask
    assert store._cached_mask_idx == 2 and first.shape == (32, 32, 3)
    assert store._get_mask(2) is first  # the mask decoded with the blend is the cached one
    assert made_natively(store.get_blended_frame(2, 1, 2)) and store._cached_mask is first
    assert not store._mask_lock.locked()


@pytest.mark.parametrize("case", ["mask size", "frame past the video", "truncated mask",
                                  "closed reader"])
def test_own_blend_errors_are_those_of_the_named_steps(recorded_video, monkeypatch, case):
    masks = [mask_jpeg(32, 32)] * 7
    if case == "mask size":
        masks[3] = mask_jpeg(30, 32)
    if case == "truncated mask":
        masks[3] = masks[3][: len(masks[3]) // 2]
    data = face_data_bytes([BOX] * 7, masks, (64, 48))
    index = 6 if case == "frame past the video" else 3

    def attempt():
        store = make_store(original_frame_reader=quillon.MP4VideoReader(str(recorded_video)),
                           framiq_path=io.BytesIO(data), avatar_reader=SolidLips(n=14))
        store.get_blended_frame(1, 0, 2)
        if case == "closed reader":
            store._original_frame_reader.close()
        with pytest.raises(Exception) as err:
            store.get_blended_frame(index, 1, 2)
        assert not store._mask_lock.locked()
        return type(err.value), str(err.value), store._cached_mask_idx

    native = attempt()
    _by_name(monkeypatch)
    assert native == attempt()



class FailingLips(SolidLips):
    """Lip frames from an archive that cannot be read."""

    def get(self, index):
        super().get(index)
        raise OSError(5, "Input/output error", "lips.bin")


@pytest.fixture(scope="module")
def lip_archive(tmp_path_factory):
    """An archive of 60 lip frames of 16 x 16 for tessaro's own reader."""
    images = [np.full((16, 16, 3), frame_value(i), np.uint8) for i in range(60)]
    path = tmp_path_factory.mktemp("lips") / "lips.bin"
    ba.write_archive(path, ba.build_archive(ba.encode_images(images, "webp", lossless=True), 16, 16))
    return str(path)


RECORDED_ERROR = (IndexError, "Frame index 6 out of range [0, 10)")


@pytest.mark.parametrize("lips, recorded_fails, lips_fail, error", [
    ("python", True, True, RECORDED_ERROR),   # the recorded frame's error comes first
    ("python", True, False, RECORDED_ERROR),
    ("python", False, True, (OSError, "[Errno 5] Input/output error: 'lips.bin'")),
    ("tessaro", True, True, RECORDED_ERROR),
    ("tessaro", True, False, RECORDED_ERROR),
    ("tessaro", False, True, (RuntimeError, None)),  # a closed reader
    ("tessaro", False, False, None),
])
def test_own_blend_fails_in_the_order_of_the_named_steps(recorded_video, lip_archive, monkeypatch, lips,
                                                          recorded_fails, lips_fail, error):
    # The reader says 10 frames; the video holds 6, so frame 6 fails while it is decoded.
    index = 6 if recorded_fails else 2

    def attempt():
        if lips == "python":
            reader = (FailingLips if lips_fail else SolidLips)()
        else:
            reader = tessaro.BlobReader(lip_archive, decoder="webp")
            if lips_fail:
                reader.close()
        store = make_store(original_frame_reader=quillon.MP4VideoReader(str(recorded_video), frame_count=10),
                           framiq_path=face_data(10), avatar_reader=reader)
        try:
            frame = store.get_blended_frame(index, 1, 2)
            return made_natively(frame), frame.tobytes(), store._cached_mask_idx
        except Exception as e:  # noqa: BLE001 - compared between the two ways
            return type(e), str(e), getattr(reader, "gets", None), store._cached_mask_idx

    native = attempt()
    if error is None:
        assert native[0] is True
    else:
        assert native[0] is error[0] and native[1] == (error[1] or native[1])
    _by_name(monkeypatch)
    named = attempt()
    assert named[1:] == native[1:] and named[0] == (False if error is None else error[0])


@pytest.mark.parametrize("recorded_fails", [True, False])
def test_own_blend_with_a_mask_of_another_size_fails_as_the_named_steps(recorded_video, lip_archive, monkeypatch,
                                                                      recorded_fails):
    # A mask JPEG of another size than the box is decoded by name and kept: a recorded
    # frame that fails comes first and leaves the cache as it was.
    index = 6 if recorded_fails else 2

    def attempt():
        masks = io.BytesIO(face_data_bytes([BOX] * 10, [mask_jpeg(16, 16, None)] * 10, (64, 48)))
        store = make_store(original_frame_reader=quillon.MP4VideoReader(str(recorded_video), frame_count=10),
                           framiq_path=masks, avatar_reader=tessaro.BlobReader(lip_archive, decoder="webp"))
        with pytest.raises(Exception) as failed:
            store.get_blended_frame(index, 1, 2)
        return failed.type, str(failed.value), store._cached_mask_idx

    native = attempt()
    assert native[:2] == RECORDED_ERROR if recorded_fails else native[0] is RuntimeError
    _by_name(monkeypatch)
    assert attempt() == native


class WatchedMaskLock:
    """A store's mask lock that notes, for each hold, where the recorded video's decoder
    stood when it was taken and when it was released."""

    def __init__(self, recorded):
        self._lock, self._recorded, self.holds = threading.Lock(), recorded, []

    def acquire(self, *args):
        taken = self._lock.acquire(*args)
        self._taken_at = self._recorded._current_frame_idx
        return taken

    def release(self):
        self.holds.append((self._taken_at, self._recorded._current_frame_idx))
        self._lock.release()


# lips: whose lip frames (tessaro's own are read before the recorded frame);
# mask: the frame's mask (one of another size is decoded by name, then refused)
@pytest.mark.parametrize("lips", ["python", "tessaro"])
@pytest.mark.parametrize("mask, by_name, error", [
    ((32, 32), False, None),
    ((16, 16), False, RuntimeError),
    ((16, 16), True, RuntimeError),
])
def test_the_mask_lock_is_never_held_while_the_recorded_frame_is_read(recorded_video, lip_archive, monkeypatch,
                                                                      lips, mask, by_name, error):
    if by_name:
        _by_name(monkeypatch)
    recorded = quillon.MP4VideoReader(str(recorded_video))
    reader = SolidLips() if lips == "python" else tessaro.BlobReader(lip_archive, decoder="webp")
    data = face_data_bytes([BOX] * 6, [mask_jpeg(*mask, None)] * 6, (64, 48))
    store = make_store(original_frame_reader=recorded, framiq_path=io.BytesIO(data), avatar_reader=reader)
    store._mask_lock = lock = WatchedMaskLock(recorded)
    try:
        store.get_blended_frame(2, 1, 2)
    except Exception as e:  # noqa: BLE001 - the holds are what is tested
        assert type(e) is error
    else:
        assert error is None
    assert recorded._current_frame_idx == 2  # the frame was read ...
    assert lock.holds and all(taken == released for taken, released in lock.holds)  # ... outside every hold
    assert not lock._lock.locked()


def _calling(owner, name, calls):
    original = getattr(owner, name)

    def replaced(*args):
        calls.append(name)
        return original(*args)
    return replaced


@pytest.mark.parametrize("where, name", [
    ("MP4VideoReader", "get"),
    ("VideoData", "get_original_frame"),
    ("VideoData", "get_avatar_frame"),
    ("VideoData", "_get_mask"),
    ("store", "get_original_frame"),
    ("store", "_get_mask"),
    ("framiq", "decode_jpeg"),
    ("framiq", "resize_image"),
    ("framiq", "blend_face_region"),
])
def test_replaced_parts_are_called_and_give_the_same_frames(recorded_video, monkeypatch, where, name):
    # Face data at half the recorded size: read, resized, blended, scaled back up.
    def frames(replace):
        store = make_store(original_frame_reader=quillon.MP4VideoReader(str(recorded_video)),
                           framiq_path=face_data(6, (32, 24), (4, 4, 20, 20), (0, 0, 16, 16)),
                           avatar_reader=NoisyLips(n=12, width=18, height=14))
        owner = {"MP4VideoReader": quillon.MP4VideoReader, "VideoData": framiq.VideoData,
                 "framiq": framiq, "store": store}[where]
        if replace:
            monkeypatch.setattr(owner, name, _calling(owner, name, calls))
        return [store.get_blended_frame(i, i % 2, 2) for i in (0, 3, 3, 5)]

    calls = []
    native = frames(False)
    assert all(made_natively(f) for f in native) and calls == [] and framiq._blend_fallback() is None
    replaced = frames(True)
    assert name in calls and not any(made_natively(f) for f in replaced)
    owner_name = {"store": "VideoData"}.get(where, where)
    assert framiq._blend_fallback() == f"{owner_name}.{name} is replaced"
    for a, b in zip(native, replaced):
        assert a.shape == b.shape == (48, 64, 3) and np.array_equal(a, b)


# --- why a blend goes by name -------------------------------------------------------

class FaceDataSeen:
    """A store's face data record seen through `frame_wh`, which gives the record's
    own frame size to `change` and hands on what it returns (or raises)."""

    def __init__(self, record, change):
        self._record, self._change = record, change

    def __getattr__(self, name):
        return getattr(self._record, name)

    @property
    def frame_wh(self):
        return self._change(self._record.frame_wh)


class ReversedLips(SolidLips):
    """Lip frames as views with a negative stride, which the pixel work does not take."""

    def get(self, index):
        return super().get(index)[:, ::-1]


def _unpacked_mask(store):
    store._cached_mask = np.asfortranarray(store._get_mask(2))
    store._cached_mask_idx = 2


def _replace_blend(store):
    store.get_blended_frame = lambda *args: None


NOT_MP4 = "the recorded-frame reader is not an MP4VideoReader"
READ_RAISED = "a read of the store raised"


# case: the store's change, the frame, whether to blend for an output (its resize), why
@pytest.mark.parametrize("change, index, output, reason", [
    (None, 2, None, None),
    (None, -1, None, None),
    (None, 6, None, "the frame index is outside the recorded video"),
    (None, -7, None, "the frame index is outside the recorded video"),
    (lambda s: setattr(s, "_original_frame_reader", FakeReader(6)), 2, None, NOT_MP4),
    (lambda s: setattr(s, "_original_frame_reader", None), 2, None, "no recorded-frame reader"),
    (lambda s: s._original_frame_reader.close(), 2, None, "the recorded-frame reader is closed"),
    (lambda s: setattr(s, "_data", None), 2, None, "no face data"),
    (lambda s: delattr(s, "_data"), 2, None, READ_RAISED),
    (lambda s: setattr(s, "_data", FaceDataSeen(s._data, lambda wh: (0, 48))), 2, None,
     "the face data's frame size is not two positive ints"),
    (lambda s: setattr(s, "_data", FaceDataSeen(s._data, lambda wh: (64.0, 48))), 2, None,
     "the face data's frame size is not two positive ints"),
    (lambda s: setattr(s, "_data", FaceDataSeen(s._data, lambda wh: (*wh, 1))), 2, None, READ_RAISED),
    (lambda s: setattr(s, "_avatar_reader", ReversedLips()), 2, None,
     "the face box or the lip frame is not one the pixel work takes"),
    (_unpacked_mask, 2, None, "the mask is not a packed uint8 image"),
    (None, 2, "own", None),
    (None, 2, "other", None),  # blended natively at the recorded size: the caller scales
    # Refused by the gate: blended by name at once, not left to a second call that gates again.
    (lambda s: setattr(s, "_original_frame_reader", FakeReader(6)), 2, "own", NOT_MP4),
    (_replace_blend, 2, "own", "VideoData.get_blended_frame is replaced"),
])
def test_the_blend_says_why_it_went_by_name(recorded_video, change, index, output, reason):
    def store(reader):
        return make_store(original_frame_reader=reader, framiq_path=face_data(6), avatar_reader=SolidLips())

    # Each blend sets the reason: one that goes by name comes first.
    store(FakeReader(6)).get_blended_frame(0, 0, 2)
    assert framiq._blend_fallback() == NOT_MP4
    tested = store(quillon.MP4VideoReader(str(recorded_video)))
    if change:
        change(tested)
    try:
        if output:
            resize = framiq.resize_image if output == "own" else (lambda *args: framiq.resize_image(*args))
            frame = tested._blend_for_output(index, 1, 2, 32, resize)
            # None only where get_blended_frame itself must be called by name.
            assert (frame is None) == (reason == "VideoData.get_blended_frame is replaced")
            if frame is not None:
                assert made_natively(frame) == (reason is None)
                assert frame.shape[1] == (32 if output == "own" else 64)
        else:
            frame = tested.get_blended_frame(index, 1, 2)
            assert made_natively(frame) == (reason is None)
    except Exception:  # noqa: BLE001 - the steps by name meet their own failure; the reason stands
        assert reason is not None
    assert framiq._blend_fallback() == reason


def test_an_interrupt_while_the_gate_reads_passes_through(recorded_video):
    # Raised once: were the gate to drop it, the steps by name would blend without it.
    raised = []

    def interrupt_once(wh):
        if not raised:
            raised.append(True)
            raise KeyboardInterrupt
        return wh

    store = make_store(original_frame_reader=quillon.MP4VideoReader(str(recorded_video)),
                       framiq_path=face_data(6), avatar_reader=SolidLips())
    store._data = FaceDataSeen(store._data, interrupt_once)
    with pytest.raises(KeyboardInterrupt):
        store.get_blended_frame(2, 1, 2)
    assert made_natively(store.get_blended_frame(2, 1, 2))
