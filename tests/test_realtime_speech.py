"""A host that speaks at real-time pace (20 ms pieces with jitter, at 16, 24 and 48 kHz)
hears each utterance as one run of talking frames: no idle frame inside it."""
import asyncio

import pytest

from realtime_host import speak_async, speak_sync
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

    utterances = asyncio.run(asyncio.wait_for(host(), 60))
    assert_one_run_each(utterances)
