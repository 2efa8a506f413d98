"""Audio utilities: sample conversion, mel chunks and the stream batcher."""
import threading
from fractions import Fraction

import numpy as np
import pytest

from fixtures.threads import join_all
from velatrix import audio
from velatrix.api import AudioChunk, VideoControl
from velatrix.audio import (
    AudioStreamBatcher,
    get_mel_chunks,
    int16_to_float32,
    log_mel_spectrogram,
    mel_chunk_starts,
)


def tone(freq, seconds, rate, amp=0.5):
    t = np.arange(int(seconds * rate)) / rate
    return (amp * np.sin(2 * np.pi * freq * t)).astype(np.float32)


def pcm(x):
    return np.clip(np.rint(x * 32767), -32768, 32767).astype(np.int16)


def chunk(samples, rate, last=False):
    return AudioChunk(data=np.asarray(samples, np.int16), sample_rate=rate, last_chunk=last)


# --- conversion and mel chunks --------------------------------------------------------

def test_int16_to_float32_scale():
    out = int16_to_float32(np.array([-32768, -16384, 0, 16384, 32767], np.int16))
    assert out.dtype == np.float32
    assert out.tolist() == [-1.0, -0.5, 0.0, 0.5, 32767 / 32768]


@pytest.mark.parametrize(
    "n_samples, fps, rate, frames",
    [(16000, 25, 16000, 25), (16000, 30, 16000, 30), (639, 25, 16000, 0), (640, 25, 16000, 1),
     (1700, 30, 16000, 3), (24000, 25, 24000, 25), (100, 25, 16000, 0)],
)
def test_one_chunk_per_whole_video_frame(n_samples, fps, rate, frames):
    x = np.random.default_rng(1).standard_normal(n_samples).astype(np.float32) * 0.1
    out = get_mel_chunks(x, fps=fps, sample_rate=rate)
    assert out.shape == (frames, 80, 16) and out.dtype == np.float32


@pytest.mark.parametrize("fps, lookahead", [(25, 80), (30, 80), (24, 0), (25, 185)])
def test_chunk_window_ends_the_look_ahead_after_its_frame(fps, lookahead):
    x = np.random.default_rng(2).standard_normal(32000).astype(np.float32) * 0.2
    mel = log_mel_spectrogram(x, 16000)
    chunks = get_mel_chunks(x, fps=fps, sample_rate=16000, lookahead_ms=lookahead)
    starts = mel_chunk_starts(len(chunks), fps, 16000, lookahead)
    for i, c in enumerate(chunks):
        # The last column's window (centred, 800 wide, hop 200) ends by the frame's
        # end plus the look-ahead, and the next column's would not.
        last_window_end = (starts[i] + 15) * 200 + 400
        assert last_window_end <= (i + 1) * 16000 / fps + lookahead * 16 < last_window_end + 200
        # Windows reaching outside the audio are moved inside it.
        start = min(max(starts[i], 0), mel.shape[0] - 16)
        np.testing.assert_array_equal(c, mel[start:start + 16].T)


def test_mel_values_silence_and_tone():
    silent = get_mel_chunks(np.zeros(16000, np.float32), fps=25, sample_rate=16000)
    assert np.all(silent == -4.0)
    # A 1 kHz tone: the strongest band is the one whose centre is nearest 1 kHz.
    c = get_mel_chunks(tone(1000, 1.0, 16000), fps=25, sample_rate=16000)[10]
    band = int(np.argmax(c.mean(axis=1)))
    from velatrix.audio import _hz_to_mel, _mel_to_hz

    centres = _mel_to_hz(np.linspace(_hz_to_mel(55.0), _hz_to_mel(7600.0), 82))[1:-1]
    assert band == int(np.argmin(np.abs(centres - 1000)))
    assert c.max() <= 4.0 and c.min() >= -4.0


def test_mel_sizes_follow_the_sample_rate():
    # The same sound at 24 kHz gives nearly the same chunks as at 16 kHz.
    a = get_mel_chunks(tone(700, 1.0, 16000), fps=25, sample_rate=16000)
    b = get_mel_chunks(tone(700, 1.0, 24000), fps=25, sample_rate=24000)
    assert a.shape == b.shape
    assert np.abs(a - b)[:, :, 2:-2].max() < 0.3


def test_mel_defaults_come_from_the_settings(monkeypatch):
    monkeypatch.setenv("FPS", "50")
    monkeypatch.setenv("INPUT_SAMPLE_RATE", "8000")
    assert get_mel_chunks(np.zeros(8000, np.float32)).shape == (50, 80, 16)


@pytest.mark.parametrize("samples, fps", [(np.zeros((2, 800), np.float32), 25), (np.zeros(800, np.float32), 0)])
def test_mel_bad_arguments(samples, fps):
    with pytest.raises(ValueError):
        get_mel_chunks(samples, fps=fps, sample_rate=16000)


# --- stream batcher -------------------------------------------------------------------

def runtime_frames(batcher, padded, rate, fps, lookahead=None):
    """What the runtime does with one chunk: returns (mel chunks kept, samples kept)."""
    spf = rate / fps
    mels = get_mel_chunks(int16_to_float32(padded), fps=fps, sample_rate=rate, lookahead_ms=lookahead)
    samples = batcher.unpad(padded)
    start = batcher.pre_pad_video_frames
    valid = int(len(samples) / spf)
    mels = mels[start:start + valid]
    kept = samples[: int(valid * spf)]
    assert len(mels) == valid
    return mels, kept


def push_randomly(batcher, samples, rate, rng, max_piece=5000):
    chunks, pos = [], 0
    while pos < len(samples):
        n = int(rng.integers(0, max_piece))
        piece = samples[pos:pos + n]
        pos += n
        chunks += batcher.push(chunk(piece, rate, last=pos >= len(samples)))
    return chunks


@pytest.mark.parametrize("rate, fps", [(16000, 25), (16000, 30), (24000, 25), (22050, 24), (8000, 60)])
def test_no_sample_is_lost_at_the_output_rate(rate, fps):
    rng = np.random.default_rng(rate + fps)
    b = AudioStreamBatcher(output_sample_rate=rate, fps=fps)
    pre_len = int(b.pre_pad_video_frames * Fraction(rate, fps))
    for utterance in range(3):
        audio = rng.integers(-3000, 3000, size=int(rng.integers(1, 3 * rate)), dtype=np.int16)
        out = push_randomly(b, audio, rate, rng)
        assert out and out[-1].last_chunk and not any(c.last_chunk for c in out[:-1])
        kept, pos = [], 0
        for c in out:
            assert c.sample_rate == rate
            # Pre-padding: the audio right before the chunk's first frame, silence at the start.
            before = np.concatenate((np.zeros(pre_len, np.int16), audio))[pos:pos + pre_len]
            np.testing.assert_array_equal(c.array[:pre_len], before)
            mels, samples = runtime_frames(b, c.array, rate, fps)
            assert len(mels) == c.num_frames
            kept.append(samples)
            pos += len(samples)
        kept = np.concatenate(kept)
        # Everything the host sent, then silence up to a whole frame, or a whole group
        # of frames when a frame is no whole number of samples (a few groups more
        # where the runtime's float arithmetic would lose a frame of a chunk size).
        np.testing.assert_array_equal(kept[: len(audio)], audio)
        assert not kept[len(audio):].any()
        group = Fraction(rate, fps).denominator
        assert len(kept) - len(audio) < (1 if group == 1 else 6 * group) * rate / fps
        assert b.flush() is None


@pytest.mark.parametrize("in_rate", [44100, 48000, 8000, 22050])
def test_no_sample_is_lost_when_resampling(in_rate):
    rate, fps = 16000, 25
    rng = np.random.default_rng(in_rate)
    sound = pcm(tone(440, 1.3, in_rate, amp=0.4))
    b = AudioStreamBatcher(output_sample_rate=rate, fps=fps)
    kept = np.concatenate([runtime_frames(b, c.array, rate, fps)[1] for c in push_randomly(b, sound, in_rate, rng)])
    expected_len = round(len(sound) * rate / in_rate)
    assert expected_len <= len(kept) < expected_len + rate // fps
    # The resampled stream is the same tone at the new rate, within 0.2 ms of its
    # time; pieces join seamlessly.
    t = np.arange(100, expected_len - 100) / rate
    got = kept[100:expected_len - 100] / 32767
    sin, cos = np.sin(2 * np.pi * 440 * t), np.cos(2 * np.pi * 440 * t)
    (of_sin, of_cos), *_ = np.linalg.lstsq(np.stack([sin, cos], axis=1), got, rcond=None)
    assert abs(np.hypot(of_sin, of_cos) - 0.4) < 0.004
    assert abs(np.arctan2(of_cos, of_sin) / (2 * np.pi * 440)) < 0.0002
    assert np.abs(got - of_sin * sin - of_cos * cos).max() < 0.01
    # Cut into other pieces, the output is the same sample for sample.
    whole = b.push(chunk(sound, in_rate, last=True))
    np.testing.assert_array_equal(np.concatenate([b.unpad(c.array) for c in whole])[: len(kept)], kept)


def test_rate_change_within_an_utterance_loses_nothing():
    b = AudioStreamBatcher(output_sample_rate=16000, fps=25)
    first = pcm(tone(300, 0.5, 44100, amp=0.3))
    second = np.full(5000, 1234, np.int16)
    out = b.push(chunk(first, 44100)) + b.push(chunk(second, 16000, last=True))
    kept = np.concatenate([b.unpad(c.array) for c in out])
    resampled = round(len(first) * 16000 / 44100)
    np.testing.assert_array_equal(kept[resampled:resampled + len(second)], second)
    assert not kept[resampled + len(second):].any() and len(kept) - resampled - len(second) < 640


@pytest.mark.parametrize("rate, fps, lookahead, extra_frames", [
    (16000, 25, 80, 5), (16000, 30, 0, 3), (24000, 25, 185, 5), (16000, 60, 30, 3),
])
def test_padding_covers_every_window_of_a_chunk(rate, fps, lookahead, extra_frames):
    """A chunk's mel chunks are those of the same audio with more of the stream around
    it: no window of a kept frame reaches past the padding. `extra_frames` is a whole
    number of mel hops, so the column grid stays where it was."""
    rng = np.random.default_rng(rate + fps + lookahead)
    b = AudioStreamBatcher(output_sample_rate=rate, fps=fps, lookahead_ms=lookahead)
    audio = rng.integers(-8000, 8000, size=int(2.5 * rate), dtype=np.int16)
    pre_len = int(b.pre_pad_video_frames * Fraction(rate, fps))
    extra = int(extra_frames * Fraction(rate, fps))
    stream = np.concatenate((np.zeros(pre_len + extra, np.int16), audio, np.zeros(rate, np.int16)))
    offset = 0  # of each chunk's array within the stream, after the extra silence
    for c in push_randomly(b, audio, rate, rng):
        mels, kept = runtime_frames(b, c.array, rate, fps, lookahead)
        np.testing.assert_array_equal(c.array, stream[extra + offset:extra + offset + len(c.array)])
        around = stream[offset:extra + offset + len(c.array) + extra]
        wider = get_mel_chunks(int16_to_float32(around), fps=fps, sample_rate=rate, lookahead_ms=lookahead)
        start = extra_frames + b.pre_pad_video_frames
        np.testing.assert_array_equal(mels, wider[start:start + len(mels)])
        offset += len(kept)


@pytest.mark.parametrize("rate, fps, cap", [
    (16000, 25, 5), (16000, 30, 6), (24000, 30, 6), (44100, 30, 6), (11025, 30, 6), (48000, 25, 5),
    (22050, 24, 4), (16000, 24, 3), (8000, 60, 12),
    (16000, 7, 7),  # a group of 7 frames (2285 5/7 samples each) is longer: one group
])
def test_a_chunk_holds_at_most_200_ms_of_frames_in_whole_groups(rate, fps, cap):
    """A batch made from a chunk still goes out whole after an interrupt: a long push is
    cut into chunks of at most 200 ms of frames, a whole number of groups where a frame
    is no whole number of samples."""
    group = Fraction(rate, fps).denominator
    assert cap % group == 0 and (Fraction(cap, fps) <= Fraction(1, 5) or cap == group)
    audio = np.random.default_rng(rate).integers(-8000, 8000, size=3 * rate, dtype=np.int16)
    b = AudioStreamBatcher(output_sample_rate=rate, fps=fps)
    whole = b.push(chunk(audio, rate, last=True))
    assert max(c.num_frames for c in whole) == cap and all(c.num_frames == cap for c in whole[:-2])
    pieces = push_randomly(b, audio, rate, np.random.default_rng(fps), max_piece=rate)
    assert max(c.num_frames for c in pieces) <= cap


@pytest.mark.parametrize("rate, fps", [(16000, 25), (16000, 30), (24000, 30), (48000, 25), (16000, 24)])
def test_a_long_push_gives_the_frames_of_the_uncut_audio(rate, fps):
    """200 ms of frames span whole mel hops (12.5 ms), so cutting a long push into chunks
    leaves every frame's mel chunk where it is in the uncut audio (up to its end, where
    the last chunks are shorter)."""
    audio = np.random.default_rng(rate + fps).integers(-8000, 8000, size=3 * rate, dtype=np.int16)
    b = AudioStreamBatcher(output_sample_rate=rate, fps=fps)
    body = b.push(chunk(audio, rate, last=True))[:-2]
    mels = np.concatenate([runtime_frames(b, c.array, rate, fps)[0] for c in body])
    pre = b.pre_pad_video_frames
    uncut = np.concatenate((np.zeros(int(pre * Fraction(rate, fps)), np.int16), audio, np.zeros(rate, np.int16)))
    whole = get_mel_chunks(int16_to_float32(uncut), fps=fps, sample_rate=rate)
    np.testing.assert_array_equal(mels, whole[pre:pre + len(mels)])


def test_holds_back_only_the_post_padding():
    rate, fps = 16000, 25
    b = AudioStreamBatcher(output_sample_rate=rate, fps=fps, lookahead_ms=80)
    spf = rate // fps
    assert b.post_pad_samples == 80 * 16
    audio = np.arange(2 * rate, dtype=np.int16)
    out = b.push(chunk(audio, rate))
    frames = sum(c.num_frames for c in out)
    # Every frame whose mel windows are covered goes out at once.
    assert frames == (len(audio) - b.post_pad_samples) // spf
    tail = b.flush()
    assert tail.last_chunk and tail.num_frames == 2
    assert b.flush() is None


@pytest.mark.parametrize(
    "env, lookahead, held_ms",
    [(None, None, 80), ("185", None, 230), ("0", None, 40), ("185", 105, 150)],
)
def test_first_talking_frame_waits_for_one_frame_and_the_look_ahead(monkeypatch, env, lookahead, held_ms):
    """At 25 fps the default needs 80 ms of audio before the stream's first frame; a
    host that wants the mouth to see further ahead sets AUDIO_LOOKAHEAD_MS (or passes
    lookahead_ms, which wins). Pushed in pieces of 10 ms."""
    if env is None:
        monkeypatch.delenv("AUDIO_LOOKAHEAD_MS", raising=False)
    else:
        monkeypatch.setenv("AUDIO_LOOKAHEAD_MS", env)
    b = AudioStreamBatcher(output_sample_rate=16000, fps=25, lookahead_ms=lookahead)
    pushed = 0
    while True:
        pushed += 160
        if b.push(chunk(np.ones(160, np.int16), 16000)):
            break
    assert pushed == held_ms * 16


@pytest.mark.parametrize("fps", [25, 30])
@pytest.mark.parametrize("rate", [16000, 24000, 44100, 48000, 8000])
def test_the_audio_a_next_chunk_needs_is_what_push_waits_for(fps, rate):
    """seconds_needed(pending) is at most 0 exactly when pushing `pending` gives a chunk:
    pieces of 5 ms, at the output rate and through the resampler, over several chunks."""
    b = AudioStreamBatcher(output_sample_rate=16000, fps=fps)
    piece = chunk(np.full(rate // 200, 300, np.int16), rate)
    chunks = 0
    for _ in range(120):
        predicted = b.seconds_needed([piece]) <= 0
        made = len(b.push(piece))
        assert predicted == (made > 0)
        chunks += made
    assert chunks >= 3


@pytest.mark.parametrize("pending", [[AudioChunk(data=np.zeros(4, np.float32))], ["not audio"],
                                     [AudioChunk(data=b"\x00\x00\x00")]])
def test_audio_push_would_refuse_needs_no_wait(pending):
    assert AudioStreamBatcher(output_sample_rate=16000, fps=25).seconds_needed(pending) == float("-inf")


def test_post_padding_is_the_following_audio():
    rate, fps = 16000, 25
    b = AudioStreamBatcher(output_sample_rate=rate, fps=fps)
    audio = np.random.default_rng(5).integers(-9000, 9000, size=rate, dtype=np.int16)
    first = b.push(chunk(audio, rate))[0]
    pre_len = b.pre_pad_video_frames * 640
    body_end = pre_len + first.num_frames * 640
    np.testing.assert_array_equal(first.array[body_end:], audio[first.num_frames * 640:][: len(first.array) - body_end])


def test_a_host_reusing_its_sample_buffer_does_not_change_held_audio():
    b = AudioStreamBatcher(output_sample_rate=16000, fps=25)
    buffer = np.arange(320, dtype=np.int16)  # 20 ms, less than a frame: held
    b.push(chunk(buffer, 16000))
    buffer[:] = 0  # the host's next piece goes into the same buffer
    last = b.flush()
    body = b.unpad(last.array)
    np.testing.assert_array_equal(body[:320], np.arange(320, dtype=np.int16))


def test_empty_and_none_pushes():
    b = AudioStreamBatcher(output_sample_rate=16000, fps=25)
    assert b.push(None) == []
    assert b.push(chunk([], 16000)) == []
    assert b.push(VideoControl.from_audio(b"", 16000, True).audio) == []
    assert b.flush() is None


def test_reset_drops_held_audio_and_restarts_with_silence():
    b = AudioStreamBatcher(output_sample_rate=16000, fps=25)
    b.push(chunk(np.full(3000, 1000, np.int16), 16000))
    b.reset()
    assert b.flush() is None
    out = b.push(chunk(np.full(700, 5, np.int16), 16000, last=True))
    assert len(out) == 1 and not out[0].array[: 640 * b.pre_pad_video_frames].any()


def test_reset_from_another_thread_is_safe():
    b = AudioStreamBatcher(output_sample_rate=16000, fps=25)
    stop = threading.Event()
    errors = []

    def resetter():
        while not stop.is_set():
            b.reset()

    t = threading.Thread(target=resetter)
    t.start()
    try:
        rng = np.random.default_rng(9)
        for i in range(300):
            piece = rng.integers(-100, 100, size=int(rng.integers(0, 2000)), dtype=np.int16)
            for c in b.push(chunk(piece, 44100 if i % 3 == 0 else 16000, last=i % 7 == 0)):
                samples = b.unpad(c.array)
                if len(samples) != c.num_frames * 640 or len(c.array) != len(samples) + (
                    640 * b.pre_pad_video_frames + b.post_pad_samples
                ):
                    errors.append(c)
            b.flush()
    finally:
        stop.set()
        join_all([t])
    assert errors == []


@pytest.mark.parametrize(
    "audio, error",
    [(np.zeros(4, np.int16), TypeError), (AudioChunk(data=np.zeros(4, np.float32)), TypeError),
     (AudioChunk(data=np.zeros(4, np.int16), sample_rate=0), ValueError),
     (AudioChunk(data=b"\x00\x00\x00"), ValueError)],
)
def test_push_refuses_bad_audio(audio, error):
    with pytest.raises(error):
        AudioStreamBatcher(output_sample_rate=16000, fps=25).push(audio)


@pytest.mark.parametrize("kwargs", [{"output_sample_rate": 0, "fps": 25}, {"output_sample_rate": 16000, "fps": 29.97}])
def test_batcher_refuses_unusable_rates(kwargs):
    with pytest.raises(ValueError):
        AudioStreamBatcher(**kwargs)


def test_batcher_frame_rate_defaults_to_the_settings(monkeypatch):
    monkeypatch.setenv("FPS", "30")
    b = AudioStreamBatcher(output_sample_rate=16000)
    out = b.push(chunk(np.ones(1700, np.int16), 16000, last=True))
    # 1700 samples at 533 1/3 a frame: padded to 6 frames, a whole 3200 samples.
    assert [len(b.unpad(c.array)) for c in out] == [3200]


@pytest.mark.parametrize("ends_with", ["push", "flush"])
def test_a_failed_final_resample_does_not_affect_the_next_utterances(monkeypatch, ends_with):
    # The loop that saw the failure has ended, so nothing resets the batcher before the
    # next utterance.
    real = audio._StreamResampler.process
    failures = []

    def fail_once_when_final(self, samples, final):
        out = real(self, samples, final)
        if final and not failures:  # the stream has taken its last input, then fails
            failures.append(final)
            raise MemoryError("no room")
        return out

    monkeypatch.setattr(audio._StreamResampler, "process", fail_once_when_final)
    b = AudioStreamBatcher(output_sample_rate=16000, fps=25)
    with pytest.raises(MemoryError):
        if ends_with == "push":
            b.push(chunk(pcm(tone(200, 0.3, 44100)), 44100, last=True))
        else:
            b.push(chunk(pcm(tone(200, 0.3, 44100)), 44100))
            b.flush()
    for rate in (22050, 48000, 24000):
        sound = pcm(tone(330, 0.45, rate, amp=0.3))
        fresh = AudioStreamBatcher(output_sample_rate=16000, fps=25)
        expected = [c.array for c in fresh.push(chunk(sound[:5000], rate)) + fresh.push(chunk(sound[5000:], rate))]
        expected.append(fresh.flush().array)
        got = [c.array for c in b.push(chunk(sound[:5000], rate)) + b.push(chunk(sound[5000:], rate))]
        got.append(b.flush().array)
        assert len(got) == len(expected)
        for g, e in zip(got, expected):
            np.testing.assert_array_equal(g, e)
