"""MP4VideoReader: random access, cache, looping, byte ranges, closing."""
import random
import subprocess
import threading

import numpy as np
import pytest

from fixtures.videos import embed, index_frame, make_video, read_index
from velatrix.engine import quillon
from velatrix.engine.quillon import MP4VideoReader

N = 20


@pytest.fixture(scope="session")
def videos(tmp_path_factory):
    d = tmp_path_factory.mktemp("mp4")
    return {
        "short_gop": make_video(d / "short_gop.mp4", N, gop=3),
        "bframes": make_video(d / "bframes.mp4", N, gop=6, bframes=3),
        "late_start": make_video(d / "late_start.mp4", N, gop=5, bframes=2, start_time=0.4),
        "odd_size": make_video(d / "odd_size.mp4", N, 100, 60, gop=4),
        "single_gop": make_video(d / "single_gop.mp4", N, gop=250, bframes=2),
    }


@pytest.fixture(scope="session")
def reference(videos):
    """Every frame of each video, decoded once in order."""
    out = {}
    for name, path in videos.items():
        with MP4VideoReader(str(path)) as r:
            out[name] = [r.get(i) for i in range(r.size())]
    return out


def test_sequential_frames_carry_their_index(videos, reference):
    for name, frames in reference.items():
        assert [read_index(f) for f in frames] == list(range(N)), name
        first = frames[0]
        assert first.dtype == np.uint8 and first.flags.c_contiguous and first.flags.writeable
        # Codec loss only: the decoded frame is close to what was encoded.
        h, w = first.shape[:2]
        assert np.abs(first.astype(int) - index_frame(0, w, h)).mean() < 4


def _sequences():
    rng = random.Random(7)
    return {
        "forward": list(range(N)),
        "backward": list(range(N - 1, -1, -1)),
        "ping_pong": list(range(N)) + list(range(N - 2, -1, -1)) + list(range(1, N)),
        "random": [rng.randrange(N) for _ in range(40)],
        "jumps": [7, 3, 12, 19, 0, 5, 4, 18, 1, 1, 13, 2, 19, 6],
        "repeat_then_back": [5, 5, 6, 2, 2, 9, 8, 7],
        # A cache hit below the decoder's position, then an uncached frame ahead of it.
        "hit_then_ahead": [0, 1, 2, 3, 4, 5, 6, 7, 8, 2, 12, 3, 15],
    }


@pytest.mark.parametrize("video", ["short_gop", "bframes", "late_start", "odd_size", "single_gop"])
@pytest.mark.parametrize("cache", [False, True])
@pytest.mark.parametrize("sequence", list(_sequences()))
def test_random_access_returns_the_requested_frame(videos, reference, video, cache, sequence):
    with MP4VideoReader(str(videos[video]), cache_frames=cache) as r:
        assert r._cache_frames is cache
        for k in _sequences()[sequence]:
            frame = r.get(k)
            assert read_index(frame) == k
            np.testing.assert_array_equal(frame, reference[video][k])


def test_first_request_seeks_and_numbers_from_the_start_time(videos, reference):
    for name in ("late_start", "bframes"):
        r = MP4VideoReader(str(videos[name]))
        np.testing.assert_array_equal(r.get(7), reference[name][7])
        assert r._current_frame_idx == 7


def test_negative_index_and_index_errors(videos):
    r = MP4VideoReader(str(videos["short_gop"]), frame_count=10)
    assert read_index(r.get(-1)) == 9
    assert read_index(r.get(-10)) == 0
    for index, shown in [(-11, -1), (10, 10), (-12, -2)]:
        with pytest.raises(IndexError, match=rf"^Frame index {shown} out of range \[0, 10\)$"):
            r.get(index)


def test_images_are_fresh_copies(videos):
    r = MP4VideoReader(str(videos["short_gop"]), cache_frames=True)
    a = r.get(3)
    b = r.get(3)
    assert a is not b and np.array_equal(a, b)
    a[:] = 0
    assert read_index(r.get(3)) == 3
    _, nxt = r.get_next()
    nxt[:] = 255
    assert read_index(r.get(3)) == 3


def test_frame_count_larger_than_the_stream(videos):
    r = MP4VideoReader(str(videos["short_gop"]), frame_count=N + 2)
    assert r.size() == N + 2
    with pytest.raises(IndexError, match=rf"^Frame index {N + 1} out of range \[0, {N + 2}\)$"):
        r.get(N + 1)
    assert r._at_end is True
    assert read_index(r.get(N - 1)) == N - 1  # the last frame stays current
    assert r._at_end is True
    assert read_index(r.get(3)) == 3
    assert r._at_end is False


def test_frame_count_smaller_than_the_stream_and_get_next(videos):
    r = MP4VideoReader(str(videos["short_gop"]), frame_count=8)
    with pytest.raises(IndexError, match=r"^Frame index 8 out of range \[0, 8\)$"):
        r.get(8)
    got = [r.get_next() for _ in range(N + 1)]
    assert [i for i, _ in got] == list(range(N)) + [0]
    assert [read_index(f) for _, f in got] == list(range(N)) + [0]
    assert r._at_end is False


@pytest.mark.parametrize("count, expected", [(0, N), (-3, N), (2.9, 2)])
def test_frame_count_argument(videos, count, expected):
    assert MP4VideoReader(str(videos["bframes"]), frame_count=count).size() == expected


def test_get_next_continues_from_get_and_seek_to_start(videos):
    r = MP4VideoReader(str(videos["bframes"]), cache_frames=True)
    i, f = r.get_next()
    assert (i, read_index(f)) == (0, 0)
    r.get(4)
    i, f = r.get_next()
    assert (i, read_index(f)) == (5, 5)
    r.seek_to_start()
    i, f = r.get_next()
    assert (i, read_index(f)) == (0, 0)
    assert read_index(r.get(4)) == 4  # from the cache, kept across seek_to_start


def test_cache_limit_is_one_gibibyte(tmp_path):
    # 32 x 1080 frames of 103680 bytes: 10356 fit in 1 GiB, 10357 do not.
    path = make_video(tmp_path / "tall.mp4", 2, 32, 1080)
    on = MP4VideoReader(str(path), frame_count=10356, cache_frames=True)
    off = MP4VideoReader(str(path), frame_count=10357, cache_frames=True)
    assert (on._cache_frames, off._cache_frames) == (True, False)
    assert MP4VideoReader(str(path), cache_frames=0)._cache_frames is False
    assert MP4VideoReader(str(path), cache_frames=[1])._cache_frames is True


def test_size_is_the_stream_size_not_the_coded_size(tmp_path):
    path = make_video(tmp_path / "tall.mp4", 2, 32, 1080)  # coded as 1088 lines
    r = MP4VideoReader(str(path))
    assert (r.width, r.height, r._width, r._height) == (32, 1080, 32, 1080)
    assert r.get(1).shape == (1080, 32, 3)


def test_byte_range_of_a_larger_file(videos, reference, tmp_path):
    path, offset, size = embed(videos["bframes"], tmp_path / "model.bin")
    expected = reference["bframes"]
    cases = [
        dict(base_offset=offset, file_size=size),
        dict(base_offset=offset, file_size=0),  # to the end of the file
        dict(base_offset=offset, file_size=size + 10**9),  # clamped to the file
    ]
    for kw in cases:
        with MP4VideoReader(str(path), cache_frames=True, **kw) as r:
            assert r._base_offset == offset and r.size() == N
            for k in [0, 5, 19, 2, 11]:
                np.testing.assert_array_equal(r.get(k), expected[k])
    with pytest.raises(RuntimeError):  # nothing left to decode past the end
        MP4VideoReader(str(path), base_offset=10**12)
    with pytest.raises(OSError) as err:
        MP4VideoReader(str(path), base_offset=-5, file_size=100)
    assert err.value.errno == 22


def test_first_bytes_only(videos, tmp_path):
    data = videos["short_gop"].read_bytes()
    path = tmp_path / "padded.mp4"
    path.write_bytes(data + b"\0" * 5000)
    r = MP4VideoReader(str(path), file_size=len(data))
    assert [read_index(r.get(k)) for k in (0, 19, 4)] == [0, 19, 4]


def test_from_bytes(videos, reference):
    data = videos["late_start"].read_bytes()
    r = MP4VideoReader.from_bytes(data)
    assert r._path == "<memory>" and r._cache_frames is False and r.size() == N
    for k in [3, 0, 19, 8]:
        np.testing.assert_array_equal(r.get(k), reference["late_start"][k])
    assert MP4VideoReader.from_bytes(mp4_data=data, frame_count=5).size() == 5

    class Sub(MP4VideoReader):
        pass

    assert type(Sub.from_bytes(data)) is Sub
    with pytest.raises(TypeError, match="'mp4_data' must be bytes, not bytearray"):
        MP4VideoReader.from_bytes(bytearray(data))
    with pytest.raises(RuntimeError):
        MP4VideoReader.from_bytes(b"not a video at all")


def test_close_is_idempotent_and_sizes_still_answer(videos):
    r = MP4VideoReader(str(videos["odd_size"]))
    r.get(2)
    r.close()
    r.close()
    assert (r.size(), r.width, r.height) == (N, 100, 60)
    for call in (lambda: r.get(0), r.get_next, r.seek_to_start):
        with pytest.raises(RuntimeError, match="closed"):
            call()
    with pytest.raises(IndexError):  # the bounds check needs no decoder
        r.get(N)


def test_context_manager_closes_and_does_not_swallow(videos):
    with pytest.raises(KeyError):
        with MP4VideoReader(str(videos["short_gop"])) as r:
            assert r.get(1) is not None
            raise KeyError("x")
    with pytest.raises(RuntimeError, match="closed"):
        r.get(1)


def test_close_under_a_running_get(videos):
    errors = []
    for _ in range(5):
        r = MP4VideoReader(str(videos["single_gop"]))
        started = threading.Event()

        def reader():
            started.set()
            try:
                for k in range(200):
                    r.get((k * 7) % N)
            except RuntimeError as e:
                errors.append(str(e))

        t = threading.Thread(target=reader)
        t.start()
        started.wait()
        r.close()
        t.join()
    assert all("closed" in e for e in errors)


def test_concurrent_gets_return_their_own_frames(videos):
    r = MP4VideoReader(str(videos["bframes"]), cache_frames=False)
    bad = []

    def worker(seed):
        rng = random.Random(seed)
        for _ in range(30):
            k = rng.randrange(N)
            if read_index(r.get(k)) != k:
                bad.append(k)

    threads = [threading.Thread(target=worker, args=(s,)) for s in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert bad == []


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(path=5), "MP4VideoReader() argument 'path' must be str, not int"),
        (dict(path="x.mp4", key=b"k"), "argument 'key' must be str, not bytes"),
        (dict(path="x.mp4", thread_count="2"), "argument 'thread_count' must be int, not str"),
        (dict(path="x.mp4", frame_count=None), "argument 'frame_count' must be int, not NoneType"),
        (dict(path="x.mp4", base_offset="0"), "argument 'base_offset' must be int, not str"),
    ],
)
def test_argument_types_are_checked_first(kwargs, message):
    with pytest.raises(TypeError) as err:
        MP4VideoReader(**kwargs)
    assert message in str(err.value)


def test_keyword_only_arguments(videos):
    with pytest.raises(TypeError):
        MP4VideoReader(str(videos["short_gop"]), "", 0, 0)
    r = MP4VideoReader(str(videos["short_gop"]), "ignored", 3)
    assert r.size() == N


def test_open_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        MP4VideoReader(str(tmp_path / "missing.mp4"))
    junk = tmp_path / "junk.mp4"
    junk.write_bytes(b"\x00junk" * 100)
    with pytest.raises(RuntimeError):
        MP4VideoReader(str(junk))
    audio = tmp_path / "audio.mp4"
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                    "sine=duration=0.2", "-c:a", "aac", str(audio)], check=True)
    with pytest.raises(IndexError):
        MP4VideoReader(str(audio))
    with pytest.raises(ValueError, match="embedded null byte"):
        MP4VideoReader("a\0b.mp4")


def test_path_is_a_file_name_not_a_url(videos, tmp_path, monkeypatch):
    # "concat:" would make the library read other files; a path is only ever a file.
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError):
        MP4VideoReader(f"concat:{videos['short_gop']}")


def test_nothing_reaches_stderr(videos, tmp_path, capfd):
    broken = tmp_path / "broken.mp4"
    data = bytearray(videos["bframes"].read_bytes())
    data[len(data) // 2:len(data) // 2 + 400] = b"\xff" * 400
    broken.write_bytes(bytes(data))
    try:
        r = MP4VideoReader(str(broken))
        for k in range(r.size()):
            r.get(k)
    except Exception:
        pass
    with pytest.raises(RuntimeError):
        MP4VideoReader.from_bytes(b"\x00\x00\x00\x18ftypmp42" + b"\x00" * 100)
    assert capfd.readouterr().err == ""


def test_module_members():
    assert quillon.MP4VideoReader is MP4VideoReader
