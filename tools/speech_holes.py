"""Holes in the speech: idle frames that play inside an utterance, heard as silence in
the middle of a word (and every later frame of the utterance comes that much later).

`kind_of` names what a frame from run() is to a viewer, and `idle_inside` counts the
idle frames between the first and the last talking frame of each utterance, where
the host says which utterance each frame belongs to: so an utterance cut by an
interrupt, which ends with no end-of-speech marker, is judged as well (the demo's
case). tools/realtime_host.py speaks whole utterances at real-time pace and counts
their holes up to each marker.
"""
from __future__ import annotations

from collections import defaultdict
from typing import TYPE_CHECKING, Dict, Iterable, List, Tuple

if TYPE_CHECKING:
    from velatrix.api import VideoFrame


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
