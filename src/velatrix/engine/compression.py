"""Image codecs of stored frames (placeholder until the native codecs land)."""
import enum


class CompressionType(enum.Enum):
    """How a stored recorded frame is compressed."""

    NONE = "NONE"
    JPEG = "JPEG"
    LZ4 = "LZ4"
    TEMP_FILE = "TEMP_FILE"
