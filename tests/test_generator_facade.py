"""VelatrixGenerator and its core at the boundary: construction and the encoder file,
argument and result types, mode names, video registration and logging."""
import io
import os

import numpy as np
import pytest
from loguru import logger

from fixtures.framestore import FakeReader
from fixtures.generator_doubles import FakeStore, core, messages, records  # noqa: F401
from velatrix.config import DEFAULT_AUDIO_ENCODER_PATH
from velatrix.engine import CompressionType, LoadingMode, RUNTIME_VERSION, compression, enums
from velatrix.engine.framiq import LipFormat
from velatrix.lib import generator as gen
from velatrix.lib.generator import VelatrixGenerator, _PythonVelatrixRuntime

MEL = np.zeros((80, 16), np.float32)


class Text(str):
    pass


class Buffer(io.BytesIO):
    pass


class Recorder:
    """Stands in for a class of the module's globals and records how it was called."""

    def __init__(self, result=None, error=None):
        self.calls, self.result, self.error = [], result, error

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error is not None:
            raise self.error
        return self.result if self.result is not None else FakeStore()


@pytest.fixture
def facade():
    return VelatrixGenerator()


# --- the module's face ---------------------------------------------------------------------

def test_module_layout_and_definition_order():
    names = [n for n in vars(gen) if not n.startswith("__")]
    assert names[-4:] == ["_parse_compression_type", "_parse_loading_mode", "_PythonVelatrixRuntime",
                          "VelatrixGenerator"]
    operations = ["__init__", "set_audio_encoder", "set_audio_feature", "set_output_size", "add_video",
                  "process_audio", "process_audio_batch", "get_original_frame", "get_num_frames",
                  "get_runtime_version"]
    for cls in (_PythonVelatrixRuntime, VelatrixGenerator):
        assert [n for n in vars(cls) if n in operations] == operations
        assert cls.__bases__ == (object,)
    assert VelatrixGenerator.CompressionType is compression.CompressionType
    assert _PythonVelatrixRuntime._runtime_version == RUNTIME_VERSION


def test_core_attributes_and_defaults():
    c = _PythonVelatrixRuntime()
    assert list(vars(c)) == ["_audio_encoder", "_audio_features", "_output_size", "_framiq"]
    assert c._audio_encoder.model_path == "" and c._audio_features.num_clusters == 0
    assert c._output_size == -1 and c._framiq == {} and type(c._framiq) is dict
    assert _PythonVelatrixRuntime("", 2.9)._output_size == 2


def test_runtime_version_is_looked_up_at_the_call(monkeypatch):
    assert VelatrixGenerator.get_runtime_version() == _PythonVelatrixRuntime.get_runtime_version() \
        == RUNTIME_VERSION
    monkeypatch.setattr(gen, "RUNTIME_VERSION", None)
    assert VelatrixGenerator.get_runtime_version() is None
    monkeypatch.setattr(gen, "RUNTIME_VERSION", 3)
    for cls in (_PythonVelatrixRuntime, VelatrixGenerator):
        with pytest.raises(TypeError):
            cls.get_runtime_version()
    assert _PythonVelatrixRuntime._runtime_version == RUNTIME_VERSION


# --- construction and the encoder file ---------------------------------------------------

@pytest.mark.parametrize("path", [None, ""])
def test_construction_without_an_encoder_checks_no_file(monkeypatch, records, path):  # noqa: F811
    encoder = Recorder(result=object())
    monkeypatch.setattr(gen, "AudioEncoder", encoder)
    generator = VelatrixGenerator(path)
    assert encoder.calls == [(("",), {})]
    assert type(generator._generator) is _PythonVelatrixRuntime and list(vars(generator)) == ["_generator"]
    assert records == []


def test_encoder_file_checks(tmp_path, monkeypatch, records):  # noqa: F811
    encoder = Recorder(result=object())
    monkeypatch.setattr(gen, "AudioEncoder", encoder)
    (tmp_path / "empty.onnx").write_bytes(b"")
    os.symlink(tmp_path / "gone", tmp_path / "broken.onnx")
    for name, error, text in [
        ("missing.onnx", FileNotFoundError, "Audio encoder model not found: "),
        ("", FileNotFoundError, "Audio encoder model not found: "),          # a directory
        ("broken.onnx", FileNotFoundError, "Audio encoder model not found: "),
        ("empty.onnx", ValueError, "Audio encoder model is empty (0 bytes): "),
    ]:
        path = str(tmp_path / name)
        with pytest.raises(error) as raised:
            VelatrixGenerator(path)
        assert str(raised.value) == text + path and type(raised.value) is error
    assert encoder.calls == [] and records == []
    (tmp_path / "model.onnx").write_bytes(b"x" * 1536)
    path = str(tmp_path / "model.onnx")
    VelatrixGenerator(audio_encoder_path=path)
    assert encoder.calls == [((path,), {})]
    assert messages(records, "DEBUG") == [f"Audio encoder model validated: {path} (1.5 KB)"]


@pytest.mark.parametrize("path, shown", [(None, "None"), ("model", "model")])
def test_a_failed_start_up_is_wrapped_with_its_cause(tmp_path, monkeypatch, records, path, shown):  # noqa: F811
    if path:
        path = str(tmp_path / path)
        (tmp_path / "model").write_bytes(b"not a model")
        shown = path
    cause = ValueError("bad {model}")
    monkeypatch.setattr(gen, "AudioEncoder", Recorder(result=object()))
    monkeypatch.setattr(gen, "AudioFeatureIndex", Recorder(error=cause))
    with pytest.raises(RuntimeError) as raised:
        VelatrixGenerator(path)
    assert str(raised.value) == (
        "ONNX audio encoder initialization failed: bad {model}. This may indicate CPU incompatibility "
        "with the INT8 quantized model. Check that the deployment environment supports the required "
        "instruction set.")
    assert raised.value.__cause__ is cause and cause.__traceback__ is not None
    assert messages(records, "ERROR") == [f"Failed to initialize runtime with audio encoder '{shown}': bad {{model}}"]


def test_the_real_encoder_failing_on_a_bad_model_is_wrapped(tmp_path):
    (tmp_path / "model.onnx").write_bytes(b"not a model")
    with pytest.raises(RuntimeError, match="^ONNX audio encoder initialization failed: ") as raised:
        VelatrixGenerator(str(tmp_path / "model.onnx"))
    assert isinstance(raised.value.__cause__, RuntimeError)


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_interrupts_pass_unwrapped_and_unlogged(monkeypatch, records, interrupt):  # noqa: F811
    monkeypatch.setattr(gen, "AudioEncoder", Recorder(error=interrupt()))
    with pytest.raises(interrupt):
        VelatrixGenerator()
    assert records == []


# --- argument and result types ---------------------------------------------------------------

def registrations(target):
    return {
        "add_video": lambda **kw: target.add_video(**{**dict(video_name="v", video_path="", framiq_path="",
                                                             avatar_data_path=""), **kw}),
        "process_audio": lambda **kw: target.process_audio(**{**dict(mel_chunk=MEL, video_name="a",
                                                                     frame_idx=0), **kw}),
        "process_audio_batch": lambda **kw: target.process_audio_batch(
            **{**dict(mel_chunks=[MEL], video_name="a", frame_indices=[0]), **kw}),
        "get_original_frame": lambda **kw: target.get_original_frame(**{**dict(video_name="a", frame_idx=0),
                                                                        **kw}),
        "get_num_frames": lambda **kw: target.get_num_frames(**{**dict(video_name="a"), **kw}),
        "set_output_size": lambda **kw: target.set_output_size(**{**dict(output_size=1), **kw}),
    }


REFUSED = [
    ("add_video", "video_name", Text("v")), ("add_video", "video_name", None),
    ("add_video", "video_path", b""), ("add_video", "avatar_data_path", None),
    ("add_video", "framiq_path", None), ("add_video", "framiq_path", b"\x89HDF"),
    ("add_video", "framiq_path", Text("")), ("add_video", "thread_count", "2"),
    ("process_audio", "video_name", Text("a")), ("process_audio", "frame_idx", "0"),
    ("process_audio_batch", "mel_chunks", (MEL,)), ("process_audio_batch", "frame_indices", (0,)),
    ("process_audio_batch", "video_name", None), ("process_audio_batch", "max_workers", "4"),
    ("get_original_frame", "frame_idx", None), ("get_num_frames", "video_name", Text("a")),
    ("set_output_size", "output_size", "640"),
]


@pytest.mark.parametrize("which", ["core", "facade"])
@pytest.mark.parametrize("operation, parameter, value", REFUSED)
def test_refused_arguments_name_the_parameter_and_change_nothing(facade, which, operation, parameter, value):
    core_ = facade._generator
    store = core_._framiq["a"] = FakeStore(frames=10)
    core_._audio_encoder = encoder = Recorder()
    target = facade if which == "facade" else core_
    with pytest.raises(TypeError, match=f"'{parameter}'.*{type(value).__name__}") as refused:
        registrations(target)[operation](**{parameter: value})
    # Only a subclass of the built-in type asked for is told why it failed.
    assert str(refused.value).endswith(" (subclasses of built-in types are rejected)") == (type(value) is Text)
    assert list(core_._framiq) == ["a"] and store.blended == store.originals == []
    assert encoder.calls == [] and core_._output_size == -1


def test_integers_convert_first_then_the_tests_run_in_parameter_order(facade):
    with pytest.raises(TypeError, match="'thread_count'"):
        facade.add_video(None, None, None, None, thread_count="x")
    with pytest.raises(TypeError, match="'video_name'"):
        facade.add_video(None, b"", None, None, thread_count=2.5)
    with pytest.raises(TypeError, match="'max_workers'"):
        facade.process_audio_batch((), None, (), "1")
    with pytest.raises(TypeError, match="'output_size'"):
        VelatrixGenerator(Text("x"), "640")
    with pytest.raises(TypeError, match="'audio_encoder_path'"):
        VelatrixGenerator(Text("x"), 2.9)
    with pytest.raises(TypeError):
        facade.add_video("v", "", "", "", original_frame_reader=None, bogus=1)


@pytest.mark.parametrize("value, stored", [(2.9, 2), (True, 1), (np.int32(640), 640), (-7.5, -7),
                                           (2 ** 70, 2 ** 70), (-2 ** 70, -2 ** 70)])
def test_output_size_goes_through_int(value, stored):
    generator = VelatrixGenerator(None, value)
    assert generator._generator._output_size == stored
    generator.set_output_size(value)
    assert type(generator._generator._output_size) is int and generator._generator._output_size == stored


def test_result_types_are_tested_on_the_way_back(facade, monkeypatch):
    core_ = facade._generator
    core_._framiq["a"] = store = FakeStore(frames=10)
    for frames, expected in [(7, 7), (7.9, 7), (None, None), (1e30, int(1e30)), (2 ** 70, 2 ** 70)]:
        store.num_frames = frames
        assert facade.get_num_frames("a") == expected and core_.get_num_frames("a") == expected
    store.num_frames = "7"
    for target in (facade, core_):
        with pytest.raises(TypeError, match="int or None, not str"):
            target.get_num_frames("a")
    monkeypatch.setattr(core_, "process_audio_batch", lambda *a: (1,), raising=False)
    with pytest.raises(TypeError, match="list or None, not tuple"):
        facade.process_audio_batch([MEL], "a", [0])


def test_forwarding_passes_results_through(facade):
    core_ = facade._generator
    calls = []
    core_.process_audio = lambda *a: calls.append(("process_audio",) + a) or "frame"
    core_.get_original_frame = lambda *a: calls.append(("get_original_frame",) + a) or "frame"
    core_.process_audio_batch = lambda *a: calls.append(("batch",) + a) or None
    assert facade.process_audio(MEL, "a", 2.5) == "frame"
    assert facade.get_original_frame("a", True) == "frame"
    assert facade.process_audio_batch([], "a", [], max_workers=2.7) is None
    # Exact integers pass unchanged, however large.
    assert facade.process_audio(MEL, "a", 2 ** 70) == "frame"
    assert facade.get_original_frame("a", -2 ** 70) == "frame"
    assert calls == [("process_audio", MEL, "a", 2), ("get_original_frame", "a", 1), ("batch", [], "a", [], 2),
                     ("process_audio", MEL, "a", 2 ** 70), ("get_original_frame", "a", -2 ** 70)]
    assert [type(call[-1]) for call in calls if call[0] != "batch"] == [int] * 4


FORWARDED = [  # operation, its call with arguments to convert, the arguments the core gets
    ("set_audio_encoder", lambda f: f.set_audio_encoder("enc.onnx"), ("enc.onnx",)),
    ("set_output_size", lambda f: f.set_output_size(7.9), (7,)),
    ("add_video", lambda f: f.add_video("v", "", "", "", "LZ4", "SYNC", 2.5),
     ("v", "", "", "", CompressionType.LZ4, LoadingMode.SYNC, 2)),
    ("process_audio", lambda f: f.process_audio(MEL, "a", 2.5), (MEL, "a", 2)),
    ("process_audio_batch", lambda f: f.process_audio_batch([MEL], "a", [0], 3.5), ([MEL], "a", [0], 3)),
    ("get_original_frame", lambda f: f.get_original_frame("a", True), ("a", 1)),
    ("get_num_frames", lambda f: f.get_num_frames("a"), ("a",)),
]


@pytest.mark.parametrize("where", ["subclass", "class", "instance"])
@pytest.mark.parametrize("operation, call, expected", FORWARDED)
def test_a_replaced_core_method_is_called_with_the_checked_arguments(facade, monkeypatch, where, operation, call,
                                                                     expected):
    # Where the core's method is the package's own, the facade runs its operation itself;
    # a replacement anywhere on the core is still called, by name.
    calls = []

    def replaced(*args, **kwargs):
        calls.append(args[-len(expected):])
        return [] if operation == "process_audio_batch" else None

    if where == "subclass":
        facade._generator = type("Core", (_PythonVelatrixRuntime,), {operation: replaced})()
    elif where == "class":
        monkeypatch.setattr(_PythonVelatrixRuntime, operation, replaced)
    else:
        monkeypatch.setattr(facade._generator, operation, lambda *a, **kw: replaced(None, *a, **kw),
                            raising=False)
    call(facade)
    assert len(calls) == 1
    assert all(a is b or a == b for a, b in zip(calls[0], expected))
    assert [type(a) for a in calls[0]] == [type(b) for b in expected]


@pytest.mark.parametrize("operation, parameter, value", REFUSED)
def test_the_facade_refuses_before_it_reaches_its_core(operation, parameter, value):
    facade = VelatrixGenerator()
    del facade._generator
    with pytest.raises(TypeError, match=f"'{parameter}'"):
        registrations(facade)[operation](**{parameter: value})


# --- mode names --------------------------------------------------------------------------

@pytest.mark.parametrize("name, member", [
    ("NONE", compression.CompressionType.NONE), ("JPEG", compression.CompressionType.JPEG),
    ("LZ4", compression.CompressionType.LZ4), ("TEMP_FILE", compression.CompressionType.TEMP_FILE),
    (Text("LZ4"), compression.CompressionType.LZ4),
    (compression.CompressionType.LZ4, compression.CompressionType.LZ4),
    (None, None), (3, 3), (LoadingMode.SYNC, LoadingMode.SYNC),
])
def test_compression_names(name, member):
    assert gen._parse_compression_type(name) is member
    assert gen._parse_compression_type(compression_type=name) is member


@pytest.mark.parametrize("name, member", [
    ("SYNC", enums.LoadingMode.SYNC), ("ASYNC", enums.LoadingMode.ASYNC),
    ("ON_DEMAND", enums.LoadingMode.ON_DEMAND), (enums.LoadingMode.ASYNC, enums.LoadingMode.ASYNC),
])
def test_loading_mode_names(name, member):
    assert gen._parse_loading_mode(name) is member
    assert gen._parse_loading_mode(loading_mode=name) is member


@pytest.mark.parametrize("value", ["jpeg", "Jpeg ", ""])
def test_unknown_compression_name(value):
    with pytest.raises(ValueError) as raised:
        gen._parse_compression_type(value)
    assert str(raised.value) == "Invalid compression type: " + value


@pytest.mark.parametrize("value", ["async", None, 1, CompressionType.JPEG, ("SYNC",)])
def test_unknown_loading_mode_raises_key_error_with_the_value(value):
    with pytest.raises(KeyError) as raised:
        gen._parse_loading_mode(value)
    assert raised.value.args == (value,)
    with pytest.raises(TypeError):
        gen._parse_loading_mode(["SYNC"])


# --- registration ------------------------------------------------------------------------

def test_add_video_hands_the_store_every_argument_by_keyword(facade, monkeypatch):
    build = Recorder()
    monkeypatch.setattr(gen, "VideoData", build)
    source, frames, lips = Buffer(b"face data"), object(), object()
    source.seek(4)
    facade.add_video("a", "rec.mp4", source, "", "JPEG", "SYNC", 2.9,
                     original_frame_reader=frames, avatar_reader=lips)
    facade.add_video("b", "", "", "lips/feature-first.bin", thread_count=2 ** 70)
    (args, kwargs), (_, second) = build.calls
    assert args == () and kwargs == dict(
        video_path="rec.mp4", framiq_path=source, avatar_data_path="", lip_format=LipFormat.NONE,
        compression_type=CompressionType.JPEG, loading_mode=LoadingMode.SYNC, thread_count=2,
        original_frame_reader=frames, avatar_reader=lips)
    assert kwargs["framiq_path"] is source and source.tell() == 4
    assert kwargs["compression_type"] is compression.CompressionType.JPEG
    assert kwargs["loading_mode"] is enums.LoadingMode.SYNC
    assert second["lip_format"] == LipFormat.FEATURE_FIRST and second["thread_count"] == 2 ** 70
    assert second["compression_type"] is CompressionType.JPEG and second["loading_mode"] is LoadingMode.ASYNC
    assert second["original_frame_reader"] is None and second["avatar_reader"] is None


def test_empty_lip_path_does_not_ask_the_lip_format(facade, monkeypatch):
    class Formats:
        NONE = LipFormat.NONE

        @staticmethod
        def detect(path):
            raise AssertionError("detect called")

    monkeypatch.setattr(gen, "LipFormat", Formats)
    monkeypatch.setattr(gen, "VideoData", Recorder())
    facade.add_video("a", "", "", "")


@pytest.mark.parametrize("kw, error", [
    (dict(avatar_data_path="lips.bin"), RuntimeError),          # names no layout
    (dict(compression_type="jpeg"), ValueError),
    (dict(loading_mode="async"), KeyError),
    (dict(loading_mode=None), KeyError),
])
def test_a_refused_registration_registers_nothing(facade, monkeypatch, kw, error):
    build = Recorder()
    monkeypatch.setattr(gen, "VideoData", build)
    facade._generator._framiq["a"] = first = FakeStore()
    with pytest.raises(error):
        facade.add_video("a", "", "", **{"avatar_data_path": "", **kw})
    assert build.calls == [] and facade._generator._framiq == {"a": first}
    if "avatar_data_path" in kw:
        with pytest.raises(RuntimeError, match="^Unknown avatar data format: lips.bin$"):
            facade.add_video("a", "", "", "lips.bin")


def test_none_compression_reaches_the_store_unchanged(facade, monkeypatch):
    build = Recorder()
    monkeypatch.setattr(gen, "VideoData", build)
    facade.add_video("a", "", "", "", None)
    assert build.calls[0][1]["compression_type"] is None


def test_re_registration_keeps_the_place_and_releases_the_old_store(facade):
    readers = {}
    for name in ["b", "a", "b"]:
        reader = readers.setdefault(name, []) or None
        reader = FakeReader(n=5 if name == "a" else 7)
        readers[name].append(reader)
        facade.add_video(name, "", "", "", "NONE", "SYNC", original_frame_reader=reader)
    table = facade._generator._framiq
    assert list(table) == ["b", "a"]
    assert table["b"]._original_frame_reader is readers["b"][1]
    assert [r.closed for r in readers["b"]] == [1, 0] and readers["a"][0].closed == 0
    assert facade.get_num_frames("b") == 7


def test_a_store_that_fails_to_build_leaves_the_table_as_it_was(facade):
    facade.add_video("a", "", "", "", "NONE", "SYNC", original_frame_reader=FakeReader(n=3))
    before = dict(facade._generator._framiq)
    with pytest.raises(OSError):
        facade.add_video("a", "", io.BytesIO(b"not hdf5"), "", "NONE", "SYNC",
                         original_frame_reader=FakeReader(n=3))
    assert facade._generator._framiq == before


def test_a_fork_for_a_new_model_starts_its_own_videos_and_index(facade):
    # The next model is built into the fork while the serving one keeps making frames.
    reader = FakeReader(n=3)
    facade.add_video("a", "", "", "", "NONE", "SYNC", original_frame_reader=reader)
    facade.set_audio_feature(np.ones((2, 4), np.float32))
    facade.set_output_size(10**6)
    serving = facade._generator
    serving._warned_videos, serving._fallback_frame_idx = {"x"}, 2
    serving._added_later = object()  # a field the core might gain: per model unless listed as shared
    facade.shared_note = "kept"
    staged = facade._for_new_model()
    fresh = staged._generator
    assert staged is not facade and fresh is not serving and staged.shared_note == "kept"
    assert type(fresh) is type(serving) and list(vars(fresh)) == list(vars(_PythonVelatrixRuntime()))
    assert [n for n in vars(fresh) if getattr(fresh, n) is getattr(serving, n)] == ["_audio_encoder",
                                                                                    "_output_size"]
    assert fresh._framiq == {} and type(fresh._audio_features) is type(serving._audio_features)
    assert fresh._audio_features is not serving._audio_features and fresh._audio_features.num_clusters == 0
    assert not hasattr(fresh, "_warned_videos") and not hasattr(fresh, "_fallback_frame_idx")
    staged.add_video("b", "", "", "", "NONE", "SYNC", original_frame_reader=FakeReader(n=5))
    assert list(serving._framiq) == ["a"] and serving._audio_features.num_clusters == 2
    assert (serving._warned_videos, serving._fallback_frame_idx) == ({"x"}, 2) and reader.closed == 0


def test_a_fork_s_model_is_adopted_and_the_previous_one_released(facade):
    serving_reader, staged_reader = FakeReader(n=3), FakeReader(n=5)
    facade.add_video("a", "", "", "", "NONE", "SYNC", original_frame_reader=serving_reader)
    facade.host_note = "before the fork"
    serving = facade._generator
    staged = facade._for_new_model()
    staged.add_video("b", "", "", "", "NONE", "SYNC", original_frame_reader=staged_reader)
    # What a host or another thread sets on the generator while the fork is built stays:
    # only the core changes hands.
    facade.host_note, facade.set_meanwhile = "set during the build", 1
    staged.build_note = "the fork's own"
    built = staged._generator
    facade._adopt(staged)
    assert facade._generator is built and staged._generator is serving
    assert (facade.host_note, facade.set_meanwhile) == ("set during the build", 1)
    assert not hasattr(facade, "build_note") and staged.host_note == "before the fork"
    staged._release_videos()
    assert serving._framiq == {} and serving_reader.closed
    assert list(built._framiq) == ["b"] and staged_reader.closed == 0 and facade.get_num_frames("b") == 5
    facade._release_videos()
    assert built._framiq == {} and staged_reader.closed


def test_audio_features(facade, tmp_path):
    core_ = facade._generator
    seen = []
    core_._audio_features.set_features = seen.append
    core_._audio_features.load_from_h5 = seen.append
    centres = np.arange(12, dtype=np.float64).reshape(3, 4)
    facade.set_audio_feature(centres)
    core_.set_audio_feature(np.float32(centres))
    path = Text(str(tmp_path / "centres.h5"))
    facade.set_audio_feature(path)
    assert seen[0].dtype == np.float32 and seen[0] is not centres and (seen[0] == centres).all()
    assert seen[1].dtype == np.float32
    assert seen[2] is path
    with pytest.raises(AttributeError):
        facade.set_audio_feature([[1.0, 2.0]])
    with pytest.raises(AttributeError):
        core_.set_audio_feature([[1.0, 2.0]])


def test_set_audio_encoder_loads_without_file_checks(facade):
    loaded = []
    facade._generator._audio_encoder.load = loaded.append
    facade.set_audio_encoder("")
    facade._generator.set_audio_encoder("missing.onnx")
    assert loaded == ["", "missing.onnx"]
    real = VelatrixGenerator()
    real.set_audio_encoder(DEFAULT_AUDIO_ENCODER_PATH)
    assert real._generator._audio_encoder.is_loaded


# --- logging -----------------------------------------------------------------------------

def test_records_carry_the_module_name_and_obey_disable(core, records):  # noqa: F811
    core._framiq["a {0}"] = FakeStore(frames=3)
    core.process_audio(MEL, "x {}", 0)
    assert [(r["name"], r["level"].name, r["message"]) for r in records] == [
        ("velatrix.lib.generator", "WARNING", "Video 'x {}' not found, using fallback 'a {0}'")]
    logger.disable("velatrix")
    try:
        core.process_audio(MEL, "y", 0)
        core.get_original_frame("z", 0)
    finally:
        logger.enable("velatrix")
    assert len(records) == 1
    core.process_audio(MEL, "w", 0)
    assert len(records) == 2
