#!/usr/bin/env python3
"""Cost of the audio side of one talking frame, against the 40 ms frame budget at 25 fps.

Measures, on one second of speech-like audio (25 frames):
- get_mel_chunks over the second,
- AudioEncoder.encode_batch of its 25 chunks (the shipped INT8 model),
- AudioFeatureIndex.find_nearest_batch of 25 embeddings against 256 centres,
- AudioStreamBatcher.push of the second in 40 ms pieces,
each per frame and as a share of the budget, with a baseline measured in the same
run (these machines are noisy, so ratios say more than absolute times). Also
reports the batcher's hold-back: the audio a stream needs before its first frame.

Resampling (hosts send 24, 44.1 or 48 kHz): the batcher's soxr stream against the
former in-house kernel (baseline_resampler.py), fed the same 20 ms pieces of a
4-second sine sweep (50 Hz to 7 kHz, below the 8 kHz Nyquist of 16 kHz): error
against an offline high-quality resample of the whole sweep (soxr VHQ, float64),
time, and the audio a stream needs before its first talking frame.
"""
from __future__ import annotations

import statistics
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "src"), str(ROOT / "tools")]

from velatrix.api import AudioChunk  # noqa: E402
from velatrix.audio import AudioStreamBatcher, _mel_params, _StreamResampler, get_mel_chunks  # noqa: E402
from velatrix.config import DEFAULT_AUDIO_ENCODER_PATH  # noqa: E402
from velatrix.engine.inference import AudioEncoder  # noqa: E402
from velatrix.engine.knn import AudioFeatureIndex  # noqa: E402

sys.path.insert(0, str(ROOT / "bench"))
from baseline_resampler import KernelResampler  # noqa: E402

RATE, FPS = 16000, 25
BUDGET_MS = 1000.0 / FPS
FRAMES = FPS


def timed(fn, repeats=200, warmup=10):
    for _ in range(warmup):
        fn()
    samples = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - t)
    return statistics.median(samples) * 1e3  # ms


def report(name, total_ms, baseline_name, baseline_ms):
    per_frame = total_ms / FRAMES
    print(
        f"{name:<44} {per_frame:8.4f} ms/frame  {100 * per_frame / BUDGET_MS:6.2f}% of {BUDGET_MS:.0f} ms"
        f"  ({total_ms / baseline_ms:5.2f} x {baseline_name})"
    )


def main() -> int:
    from make_audio_encoder import _speechlike_audio

    audio = _speechlike_audio(np.random.default_rng(1), 1.0)
    pcm = np.clip(np.rint(audio * 32767), -32768, 32767).astype(np.int16)

    # Mel chunks; baseline: the bare FFT of the same windows.
    p = _mel_params(RATE)
    frames = np.lib.stride_tricks.sliding_window_view(np.pad(audio, p.n_fft // 2), p.n_fft)[:: p.hop]
    fft_ms = timed(lambda: np.fft.rfft(frames, axis=1))
    mel_ms = timed(lambda: get_mel_chunks(audio, fps=FPS, sample_rate=RATE))
    mels = get_mel_chunks(audio, fps=FPS, sample_rate=RATE)
    assert len(mels) == FRAMES

    # Encoder; baseline: the same 25 chunks one call each.
    enc = AudioEncoder(DEFAULT_AUDIO_ENCODER_PATH)
    chunks = list(mels)
    batch_ms = timed(lambda: enc.encode_batch(chunks))
    single_ms = timed(lambda: [enc.encode(c) for c in chunks], repeats=50)
    emb = enc.encode_batch(chunks)

    # Nearest centre; baseline: brute-force broadcasting in NumPy.
    centres = np.random.default_rng(2).standard_normal((256, emb.shape[1])).astype(np.float32)
    index = AudioFeatureIndex()
    index.set_features(centres)
    knn_ms = timed(lambda: index.find_nearest_batch(emb), repeats=500)
    brute_ms = timed(lambda: ((emb[:, None, :] - centres[None]) ** 2).sum(-1).argmin(1), repeats=500)

    # Batcher, fed 40 ms pieces; baseline: copying the same pieces.
    pieces = [AudioChunk(data=pcm[i:i + 640], sample_rate=RATE) for i in range(0, len(pcm), 640)]

    def feed():
        b = AudioStreamBatcher(output_sample_rate=RATE, fps=FPS)
        for piece in pieces:
            b.push(piece)

    push_ms = timed(feed, repeats=100)
    copy_ms = timed(lambda: [np.concatenate((piece.data, piece.data)) for piece in pieces], repeats=100)

    print(f"audio pipeline, {RATE} Hz at {FPS} fps (frame budget {BUDGET_MS:.0f} ms); per frame = 1 s / {FRAMES}")
    report("get_mel_chunks (1 s of audio)", mel_ms, "bare rfft", fft_ms)
    report("encode_batch (25 chunks, INT8 ONNX)", batch_ms, "25 single encodes", single_ms)
    report("find_nearest_batch (25 x 256 centres)", knn_ms, "brute-force numpy", brute_ms)
    report("AudioStreamBatcher.push (25 x 40 ms pieces)", push_ms, "copying the pieces", copy_ms)
    total = mel_ms + batch_ms + knn_ms + push_ms
    print(f"{'all four':<44} {total / FRAMES:8.4f} ms/frame  {100 * total / FRAMES / BUDGET_MS:6.2f}% of budget")

    b = AudioStreamBatcher(output_sample_rate=RATE, fps=FPS)
    print(
        f"batcher hold-back at {RATE} Hz, 20 ms pieces: first frame after {first_frame_ms(RATE, 20):.0f} ms "
        f"of audio (1 frame + {1000 * b.post_pad_samples / RATE:.0f} ms of mel look-ahead; "
        f"pre-padding {b.pre_pad_video_frames} frames)"
    )
    resampling()
    return 0


def sweep(rate: int, seconds: float = 4.0, f0: float = 50.0, f1: float = 7000.0) -> np.ndarray:
    t = np.arange(int(seconds * rate)) / rate
    k = (f1 / f0) ** (1 / seconds)
    return 0.5 * np.sin(2 * np.pi * f0 * (k ** t - 1) / np.log(k))


def stream(resampler, pcm: np.ndarray, piece: int) -> np.ndarray:
    out = [resampler.process(pcm[i:i + piece], final=i + piece >= len(pcm)) for i in range(0, len(pcm), piece)]
    return np.concatenate(out)


def first_frame_ms(in_rate: int, piece_ms: int, resampler_cls=None) -> float:
    """Audio pushed, in pieces of piece_ms, before the batcher hands out its first chunk."""
    import velatrix.audio as audio

    saved = audio._StreamResampler
    if resampler_cls is not None:
        audio._StreamResampler = resampler_cls
    try:
        b = AudioStreamBatcher(output_sample_rate=RATE, fps=FPS)
        piece = in_rate * piece_ms // 1000
        x = np.random.default_rng(3).integers(-3000, 3000, size=in_rate, dtype=np.int16)
        for i in range(0, len(x), piece):
            if b.push(AudioChunk(data=x[i:i + piece], sample_rate=in_rate)):
                return 1000 * (i + piece) / in_rate
        return float("nan")
    finally:
        audio._StreamResampler = saved


def resampling() -> None:
    print(f"\nresampling to {RATE} Hz, 20 ms pieces of a 4 s sweep; error against offline soxr VHQ")
    print(f"{'input':>8} {'':<8} {'error dB':>9} {'ms / 4 s':>9} {'speed':>7} {'first frame after (20/40 ms pieces)':>38}")
    import soxr

    for in_rate in (24000, 44100, 48000):
        x = sweep(in_rate)
        reference = soxr.resample(x, in_rate, RATE, quality="VHQ")
        pcm = np.clip(np.rint(x * 32767), -32768, 32767).astype(np.int16)
        piece = in_rate // 50
        rows = {}
        for name, cls in (("kernel", KernelResampler), ("soxr", _StreamResampler)):
            out = stream(cls(in_rate, RATE), pcm, piece) / 32767
            n = min(len(out), len(reference))
            body = slice(RATE // 20, n - RATE // 20)  # the edges ring in both
            err = out[body] - reference[body]
            db = 20 * np.log10(np.sqrt(np.mean(err ** 2)) / np.sqrt(np.mean(reference[body] ** 2)))
            ms = timed(lambda: stream(cls(in_rate, RATE), pcm, piece), repeats=15, warmup=2)
            held = [first_frame_ms(in_rate, p, cls) for p in (20, 40)]
            rows[name] = (db, ms, held)
        base_ms = rows["kernel"][1]
        for name, (db, ms, held) in rows.items():
            print(f"{in_rate:>8} {name:<8} {db:9.1f} {ms:9.2f} {base_ms / ms:6.1f}x "
                  f"{held[0]:>26.0f} / {held[1]:.0f} ms")


if __name__ == "__main__":
    sys.exit(main())
