"""The generator core's frame paths over recording doubles: index wrapping, the
fallback video and its warnings, output scaling, and the batch with and without a pool."""
import io
import os
import threading
import time

import numpy as np
import pytest

from fixtures.generator_doubles import FakeIndex, FakeStore, core, messages, records  # noqa: F401
from fixtures.threads import WAIT, eventually
from velatrix.lib import generator as gen

MEL = np.zeros((80, 16), np.float32)


def os_threads():
    return len(os.listdir("/proc/self/task"))


def alive(native_ids):
    return native_ids & {int(t) for t in os.listdir("/proc/self/task")}


# --- one frame at a time -----------------------------------------------------------------

@pytest.mark.parametrize("asked, blended", [(250, 50), (-1, 99), (99, 99), (True, 1), (7.9, 7),
                                             (2 ** 70, 2 ** 70 % 100), (-2 ** 70, -2 ** 70 % 100)])
def test_process_audio_wraps_the_index_into_the_video(core, asked, blended):  # noqa: F811
    store = core._framiq["a"] = FakeStore(frames=100)
    core.process_audio(MEL, "a", asked)
    core.get_original_frame("a", asked)
    core.process_audio_batch([MEL], "a", [asked])
    assert store.blended == [(blended, 3, 8)] * 2 and store.originals == [blended]


def test_original_frames_wrap_and_a_video_without_frames_gets_the_index_unchanged(core):  # noqa: F811
    core._framiq["a"] = a = FakeStore(frames=100)
    core._framiq["empty"] = empty = FakeStore(frames=0, lip=True)
    core.get_original_frame("a", -1)
    core.get_original_frame("a", 250)
    core.process_audio(MEL, "empty", 250)
    core.get_original_frame("empty", -3)
    assert a.originals == [99, 50]
    assert empty.blended == [(250, 3, 8)] and empty.originals == [-3]


def test_fallback_plays_the_first_lip_sync_video_from_its_start(core, records):  # noqa: F811
    core._framiq["silent"] = silent = FakeStore(frames=10, lip=False)
    core._framiq["a"] = a = FakeStore(frames=30)
    assert not hasattr(core, "_warned_videos") and not hasattr(core, "_fallback_frame_idx")
    for i in range(31):
        core.process_audio(MEL, "x", 1000 + i)
    core.process_audio(MEL, "y", 5)          # another name shares the counter
    core.process_audio(MEL, "silent", 5)     # registered, but cannot lip-sync
    assert [f for f, _, _ in a.blended] == list(range(30)) + [0, 1, 2]
    assert silent.blended == []
    assert messages(records, "WARNING") == [
        "Video 'x' not found, using fallback 'a'",
        "Video 'y' not found, using fallback 'a'",
        "Video 'silent' has no lip-sync data, using fallback 'a'",
    ]
    assert core._warned_videos == {"x", "y", "silent"}


def test_a_call_served_by_its_own_video_restarts_the_fallback_sequence(core):  # noqa: F811
    core._framiq["a"] = a = FakeStore(frames=30)
    for name, index in [("x", 9), ("x", 9), ("a", 17), ("x", 9), ("x", 9)]:
        core.process_audio(MEL, name, index)
    assert [f for f, _, _ in a.blended] == [0, 1, 17, 0, 1]
    assert core._fallback_frame_idx == 2


def test_a_fallback_video_that_became_shorter_never_gets_an_index_past_its_end(core):  # noqa: F811
    core._framiq["a"] = FakeStore(frames=30)
    for _ in range(20):
        core.process_audio(MEL, "x", 0)
    core._framiq["a"] = shorter = FakeStore(frames=8)   # re-registered with fewer frames
    for _ in range(3):
        core.process_audio(MEL, "x", 0)
    assert [f for f, _, _ in shorter.blended] == [20 % 8, 5, 6]


def test_original_frame_fallback_is_the_first_video_and_shares_the_warned_set(core, records):  # noqa: F811
    core._framiq["silent"] = silent = FakeStore(frames=10, lip=False)
    core._framiq["a"] = a = FakeStore(frames=30)
    core.get_original_frame("x", 13)
    core.get_original_frame("x", 14)
    core.process_audio(MEL, "x", 0)          # already warned by the other path
    core.process_audio(MEL, "y", 0)
    core.get_original_frame("y", 0)          # and the reverse
    assert silent.originals == [3, 4, 0]
    assert [f for f, _, _ in a.blended] == [0, 1]
    assert messages(records, "WARNING") == [
        "Video 'x' not found for original frame, using fallback 'silent'",
        "Video 'y' not found, using fallback 'a'",
    ]


def test_original_frame_fallback_leaves_the_counter_alone(core):  # noqa: F811
    core._framiq["a"] = FakeStore(frames=30)
    core.process_audio(MEL, "x", 0)
    core.get_original_frame("x", 5)
    assert core._fallback_frame_idx == 1


def test_no_lip_sync_video_fails_after_the_encoder_and_leaves_the_state(core, records):  # noqa: F811
    core._framiq["silent"] = FakeStore(frames=10, lip=False)
    with pytest.raises(RuntimeError, match="^No video with lip-sync capability found$"):
        core.process_audio(MEL, "x", 0)
    assert (core._audio_encoder.encodes, core._audio_features.searches) == (1, 1)
    assert not hasattr(core, "_warned_videos") and not hasattr(core, "_fallback_frame_idx")
    assert messages(records) == []
    assert core.get_original_frame("silent", 3).shape == (48, 64, 3)


def test_original_frame_of_an_empty_table(core):  # noqa: F811
    with pytest.raises(RuntimeError, match="^Video not found: x$"):
        core.get_original_frame("x", 0)


def test_store_failures_pass_unchanged_after_the_fallback_state_moved(core):  # noqa: F811
    error = IndexError("Frame index 0 out of range [0, 0)")
    core._framiq["a"] = FakeStore(frames=30, fail={0: error})
    with pytest.raises(IndexError) as raised:
        core.process_audio(MEL, "x", 0)
    assert raised.value is error
    assert core._warned_videos == {"x"} and core._fallback_frame_idx == 1


# --- output scaling ----------------------------------------------------------------------

@pytest.mark.parametrize("width, frame_wh, scaled_h", [
    (640, (1280, 720), 360),
    (640, (1280, 719), 360),     # 359.5 to the even 360
    (1, (2, 5), 2),              # 2.5 to the even 2
    (29, (6, 405), 1957),        # 405 * (29 / 6) = 1957.4999999999998
    (256, (64, 48), 192),
])
def test_output_scaling_height(core, monkeypatch, width, frame_wh, scaled_h):  # noqa: F811
    calls = []
    monkeypatch.setattr(gen, "resize_image", lambda f, w, h: calls.append((w, h)) or "resized")
    core._framiq["a"] = FakeStore(frames=10, width=frame_wh[0], height=frame_wh[1])
    core.set_output_size(width)
    assert core.process_audio(MEL, "a", 0) == "resized"
    assert core.get_original_frame("a", 0) == "resized"
    assert core.process_audio_batch([MEL, MEL], "a", [0, 1], 2) == ["resized"] * 2
    assert calls == [(width, scaled_h)] * 4
    assert all(type(v) is int for call in calls for v in call)


@pytest.mark.parametrize("width", [0, -1, 64, -2 ** 70])
def test_frames_leave_unscaled_as_the_very_object(core, monkeypatch, width):  # noqa: F811
    monkeypatch.setattr(gen, "resize_image", lambda *a: pytest.fail("resized"))
    frame = np.zeros((48, 64, 3), np.uint8)
    store = core._framiq["a"] = FakeStore(frames=10)
    store.get_blended_frame = lambda *a: frame
    store.get_original_frame = lambda *a: frame
    core.set_output_size(width)
    assert core.process_audio(MEL, "a", 0) is frame
    assert core.get_original_frame("a", 0) is frame
    assert core.process_audio_batch([MEL], "a", [0])[0] is frame


def test_real_resize_gives_the_requested_size(core):  # noqa: F811
    core._framiq["a"] = FakeStore(frames=10, width=64, height=48)
    core.set_output_size(32)
    assert core.process_audio(MEL, "a", 0).shape == (24, 32, 3)


@pytest.mark.parametrize("width, frame_wh, error", [
    (2 ** 62, (1, 5), OverflowError),     # the height does not fit an integer
    (1, (1000, 1), ValueError),           # the height rounds to 0
])
def test_output_width_that_gives_no_usable_height(core, width, frame_wh, error):  # noqa: F811
    core._framiq["a"] = FakeStore(frames=10, width=frame_wh[0], height=frame_wh[1])
    core.set_output_size(width)
    for call in (lambda: core.process_audio(MEL, "a", 0), lambda: core.get_original_frame("a", 0),
                 lambda: core.process_audio_batch([MEL], "a", [0])):
        with pytest.raises(error):
            call()


@pytest.fixture(scope="module")
def recorded(tmp_path_factory):
    """A recorded video of 6 frames at 64 x 48 and its face data."""
    from fixtures.facedata import face_data_bytes, mask_jpeg
    from fixtures.videos import make_video

    video = make_video(tmp_path_factory.mktemp("rec") / "rec.mp4", 6, 64, 48)
    masks = [mask_jpeg(32, 32, (i, 2, 30 - i, 31)) for i in range(6)]
    return video, face_data_bytes([(16, 8, 48, 40)] * 6, masks, (64, 48))


@pytest.mark.parametrize("width", [-1, 64, 40, 101, 7, 2 ** 40])
def test_real_stores_scale_natively_as_by_name(core, monkeypatch, recorded, width):  # noqa: F811
    from fixtures.framestore import NoisyLips, made_natively, make_store
    from velatrix.engine.quillon import MP4VideoReader

    video, data = recorded

    def frames(workers):
        core._framiq["a"] = make_store(original_frame_reader=MP4VideoReader(str(video)),
                                       framiq_path=io.BytesIO(data), avatar_reader=NoisyLips(n=48))
        core.set_output_size(width)
        out = []
        for call in (lambda: [core.process_audio(MEL, "a", i) for i in (0, 3, 3, 7)],
                     lambda: core.process_audio_batch([MEL] * 5, "a", [1, 2, 3, 4, 5], workers)):
            try:
                out += call()
            except Exception as e:  # noqa: BLE001 - compared between the two ways
                out.append((type(e), str(e)))
        return out

    native = frames(1) + frames(3)
    original = gen.resize_image
    monkeypatch.setattr(gen, "resize_image", lambda *a: original(*a))
    named = frames(1) + frames(3)
    assert len(native) == len(named)
    for a, b in zip(native, named):
        if isinstance(a, tuple):
            assert a == b
        else:
            assert made_natively(a) and a.shape == b.shape and np.array_equal(a, b)
            assert a.shape[1] == (width if width > 0 else 64)


@pytest.mark.parametrize("where, name", [
    ("VideoData", "get_blended_frame"),
    ("store", "get_blended_frame"),
    ("MP4VideoReader", "get"),
    ("VideoData", "get_avatar_frame"),
])
def test_real_stores_call_a_replaced_part(core, monkeypatch, recorded, where, name):  # noqa: F811
    from fixtures.framestore import NoisyLips, made_natively, make_store
    from velatrix.engine.framiq import VideoData
    from velatrix.engine.quillon import MP4VideoReader

    video, data = recorded
    calls = []

    def frames(replace):
        store = core._framiq["a"] = make_store(original_frame_reader=MP4VideoReader(str(video)),
                                               framiq_path=io.BytesIO(data), avatar_reader=NoisyLips(n=48))
        owner = {"VideoData": VideoData, "store": store, "MP4VideoReader": MP4VideoReader}[where]
        if replace:
            original = getattr(owner, name)
            monkeypatch.setattr(owner, name, lambda *a: calls.append(a) or original(*a))
        core.set_output_size(40)
        return [core.process_audio(MEL, "a", 2)] + core.process_audio_batch([MEL] * 3, "a", [1, 2, 3], 2)

    native = frames(False)
    replaced = frames(True)
    assert calls and all(made_natively(f) for f in native)
    for a, b in zip(native, replaced):
        assert a.shape == b.shape == (30, 40, 3) and np.array_equal(a, b) and not made_natively(b)


# --- batches -----------------------------------------------------------------------------

def test_empty_batch_returns_a_new_empty_list_before_any_call(core):  # noqa: F811
    first = core.process_audio_batch([], "not registered", [])
    assert first == [] and first is not core.process_audio_batch([], "x", [1, 2])
    assert (core._audio_encoder.batches, core._audio_features.batches) == (0, 0)


@pytest.mark.parametrize("workers", [1, 4])
def test_batch_wraps_indices_and_makes_one_encoder_and_one_index_call(core, workers):  # noqa: F811
    core._audio_features = FakeIndex(cluster=5, kind=np.int64)
    store = core._framiq["a"] = FakeStore(frames=100)
    frames = core.process_audio_batch([MEL] * 5, "a", [98, 99, 100, 101, -1, 7], workers)
    assert [int(f[0, 0, 0]) for f in frames] == [98, 99, 0, 1, 99]
    assert sorted(store.blended) == sorted((i, 5, 8) for i in [98, 99, 0, 1, 99])
    assert all(type(k) is int for _, k, _ in store.blended)
    assert (core._audio_encoder.batches, core._audio_features.batches) == (1, 1)


def test_batch_falls_back_silently_with_the_callers_indices(core, records):  # noqa: F811
    core._framiq["silent"] = FakeStore(frames=10, lip=False)
    core._framiq["a"] = a = FakeStore(frames=30)
    core.process_audio_batch([MEL] * 2, "x", [31, 5])
    core.process_audio_batch([MEL], "silent", [12])
    assert [f for f, _, _ in a.blended] == [1, 5, 12]
    assert messages(records) == []
    assert not hasattr(core, "_warned_videos") and not hasattr(core, "_fallback_frame_idx")
    core.process_audio(MEL, "x", 0)            # the single path still warns and counts
    assert messages(records, "WARNING") == ["Video 'x' not found, using fallback 'a'"]
    core._framiq.clear()
    core._framiq["silent"] = FakeStore(frames=10, lip=False)
    with pytest.raises(RuntimeError, match="^No video with lip-sync capability found$"):
        core.process_audio_batch([MEL], "x", [0])


def test_batch_index_list_shorter_than_the_chunks(core):  # noqa: F811
    core._framiq["a"] = FakeStore(frames=10)
    with pytest.raises(IndexError, match=r"^process_audio_batch\(\) argument 'frame_indices' has 2 entries, "
                                         "fewer than the 3 mel chunks$"):
        core.process_audio_batch([MEL] * 3, "a", [0, 1])
    core._framiq["none"] = FakeStore(frames=0)   # without a frame count no entry is read
    assert len(core.process_audio_batch([MEL] * 3, "none", [])) == 3


@pytest.mark.parametrize("indices, message", [
    (["0", "1"], r"argument 'frame_indices\[0\]' must be int, not str$"),
    ([0, None], r"argument 'frame_indices\[1\]' must be int, not NoneType$"),
    ([0, b"1"], r"argument 'frame_indices\[1\]' must be int, not bytes$"),
])
def test_batch_indices_are_refused_as_the_single_frame_index_is(core, indices, message):  # noqa: F811
    store = core._framiq["a"] = FakeStore(frames=10)
    with pytest.raises(TypeError, match=r"^process_audio_batch\(\) " + message):
        core.process_audio_batch([MEL] * 2, "a", indices + ["extra entries are not looked at"])
    assert (core._audio_encoder.batches, store.blended) == (0, [])
    core.process_audio_batch([MEL] * 2, "a", [2.9, True, "ignored"])
    assert [f for f, _, _ in store.blended] == [2, 1]


@pytest.mark.parametrize("workers", [1, 0, -3, 4, -2 ** 70])
def test_one_worker_or_one_chunk_blends_on_the_calling_thread(core, workers):  # noqa: F811
    store = core._framiq["a"] = FakeStore(frames=10)
    chunks = [MEL] * (1 if workers == 4 else 5)
    core.process_audio_batch(chunks, "a", list(range(5)), workers)
    assert store.threads == {threading.get_ident()}


@pytest.mark.parametrize("workers, chunks", [(4, 5), (2.7, 6), (100, 3), (2 ** 70, 3)])
def test_pool_never_runs_more_threads_than_workers_or_items(core, workers, chunks):  # noqa: F811
    limit = min(int(workers), chunks)
    together = threading.Barrier(limit, timeout=WAIT)
    peak = []

    def hook(frame_idx):
        if frame_idx < limit:        # the first `limit` items run at once on their own threads
            together.wait()
            peak.append(os_threads())

    store = core._framiq["a"] = FakeStore(frames=100, hook=hook)
    before = os_threads()
    frames = core.process_audio_batch([MEL] * chunks, "a", list(range(chunks)), workers)
    assert [int(f[0, 0, 0]) for f in frames] == list(range(chunks))
    assert len(store.threads) == limit and threading.get_ident() not in store.threads
    assert max(peak) - before <= limit
    assert eventually(lambda: not alive(store.native_threads))


def test_sequential_batch_stops_at_the_first_failure(core):  # noqa: F811
    error = ValueError("item 3")
    store = core._framiq["a"] = FakeStore(frames=10, fail={2: error, 4: KeyError("later")})
    with pytest.raises(ValueError) as raised:
        core.process_audio_batch([MEL] * 5, "a", list(range(5)))
    assert raised.value is error
    assert [f for f, _, _ in store.blended] == [0, 1, 2]   # two blends, then item 3 fails


def test_pool_raises_the_first_failure_in_item_order_after_started_items_finish(core):  # noqa: F811
    first, later = ValueError("item 2"), KeyError("item 4")
    running, finished = set(), set()
    lock = threading.Lock()
    fourth_started, second_fails = threading.Event(), threading.Event()

    def hook(frame_idx):
        with lock:
            running.add(frame_idx)
        if frame_idx == 1:
            assert fourth_started.wait(WAIT)  # items are taken in order: 1 to 4 have started
            second_fails.set()
        if frame_idx == 3:
            fourth_started.set()
            assert second_fails.wait(WAIT)  # still running when item 2's failure comes
            # Long enough to outlast the collection of that failure on an idle machine;
            # a busy one only makes the test less sharp, never wrong.
            time.sleep(0.05)
        with lock:
            finished.add(frame_idx)

    store = core._framiq["a"] = FakeStore(frames=10, fail={1: first, 3: later}, hook=hook)
    with pytest.raises(ValueError) as raised:
        core.process_audio_batch([MEL] * 8, "a", list(range(8)), 4)
    assert raised.value is first
    assert running == finished and {0, 1, 2, 3} <= finished
    assert eventually(lambda: not alive(store.native_threads))


def test_pool_failure_of_a_later_item_that_finished_first_waits_for_the_earlier(core):  # noqa: F811
    first, later = ValueError("item 0"), KeyError("item 1")
    later_fails = threading.Event()
    core._framiq["a"] = FakeStore(frames=10, fail={0: first, 1: later},
                                  hook=lambda i: later_fails.set() if i else later_fails.wait(WAIT))
    with pytest.raises(ValueError) as raised:
        core.process_audio_batch([MEL] * 2, "a", [0, 1], 2)
    assert raised.value is first
