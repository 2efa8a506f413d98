"""VideoData construction, the three loading modes and teardown."""
import io
import os
import stat
import sys
import threading

import numpy as np
import pytest

from fixtures.facedata import face_data_bytes, uniform_face_data
from fixtures.framestore import CountingReader, FakeReader, Recorder, make_store
from fixtures.videos import make_video, read_index
from velatrix.engine import CompressionType, LoadingMode, compression, framiq, quillon
from velatrix.engine.framiq import VideoData

ATTRIBUTES = [
    "_video_path", "_framiq_path", "_avatar_data_path", "_lip_format", "_compression_type",
    "_loading_mode", "_thread_count", "_original_frame_reader", "_provided_avatar_reader",
    "_frames", "_data", "_avatar_reader", "_cached_mask_idx", "_cached_mask", "_mask_lock",
    "_temp_dir", "_loading_thread", "_loaded", "_load_error",
]


@pytest.fixture(scope="module")
def videos(tmp_path_factory):
    d = tmp_path_factory.mktemp("videos")
    return {
        "mp4": make_video(d / "rec.mp4", 6, 64, 48),
        "mkv": make_video(d / "rec.mkv", 6, 64, 48),
        "MP4": make_video(d / "rec.MP4", 6, 64, 48),
    }


def face_data(n, frame_wh=(64, 48), box=(8, 8, 24, 24)):
    return io.BytesIO(uniform_face_data(n, box, frame_wh))


@pytest.fixture
def unraisable(monkeypatch):
    """Collects what the interpreter reports as unraisable (finaliser errors)."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: seen.append(info.exc_value))
    return seen


@pytest.fixture
def thread_errors(monkeypatch):
    seen = []
    monkeypatch.setattr(threading, "excepthook", lambda args: seen.append(args.exc_value))
    return seen


# --- arguments ------------------------------------------------------------------------

class Text(str):
    pass


class Buffer(io.BytesIO):
    pass


@pytest.mark.parametrize("override, name", [
    (dict(video_path=None), "video_path"),
    (dict(video_path=Text("")), "video_path"),
    (dict(framiq_path=None), "framiq_path"),
    (dict(framiq_path=b""), "framiq_path"),
    (dict(framiq_path=Text("")), "framiq_path"),
    (dict(avatar_data_path=None), "avatar_data_path"),
    (dict(lip_format=None), "lip_format"),
    (dict(thread_count="1"), "thread_count"),
    (dict(thread_count="1", video_path=None), "thread_count"),  # converted first
    (dict(video_path=1, lip_format=None), "video_path"),       # then in order
])
def test_argument_tests_run_before_anything_is_set(override, name):
    reader = FakeReader()
    with pytest.raises(TypeError, match=f"'{name}'"):
        make_store(original_frame_reader=reader, **override)
    assert reader.closed == 0  # nothing was taken, nothing is released


def test_arguments_by_position_and_keyword():
    store = VideoData("", "", "", "none", CompressionType.NONE, LoadingMode.SYNC, 2.9,
                      original_frame_reader=FakeReader())
    assert store._thread_count == 2
    assert store._framiq_path == "" and store._data is None
    with pytest.raises(TypeError):  # at most seven by position
        VideoData("", "", "", "none", CompressionType.NONE, LoadingMode.SYNC, 0, FakeReader())
    with pytest.raises(TypeError):
        VideoData("", "", "", "none", CompressionType.NONE)


def test_attributes_in_order_with_their_initial_values():
    recorded, lips = FakeReader(), FakeReader()
    buffer = Buffer(face_data_bytes([], []))
    store = make_store(framiq_path=buffer, lip_format="time-first", thread_count=3,
                       original_frame_reader=recorded, avatar_reader=lips)
    assert list(vars(store)) == ATTRIBUTES
    assert store._framiq_path is buffer
    assert store._lip_format == "time-first"
    assert store._compression_type is CompressionType.NONE
    assert store._loading_mode is LoadingMode.SYNC
    assert store._thread_count == 3
    assert store._original_frame_reader is recorded
    assert store._provided_avatar_reader is lips and store._avatar_reader is lips
    assert store._frames == [] and store._data.face_coords == []
    assert (store._cached_mask_idx, store._cached_mask) == (-1, None)
    assert not store._mask_lock.locked() and store._mask_lock.acquire(blocking=False)
    store._mask_lock.release()
    assert store._temp_dir == "" and store._loading_thread is None
    assert isinstance(store._loaded, threading.Event) and store._loaded.is_set()
    assert store._load_error is None
    assert type(store).__mro__ == (VideoData, object)


# --- synchronous load -----------------------------------------------------------------

def test_mp4_video_is_read_through_an_mp4_reader(videos, monkeypatch):
    made = Recorder(quillon.MP4VideoReader)
    monkeypatch.setattr(framiq, "MP4VideoReader", made)
    store = make_store(video_path=str(videos["mp4"]), framiq_path=face_data(6))
    assert made.calls == [((str(videos["mp4"]),), {"frame_count": 6})]
    assert isinstance(store._original_frame_reader, quillon.MP4VideoReader)
    assert store._frames == []
    assert read_index(store.get_original_frame(4)) == 4

    make_store(video_path=str(videos["mp4"]))  # no face data: the reader counts
    make_store(video_path=str(videos["mp4"]), framiq_path=face_data(0))
    assert [c[1]["frame_count"] for c in made.calls[1:]] == [0, 0]


@pytest.mark.parametrize("kind", ["mkv", "MP4"])  # any other path, ".MP4" included
def test_other_videos_are_decoded_whole_into_compressed_frames(videos, kind):
    store = make_store(video_path=str(videos[kind]), framiq_path=face_data(6, (32, 24)),
                       compression_type=CompressionType.LZ4)
    assert store._original_frame_reader is None
    assert len(store._frames) == 6 and all(type(f) is bytes for f in store._frames)
    frame = store.get_original_frame(3)
    assert frame.shape == (24, 32, 3)  # resized to the face data's frame size


def test_streamed_load_stops_at_the_last_face_box(videos):
    store = make_store(video_path=str(videos["mkv"]), framiq_path=face_data(4))
    assert len(store._frames) == 4
    assert [read_index(store.get_original_frame(i)) for i in range(4)] == [0, 1, 2, 3]


@pytest.mark.parametrize("framiq_path", ["", "boxes0"])
def test_streamed_load_without_boxes_reads_every_frame_at_native_size(videos, framiq_path):
    source = face_data(0, (32, 24)) if framiq_path else ""
    store = make_store(video_path=str(videos["mkv"]), framiq_path=source)
    assert len(store._frames) == 6
    assert store.get_original_frame(5).shape[:2] == ((24, 32) if framiq_path else (48, 64))


def test_more_face_boxes_than_frames_fails(videos):
    with pytest.raises(RuntimeError) as err:
        make_store(video_path=str(videos["mkv"]), framiq_path=face_data(9))
    assert str(err.value) == "Video contains 6 frames, but video data contains 9 face coordinates"


def test_streamed_load_skips_empty_frames_and_resizes(monkeypatch):
    frames = [np.zeros((0, 0, 3), np.uint8), np.full((10, 20, 3), 7, np.uint8),
              np.full((24, 32, 3), 9, np.uint8)]
    iterate = Recorder(lambda *a: iter(frames))
    resize = Recorder(framiq.resize_image)
    encode = Recorder(framiq.encode_image)
    monkeypatch.setattr(framiq, "iter_video_frames", iterate)
    monkeypatch.setattr(framiq, "resize_image", resize)
    monkeypatch.setattr(framiq, "encode_image", encode)
    store = make_store(video_path="clip.bin", framiq_path=face_data(2, (32, 24)))
    assert iterate.calls == [(("clip.bin", "", 0, 2), {})]
    assert len(resize.calls) == 1 and resize.calls[0][0][1:] == (32, 24)
    assert [c[1] for c in encode.calls] == [{"temp_dir": ""}] * 2
    assert store._read_video_frames(-1, -1, 0.0) and iterate.calls[-1][0][3] == -1
    with pytest.raises(TypeError, match="num_frames"):
        store._read_video_frames(1, 1, "3")


def test_handed_in_readers_keep_the_paths_closed(monkeypatch):
    opened = Recorder(result=None)
    for name in ("MP4VideoReader", "VideoReader", "iter_video_frames"):
        monkeypatch.setattr(framiq, name, opened)
    recorded, lips = FakeReader(), FakeReader()
    for mode in (LoadingMode.SYNC, LoadingMode.ASYNC, LoadingMode.ON_DEMAND):
        store = make_store(video_path="missing.mp4", avatar_data_path="missing-lips.bin",
                           original_frame_reader=recorded, avatar_reader=lips, loading_mode=mode)
        assert store.has_lip_sync
        assert store._original_frame_reader is recorded and store._avatar_reader is lips
    assert opened.calls == []


def test_lip_video_is_opened_with_the_text_key(monkeypatch):
    made = Recorder(result=FakeReader())
    monkeypatch.setattr(framiq, "VideoReader", made)
    store = make_store(avatar_data_path="lips.vxtensor", thread_count=3,
                       original_frame_reader=FakeReader())
    assert made.calls == [(("lips.vxtensor", quillon.ENCRYPT_KEY.decode("utf-8"), 3), {})]
    assert store.has_lip_sync and store.has_lip_data()
    store = make_store(original_frame_reader=FakeReader())
    assert not store.has_lip_sync and store._avatar_reader is None


def test_scrambled_lip_video_end_to_end(videos, tmp_path):
    path = tmp_path / "lips.vxtensor"
    path.write_bytes(quillon.xor_decrypt_bytes(videos["mkv"].read_bytes(), quillon.ENCRYPT_KEY))
    store = make_store(avatar_data_path=str(path), original_frame_reader=FakeReader())
    assert isinstance(store._avatar_reader, quillon.VideoReader)
    assert read_index(store.get_avatar_frame(1, 1, 3)) == 4


# --- background load ------------------------------------------------------------------

def gated_loader(monkeypatch, fail=None):
    """Makes load_video_inference_data wait for the returned gate (and then raise `fail`)."""
    gate, entered = threading.Event(), threading.Event()
    real = framiq.load_video_inference_data

    def load(source):
        entered.set()
        assert gate.wait(10)
        if fail is not None:
            raise fail
        return real(source)

    monkeypatch.setattr(framiq, "load_video_inference_data", load)
    return gate, entered


def test_background_load_runs_on_a_daemon_thread(monkeypatch):
    gate, entered = gated_loader(monkeypatch)
    lips = FakeReader()
    store = make_store(framiq_path=face_data(3), loading_mode=LoadingMode.ASYNC,
                       original_frame_reader=FakeReader(), avatar_reader=lips)
    thread = store._loading_thread
    assert isinstance(thread, threading.Thread) and thread.daemon and thread.name.startswith("Thread-")
    assert entered.wait(10)
    assert not store._loaded.is_set() and store._data is None
    assert not store.has_lip_data()  # never waits
    assert store.num_frames == 10    # with a handed-in reader, never waits either
    with pytest.raises(TypeError):
        store._get_frame_data("1")   # refused before the wait

    answers = []
    waiter = threading.Thread(target=lambda: answers.append(store.has_lip_sync))
    waiter.start()
    waiter.join(0.2)
    assert waiter.is_alive() and answers == []  # has_lip_sync waits for the loader
    gate.set()
    waiter.join(10)
    assert answers == [True] and store._loaded.is_set() and store._load_error is None
    thread.join(10)


def test_failed_background_load_is_kept_on_the_store(monkeypatch, thread_errors):
    error = OSError("face data unreadable")
    gate, _ = gated_loader(monkeypatch, fail=error)
    gate.set()
    store = make_store(framiq_path=face_data(3), loading_mode=LoadingMode.ASYNC,
                       avatar_reader=FakeReader())
    store._loading_thread.join(10)
    assert store._loaded.is_set()
    assert not store.has_lip_sync and store._data is None
    assert store._load_error is error
    assert thread_errors == [error]  # the thread still reports it


def test_frame_count_mismatch_in_background_keeps_the_frames(videos, thread_errors):
    store = make_store(video_path=str(videos["mkv"]), framiq_path=face_data(9),
                       loading_mode=LoadingMode.ASYNC, avatar_reader=FakeReader())
    assert not store.has_lip_sync  # waits; the lip reader step was never reached
    assert len(store._frames) == 6 and store.num_frames == 6
    assert isinstance(store._load_error, RuntimeError)
    assert read_index(store.get_original_frame(5)) == 5


# --- on-demand setup and unknown modes ------------------------------------------------

def test_on_demand_setup_reads_only_face_data_and_lip_reader(monkeypatch, videos):
    opened = Recorder(result=None)
    monkeypatch.setattr(framiq, "MP4VideoReader", opened)
    monkeypatch.setattr(framiq, "iter_video_frames", opened)
    lips = FakeReader()
    store = make_store(video_path=str(videos["mp4"]), framiq_path=face_data(4),
                       loading_mode=LoadingMode.ON_DEMAND, avatar_reader=lips)
    assert opened.calls == []
    assert store._loaded.is_set() and store._avatar_reader is lips
    assert len(store._data.face_coords) == 4
    assert store._original_frame_reader is None and store._frames == []
    assert store._on_demand_reader is None and store._on_demand_cache == {}
    assert list(vars(store))[-2:] == ["_on_demand_reader", "_on_demand_cache"]


def test_unknown_loading_mode_loads_nothing(unraisable):
    recorded, lips = FakeReader(), FakeReader()
    store = make_store(framiq_path=face_data(2), loading_mode="SYNC",
                       original_frame_reader=recorded, avatar_reader=lips)
    assert not store._loaded.is_set()
    assert store._data is None and store._avatar_reader is None
    assert not store.has_lip_sync  # no wait for a mode that is none of the three
    del store
    assert (recorded.closed, lips.closed) == (1, 0)
    assert unraisable == []


# --- temporary directory --------------------------------------------------------------

@pytest.mark.parametrize("mode", [LoadingMode.SYNC, LoadingMode.ASYNC, LoadingMode.ON_DEMAND])
def test_temp_file_store_has_a_private_directory(mode):
    store = make_store(compression_type=CompressionType.TEMP_FILE, loading_mode=mode,
                       original_frame_reader=FakeReader())
    path = store._temp_dir
    assert os.path.isdir(path) and stat.S_IMODE(os.stat(path).st_mode) == 0o700
    store._loaded.wait(10)
    del store
    assert not os.path.exists(path)


def test_temp_dir_is_made_private_whatever_the_service_made(monkeypatch, tmp_path):
    loose = tmp_path / "frames"
    loose.mkdir(mode=0o755)
    os.chmod(loose, 0o755)
    monkeypatch.setattr(framiq, "create_temp_dir", lambda: str(loose))
    monkeypatch.setattr(framiq, "cleanup_temp_dir", Recorder())
    store = make_store(compression_type=CompressionType.TEMP_FILE,
                       original_frame_reader=FakeReader())
    assert stat.S_IMODE(os.stat(loose).st_mode) == 0o700
    del store
    assert framiq.cleanup_temp_dir.calls == [((str(loose),), {})]


# --- teardown -------------------------------------------------------------------------

def test_teardown_closes_every_reader_and_removes_the_directory(videos, unraisable,
                                                                 monkeypatch):
    monkeypatch.setattr(framiq, "VideoReader", lambda *a: CountingReader(quillon.VideoReader(*a)))
    recorded, lips = FakeReader(), FakeReader()
    store = make_store(video_path=str(videos["mkv"]), loading_mode=LoadingMode.ON_DEMAND,
                       compression_type=CompressionType.TEMP_FILE,
                       original_frame_reader=None, avatar_reader=lips)
    store.get_original_frame(0)
    on_demand = store._on_demand_reader
    store._original_frame_reader = recorded
    path = store._temp_dir
    # The runtime's cleanup closes both readers first; teardown closes them again.
    store._original_frame_reader.close()
    store._avatar_reader.close()
    del store
    assert (recorded.closed, lips.closed) == (2, 2)
    assert on_demand.closed == 1  # the on-demand reader is closed too
    assert not os.path.exists(path) and unraisable == []


def test_teardown_runs_every_step_and_reports_each_failure(unraisable, monkeypatch):
    recorded = FakeReader(fail_close=True)
    lips = FakeReader(fail_close=True)
    store = make_store(compression_type=CompressionType.TEMP_FILE,
                       original_frame_reader=recorded, avatar_reader=lips)
    path = store._temp_dir
    removed = Recorder(lambda path: (_ for _ in ()).throw(OSError("busy")))
    monkeypatch.setattr(framiq, "cleanup_temp_dir", removed)
    del store
    assert (lips.closed, recorded.closed) == (1, 1)
    assert removed.calls == [((path,), {})]
    assert [str(e) for e in unraisable] == [
        "close failed: " + repr(lips), "close failed: " + repr(recorded), "busy"]
    compression.cleanup_temp_dir(path)


def test_the_runtimes_quiet_close_releases_everything_and_drops_ordinary_failures(videos, unraisable,
                                                                                 monkeypatch):
    # The runtime's teardown runs it on every store of a model, the store's own
    # finaliser later closes again.
    monkeypatch.setattr(framiq, "VideoReader", lambda *a: CountingReader(quillon.VideoReader(*a)))
    lips = FakeReader(fail_close=True)
    store = make_store(video_path=str(videos["mkv"]), loading_mode=LoadingMode.ON_DEMAND,
                       compression_type=CompressionType.TEMP_FILE, original_frame_reader=None,
                       avatar_reader=lips)
    store.get_original_frame(0)
    on_demand = store._on_demand_reader
    store._original_frame_reader = recorded = FakeReader(fail_close=True)
    path = store._temp_dir
    VideoData._close(store, quiet=True)
    assert (recorded.closed, lips.closed, on_demand.closed) == (1, 1, 1)
    assert not os.path.exists(path) and unraisable == []
    del store
    assert (recorded.closed, lips.closed) == (2, 2) and len(unraisable) == 2


def test_a_quiet_close_lets_an_interruption_through():
    class Interrupting(FakeReader):
        def close(self):
            super().close()
            raise KeyboardInterrupt

    recorded, lips = Interrupting(), FakeReader()
    store = make_store(original_frame_reader=recorded, avatar_reader=lips)
    with pytest.raises(KeyboardInterrupt):
        VideoData._close(store, quiet=True)
    assert (recorded.closed, lips.closed) == (1, 0)
    store._original_frame_reader = None


@pytest.mark.parametrize("mode", [LoadingMode.SYNC, LoadingMode.ON_DEMAND])
def test_failed_load_releases_what_the_store_took(monkeypatch, mode, unraisable):
    made_dirs = []
    monkeypatch.setattr(framiq, "create_temp_dir",
                        lambda: made_dirs.append(compression.create_temp_dir()) or made_dirs[-1])
    monkeypatch.setattr(framiq, "VideoReader",
                        lambda *a: (_ for _ in ()).throw(RuntimeError("lip video broken")))
    recorded = FakeReader()
    with pytest.raises(RuntimeError, match="lip video broken"):
        make_store(avatar_data_path="lips.bin", loading_mode=mode,
                   compression_type=CompressionType.TEMP_FILE, original_frame_reader=recorded)
    assert recorded.closed == 1
    assert not os.path.exists(made_dirs[0])
    assert unraisable == []


def test_failed_face_data_load_leaves_an_unused_lip_reader_open():
    recorded, lips = FakeReader(), FakeReader()
    with pytest.raises(OSError):
        make_store(framiq_path=io.BytesIO(b""), original_frame_reader=recorded,
                   avatar_reader=lips)
    assert (recorded.closed, lips.closed) == (1, 0)


def test_failed_temp_dir_creation_releases_the_handed_in_reader(monkeypatch):
    monkeypatch.setattr(framiq, "create_temp_dir",
                        lambda: (_ for _ in ()).throw(PermissionError("no room")))
    recorded = FakeReader()
    with pytest.raises(PermissionError):
        make_store(compression_type=CompressionType.TEMP_FILE, original_frame_reader=recorded)
    assert recorded.closed == 1
