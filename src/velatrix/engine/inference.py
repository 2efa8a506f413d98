"""Audio encoder: runs an INT8-quantized ONNX model on mel chunks with ONNX Runtime.

The model takes a batch of 80 x 16 float32 mel chunks, either as
[batch, 1, 80, 16] or as [batch, 80, 16], and gives one float32 embedding per
chunk, [batch, dim]. The package ships such a model (see the settings'
``AUDIO_ENCODER_PATH``); tools/make_audio_encoder.py builds it.
"""
from __future__ import annotations

import os
import threading
import weakref
from typing import Optional, Sequence

import numpy as np
# At import, not at the first encoder's start: a host imports the package when it starts,
# and the first session of an asyncio host is made on its event loop.
import onnxruntime as ort

MEL_SHAPE = (80, 16)

# Loaded models, shared by every encoder of the process that loads the same file: a
# session costs milliseconds to start and answers concurrent runs, so a runtime made
# beside others (a server's next session) starts its encoder at once. A file changed in
# place is another key; a session goes when its last encoder does.
_sessions: "weakref.WeakValueDictionary[tuple, object]" = weakref.WeakValueDictionary()
_sessions_lock = threading.Lock()


def _file_key(path: str) -> tuple:
    st = os.stat(path)
    return (os.path.realpath(path), st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


def _shared_session(path: str):
    key = _file_key(path)
    with _sessions_lock:
        session = _sessions.get(key)
    if session is None:
        session = ort.InferenceSession(path, sess_options=_session_options(), providers=["CPUExecutionProvider"])
        with _sessions_lock:
            session = _sessions.setdefault(key, session)
    return session


def _session_options():
    opts = ort.SessionOptions()
    # The model is tiny: one thread answers fastest and leaves the cores to the
    # frame blending that runs beside it.
    opts.intra_op_num_threads = 1
    opts.inter_op_num_threads = 1
    opts.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
    opts.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    opts.log_severity_level = 3  # errors only: never print to the host's stderr
    return opts


class AudioEncoder:
    """Encodes mel chunks into embeddings.

    ``AudioEncoder("")`` (or ``AudioEncoder()``) makes an encoder without a model:
    ``encode`` and ``encode_batch`` then raise ``RuntimeError`` until ``load``
    succeeds. A non-empty path is loaded at once.
    """

    def __init__(self, path: str = "") -> None:
        self._session = None
        self._input_name: Optional[str] = None
        self._channel_axis = False
        self.model_path = ""
        self.embedding_dim: Optional[int] = None
        if path:
            self.load(path)

    @property
    def is_loaded(self) -> bool:
        return self._session is not None

    def load(self, path: str) -> None:
        """Load the model at ``path``, replacing the current one only on success.

        Raises ``FileNotFoundError`` when ``path`` is not a file and
        ``RuntimeError`` when ONNX Runtime cannot load it or its input and output
        do not have the shapes of a mel-chunk encoder.
        """
        path = os.fspath(path)
        if not os.path.isfile(path):
            raise FileNotFoundError(f"Audio encoder model not found: {path}")
        try:
            session = _shared_session(path)
        except Exception as exc:  # ORT raises its own exception types
            raise RuntimeError(f"Cannot load audio encoder model {path!r}: {exc}") from exc
        inputs, outputs = session.get_inputs(), session.get_outputs()
        if len(inputs) != 1 or len(outputs) < 1:
            raise RuntimeError(f"Audio encoder model {path!r} must have one input and an output")
        shape = list(inputs[0].shape)
        expected = f"Audio encoder model {path!r} has input shape {shape}, expected [batch, 1, 80, 16]"
        if len(shape) == 4 and not (isinstance(shape[1], int) and shape[1] != 1):
            channel_axis, mel_dims = True, shape[2:]
        elif len(shape) == 3:
            channel_axis, mel_dims = False, shape[1:]
        else:
            raise RuntimeError(expected)
        if any(isinstance(d, int) and d != want for d, want in zip(mel_dims, MEL_SHAPE)):
            raise RuntimeError(expected)
        out_shape = list(outputs[0].shape)
        if len(out_shape) != 2:
            raise RuntimeError(f"Audio encoder model {path!r} has output shape {out_shape}, expected [batch, dim]")
        self._session = session
        self._input_name = inputs[0].name
        self._channel_axis = channel_axis
        self.model_path = path
        self.embedding_dim = out_shape[1] if isinstance(out_shape[1], int) else None

    def _require_model(self) -> None:
        if self._session is None:
            raise RuntimeError("Audio encoder has no model loaded: set AUDIO_ENCODER_PATH to an ONNX model, "
                               "or call load(path) with one first")

    def _run(self, batch: np.ndarray) -> np.ndarray:
        if self._channel_axis:
            batch = batch[:, None]
        out = self._session.run(None, {self._input_name: batch})[0]
        return np.asarray(out, dtype=np.float32)

    @staticmethod
    def _chunk(mel) -> np.ndarray:
        arr = np.asarray(mel, dtype=np.float32)
        if arr.shape == (1,) + MEL_SHAPE or arr.shape == (1, 1) + MEL_SHAPE:
            arr = arr.reshape(MEL_SHAPE)
        if arr.shape != MEL_SHAPE:
            raise ValueError(f"mel chunk must have shape {MEL_SHAPE}, got {arr.shape}")
        return arr

    def encode(self, mel) -> np.ndarray:
        """Embedding of one 80 x 16 mel chunk: a float32 vector of shape (dim,)."""
        self._require_model()
        return self._run(np.ascontiguousarray(self._chunk(mel)[None]))[0]

    def encode_batch(self, mels: Sequence) -> np.ndarray:
        """Embeddings of a list of mel chunks in one inference call: shape (n, dim).

        An empty list gives an empty (0, dim) array without running the model.
        """
        self._require_model()
        if isinstance(mels, np.ndarray):
            batch = np.ascontiguousarray(mels, dtype=np.float32)
            if batch.ndim != 3 or batch.shape[1:] != MEL_SHAPE:
                raise ValueError(f"mel chunks must have shape (n, 80, 16), got {batch.shape}")
        elif len(mels):
            batch = np.stack([self._chunk(m) for m in mels])
        else:
            batch = np.zeros((0,) + MEL_SHAPE, dtype=np.float32)
        if len(batch) == 0:
            return np.zeros((0, self.embedding_dim or 0), dtype=np.float32)
        return self._run(batch)


__all__ = ["AudioEncoder"]
