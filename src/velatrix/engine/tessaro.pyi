"""
Lip images: readers of scrambled blob archives and of mouth patches pasted into face crops.
"""
from __future__ import annotations
import numpy
import typing
import typing_extensions
__all__: list[str] = ['BLOB_HEADER_SIZE', 'BLOB_MAGIC', 'BLOB_VERSION', 'BlobReader', 'ENCRYPT_KEY', 'PatchReader']
class BlobReader:
    """
    Random access to the images of one scrambled blob archive.
    """
    def __enter__(self) -> typing_extensions.Self:
        """
        The reader itself, closed when the block ends.
        """
    def __exit__(self, *args: typing.Any) -> None:
        """
        Close the reader; exceptions of the block pass on.
        """
    def __init__(self, path: str, key: str = '', thread_count: int = 0, *, decoder: str = 'jpeg', base_offset: int = 0, file_size: int = 0, preload: bool = False) -> None:
        """
        Open the archive at path (or at base_offset in it), optionally read whole into memory.
        """
    def close(self) -> None:
        """
        Close the archive; safe to call again.
        """
    def get(self, index: int) -> numpy.ndarray:
        """
        Image index, decoded (BGR).
        """
    def get_blob(self, index: int) -> bytes:
        """
        The encoded bytes of image index.
        """
    def size(self) -> int:
        """
        The number of images.
        """
    @property
    def height(self) -> int:
        """
        Image height in pixels.
        """
    @property
    def width(self) -> int:
        """
        Image width in pixels.
        """
class PatchReader:
    """
    Lip frames of one video: a face-crop base per source frame, with the cluster's mouth patch pasted over crop_bbox.
    """
    def __enter__(self) -> typing_extensions.Self:
        """
        The reader itself, closed when the block ends.
        """
    def __exit__(self, *args: typing.Any) -> None:
        """
        Close the reader; exceptions of the block pass on.
        """
    def __init__(self, bases_path: str, patches_path: str, meta: dict[str, typing.Any] | bytes | str, decode_fn: str = 'webp', *, bases_offset: int = 0, bases_size: int = 0, patches_offset: int = 0, patches_size: int = 0, preload: bool = False) -> None:
        """
        Open the bases and patches archives described by meta.
        """
    def close(self) -> None:
        """
        Close both archives; safe to call again.
        """
    def get(self, index: int) -> numpy.ndarray:
        """
        Lip frame index (source frame times clusters plus cluster), BGR.
        """
    def size(self) -> int:
        """
        The number of lip frames: source frames times clusters.
        """
    @property
    def height(self) -> int:
        """
        Lip frame height in pixels.
        """
    @property
    def width(self) -> int:
        """
        Lip frame width in pixels.
        """
BLOB_HEADER_SIZE: int = 24
BLOB_MAGIC: bytes
BLOB_VERSION: int = 1
ENCRYPT_KEY: bytes
