"""Image codecs of stored frames, and the private directories of frames kept on disk.

The pixel work is done by the native helper ``_imaging`` with the GIL released; every
function here may be called from several threads at once.

Compressed forms made by ``encode_image``:

- ``NONE``: a 12-byte header (kind, height, width) and the raw pixels;
  ``decode_image`` returns a read-only view of them.
- ``JPEG``: a JPEG file (quality 95).
- ``LZ4``: the same header and the pixels as one LZ4 block (lossless).
- ``TEMP_FILE``: the path, as bytes, of a file that holds the LZ4 form, created in
  the directory given as ``temp_dir`` (one made by ``create_temp_dir``). Since these
  bytes come back to ``decode_image``, it only reads a file whose name is one this
  module makes, directly inside a directory made by ``create_temp_dir`` and not yet
  removed.
"""
import atexit
import enum
import os
import re
import shutil
import tempfile
import threading

from velatrix.engine import _imaging
from velatrix.engine._imaging import decode_jpeg


class CompressionType(enum.Enum):
    """How a stored recorded frame is compressed."""

    NONE = "NONE"
    JPEG = "JPEG"
    LZ4 = "LZ4"
    TEMP_FILE = "TEMP_FILE"


# Names of frame files as the native helper makes them (mkstemp's alphabet).
_FRAME_FILE_NAME = re.compile(r"frame-[A-Za-z0-9]{6}\.vxf")

# Directories made by create_temp_dir: all of them, and those not yet removed.
_made_dirs = set()
_live_dirs = set()
_live_dirs_lock = threading.Lock()


def _is_live_dir(path):
    with _live_dirs_lock:
        return path in _live_dirs


def _check_type(compression_type, where):
    if not isinstance(compression_type, CompressionType):
        raise TypeError(
            f"{where}() argument 'compression_type' must be CompressionType, "
            f"not {type(compression_type).__name__}"
        )


def encode_image(frame, compression_type, temp_dir=""):
    """Compresses a BGR frame (height x width x 3, uint8) into bytes.

    ``temp_dir`` is needed for ``TEMP_FILE`` only: a directory made by
    ``create_temp_dir``, in which a new file receives the frame.
    """
    _check_type(compression_type, "encode_image")
    if type(temp_dir) is not str:
        raise TypeError(
            f"encode_image() argument 'temp_dir' must be str, not {type(temp_dir).__name__}"
        )
    if compression_type is CompressionType.NONE:
        return _imaging.encode_raw(frame)
    if compression_type is CompressionType.JPEG:
        return _imaging.encode_jpeg(frame)
    if compression_type is CompressionType.LZ4:
        return _imaging.encode_lz4(frame)
    if not _is_live_dir(temp_dir):
        raise ValueError(
            "encode_image() argument 'temp_dir' must be a directory made by "
            f"create_temp_dir() and not yet removed, not {temp_dir!r}"
        )
    return _imaging.write_frame_file(temp_dir, frame)


def decode_image(data, compression_type):
    """Restores the frame that ``encode_image`` made ``data`` from, with the same type.

    For ``NONE`` the result is a read-only view of ``data``; otherwise a new array.
    """
    _check_type(compression_type, "decode_image")
    if type(data) is not bytes:
        raise TypeError(f"decode_image() argument 'data' must be bytes, not {type(data).__name__}")
    if compression_type is CompressionType.NONE:
        return _imaging.decode_raw(data)
    if compression_type is CompressionType.JPEG:
        return decode_jpeg(data)
    if compression_type is CompressionType.LZ4:
        return _imaging.decode_lz4(data)
    return _imaging.read_frame_file(_frame_file_path(data))


def _frame_file_path(data):
    """The path held by TEMP_FILE data, refused unless it names one of our frame files."""
    path = os.fsdecode(data)
    directory, _, name = path.rpartition("/")
    if not _FRAME_FILE_NAME.fullmatch(name) or not _is_live_dir(directory):
        raise ValueError(
            "decode_image() data does not name a frame file inside a directory made by "
            f"create_temp_dir(): {data!r}"
        )
    return path


def create_temp_dir():
    """A new directory, private to the caller (mode 0700), for TEMP_FILE frames.

    Directories still there when the interpreter exits are removed then.
    """
    path = tempfile.mkdtemp(prefix="velatrix-frames-")
    os.chmod(path, 0o700)
    with _live_dirs_lock:
        _made_dirs.add(path)
        _live_dirs.add(path)
    return path


def cleanup_temp_dir(path):
    """Removes a directory made by ``create_temp_dir`` and every frame file in it.

    Removing it again does nothing; a directory that ``create_temp_dir`` did not make
    is refused with ValueError and left alone.
    """
    if type(path) is not str:
        raise TypeError(f"cleanup_temp_dir() argument 'path' must be str, not {type(path).__name__}")
    with _live_dirs_lock:
        live, made = path in _live_dirs, path in _made_dirs
    if not made:
        raise ValueError(
            f"cleanup_temp_dir() argument 'path' is not a directory made by create_temp_dir(): {path!r}"
        )
    if live:
        shutil.rmtree(path)
        with _live_dirs_lock:
            _live_dirs.discard(path)


@atexit.register
def _remove_live_dirs():
    with _live_dirs_lock:
        paths = list(_live_dirs)
        _live_dirs.clear()
    for path in paths:
        shutil.rmtree(path, ignore_errors=True)


__all__ = [
    "CompressionType",
    "cleanup_temp_dir",
    "create_temp_dir",
    "decode_image",
    "decode_jpeg",
    "encode_image",
]
