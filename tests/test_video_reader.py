"""VideoReader and iter_video_frames: whole videos, plain or scrambled."""
import os
import subprocess

import numpy as np
import pytest

from fixtures.videos import make_video, read_index
from velatrix.engine import quillon
from velatrix.engine.quillon import VideoReader, iter_video_frames

N = 10


@pytest.fixture(scope="session")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("whole")
    mp4 = make_video(d / "clip.mp4", N, 64, 48, gop=4, bframes=2)
    avi = make_video(d / "clip.avi", N, 48, 32, codec="mpeg4")
    data = mp4.read_bytes()
    scrambled = d / "clip.vxtensor"
    scrambled.write_bytes(quillon.xor_decrypt_bytes(data))
    own_key = d / "own_key.vxtensor"
    own_key.write_bytes(quillon.xor_decrypt_bytes(data, "schlüssel".encode()))
    capitals = d / "plain.VXTENSOR"  # the suffix test is case-sensitive: a plain file
    capitals.write_bytes(data)
    empty = d / "empty.avi"
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc=size=32x32", "-frames:v", "0", "-c:v", "mpeg4", str(empty)],
                   check=True)
    return dict(mp4=mp4, avi=avi, scrambled=scrambled, own_key=own_key, capitals=capitals,
                empty=empty)


def open_fds():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.parametrize("name, key, size", [
    ("mp4", "", (64, 48)),
    ("avi", "", (48, 32)),
    ("scrambled", "", (64, 48)),  # empty key: ENCRYPT_KEY
    ("own_key", "schlüssel", (64, 48)),  # a key text is used as its UTF-8 bytes
    ("capitals", "", (64, 48)),
    ("mp4", "\ud800 ignored for a plain file", (64, 48)),
])
def test_reader_holds_every_frame(files, name, key, size):
    r = VideoReader(str(files[name]), key, 1)
    assert r._is_encrypted is (name in ("scrambled", "own_key"))
    assert (r.width, r.height) == (r._width, r._height) == size
    assert r.size() == r._frame_count == N
    frames = [r.get(i) for i in range(N)]
    assert [read_index(f) for f in frames] == list(range(N))
    assert frames[0].shape == (size[1], size[0], 3) and frames[0].dtype == np.uint8
    assert all(f.flags.c_contiguous and f.flags.writeable for f in frames)


def test_frames_match_the_mp4_reader(files):
    whole = VideoReader(str(files["scrambled"]))
    with quillon.MP4VideoReader(str(files["mp4"])) as r:
        for k in range(N):
            np.testing.assert_array_equal(whole.get(k), r.get(k))


def test_index_rules_and_copies(files):
    r = VideoReader(str(files["mp4"]))
    assert read_index(r.get(-1)) == N - 1
    assert read_index(r.get(-N)) == 0
    for index, shown in [(-N - 1, -1), (N, N)]:
        with pytest.raises(IndexError, match=rf"^Frame index {shown} out of range \[0, {N}\)$"):
            r.get(index)
    a = r.get(3)
    a[:] = 0
    assert read_index(r.get(3)) == 3 and r.get(3) is not r.get(3)
    assert read_index(r.get(2.7)) == 2


def test_close_keeps_the_frames(files):
    r = VideoReader(str(files["avi"]))
    r.close()
    r.close()
    assert r.size() == N and (r.width, r.height) == (48, 32)
    assert read_index(r.get(4)) == 4


def test_video_without_frames(files):
    r = VideoReader(str(files["empty"]))
    assert r.size() == 0
    for index, shown in [(0, 0), (-1, -1)]:
        with pytest.raises(IndexError, match=rf"^Frame index {shown} out of range \[0, 0\)$"):
            r.get(index)


def test_reader_errors(files, tmp_path):
    with pytest.raises(FileNotFoundError):
        VideoReader(str(tmp_path / "missing.mp4"))
    with pytest.raises(FileNotFoundError):
        VideoReader(str(tmp_path / "missing.vxtensor"))
    with pytest.raises(RuntimeError):  # wrong key: bytes that are no video
        VideoReader(str(files["own_key"]), "wrong")
    with pytest.raises(UnicodeEncodeError):
        VideoReader(str(files["scrambled"]), "\ud800")
    audio = tmp_path / "audio.m4a"
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                    "sine=duration=0.2", str(audio)], check=True)
    with pytest.raises(IndexError):
        VideoReader(str(audio))


@pytest.mark.parametrize("call, message", [
    (lambda: VideoReader(b"x.mp4"), "VideoReader() argument 'video_path' must be str, not bytes"),
    (lambda: VideoReader("x.mp4", None), "argument 'key' must be str, not NoneType"),
    (lambda: VideoReader("x.mp4", "", "1"), "argument 'thread_count' must be int, not str"),
    (lambda: iter_video_frames(1), "iter_video_frames() argument 'video_path' must be str, not int"),
    (lambda: iter_video_frames("x.mp4", max_frames="3"), "argument 'max_frames' must be int, not str"),
])
def test_argument_types(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert message in str(err.value)


@pytest.mark.parametrize("max_frames, expected", [(-1, N), (-7, N), (0, 0), (3, 3), (N + 5, N),
                                                  (2.9, 2)])
def test_iterator_limit(files, max_frames, expected):
    frames = list(iter_video_frames(str(files["mp4"]), "", 0, max_frames))
    assert [read_index(f) for f in frames] == list(range(expected))


def test_iterator_scrambled_and_plain(files):
    for name, key in [("scrambled", ""), ("own_key", "schlüssel"), ("avi", "any")]:
        frames = list(iter_video_frames(str(files[name]), key))
        assert [read_index(f) for f in frames] == list(range(N))
        assert all(f.flags.c_contiguous and f.flags.writeable for f in frames)


def test_iterator_is_lazy_and_closes_its_decoder(files, tmp_path):
    it = iter_video_frames(str(tmp_path / "missing.mp4"))  # nothing opened yet
    with pytest.raises(FileNotFoundError):
        next(it)
    with pytest.raises(StopIteration):  # a failed generator is finished
        next(it)

    before = open_fds()
    it = iter_video_frames(str(files["mp4"]))
    assert open_fds() == before
    assert read_index(next(it)) == 0
    assert open_fds() > before
    it.close()  # abandoned after the first frame
    assert open_fds() == before
    with pytest.raises(StopIteration):
        next(it)

    it = iter_video_frames(str(files["mp4"]))
    next(it)
    del it
    assert open_fds() == before

    assert list(iter_video_frames(str(files["mp4"]), max_frames=0)) == []
    assert open_fds() == before
