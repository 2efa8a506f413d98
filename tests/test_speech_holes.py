"""Counting holes in the speech: idle frames inside an utterance, as the demo, the bench
and the hole-count tool judge a stream of frames."""
import numpy as np
import pytest

from speech_holes import idle_inside, kind_of
from velatrix.api import AudioChunk, VideoFrame

KINDS = {"T": "talking", "I": "idle", "A": "audio-only", "M": "marker"}


def stream(*utterances):
    """(utterance, kind) of each frame, from one letter string per utterance."""
    return [(u, KINDS[c]) for u, letters in enumerate(utterances) for c in letters]


@pytest.mark.parametrize("utterances, holes", [
    (("IIITTTTM",), {0: 0}),  # waiting for speech is no hole
    (("IITTITTM",), {0: 1}),
    (("TTIITIITM", "IITTTM"), {0: 4, 1: 0}),
    (("TTTTAIII", "IITTM"), {0: 0, 1: 0}),  # an interrupted utterance ends in idle play
    (("TTTIM",), {0: 0}),  # silence after the last word, before its marker, cuts no word
    (("IIII",), {0: 0}),
])
def test_idle_frames_inside_each_utterance(utterances, holes):
    assert idle_inside(stream(*utterances)) == holes


def test_frames_are_told_apart_as_a_viewer_sees_them():
    image, audio = np.zeros((2, 2, 3), np.uint8), AudioChunk(data=np.zeros(640, np.int16))
    assert [kind_of(f) for f in (VideoFrame(bgr_image=image, audio_chunk=audio), VideoFrame(bgr_image=image),
                                 VideoFrame(audio_chunk=audio), VideoFrame(end_of_speech=True))] == \
        ["talking", "idle", "audio-only", "marker"]
