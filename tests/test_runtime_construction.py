"""Velatrix construction, idle timeout, finaliser and factory."""
import gc
import pathlib
import sys
import threading
import types

import numpy as np
import pytest

from fixtures.runtime import FakeGenerator, fake_generator, logs  # noqa: F401
from velatrix import audio, runtime
from velatrix.config import Settings, load_settings

FIELDS = ["_num_threads", "_batch_workers", "settings", "generator", "video_graph", "_model_path",
          "_action_debouncer", "muted", "interrupt_event", "_input_buffer", "audio_batcher",
          "_video_loaded", "_sample_per_video_frame", "_idle_timeout"]
START_LINES = [
    ("debug", "Initializing Velatrix runtime with: model_path=None"),
    ("debug", "LOADING_MODE env var: not set"),
    ("debug", "PRELOAD_TO_MEMORY env var: not set"),
]


@pytest.fixture(autouse=True)
def plain_environment(monkeypatch):
    for name in ("LOADING_MODE", "PRELOAD_TO_MEMORY"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def settings(monkeypatch):
    """The loader's result, replaceable by the test before construction."""
    holder = types.SimpleNamespace(value=load_settings())
    monkeypatch.setattr(runtime, "load_settings", lambda: holder.value)
    return holder


@pytest.fixture
def unraisable(monkeypatch):
    """What finalisers report as ignored."""
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    return reported


@pytest.fixture
def cleanups(monkeypatch):
    """Counts cleanup() calls made on any runtime."""
    calls = []
    original = runtime.Velatrix.cleanup

    def counting(self):
        calls.append(self)
        return original(self)

    monkeypatch.setattr(runtime.Velatrix, "cleanup", counting)
    return calls


def test_runtime_without_arguments(fake_generator, logs, settings):  # noqa: F811
    v = runtime.Velatrix()
    assert list(vars(v)) == FIELDS
    assert logs.lines == START_LINES
    assert v.video_graph is None and v._video_loaded is False and v._model_path is None
    assert v._idle_timeout == 0.001 and v._num_threads == 0 and v._batch_workers == 1
    assert v._input_buffer._queue.maxsize == 0 and v._input_buffer._loop is None
    assert isinstance(v._input_buffer, runtime.ThreadSafeAsyncQueue)
    assert isinstance(v._action_debouncer, runtime._ActionDebouncer)
    assert isinstance(v.audio_batcher, audio.AudioStreamBatcher)
    for flag in (v.muted, v.interrupt_event):
        assert isinstance(flag, threading.Event) and not flag.is_set()
    assert v.muted is not v.interrupt_event
    assert v._sample_per_video_frame == 640.0 and type(v._sample_per_video_frame) is float
    assert FakeGenerator.instances[0].audio_encoder_path == settings.value.AUDIO_ENCODER_PATH


def test_settings_are_a_deep_copy(fake_generator, settings):  # noqa: F811
    settings.value = types.SimpleNamespace(**vars(load_settings()), EXTRA=[1, [2]])
    v = runtime.Velatrix()
    assert v.settings is not settings.value and v.settings.EXTRA == [1, [2]]
    settings.value.EXTRA[1].append(3)
    assert v.settings.EXTRA == [1, [2]]
    assert runtime.Velatrix().settings is not v.settings


@pytest.mark.parametrize("kwargs, field, value", [
    ({"input_buffer_size": 2.9}, "bound", 2),
    ({"input_buffer_size": True}, "bound", 1),
    ({"num_threads": 3.7}, "_num_threads", 3),
    ({"batch_workers": 0}, "_batch_workers", 0),
    ({"batch_workers": False}, "_batch_workers", 0),
    ({"model_path": ""}, "_model_path", ""),
])
def test_accepted_arguments(fake_generator, kwargs, field, value):  # noqa: F811
    v = runtime.Velatrix(**kwargs)
    got = v._input_buffer._queue.maxsize if field == "bound" else getattr(v, field)
    assert got == value and type(got) is type(value)
    assert v.video_graph is None


class TextSubclass(str):
    pass


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {"input_buffer_size": "8"}, "'input_buffer_size' must be int, not str"),
    ((), {"num_threads": None}, "'num_threads' must be int, not NoneType"),
    ((), {"batch_workers": [1]}, "'batch_workers' must be int, not list"),
    ((), {"model_path": pathlib.Path("model.imx")}, "'model_path' must be str or None, not PosixPath"),
    ((), {"model_path": TextSubclass("m.imx")}, "not TextSubclass (subclasses of built-in types are rejected)"),
    ((), {"model_path": b"m.imx"}, "'model_path' must be str or None, not bytes"),
    ((8,), {}, "incompatible function arguments"),
    ((), {"buffer": 8}, "incompatible function arguments"),
])
def test_refused_arguments_fail_before_any_step(fake_generator, logs, args, kwargs, message,  # noqa: F811
                                                 unraisable):
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        runtime.Velatrix(*args, **kwargs)
    gc.collect()
    assert logs.lines == [] and FakeGenerator.instances == [] and unraisable == []


def test_environment_lines(fake_generator, logs, settings, monkeypatch):  # noqa: F811
    # Values the settings loader would refuse: they are only logged here.
    monkeypatch.setattr(runtime, "audio_utils", types.SimpleNamespace(
        get_mel_chunks=lambda *a, **k: None, AudioStreamBatcher=lambda **k: None))
    monkeypatch.setenv("LOADING_MODE", "")
    monkeypatch.setenv("PRELOAD_TO_MEMORY", "yes {x}")
    runtime.Velatrix(model_path="")
    assert logs.lines == [
        ("debug", "Initializing Velatrix runtime with: model_path="),
        ("debug", "LOADING_MODE env var: "),
        ("debug", "PRELOAD_TO_MEMORY env var: yes {x}"),
    ]


@pytest.mark.parametrize("encoder_path, given", [
    (None, "None"),
    (pathlib.Path("/models/enc.onnx"), "/models/enc.onnx"),
    (TextSubclass("enc.onnx"), "enc.onnx"),
])
def test_encoder_path_is_handed_over_as_text(fake_generator, settings, encoder_path, given):  # noqa: F811
    settings.value.AUDIO_ENCODER_PATH = encoder_path
    runtime.Velatrix()
    assert FakeGenerator.instances[-1].audio_encoder_path == given


def test_warmup_runs_16000_zero_samples_at_the_frame_rate(fake_generator, settings, monkeypatch):  # noqa: F811
    calls = []
    fake_audio = types.SimpleNamespace(
        get_mel_chunks=lambda samples, **kw: calls.append((samples, kw)),
        AudioStreamBatcher=audio.AudioStreamBatcher)
    monkeypatch.setattr(runtime, "audio_utils", fake_audio)
    settings.value = Settings(INPUT_SAMPLE_RATE=24000, FPS=30)
    v = runtime.Velatrix()
    [(samples, kw)] = calls
    assert samples.dtype == np.float32 and samples.shape == (16000,) and not samples.any()
    assert kw == {"fps": 30}
    assert v._sample_per_video_frame == 800.0
    v._warmup()
    assert len(calls) == 2


class Boom(Exception):
    pass


def failing(error):
    def fail(*args, **kwargs):
        raise error
    return fail


@pytest.mark.parametrize("where, line", [
    ("generator", "Failed to initialize VelatrixGenerator: boom"),
    ("warmup", "Warmup failed: boom"),
    ("settings", None),
    ("batcher", None),
])
def test_failing_steps(where, line, fake_generator, logs, settings, monkeypatch,  # noqa: F811
                       unraisable, cleanups):
    error = Boom("boom")
    if where == "generator":
        monkeypatch.setattr(runtime, "VelatrixGenerator", failing(error))
    elif where == "warmup":
        monkeypatch.setattr(runtime, "audio_utils", types.SimpleNamespace(get_mel_chunks=failing(error)))
    elif where == "settings":
        monkeypatch.setattr(runtime, "load_settings", failing(error))
    else:
        monkeypatch.setattr(runtime, "audio_utils", types.SimpleNamespace(
            get_mel_chunks=audio.get_mel_chunks, AudioStreamBatcher=failing(error)))
    with pytest.raises(Boom) as raised:
        runtime.Velatrix()
    assert raised.value is error
    assert logs.at("error") == ([line] if line else [])
    del raised
    gc.collect()
    assert len(cleanups) == 1 and unraisable == []  # the finaliser ran and raised nothing


def test_an_interruption_passes_a_guarded_step_without_a_line(fake_generator, logs, monkeypatch):  # noqa: F811
    monkeypatch.setattr(runtime, "VelatrixGenerator", failing(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        runtime.Velatrix()
    assert logs.at("error") == []


def test_settings_without_sample_rate_fail_after_the_warmup(fake_generator, logs, settings,  # noqa: F811
                                                            unraisable, cleanups):
    settings.value = types.SimpleNamespace(AUDIO_ENCODER_PATH="enc", FPS=25)
    with pytest.raises(AttributeError, match="INPUT_SAMPLE_RATE"):
        runtime.Velatrix()
    assert logs.at("error") == []
    gc.collect()
    assert len(cleanups) == 1 and unraisable == []


def test_late_failure_in_set_model_then_the_finaliser(fake_generator, tmp_path, unraisable, cleanups):  # noqa: F811
    missing = str(tmp_path / "missing.imx")
    with pytest.raises(FileNotFoundError, match="Model path .* does not exist"):
        runtime.Velatrix(model_path=missing)
    gc.collect()
    assert len(cleanups) == 1 and unraisable == []


def test_a_subclass_gets_its_own_set_model_and_create_builds_it(fake_generator, logs):  # noqa: F811
    class Custom(runtime.Velatrix):
        def __init__(self, **kwargs):
            self.init_kwargs = kwargs
            super().__init__(**kwargs)

        def set_model(self, model_path):
            self.loaded = model_path
            self.video_graph = types.SimpleNamespace(
                clips={}, filler_clips={}, similarity_matrices={}, path_cache={}, frame_buffer=[],
                cleanup=lambda: None)
            return self

    v = Custom(model_path="anything.imx", num_threads=2)
    assert v.loaded == "anything.imx" and v._num_threads == 2
    made = Custom.create(model_path="other.imx", input_buffer_size=3.5)
    assert type(made) is Custom and made.loaded == "other.imx"
    assert made.init_kwargs == {"input_buffer_size": 3, "model_path": "other.imx"}
    assert made._num_threads == 0 and made._batch_workers == 1 and made._input_buffer._queue.maxsize == 3


@pytest.mark.parametrize("model_path", [None, ""])
def test_create_without_a_model(model_path, fake_generator, logs):  # noqa: F811
    with pytest.raises(ValueError, match="^Video graph not initialized$"):
        runtime.Velatrix.create(model_path=model_path)
    assert logs.lines[3:] == [
        ("warning", "No model path provided to factory method"),
        ("error", "Initialization verification failed: Video graph not initialized"),
    ]


def test_create_with_a_missing_model(fake_generator, logs, tmp_path):  # noqa: F811
    with pytest.raises(FileNotFoundError):
        runtime.Velatrix.create(model_path=str(tmp_path / "nope.imx"))
    assert logs.at("warning") == [] and logs.at("error") == []


@pytest.mark.parametrize("kwargs, message", [
    ({"model_path": pathlib.Path("m.imx")}, "model_path"),
    ({"input_buffer_size": "8"}, "input_buffer_size"),
    ({"num_threads": 2}, "incompatible function arguments"),
])
def test_create_refuses_bad_arguments(kwargs, message, fake_generator, logs):  # noqa: F811
    with pytest.raises(TypeError, match=message):
        runtime.Velatrix.create(**kwargs)
    assert logs.lines == [] and FakeGenerator.instances == []
    with pytest.raises(TypeError):
        runtime.Velatrix.create("m.imx")


@pytest.mark.parametrize("value, stored", [(1, 1.0), (0, 0.0), (True, 1.0), (0.25, 0.25), (np.float32(0.5), 0.5),
                                           (float("inf"), float("inf")), (1e300, 1e300)])
def test_set_idle_timeout(value, stored, fake_generator):  # noqa: F811
    v = runtime.Velatrix()
    v.set_idle_timeout(value)
    assert v._idle_timeout == stored and type(v._idle_timeout) is float
    v.set_idle_timeout(idle_timeout=2)
    assert v._idle_timeout == 2.0


@pytest.mark.parametrize("value, error", [
    ("1", TypeError), (None, TypeError), (b"1", TypeError), ([1], TypeError),
    (float("nan"), ValueError), (float("-inf"), ValueError), (-0.5, ValueError),
])
def test_set_idle_timeout_refuses(value, error, fake_generator):  # noqa: F811
    v = runtime.Velatrix()
    with pytest.raises(error, match="idle_timeout"):
        v.set_idle_timeout(value)
    assert v._idle_timeout == 0.001


def test_operations_in_declaration_order():
    declared = ["__init__", "set_idle_timeout", "set_model", "load_data", "get_first_frame", "get_frame_size",
                "interrupt", "set_muted", "push_audio", "flush", "push", "run", "process",
                "_process_talking_frame", "_process_idle_frame", "silent_mel_chunk", "_warmup", "cleanup",
                "__del__", "create"]
    defined = [name for name in vars(runtime.Velatrix) if name in declared]
    assert defined == declared


def test_module_names():
    for name in ("Velatrix", "ThreadSafeAsyncQueue", "_ActionDebouncer", "T", "BufferEmptyCallback",
                 "FrameMeta", "audio_utils", "logger", "AudioChunk", "VideoControl", "VideoFrame",
                 "load_settings", "VideoGraph", "Empty"):
        assert hasattr(runtime, name), name
    from velatrix import api, video_graph
    assert runtime.FrameMeta is video_graph.FrameRef and runtime.VideoControl is api.VideoControl
    assert runtime.audio_utils is audio


def test_records_carry_the_runtime_modules_name(fake_generator):  # noqa: F811
    from loguru import logger

    names = []
    sink = logger.add(lambda message: names.append(message.record["name"]), level="DEBUG")
    try:
        runtime.Velatrix()
        assert names[-3:] == ["velatrix.runtime"] * 3
        logger.disable("velatrix")
        count = len(names)
        runtime.Velatrix()
        assert len(names) == count
    finally:
        logger.enable("velatrix")
        logger.remove(sink)
