"""Coroutine input: model and data loading on the executor, and the awaitable puts."""
import asyncio
import inspect
import threading

import numpy as np
import pytest

from fixtures.bad_input import BAD_CONTROLS, BAD_RATES, GOOD_RATES, good_controls
from fixtures.corvane import fake_graph, messages, records  # noqa: F401
from fixtures.runtime import rewrite_model
from fixtures.threads import WAIT
from velatrix.api import VideoControl
from velatrix.corvane import AsyncVelatrix, Velatrix


@pytest.fixture
def rt():
    return AsyncVelatrix()


@pytest.fixture
def base_calls(monkeypatch):
    """Records the base loads that the coroutines run, and the thread that ran them."""
    calls = []

    def set_model(self, model_path):
        calls.append(("set_model", model_path, threading.current_thread()))
        self.video_graph = fake_graph()
        self._video_loaded = True
        return self

    def load_data(self):
        calls.append(("load_data", None, threading.current_thread()))
        self._video_loaded = True

    monkeypatch.setattr(Velatrix, "set_model", set_model)
    monkeypatch.setattr(Velatrix, "load_data", load_data)
    return calls


def test_coroutine_operations_make_coroutine_objects(rt):
    async def host():
        for make in (lambda: rt.push(VideoControl()), lambda: rt.push_audio(b"", 16000), rt.flush,
                     rt.set_model, rt.load_data_async, rt.start, rt.stop,
                     lambda: AsyncVelatrix.create()):
            coroutine = make()
            assert asyncio.iscoroutine(coroutine) and inspect.isawaitable(coroutine)
            coroutine.close()

    asyncio.run(host())
    assert rt._input_buffer.empty()


@pytest.mark.parametrize("args, name", [
    ((bytearray(2), 16000), "data"),
    ((memoryview(b"ab"), 16000), "data"),
    ((None, 16000), "data"),
    ((type("Raw", (bytes,), {})(b"ab"), 16000), "data"),
    ((b"ab", "16000"), "sample_rate"),
    ((b"ab", None), "sample_rate"),
    ((bytearray(2), "16000"), "data"),  # the bytes test comes before the rate's
])
def test_push_audio_tests_its_arguments_at_the_call(rt, args, name):
    with pytest.raises(TypeError, match=name):
        rt.push_audio(*args)
    assert rt._input_buffer.empty()


@pytest.mark.parametrize("bad", [b"m.imx", 3, type("Text", (str,), {})("m")])
def test_set_model_tests_its_path_at_the_call(rt, bad):
    with pytest.raises(TypeError, match="model_path"):
        rt.set_model(bad)


def test_puts_enter_the_input_buffer_in_order(rt):
    control = VideoControl(text="hello")
    pcm = np.arange(-4, 4, dtype="<i2").tobytes()

    async def host():
        await rt.push(control)
        await rt.push_audio(pcm, 16000.7)
        await rt.push_audio(data=pcm, sample_rate=8000, last_chunk=0)
        await rt.flush()

    asyncio.run(host())
    items = [rt._input_buffer.get_nowait() for _ in range(4)]
    assert rt._input_buffer.empty()
    assert items[0] is control
    assert items[1].audio.sample_rate == 16000 and items[1].audio.last_chunk is True
    assert items[1].audio.data.tolist() == list(range(-4, 4))
    assert items[2].audio.sample_rate == 8000 and items[2].audio.last_chunk is False
    assert items[3].end_of_speech is True and items[3].audio is None


@pytest.mark.parametrize("wrong, error, words", BAD_CONTROLS)
def test_push_refuses_at_the_call_what_the_producer_could_not_take(rt, wrong, error, words):
    with pytest.raises(error) as refused:
        rt.push(wrong)
    assert str(refused.value).startswith("push() ") and words in str(refused.value)
    assert rt._input_buffer.empty()


@pytest.mark.parametrize("rate", BAD_RATES)
def test_push_audio_refuses_a_rate_at_the_call(rt, rate):
    with pytest.raises(ValueError, match="'sample_rate' must be a rate from 1000 to 768000 Hz"):
        rt.push_audio(b"\0\0", rate)
    with pytest.raises(TypeError, match="'data'"):   # the type tests come first
        rt.push_audio(bytearray(2), rate)
    assert rt._input_buffer.empty()


def test_good_controls_and_rates_are_queued(rt):
    controls = good_controls()

    async def host():
        for control in controls:
            await rt.push(control)
        for given, _ in GOOD_RATES:
            await rt.push_audio(b"\0\0", given)

    asyncio.run(host())
    items = [rt._input_buffer.get_nowait() for _ in range(len(controls) + len(GOOD_RATES))]
    assert items[:len(controls)] == controls
    assert [item.audio.sample_rate for item in items[len(controls):]] == [rate for _, rate in GOOD_RATES]


def test_a_bad_message_fails_at_the_await_and_puts_nothing(rt):
    coroutine = rt.push_audio(b"abc", 16000)  # an odd byte count is refused by the record
    with pytest.raises(ValueError):
        asyncio.run(coroutine)
    assert rt._input_buffer.empty()


@pytest.mark.parametrize("call", [
    lambda rt: rt.push_audio(b"\0\0" * 320, 16000, False),
    lambda rt: rt.push(VideoControl()),
    lambda rt: rt.flush(),
])
def test_an_awaited_put_lets_the_loop_run_its_other_tasks(rt, call):
    # An unbounded buffer always has room: without a turn of its own, a host pushing
    # in a loop would starve its frame consumer on the same loop.
    async def host():
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0)

        task = asyncio.ensure_future(ticker())
        await asyncio.sleep(0)
        turns = []
        for _ in range(20):
            before = ticks
            await call(rt)
            turns.append(ticks - before)
        task.cancel()
        return turns

    assert all(asyncio.run(host()))
    assert rt._input_buffer.qsize() == 20


def test_a_put_cancelled_in_its_turn_puts_nothing(rt):
    async def host():
        put = asyncio.ensure_future(rt.push(VideoControl()))
        await asyncio.sleep(0)   # the put has begun and handed the loop its turn
        put.cancel()
        with pytest.raises(asyncio.CancelledError):
            await put

    asyncio.run(host())
    assert rt._input_buffer.empty()


def test_a_put_waits_for_room_in_a_full_input_buffer():
    rt = AsyncVelatrix(input_buffer_size=1)
    first, second = VideoControl(), VideoControl()

    async def host():
        await rt.push(first)
        waiting = asyncio.ensure_future(rt.push(second))
        while not rt._input_buffer._queue.not_full._waiters:  # the put waits for room
            await asyncio.sleep(0.01)
        assert not waiting.done()
        taken = rt._input_buffer.get_nowait()
        await waiting
        return taken

    assert asyncio.run(asyncio.wait_for(host(), WAIT)) is first
    assert rt._input_buffer.get_nowait() is second


def test_set_model_runs_the_base_load_on_the_executor(rt, base_calls):
    async def host():
        return await rt.set_model("model.imx"), threading.current_thread()

    result, loop_thread = asyncio.run(host())
    assert result is rt
    [(what, path, thread)] = base_calls
    assert (what, path) == ("set_model", "model.imx") and thread is not loop_thread


@pytest.mark.parametrize("remembered, given, loaded", [
    ("kept.imx", None, "kept.imx"),
    ("kept.imx", "", "kept.imx"),
    ("kept.imx", "new.imx", "new.imx"),
    (None, "new.imx", "new.imx"),
])
def test_set_model_path_rules(base_calls, remembered, given, loaded):
    rt = AsyncVelatrix(model_path=remembered)
    assert asyncio.run(rt.set_model(given)) is rt
    assert [c[1] for c in base_calls] == [loaded]


@pytest.mark.parametrize("remembered, given", [(None, None), (None, ""), ("", "")])
def test_set_model_without_any_path(base_calls, records, remembered, given):
    rt = AsyncVelatrix(model_path=remembered)
    with pytest.raises(ValueError, match="^Model path must be provided either during initialization "
                                         "or when calling set_model$"):
        asyncio.run(rt.set_model(given))
    assert base_calls == []
    assert messages(records, "ERROR") == ["No model path provided for set_model"]


def test_a_failed_base_load_is_logged_and_raised_unchanged(rt, monkeypatch, records):
    error = RuntimeError("bad container")

    def set_model(self, model_path):
        raise error

    def load_data(self):
        raise error

    monkeypatch.setattr(Velatrix, "set_model", set_model)
    monkeypatch.setattr(Velatrix, "load_data", load_data)
    rt.video_graph = fake_graph()
    for coroutine in (rt.set_model("m.imx"), rt.load_data_async()):
        with pytest.raises(RuntimeError) as raised:
            asyncio.run(coroutine)
        assert raised.value is error
    assert messages(records, "ERROR") == ["Error in parent set_model: bad container",
                                          "Error in load_data: bad container"]
    assert rt._video_loaded is False


def test_load_data_async_without_a_model_fails_as_the_base_does(rt, records):
    with pytest.raises(ValueError, match="Call set_model"):
        asyncio.run(rt.load_data_async())
    assert "Video graph is None. Model may not be set properly." in [m for _, _, m in records]


def test_load_data_async(rt, base_calls):
    rt.video_graph = fake_graph()
    assert asyncio.run(rt.load_data_async()) is None
    assert [c[0] for c in base_calls] == ["load_data"] and rt._video_loaded is True
    asyncio.run(rt.load_data_async())  # loaded: nothing runs
    assert len(base_calls) == 1


def test_set_model_with_the_loaded_path_is_skipped_by_the_base(sample_model, records):
    path = str(sample_model.path)
    rt = asyncio.run(AsyncVelatrix.create(model_path=path))
    graph = rt.video_graph
    assert graph is not None and rt._video_loaded is True and rt._model_path == path
    assert asyncio.run(rt.set_model(path)) is rt
    assert rt.video_graph is graph
    assert "Model path is the same as the current model path, skipping" in [m for _, _, m in records]
    rt.cleanup()


def test_the_model_records_through_construction_switches_and_teardown(sample_model, tmp_path):
    a = str(sample_model.path)
    b = rewrite_model(a, tmp_path / "b.imx")
    garbage = tmp_path / "garbage.imx"
    garbage.write_bytes(b"not a model at all")

    async def host():
        rt = AsyncVelatrix(model_path=a)
        seen, graphs = [(rt._model_path, rt._video_loaded)], []
        for path in (None, b, str(garbage)):
            try:
                await rt.set_model(path)
            except RuntimeError:
                assert path == str(garbage)
            seen.append((rt._model_path, rt._video_loaded))
            graphs.append(rt.video_graph)
        await rt.load_data_async()
        rt.cleanup()
        seen.append((rt._model_path, rt._video_loaded))
        return seen, graphs

    seen, graphs = asyncio.run(asyncio.wait_for(host(), WAIT))
    # A failed switch has recorded its path, and the model before it still serves.
    assert seen == [(a, False), (a, True), (b, True), (str(garbage), True), (str(garbage), True)]
    assert graphs[0] is not graphs[1] and graphs[2] is graphs[1]


def test_a_cancelled_load_is_neither_logged_nor_caught(rt, monkeypatch, records):
    started, release = threading.Event(), threading.Event()

    def set_model(self, model_path):
        started.set()
        release.wait(WAIT)

    monkeypatch.setattr(Velatrix, "set_model", set_model)

    async def host():
        task = asyncio.ensure_future(rt.set_model("m.imx"))
        assert await asyncio.get_running_loop().run_in_executor(None, started.wait, WAIT)
        task.cancel()
        try:
            with pytest.raises(asyncio.CancelledError):
                await task
        finally:
            release.set()

    asyncio.run(host())
    assert messages(records, "ERROR") == []
