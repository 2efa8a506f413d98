"""VideoData frame access: recorded frames from a reader, on demand or stored at load
time; lip frames by flat index; the counts and the lip-sync tests."""
import io
import threading

import numpy as np
import pytest

from fixtures.facedata import uniform_face_data
from fixtures.framestore import (CountingReader, FakeReader, Recorder, frame_value, make_store,
                                 run_threads)
from fixtures.threads import WAIT, join_all
from fixtures.videos import make_video, read_index
from velatrix.engine import CompressionType, LoadingMode, framiq, quillon
from velatrix.engine.framiq import LipFormat


@pytest.fixture(scope="module")
def clip(tmp_path_factory):
    return make_video(tmp_path_factory.mktemp("videos") / "clip.mkv", 10, 64, 48)


def face_data(n, frame_wh=(64, 48), box=(8, 8, 24, 24)):
    return io.BytesIO(uniform_face_data(n, box, frame_wh))


def stored_store(n=10, **kwargs):
    """A store whose recorded frames were stored at load time (frame i shows i)."""
    frames = [np.full((8, 8, 3), frame_value(i), np.uint8) for i in range(n)]
    framiq_iter = framiq.iter_video_frames
    try:
        framiq.iter_video_frames = lambda *a: iter(frames)
        return make_store(video_path="clip.bin", **kwargs)
    finally:
        framiq.iter_video_frames = framiq_iter


# --- stored frames --------------------------------------------------------------------

def test_stored_frames_range(monkeypatch):
    store = stored_store(10)
    assert store.num_frames == 10
    assert store.get_original_frame(9)[0, 0, 0] == frame_value(9)
    assert type(store._get_frame_data(2)) is bytes
    for index in (10, -1):
        with pytest.raises(RuntimeError) as err:
            store.get_original_frame(index)
        assert str(err.value) == f"Frame index out of range: {index}"


def test_indices_accept_numbers_and_refuse_text():
    store = stored_store(5)
    assert store.get_original_frame(2.9)[0, 0, 0] == frame_value(2)
    assert store.get_original_frame(frame_idx=np.int64(3))[0, 0, 0] == frame_value(3)
    for call in (lambda: store.get_original_frame("1"), lambda: store._get_frame_data(None),
                 lambda: store.get_avatar_frame(0, "1", 2), lambda: store._get_mask(b"1")):
        with pytest.raises(TypeError):
            call()


def test_stored_frame_that_is_not_bytes_is_refused():
    store = stored_store(3)
    store._frames[1] = bytearray(store._frames[1])
    with pytest.raises(TypeError, match="bytes"):
        store.get_original_frame(1)


# --- recorded-frame reader ------------------------------------------------------------

@pytest.mark.parametrize("mode", [LoadingMode.SYNC, LoadingMode.ASYNC, LoadingMode.ON_DEMAND])
def test_reader_path_resizes_only_to_a_different_face_data_size(monkeypatch, mode):
    resize = Recorder(framiq.resize_image)
    monkeypatch.setattr(framiq, "resize_image", resize)
    same = make_store(framiq_path=face_data(3, (64, 48)), loading_mode=mode,
                      original_frame_reader=FakeReader(width=64, height=48))
    other = make_store(framiq_path=face_data(3, (32, 24)), loading_mode=mode,
                       original_frame_reader=FakeReader(width=64, height=48))
    bare = make_store(loading_mode=mode, original_frame_reader=FakeReader(width=64, height=48))
    for store in (same, other, bare):
        assert store._loaded.wait(WAIT)
    assert same.get_original_frame(1).shape == (48, 64, 3)
    assert bare.get_original_frame(1).shape == (48, 64, 3)
    assert resize.calls == []
    frame = other.get_original_frame(-1)  # the reader's own negative index
    assert frame.shape == (24, 32, 3) and frame[0, 0, 0] == frame_value(9)
    assert len(resize.calls) == 1
    # The reader serves, whatever the store's mode: no stored or on-demand frames.
    assert other.num_frames == 10 and other._frames == []
    assert getattr(other, "_on_demand_cache", {}) == {}


def test_reader_index_error_passes_through():
    store = make_store(original_frame_reader=FakeReader(n=4))
    with pytest.raises(IndexError, match=r"Frame index 4 out of range \[0, 4\)"):
        store.get_original_frame(4)


def test_background_store_serves_a_handed_in_reader_at_once(monkeypatch):
    gate = threading.Event()
    real = framiq.load_video_inference_data
    monkeypatch.setattr(framiq, "load_video_inference_data",
                        lambda src: gate.wait(WAIT) and real(src))
    store = make_store(framiq_path=face_data(3, (32, 24)), loading_mode=LoadingMode.ASYNC,
                       original_frame_reader=FakeReader(width=64, height=48))
    assert store.get_original_frame(0).shape == (48, 64, 3)  # reader size until loaded
    gate.set()
    join_all([store._loading_thread])
    assert store.get_original_frame(0).shape == (24, 32, 3)


def test_early_request_waits_for_the_background_loaders_reader(monkeypatch, tmp_path):
    video = make_video(tmp_path / "rec.mp4", 4, 64, 48)
    gate = threading.Event()
    real = framiq.load_video_inference_data
    monkeypatch.setattr(framiq, "load_video_inference_data",
                        lambda src: gate.wait(WAIT) and real(src))
    store = make_store(video_path=str(video), framiq_path=face_data(4),
                       loading_mode=LoadingMode.ASYNC)
    assert store.num_frames == 0  # never waits: nothing is known yet
    threading.Timer(0.1, gate.set).start()
    assert read_index(store.get_original_frame(2)) == 2
    assert isinstance(store._original_frame_reader, quillon.MP4VideoReader)
    assert store.num_frames == 4


# --- on demand ------------------------------------------------------------------------

def test_on_demand_decodes_once_per_index(clip, monkeypatch):
    made = Recorder(quillon.VideoReader)
    monkeypatch.setattr(framiq, "VideoReader", made)
    store = make_store(video_path=str(clip), framiq_path=face_data(10, (32, 24)),
                       loading_mode=LoadingMode.ON_DEMAND, compression_type=CompressionType.LZ4)
    assert store.num_frames == 10  # the number of face boxes
    first = store._get_frame_data(3)
    assert made.calls == [((str(clip), "", 1), {})]
    reader = store._on_demand_reader
    assert list(store._on_demand_cache) == [3]
    reader_get = Recorder(reader.get)
    store._on_demand_reader = type("Spy", (), {"get": reader_get})()
    assert store._get_frame_data(3) is first
    assert reader_get.calls == []
    frame = store.get_original_frame(3)
    assert frame.shape == (24, 32, 3)

    store._on_demand_reader = reader
    last = store.get_original_frame(-1)  # served by the reader, cached under -1
    assert sorted(store._on_demand_cache) == [-1, 3]
    assert np.array_equal(last, store.get_original_frame(9))
    assert sorted(store._on_demand_cache) == [-1, 3, 9]


def test_on_demand_without_face_data_reads_every_frame(clip):
    store = make_store(video_path=str(clip), loading_mode=LoadingMode.ON_DEMAND)
    assert store.num_frames == 0
    assert [read_index(store.get_original_frame(i)) for i in (0, 9, 5)] == [0, 9, 5]
    with pytest.raises(IndexError):
        store.get_original_frame(10)
    assert sorted(store._on_demand_cache) == [0, 5, 9]  # nothing cached on failure


def test_on_demand_keeps_reader_size_when_face_data_width_is_zero(clip, monkeypatch):
    resize = Recorder(framiq.resize_image)
    monkeypatch.setattr(framiq, "resize_image", resize)
    store = make_store(video_path=str(clip), framiq_path=face_data(10, (0, 24)),
                       loading_mode=LoadingMode.ON_DEMAND)
    assert store.get_original_frame(1).shape == (48, 64, 3) and resize.calls == []


def test_on_demand_encoder_result_that_is_not_bytes_stays_cached(clip, monkeypatch):
    monkeypatch.setattr(framiq, "encode_image", lambda *a, **k: bytearray(b"x"))
    store = make_store(video_path=str(clip), loading_mode=LoadingMode.ON_DEMAND)
    for _ in range(2):
        with pytest.raises(TypeError, match="bytes"):
            store._get_frame_data(0)
    assert list(store._on_demand_cache) == [0]


def test_on_demand_first_requests_at_once_keep_one_reader(clip, monkeypatch):
    made = []
    real = quillon.VideoReader

    def slow_reader(*args):
        reader = CountingReader(real(*args))
        made.append(reader)
        barrier.wait(WAIT)  # every thread builds its own before any stores it
        return reader

    barrier = threading.Barrier(4)
    monkeypatch.setattr(framiq, "VideoReader", slow_reader)
    store = make_store(video_path=str(clip), loading_mode=LoadingMode.ON_DEMAND)
    results = {}

    def request(i):
        results[i] = read_index(store.get_original_frame(i))

    assert run_threads(request, 4) == []
    assert results == {0: 0, 1: 1, 2: 2, 3: 3}
    kept = store._on_demand_reader
    assert kept in made
    # The extra readers were closed, not leaked.
    assert sorted(r.closed for r in made) == [0, 1, 1, 1] and kept.closed == 0


# --- lip frames -----------------------------------------------------------------------

@pytest.mark.parametrize("layout, size, frame, cluster, clusters, index", [
    (LipFormat.TIME_FIRST, 11, 0, 2, 3, 7),   # 2 * 11 // 3: the product comes first
    (LipFormat.TIME_FIRST, 11, 3, 1, 3, 6),
    (LipFormat.FEATURE_FIRST, 100, 5, 3, 10, 53),
    (LipFormat.NONE, 100, 5, 3, 10, 53),
    ("anything else", 100, 5, 3, 10, 53),
    (LipFormat.NONE, 100, -1, 2, 10, -8),     # the reader's negative index
])
def test_flat_lip_index(layout, size, frame, cluster, clusters, index):
    lips = FakeReader(n=size)
    store = make_store(lip_format=layout, avatar_reader=lips, original_frame_reader=FakeReader())
    assert store.get_avatar_frame(frame, cluster, clusters)[0, 0, 0] == frame_value(index % size)
    assert lips.gets == [index]


@pytest.mark.parametrize("layout", [LipFormat.TIME_FIRST, LipFormat.FEATURE_FIRST])
@pytest.mark.parametrize("cluster, clusters", [(3, 3), (-1, 3), (0, -2)])
def test_cluster_outside_the_clusters_is_refused(layout, cluster, clusters):
    lips = FakeReader(n=30)
    store = make_store(lip_format=layout, avatar_reader=lips, original_frame_reader=FakeReader())
    with pytest.raises(IndexError) as err:
        store.get_avatar_frame(1, cluster, clusters)
    assert str(err.value) == f"Cluster index {cluster} out of range [0, {clusters})"
    assert lips.gets == []


def test_time_first_without_clusters_is_a_division_error():
    store = make_store(lip_format=LipFormat.TIME_FIRST, avatar_reader=FakeReader(),
                       original_frame_reader=FakeReader())
    with pytest.raises(ZeroDivisionError):
        store.get_avatar_frame(0, 0, 0)
    store = make_store(avatar_reader=FakeReader(), original_frame_reader=FakeReader())
    with pytest.raises(IndexError):
        store.get_avatar_frame(0, 0, 0)


def test_no_lip_reader():
    store = make_store(original_frame_reader=FakeReader())
    with pytest.raises(RuntimeError) as err:
        store.get_avatar_frame(0, 0, 1)
    assert str(err.value) == "Avatar reader not initialized"
    assert store.has_lip_data() is False and store.has_lip_sync is False


def test_patch_reader_serves_the_frame_major_layout(tmp_path):
    from blob_archive import build_patch_archives
    from velatrix.engine.tessaro import PatchReader

    clusters, frames = 3, 2
    bases = [np.full((16, 16, 3), 40 * f, np.uint8) for f in range(frames)]
    patches = [np.full((4, 4, 3), 200 + 10 * f + c, np.uint8)
               for f in range(frames) for c in range(1, clusters)]
    base_archive, patch_archive = build_patch_archives(bases, patches, "webp", lossless=True)
    (tmp_path / "bases.bin").write_bytes(base_archive)
    (tmp_path / "patches.bin").write_bytes(patch_archive)
    meta = {"crop_bbox": [4, 4, 8, 8], "num_source_frames": frames, "num_clusters": clusters}
    lips = PatchReader(str(tmp_path / "bases.bin"), str(tmp_path / "patches.bin"), meta)
    store = make_store(original_frame_reader=FakeReader(), avatar_reader=lips)
    for f in range(frames):
        assert store.get_avatar_frame(f, 0, clusters)[0, 0, 0] == 40 * f
        for c in range(1, clusters):
            assert store.get_avatar_frame(f, c, clusters)[5, 5, 0] == 200 + 10 * f + c
