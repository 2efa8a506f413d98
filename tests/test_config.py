"""Settings loader: defaults, environment overrides, bad values, deep copy."""
import copy
import os

import numpy as np
import pytest

from velatrix.api import VideoControl
from velatrix.config import Settings, load_setting, load_settings
from velatrix.runtime import Velatrix

KEYS = [
    "AUDIO_ENCODER_PATH", "INPUT_SAMPLE_RATE", "FPS", "AUDIO_LOOKAHEAD_MS", "UTTERANCE_GAP_MS", "OUTPUT_WIDTH",
    "UTTERANCE_START_MARGIN_MS", "DECODER_THREADS",
    "COMPRESS_METHOD",
    "LOADING_MODE", "PRELOAD_TO_MEMORY", "PROCESS_IDLE_VIDEO", "EXTRACT_WORKSPACE_TO_LOCAL",
]


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for key in KEYS:
        monkeypatch.delenv(key, raising=False)


def test_defaults_work_out_of_the_box():
    s = load_settings()
    assert (s.FPS, s.INPUT_SAMPLE_RATE, s.OUTPUT_WIDTH, s.AUDIO_LOOKAHEAD_MS) == (25, 16000, -1, 40)
    assert (s.UTTERANCE_GAP_MS, s.UTTERANCE_START_MARGIN_MS) == (40, 30)
    assert (s.COMPRESS_METHOD, s.LOADING_MODE, s.DECODER_THREADS) == ("JPEG", "SYNC", 0)
    assert (s.PRELOAD_TO_MEMORY, s.PROCESS_IDLE_VIDEO, s.EXTRACT_WORKSPACE_TO_LOCAL) == (False, False, False)
    # The shipped encoder, found relative to the installed package, not the working directory.
    assert os.path.isabs(s.AUDIO_ENCODER_PATH)
    assert os.path.isfile(s.AUDIO_ENCODER_PATH) and os.path.getsize(s.AUDIO_ENCODER_PATH) > 0
    assert os.path.dirname(os.path.dirname(os.path.dirname(s.AUDIO_ENCODER_PATH))).endswith("velatrix")


@pytest.mark.parametrize(
    "key, raw, expected",
    [
        ("FPS", "30", 30),
        ("FPS", "12.5", 12.5),
        ("FPS", " 25.0 ", 25),
        ("INPUT_SAMPLE_RATE", "24000", 24000),
        ("AUDIO_LOOKAHEAD_MS", "185", 185),
        ("AUDIO_LOOKAHEAD_MS", "0", 0),
        ("AUDIO_LOOKAHEAD_MS", "62.5", 62.5),
        ("UTTERANCE_GAP_MS", "0", 0),
        ("UTTERANCE_GAP_MS", "33.3", 33.3),
        ("UTTERANCE_START_MARGIN_MS", "0", 0),
        ("UTTERANCE_START_MARGIN_MS", "22.5", 22.5),
        ("OUTPUT_WIDTH", "512", 512),
        ("OUTPUT_WIDTH", "-1", -1),
        ("OUTPUT_WIDTH", "-2", -2),
        ("OUTPUT_WIDTH", str(-10 ** 23), -10 ** 23),
        ("DECODER_THREADS", "1", 1),
        ("DECODER_THREADS", " 0 ", 0),
        ("COMPRESS_METHOD", "lz4", "LZ4"),
        ("COMPRESS_METHOD", "NONE", "NONE"),
        ("LOADING_MODE", "on_demand", "ON_DEMAND"),
        ("PRELOAD_TO_MEMORY", "true", True),
        ("PRELOAD_TO_MEMORY", "0", False),
        ("PROCESS_IDLE_VIDEO", "Yes", True),
        ("EXTRACT_WORKSPACE_TO_LOCAL", "off", False),
        ("AUDIO_ENCODER_PATH", "/models/enc.onnx", "/models/enc.onnx"),
    ],
)
def test_environment_overrides(monkeypatch, key, raw, expected):
    monkeypatch.setenv(key, raw)
    value = getattr(load_settings(), key)
    assert value == expected and type(value) is type(expected)


@pytest.mark.parametrize(
    "key, raw",
    [
        ("FPS", "fast"), ("FPS", "0"), ("FPS", "-25"), ("FPS", "nan"), ("FPS", "inf"),
        ("INPUT_SAMPLE_RATE", "16k"), ("INPUT_SAMPLE_RATE", "0"), ("INPUT_SAMPLE_RATE", "16000.5"),
        ("AUDIO_LOOKAHEAD_MS", "-1"), ("AUDIO_LOOKAHEAD_MS", "soon"), ("AUDIO_LOOKAHEAD_MS", "inf"),
        ("UTTERANCE_GAP_MS", "-40"), ("UTTERANCE_GAP_MS", "nan"),
        ("UTTERANCE_START_MARGIN_MS", "-1"), ("UTTERANCE_START_MARGIN_MS", "inf"),
        ("OUTPUT_WIDTH", "wide"), ("DECODER_THREADS", "-1"), ("DECODER_THREADS", "1.5"),
        ("COMPRESS_METHOD", "GZIP"), ("LOADING_MODE", "LAZY"),
        ("PRELOAD_TO_MEMORY", "maybe"), ("PROCESS_IDLE_VIDEO", ""), ("AUDIO_ENCODER_PATH", ""),
    ],
)
def test_bad_value_names_the_variable(monkeypatch, key, raw):
    monkeypatch.setenv(key, raw)
    with pytest.raises(ValueError, match=key):
        load_settings()


# The documented range of every numeric setting (README's settings table); None: no
# lower bound.
RANGES = {
    "INPUT_SAMPLE_RATE": (1000, 768000),
    "FPS": (1, 240),
    "AUDIO_LOOKAHEAD_MS": (0, 200),
    "UTTERANCE_GAP_MS": (0, 60000),
    "UTTERANCE_START_MARGIN_MS": (0, 1000),
    "OUTPUT_WIDTH": (None, 16384),
    "DECODER_THREADS": (0, 64),
}


@pytest.mark.parametrize("key", RANGES)
def test_numeric_settings_keep_to_their_range(monkeypatch, key):
    low, high = RANGES[key]
    for edge in (low, high) if low is not None else (high, -10 ** 23):
        monkeypatch.setenv(key, str(edge))
        assert getattr(load_settings(), key) == edge
    below = (low - 1,) if low is not None else ()
    for outside in (*below, high + 1, 10 ** 23, "1e16", "-1e16"):
        monkeypatch.setenv(key, str(outside))
        with pytest.raises(ValueError, match=f"^Invalid value for environment variable {key}: "):
            load_settings()


@pytest.mark.parametrize("key, raw", [("DECODER_THREADS", str(10 ** 23)), ("DECODER_THREADS", "65"),
                                      ("UTTERANCE_GAP_MS", "1e16")])
def test_a_runtime_is_not_made_with_a_setting_out_of_range(monkeypatch, key, raw):
    monkeypatch.setenv(key, raw)
    with pytest.raises(ValueError, match=f"environment variable {key}: '{raw}' "):
        Velatrix()


def test_every_call_gives_an_independent_deep_copyable_object(monkeypatch):
    first = load_settings()
    copied = copy.deepcopy(first)
    assert isinstance(copied, Settings) and copied == first and copied is not first
    first.FPS = 50
    assert copied.FPS == 25
    monkeypatch.setenv("FPS", "30")
    assert load_settings().FPS == 30 and copied.FPS == 25


def test_one_setting_reads_only_its_own_variable(monkeypatch):
    monkeypatch.setenv("OUTPUT_WIDTH", "wide")  # invalid, but not asked for
    monkeypatch.setenv("FPS", "29.97")
    assert load_setting("FPS") == 29.97 and load_setting("INPUT_SAMPLE_RATE") == 16000
    with pytest.raises(ValueError, match="OUTPUT_WIDTH"):
        load_setting("OUTPUT_WIDTH")


@pytest.mark.parametrize("width", [-1, -2, 0, -10 ** 23])
@pytest.mark.parametrize("given", ["environment", "settings"])
def test_a_width_of_zero_or_below_keeps_the_recorded_size(monkeypatch, sample_model, width, given):
    if given == "environment":
        monkeypatch.setenv("OUTPUT_WIDTH", str(width))
        rt = Velatrix(model_path=str(sample_model.path))
    else:
        rt = Velatrix()
        rt.settings.OUTPUT_WIDTH = width
        rt.set_model(str(sample_model.path))
    try:
        recorded = (sample_model.height, sample_model.width, 3)
        assert rt.settings.OUTPUT_WIDTH == width and rt.get_first_frame().shape == recorded
        speech = VideoControl.from_audio(np.zeros(16000 // 5, np.int16).tobytes(), 16000, True)
        images = [f.bgr_image for f in rt.process(speech) if f.bgr_image is not None]
        assert images and {image.shape for image in images} == {recorded}
    finally:
        rt.cleanup()
