"""MP4VideoReader: random access, cache, looping, byte ranges, closing."""
import os
import random
import subprocess
import sys
import threading

import numpy as np
import pytest

from fixtures.children import child_env
from fixtures.threads import WAIT, join_all
from fixtures.videos import (cut_with_edit_list, embed, index_frame, make_timed_video, make_video,
                             read_index, stretch_last_sample, truncate_at_packet)
from velatrix.engine import quillon
from velatrix.engine.quillon import MP4VideoReader, iter_video_frames

N = 20


@pytest.fixture(scope="session")
def videos(tmp_path_factory):
    d = tmp_path_factory.mktemp("mp4")
    frag = "frag_keyframe+empty_moov+default_base_moof"
    return {
        "short_gop": make_video(d / "short_gop.mp4", N, gop=3),
        "bframes": make_video(d / "bframes.mp4", N, gop=6, bframes=3),
        "late_start": make_video(d / "late_start.mp4", N, gop=5, bframes=2, start_time=0.4),
        "odd_size": make_video(d / "odd_size.mp4", N, 100, 60, gop=4),
        "single_gop": make_video(d / "single_gop.mp4", N, gop=250, bframes=2),
        # Recorded timing: jitter, two frames dropped after every seventh, one after every 13th.
        "phone_vfr": make_timed_video(d / "phone_vfr.mp4", N,
                                      "(N+2*floor(N/7)+floor(N/13)+0.4*sin(2.1*N))/30/TB",
                                      gop=5, bframes=2),
        "rate_30_to_15": make_timed_video(d / "rate_30_to_15.mp4", N,
                                          "if(lt(N,8),N/30,8/30+(N-8)/15)/TB", gop=5),
        "first_held_1s": make_timed_video(d / "first_held_1s.mp4", N,
                                          "if(eq(N,0),0,1+(N-1)/30)/TB", gop=5, bframes=2),
        "last_lasts_1s": stretch_last_sample(
            make_video(d / "last_lasts_1s.mp4", N, fps=30, gop=5, bframes=2), 1.0),
        # Shows frames 6 .. 25 of its source.
        "edit_list": cut_with_edit_list(
            make_video(d / "uncut.mp4", N + 6, fps=30, gop=5, bframes=2), d / "edit_list.mp4", 0.2),
        "open_gop": make_video(d / "open_gop.mp4", N, fps=30, gop=6, bframes=3,
                               extra_args=("-x264-params", "open-gop=1")),
        "fragmented": make_video(d / "fragmented.mp4", N, gop=5, bframes=2,
                                 extra_args=("-movflags", frag)),
        "fragmented_no_index": make_video(d / "fragmented_no_index.mp4", N, gop=5, bframes=2,
                                          extra_args=("-movflags", frag + "+skip_trailer")),
        # Its index lists 30 frames; the bytes hold frames 0 .. 10 and 12.
        "truncated": truncate_at_packet(
            make_video(d / "whole.mp4", N + 10, gop=5, bframes=2,
                       extra_args=("-movflags", "+faststart")), d / "truncated.mp4", 12),
    }


SHOWN = {"edit_list": list(range(6, N + 6)), "truncated": list(range(11)) + [12]}


@pytest.fixture(scope="session")
def reference(videos):
    """Every frame of each video from one plain sequential decode."""
    return {name: list(iter_video_frames(str(path), "", 0, -1)) for name, path in videos.items()}


def test_sequential_frames_carry_their_index(videos, reference):
    for name, frames in reference.items():
        assert [read_index(f) for f in frames] == SHOWN.get(name, list(range(N))), name
        with MP4VideoReader(str(videos[name])) as r:
            assert [read_index(r.get(k)) for k in range(r.size())] == SHOWN.get(name, list(range(N)))
        first = frames[0]
        assert first.dtype == np.uint8 and first.flags.c_contiguous and first.flags.writeable
        # Codec loss only: the decoded frame is close to what was encoded.
        h, w = first.shape[:2]
        assert np.abs(first.astype(int) - index_frame(read_index(first), w, h)).mean() < 4


def _sequences():
    rng = random.Random(7)
    return {
        "forward": list(range(N)),
        "backward": list(range(N - 1, -1, -1)),
        "ping_pong": list(range(N)) + list(range(N - 2, -1, -1)) + list(range(1, N)),
        "random": [rng.randrange(N) for _ in range(40)],
        "jumps": [7, 3, 12, 19, 0, 5, 4, 18, 1, 1, 13, 2, 19, 6],
        "forward_jumps": [0, 12, 13, 17, 19],
        "far_jump": [0, 19, 1],
        "negative": [0, -1, -N, -8, -2, -1],
        "repeat_then_back": [5, 5, 6, 2, 2, 9, 8, 7],
        # A cache hit below the decoder's position, then an uncached frame ahead of it.
        "hit_then_ahead": [0, 1, 2, 3, 4, 5, 6, 7, 8, 2, 12, 3, 15],
    }


def _fit(k, n):
    """Index k of a sequence written for N frames, on a video of n frames."""
    return k % n if k >= 0 else -((-k - 1) % n) - 1


@pytest.mark.parametrize("video", [
    "short_gop", "bframes", "late_start", "odd_size", "single_gop", "phone_vfr",
    "rate_30_to_15", "first_held_1s", "last_lasts_1s", "edit_list", "open_gop", "fragmented",
    "fragmented_no_index", "truncated"])
@pytest.mark.parametrize("source, cache", [
    ("path", False), ("path", True), ("bytes", False), ("range", False), ("range", True)])
def test_every_access_order_returns_the_requested_frame(videos, reference, tmp_path, video,
                                                         source, cache):
    expected = reference[video]
    n = len(expected)
    if source == "range":
        path, offset, size = embed(videos[video], tmp_path / "model.bin")
        open_reader = lambda: MP4VideoReader(str(path), base_offset=offset, file_size=size,  # noqa: E731
                                             cache_frames=cache)
    elif source == "bytes":
        data = videos[video].read_bytes()
        open_reader = lambda: MP4VideoReader.from_bytes(data)  # noqa: E731
    else:
        open_reader = lambda: MP4VideoReader(str(videos[video]), cache_frames=cache)  # noqa: E731
    for name, order in _sequences().items():
        with open_reader() as r:
            assert r._cache_frames is cache
            assert r.size() == n  # counted without decoding, as decoding counts
            for k in order:
                k = _fit(k, n)
                np.testing.assert_array_equal(r.get(k), expected[k], err_msg=f"{name}: get({k})")


def test_get_next_continues_from_a_seek(videos, reference):
    for name in ("phone_vfr", "rate_30_to_15", "last_lasts_1s", "open_gop", "truncated"):
        r = MP4VideoReader(str(videos[name]))
        n = len(reference[name])
        r.get(n - 3)
        got = [r.get_next() for _ in range(3)]
        assert [i for i, _ in got] == [n - 2, n - 1, 0], name
        for i, frame in got:
            np.testing.assert_array_equal(frame, reference[name][i])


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


@pytest.mark.parametrize("video, listed", [("short_gop", N), ("edit_list", N), ("fragmented", N),
                                           ("truncated", -1)])
def test_listed_frames_are_the_frames_a_complete_index_lists(videos, video, listed):
    """Known without decoding, whatever frame count was declared; -1 when the index misses frames."""
    for count in (0, 5, 10 ** 6):
        assert MP4VideoReader(str(videos[video]), frame_count=count)._listed_frames == listed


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
        assert started.wait(WAIT)
        r.close()
        join_all([t])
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
    join_all(threads)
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


def _thread_ids():
    # Ids, not a count: a thread of an earlier test may end meanwhile.
    return set(os.listdir("/proc/self/task"))


@pytest.mark.parametrize("video", ["bframes", "open_gop", "fragmented_no_index"])
def test_decoder_threads_give_the_same_frames(videos, reference, video):
    # Frame threading holds frames back until the decoder is drained or flushed: every
    # thread count must still give each index its own frame, after seeks and at the end.
    order = [0, 1, 2, 7, 3, N - 1, 12, 11, 0, N - 2]
    before = _thread_ids()
    for threads in (1, 2, 3, 0):
        with MP4VideoReader(str(videos[video]), decoder_threads=threads) as r:
            started = _thread_ids() - before
            assert r._decoder_threads == threads
            got = [r.get(i) for i in order]
        for i, frame in zip(order, got):
            assert np.array_equal(frame, reference[video][i]), (threads, i)
        # One thread decodes on the caller's thread; the automatic mode starts some.
        if threads == 1:
            assert not started, started


@pytest.mark.parametrize("value, error", [(-1, ValueError), (65, ValueError), ("2", TypeError)])
def test_decoder_threads_refused(videos, value, error):
    with pytest.raises(error, match="decoder_threads"):
        MP4VideoReader(str(videos["short_gop"]), decoder_threads=value)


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


def corrupted(video, how) -> bytes:
    """A copy of `video` broken the way random corruptions of it break it."""
    data = bytearray(video.read_bytes())
    if how == "codec":      # the sample description names a codec nobody decodes
        at = data.index(b"avc1", data.index(b"stsd"))
        data[at:at + 4] = b"zzzz"
    elif how == "media":    # the coded frames are garbage
        start = data.index(b"mdat") + 4
        end = start + int.from_bytes(data[start - 8:start - 4], "big") - 8
        data[start + 40:end - 40] = b"\xff" * (end - start - 80)
    elif how == "index":    # the keyframe table's size breaks the index; no seek works
        data[data.index(b"stss") - 1] = 173
    return bytes(data)


@pytest.mark.parametrize("how, step", [
    ("codec", "Opening the decoder of video"),
    ("media", "Decoding a frame of video"),
    ("index", "Seeking to the start of video"),
])
def test_a_corrupt_video_says_what_failed_and_on_which_input(videos, tmp_path, how, step):
    broken = tmp_path / "broken.mp4"
    broken.write_bytes(corrupted(videos["short_gop"], how))
    model, offset, size = embed(broken, tmp_path / "model.imx")
    # Corrupt input goes to the decoding library in a child interpreter with a deadline.
    script = f"""if True:
        from velatrix.engine.quillon import MP4VideoReader
        for open_ in (lambda: MP4VideoReader({str(broken)!r}),
                      lambda: MP4VideoReader.from_bytes(open({str(broken)!r}, "rb").read()),
                      lambda: MP4VideoReader({str(model)!r}, base_offset={offset}, file_size={size})):
            try:
                reader = open_()
                for i in range(reader.size()):
                    reader.get(i)
                print("no error")
            except Exception as e:
                print(type(e).__name__, e)
        """
    env = child_env()
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=WAIT)
    assert out.returncode == 0, out.stderr
    failed = out.stdout.splitlines()
    names = [str(broken), "<memory>", str(model)]
    assert [line.split(" failed: ")[0] for line in failed] == [f"RuntimeError {step} '{name}'" for name in names]
    assert all(line.split(" failed: ")[1] for line in failed)   # the library's own text follows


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
