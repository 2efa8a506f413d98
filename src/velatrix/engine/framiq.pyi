"""
The frame store of one avatar video: recorded frames, face data, lip frames and their blend.
"""
from __future__ import annotations
import io
import numpy
import typing
import velatrix.engine
from velatrix.engine.compression import CompressionType
from velatrix.engine.compression import cleanup_temp_dir
from velatrix.engine.compression import create_temp_dir
from velatrix.engine.compression import decode_image
from velatrix.engine.compression import encode_image
from velatrix.engine.enums import LoadingMode
from velatrix.engine.quillon import MP4VideoReader
from velatrix.engine.quillon import VideoReader
from velatrix.engine.quillon import iter_video_frames
__all__: list[str] = ['BoundingBox', 'CompressionType', 'ENCRYPT_KEY', 'LipFormat', 'LoadingMode', 'MP4VideoReader', 'VideoData', 'VideoInferenceData', 'VideoReader', 'cleanup_temp_dir', 'create_temp_dir', 'decode_image', 'encode_image', 'iter_video_frames', 'load_video_inference_data']
class BoundingBox:
    """
    Face box of one recorded frame: half-open pixel box (x1, y1) to (x2, y2).
    """
    __hash__: typing.ClassVar[None] = None  # type: ignore[assignment]
    x1: int
    x2: int
    y1: int
    y2: int
    def __init__(self, x1: int, y1: int, x2: int, y2: int) -> None:
        ...
class VideoInferenceData:
    """
    Face data of one video: a box and a JPEG mask per recorded frame, and the frame size (width, height) they refer to.
    """
    __hash__: typing.ClassVar[None] = None  # type: ignore[assignment]
    face_coords: list[typing.Any]
    face_masks: list[typing.Any]
    frame_wh: tuple[typing.Any, ...]
    def __init__(self, face_coords: list[typing.Any], face_masks: list[typing.Any], frame_wh: tuple[typing.Any, ...]) -> None:
        ...
class LipFormat:
    """
    Layouts of a lip-frame sequence: how (frame, cluster) maps to a flat index.
    """
    FEATURE_FIRST: typing.ClassVar[str] = 'feature-first'
    NONE: typing.ClassVar[str] = 'none'
    TIME_FIRST: typing.ClassVar[str] = 'time-first'
    @staticmethod
    def detect(avatar_data_path: str) -> str:
        """
        The lip-frame layout named by a lip data path.
        """
class VideoData:
    """
    Frame store of one avatar video: recorded frames, face data and lip frames, loaded synchronously, in the background or on demand.
    """
    def __del__(self) -> None:
        ...
    def __init__(self, video_path: str, framiq_path: str | io.BytesIO, avatar_data_path: str, lip_format: str, compression_type: velatrix.engine.CompressionType, loading_mode: velatrix.engine.LoadingMode, thread_count: int = 0, *, original_frame_reader: typing.Any = None, avatar_reader: typing.Any = None) -> None:
        """
        A frame store over one video, its face data and its lip frames, loaded as loading_mode says.
        """
    def get_avatar_frame(self, frame_idx: int, cluster_idx: int, num_clusters: int) -> numpy.ndarray | None:
        """
        The lip frame of (frame_idx, cluster_idx).
        """
    def get_blended_frame(self, frame_idx: int, cluster_idx: int, num_clusters: int) -> numpy.ndarray | None:
        """
        Recorded frame frame_idx with the lip frame of cluster_idx blended into its face box.
        """
    def get_original_frame(self, frame_idx: int) -> numpy.ndarray | None:
        """
        Recorded frame frame_idx (BGR).
        """
    def has_lip_data(self) -> bool:
        """
        Whether the store has lip frames and face data.
        """
    @property
    def has_lip_sync(self) -> bool:
        """
        Whether the video can be lip-synced.
        """
    @property
    def num_frames(self) -> int:
        """
        The number of recorded frames.
        """
def load_video_inference_data(h5_path: str | io.BytesIO) -> VideoInferenceData:
    """
    Read one video's HDF5 face data from a path or an io.BytesIO.
    """
ENCRYPT_KEY: bytes
