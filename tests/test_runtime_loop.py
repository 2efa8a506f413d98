"""The frame loop: run()'s messages, idle play, turn state, markers and its lifetime."""
import asyncio
import gc
import itertools
import queue
import threading
import time
import weakref

import numpy as np
import pytest

from fixtures.runtime import take_until_marker
from fixtures import runtime_fakes
from fixtures.runtime_fakes import FakeBatcher, FakeScript, make_runtime, samples
from fixtures.threads import WAIT, eventually, in_thread, join_all
from velatrix import runtime
from velatrix.corvane import AsyncVelatrix
from velatrix.api import VideoControl


class WatchedBuffer:
    """The runtime's input buffer, recording each timed take and announcing it."""

    def __init__(self, inner):
        self.inner = inner
        self.timeouts = []
        self.waiting = threading.Event()

    def get(self, timeout=None):
        self.timeouts.append(timeout)
        self.waiting.set()
        return self.inner.get(timeout=timeout)

    def __getattr__(self, name):
        return getattr(self.inner, name)


@pytest.fixture(autouse=True, params=[0, None], ids=["margin 0", "default margin"])
def margin(request, monkeypatch):
    """Every case runs with the start hold off and at the default margin: the seconds of
    the margin, or 0 when it is off."""
    monkeypatch.setattr(runtime_fakes, "START_MARGIN_MS", request.param)
    return 0.0 if request.param == 0 else runtime.load_settings().UTTERANCE_START_MARGIN_MS / 1000


def watch_buffer(rt):
    rt._input_buffer = WatchedBuffer(rt._input_buffer)
    return rt._input_buffer


def test_without_a_model_the_first_request_fails_and_ends_the_loop(monkeypatch):
    rt = make_runtime(monkeypatch)
    rt.video_graph = None
    it = rt.run()
    with pytest.raises(ValueError, match=r"^Model is not set\. Call set_model\(\) first\.$"):
        next(it)
    with pytest.raises(StopIteration):
        next(it)


def test_idle_frames_while_the_input_is_empty(monkeypatch):
    rt = make_runtime(monkeypatch)
    it = rt.run()
    frames = [next(it) for _ in range(3)]
    assert [(f.source_message_id, f.frame_index, f.audio_chunk) for f in frames] == [("IDLE", 0, None)] * 3
    assert [f.bgr_image["frame"] for f in frames] == [0, 1, 2]


def test_a_full_consumer_buffer_holds_idle_frames_back(monkeypatch):
    rt = make_runtime(monkeypatch)
    polls = []

    def out_buffer_empty():
        polls.append(1)
        if len(polls) == 3:
            rt.push(VideoControl(message_id="hello"))
        return False

    frame = next(rt.run(out_buffer_empty))
    assert frame.source_message_id == "hello" and len(polls) == 3
    replies = iter([False, False, True])
    frame = next(rt.run(lambda: next(replies)))
    assert frame.source_message_id == "IDLE"


def test_takes_from_the_plain_input_buffer_keep_its_get(monkeypatch):
    """The loop asks a plain ThreadSafeAsyncQueue's queue directly, as its get would: a
    timeout written past set_idle_timeout is checked the same way, and a get replaced on
    the class is still the one called."""
    rt = make_runtime(monkeypatch)
    rt._idle_timeout = float("nan")
    with pytest.raises(ValueError, match="'timeout' must be a non-negative number"):
        next(rt.run())
    rt._idle_timeout = 0.001
    calls = []
    own_get = runtime.ThreadSafeAsyncQueue.get

    def counted_get(self, *args, **kwargs):
        calls.append(kwargs)
        return own_get(self, *args, **kwargs)

    monkeypatch.setattr(runtime.ThreadSafeAsyncQueue, "get", counted_get)
    assert next(rt.run()).source_message_id == "IDLE"
    assert calls == [{"timeout": 0.001}]


@pytest.mark.parametrize("how", ["set_idle_timeout", "run"])
@pytest.mark.parametrize("timeout", [float("inf"), threading.TIMEOUT_MAX * 2])
def test_an_idle_timeout_beyond_the_locks_limit_waits_for_input(monkeypatch, how, timeout):
    """No limit, as infinity: the loop waits for the next message instead of failing."""
    rt = make_runtime(monkeypatch)
    if how == "set_idle_timeout":
        rt.set_idle_timeout(timeout)
    buffer = watch_buffer(rt)
    it = rt.run(idle_timeout=timeout if how == "run" else None)
    thread, result = in_thread(lambda: next(it))
    assert buffer.waiting.wait(WAIT)
    control = VideoControl(text="late")
    rt.push(control)
    join_all([thread])
    assert "error" not in result and result["value"].source_message_id == control.message_id


@pytest.mark.parametrize("value, error", [("1", TypeError), (b"1", TypeError), ([], TypeError),
                                          (float("nan"), ValueError), (-1, ValueError)])
def test_bad_idle_timeout_is_refused_at_the_call(monkeypatch, value, error):
    rt = make_runtime(monkeypatch)
    with pytest.raises(error, match="idle_timeout"):
        rt.run(idle_timeout=value)


def test_muted_messages_become_muted_idle_frames(monkeypatch):
    rt = make_runtime(monkeypatch)
    rt.set_muted(True)
    rt.push_audio(samples(3200).tobytes(), 16000, False)
    rt.push(VideoControl(action="wave", message_id="m"))
    it = rt.run()
    frames = [next(it), next(it)]
    assert [(f.source_message_id, f.audio_chunk) for f in frames] == [("MUTED", None)] * 2
    assert ("debug", "Action: wave") in rt.logs.lines
    assert all(r["action"] is None for r in rt.video_graph.requests)


def test_one_action_per_speech_turn(monkeypatch):
    rt = make_runtime(monkeypatch)
    rt.audio_batcher = FakeBatcher()
    for control in (VideoControl(is_idle=False, action="wave"),
                    VideoControl(is_idle=False, action="nod"),
                    VideoControl(is_idle=False, action="jump", force_action=True),
                    VideoControl(is_idle=False, end_of_speech=True),
                    VideoControl(is_idle=False, action="nod")):
        rt.push(control)
    it = rt.run()
    take_until_marker(it)
    next(it)
    asked = [r["action"] for r in rt.video_graph.requests if r["num_frames"]]
    assert asked == ["wave", None, "jump", None, "nod"]


def test_an_interrupt_lets_the_next_action_of_the_turn_pass(monkeypatch):
    rt = make_runtime(monkeypatch)
    it = rt.run()
    rt.push(VideoControl(is_idle=False, action="wave"))
    next(it)
    rt.interrupt()
    rt.push(VideoControl(is_idle=False, action="nod"))
    next(it)
    assert [r["action"] for r in rt.video_graph.requests] == ["wave", "nod"]
    assert not rt.interrupt_event.is_set()


def test_end_of_speech_marker_and_turn_reset(monkeypatch):
    rt = make_runtime(monkeypatch, batch_workers=0)
    script = rt.video_graph.videos_script
    rt.audio_batcher = FakeBatcher(pushes=[[samples(1920)]])
    it = rt.run()
    next(it)                                    # one idle frame first
    speech = VideoControl.from_audio(b"\0\0", 16000, True)
    rt.push(speech)
    frames = take_until_marker(it)
    marker = frames[-1]
    assert len(frames) == 4
    assert (marker.bgr_image, marker.audio_chunk, marker.source_message_id, marker.end_of_speech) == (
        None, None, speech.message_id, True)
    assert rt.audio_batcher.resets == 1
    assert not any(r["on_user_speech"] for r in rt.video_graph.requests)   # not before the next request
    script.last_nonidle_frame = 9
    rt._action_debouncer.prepare(VideoControl(action="wave"))
    next(it)
    assert [c[0] for c in script.calls] == [0, 1, 0]
    assert rt.video_graph.requests[-2] == {"num_frames": 0, "target": None, "action": None, "on_user_speech": True}
    assert script.last_nonidle_frame == 0 and rt._action_debouncer._last_signature is None


def test_closing_at_the_marker_runs_no_further_step(monkeypatch):
    rt = make_runtime(monkeypatch)
    rt.flush()
    it = rt.run()
    take_until_marker(it)
    it.close()
    with pytest.raises(StopIteration):
        next(it)
    assert all(r["num_frames"] for r in rt.video_graph.requests)


@pytest.mark.parametrize("result, error, text", [
    ((None, None), ValueError, "not enough values to unpack (expected 3, got 2)"),
    ((None, None, False, 1), ValueError, "too many values to unpack (expected 3)"),
    (None, TypeError, "cannot unpack non-iterable NoneType object"),
    (iter(()), ValueError, "not enough values to unpack (expected 3, got 0)"),
])
def test_script_must_give_three_values(monkeypatch, result, error, text):
    rt = make_runtime(monkeypatch)
    rt.video_graph.videos_script = FakeScript(result=result)
    it = rt.run()
    with pytest.raises(error) as raised:
        next(it)
    assert str(raised.value) == text
    with pytest.raises(StopIteration):
        next(it)


def test_a_stop_iteration_inside_is_not_the_end_of_the_stream(monkeypatch):
    rt = make_runtime(monkeypatch)
    it = rt.run(lambda: next(iter(())))
    with pytest.raises(RuntimeError, match="generator raised StopIteration"):
        next(it)
    assert list(it) == []


def test_a_running_loop_refuses_a_second_caller(monkeypatch):
    rt = make_runtime(monkeypatch)
    entered, release = threading.Event(), threading.Event()

    def out_buffer_empty():
        entered.set()
        release.wait(WAIT)
        return True

    it = rt.run(out_buffer_empty)
    thread, result = in_thread(lambda: next(it))
    assert entered.wait(WAIT)
    for call in (lambda: next(it), it.close):
        with pytest.raises(ValueError, match="generator already executing"):
            call()
    release.set()
    join_all([thread])
    assert result["value"].source_message_id == "IDLE"


def test_teardown_while_waiting_ends_the_loop_at_the_next_take(monkeypatch):
    rt = make_runtime(monkeypatch)
    buffer = watch_buffer(rt)
    it = rt.run(idle_timeout=10)
    thread, result = in_thread(lambda: list(it))
    assert buffer.waiting.wait(WAIT)
    rt.cleanup()
    rt.push(VideoControl())
    join_all([thread])
    assert result == {"value": []}
    assert ("debug", "Stopping runtime after cleanup") in rt.logs.lines


@pytest.mark.parametrize("wait", ["idle timeout 30 s", "run without a limit", "open utterance", "held start"])
def test_cleanup_from_another_thread_ends_each_wait(monkeypatch, wait):
    # Every wait far longer than the test's bound: only cleanup() can end it in time.
    long_ms = 10 ** 7
    margin_ms = 30 if wait == "held start" else 0
    rt = make_runtime(monkeypatch, UTTERANCE_GAP_MS=long_ms, UTTERANCE_START_MARGIN_MS=margin_ms)
    if wait in ("idle timeout 30 s", "held start"):
        rt.set_idle_timeout(30)
    it = rt.run(idle_timeout=float("inf") if wait == "run without a limit" else None)
    if wait == "open utterance":
        rt.push_audio(samples(1280).tobytes(), 16000, False)
        assert next(it).audio_chunk is not None
    elif wait == "held start":
        rt.push_audio(samples(320).tobytes(), 16000, False)
    thread, result = in_thread(lambda: list(it))
    time.sleep(0.1)  # the loop waits meanwhile (cleanup at any moment must end it)
    rt.cleanup()
    join_all([thread])
    assert "error" not in result
    assert all(f.audio_chunk is None or f.bgr_image is None for f in result["value"])


def test_teardown_during_a_frame_lets_it_finish_then_ends_the_loop(monkeypatch):
    rt = make_runtime(monkeypatch, batch_workers=0)
    rt.audio_batcher = FakeBatcher(pushes=[[samples(3200)]])
    made = rt.generator.process_audio

    def torn_down_meanwhile(*args):
        rt.cleanup()
        return made(*args)

    rt.generator.process_audio = torn_down_meanwhile
    rt.push(VideoControl.from_audio(b"\0\0", 16000, False))
    frames = list(rt.run())
    assert len(frames) == 1 and frames[0].bgr_image is not None
    assert ("debug", "Stopping runtime after cleanup") in rt.logs.lines


def test_a_message_pushed_after_an_interrupt_is_not_cut(monkeypatch):
    rt = make_runtime(monkeypatch)
    buffer = watch_buffer(rt)
    rt.audio_batcher = FakeBatcher(pushes=[[samples(1920)]])
    it = rt.run(idle_timeout=10)
    thread, result = in_thread(lambda: take_until_marker(it))
    assert buffer.waiting.wait(WAIT)              # the loop has passed its interrupt test
    rt.interrupt()
    rt.push_audio(b"\0\0", 16000)
    join_all([thread])
    assert [f.bgr_image is not None for f in result["value"]] == [True, True, True, False]


def until_marker_of(frames, control):
    """The frames up to the end-of-speech marker of `control`."""
    taken = []
    for frame in frames:
        taken.append(frame)
        if frame.end_of_speech and frame.source_message_id == control.message_id:
            return taken
    raise AssertionError("the loop ended before the marker")


def drained_before_the_waiting_push_lands(buffer, interrupt):
    """interrupt() whose drain takes what the full buffer holds and ends there, so a
    push waiting for room lands after it whichever thread runs first."""
    own = buffer.get_nowait
    drained = []

    def once():
        if drained:
            raise queue.Empty
        drained.append(own())
        return drained[-1]

    buffer.get_nowait = once
    try:
        interrupt()
    finally:
        del buffer.get_nowait
    assert len(drained) == 1


@pytest.mark.parametrize("host", ["sync", "async"])
def test_a_push_waiting_for_room_when_interrupted_is_cut(monkeypatch, host):
    """A push that waits for room in a full input buffer when interrupt() comes counts
    as pushed before it: its audio never plays, though it lands after the drain."""
    rt = make_runtime(monkeypatch, cls=AsyncVelatrix if host == "async" else None, input_buffer_size=1)
    rt.set_idle_timeout(30)
    buffer = rt._input_buffer
    before = VideoControl.from_audio(samples(3200).tobytes(), 16000, True)
    after_samples = samples(3200, start=9000)
    after = VideoControl.from_audio(after_samples.tobytes(), 16000, True)

    def room_awaited():
        return bool(buffer._queue.not_full._waiters)

    if host == "sync":
        rt.push(VideoControl(message_id="filler"))
        pushing, _ = in_thread(lambda: rt.push(before))
        assert eventually(room_awaited)
        drained_before_the_waiting_push_lands(buffer, rt.interrupt)
        join_all([pushing])
        assert buffer.qsize() == 1
        it = rt.run()
        thread, result = in_thread(lambda: until_marker_of(it, after))
        rt.push(after)
        join_all([thread])
        frames = result["value"]
    else:
        async def host_side():
            await rt.push(VideoControl(message_id="filler"))
            pushing = asyncio.ensure_future(rt.push(before))
            while not room_awaited():
                await asyncio.sleep(0.001)
            rt.interrupt()  # on the event loop's thread: the awaited put lands after the drain
            await pushing
            assert buffer.qsize() == 1
            stream = rt.run()
            pushed = asyncio.ensure_future(rt.push(after))  # waits for room until the loop takes
            frames = []
            try:
                async for frame in stream:
                    frames.append(frame)
                    if frame.end_of_speech and frame.source_message_id == after.message_id:
                        await pushed
                        return frames
            finally:
                await rt.stop()

        frames = asyncio.run(asyncio.wait_for(host_side(), WAIT))
    played = np.concatenate([f.audio_chunk.data for f in frames if f.audio_chunk is not None])
    assert np.array_equal(played[:after_samples.size], after_samples) and not played[after_samples.size:].any()


def test_a_muted_end_of_speech_still_ends_the_turn(monkeypatch):
    rt = make_runtime(monkeypatch)
    script = rt.video_graph.videos_script
    it = rt.run()
    held = samples(1000)
    rt.push_audio(held.tobytes(), 16000, False)        # the batcher keeps this back
    assert next(it).source_message_id == "IDLE"
    rt.set_muted(True)
    rt.flush()
    assert next(it).source_message_id == "MUTED"
    rt.set_muted(False)
    spoken = samples(2000, start=5000)
    rt.push_audio(spoken.tobytes(), 16000, True)
    frames = take_until_marker(it)
    played = np.concatenate([f.audio_chunk.data for f in frames[:-1]])
    assert np.array_equal(played[:spoken.size], spoken) and not played[spoken.size:].any()
    assert [c[0] for c in script.calls][-1] == 0      # the turn's frame count started again


@pytest.mark.parametrize("batch_workers, images_after", [(0, 0), (1, 2)])
def test_an_interrupt_ends_an_utterance_pushed_at_once(monkeypatch, batch_workers, images_after):
    # A text-to-speech engine's whole sentence in one push: the batcher cuts it into
    # chunks of 200 ms, and the interrupt ends all of them, not only the one in work.
    rt = make_runtime(monkeypatch, batch_workers=batch_workers)
    rt.push_audio(samples(16000 * 6).tobytes(), 16000)
    it = rt.run()
    head = [next(it) for _ in range(3)]
    rt.interrupt()
    taken = list(itertools.islice(it, 40))        # 6 s would be 147 more frames
    rest = taken[:next(i for i, f in enumerate(taken) if f.end_of_speech) + 1]
    assert all(f.bgr_image is not None for f in head)
    # What a batch had made already, the rest of the audio in work without an image
    # once, and the message's own end-of-speech marker.
    assert [f.bgr_image is not None for f in rest[:-1]] == [True] * images_after + [False]
    assert rest[-1].end_of_speech and rest[-1].source_message_id == head[0].source_message_id


@pytest.mark.parametrize("interrupt_from", ["before the push", "another thread", "the loop's thread"])
def test_an_interrupt_between_the_take_and_the_batcher_push(monkeypatch, interrupt_from):
    rt = make_runtime(monkeypatch)
    real_push = rt.audio_batcher.push
    pushes, injected = [], []
    if interrupt_from == "before the push":
        def interrupted_process(control):
            if control.audio is not None and not injected:
                injected.append(control)
                rt.interrupt()
            return runtime.Velatrix.process(rt, control)

        rt.process = interrupted_process

    def interrupted_first(audio):
        if not pushes and interrupt_from != "before the push":
            if interrupt_from == "another thread":
                # Given a moment to land in the middle; it must wait for the push instead.
                thread = threading.Thread(target=rt.interrupt, daemon=True)
                thread.start()
                thread.join(0.2)
            else:
                rt.interrupt()
        pushes.append(audio)
        return real_push(audio)

    monkeypatch.setattr(rt.audio_batcher, "push", interrupted_first)
    it = rt.run()
    rt.push_audio(samples(1000).tobytes(), 16000, False)   # leaves a part-frame behind
    # A held start (short of its margin) goes to process() once its audio stalls.
    frames = [next(it)]
    while not (pushes or injected):
        frames.append(next(it))
    frames += [next(it) for _ in range(2)]
    assert all(f.audio_chunk is None or f.bgr_image is None for f in frames)
    spoken = samples(3000, start=7000)
    rt.push_audio(spoken.tobytes(), 16000, True)
    frames = take_until_marker(it)
    own = [f for f in frames if f.audio_chunk is not None]
    assert own and {f.source_message_id for f in own} == {frames[-1].source_message_id}
    played = np.concatenate([f.audio_chunk.data for f in own])
    assert np.array_equal(played[:spoken.size], spoken) and not played[spoken.size:].any()


def test_an_open_utterance_waits_for_its_next_audio_before_idle(monkeypatch, margin):
    rt = make_runtime(monkeypatch, UTTERANCE_GAP_MS=5000)
    it = rt.run()
    first, second = samples(1280), samples(1280, start=3000)  # each the first chunk's 80 ms
    rt.push_audio(first.tobytes(), 16000, False)
    frames = [next(it)]                             # the first frame, from what came
    threading.Timer(0.1, rt.push_audio, (second.tobytes(), 16000, True)).start()
    frames += take_until_marker(it)
    # With a margin the start is held (idle plays) until the rest comes.
    held = next(i for i, f in enumerate(frames) if f.audio_chunk is not None)
    assert (held > 0) == (margin > 0)
    frames = frames[held:]
    assert all(f.audio_chunk is not None for f in frames[:-1])
    played = np.concatenate([f.audio_chunk.data for f in frames[:-1]])
    assert np.array_equal(played[:2560], np.concatenate([first, second]))
    # The utterance has ended: idle comes at once again.
    assert next(it).source_message_id == "IDLE"


def test_the_gap_counts_from_when_the_consumer_has_nothing_left(monkeypatch):
    # A producer runs ahead of its consumer: while the consumer still holds frames, the
    # utterance's next audio is not late, however long ago the last piece came.
    # The gap is long, so that a busy machine's late thread still comes well within it.
    rt = make_runtime(monkeypatch, UTTERANCE_GAP_MS=1000)
    holds = threading.Event()
    it = rt.run(lambda: not holds.is_set())
    rt.push_audio(samples(1280).tobytes(), 16000, False)
    next(it)
    holds.set()

    def consumer_empties_then_audio_comes():
        holds.clear()
        time.sleep(0.1)  # the loop finds the consumer empty meanwhile
        rt.push_audio(samples(1280, start=3000).tobytes(), 16000, True)

    threading.Timer(1.2, consumer_empties_then_audio_comes).start()  # the gap has long run out by then
    frames = take_until_marker(it)
    assert "IDLE" not in {f.source_message_id for f in frames}


@pytest.mark.parametrize("ends_it", ["pause", "interrupt", "mute"])
def test_what_ends_the_wait_for_an_utterances_next_audio(monkeypatch, ends_it):
    rt = make_runtime(monkeypatch, UTTERANCE_GAP_MS=60 if ends_it == "pause" else 30000)
    it = rt.run()
    rt.push_audio(samples(1280).tobytes(), 16000, False)
    next(it)
    if ends_it == "interrupt":
        threading.Timer(0.05, rt.interrupt).start()
    elif ends_it == "mute":
        threading.Timer(0.05, rt.set_muted, (True,)).start()
    thread, result = in_thread(lambda: [next(it) for _ in range(3)])
    join_all([thread])
    assert [f.bgr_image is not None for f in result["value"]] == [True] * 3
    assert all(f.audio_chunk is None or f.bgr_image is None for f in result["value"])


def test_the_frame_queues_own_test_sleeps_until_rung(monkeypatch):
    rt = make_runtime(monkeypatch)
    queue_empty, first_asked = threading.Event(), threading.Event()
    asked = []

    def empty():
        asked.append(time.monotonic())
        first_asked.set()
        return queue_empty.is_set()

    it = rt.run(runtime._ConsumerTest(empty, rings=True), idle_timeout=0.001)
    thread, result = in_thread(lambda: next(it))
    assert first_asked.wait(WAIT)
    threading.Event().wait(0.3)
    # Not polled every idle timeout (once a millisecond): a sleep ends at a ring, or
    # after a bounded slice. A busy machine only asks less often.
    seen = list(asked)
    assert len(seen) <= 1 + (seen[-1] - seen[0]) / 0.01, seen
    queue_empty.set()
    rt.set_muted(False)  # rings the wake signal
    join_all([thread])
    assert result["value"].source_message_id == "IDLE"


@pytest.mark.parametrize("fps", [25, 30])
def test_pushed_audio_comes_back_whole(monkeypatch, fps):
    monkeypatch.setenv("FPS", str(fps))
    rt = make_runtime(monkeypatch)
    rng = np.random.default_rng(fps)
    pushed = samples(int(rng.integers(8000, 40000)))
    cuts = np.sort(rng.choice(np.arange(1, pushed.size), size=12, replace=False))
    parts = np.split(pushed, cuts)
    for i, part in enumerate(parts):
        rt.push_audio(part.tobytes(), 16000, i == len(parts) - 1)
    frames = take_until_marker(rt.run())[:-1]
    played = np.concatenate([f.audio_chunk.data for f in frames])
    # The tail is padded with silence to whole frames (at 30 fps to a group of three,
    # which spans a whole number of samples).
    assert np.array_equal(played[:pushed.size], pushed) and not played[pushed.size:].any()
    assert played.size - pushed.size < 3 * 16000 / fps
    assert len(frames) == played.size * fps // 16000
    assert all(f.bgr_image is not None for f in frames)


def test_frames_after_an_error_are_not_made(monkeypatch):
    rt = make_runtime(monkeypatch)
    rt.push(VideoControl())

    def broken(*args, **kwargs):
        raise RuntimeError("graph broke")

    rt.video_graph.next_n_frames = broken
    it = rt.run()
    with pytest.raises(RuntimeError, match="graph broke"):
        next(it)
    assert list(it) == []


# -- over the sample model -------------------------------------------------------------

def speech(seconds, rate=16000):
    t = np.arange(int(seconds * rate)) / rate
    return (np.sin(2 * np.pi * 220 * t) * 8000 * (1 + np.sin(2 * np.pi * 3 * t))).astype("<i2")


@pytest.mark.parametrize("batch_workers", [0, 2])
def test_one_second_of_speech_over_the_sample_model(sample_model, batch_workers):
    rt = runtime.Velatrix(model_path=str(sample_model.path), batch_workers=batch_workers)
    pushed = speech(1.0)
    rt.push_audio(pushed.tobytes(), 16000)
    frames = take_until_marker(rt.run())
    talking = frames[:-1]
    assert len(talking) == 25 and [f.frame_index for f in talking] == list(range(25))
    assert all(f.bgr_image.shape == (sample_model.height, sample_model.width, 3) for f in talking)
    assert np.array_equal(np.concatenate([f.audio_chunk.data for f in talking]), pushed)
    rt.cleanup()


def test_teardown_from_another_thread_while_frames_are_made(sample_model):
    for delay in (0.0, 0.002, 0.01, 0.03):
        rt = runtime.Velatrix(model_path=str(sample_model.path), batch_workers=2)
        for _ in range(4):
            rt.push_audio(speech(0.5).tobytes(), 16000)
        started = threading.Event()

        def consume():
            made = 0
            try:
                for frame in rt.run():
                    made += 1
                    started.set()
            except Exception as e:  # a frame cut short by teardown: a clean error
                return made, e
            return made, None

        thread, result = in_thread(consume)
        assert started.wait(WAIT)
        time.sleep(delay)
        rt.cleanup()
        join_all([thread])
        made, error = result["value"]
        assert made > 0 and (error is None or isinstance(error, Exception))


def test_an_iterator_kept_on_its_runtime_is_collected(monkeypatch):
    rt = make_runtime(monkeypatch)
    rt.frames = rt.run()
    rt.message = rt.process(VideoControl())
    next(rt.frames)
    gone = weakref.ref(rt.video_graph)
    del rt
    gc.collect()
    assert gone() is None
