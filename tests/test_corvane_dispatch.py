"""Which runtime serves a model: the manifest peek, the Lumora hand-over and its
refusals, and the boundary tests of construction and `create`."""
import asyncio
import json
import pathlib
import sys
import types

import pytest

from fixtures.corvane import messages, records, write_container  # noqa: F401
from velatrix import corvane
from velatrix.corvane import AsyncVelatrix, _peek_model_type, _reject_if_lumora_model
from velatrix.exceptions import LumoraModelNotSupported

REFUSAL_TAIL = (" is an Lumora (.imx with model_type='lumora') model. The in-process Python runtime "
                "serves Savira models only. Lumora models run on macOS with Apple Silicon (M3 or later) via ")


@pytest.mark.parametrize("manifest, expected", [
    ({"model_type": "lumora"}, "lumora"),
    ({"model_type": "Lumora"}, "Lumora"),
    ({"model_type": " lumora"}, " lumora"),
    ({"model_type": 7}, None),
    ({"model_type": None}, None),
    ({"model_type": ["lumora"]}, None),
    ({"format_version": 2}, None),
    ({}, None),
    (None, None),
])
def test_peek_reads_the_model_type_of_a_manifest_object(tmp_path, manifest, expected):
    path = write_container(tmp_path / "m.imx", manifest)
    assert _peek_model_type(path) == expected
    assert _peek_model_type(model_path=path) == expected


def test_peek_turns_what_is_not_a_readable_container_into_none(tmp_path):
    good = write_container(tmp_path / "good.imx", {"model_type": "lumora"})
    data = open(good, "rb").read()
    cases = {
        "missing": str(tmp_path / "missing.imx"),
        "directory": str(tmp_path),
        "not a container": str(tmp_path / "text.imx"),
        "table cut short": str(tmp_path / "cut.imx"),
        "manifest past the end": str(tmp_path / "short.imx"),
        "manifest not json": write_container(tmp_path / "bad.imx", raw_manifest=b"{lumora"),
    }
    open(cases["not a container"], "wb").write(b"just some text, long enough to be read")
    open(cases["table cut short"], "wb").write(data[:12])
    # The table promises a manifest that the file no longer holds: only what is there is read.
    open(cases["manifest past the end"], "wb").write(data[:-10])
    for what, path in cases.items():
        assert _peek_model_type(path) is None, what


@pytest.mark.parametrize("manifest", [[], 0, False, ""])
def test_an_empty_manifest_that_is_not_an_object_states_no_type(tmp_path, manifest):
    path = write_container(tmp_path / "m.imx", raw_manifest=json.dumps(manifest).encode())
    assert _peek_model_type(path) is None
    assert _reject_if_lumora_model(path) is None


@pytest.mark.parametrize("manifest", [[1], 5, "x", True])
def test_a_non_empty_manifest_that_is_not_an_object_fails_the_peek(tmp_path, manifest):
    """The lookup of model_type fails; that error reaches the caller of create."""
    path = write_container(tmp_path / "m.imx", raw_manifest=json.dumps(manifest).encode())
    with pytest.raises(AttributeError, match="get"):
        _peek_model_type(path)
    with pytest.raises(AttributeError, match="get"):
        asyncio.run(AsyncVelatrix.create(model_path=path))


@pytest.mark.parametrize("fn", [_peek_model_type, _reject_if_lumora_model])
@pytest.mark.parametrize("bad", [None, b"m.imx", type("Text", (str,), {})("m.imx")])
def test_peek_and_reject_take_exact_text(fn, bad):
    with pytest.raises(TypeError, match="model_path"):
        fn(bad)


def test_reject_raises_only_for_a_lumora_container(tmp_path):
    assert _reject_if_lumora_model(str(tmp_path / "missing.imx")) is None
    assert _reject_if_lumora_model(write_container(tmp_path / "s.imx", {"model_type": "savira"})) is None
    path = write_container(tmp_path / "l.imx", {"model_type": "lumora"})
    with pytest.raises(LumoraModelNotSupported) as raised:
        _reject_if_lumora_model(path)
    text = str(raised.value)
    assert text.startswith("Model at " + repr(path) + REFUSAL_TAIL)
    assert text.count(": ") == 1 and text.split(": ")[1].startswith("https://")
    assert raised.value.__cause__ is None


class LumoraHost:
    """Fakes of velatrix.lumora_host and its _binary submodule in sys.modules."""

    def __init__(self, monkeypatch, platform=True, daemon="/opt/lumora/daemon"):
        self.created = []
        self.result = object()
        host = types.ModuleType("velatrix.lumora_host")
        binary = types.ModuleType("velatrix.lumora_host._binary")
        outer = self

        class LumoraHostRuntime:
            @classmethod
            async def create(cls, **kwargs):
                outer.created.append(kwargs)
                return outer.result

        host.LumoraHostRuntime = LumoraHostRuntime
        host.is_supported_platform = lambda: platform
        binary.find_daemon_binary = lambda: daemon
        host._binary = binary
        self.host, self.binary = host, binary
        monkeypatch.setitem(sys.modules, "velatrix.lumora_host", host)
        monkeypatch.setitem(sys.modules, "velatrix.lumora_host._binary", binary)


@pytest.fixture
def lumora_model(tmp_path):
    return write_container(tmp_path / "lumora.imx", {"model_type": "lumora"})


@pytest.mark.parametrize("platform, daemon", [(True, "/opt/lumora/daemon"), (1, ""), ("yes", 0)])
def test_create_hands_a_lumora_model_to_its_runtime(monkeypatch, lumora_model, platform, daemon):
    host = LumoraHost(monkeypatch, platform=platform, daemon=daemon)
    result = asyncio.run(AsyncVelatrix.create(model_path=lumora_model, output_buffer_size=1))
    assert result is host.result
    assert host.created == [{"model_path": lumora_model}]


@pytest.mark.parametrize("platform, daemon", [(False, "/opt/lumora/daemon"), (0, ""), (True, None)])
def test_create_refuses_a_lumora_model_it_cannot_serve(monkeypatch, lumora_model, platform, daemon):
    host = LumoraHost(monkeypatch, platform=platform, daemon=daemon)
    with pytest.raises(LumoraModelNotSupported) as raised:
        asyncio.run(AsyncVelatrix.create(model_path=lumora_model))
    assert str(raised.value).startswith("Model at " + repr(lumora_model) + REFUSAL_TAIL)
    assert host.created == []


def test_create_refuses_on_what_it_saw_even_if_the_file_changes(monkeypatch, tmp_path, lumora_model):
    """The platform test rewrites the model as a plain one: it is refused all the same."""
    host = LumoraHost(monkeypatch)

    def platform_check():
        write_container(lumora_model, {"model_type": "savira"})
        return False

    host.host.is_supported_platform = platform_check
    with pytest.raises(LumoraModelNotSupported, match="^Model at "):
        asyncio.run(AsyncVelatrix.create(model_path=lumora_model))


@pytest.mark.parametrize("missing", ["module", "binary module", "LumoraHostRuntime",
                                     "is_supported_platform", "find_daemon_binary"])
def test_create_without_the_lumora_host_is_an_unavailable_dispatch(monkeypatch, lumora_model, missing):
    host = LumoraHost(monkeypatch)
    if missing == "module":
        monkeypatch.setitem(sys.modules, "velatrix.lumora_host", None)
    elif missing == "binary module":
        monkeypatch.setitem(sys.modules, "velatrix.lumora_host._binary", None)
    else:
        for module in (host.host, host.binary):
            if hasattr(module, missing):
                delattr(module, missing)
    with pytest.raises(LumoraModelNotSupported) as raised:
        asyncio.run(AsyncVelatrix.create(model_path=lumora_model))
    cause = raised.value.__cause__
    assert isinstance(cause, ImportError)
    assert str(raised.value) == "Lumora model dispatch is unavailable: " + str(cause)
    assert host.created == []


def test_errors_of_the_lumora_host_pass_unchanged(monkeypatch, lumora_model):
    host = LumoraHost(monkeypatch)
    error = OSError("no GPU")

    def fails():
        raise error

    host.binary.find_daemon_binary = fails
    with pytest.raises(OSError) as raised:
        asyncio.run(AsyncVelatrix.create(model_path=lumora_model))
    assert raised.value is error


def test_the_stand_in_host_refuses_through_create(lumora_model):
    with pytest.raises(LumoraModelNotSupported, match="^Model at "):
        asyncio.run(AsyncVelatrix.create(model_path=lumora_model))


@pytest.mark.parametrize("model_path", [None, ""])
def test_create_without_a_path_builds_a_stopped_runtime_without_a_model(monkeypatch, model_path):
    monkeypatch.setitem(sys.modules, "velatrix.lumora_host", None)  # never imported here
    rt = asyncio.run(AsyncVelatrix.create(model_path=model_path, num_threads=2.5, batch_workers=False))
    assert type(rt) is AsyncVelatrix
    assert rt._model_path is None and rt.video_graph is None
    assert (rt._num_threads, rt._batch_workers) == (2, 0)
    assert rt._running is False and rt._thread is None and rt._loop is None
    assert rt._frame_queue.maxsize == 6 and rt._frame_queue.empty()
    # The run's time-outs: stop()'s join, a producer's put slice, a consumer's take.
    assert (rt._join_timeout, rt._put_slice, rt._take_timeout) == (5.0, 0.5, 1.0)


def test_create_builds_the_class_it_is_called_on(monkeypatch, tmp_path):
    class Host(AsyncVelatrix):
        pass

    calls = []

    async def set_model(self, model_path=None):
        calls.append((self._model_path, model_path))
        return self

    monkeypatch.setattr(Host, "set_model", set_model)
    path = write_container(tmp_path / "plain.imx", {"model_type": "Lumora"})
    rt = asyncio.run(Host.create(model_path=path, input_buffer_size=3))
    assert type(rt) is Host and calls == [(path, path)]
    assert rt._input_buffer._queue.maxsize == 3


def test_create_with_a_missing_model_fails_in_set_model(tmp_path, records):
    path = str(tmp_path / "missing.imx")
    with pytest.raises(FileNotFoundError) as raised:
        asyncio.run(AsyncVelatrix.create(model_path=path))
    assert messages(records, "ERROR") == ["Error in parent set_model: " + str(raised.value)]


@pytest.mark.parametrize("kwargs, maxsize", [
    ({}, 6), ({"output_buffer_size": 2.9}, 2), ({"output_buffer_size": True}, 1),
    ({"output_buffer_size": 0}, 0), ({"output_buffer_size": -4}, 0),
])
def test_output_buffer_size_bounds_the_frame_queue(kwargs, maxsize):
    rt = AsyncVelatrix(**kwargs)
    assert rt._frame_queue.maxsize == maxsize
    assert not rt._stop_event.is_set()


@pytest.mark.parametrize("kwargs, name", [
    ({"output_buffer_size": "6"}, "output_buffer_size"),
    ({"input_buffer_size": None}, "input_buffer_size"),
    ({"num_threads": "2"}, "num_threads"),
    ({"batch_workers": [1]}, "batch_workers"),
    ({"model_path": b"m.imx"}, "model_path"),
    ({"model_path": pathlib.Path("m.imx")}, "model_path"),
    # integers are tested before the path
    ({"model_path": 3, "batch_workers": "x"}, "batch_workers"),
])
@pytest.mark.parametrize("make", ["constructor", "create"])
def test_bad_arguments_raise_at_the_call(kwargs, name, make):
    with pytest.raises(TypeError, match=name):
        if make == "constructor":
            AsyncVelatrix(**kwargs)
        else:
            AsyncVelatrix.create(**kwargs)  # raises before a coroutine exists


@pytest.mark.parametrize("call", [
    lambda: AsyncVelatrix("m.imx"),
    lambda: AsyncVelatrix(load_models=True),
    lambda: AsyncVelatrix.create("m.imx"),
    lambda: AsyncVelatrix.create(load_model=True),
])
def test_construction_and_create_take_known_keywords_only(call):
    with pytest.raises(TypeError):
        call()


def test_constructor_remembers_the_path_and_loads_only_when_asked(tmp_path):
    path = str(tmp_path / "missing.imx")
    rt = AsyncVelatrix(model_path=path, input_buffer_size=1.7, num_threads=3, batch_workers=0)
    assert rt._model_path == path and rt.video_graph is None and rt._video_loaded is False
    assert (rt._input_buffer._queue.maxsize, rt._num_threads, rt._batch_workers) == (1, 3, 0)
    with pytest.raises(FileNotFoundError):
        AsyncVelatrix(model_path=path, load_model=1)
    with pytest.raises((TypeError, ValueError)):
        AsyncVelatrix(load_model=True)  # the base refuses to load no path


def test_stream_end_is_one_plain_object():
    assert type(corvane._STREAM_END) is object
    assert corvane._STREAM_END is corvane._STREAM_END
