"""The engine: image services, model readers, frame stores and audio inference.

The package re-exports the very enumeration objects of its submodules, so that a
member taken from here compares equal to the same member taken from there.
"""
from velatrix.engine.compression import CompressionType
from velatrix.engine.enums import LoadingMode

RUNTIME_VERSION = "0.1.0"

__all__ = ["CompressionType", "LoadingMode", "RUNTIME_VERSION"]
