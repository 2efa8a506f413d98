"""
Model files: the .imx container, scrambled data files, MP4 and whole-video readers, and the union box of face masks.
"""
from __future__ import annotations
import numpy
import typing
import typing_extensions
__all__: list[str] = ['ENCRYPT_KEY', 'IMX_MAGIC', 'IMX_VERSION', 'ImxContainer', 'MP4VideoReader', 'VideoReader', 'compute_mask_bbox', 'is_encrypted_file', 'is_imx_file', 'is_imx_v2_file', 'iter_video_frames', 'read_and_decrypt_file', 'write_imx_v2_container', 'xor_decrypt_bytes']
class ImxContainer:
    """
    Read-only view of one .imx container: entry names, byte ranges, entry bytes and the parsed manifest. Holds no open file.
    """
    path: str
    def __init__(self, path: str) -> None:
        """
        Read the header, file table and manifest of the container at path.
        """
    def find_files(self, pattern: str) -> list[str]:
        """
        Entry names, in table order, that match a shell-style pattern (case-sensitive).
        """
    def get_entry(self, name: str) -> tuple[int, int]:
        """
        The (data_offset, data_size) of entry name.
        """
    def has_file(self, name: str) -> bool:
        """
        Whether the container has an entry called name.
        """
    def list_files(self) -> list[str]:
        """
        All entry names in table order.
        """
    def read_file(self, name: str) -> bytes:
        """
        The bytes of entry name; KeyError when there is none.
        """
    @property
    def format_version(self) -> int:
        """
        Manifest format_version, else version, else 1; 0 without a manifest.
        """
    @property
    def has_metadata(self) -> bool:
        """
        Whether the container has a manifest.
        """
    @property
    def metadata(self) -> dict[str, typing.Any] | None:
        """
        The parsed manifest, or None.
        """
class MP4VideoReader:
    """
    Frames of an MP4 video in a file or in memory, with keyframe seek and an optional frame cache.
    """
    @classmethod
    def from_bytes(cls, mp4_data: bytes, frame_count: int = 0) -> MP4VideoReader:
        """
        A reader over an MP4 held in memory.
        """
    def __enter__(self) -> typing_extensions.Self:
        """
        The reader itself, closed when the block ends.
        """
    def __exit__(self, *args: typing.Any) -> bool:
        """
        Close the reader; exceptions of the block pass on.
        """
    def __init__(self, path: str, key: str = '', thread_count: int = 0, *, base_offset: int = 0, file_size: int = 0, frame_count: int = 0, cache_frames: bool = False) -> None:
        """
        Open the video at path (or the byte range base_offset, file_size of it).
        """
    def close(self) -> None:
        """
        Release the decoder and the cache; safe to call again.
        """
    def get(self, index: int) -> numpy.ndarray:
        """
        A copy of frame index (BGR); a negative index counts from the end.
        """
    def get_next(self) -> tuple[int, numpy.ndarray]:
        """
        The next frame in decoding order and its index, wrapping to frame 0 after the last.
        """
    def seek_to_start(self) -> None:
        """
        Rewind to before frame 0.
        """
    def size(self) -> int:
        """
        The number of frames.
        """
    @property
    def height(self) -> int:
        """
        Frame height in pixels.
        """
    @property
    def width(self) -> int:
        """
        Frame width in pixels.
        """
class VideoReader:
    """
    Every frame of a video file, decoded at once and held in memory.
    """
    def __init__(self, video_path: str, key: str = '', thread_count: int = 0) -> None:
        """
        Decode every frame of the video at video_path, plain or scrambled.
        """
    def close(self) -> None:
        """
        Release the decoder; safe to call again.
        """
    def get(self, index: int) -> numpy.ndarray:
        """
        A copy of frame index (BGR); a negative index counts from the end.
        """
    def size(self) -> int:
        """
        The number of frames.
        """
    @property
    def height(self) -> int:
        """
        Frame height in pixels.
        """
    @property
    def width(self) -> int:
        """
        Frame width in pixels.
        """
def compute_mask_bbox(h5_data: str | typing.BinaryIO, frame_w: int, frame_h: int, padding: int = 16) -> tuple[int, int, int, int]:
    """
    The union box (x1, y1, x2, y2) of the face masks of a face data file, widened by padding and clamped.
    """
def is_encrypted_file(path: str) -> bool:
    """
    Whether the path ends with ".vxtensor" (the file need not exist).
    """
def is_imx_file(path: str) -> bool:
    """
    Whether the file begins with IMX_MAGIC; False when it cannot be read.
    """
def is_imx_v2_file(path: str) -> bool:
    """
    Whether the file begins with IMX_MAGIC; False when it cannot be read.
    """
def iter_video_frames(video_path: str, key: str = '', thread_count: int = 0, max_frames: int = -1) -> typing.Iterator[numpy.ndarray]:
    """
    The BGR frames of a video file, plain or scrambled, one at a time.
    """
def read_and_decrypt_file(path: str, key: bytes = ...) -> bytes:
    """
    The whole file's content, unscrambled from phase 0.
    """
def write_imx_v2_container(output_path: str, files: dict[str, bytes]) -> None:
    """
    Write a version-2 container of the entries of files (name to bytes), in order.
    """
def xor_decrypt_bytes(data: bytes, key: bytes = ...) -> bytes:
    """
    data XORed with the repeating key from phase 0 (scrambles and unscrambles).
    """
ENCRYPT_KEY: bytes
IMX_MAGIC: bytes
IMX_VERSION: int = 2
