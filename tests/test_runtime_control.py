"""Control operations and teardown of Velatrix."""
import re

import numpy as np
import pytest

from fixtures.bad_input import BAD_CONTROLS, BAD_RATES, GOOD_RATES, good_controls
from fixtures.runtime_fakes import FakeBatcher, make_runtime
from velatrix import audio, runtime
from velatrix.api import VideoControl


def queued(rt):
    items = []
    while not rt._input_buffer.empty():
        items.append(rt._input_buffer.get_nowait())
    return items


class Bytes(bytes):
    pass


@pytest.mark.parametrize("args, rate, last", [
    ((b"", 16000), 16000, True),
    ((b"\1\0", 16000.0, 0), 16000, False),
    ((b"\1\0", 22050.9, ""), 22050, False),
    ((b"\1\0", np.int64(8000), [1]), 8000, True),
] + [((b"\1\0", given), rate, True) for given, rate in GOOD_RATES])
def test_push_audio_queues_one_message(monkeypatch, args, rate, last):
    rt = make_runtime(monkeypatch)
    rt.push_audio(*args)
    [control] = queued(rt)
    assert type(control.audio.sample_rate) is int and control.audio.sample_rate == rate
    assert control.audio.last_chunk is last and control.end_of_speech is last
    assert control.audio.data.tobytes() == args[0]


@pytest.mark.parametrize("kwargs, name", [
    (dict(data=bytearray(b"\0\0"), sample_rate=16000), "data"),
    (dict(data=memoryview(b"\0\0"), sample_rate=16000), "data"),
    (dict(data=Bytes(b"\0\0"), sample_rate=16000), "data"),
    (dict(data=None, sample_rate=16000), "data"),
    (dict(data=b"\0\0", sample_rate="16000"), "sample_rate"),
    (dict(data=bytearray(), sample_rate="16000"), "sample_rate"),   # conversions come first
])
def test_push_audio_refuses_bad_arguments(monkeypatch, kwargs, name):
    rt = make_runtime(monkeypatch)
    with pytest.raises(TypeError, match=f"'{name}'"):
        rt.push_audio(**kwargs)
    assert queued(rt) == []


def test_push_and_flush(monkeypatch):
    rt = make_runtime(monkeypatch)
    control = VideoControl(text="hi")
    rt.push(control=control)
    rt.flush()
    first, second = queued(rt)
    assert first is control
    assert (second.end_of_speech, second.audio) == (True, None)


@pytest.mark.parametrize("wrong, error, words", BAD_CONTROLS)
def test_push_refuses_what_the_frame_loop_could_not_take(monkeypatch, wrong, error, words):
    rt = make_runtime(monkeypatch)
    with pytest.raises(error) as refused:
        rt.push(wrong)
    assert str(refused.value).startswith("push() ") and words in str(refused.value)
    assert queued(rt) == []


def test_push_queues_every_control_the_batcher_takes(monkeypatch):
    rt = make_runtime(monkeypatch)
    controls = good_controls()
    for control in controls:
        rt.push(control)
    assert queued(rt) == controls
    for control in controls:
        if control.audio is not None:
            audio.AudioStreamBatcher(output_sample_rate=16000).push(control.audio)


@pytest.mark.parametrize("rate", BAD_RATES)
def test_push_audio_refuses_a_rate_the_batcher_cannot_take(monkeypatch, rate):
    rt = make_runtime(monkeypatch)
    with pytest.raises(ValueError, match=r"^push_audio\(\) argument 'sample_rate' must be a rate from 1000 "
                                         r"to 768000 Hz, not " + re.escape(repr(rate)) + "$"):
        rt.push_audio(b"\0\0", rate)
    assert queued(rt) == []
    with pytest.raises(TypeError, match="'data'"):   # the type tests come first
        rt.push_audio(bytearray(2), rate)


def test_interrupt_drains_resets_then_raises_the_flag(monkeypatch):
    rt = make_runtime(monkeypatch)
    rt.audio_batcher = FakeBatcher()
    for _ in range(3):
        rt.flush()
    rt.interrupt()
    assert queued(rt) == [] and rt.audio_batcher.resets == 1 and rt.interrupt_event.is_set()
    rt.interrupt_event.clear()
    rt.interrupt()                                   # an empty buffer too
    assert rt.audio_batcher.resets == 2 and rt.interrupt_event.is_set()


def test_a_failing_batcher_reset_leaves_the_flag_down(monkeypatch):
    rt = make_runtime(monkeypatch)

    def broken():
        raise RuntimeError("reset failed")

    rt.audio_batcher.reset = broken
    with pytest.raises(RuntimeError, match="reset failed"):
        rt.interrupt()
    assert not rt.interrupt_event.is_set()


@pytest.mark.parametrize("mute, expected", [(1, True), (True, True), ("yes", True), (0, False), ("", False),
                                            (None, False)])
def test_set_muted_takes_a_truth_value(monkeypatch, mute, expected):
    rt = make_runtime(monkeypatch)
    rt.set_muted(not expected)
    rt.set_muted(mute)
    assert rt.muted.is_set() is expected


def test_first_frame_and_frame_size(monkeypatch):
    rt = make_runtime(monkeypatch, OUTPUT_WIDTH=640)
    widths = []
    rt.video_graph.get_first_frame = lambda width: widths.append(width) or np.zeros((720, 1280, 3), np.uint8)
    assert rt.get_first_frame().shape == (720, 1280, 3) and widths == [640]
    assert rt.get_frame_size() == (1280, 720)


def test_without_a_model_there_is_no_first_frame(monkeypatch):
    rt = make_runtime(monkeypatch)
    rt.video_graph = None
    assert rt.get_first_frame() is None
    with pytest.raises(ValueError, match="^Failed to get the first frame$"):
        rt.get_frame_size()
    assert rt.logs.lines == [("error", "Model is not set. Call set_model() first."),
                             ("error", "Model is not set. Call set_model() first."),
                             ("error", "Failed to get the first frame")]


def test_a_failing_first_frame_is_logged_and_gives_none(monkeypatch):
    rt = make_runtime(monkeypatch)

    def broken(width):
        raise OSError("no such frame")

    rt.video_graph.get_first_frame = broken
    assert rt.get_first_frame() is None
    assert rt.logs.lines == [("error", "Failed to get the first frame: no such frame")]

    def interrupted(width):
        raise KeyboardInterrupt

    rt.video_graph.get_first_frame = interrupted
    with pytest.raises(KeyboardInterrupt):
        rt.get_first_frame()


def test_frame_size_asks_the_object_for_its_first_frame(monkeypatch):
    make_runtime(monkeypatch)

    class Sized(runtime.Velatrix):
        def get_first_frame(self):
            return np.zeros((4, 6, 3), np.uint8)

    assert Sized().get_frame_size() == (6, 4)


class Reader:
    def __init__(self, log, name, fail=False):
        self.log, self.name, self.fail = log, name, fail

    def close(self):
        self.log.append(self.name)
        if self.fail:
            raise OSError("close failed")


class Store:
    def __init__(self, original, avatar):
        self._original_frame_reader, self._avatar_reader = original, avatar


class Core:
    def __init__(self, table):
        self._framiq = table


def test_cleanup_closes_every_reader_and_drops_the_model(monkeypatch):
    rt = make_runtime(monkeypatch)
    closed = []
    rt.generator._generator = Core({
        "a": Store(Reader(closed, "a1", fail=True), Reader(closed, "a2")),
        "b": Store(None, Reader(closed, "b2", fail=True)),
        "c": Store(Reader(closed, "c1"), None),
    })
    graph = rt.video_graph
    for cache in ("clips", "filler_clips", "similarity_matrices", "path_cache"):
        getattr(graph, cache)["x"] = 1
    graph.frame_buffer.append(1)
    rt._video_loaded = True
    rt.cleanup()
    rt.cleanup()
    assert closed == ["a1", "a2", "b2", "c1"]
    assert rt.generator._generator._framiq == {} and rt.video_graph is None and rt._video_loaded is True
    assert not any((graph.clips, graph.filler_clips, graph.similarity_matrices, graph.path_cache,
                    graph.frame_buffer))
    assert graph.cleaned == 1 and rt.logs.lines == []


def test_cleanup_of_a_half_built_runtime(monkeypatch):
    rt = runtime.Velatrix.__new__(runtime.Velatrix)
    rt.cleanup()
    rt.generator = None
    rt.cleanup()
