"""Audio utilities of the runtime: sample conversion, mel chunks and the stream batcher.

Mel chunks
    ``get_mel_chunks(samples, fps=...)`` turns float samples at the input rate
    into one 80 x 16 log-mel chunk per video frame. At 16 kHz the spectrogram uses
    n_fft 800, a Hann window of 800 and a hop of 200 (80 columns a second); other
    rates scale these sizes to the same durations. A chunk spans 16 columns
    (0.2 s) and ends a little after its frame: its last window ends
    ``AUDIO_LOOKAHEAD_MS`` after the frame's end, so the frame sees that much of
    the audio that follows it. The default, 40 ms, keeps the stream's delay before
    its first talking frame short (one frame plus 40 ms of audio). An audio
    encoder is made for one look-ahead (it weights the columns of the chunk that
    belong to the frame itself): the shipped one for 40 ms. A longer look-ahead
    needs an encoder built for it (tools/make_audio_encoder.py --lookahead-ms),
    else the mouth moves early.

Stream batcher
    ``AudioStreamBatcher`` converts the host's audio to 16-bit samples at the
    output rate and cuts it into padded chunks that the runtime turns into frames.
    Each chunk holds ``pre_pad_video_frames`` frames of the audio that came before
    (silence at an utterance's start), then whole video frames, then
    ``post_pad_samples`` samples of the audio that follows (silence after an
    utterance's end). The post-padding is exactly what the mel windows of the
    chunk's last frame need, so the batcher holds back no more than the
    look-ahead. Audio at another rate goes through a streaming resampler (soxr).
    ``seconds_needed`` says how much more audio the next chunk needs: the frame
    loop's start hold asks it rather than working it out again.
"""
from __future__ import annotations

import contextlib
import functools
import math
import threading
from fractions import Fraction
from typing import List, Optional, Tuple

import numpy as np
import soxr

from velatrix import config
from velatrix.api import AudioChunk
from velatrix.engine import _dsp

N_MELS = 80
MEL_STEP = 16  # mel columns per chunk
_REF_RATE = 16000  # the rate at which the sizes below are given
_REF_N_FFT = 800
_REF_HOP = 200
_FMIN = 55.0
_FMAX = 7600.0


def int16_to_float32(samples) -> np.ndarray:
    """16-bit PCM samples as 32-bit floats in [-1, 1) (scale 1/32768)."""
    # Native: a frame's few thousand samples are converted without letting go of the GIL.
    return _dsp.int16_to_float32(np.asarray(samples, dtype=np.int16))


# --- mel chunks -------------------------------------------------------------------

def _hz_to_mel(f: np.ndarray) -> np.ndarray:
    # Slaney's mel scale: linear below 1 kHz, logarithmic above.
    f = np.asarray(f, dtype=np.float64)
    f_sp = 200.0 / 3
    min_log_hz = 1000.0
    logstep = np.log(6.4) / 27.0
    lin = f / f_sp
    log = min_log_hz / f_sp + np.log(np.maximum(f, min_log_hz) / min_log_hz) / logstep
    return np.where(f >= min_log_hz, log, lin)


def _mel_to_hz(m: np.ndarray) -> np.ndarray:
    m = np.asarray(m, dtype=np.float64)
    f_sp = 200.0 / 3
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(m >= min_log_mel, min_log_hz * np.exp(logstep * (m - min_log_mel)), f_sp * m)


def _mel_filterbank(sample_rate: int, n_fft: int) -> np.ndarray:
    """Slaney-normalised triangular filters, shape (n_fft // 2 + 1, N_MELS)."""
    fmax = min(_FMAX, sample_rate / 2.0)
    fft_freqs = np.linspace(0.0, sample_rate / 2.0, n_fft // 2 + 1)
    mel_pts = _mel_to_hz(np.linspace(_hz_to_mel(_FMIN), _hz_to_mel(fmax), N_MELS + 2))
    fdiff = np.diff(mel_pts)
    ramps = mel_pts[:, None] - fft_freqs[None, :]
    lower = -ramps[:-2] / fdiff[:-1, None]
    upper = ramps[2:] / fdiff[1:, None]
    weights = np.maximum(0.0, np.minimum(lower, upper))
    weights *= (2.0 / (mel_pts[2:] - mel_pts[:-2]))[:, None]
    return np.ascontiguousarray(weights.T, dtype=np.float32)


class _MelParams:
    """Sizes, window and mel filterbank of one sample rate, computed once.

    The filterbank is handed to the native spectrogram sparsely: each triangular
    filter covers a few adjacent FFT bins. The native side does a frame's whole
    spectrogram with the GIL released once; done here in NumPy, its dozens of small
    operations each let go of the GIL and wait to get it back, which stalls every
    stream of a busy process.
    """

    __slots__ = ("n_fft", "hop", "window", "filterbank", "native")

    def __init__(self, sample_rate: int) -> None:
        self.n_fft = max(16, int(round(_REF_N_FFT * sample_rate / _REF_RATE)))
        self.hop = max(1, int(round(_REF_HOP * sample_rate / _REF_RATE)))
        # Periodic Hann window, as used for spectral analysis.
        n = np.arange(self.n_fft, dtype=np.float64)
        self.window = (0.5 - 0.5 * np.cos(2.0 * np.pi * n / self.n_fft)).astype(np.float32)
        self.filterbank = _mel_filterbank(sample_rate, self.n_fft)  # (bins, N_MELS)
        bins, weights, starts = [], [], []
        for m in range(N_MELS):
            nz = np.flatnonzero(self.filterbank[:, m])
            if nz.size == 0:  # a filter narrower than one bin: keep a zero weight
                nz = np.array([0])
            lo, hi = nz[0], nz[-1] + 1
            starts.append(len(bins))
            bins.extend(range(lo, hi))
            weights.extend(self.filterbank[lo:hi, m])
        self.native = _dsp.MelSpectrogram(self.n_fft, self.hop, self.window, np.asarray(bins, np.int64),
                                          np.asarray(weights, np.float32), np.asarray(starts, np.int64))


@functools.lru_cache(maxsize=8)
def _mel_params(sample_rate: int) -> _MelParams:
    return _MelParams(sample_rate)


def _setting(name: str):
    # Read at each call, so a changed environment takes effect at once.
    return config.load_setting(name)


def _positive_number(name: str, value) -> float:
    try:
        number = float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}") from None
    if not math.isfinite(number) or number <= 0:
        raise ValueError(f"{name} must be a positive number, got {value!r}")
    return number


@functools.lru_cache(maxsize=16)  # asked at every frame, for a rate or two
def _exact(fps: float) -> Fraction:
    # The decimal the host wrote (29.97 is 2997/100), not the binary float's expansion.
    return Fraction(repr(fps))


def log_mel_spectrogram(samples: np.ndarray, sample_rate: int) -> np.ndarray:
    """Normalised log-mel spectrogram, shape (columns, N_MELS), values in [-4, 4].

    Pre-emphasis, centred frames (half a window of zeros on both sides), the FFT's
    magnitude, the mel filterbank, then decibels scaled to [-4, 4].
    """
    return _mel_params(sample_rate).native.log_mel(np.asarray(samples, dtype=np.float32))


def _lookahead_ms(value) -> float:
    if value is None:
        value = _setting("AUDIO_LOOKAHEAD_MS")
    if isinstance(value, (str, bytes)):
        raise TypeError(f"lookahead_ms must be a number, not {type(value).__name__}")
    try:
        ms = float(value)
    except (TypeError, ValueError):
        raise TypeError(f"lookahead_ms must be a number, not {type(value).__name__}") from None
    if not math.isfinite(ms) or ms < 0:
        raise ValueError(f"lookahead_ms must be a non-negative number, got {value!r}")
    return ms


def mel_chunk_starts(num_frames: int, fps, sample_rate: int, lookahead_ms=None) -> np.ndarray:
    """First mel column of each frame's chunk, before clamping to the audio.

    The chunk of frame i ends with the last column whose window ends no later than
    ``lookahead_ms`` after the frame's end; it may start before column 0 for the
    first frames of audio that has no padding in front.
    """
    p = _mel_params(sample_rate)
    ms = _lookahead_ms(lookahead_ms)
    spf = sample_rate / float(fps)
    ahead = ms * sample_rate / 1000.0
    half = p.n_fft // 2
    # Plain floats: the same IEEE arithmetic as arrays, without NumPy's per-call cost
    # on the handful of frames of one chunk. The small epsilon keeps exact boundaries
    # (80 ms at 16 kHz) on their column.
    last = [math.floor(((i + 1) * spf + ahead - half) / p.hop + 1e-9) for i in range(num_frames)]
    return np.array(last, dtype=np.intp) - (MEL_STEP - 1)


def get_mel_chunks(samples, fps=None, sample_rate: Optional[int] = None, lookahead_ms=None) -> np.ndarray:
    """One 80 x 16 float32 log-mel chunk per whole video frame of ``samples``.

    ``samples`` are float samples at ``sample_rate`` (default: the settings'
    ``INPUT_SAMPLE_RATE``); ``fps`` and ``lookahead_ms`` default to the settings'
    ``FPS`` and ``AUDIO_LOOKAHEAD_MS``. Returns an array of shape (frames, 80, 16)
    placed by :func:`mel_chunk_starts`; a window that would reach before the
    audio's start or past its end is moved to lie within it.
    """
    fps = _positive_number("fps", _setting("FPS") if fps is None else fps)
    rate = int(_setting("INPUT_SAMPLE_RATE") if sample_rate is None else sample_rate)
    if rate <= 0:
        raise ValueError(f"sample_rate must be positive, got {rate}")
    x = np.asarray(samples, dtype=np.float32)
    if x.ndim != 1:
        raise ValueError(f"samples must be one-dimensional, got shape {x.shape}")
    num_frames = int(x.size * _exact(fps) / rate)
    if num_frames == 0:
        return np.zeros((0, N_MELS, MEL_STEP), dtype=np.float32)
    starts = mel_chunk_starts(num_frames, fps, rate, lookahead_ms)
    # Audio too short for one chunk is extended with silence.
    return _mel_params(rate).native.chunks(x, starts)


# --- resampling -------------------------------------------------------------------

class _StreamResampler:
    """soxr's streaming resampler over one stream, fed in pieces of any size.

    It runs on float samples, so the output does not depend on how the stream was
    cut into pieces; the stream's total is round(inputs * out_rate / in_rate).

    soxr's variable-rate engine, at a fixed ratio: its output follows each piece
    with a constant delay (12.5 ms from 48 kHz, 10 ms from 24 kHz, to 16 kHz), where
    the fixed-rate engines hand out blocks of about 30 ms, so that what they hold
    back swings between 7 and 37 ms and every frame of a stream waits for the
    worst of it. Its passband is flat up to the top mel band and its stopband more
    than 110 dB down; it costs about 2 ms of CPU per second of 48 kHz audio.
    """

    def __init__(self, in_rate: int, out_rate: int) -> None:
        self.in_rate = in_rate
        self.out_rate = out_rate
        self._stream = soxr.ResampleStream(in_rate, out_rate, 1, dtype="float32", quality="HQ", vr=True)
        self._taken = 0  # input samples so far
        self._given = 0  # output samples so far

    def process(self, samples: np.ndarray, final: bool) -> np.ndarray:
        out = self._stream.resample_chunk(samples.astype(np.float32), last=final)
        self._taken += samples.size
        self._given += out.size
        return np.clip(np.rint(out), -32768, 32767).astype(np.int16)

    def held_back(self) -> float:
        """Output samples its input so far owes and has not given yet."""
        return self._taken * self.out_rate / self.in_rate - self._given


@functools.lru_cache(maxsize=16)
def _resampler_delay(in_rate: int, out_rate: int) -> float:
    """Output samples a stream of these rates holds back once it runs: measured once,
    since soxr's own delay figure is not what its variable-rate engine holds back."""
    probe = _StreamResampler(in_rate, out_rate)
    probe.process(np.zeros(in_rate // 4, dtype=np.int16), final=False)
    return probe.held_back()


# --- stream batcher ---------------------------------------------------------------

class AudioBatch:
    """One padded chunk of the batcher.

    ``array`` holds the pre-padding, ``num_frames`` whole video frames and the
    post-padding, as int16 samples at ``sample_rate``. ``last_chunk`` is true for
    the chunk that ends an utterance.
    """

    __slots__ = ("array", "sample_rate", "num_frames", "last_chunk")

    def __init__(self, array: np.ndarray, sample_rate: int, num_frames: int, last_chunk: bool) -> None:
        self.array = array
        self.sample_rate = sample_rate
        self.num_frames = num_frames
        self.last_chunk = last_chunk

    def __repr__(self) -> str:
        return (
            f"AudioBatch(samples={len(self.array)}, sample_rate={self.sample_rate}, "
            f"num_frames={self.num_frames}, last_chunk={self.last_chunk})"
        )


def _as_int(name: str, value) -> int:
    try:
        return int(value.__index__())
    except AttributeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None


def _audio_samples(audio) -> Tuple[np.ndarray, int, bool]:
    if not isinstance(audio, AudioChunk):
        raise TypeError(f"audio must be an AudioChunk, not {type(audio).__name__}")
    data = audio.data
    if isinstance(data, (bytes, bytearray, memoryview)):
        if memoryview(data).nbytes % 2:
            raise ValueError("audio data must hold whole 16-bit samples")
        samples = np.frombuffer(bytes(data), dtype="<i2").astype(np.int16, copy=False)
    else:
        samples = np.asarray(data)
        if samples.dtype != np.int16:
            raise TypeError(f"audio samples must be int16, not {samples.dtype}")
        samples = samples.reshape(-1)
    rate = _as_int("sample_rate", audio.sample_rate)
    if rate <= 0:
        raise ValueError(f"sample_rate must be positive, got {rate}")
    return samples, rate, bool(audio.last_chunk)


_EMPTY = np.zeros(0, dtype=np.int16)


def _sample_count(audio) -> Optional[Tuple[int, int]]:
    """(samples, rate) of an AudioChunk as push would read it, without converting its
    data; None when push would refuse it."""
    if not isinstance(audio, AudioChunk):
        return None
    data = audio.data
    if isinstance(data, (bytes, bytearray, memoryview)):
        size = memoryview(data).nbytes
        if size % 2:
            return None
        n = size // 2
    elif isinstance(data, np.ndarray) and data.dtype == np.int16:
        n = data.size
    else:
        return None
    try:
        rate = int(audio.sample_rate.__index__())
    except AttributeError:
        return None
    return (n, rate) if rate > 0 else None


class AudioStreamBatcher:
    """Cuts a stream of host audio into padded chunks of whole video frames.

    ``push`` takes an :class:`~velatrix.api.AudioChunk` at any sample rate,
    resamples it to ``output_sample_rate`` when the rates differ, and returns the
    chunks that are complete. When the pushed audio ends the utterance
    (``last_chunk``), the tail is padded with silence to whole frames and
    everything held is returned; ``flush`` does the same as one chunk. No sample
    of the host's audio is dropped.

    The frames of a chunk always span a whole number of samples: when one frame
    does not (16 kHz at 30 fps is 533 1/3 samples), frames go out in groups that
    do. Chunk sizes are also chosen so that the runtime's float arithmetic
    (frames = int(samples / (rate / fps)), then int(frames * (rate / fps)))
    gives back exactly the chunk's frames and samples.

    Every public operation takes the batcher's own lock, so ``reset`` from another
    thread is safe against a running ``push`` or ``flush``.
    """

    #: Upper bound, in seconds, of the frames of one chunk (a long push gives several),
    #: or one group of frames where a group is longer. A batch made from a chunk goes out
    #: whole even after an interrupt, so this bounds the speech that follows one. 200 ms
    #: is 16 mel hops of 12.5 ms: a long push's chunks start on the hop grid of the
    #: uncut audio, so its frames are those of the audio uncut.
    MAX_CHUNK_SECONDS = 0.2

    def __init__(self, output_sample_rate: int = 16000, fps=None, lookahead_ms=None) -> None:
        rate = _as_int("output_sample_rate", output_sample_rate)
        if rate <= 0:
            raise ValueError(f"output_sample_rate must be positive, got {rate}")
        fps_value = _positive_number("fps", _setting("FPS") if fps is None else fps)
        spf = Fraction(rate) / _exact(fps_value)
        group = spf.denominator  # frames that span a whole number of samples
        if group > max(1, math.floor(fps_value)):
            raise ValueError(
                f"{rate} Hz at {fps_value} fps gives no whole number of samples within "
                "one second of video frames"
            )
        self.output_sample_rate = rate
        self.fps = fps_value
        self.lookahead_ms = _lookahead_ms(lookahead_ms)
        self._spf = spf
        self._spf_float = rate / fps_value  # what the runtime computes
        self._group = group
        self.pre_pad_video_frames, self.post_pad_samples = self._padding(rate, fps_value)
        self._pre_len = self._length(self.pre_pad_video_frames)
        self._post_len = self.post_pad_samples
        cap = max(group, int(self.MAX_CHUNK_SECONDS * fps_value) // group * group)
        self._chunk_sizes = [n for n in range(cap, 0, -group) if self._fits(n)]
        if not self._chunk_sizes:
            raise ValueError(f"{rate} Hz at {fps_value} fps gives no usable chunk size")
        self._lock = threading.Lock()
        # Held audio is kept as bytes of native int16 samples. Joining and cutting bytes
        # never lets go of the GIL, where NumPy does at each piece it copies; in a
        # process that runs many streams every such wait for the GIL costs a stream
        # its frame time.
        self._history = bytes(2 * self._pre_len)
        self._pending = bytearray()  # audio not yet cut into chunks
        self._resampler: Optional[_StreamResampler] = None

    def _padding(self, rate: int, fps: float) -> Tuple[int, int]:
        """(pre-padding in frames, post-padding in samples) for the mel placement."""
        p = _mel_params(rate)
        half = p.n_fft // 2
        # The placement repeats every fps frames; look well past the first frames.
        horizon = 4 * int(math.ceil(fps)) + 4 * self._group + 64
        starts = mel_chunk_starts(horizon, fps, rate, self.lookahead_ms)
        # Pre-padding: the first window of a chunk's first frame must not reach
        # before the chunk.
        pre = self._group
        while starts[pre] * p.hop <= half:
            pre += self._group
            if pre >= horizon // 2:
                raise ValueError(f"{rate} Hz at {fps} fps gives no usable mel placement")
        # Post-padding: every window of a chunk's last frame f must end inside the chunk.
        frames = range(pre, pre + 2 * int(math.ceil(fps)) + self._group)
        post = max((starts[f] + MEL_STEP - 1) * p.hop + half - self._length(f + 1) for f in frames)
        return pre, max(0, int(post))

    def _length(self, frames: int) -> int:
        return int(frames * self._spf)

    def _frames(self, samples: int) -> int:
        return int(samples / self._spf)

    def _fits(self, frames: int) -> bool:
        length = self._length(frames)
        valid = int(length / self._spf_float)
        return valid == frames and int(valid * self._spf_float) == length

    def seconds_needed(self, pending=()) -> float:
        """Seconds of audio its next chunk still needs beyond what the batcher holds and
        what the :class:`~velatrix.api.AudioChunk` items of ``pending`` (not pushed yet)
        would bring; negative by the seconds they bring beyond it.

        The smallest chunk, a group of whole-sample frames and its post-padding, goes
        out as soon as that much is held; audio at another rate comes out of the
        resampler a constant delay later. Audio that ``push`` would refuse needs no
        wait (``-inf``): its push reports it.
        """
        with self._lock:
            need = self._length(self._chunk_sizes[-1]) + self._post_len
            resampler = self._resampler
            stream_rate = resampler.in_rate if resampler is not None else None
            owed = resampler.held_back() if resampler is not None else 0.0
            made = float(self._held)
        for audio in pending:
            counted = _sample_count(audio)
            if counted is None:
                return -math.inf
            n, rate = counted
            if stream_rate is not None and rate != stream_rate:
                made, owed, stream_rate = made + owed, 0.0, None  # the old stream is finished
            if rate == self.output_sample_rate:
                made += n
                continue
            stream_rate = rate
            owed += n * self.output_sample_rate / rate
            delay = _resampler_delay(rate, self.output_sample_rate)
            made, owed = made + max(0.0, owed - delay), min(owed, delay)
        return (need - made) / self.output_sample_rate

    # -- public operations ----------------------------------------------------------

    def push(self, audio) -> List[AudioBatch]:
        """Add the host's audio; return the padded chunks that are complete."""
        if audio is None:
            return []
        samples, rate, last = _audio_samples(audio)
        with self._lock, self._ending(last):
            self._append(self._to_output_rate(samples, rate, final=last))
            chunks = self._emit_ready()
            if last:
                tail = self._emit_rest()
                if tail is not None:
                    chunks.append(tail)
            return chunks

    def flush(self) -> Optional[AudioBatch]:
        """End the utterance: one chunk with everything held, or None when nothing is."""
        with self._lock, self._ending(True):
            self._finish_resampler()
            return self._emit_rest()

    def reset(self) -> None:
        """Drop everything held and start a new utterance."""
        with self._lock:
            self._drop_held()

    def unpad(self, array: np.ndarray) -> np.ndarray:
        """The samples of a chunk's ``array`` without the padding."""
        return array[self._pre_len:max(self._pre_len, len(array) - self._post_len)]

    # -- inner workings (called with the lock held) ---------------------------------

    def _drop_held(self) -> None:
        self._pending = bytearray()
        self._resampler = None
        self._history = bytes(2 * self._pre_len)

    @contextlib.contextmanager
    def _ending(self, last: bool):
        """A call that ends the utterance and fails drops what the utterance left, so
        the next utterance starts clean."""
        try:
            yield
        except BaseException:
            if last:
                self._drop_held()
            raise

    @property
    def _held(self) -> int:
        return len(self._pending) // 2

    def _append(self, samples: np.ndarray) -> None:
        self._pending += samples.tobytes()  # a copy: the host may reuse its buffer

    def _finish_resampler(self) -> None:
        """Appends what the resampler still holds and drops it, even when that fails."""
        resampler, self._resampler = self._resampler, None
        if resampler is not None:
            self._append(resampler.process(_EMPTY, final=True))

    def _to_output_rate(self, samples: np.ndarray, rate: int, final: bool) -> np.ndarray:
        if self._resampler is not None and self._resampler.in_rate != rate:
            # The host changed its rate mid-utterance: finish the old stream first.
            self._finish_resampler()
        if rate == self.output_sample_rate:
            return samples
        resampler = self._resampler or _StreamResampler(rate, self.output_sample_rate)
        # A stream given its last input takes no more, whatever that call did: a failed
        # final call must not leave it in place for the next utterance.
        self._resampler = None if final else resampler
        return resampler.process(samples, final=final)

    def _chunk(self, frames: int, last: bool) -> AudioBatch:
        length = 2 * self._length(frames)  # in bytes from here on
        wanted = length + 2 * self._post_len
        audio = bytearray(self._history)
        audio += self._pending[:wanted]
        audio += bytes(len(self._history) + wanted - len(audio))  # post-padding past the end: silence
        # The next chunk's pre-padding is the audio just before its first frame.
        self._history = bytes(audio[length:length + len(self._history)])
        del self._pending[:length]
        # Over a bytearray, so the chunk's samples stay writable as a copied array's would.
        return AudioBatch(np.frombuffer(audio, dtype=np.int16), self.output_sample_rate, frames, last)

    def _emit_ready(self) -> List[AudioBatch]:
        """Chunks of the frames whose post-padding is already real audio."""
        chunks = []
        while True:
            frames = self._frames(max(0, self._held - self._post_len))
            size = next((n for n in self._chunk_sizes if n <= frames), 0)
            if size == 0:
                return chunks
            chunks.append(self._chunk(size, last=False))

    def _emit_rest(self) -> Optional[AudioBatch]:
        """One last chunk with everything held, padded with silence; the next
        audio starts a new utterance."""
        chunk = None
        if self._held:
            frames = -(-self._held * self._spf.denominator // self._spf.numerator)
            frames += -frames % self._group
            while not self._fits(frames):
                frames += self._group
            self._append(np.zeros(self._length(frames) - self._held, dtype=np.int16))
            chunk = self._chunk(frames, last=True)
        self._pending = bytearray()
        self._history = bytes(2 * self._pre_len)
        return chunk


# The two utilities the runtime calls with its own settings, as this module defined
# them: the runtime tells them from a host's stand-ins by identity with these, also when
# the stand-in replaced the module's attribute before the runtime was imported.
_DEFINED_HERE = {"get_mel_chunks": get_mel_chunks, "AudioStreamBatcher": AudioStreamBatcher}

__all__ = [
    "AudioBatch",
    "AudioStreamBatcher",
    "MEL_STEP",
    "N_MELS",
    "get_mel_chunks",
    "int16_to_float32",
    "log_mel_spectrogram",
]
