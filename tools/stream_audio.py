"""Audio helpers shared by the demo and the soak: speech at a host's rate, and what the
runtime's batcher makes of it."""
from __future__ import annotations

import numpy as np

from velatrix.audio import _StreamResampler


def resampled(samples: np.ndarray, rate: int, out_rate: int) -> np.ndarray:
    """int16 samples at `rate` as the runtime hears them at `out_rate`: the batcher's
    own streaming resampler, run over the whole utterance at once."""
    if rate == out_rate:
        return samples
    return _StreamResampler(rate, out_rate).process(np.asarray(samples), final=True)


def pcm16(samples: np.ndarray) -> np.ndarray:
    """Float samples in [-1, 1] as int16."""
    return np.clip(np.rint(np.asarray(samples) * 32767), -32768, 32767).astype(np.int16)


def largest_difference(a: np.ndarray, b: np.ndarray) -> int:
    """Largest sample difference of two int16 runs of equal length (0 when empty)."""
    return int(np.abs(a.astype(np.int32) - b.astype(np.int32)).max(initial=0))
