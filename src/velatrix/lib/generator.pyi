"""
The lip-sync frame generator: a model's videos, the audio encoder and the nearest-cluster index turn mel chunks into blended output frames.
"""
from __future__ import annotations
import io
import numpy
import typing
import velatrix.engine
import velatrix.engine.compression
from velatrix.engine.compression import CompressionType
from velatrix.engine.enums import LoadingMode
from velatrix.engine.framiq import LipFormat
from velatrix.engine.framiq import VideoData
from velatrix.engine.inference import AudioEncoder
from velatrix.engine.knn import AudioFeatureIndex
__all__: list[str] = ['AudioEncoder', 'AudioFeatureIndex', 'CompressionType', 'LipFormat', 'LoadingMode', 'RUNTIME_VERSION', 'VelatrixGenerator', 'VideoData']
class VelatrixGenerator:
    """
    Lip-sync frame generator: registers a model's videos and turns mel chunks into blended output frames.
    """
    CompressionType: typing.ClassVar[type[velatrix.engine.compression.CompressionType]]
    @staticmethod
    def get_runtime_version() -> str | None:
        """
        The engine's runtime version.
        """
    def __init__(self, audio_encoder_path: str | None = None, output_size: int = -1) -> None:
        """
        A generator using the ONNX audio encoder at audio_encoder_path, scaling frames to output_size wide.
        """
    def add_video(self, video_name: str, video_path: str, framiq_path: str | io.BytesIO, avatar_data_path: str, compression_type: velatrix.engine.CompressionType | str = 'JPEG', loading_mode: velatrix.engine.LoadingMode | str = 'ASYNC', thread_count: int = 0, *, original_frame_reader: typing.Any = None, avatar_reader: typing.Any = None) -> None:
        """
        Register one video of the model with its face data and lip frames.
        """
    def get_num_frames(self, video_name: str) -> int | None:
        """
        The number of frames of video_name; -1 when it is not registered.
        """
    def get_original_frame(self, video_name: str, frame_idx: int) -> numpy.ndarray:
        """
        Recorded frame frame_idx of video_name at the output size.
        """
    def process_audio(self, mel_chunk: numpy.ndarray, video_name: str, frame_idx: int) -> numpy.ndarray:
        """
        The output frame of frame_idx of video_name with the mouth of mel_chunk.
        """
    def process_audio_batch(self, mel_chunks: typing.Sequence[numpy.ndarray], video_name: str, frame_indices: typing.Sequence[int], max_workers: int = 1) -> list[numpy.ndarray] | None:
        """
        process_audio over a batch of mel chunks and frames of one video.
        """
    def set_audio_encoder(self, audio_encoder_path: str) -> None:
        """
        Load another audio encoder.
        """
    def set_audio_feature(self, audio_feature: typing.Any) -> None:
        """
        Set the audio cluster centres (an array, or a path to them).
        """
    def set_output_size(self, output_size: int) -> None:
        """
        Width output frames are scaled to; 0 or less keeps the recorded size.
        """
RUNTIME_VERSION: str = '0.1.0'
