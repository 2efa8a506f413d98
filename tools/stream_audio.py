"""Audio helpers shared by the demo and the soak: speech at a host's rate, and what the
runtime's batcher makes of it."""
from __future__ import annotations

import numpy as np
import soxr


def resampled(samples: np.ndarray, rate: int, out_rate: int) -> np.ndarray:
    """int16 samples at `rate` as the runtime hears them at `out_rate`: the same
    streaming resampler as the batcher's, run over the whole utterance at once."""
    if rate == out_rate:
        return samples
    stream = soxr.ResampleStream(rate, out_rate, 1, dtype="float32", quality="HQ")
    out = stream.resample_chunk(np.asarray(samples).astype(np.float32), last=True)
    return np.clip(np.rint(out), -32768, 32767).astype(np.int16)


def pcm16(samples: np.ndarray) -> np.ndarray:
    """Float samples in [-1, 1] as int16."""
    return np.clip(np.rint(np.asarray(samples) * 32767), -32768, 32767).astype(np.int16)


def largest_difference(a: np.ndarray, b: np.ndarray) -> int:
    """Largest sample difference of two int16 runs of equal length (0 when empty)."""
    return int(np.abs(a.astype(np.int32) - b.astype(np.int32)).max(initial=0))
