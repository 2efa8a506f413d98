"""Runtime settings: defaults that work out of the box, each overridable from the
environment variable of the same name.

``load_settings()`` builds a fresh :class:`Settings` on every call, so a runtime
that deep-copies it is not affected by later changes to the environment.

Environment values are parsed as follows (a value that does not parse, or a number
outside its range, raises ``ValueError`` naming the variable):

==========================  ============================================================
``AUDIO_ENCODER_PATH``      a non-empty text: the ONNX audio encoder (a runtime without
                            one could make no talking frame)
``FPS``                     a number from 1 to 240; integral values become ``int``
``AUDIO_LOOKAHEAD_MS``      a number from 0 to 200: audio after a frame that its mouth
                            sees; the stream's first talking frame waits for it
``UTTERANCE_GAP_MS``        a number from 0 to 60000: how long the frame loop waits for
                            an open utterance's next audio before it plays idle
``UTTERANCE_START_MARGIN_MS``
                            a number from 0 to 1000: audio beyond what an
                            utterance's first talking frame needs that the frame
                            loop waits for before it plays that frame; 0 plays it
                            at once
``INPUT_SAMPLE_RATE``       an integer from 1000 to 768000 (samples per second)
``OUTPUT_WIDTH``            an integer up to 16384; 0 or below means "do not scale"
``DECODER_THREADS``         an integer from 0 to 64: threads of each recorded video's
                            decoder; 0 lets the decoder choose by the core count
``COMPRESS_METHOD``         a ``CompressionType`` member name (case-insensitive)
``LOADING_MODE``            a ``LoadingMode`` member name (case-insensitive)
``PRELOAD_TO_MEMORY``,      a truth value: 1/0, true/false, yes/no, on/off
``PROCESS_IDLE_VIDEO``,     (case-insensitive)
``EXTRACT_WORKSPACE_TO_LOCAL``
==========================  ============================================================
"""
from __future__ import annotations

import dataclasses
import math
import os
from pathlib import Path
from typing import Callable, Dict, Optional, Union

#: The encoder model shipped inside the package (see tools/make_audio_encoder.py).
DEFAULT_AUDIO_ENCODER_PATH = str(
    Path(__file__).resolve().parent / "engine" / "models" / "audio_encoder_int8.onnx"
)


@dataclasses.dataclass
class Settings:
    """The runtime's settings, read by attribute name."""

    AUDIO_ENCODER_PATH: str = DEFAULT_AUDIO_ENCODER_PATH
    INPUT_SAMPLE_RATE: int = 16000
    FPS: Union[int, float] = 25
    # Short enough that an asyncio host's first talking frame comes within 150 ms at
    # 25 fps (it needs 80 ms of audio), long enough that the mouth still follows the speech.
    AUDIO_LOOKAHEAD_MS: Union[int, float] = 40
    # One frame period at 25 fps: a host that pushes 20 ms pieces at real-time pace
    # (with jitter) keeps its utterance free of idle frames; a longer pause plays idle.
    UTTERANCE_GAP_MS: Union[int, float] = 40
    # Slack of every talking frame against a consumer on a fixed clock: audio arriving
    # up to this much late (network jitter) still finds its frame made in time.
    UTTERANCE_START_MARGIN_MS: Union[int, float] = 30
    OUTPUT_WIDTH: int = -1
    # 0: the decoder picks its threads (about one per core, for each of a model's videos).
    # A process serving many streams sets 1 or 2: the cores are busy with other streams.
    DECODER_THREADS: int = 0
    COMPRESS_METHOD: str = "JPEG"
    LOADING_MODE: str = "SYNC"
    PRELOAD_TO_MEMORY: bool = False
    PROCESS_IDLE_VIDEO: bool = False
    EXTRACT_WORKSPACE_TO_LOCAL: bool = False


_TRUE = frozenset(("1", "true", "yes", "on"))
_FALSE = frozenset(("0", "false", "no", "off"))


def _bad(name: str, raw: str, expected: str) -> ValueError:
    return ValueError(f"Invalid value for environment variable {name}: {raw!r} (expected {expected})")


def _parse_path(name: str, raw: str) -> str:
    if not raw:
        raise _bad(name, raw, "the path of a file")
    return raw


def _integer(low: Optional[int], high: int) -> Callable[[str, str], int]:
    """A parser of integers from low (None: any) to high, both included."""
    expected = f"an integer up to {high}" if low is None else f"an integer from {low} to {high}"

    def parse(name: str, raw: str) -> int:
        try:
            value = int(raw.strip())
        except ValueError:
            raise _bad(name, raw, expected) from None
        if value > high or (low is not None and value < low):
            raise _bad(name, raw, expected)
        return value

    return parse


def _number(low: float, high: float) -> Callable[[str, str], Union[int, float]]:
    """A parser of numbers from low to high, both included; integral values become ``int``."""
    expected = f"a number from {low} to {high}"

    def parse(name: str, raw: str) -> Union[int, float]:
        try:
            value = float(raw.strip())
        except ValueError:
            raise _bad(name, raw, expected) from None
        if not (math.isfinite(value) and low <= value <= high):
            raise _bad(name, raw, expected)
        return int(value) if value.is_integer() else value

    return parse


def _parse_bool(name: str, raw: str) -> bool:
    text = raw.strip().lower()
    if text in _TRUE:
        return True
    if text in _FALSE:
        return False
    raise _bad(name, raw, "one of 1/0, true/false, yes/no, on/off")


def _member_name_parser(enum_getter: Callable[[], type]) -> Callable[[str, str], str]:
    def parse(name: str, raw: str) -> str:
        members = list(enum_getter().__members__)
        text = raw.strip().upper()
        if text not in members:
            raise _bad(name, raw, "one of " + ", ".join(members))
        return text

    return parse


def _compression_type() -> type:
    from velatrix.engine.compression import CompressionType

    return CompressionType


def _loading_mode() -> type:
    from velatrix.engine.enums import LoadingMode

    return LoadingMode


# Every numeric setting has its range here (and in the table above and README's): a
# value outside it is refused when the runtime is made, naming the variable, before it
# can overflow or reach a reader under another name.
_PARSERS: Dict[str, Callable[[str, str], object]] = {
    "AUDIO_ENCODER_PATH": _parse_path,
    "INPUT_SAMPLE_RATE": _integer(1000, 768000),  # the rates a push may carry
    "FPS": _number(1, 240),
    "AUDIO_LOOKAHEAD_MS": _number(0, 200),  # beyond a mel chunk's 200 ms it sees none of its frame
    "UTTERANCE_GAP_MS": _number(0, 60000),
    "UTTERANCE_START_MARGIN_MS": _number(0, 1000),
    "OUTPUT_WIDTH": _integer(None, 16384),  # 0 or below: the recorded size
    "DECODER_THREADS": _integer(0, 64),  # the most a video's decoder takes
    "COMPRESS_METHOD": _member_name_parser(_compression_type),
    "LOADING_MODE": _member_name_parser(_loading_mode),
    "PRELOAD_TO_MEMORY": _parse_bool,
    "PROCESS_IDLE_VIDEO": _parse_bool,
    "EXTRACT_WORKSPACE_TO_LOCAL": _parse_bool,
}


def load_setting(name: str):
    """One setting as load_settings() reads it: its environment override, else its default.

    For code that needs one value per call (every frame): it reads one variable, not all.
    """
    raw = os.environ.get(name)
    if raw is None:
        return _DEFAULTS[name]
    return _PARSERS[name](name, raw)


def load_settings() -> Settings:
    """Return a new settings object: defaults overridden by the environment."""
    return Settings(**{name: load_setting(name) for name in _PARSERS})


_DEFAULTS = {name: getattr(Settings(), name) for name in _PARSERS}


__all__ = ["DEFAULT_AUDIO_ENCODER_PATH", "Settings", "load_setting", "load_settings"]
