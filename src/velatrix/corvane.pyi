"""
The asynchronous avatar runtime AsyncVelatrix: coroutines load the model and push input, and run() streams frames made on a producer thread.
"""
from __future__ import annotations
import asyncio as asyncio
from concurrent.futures.thread import ThreadPoolExecutor
import numpy
from pathlib import Path
import queue as queue
import threading as threading
import time as time
import typing as typing
import typing_extensions
import velatrix.api
from velatrix.api import VideoControl
from velatrix.api import VideoFrame
from velatrix.exceptions import LumoraModelNotSupported
import velatrix.runtime
from velatrix.runtime import Velatrix
__all__: list[str] = ['AsyncVelatrix', 'BufferEmptyCallback', 'LumoraModelNotSupported', 'Path', 'ThreadPoolExecutor', 'Velatrix', 'VideoControl', 'VideoFrame', 'asyncio', 'queue', 'threading', 'time', 'typing']
class AsyncVelatrix(velatrix.runtime.Velatrix):
    """
    Velatrix for an event loop: coroutines load the model and push input, and run() is an asynchronous iterator of the frames a producer thread makes.
    """
    @classmethod
    async def create(cls, *, model_path: str | None = None, input_buffer_size: int = 0, output_buffer_size: int = 6, num_threads: int = 0, batch_workers: int = 1) -> typing_extensions.Self:  # type: ignore[override]
        """
        Build a runtime and load the model at model_path on the default executor (a Lumora model goes to its own runtime).
        """
    def __init__(self, *, model_path: str | None = None, input_buffer_size: int = 0, output_buffer_size: int = 6, load_model: bool = False, num_threads: int = 0, batch_workers: int = 1) -> None:
        """
        Build a runtime without loading a model; await set_model() or use create() to load one.
        """
    async def flush(self) -> None:  # type: ignore[override]
        """
        End the current utterance: play out held audio, then the end-of-speech marker. Lets the event loop run its other tasks once; waits only for room in a full input buffer.
        """
    async def load_data_async(self) -> None:
        """
        load_data() run on the default executor.
        """
    async def push(self, control: velatrix.api.VideoControl) -> None:  # type: ignore[override]
        """
        Queue one control message. Lets the event loop run its other tasks once; waits only for room in a full input buffer.
        """
    async def push_audio(self, data: bytes, sample_rate: int, last_chunk: bool = True) -> None:  # type: ignore[override]
        """
        Queue 16-bit mono PCM at sample_rate; last_chunk=True ends the utterance. Lets the event loop run its other tasks once; waits only for room in a full input buffer.
        """
    def run(self, out_buffer_empty: typing.Callable[[], bool] | None = None, *, idle_timeout: float | None = None, loop: asyncio.AbstractEventLoop | None = None) -> typing.AsyncGenerator[velatrix.api.VideoFrame, None]:  # type: ignore[override]
        """
        The frames the producer thread makes, starting it when needed; cancelling it stops the runtime.
        """
    async def set_model(self, model_path: str | None = None) -> typing_extensions.Self:  # type: ignore[override]
        """
        Load the .imx model at model_path (default: the constructor's) on the default executor.
        """
    async def start(self, out_buffer_empty: typing.Callable[[], bool] | None = None, *, idle_timeout: float | None = None, loop: asyncio.AbstractEventLoop | None = None) -> None:
        """
        Start the frame producer thread (nothing when it runs already).
        """
    async def stop(self) -> None:
        """
        Stop the frame producer and release the model; set_model() and start() again to restart. Puts waiting for room in the input buffer end with RuntimeError, also before any run.
        """
    @property
    def silent_mel_chunk(self) -> numpy.ndarray:
        """
        The mel chunk of silence, computed once.
        """
BufferEmptyCallback: typing.TypeAlias = typing.Callable[[], bool]
