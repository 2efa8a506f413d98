"""The HDF5 reader process behind load_video_inference_data and compute_mask_bbox: what
the host sees of it. Malformed files that make HDF5 itself crash or spin are in the fuzz
corpus (fuzz/corpus/face_data/regress-*), run by test_fuzz_corpus."""
import io
import os
import subprocess
import sys

import pytest

from fixtures.children import child_env
from fixtures.facedata import face_data_bytes, mask_jpeg, write_face_data
from fixtures.threads import WAIT, run_together
from velatrix.engine import quillon
from velatrix.engine.framiq import load_video_inference_data

BOXES = [(0, 0, 8, 8), (1, 1, 9, 9), (2, 2, 10, 10)]


def open_fds():
    return sorted(os.listdir("/proc/self/fd"))


def no_children_left():
    try:
        os.waitpid(-1, os.WNOHANG)
    except ChildProcessError:
        return True
    return False


def test_readers_leave_no_process_or_descriptor_behind(tmp_path):
    good = write_face_data(tmp_path / "good.h5", BOXES, [mask_jpeg(8, 8)] * 3)
    no_masks = write_face_data(tmp_path / "no_masks.h5", BOXES, [b""] * 3, omit=["face_masks"])
    short_wh = write_face_data(tmp_path / "short.h5", BOXES, [b""] * 3, frame_wh=(64,))
    before = open_fds()
    for _ in range(3):
        assert len(load_video_inference_data(str(good)).face_masks) == 3
        assert len(load_video_inference_data(io.BytesIO(good.read_bytes())).face_coords) == 3
        assert quillon.compute_mask_bbox(str(good), 64, 64, 0) == (0, 0, 8, 8)
        with pytest.raises(KeyError):  # the reader fails after sending two objects
            load_video_inference_data(str(no_masks))
        with pytest.raises(IndexError):  # the host stops while the reader still runs
            load_video_inference_data(str(short_wh))
        with pytest.raises(OSError):
            load_video_inference_data(io.BytesIO(b"not hdf5"))
    assert open_fds() == before
    assert no_children_left()


@pytest.mark.parametrize("kind", ["directory", "fifo", "device"])
def test_a_path_that_is_not_a_regular_file_is_refused_at_once(tmp_path, kind):
    path = {"directory": lambda: tmp_path,
            "fifo": lambda: (os.mkfifo(tmp_path / "f"), tmp_path / "f")[1],  # no writer ever
            "device": lambda: "/dev/zero"}[kind]()
    for read in (load_video_inference_data, lambda p: quillon.compute_mask_bbox(p, 8, 8)):
        with pytest.raises(OSError, match="not a regular file"):
            read(str(path))


def test_concurrent_loads_each_get_their_own_file(tmp_path):
    files = [write_face_data(tmp_path / f"f{i}.h5", BOXES[:1 + i % 3], [bytes([i]) * (i + 1)] *
                             (1 + i % 3), (64 + i, 32)) for i in range(6)]
    results = {}

    def load(i):
        source = files[i] if i % 2 else io.BytesIO(files[i].read_bytes())
        for _ in range(5):
            results[i] = load_video_inference_data(source)

    assert run_together(load, count=len(files)) == []
    for i, record in results.items():
        assert record.frame_wh == (64 + i, 32)
        assert record.face_masks == [bytes([i]) * (i + 1)] * (1 + i % 3)


def test_works_in_a_host_without_standard_streams(tmp_path):
    # With 0, 1 and 2 closed, the host's own descriptors take those numbers.
    path = tmp_path / "face.h5"
    path.write_bytes(face_data_bytes(BOXES, [b"a", b"", b"c"], (640, 360)))
    result = tmp_path / "result.txt"
    script = (
        "import os\n"
        "for fd in (0, 1, 2): os.close(fd)\n"
        "try:\n"
        "    from velatrix.engine.framiq import load_video_inference_data as load\n"
        f"    r = load({str(path)!r})\n"
        "    text = repr((r.frame_wh, r.face_masks))\n"
        "except BaseException as e:\n"
        "    text = repr(e)\n"
        f"open({str(result)!r}, 'w').write(text)\n")
    env = child_env()
    subprocess.run([sys.executable, "-c", script], env=env, timeout=WAIT)
    assert result.read_text() == repr(((640, 360), [b"a", b"", b"c"]))
