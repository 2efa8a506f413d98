"""A runtime goes by the settings it was made with, whatever the environment says later:
two runtimes with different rates, frame rates and look-aheads in one process each
stream exactly as they would alone."""
import numpy as np
import pytest

from velatrix import audio, runtime

SECONDS = 2


def speech(rate, seconds=SECONDS):
    t = np.arange(int(seconds * rate)) / rate
    return (np.sin(2 * np.pi * 220 * t) * 8000 * (1 + np.sin(2 * np.pi * 3 * t))).astype("<i2")


def talk(rt):
    """(talking frames, their samples, their images) for SECONDS of speech at the
    runtime's own rate, pushed as one utterance."""
    rate = rt.settings.INPUT_SAMPLE_RATE
    pushed = speech(rate)
    rt.push_audio(pushed.tobytes(), rate, True)
    frames = []
    for frame in rt.run():
        if frame.end_of_speech:
            break
        frames.append(frame)
    played = np.concatenate([f.audio_chunk.data for f in frames])
    assert np.array_equal(played[:pushed.size], pushed) and not played[pushed.size:].any()
    return len(frames), played.size, [f.bgr_image for f in frames]


def made_with(monkeypatch, model, env):
    for key, value in env.items():
        monkeypatch.setenv(key, str(value))
    rt = runtime.Velatrix(model_path=str(model.path))
    for key in env:
        monkeypatch.delenv(key)
    return rt


CASES = {
    "rate": ({"INPUT_SAMPLE_RATE": 16000}, {"INPUT_SAMPLE_RATE": 24000}),
    "rate and frame rate": ({"INPUT_SAMPLE_RATE": 16000, "FPS": 25}, {"INPUT_SAMPLE_RATE": 48000, "FPS": 30}),
    "look-ahead": ({"AUDIO_LOOKAHEAD_MS": 40}, {"AUDIO_LOOKAHEAD_MS": 120}),
}


@pytest.mark.parametrize("case", CASES)
def test_two_runtimes_with_different_settings_stream_as_alone(sample_model, monkeypatch, case):
    first, second = CASES[case]
    alone = {}
    for env in (first, second):
        rt = made_with(monkeypatch, sample_model, env)
        alone[str(env)] = talk(rt)
        rt.cleanup()
    # Made in both orders, each streamed after the other was made.
    for a_env, b_env in ((first, second), (second, first)):
        a = made_with(monkeypatch, sample_model, a_env)
        b = made_with(monkeypatch, sample_model, b_env)
        monkeypatch.setenv("INPUT_SAMPLE_RATE", "8000")  # what the environment says now counts for neither
        for rt, env in ((a, a_env), (b, b_env)):
            count, samples, images = talk(rt)
            want_count, want_samples, want_images = alone[str(env)]
            assert (count, samples) == (want_count, want_samples)
            assert all(np.array_equal(x, y) for x, y in zip(images, want_images))
            rt.cleanup()
        monkeypatch.delenv("INPUT_SAMPLE_RATE")


def test_stand_in_audio_utilities_get_the_calls_as_named(monkeypatch):
    """A stand-in batcher and mel chunks get only the rate and the frame rate; the
    package's own get the runtime's rate, frame rate and look-ahead."""
    calls = []
    real_mel_chunks, real_batcher = audio.get_mel_chunks, audio.AudioStreamBatcher

    def get_mel_chunks(samples, fps):
        calls.append(("mel", fps))
        return real_mel_chunks(samples, fps=fps)

    def batcher(output_sample_rate):
        calls.append(("batcher", output_sample_rate))
        return real_batcher(output_sample_rate=output_sample_rate)

    monkeypatch.setattr(runtime, "VelatrixGenerator", lambda **kw: None)
    monkeypatch.setattr(audio, "get_mel_chunks", get_mel_chunks)
    monkeypatch.setattr(audio, "AudioStreamBatcher", batcher)
    monkeypatch.setenv("FPS", "30")
    runtime.Velatrix()
    assert calls == [("mel", 30), ("batcher", 16000)]


def test_the_package_batcher_takes_the_runtimes_frame_rate_and_look_ahead(monkeypatch):
    load = runtime.load_settings

    def settings():
        s = load()
        s.FPS, s.AUDIO_LOOKAHEAD_MS, s.INPUT_SAMPLE_RATE = 30, 80, 24000
        return s

    monkeypatch.setattr(runtime, "VelatrixGenerator", lambda **kw: None)
    monkeypatch.setattr(runtime, "load_settings", settings)
    batcher = runtime.Velatrix().audio_batcher
    seen = (batcher.output_sample_rate, batcher.fps, batcher.lookahead_ms)
    assert seen == (24000, 30, 80)


def test_an_empty_encoder_path_is_refused_when_the_runtime_is_made(monkeypatch):
    monkeypatch.setenv("AUDIO_ENCODER_PATH", "")
    with pytest.raises(ValueError, match="AUDIO_ENCODER_PATH"):
        runtime.Velatrix()
