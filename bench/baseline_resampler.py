"""The former in-house streaming resampler, kept only as the benchmarks' baseline for
the batcher's soxr stream (bench_audio_pipeline.py)."""
from __future__ import annotations

import math

import numpy as np


class KernelResampler:
    """Band-limited resampling of one stream, fed in pieces of any size.

    Output sample m sits at input position m * in_rate / out_rate; it is the
    input filtered by a Blackman-windowed sinc whose cut-off is below the lower of
    the two Nyquist frequencies. Input before the stream's start and, at its end,
    after it counts as silence, so the output covers exactly the input's duration:
    ceil(inputs * out_rate / in_rate) samples in all.
    """

    _ZERO_CROSSINGS = 16
    _ROLLOFF = 0.94
    _MAX_TABLE_PHASES = 4096
    _BLOCK = 4096  # outputs computed at once

    def __init__(self, in_rate: int, out_rate: int) -> None:
        g = math.gcd(in_rate, out_rate)
        self.in_rate = in_rate
        self.up = out_rate // g
        self.down = in_rate // g
        self._cutoff = min(1.0, out_rate / in_rate) * self._ROLLOFF
        self.half = int(math.ceil(self._ZERO_CROSSINGS / self._cutoff))
        self._offsets = np.arange(2 * self.half, dtype=np.int64)
        self._table = None
        if self.up <= self._MAX_TABLE_PHASES:
            self._table = self._kernel(np.arange(self.up, dtype=np.float64) / self.up)
        self._buf = np.zeros(self.half, dtype=np.float32)  # silence before the start
        self._buf_start = -self.half  # absolute input index of _buf[0]
        self._inputs = 0
        self._next_out = 0

    def _kernel(self, frac: np.ndarray) -> np.ndarray:
        # Row r: tap weights for an output at fractional position frac[r] past its base sample.
        x = frac[:, None] + (self.half - 1) - self._offsets[None, :]
        w = self._cutoff * np.sinc(self._cutoff * x)
        u = np.clip(x / self.half, -1.0, 1.0)
        w *= 0.42 + 0.5 * np.cos(np.pi * u) + 0.08 * np.cos(2.0 * np.pi * u)
        w /= w.sum(axis=1, keepdims=True)  # unit gain at DC
        return w.astype(np.float32)

    def process(self, samples: np.ndarray, final: bool) -> np.ndarray:
        if samples.size:
            self._buf = np.concatenate((self._buf, samples.astype(np.float32)))
            self._inputs += samples.size
        if final:
            end = -(-self._inputs * self.up // self.down)
            self._buf = np.concatenate((self._buf, np.zeros(self.half + 1, dtype=np.float32)))
        else:
            # Output m needs input up to floor(m * down / up) + half.
            ready = self._inputs - self.half
            end = max(0, (ready * self.up - 1) // self.down + 1) if ready > 0 else 0
        start = self._next_out
        if end <= start:
            return np.zeros(0, dtype=np.int16)
        out = np.empty(end - start, dtype=np.float32)
        for block in range(start, end, self._BLOCK):  # bounded memory for long pushes
            m = np.arange(block, min(end, block + self._BLOCK), dtype=np.int64)
            pos = m * self.down
            first_tap = pos // self.up - (self.half - 1) - self._buf_start
            taps = self._buf[first_tap[:, None] + self._offsets[None, :]]
            if self._table is not None:
                weights = self._table[pos % self.up]
            else:
                weights = self._kernel((pos % self.up) / self.up)
            out[block - start:block - start + len(m)] = np.einsum("ij,ij->i", taps, weights)
        self._next_out = end
        # Keep only the input that later outputs can still reach.
        keep_from = (end * self.down) // self.up - (self.half - 1)
        drop = keep_from - self._buf_start
        if drop > 0:
            self._buf = self._buf[drop:]
            self._buf_start = keep_from
        return np.clip(np.rint(out), -32768, 32767).astype(np.int16)

