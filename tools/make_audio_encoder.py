#!/usr/bin/env python3
"""Build the audio encoder model that ships with velatrix.

The encoder is a small convolutional network with fixed, seeded weights behind a
fixed weighting of the mel columns that keeps the sound of the chunk's own frame
(see `frame_column_weights`; it is made for one look-ahead, by default the runtime's
40 ms): one 80 x 16 log-mel chunk in (input "mel", shape [batch, 1, 80, 16]), a
128-value float32 embedding out (output "embedding", shape [batch, 128]). It is statically quantized
to INT8 (QDQ format, signed 8-bit weights and activations) with ONNX Runtime's
quantization tools, calibrated on mel chunks of seeded synthetic speech-like audio.
The same seed always gives the same weights and calibration data.

Usage: python tools/make_audio_encoder.py [--output PATH] [--seed N] [--lookahead-ms MS]
"""
from __future__ import annotations

import argparse
import os
import sys
import tempfile
from pathlib import Path
from typing import Iterator, List

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
if str(ROOT / "src") not in sys.path:  # run directly: a package already on the path wins
    sys.path.append(str(ROOT / "src"))

from velatrix.audio import MEL_STEP, _mel_params, get_mel_chunks, mel_chunk_starts  # noqa: E402

DEFAULT_OUTPUT = ROOT / "src" / "velatrix" / "engine" / "models" / "audio_encoder_int8.onnx"
DEFAULT_SEED = 20260
EMBEDDING_DIM = 128
CHANNELS = (1, 16, 32, 64, 64)  # four stride-2 convolutions: 80x16 -> 5x1
SAMPLE_RATE = 16000
FPS = 25
LOOKAHEAD_MS = 40  # the runtime's default: the window this encoder is made for
OPSET = 13


def frame_column_weights(sample_rate: int = SAMPLE_RATE, fps: int = FPS,
                         lookahead_ms: float = LOOKAHEAD_MS) -> np.ndarray:
    """Weight of each of a chunk's 16 mel columns: the share of its window's energy
    that falls inside the chunk's own frame, averaged over a second of frames (the
    columns' phase against the frames repeats), largest 1.

    A chunk reaches back 0.2 s and only ``lookahead_ms`` ahead, so its middle lies
    before its frame. A mouth picked from the whole chunk shows the sound of earlier
    frames; weighted so, it shows the frame's own.
    """
    p = _mel_params(sample_rate)
    spf = sample_rate / fps
    energy = np.asarray(p.window, np.float64) ** 2
    offsets = np.arange(p.n_fft) - p.n_fft // 2
    starts = mel_chunk_starts(fps, fps, sample_rate, lookahead_ms)
    weights = np.zeros(MEL_STEP)
    for frame, start in enumerate(starts):
        for column in range(MEL_STEP):
            at = (start + column) * p.hop + offsets
            inside = (at >= frame * spf) & (at < (frame + 1) * spf)
            weights[column] += energy[inside].sum()
    return (weights / weights.max()).astype(np.float32)


def _float_model(seed: int, lookahead_ms: float = LOOKAHEAD_MS):
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    rng = np.random.default_rng(seed)
    weights = frame_column_weights(lookahead_ms=lookahead_ms).reshape(1, 1, 1, MEL_STEP)
    inits = [numpy_helper.from_array(weights, "column_weights")]
    nodes = [helper.make_node("Mul", ["mel", "column_weights"], ["framed"])]
    x = "framed"
    for i, (cin, cout) in enumerate(zip(CHANNELS[:-1], CHANNELS[1:])):
        fan_in = cin * 9
        w = rng.normal(0.0, np.sqrt(2.0 / fan_in), size=(cout, cin, 3, 3)).astype(np.float32)
        b = rng.normal(0.0, 0.05, size=(cout,)).astype(np.float32)
        inits += [numpy_helper.from_array(w, f"conv{i}_w"), numpy_helper.from_array(b, f"conv{i}_b")]
        nodes.append(
            helper.make_node(
                "Conv", [x, f"conv{i}_w", f"conv{i}_b"], [f"conv{i}"],
                kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1],
            )
        )
        nodes.append(helper.make_node("Relu", [f"conv{i}"], [f"relu{i}"]))
        x = f"relu{i}"
    flat = CHANNELS[-1] * 5 * 1
    nodes.append(helper.make_node("Flatten", [x], ["flat"], axis=1))
    w = rng.normal(0.0, np.sqrt(1.0 / flat), size=(flat, EMBEDDING_DIM)).astype(np.float32)
    b = np.zeros(EMBEDDING_DIM, dtype=np.float32)
    inits += [numpy_helper.from_array(w, "fc_w"), numpy_helper.from_array(b, "fc_b")]
    nodes.append(helper.make_node("Gemm", ["flat", "fc_w", "fc_b"], ["embedding"]))
    graph = helper.make_graph(
        nodes,
        "velatrix_audio_encoder",
        [helper.make_tensor_value_info("mel", TensorProto.FLOAT, ["batch", 1, 80, 16])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, ["batch", EMBEDDING_DIM])],
        initializer=inits,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 7  # readable by every ONNX Runtime this package supports
    model.producer_name = "velatrix"
    onnx.checker.check_model(model)
    return model


def _speechlike_audio(rng: np.random.Generator, seconds: float) -> np.ndarray:
    """Voiced segments (harmonics of a gliding pitch under moving formants),
    noise bursts and pauses."""
    n = int(seconds * SAMPLE_RATE)
    out = np.zeros(n, dtype=np.float64)
    pos = 0
    while pos < n:
        seg = int(rng.uniform(0.05, 0.3) * SAMPLE_RATE)
        t = np.arange(min(seg, n - pos)) / SAMPLE_RATE
        kind = rng.integers(0, 3)
        if kind == 0:
            f0 = rng.uniform(90, 260) * (1 + rng.uniform(-0.2, 0.2) * t / max(t[-1], 1e-3))
            phase = 2 * np.pi * np.cumsum(f0) / SAMPLE_RATE
            formants = rng.uniform([300, 900, 2200], [900, 2300, 3500])
            sig = np.zeros_like(t)
            for h in range(1, 30):
                fh = f0 * h
                gain = sum(np.exp(-((fh - f) / 150.0) ** 2) for f in formants) + 0.02
                sig += gain * np.sin(h * phase) / h
        elif kind == 1:
            sig = rng.standard_normal(t.size) * np.hanning(t.size)
        else:
            sig = np.zeros_like(t)
        out[pos:pos + t.size] = sig * rng.uniform(0.05, 0.6) / max(np.abs(sig).max(), 1e-6)
        pos += t.size
    return out.astype(np.float32)


def calibration_chunks(seed: int, seconds: float = 8.0, lookahead_ms: float = LOOKAHEAD_MS) -> np.ndarray:
    """Mel chunks, shape (n, 80, 16), of seeded synthetic audio."""
    rng = np.random.default_rng(seed + 1)
    audio = _speechlike_audio(rng, seconds)
    return get_mel_chunks(audio, fps=FPS, sample_rate=SAMPLE_RATE, lookahead_ms=lookahead_ms)


class _CalibrationReader:
    def __init__(self, chunks: np.ndarray, batch: int = 16) -> None:
        self._batches: Iterator = iter(
            [{"mel": chunks[i:i + batch, None]} for i in range(0, len(chunks), batch)]
        )

    def get_next(self):
        return next(self._batches, None)

    def rewind(self) -> None:  # not needed by the MinMax calibrator
        pass


def build_audio_encoder(output: os.PathLike, seed: int = DEFAULT_SEED, calibration_seconds: float = 8.0,
                        lookahead_ms: float = LOOKAHEAD_MS) -> Path:
    """Write the INT8 encoder, made for mel chunks placed with ``lookahead_ms``, to
    ``output`` and return its path."""
    import onnx
    from onnxruntime.quantization import CalibrationMethod, QuantFormat, QuantType, quantize_static
    from onnxruntime.quantization.shape_inference import quant_pre_process

    output = Path(output)
    output.parent.mkdir(parents=True, exist_ok=True)
    model = _float_model(seed, lookahead_ms)
    chunks = calibration_chunks(seed, calibration_seconds, lookahead_ms)
    with tempfile.TemporaryDirectory() as tmp:
        float_path = Path(tmp) / "encoder_float.onnx"
        prepared_path = Path(tmp) / "encoder_prepared.onnx"
        onnx.save(model, str(float_path))
        quant_pre_process(str(float_path), str(prepared_path))
        quantize_static(
            str(prepared_path),
            str(output),
            _CalibrationReader(chunks),
            quant_format=QuantFormat.QDQ,
            activation_type=QuantType.QInt8,
            weight_type=QuantType.QInt8,
            per_channel=True,
            calibrate_method=CalibrationMethod.MinMax,
        )
    return output


def main(argv: List[str] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", default=str(DEFAULT_OUTPUT), help="where to write the model")
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED, help="seed of weights and calibration")
    parser.add_argument("--lookahead-ms", type=float, default=LOOKAHEAD_MS,
                        help="the AUDIO_LOOKAHEAD_MS of the runtimes that will use it")
    args = parser.parse_args(argv)
    path = build_audio_encoder(args.output, args.seed, lookahead_ms=args.lookahead_ms)
    print(f"wrote {path} ({path.stat().st_size} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
