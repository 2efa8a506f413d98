"""Host of the native Lumora runtime.

The native runtime of Lumora models is not part of this package and is not
available on any platform this build supports, so this layer only reports that:
``is_supported_platform()`` is false and ``LumoraHostRuntime.create`` refuses with
``LumoraModelNotSupported``. It never searches for, downloads or runs a binary.
"""
from __future__ import annotations

from velatrix.exceptions import LumoraModelNotSupported

UNAVAILABLE_MESSAGE = "The native Lumora runtime is not available on this platform"


def is_supported_platform() -> bool:
    """Whether this machine can run the native Lumora runtime: never, in this build."""
    return False


class LumoraHostRuntime:
    """Stand-in for the native runtime's host; it cannot be created here."""

    def __init__(self) -> None:
        raise LumoraModelNotSupported(UNAVAILABLE_MESSAGE)

    @classmethod
    async def create(cls, *, model_path: str) -> "LumoraHostRuntime":
        raise LumoraModelNotSupported(f"{UNAVAILABLE_MESSAGE}: cannot serve {model_path!r}")


__all__ = ["LumoraHostRuntime", "is_supported_platform"]
