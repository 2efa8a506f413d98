"""Enumerations of the engine shared by the frame store and the generator."""
import enum


class LoadingMode(enum.Enum):
    """How a frame store loads its recorded frames."""

    SYNC = "SYNC"
    ASYNC = "ASYNC"
    ON_DEMAND = "ON_DEMAND"
