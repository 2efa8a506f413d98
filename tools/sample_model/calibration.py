"""Audio cluster centres: synthetic calibration speech, its embeddings, k-means.

The calibration audio is made from the seed alone: phrases of vowel-like syllables
(harmonics of a gliding pitch, shaped by the formants of one of five vowels) under
a syllable-rate loudness envelope, with a wide spread of loudness, and pauses of
near silence between phrases. Each video frame's mel chunk is encoded by the
shipped audio encoder; k-means groups the embeddings, and the clusters are put in
order of the average loudness of their chunks' own frames (the audio each frame
carries, as heard: RMS level to the power 0.6), quietest first, since the encoder
is made to hear a chunk's own frame. Cluster 0, the quietest, is the closed mouth
that the recorded videos show.
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Optional, Tuple

import numpy as np

from velatrix.audio import get_mel_chunks

SAMPLE_RATE = 16000
FPS = 25

# First three formants (Hz) of the vowels a, e, i, o, u.
_VOWELS = ((730, 1090, 2440), (530, 1840, 2480), (270, 2290, 3010), (570, 840, 2410), (300, 870, 2240))


def _syllable(rng: np.random.Generator, n: int) -> np.ndarray:
    t = np.arange(n) / SAMPLE_RATE
    f0 = rng.uniform(95, 230) * (1 + rng.uniform(-0.15, 0.15) * t / max(t[-1], 1e-3))
    phase = 2 * np.pi * np.cumsum(f0) / SAMPLE_RATE
    formants = _VOWELS[int(rng.integers(len(_VOWELS)))]
    out = np.zeros(n)
    for h in range(1, int(4000 / f0.max()) + 1):
        gain = sum(math.exp(-((h * f0[0] - f) / 120.0) ** 2) for f in formants) + 0.03
        out += gain * np.sin(h * phase) / math.sqrt(h)
    # Syllable envelope: quick rise, slower fall.
    x = np.linspace(0, 1, n)
    envelope = np.sin(np.pi * np.minimum(x / 0.3, 1.0) / 2) * np.cos(np.pi * np.maximum(x - 0.3, 0) / 1.4)
    out *= envelope
    return out / max(np.abs(out).max(), 1e-9)


def synth_speech(seed: int, seconds: float) -> np.ndarray:
    """Float32 samples at 16 kHz: phrases of syllables and pauses, deterministic."""
    rng = np.random.default_rng([seed, 0x5A11])
    n = int(seconds * SAMPLE_RATE)
    out = np.zeros(n)
    pos = int(rng.uniform(0.1, 0.4) * SAMPLE_RATE)
    while pos < n:
        phrase_db = rng.uniform(-32, -6)  # phrases from soft to loud
        for _ in range(int(rng.integers(3, 9))):
            length = int(rng.uniform(0.14, 0.3) * SAMPLE_RATE)  # about 4 to 6 syllables a second
            if pos + length > n:
                break
            level = 10 ** ((phrase_db + rng.uniform(-8, 4)) / 20)
            out[pos:pos + length] += level * _syllable(rng, length)
            pos += length + int(rng.uniform(0.0, 0.06) * SAMPLE_RATE)
        pos += int(rng.uniform(0.25, 0.9) * SAMPLE_RATE)  # pause
    out += rng.standard_normal(n) * 10 ** (-70 / 20)  # a faint noise floor, as a microphone has
    return np.clip(out, -1, 1).astype(np.float32)


def frame_rms(samples: np.ndarray, n_frames: int, fps: float = FPS, rate: int = SAMPLE_RATE) -> np.ndarray:
    """Loudness (RMS level, full scale 1.0) of each frame's own audio: the slice that the
    runtime hands out with the frame, which is what a listener hears while it shows."""
    bounds = (np.arange(n_frames + 1) * rate / fps).astype(int)
    out = np.zeros(n_frames)
    for i in range(n_frames):
        piece = np.asarray(samples[bounds[i]:bounds[i + 1]], np.float64)
        if piece.size:
            out[i] = math.sqrt(float(np.mean(piece * piece)))
    return out


def perceived(rms) -> np.ndarray:
    """Loudness as heard, up to a constant: RMS level to the power 0.6 (Stevens' law)."""
    return np.asarray(rms, np.float64) ** 0.6


def kmeans(points: np.ndarray, k: int, seed: int, iterations: int = 100) -> Tuple[np.ndarray, np.ndarray]:
    """Deterministic k-means (k-means++ start, Lloyd steps): (centres, labels).

    Raises ValueError when the points hold fewer than `k` distinct values.
    """
    x = np.asarray(points, np.float64)
    if k < 1:
        raise ValueError(f"k must be at least 1, got {k}")
    distinct = len(np.unique(x, axis=0))
    if distinct < k:
        raise ValueError(f"{distinct} distinct points cannot make {k} clusters")
    rng = np.random.default_rng([seed, 0xC1A5])
    norms = np.einsum("ij,ij->i", x, x)

    def sq_dist(c):
        return np.maximum(norms[:, None] - 2 * x @ c.T + np.einsum("ij,ij->i", c, c)[None, :], 0.0)

    centres = [x[int(rng.integers(len(x)))]]
    closest = sq_dist(np.array(centres))[:, 0]
    for _ in range(1, k):
        total = closest.sum()
        if total <= 0:  # every point sits on a centre: take a point not chosen yet
            pick = int(np.flatnonzero(closest > 0)[0]) if (closest > 0).any() else 0
        else:
            pick = int(np.searchsorted(np.cumsum(closest), rng.uniform(0, total)))
            pick = min(pick, len(x) - 1)
        centres.append(x[pick])
        closest = np.minimum(closest, sq_dist(x[pick][None])[:, 0])
    c = np.array(centres)
    labels = np.full(len(x), -1)
    for _ in range(iterations):
        d = sq_dist(c)
        new = np.argmin(d, axis=1)
        served = d[np.arange(len(x)), new]
        for j in range(k):
            if not (new == j).any():  # an empty cluster takes the point worst served
                worst = int(np.argmax(served))
                new[worst], served[worst] = j, -1.0
        if np.array_equal(new, labels):
            break
        labels = new
        c = np.array([x[labels == j].mean(axis=0) for j in range(k)])
    return c, labels


@dataclass(frozen=True)
class Calibration:
    centres: np.ndarray  # (k, dim) float32, quietest cluster first
    loudness: np.ndarray  # (k,) average perceived loudness of each cluster's chunks, ascending
    openings: np.ndarray  # (k,) mouth opening of each cluster, 0 .. 1, non-decreasing
    chunk_labels: np.ndarray  # cluster of every calibration chunk
    chunk_loudness: np.ndarray  # perceived loudness of every calibration chunk's own frame


def openings_for(loudness: np.ndarray) -> np.ndarray:
    """Mouth opening per cluster: loudness mapped linearly from the quietest cluster
    (closed) to the loudest (widest)."""
    lo, hi = float(loudness.min()), float(loudness.max())
    if hi - lo <= 0:
        return np.zeros(len(loudness))
    return (loudness - lo) / (hi - lo)


def calibrate(encoder, k: int, seed: int, seconds: Optional[float] = None) -> Calibration:
    """Cluster centres of the embeddings that `encoder` (an AudioEncoder) gives for
    the calibration audio of `seed`."""
    if seconds is None:
        seconds = max(24.0, 1.5 * k)
    audio = synth_speech(seed, seconds)
    mels = get_mel_chunks(audio, fps=FPS, sample_rate=SAMPLE_RATE)
    embeddings = encoder.encode_batch(mels)
    loudness = perceived(frame_rms(audio, len(mels)))
    centres, labels = kmeans(embeddings, k, seed)
    cluster_loudness = np.array([loudness[labels == j].mean() for j in range(k)])
    order = np.argsort(cluster_loudness, kind="stable")
    rank = np.empty(k, int)
    rank[order] = np.arange(k)
    cluster_loudness = cluster_loudness[order]
    return Calibration(
        centres=np.ascontiguousarray(centres[order], np.float32),
        loudness=cluster_loudness,
        openings=openings_for(cluster_loudness),
        chunk_labels=rank[labels],
        chunk_loudness=loudness,
    )
