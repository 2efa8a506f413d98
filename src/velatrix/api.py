"""Message records between the host and the runtimes.

- :class:`VideoControl`: one input message (speech audio and/or what to play).
- :class:`VideoFrame`: one output item (a frame, an audio-only cut-off, or the
  end-of-speech marker).
- :class:`AudioChunk`: audio with its sample rate; the audio of an input message
  and the slice of audio that one output frame covers.

All three are built with keywords only. None of them defines equality by value:
a record is compared by identity, so no NumPy array is ever asked for its truth
value through them.
"""
from __future__ import annotations

import operator
import os
import random
import uuid
from typing import Any, Optional

import numpy as np

# Message ids come from a generator seeded from the system's entropy (again in a forked
# child): uuid4() asks the kernel for fresh bytes at every message, a system call that
# lets go of the GIL, fifty times a second per stream for a host pushing 20 ms pieces.
_ids = random.Random(os.urandom(32))
os.register_at_fork(after_in_child=lambda: _ids.seed(os.urandom(32)))


def _new_message_id() -> str:
    """A random version-4 UUID as 32 hex digits, unique for the process's messages."""
    return uuid.UUID(int=_ids.getrandbits(128), version=4).hex


class AudioChunk:
    """Signed 16-bit PCM samples at ``sample_rate``.

    ``data`` is a one-dimensional ``int16`` array (a slice of a larger array for
    the audio of an output frame). The chunk's truth value is whether it holds any
    sample, so ``if control.audio:`` is safe, unlike the truth value of an array.
    """

    __slots__ = ("data", "sample_rate", "last_chunk")

    def __init__(self, *, data: Any = None, sample_rate: int = 16000, last_chunk: bool = False) -> None:
        self.data = np.zeros(0, dtype=np.int16) if data is None else data
        self.sample_rate = sample_rate
        self.last_chunk = last_chunk

    def __len__(self) -> int:
        return len(self.data)

    def __bool__(self) -> bool:
        return len(self.data) > 0

    def __repr__(self) -> str:
        return (
            f"AudioChunk(samples={len(self.data)}, sample_rate={self.sample_rate!r}, "
            f"last_chunk={self.last_chunk!r})"
        )


class VideoControl:
    """One input message of the runtime.

    Fields (all optional keywords):

    - ``audio``: an :class:`AudioChunk` or None. Build audio messages with
      :meth:`from_audio`.
    - ``end_of_speech``: this message ends an utterance; the runtime answers it with
      an end-of-speech marker frame.
    - ``is_idle``: stored as given; when not given it is true exactly for a message
      without audio. It never depends on ``action`` or ``target_video``.
    - ``message_id``: copied into every frame that answers the message; a fresh
      unique text when not given.
    - ``text``, ``emotion_preds``: hints for the video graph's script.
    - ``action``, ``target_video``: what to play; the runtime writes both.
    - ``force_action``: play ``action`` even if it repeats the last one.
    - ``is_speaking``: the agent is speaking (passed to the video graph).
    - ``stop_on_user_speech``, ``stop_on_agent_speech``: per-message overrides
      (None: the action's own setting) of whether speech ends a running action.
    """

    __slots__ = (
        "audio",
        "end_of_speech",
        "force_action",
        "is_idle",
        "message_id",
        "text",
        "emotion_preds",
        "action",
        "target_video",
        "is_speaking",
        "stop_on_user_speech",
        "stop_on_agent_speech",
        # The runtime keeps a message's interrupt stamp by weak reference.
        "__weakref__",
    )

    def __init__(
        self,
        *,
        audio: Optional[AudioChunk] = None,
        end_of_speech: bool = False,
        force_action: bool = False,
        is_idle: Optional[bool] = None,
        message_id: Optional[str] = None,
        text: Optional[str] = None,
        emotion_preds: Any = None,
        action: Optional[str] = None,
        target_video: Optional[str] = None,
        is_speaking: bool = False,
        stop_on_user_speech: Optional[bool] = None,
        stop_on_agent_speech: Optional[bool] = None,
    ) -> None:
        if audio is not None and not isinstance(audio, AudioChunk):
            # A bare array here would make the runtime's truth test of `audio` raise.
            raise TypeError(
                "VideoControl audio must be an AudioChunk or None, not "
                f"{type(audio).__name__}; use VideoControl.from_audio() for raw PCM bytes"
            )
        self.audio = audio
        self.end_of_speech = end_of_speech
        self.force_action = force_action
        self.is_idle = (audio is None) if is_idle is None else is_idle
        self.message_id = _new_message_id() if message_id is None else message_id
        self.text = text
        self.emotion_preds = emotion_preds
        self.action = action
        self.target_video = target_video
        self.is_speaking = is_speaking
        self.stop_on_user_speech = stop_on_user_speech
        self.stop_on_agent_speech = stop_on_agent_speech

    @classmethod
    def from_audio(cls, data: bytes, sample_rate: int, last_chunk: bool = True) -> "VideoControl":
        """A message carrying 16-bit little-endian mono PCM ``data`` at ``sample_rate``.

        ``last_chunk`` ends the utterance: the message then also ends the speech.
        Raises ``ValueError`` for a sample rate of 0 or less or an odd byte count,
        here on the caller's thread rather than later in the frame loop.
        """
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError(f"audio data must be bytes, not {type(data).__name__}")
        rate = operator.index(sample_rate)
        if rate <= 0:
            raise ValueError(f"sample_rate must be positive, got {rate}")
        nbytes = memoryview(data).nbytes
        if nbytes % 2:
            raise ValueError(f"audio data must hold whole 16-bit samples, got {nbytes} bytes")
        if not isinstance(data, bytes):
            data = bytes(data)  # a mutable buffer could change under the queued message
        samples = np.frombuffer(data, dtype="<i2").astype(np.int16, copy=False)
        last = bool(last_chunk)
        return cls(
            audio=AudioChunk(data=samples, sample_rate=rate, last_chunk=last),
            end_of_speech=last,
            is_idle=False,
        )

    def __repr__(self) -> str:
        fields = ", ".join(f"{name}={getattr(self, name)!r}"
                           for name in self.__slots__ if name != "__weakref__")
        return f"VideoControl({fields})"


class VideoFrame:
    """One output item of the runtime.

    Shapes: a talking frame (image and audio), an audio-only cut-off (audio, no
    image), an idle frame (image, no audio) and the end-of-speech marker (neither).
    """

    __slots__ = ("bgr_image", "audio_chunk", "frame_index", "source_message_id", "end_of_speech")

    def __init__(
        self,
        *,
        bgr_image: Optional[np.ndarray] = None,
        audio_chunk: Optional[AudioChunk] = None,
        frame_index: int = 0,
        source_message_id: Optional[str] = None,
        end_of_speech: bool = False,
    ) -> None:
        self.bgr_image = bgr_image
        self.audio_chunk = audio_chunk
        self.frame_index = frame_index
        self.source_message_id = source_message_id
        self.end_of_speech = end_of_speech

    def __repr__(self) -> str:
        shape = None if self.bgr_image is None else tuple(self.bgr_image.shape)
        return (
            f"VideoFrame(image={shape}, audio_chunk={self.audio_chunk!r}, "
            f"frame_index={self.frame_index!r}, source_message_id={self.source_message_id!r}, "
            f"end_of_speech={self.end_of_speech!r})"
        )


__all__ = ["AudioChunk", "VideoControl", "VideoFrame"]
