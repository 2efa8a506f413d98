"""The start of an utterance: its first talking frame waits until the batcher's next
chunk plus the start margin is in hand, so every later frame has that margin of slack;
the end of the utterance, an interrupt or a mute releases a shorter start at once, and
a stall in its audio after the gap and the margin. Audio without samples is no
utterance."""
import time

import numpy as np
import pytest

from fixtures.runtime import take_until_marker
from fixtures.runtime_fakes import make_runtime, samples
from speech_holes import kind_of
from velatrix.api import AudioChunk, VideoControl

PIECE = 320    # samples: 20 ms at 16 kHz
FRAME_MS = 40  # at 25 fps


def speaking(monkeypatch, margin_ms):
    # No wait for the next audio: when the audio runs out, idle comes at once.
    rt = make_runtime(monkeypatch, batch_workers=0, UTTERANCE_START_MARGIN_MS=margin_ms, UTTERANCE_GAP_MS=0)
    return rt, rt.run()


@pytest.mark.parametrize("margin_ms", [0, 40, 80])
def test_the_first_talking_frame_waits_for_its_margin_which_later_frames_keep(monkeypatch, margin_ms):
    rt, it = speaking(monkeypatch, margin_ms)
    spare = margin_ms // FRAME_MS
    audio = samples(40 * PIECE)
    kinds, pushed = [], 0
    # A consumer's pace: two pieces pushed, one frame taken.
    while "talking" not in kinds:
        for _ in range(2):
            rt.push_audio(audio[pushed:pushed + PIECE].tobytes(), 16000, False)
            pushed += PIECE
        kinds.append(kind_of(next(it)))
    # One frame and its look-ahead (80 ms), then the margin.
    assert kinds == ["idle"] * (1 + spare) + ["talking"]
    # From here on the audio keeps pace, frame after frame, without holes.
    for _ in range(5):
        rt.push_audio(audio[pushed:pushed + 2 * PIECE].tobytes(), 16000, False)
        pushed += 2 * PIECE
        kinds.append(kind_of(next(it)))
    assert kinds[-5:] == ["talking"] * 5
    # The audio stalls: the margin's frames are still in hand before idle comes.
    assert [kind_of(next(it)) for _ in range(spare + 1)] == ["talking"] * spare + ["idle"]


@pytest.mark.parametrize("consumer_holds_a_frame", [True, False])
def test_a_frame_the_consumer_still_holds_counts_for_one_frame_of_the_margin(monkeypatch, consumer_holds_a_frame):
    rt = make_runtime(monkeypatch, batch_workers=0, UTTERANCE_START_MARGIN_MS=FRAME_MS, UTTERANCE_GAP_MS=0)
    answers = iter([not consumer_holds_a_frame])  # asked once, when the margin is short by a frame
    it = rt.run(lambda: next(answers, True))
    for i in range(4):  # the first frame's audio: one frame and its look-ahead
        rt.push_audio(samples(PIECE, start=i * PIECE).tobytes(), 16000, False)
    assert kind_of(next(it)) == ("talking" if consumer_holds_a_frame else "idle")


@pytest.mark.parametrize("fps, rate, need", [
    (25, 16000, 1280),  # one frame (640) and its post-padding (640)
    (30, 16000, 2200),  # a group of three frames (1600 samples) and its post-padding (600)
    (25, 48000, 1480),  # the resampler holds back 200 samples (12.5 ms) from 48 kHz
    (30, 48000, 2400),
])
def test_the_hold_ends_exactly_when_the_batchers_next_chunk_and_the_margin_are_in_hand(monkeypatch, fps, rate,
                                                                                          need):
    # The need in samples at 16 kHz; the margin is 30 ms (480 samples). Pieces of 5 ms,
    # each followed by a frame: idle while the hold lasts, then the first talking frame.
    monkeypatch.setenv("FPS", str(fps))
    rt = make_runtime(monkeypatch, batch_workers=0, UTTERANCE_START_MARGIN_MS=30, UTTERANCE_GAP_MS=60000)
    assert rt.audio_batcher.seconds_needed() == pytest.approx({25: 0.08, 30: 0.1375}[fps])
    it = rt.run()
    piece = rate // 200
    pieces_in_hand = -(-(need + 480) * rate // 16000 // piece)
    kinds = []
    for i in range(pieces_in_hand):
        rt.push_audio(samples(piece, start=i * piece).tobytes(), rate, False)
        kinds.append(kind_of(next(it)))
    assert kinds == ["idle"] * (pieces_in_hand - 1) + ["talking"]


@pytest.mark.parametrize("how", ["push_audio", "push"])
@pytest.mark.parametrize("margin_ms", [0, 30])
def test_an_empty_push_is_answered_by_the_next_frame(monkeypatch, how, margin_ms):
    # No samples, no utterance: the message's own frame comes at once, as one without audio.
    rt = make_runtime(monkeypatch, UTTERANCE_START_MARGIN_MS=margin_ms)
    it = rt.run()
    assert kind_of(next(it)) == "idle"
    if how == "push_audio":
        rt.push_audio(b"", 16000, False)
        sent = None
    else:
        sent = VideoControl(audio=AudioChunk(data=np.zeros(0, np.int16), sample_rate=16000, last_chunk=False))
        rt.push(sent)
    frame = next(it)
    assert (frame.frame_index, frame.audio_chunk, frame.bgr_image is not None) == (0, None, True)
    assert frame.source_message_id not in ("IDLE", "MUTED")
    if sent is not None:
        assert frame.source_message_id == sent.message_id


@pytest.mark.parametrize("ends_it", ["flush", "last_chunk", "interrupt", "mute"])
def test_what_releases_a_start_shorter_than_its_margin(monkeypatch, ends_it):
    rt, it = speaking(monkeypatch, 10_000)
    held = samples(5 * PIECE)
    rt.push_audio(held.tobytes(), 16000, False)
    assert kind_of(next(it)) == "idle"
    if ends_it == "flush":
        rt.flush()
    elif ends_it == "last_chunk":
        rt.push_audio(samples(PIECE, start=held.size).tobytes(), 16000, True)
    elif ends_it == "interrupt":
        rt.interrupt()
    else:
        rt.set_muted(True)
    if ends_it in ("flush", "last_chunk"):
        frames = take_until_marker(it)
        assert {kind_of(f) for f in frames[:-1]} == {"talking"}
        played = np.concatenate([f.audio_chunk.data for f in frames[:-1]])
        assert np.array_equal(played[:held.size], held)
    elif ends_it == "interrupt":
        # Cut, as if it had been drained: the next utterance starts afresh.
        assert kind_of(next(it)) == "idle"
        spoken = samples(6 * PIECE, start=9000)
        rt.push_audio(spoken.tobytes(), 16000, True)
        frames = take_until_marker(it)
        played = np.concatenate([f.audio_chunk.data for f in frames[:-1]])
        assert np.array_equal(played[:spoken.size], spoken) and not played[spoken.size:].any()
    else:
        # Handed on, and cut there: its audio leaves without a picture.
        frame = next(it)
        assert kind_of(frame) == "audio-only" and np.array_equal(frame.audio_chunk.data, held[:640])


def frames_of(monkeypatch, margin_ms, controls):
    rt = make_runtime(monkeypatch, UTTERANCE_START_MARGIN_MS=margin_ms)
    for control in controls:
        rt.push(control)
    it = rt.run()
    frames = take_until_marker(it) + take_until_marker(it)
    return [(kind_of(f), f.source_message_id, f.frame_index, None if f.bgr_image is None else f.bgr_image["frame"],
             None if f.audio_chunk is None else f.audio_chunk.data.tobytes()) for f in frames]


@pytest.mark.parametrize("cut", ["in pieces", "whole"])
def test_utterances_pushed_at_once_give_the_frames_they_give_without_a_margin(monkeypatch, cut):
    controls = []
    for u, seconds in enumerate((0.5, 0.03)):
        audio = samples(int(16000 * seconds), start=u * 10000)
        parts = np.array_split(audio, max(1, audio.size // PIECE)) if cut == "in pieces" else [audio]
        for i, part in enumerate(parts):
            controls.append(VideoControl.from_audio(part.tobytes(), 16000, i == len(parts) - 1))
            controls[-1].message_id = f"{u}.{i}"  # the same in both runs
    assert frames_of(monkeypatch, 120, controls) == frames_of(monkeypatch, 0, controls)


def test_a_start_whose_audio_stalls_plays_what_is_in_hand(monkeypatch):
    # No end and no more audio: after the gap and the margin the held audio plays as an
    # open utterance's would, rather than waiting for the host's next word.
    rt, it = speaking(monkeypatch, FRAME_MS)
    held = samples(5 * PIECE)  # 100 ms: one frame's audio, short of its margin
    rt.push_audio(held.tobytes(), 16000, False)
    deadline = time.monotonic() + 30
    frame = next(it)
    while kind_of(frame) == "idle" and time.monotonic() < deadline:
        frame = next(it)
    assert kind_of(frame) == "talking" and np.array_equal(frame.audio_chunk.data, held[:640])


def test_a_start_that_stalls_short_of_its_chunk_holds_its_next_audio_for_the_margin(monkeypatch):
    # A stall before the chunk is in hand leaves nothing to show: the audio that follows
    # is held again for the chunk and the margin, rather than played with no slack.
    rt, it = speaking(monkeypatch, FRAME_MS)
    audio = samples(6 * PIECE)
    rt.push_audio(audio[:3 * PIECE].tobytes(), 16000, False)  # 60 ms: the chunk needs 80
    stalled = time.monotonic() + 0.2  # well past the gap (0) and the margin
    while time.monotonic() < stalled:
        assert kind_of(next(it)) == "idle"
    rt.push_audio(audio[3 * PIECE:5 * PIECE].tobytes(), 16000, False)  # the chunk and 20 ms
    assert kind_of(next(it)) == "idle"
    rt.push_audio(audio[5 * PIECE:].tobytes(), 16000, False)  # and the margin
    frame = next(it)
    assert kind_of(frame) == "talking" and np.array_equal(frame.audio_chunk.data, audio[:640])
