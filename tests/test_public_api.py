"""What a host meets first: the README's snippets and the examples run as written, the
package root, logging off until the host enables it with records that name their
operation, and names that document themselves (docstrings, inspect.signature)."""
from __future__ import annotations

import asyncio
import importlib
import inspect
import re
import subprocess
import sys
import wave
from pathlib import Path

import numpy as np
import pytest
from fixtures.children import child_env
from fixtures.threads import WAIT
from fixtures.generator_doubles import records  # noqa: F401  (every loguru record of the test)
from velatrix.api import VideoControl
from velatrix.corvane import AsyncVelatrix
from velatrix.runtime import Velatrix

ROOT = Path(__file__).resolve().parents[1]
MODULES = ["velatrix.engine.quillon", "velatrix.engine.tessaro", "velatrix.engine.framiq",
           "velatrix.lib.generator", "velatrix.runtime", "velatrix.corvane"]
README_BLOCKS = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.S)


def run_child(args, cwd):
    return subprocess.run([sys.executable, *args], cwd=cwd, env=child_env(), capture_output=True,
                          text=True, timeout=WAIT)


@pytest.fixture
def host_dir(tmp_path, sample_model):
    """A working directory laid out as `make demo` leaves it: out/demo.imx and a spoken
    sentence, here 0.6 s of a voiced-like sound at 22.05 kHz, a rate the runtime resamples."""
    out = tmp_path / "out"
    out.mkdir()
    (out / "demo.imx").symlink_to(sample_model.path)
    rate = 22050
    t = np.arange(int(0.6 * rate)) / rate
    voice = 9000 * np.sin(2 * np.pi * 180 * t) * (0.6 + 0.4 * np.sin(2 * np.pi * 4 * t))
    with wave.open(str(out / "sentence_1.wav"), "wb") as wav:
        wav.setnchannels(1)
        wav.setsampwidth(2)
        wav.setframerate(rate)
        wav.writeframes(voice.astype(np.int16).tobytes())
    return tmp_path


def test_readme_has_a_snippet_for_each_runtime():
    assert any("AsyncVelatrix.create" in block for block in README_BLOCKS)
    assert any("Velatrix.create" in block and "AsyncVelatrix" not in block for block in README_BLOCKS)


@pytest.mark.parametrize("program", [
    *[pytest.param(["-c", block], id=f"README block {i + 1}") for i, block in enumerate(README_BLOCKS)],
    pytest.param([str(ROOT / "examples/async_host.py"), "out/demo.imx", "out/sentence_1.wav"], id="async_host"),
    pytest.param([str(ROOT / "examples/sync_host.py"), "out/demo.imx", "out/sentence_1.wav"], id="sync_host"),
])
def test_host_programs_run_to_the_end_of_speech_with_picture_and_sound_together(host_dir, program):
    done = run_child(program, host_dir)
    assert done.returncode == 0, done.stderr[-3000:]
    shown = re.search(r"(\d+) frames.*?([\d.]+) s of sound", done.stdout)
    assert shown, done.stdout
    frames, seconds = int(shown.group(1)), float(shown.group(2))
    # The speech (0.6 s) played to its end, and every frame shown, idle ones included,
    # put one frame's worth of sound on the track.
    assert frames >= 15
    assert seconds == pytest.approx(frames / 25, abs=0.006)


def test_package_import_is_cheap_quiet_and_leads_to_both_runtimes(tmp_path):
    code = """
import sys
import velatrix
assert not [m for m in sys.modules if m in ("velatrix.runtime", "velatrix.corvane")], "loaded early"
from loguru import logger
seen = []
logger.add(lambda m: seen.append(m.record["name"]), level="DEBUG")
from velatrix import AsyncVelatrix, Velatrix
import velatrix.corvane, velatrix.runtime
assert AsyncVelatrix is velatrix.corvane.AsyncVelatrix and Velatrix is velatrix.runtime.Velatrix
Velatrix()
assert seen == [], seen
logger.enable("velatrix")
Velatrix()
assert "velatrix.runtime" in seen, seen
try:
    velatrix.Missing
except AttributeError:
    print("ok")
"""
    done = run_child(["-W", "error", "-c", code], tmp_path)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr[-3000:]


def _frames_of_an_action(model):
    runtime = Velatrix(model_path=model)
    frames = runtime.run()
    runtime.push(VideoControl(action="nod"))
    for _ in range(3):
        next(frames)
    runtime.cleanup()


async def _a_short_async_stream(model):
    avatar = await AsyncVelatrix.create(model_path=model)
    await avatar.push_audio(np.zeros(3200, np.int16).tobytes(), 16000, True)
    async for frame in avatar.run():
        if frame.end_of_speech:
            break
    await avatar.stop()


def _raises(error, call):
    def run(_model):
        with pytest.raises(error):
            call()
    return run


@pytest.mark.parametrize("action, expected", [
    (lambda _model: Velatrix(), [
        ("velatrix.runtime", "Velatrix.__init__", "Initializing Velatrix runtime"),
        ("velatrix.lib.generator", "VelatrixGenerator.__init__", "Audio encoder model validated")]),
    (_raises(ValueError, lambda: Velatrix.create()), [
        ("velatrix.runtime", "Velatrix.create", "No model path provided to factory method")]),
    (lambda _model: Velatrix().get_first_frame(), [
        ("velatrix.runtime", "Velatrix.get_first_frame", "Model is not set")]),
    (_raises(ValueError, lambda: asyncio.run(AsyncVelatrix().set_model())), [
        ("velatrix.corvane", "AsyncVelatrix.set_model", "No model path provided for set_model")]),
    (lambda model: Velatrix(model_path=model), [
        # set_model loads the data itself or through load_data: either is the operation.
        ("velatrix.runtime", "Velatrix.set_model|Velatrix.load_data", "Model data loaded successfully")]),
    (_frames_of_an_action, [
        ("velatrix.runtime", "Velatrix.run", "Action: nod"),
        ("velatrix.runtime", "Velatrix.process", "Getting next frame for control")]),
    (lambda model: asyncio.run(_a_short_async_stream(model)), [
        ("velatrix.corvane", "AsyncVelatrix.start", "Frame producer thread started"),
        ("velatrix.corvane", "AsyncVelatrix._frame_producer", "Frame iterator completed"),
        ("velatrix.corvane", "AsyncVelatrix.stop", "Stop event set")]),
], ids=["constructor", "factory", "method", "coroutine", "model load", "frame loop", "producer thread"])
def test_records_name_their_module_and_operation(records, sample_model, action, expected):
    action(str(sample_model.path))
    seen = {(r["name"], r["function"], r["message"]) for r in records}
    for name, function, start in expected:
        assert any(n == name and f in function.split("|") and m.startswith(start) for n, f, m in seen), \
            (function, sorted(seen))
    assert not [r for r in records if r["name"].startswith("velatrix") and r["function"] == "<unknown>"]


def _public_members(module):
    """(qualified name, object, owner) of every public function, class and class member
    that the module itself defines, constructors included."""
    for name, value in list(vars(module).items()):
        if name.startswith("_") or getattr(value, "__module__", None) != module.__name__:
            continue
        yield name, value, module
        if isinstance(value, type):
            for member, raw in list(vars(value).items()):
                if (member == "__init__" or not member.startswith("_")) and not isinstance(raw, (str, type)):
                    yield f"{name}.{member}", raw, value


@pytest.mark.parametrize("module_name", MODULES)
def test_public_names_have_a_docstring_and_a_signature(module_name):
    module = importlib.import_module(module_name)
    assert (module.__doc__ or "").strip(), "module docstring"
    problems = []
    for name, raw, owner in _public_members(module):
        if isinstance(raw, type) or isinstance(raw, (property, type(Velatrix.silent_mel_chunk))):
            if not (raw.__doc__ or "").strip():
                problems.append(f"{name}: no docstring")
            continue
        member = getattr(owner, name.rsplit(".", 1)[-1])
        if name.endswith("__init__") and inspect.isfunction(member):
            continue  # a dataclass's own, documented by its class
        try:
            inspect.signature(member)
        except (TypeError, ValueError) as error:
            problems.append(f"{name}: no signature ({error})")
        doc = (member.__doc__ or "").strip().splitlines()
        # The last line is the summary; a signature line alone (pybind11's own) is none.
        if not doc or re.fullmatch(r"\w*\(.*\)( -> .*)?", doc[-1]):
            problems.append(f"{name}: no one-line docstring")
    assert not problems, "\n".join(problems)


@pytest.mark.parametrize("get, text", [
    (lambda: Velatrix.__init__, "(self, *, input_buffer_size=0, model_path=None, num_threads=0, batch_workers=1)"),
    (lambda: Velatrix.push_audio, "(self, data, sample_rate, last_chunk=True)"),
    (lambda: Velatrix().push_audio, "(data, sample_rate, last_chunk=True)"),  # bound: no self
    (lambda: Velatrix.create, "(*, model_path=None, input_buffer_size=0)"),  # class method: no cls
    (lambda: AsyncVelatrix.run, "(self, out_buffer_empty=None, *, idle_timeout=None, loop=None)"),
])
def test_signatures_read_as_a_host_calls_them(get, text):
    assert str(inspect.signature(get())) == text


def test_a_docstring_gives_the_typed_signature_and_a_line():
    assert Velatrix.push_audio.__doc__ == (
        "push_audio(self, data: bytes, sample_rate: int, last_chunk: bool = True) -> None\n\n"
        "Queue 16-bit mono PCM at sample_rate; last_chunk=True ends the utterance.")
