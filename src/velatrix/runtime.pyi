"""
The synchronous avatar runtime Velatrix: push speech audio and control messages, iterate run() for video frames whose mouth follows the speech.
"""
from __future__ import annotations
import velatrix.audio
import velatrix.config
import velatrix.lib.generator
import velatrix.video_graph
import asyncio as asyncio
import copy as copy
from functools import cached_property
import numpy
import numpy as np
import os as os
from pathlib import Path
import queue as queue
import threading as threading
import typing
from typing import Generic
from typing import TypeVar
import typing_extensions
import velatrix.api
from velatrix.api import AudioChunk
from velatrix.api import VideoControl
from velatrix.api import VideoFrame
from velatrix import audio as audio_utils
from velatrix.config import load_settings
from velatrix.lib.generator import VelatrixGenerator
from velatrix.video_graph import FrameRef as FrameMeta
from velatrix.video_graph import VideoGraph
__all__: list[str] = ['AudioChunk', 'BufferEmptyCallback', 'FrameMeta', 'Generic', 'Path', 'ThreadSafeAsyncQueue', 'TypeVar', 'Velatrix', 'VelatrixGenerator', 'VideoControl', 'VideoFrame', 'VideoGraph', 'asyncio', 'audio_utils', 'cached_property', 'copy', 'load_settings', 'np', 'os', 'queue', 'threading']
class ThreadSafeAsyncQueue(typing.Generic):
    """
    First-in first-out queue of control messages, optionally bounded, with blocking put/get for threads and awaitable aput/aget for coroutines.
    """
    def __init__(self, maxsize: int = 0, event_loop: asyncio.AbstractEventLoop | None = None) -> None:
        """
        A queue holding at most maxsize items (0: unbounded).
        """
    async def aget(self, block: bool = True, timeout: float | None = None) -> typing.Any:
        """
        get() for a coroutine: done at once on the loop's thread when an item is there; a wait for one runs on a worker of the loop's default executor, so the loop never blocks.
        """
    async def aput(self, item: typing.Any, block: bool = True, timeout: float | None = None) -> None:
        """
        put() for a coroutine: done at once on the loop's thread when there is room; a wait for room runs on a worker of the loop's default executor, so the loop never blocks.
        """
    def empty(self) -> bool:
        """
        Whether no item is held now.
        """
    def get(self, block: bool = True, timeout: float | None = None) -> typing.Any:
        """
        Remove the oldest item, waiting for one at most timeout seconds.
        """
    def get_nowait(self) -> typing.Any:
        """
        Remove the oldest item at once; queue.Empty when there is none.
        """
    def put(self, item: typing.Any, block: bool = True, timeout: float | None = None) -> None:
        """
        Append item, waiting for room at most timeout seconds when the queue is full.
        """
    def put_nowait(self, item: typing.Any) -> None:
        """
        Append item at once; queue.Full when full.
        """
    def qsize(self) -> int:
        """
        The number of items held now.
        """
    def set_loop(self, loop: asyncio.AbstractEventLoop | None) -> None:
        """
        The event loop whose default executor serves the waits of aput and aget.
        """
    def task_done(self) -> None:
        """
        Mark one taken item as processed.
        """
class Velatrix:
    """
    Synchronous avatar runtime: loads an .imx model, takes speech audio and control messages, and streams video frames whose mouth follows the speech.
    """
    settings: velatrix.config.Settings
    generator: velatrix.lib.generator.VelatrixGenerator
    video_graph: velatrix.video_graph.VideoGraph | None
    muted: threading.Event
    interrupt_event: threading.Event
    audio_batcher: velatrix.audio.AudioStreamBatcher
    @classmethod
    def create(cls, *, model_path: str | None = None, input_buffer_size: int = 0) -> typing_extensions.Self:
        """
        Build a runtime with the model at model_path loaded; ValueError without a model.
        """
    def __del__(self) -> None:
        """
        Release the model as cleanup() does.
        """
    def __init__(self, *, input_buffer_size: int = 0, model_path: str | None = None, num_threads: int = 0, batch_workers: int = 1) -> None:
        """
        Build a runtime from the settings, loading the model at model_path when one is given.
        """
    def cleanup(self) -> None:
        """
        Close the model's readers and drop the model; safe to call again.
        """
    def flush(self) -> None:
        """
        End the current utterance: play out held audio, then the end-of-speech marker.
        """
    def get_first_frame(self) -> numpy.ndarray | None:
        """
        The model's first frame at the output width (BGR), or None without a model.
        """
    def get_frame_size(self) -> tuple[int, int]:
        """
        (width, height) of the output frames; ValueError without a model.
        """
    def interrupt(self) -> None:
        """
        Drop queued input and end the message in work at its next frame: frames already made still come, and at most one frame without an image that carries the rest of its audio.
        """
    def load_data(self) -> None:
        """
        Load the videos of the current model into the frame generator.
        """
    def process(self, control: velatrix.api.VideoControl) -> typing.Iterator[velatrix.api.VideoFrame]:
        """
        The frames of one control message.
        """
    def push(self, control: velatrix.api.VideoControl) -> None:
        """
        Queue one control message.
        """
    def push_audio(self, data: bytes, sample_rate: int, last_chunk: bool = True) -> None:
        """
        Queue 16-bit mono PCM at sample_rate; last_chunk=True ends the utterance.
        """
    def run(self, out_buffer_empty: typing.Callable[[], bool] | None = None, *, idle_timeout: float | None = None) -> typing.Iterator[velatrix.api.VideoFrame]:
        """
        The frame loop: frames made from queued input, idle frames while there is none.
        """
    def set_idle_timeout(self, idle_timeout: float) -> None:
        """
        Seconds the frame loop waits for input before it plays an idle frame.
        """
    def set_model(self, model_path: str) -> typing_extensions.Self | None:
        """
        Load the .imx model at model_path in place of the current one; None when it is loaded already.
        """
    def set_muted(self, mute: bool) -> None:
        """
        Mute (idle frames in place of every message) or unmute the avatar.
        """
    @property
    def silent_mel_chunk(self) -> numpy.ndarray:
        """
        The mel chunk of silence, computed once.
        """
BufferEmptyCallback: typing.TypeAlias = typing.Callable[[], bool]
