#!/usr/bin/env python3
"""Holes in the speech: idle frames that play inside an utterance, heard as silence in
the middle of a word (and every later frame of the utterance comes that much later).

`kind_of` names what a frame from run() is to a viewer, `idle_inside` counts the
idle frames between the first and the last talking frame of each utterance, and
`count_holes` runs a voice agent's utterances through AsyncVelatrix: synthetic
speech at a host's rate, pushed in 20 ms pieces at real-time pace with up to
+-10 ms of jitter, each utterance ended by its last piece, a pause between
utterances, frames taken at the model's frame rate.

    python3 tools/speech_holes.py [--utterances 20] [--rates 16000,24000,48000]
"""
from __future__ import annotations

import argparse
import asyncio
import statistics
import sys
import tempfile
from collections import defaultdict
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Dict, Iterable, List, Optional, Tuple

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
for _path in (ROOT / "src", ROOT / "tools"):
    if str(_path) not in sys.path:
        sys.path.insert(0, str(_path))

from sample_model.calibration import synth_speech  # noqa: E402
from stream_audio import pcm16, resampled  # noqa: E402

if TYPE_CHECKING:
    from velatrix.api import VideoFrame

PIECE_S = 0.020
JITTER_S = 0.010
PAUSE_S = 0.5  # longer than the frame queue holds, so no frame of one utterance is taken after the next starts
SECONDS = (1.0, 2.0)  # utterance lengths, drawn evenly


def kind_of(frame: "VideoFrame") -> str:
    """"marker" (end of speech), "audio-only" (audio an interrupt cut, no picture),
    "talking" (a picture with its audio) or "idle" (a picture without audio)."""
    if frame.end_of_speech:
        return "marker"
    if frame.bgr_image is None:
        return "audio-only"
    return "talking" if frame.audio_chunk is not None else "idle"


def idle_inside(frames: Iterable[Tuple[int, str]]) -> Dict[int, int]:
    """Idle frames inside each utterance, from (utterance, kind) of every frame taken,
    in order: those after the utterance's first talking frame and before its last.
    Idle frames before the first (the wait for speech) or after the last (an
    interrupted utterance) are no hole."""
    kinds: Dict[int, List[str]] = defaultdict(list)
    for utterance, kind in frames:
        kinds[utterance].append(kind)
    holes = {}
    for utterance, seen in kinds.items():
        talking = [i for i, kind in enumerate(seen) if kind == "talking"]
        holes[utterance] = seen[talking[0]:talking[-1]].count("idle") if talking else 0
    return holes


@dataclass
class HoleCount:
    rate: int
    utterances: int
    holes: Dict[int, int]  # idle frames inside each utterance
    first_frame_ms: List[float] = field(default_factory=list)  # first push to first talking frame, each

    @property
    def total(self) -> int:
        return sum(self.holes.values())

    def describe(self) -> str:
        hit = sum(1 for n in self.holes.values() if n)
        first = sorted(self.first_frame_ms)
        return (f"{self.rate} Hz: {self.total} idle frames inside {self.utterances} utterances "
                f"({hit} utterances with a hole); first talking frame {statistics.median(first):.0f} ms "
                f"after the first push at the median, {first[-1]:.0f} ms at worst")


def utterance_audio(index: int, rate: int, seed: int) -> np.ndarray:
    rng = np.random.default_rng([seed, index])
    speech = pcm16(synth_speech(seed * 1000 + index, float(rng.uniform(*SECONDS))))
    return resampled(speech, 16000, rate)


async def count_holes(model_path: str, rate: int, utterances: int = 20, seed: int = 1,
                      fps: Optional[float] = None) -> HoleCount:
    """Speaks `utterances` utterances at `rate` through one AsyncVelatrix and counts the
    idle frames inside them."""
    from velatrix.corvane import AsyncVelatrix

    avatar = await AsyncVelatrix.create(model_path=model_path)
    loop = asyncio.get_running_loop()
    fps = fps or avatar.settings.FPS
    rng = np.random.default_rng([seed, rate])
    speech = [utterance_audio(i, rate, seed) for i in range(utterances)]
    piece = int(rate * PIECE_S)
    started: List[float] = []  # when each utterance's first piece was pushed
    taken: List[Tuple[int, str]] = []
    first_talking: Dict[int, float] = {}

    async def feed() -> None:
        await asyncio.sleep(PAUSE_S)
        for samples in speech:
            start = loop.time()
            started.append(start)
            for pos in range(0, len(samples), piece):
                due = start + pos / rate + rng.uniform(-JITTER_S, JITTER_S)
                await asyncio.sleep(max(0.0, due - loop.time()))
                await avatar.push_audio(samples[pos:pos + piece].tobytes(), rate, pos + piece >= len(samples))
            await asyncio.sleep(max(0.0, start + len(samples) / rate + PAUSE_S - loop.time()))

    feeder = asyncio.create_task(feed())
    markers = 0
    # A runtime that loses an end-of-speech marker must not keep the count running.
    deadline = loop.time() + sum(len(s) / rate + PAUSE_S for s in speech) + PAUSE_S + 5.0
    try:
        start, shown = loop.time(), 0
        async for frame in avatar.run():
            if loop.time() > deadline:
                raise RuntimeError(f"{utterances - markers} of {utterances} end-of-speech markers never came")
            kind = kind_of(frame)
            utterance = len(started) - 1
            taken.append((utterance, kind))
            if kind == "talking" and utterance not in first_talking:
                first_talking[utterance] = loop.time()
            if kind == "marker":
                markers += 1
                if markers == utterances:
                    break
                continue
            shown += 1
            await asyncio.sleep(max(0.0, start + shown / fps - loop.time()))
        await feeder
    finally:
        feeder.cancel()
        await avatar.stop()
    holes = idle_inside(taken)
    holes.pop(-1, None)  # idle frames before the first utterance
    return HoleCount(rate, utterances, holes,
                     [1000 * (first_talking[u] - started[u]) for u in sorted(first_talking)])


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model", help="an .imx model (default: the default sample model, built)")
    parser.add_argument("--utterances", type=int, default=20)
    parser.add_argument("--rates", default="16000,24000,48000", help="host sample rates, comma-separated")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args(argv)
    from loguru import logger

    from sample_model import build_sample_model

    logger.remove()
    with tempfile.TemporaryDirectory() as tmp:
        model = args.model or str(build_sample_model(Path(tmp) / "sample.imx").path)
        results = [asyncio.run(count_holes(model, int(rate), args.utterances, args.seed))
                   for rate in args.rates.split(",")]
    for result in results:
        print(result.describe())
    return 1 if any(r.total for r in results) else 0


if __name__ == "__main__":
    sys.exit(main())
