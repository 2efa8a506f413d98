"""A host that speaks at real-time pace (20 ms pieces with jitter, at 16, 24 and 48 kHz)
hears each utterance as one run of talking frames: no idle frame inside it."""
import asyncio

import numpy as np
import pytest

from fixtures.threads import WAIT
from realtime_host import Renderer, judge, speak_async, speak_sync
from velatrix.api import AudioChunk, VideoFrame
from velatrix.config import load_settings
from velatrix.corvane import AsyncVelatrix
from velatrix.runtime import Velatrix


def assert_one_run_each(utterances):
    assert len(utterances) == 2 and all(u.talking >= 9 for u in utterances)
    # A host that was itself held up (a busy machine) longer than the gap has really
    # paused, and may be answered with idle.
    gap = load_settings().UTTERANCE_GAP_MS
    assert [u.holes for u in utterances if u.longest_gap_ms < gap] == [0] * sum(
        u.longest_gap_ms < gap for u in utterances)


@pytest.mark.parametrize("rate", [16000, 24000, 48000])
def test_no_idle_frame_inside_an_utterance_sync(sample_model, rate):
    rt = Velatrix(model_path=str(sample_model.path))
    try:
        utterances = speak_sync(rt, rate, seed=rate)
    finally:
        rt.cleanup()
    assert_one_run_each(utterances)


@pytest.mark.parametrize("rate", [16000, 24000, 48000])
def test_no_idle_frame_inside_an_utterance_async(sample_model, rate):
    async def host():
        av = await AsyncVelatrix.create(model_path=str(sample_model.path))
        try:
            return await speak_async(av, rate, seed=rate + 1)
        finally:
            await av.stop()

    utterances = asyncio.run(asyncio.wait_for(host(), WAIT))
    assert_one_run_each(utterances)


def test_the_renderer_judges_each_picture_against_its_own_slot():
    """Slots every 40 ms from 1.0; markers take none; lateness never carries over to a
    frame that was ready; an idle frame between two talking frames is a hole."""
    image, audio = np.zeros((2, 2, 3), np.uint8), AudioChunk(data=np.zeros(640, np.int16))
    frames = {"T": VideoFrame(bgr_image=image, audio_chunk=audio), "I": VideoFrame(bgr_image=image),
              "M": VideoFrame(end_of_speech=True)}
    renderer = Renderer(1.0, 25.0)
    for kind, at in [("I", 1.0), ("T", 1.05), ("T", 1.08), ("T", 1.145), ("M", 1.145), ("T", 1.16),
                     ("I", 1.2), ("T", 1.24)]:
        renderer.take(frames[kind], at)
    assert [(round(t.slot, 3), round(t.late_s, 3), t.kind, t.utterance) for t in renderer.taken] == [
        (1.0, 0.0, "idle", 0), (1.04, 0.01, "talking", 0), (1.08, 0.0, "talking", 0),
        (1.12, 0.025, "talking", 0), (1.16, 0.0, "talking", 1), (1.2, 0.0, "idle", 1), (1.24, 0.0, "talking", 1)]
    everything, after_the_first = judge(renderer.taken), judge(renderer.taken, since=1.1)
    assert (everything.talking, everything.late, everything.holes, everything.pictures) == (5, 1, 1, 7)
    assert round(everything.worst_ms) == 25 and not everything.real_time
    assert (after_the_first.talking, after_the_first.late, after_the_first.holes) == (3, 1, 1)
    assert judge(renderer.taken[:3]).real_time
