"""Is the mouth in time with the sound? The lag between the sample avatar's mouth and
the loudness of the audio that its frames carry, as a viewer would judge it.

The mouth opening is read off the frames themselves (the pixels of the inside of the
mouth), the loudness off each frame's own audio; the lag is where their
cross-correlation peaks, between whole frames by a parabola through the peak.
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import TYPE_CHECKING, Iterable, Tuple

import numpy as np
import numpy.typing as npt

from .calibration import perceived

if TYPE_CHECKING:
    from .build import SampleModel

MAX_LAG = 3  # frames either way: 120 ms at 25 fps, beyond any sync error worth a search
INSIDE_TOLERANCE = 40  # per channel, around the palette's colour of the inside of the mouth


@dataclass(frozen=True)
class Lag:
    """Mouth against sound. `frames` > 0: the mouth is late (it shows sound already heard)."""

    frames: float
    peak: float  # correlation at the whole-frame lag where it is largest
    at_zero: float  # correlation with no offset

    def ms(self, fps: float) -> float:
        return 1000.0 * self.frames / fps

    def describe(self, fps: float) -> str:
        when = "late" if self.frames > 0 else "early"
        return (f"{abs(self.ms(fps)):.0f} ms {when} ({self.frames:+.2f} frames; correlation of mouth "
                f"opening and loudness {self.at_zero:.2f} at no offset, {self.peak:.2f} at the peak)")


def _correlation(mouth: np.ndarray, sound: np.ndarray, lag: int) -> float:
    """Correlation of mouth[i + lag] with sound[i]."""
    if lag >= 0:
        return float(np.corrcoef(mouth[lag:], sound[:len(sound) - lag])[0, 1])
    return float(np.corrcoef(mouth[:lag], sound[-lag:])[0, 1])


def mouth_sound_lag(opening: npt.ArrayLike, loudness: npt.ArrayLike, max_lag: int = MAX_LAG) -> Lag:
    """The lag of the peak cross-correlation of `opening` and `loudness`, one value per
    frame each, in frames. Raises ValueError when either is too short or constant
    (no lag can be told)."""
    mouth, sound = np.asarray(opening, np.float64), np.asarray(loudness, np.float64)
    if mouth.shape != sound.shape or mouth.ndim != 1:
        raise ValueError(f"one opening and one loudness per frame, got {mouth.shape} and {sound.shape}")
    if len(mouth) < 4 * max_lag + 2:
        raise ValueError(f"{len(mouth)} frames are too few to find a lag of up to {max_lag} frames")
    for name, series in (("mouth opening", mouth), ("loudness", sound)):
        if np.ptp(series) == 0:
            raise ValueError(f"the {name} does not change, so no lag can be told")
    lags = range(-max_lag, max_lag + 1)
    c = np.array([_correlation(mouth, sound, lag) for lag in lags])
    k = int(np.argmax(c))
    frames = float(lags[k])
    if 0 < k < len(c) - 1:  # the vertex of the parabola through the peak and its neighbours
        curve = c[k - 1] - 2 * c[k] + c[k + 1]
        if curve < 0:
            frames += 0.5 * (c[k - 1] - c[k + 1]) / curve
    return Lag(float(frames), float(c[k]), float(c[max_lag]))


def carried_loudness(chunks: Iterable[np.ndarray]) -> np.ndarray:
    """Perceived loudness of each frame's own audio (int16 samples)."""
    out = []
    for chunk in chunks:
        x = np.asarray(chunk, np.float64) / 32768.0
        out.append(math.sqrt(float(np.mean(x * x))) if x.size else 0.0)
    return perceived(out)


class MouthMeter:
    """Measures how far the sample avatar's mouth is open in a frame: the count of
    pixels that show the inside of the mouth, inside the box that holds the mouth
    in every pose of the model's lip-sync videos."""

    def __init__(self, model: "SampleModel") -> None:
        boxes = [model.layout.mouth_box(pose) for plan in model.videos.values() if plan.lip_sync
                 for pose in plan.poses]
        self._box = (min(b[0] for b in boxes), min(b[1] for b in boxes),
                     max(b[2] for b in boxes), max(b[3] for b in boxes))
        self._width = model.width
        self._inside = np.asarray(model.palette.mouth_inside, np.int16)

    def opening(self, image: np.ndarray) -> int:
        """Inside-of-mouth pixels of a frame (BGR); frames scaled to another output
        width are measured in the same place, scaled."""
        scale = image.shape[1] / self._width
        x1, y1, x2, y2 = (int(round(v * scale)) for v in self._box)
        region = image[y1:y2, x1:x2].astype(np.int16)
        return int((np.abs(region - self._inside).max(axis=2) < INSIDE_TOLERANCE).sum())


def lag_through_runtime(model: "SampleModel", samples: np.ndarray, rate: int) -> Tuple[Lag, int]:
    """Speaks int16 `samples` at `rate` as one utterance through a Velatrix over `model`
    at the default settings: (the lag, the number of talking frames)."""
    from velatrix.runtime import Velatrix

    rt = Velatrix(model_path=str(model.path))
    talking = []
    try:
        rt.push_audio(np.asarray(samples, np.int16).tobytes(), rate, True)
        for frame in rt.run():
            if frame.end_of_speech:
                break
            if frame.audio_chunk is not None:
                talking.append(frame)
    finally:
        rt.cleanup()
    meter = MouthMeter(model)
    lag = mouth_sound_lag([meter.opening(f.bgr_image) for f in talking],
                          carried_loudness(f.audio_chunk.data for f in talking))
    return lag, len(talking)
