"""A runtime goes by the settings it was made with, whatever the environment says later:
two runtimes with different rates, frame rates and look-aheads in one process each
stream exactly as they would alone."""
import ast
import subprocess
import sys

import numpy as np
import pytest

from fixtures.audio_stand_ins import stand_ins
from fixtures.children import child_env
from fixtures.threads import WAIT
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
    monkeypatch.setattr(runtime, "VelatrixGenerator", lambda **kw: None)
    for name, stand_in in stand_ins(calls).items():
        monkeypatch.setattr(audio, name, stand_in)
    monkeypatch.setenv("FPS", "30")
    runtime.Velatrix()
    assert calls == [("mel", 30), ("batcher", 16000)]


# Stand-ins installed before the runtime module is first imported: still told from the
# package's own. In a child, whose first import of the runtime comes after them.
STAND_INS_FIRST = r"""
import sys
from velatrix import audio
assert "velatrix.runtime" not in sys.modules
from fixtures.audio_stand_ins import stand_ins
calls = []
installed = stand_ins(calls)
for name in sys.argv[1].split("+"):
    setattr(audio, name, installed[name])
from velatrix import runtime
runtime.VelatrixGenerator = lambda **kw: None
load = runtime.load_settings

def settings():
    s = load()
    s.FPS, s.AUDIO_LOOKAHEAD_MS, s.INPUT_SAMPLE_RATE = 30, 80, 24000
    return s

runtime.load_settings = settings
batcher = runtime.Velatrix().audio_batcher
print((calls, (batcher.fps, batcher.lookahead_ms)))
"""


@pytest.mark.parametrize("replaced, calls, batcher", [
    ("get_mel_chunks", [("mel", 30)], (30, 80)),
    # A stand-in that makes the package's own without passing the settings on: the
    # environment's frame rate and look-ahead, not the runtime's.
    ("AudioStreamBatcher", [("batcher", 24000)], (25, 40)),
    ("get_mel_chunks+AudioStreamBatcher", [("mel", 30), ("batcher", 24000)], (25, 40)),
])
def test_stand_ins_installed_before_the_runtimes_import_get_the_calls_as_named(replaced, calls, batcher):
    env = {key: value for key, value in child_env().items()
           if key not in ("FPS", "AUDIO_LOOKAHEAD_MS", "INPUT_SAMPLE_RATE")}
    child = subprocess.run([sys.executable, "-c", STAND_INS_FIRST, replaced], env=env,
                           capture_output=True, text=True, timeout=WAIT)
    assert child.returncode == 0, child.stderr[-2000:]
    assert ast.literal_eval(child.stdout.strip()) == (calls, batcher)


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
