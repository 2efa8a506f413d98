"""The frame producer thread, over fake base frame loops: what reaches the frame queue,
in which order, and how a stop request ends the thread in every state."""
import queue
import threading

import pytest

from fixtures.corvane import (Boom, WatchedQueue, frames_then, idle_loop, messages, records,  # noqa: F401
                              run_thread)
from fixtures.threads import WAIT, eventually
from velatrix.corvane import _STREAM_END, AsyncVelatrix, Velatrix


@pytest.fixture
def rt():
    return AsyncVelatrix()


def drained(q):
    items = []
    while not q.empty():
        items.append(q.get_nowait())
    return items


def produce(rt, **kwargs):
    thread = run_thread(rt._frame_producer, **kwargs)
    thread.join(WAIT)
    assert not thread.is_alive()


@pytest.mark.parametrize("frames, error", [
    ([], None),
    (["f1", "f2", "f3"], None),
    (["f1", "f2", "f3"], Boom("frame 4 failed")),
    ([], Boom("first frame failed")),
])
def test_frames_then_the_error_then_the_marker(rt, monkeypatch, records, frames, error):
    monkeypatch.setattr(Velatrix, "run", frames_then(frames, error))
    produce(rt)
    expected = frames + ([error] if error else []) + [_STREAM_END]
    items = drained(rt._frame_queue)
    assert len(items) == len(expected) and all(a is b for a, b in zip(items, expected))
    if error:
        assert messages(records, "ERROR") == ["Exception in frame producer: " + str(error)]
    else:
        assert messages(records, "DEBUG") == ["Frame iterator completed"]


def test_a_frame_loop_that_cannot_start(rt, monkeypatch, records):
    error = Boom("no model")

    def run(self, out_buffer_empty=None, *, idle_timeout=None):
        raise error

    monkeypatch.setattr(Velatrix, "run", run)
    produce(rt)
    items = drained(rt._frame_queue)
    assert items[0] is error and items[1] is _STREAM_END and len(items) == 2
    assert messages(records, "ERROR") == ["Error initializing frame iterator in run(): no model",
                                          "Exception in frame producer: no model"]


@pytest.mark.parametrize("idle_timeout, passed", [(None, None), (2, 2.0), (0.25, 0.25), (True, 1.0)])
def test_idle_timeout_reaches_the_frame_loop_as_a_float(rt, monkeypatch, idle_timeout, passed):
    run = frames_then([])
    monkeypatch.setattr(Velatrix, "run", run)
    produce(rt, idle_timeout=idle_timeout)
    [(_, given)] = run.calls
    assert given == passed and type(given) is type(passed)


def test_the_callback_is_the_consumers_answer_or_a_stop_request(rt, monkeypatch):
    answers = []

    def run(self, out_buffer_empty=None, *, idle_timeout=None):
        answers.append(out_buffer_empty())  # empty queue, no stop
        self._frame_queue.put("held by the consumer")
        answers.append(out_buffer_empty())  # the queue's own answer: not empty
        self._stop_event.set()
        answers.append(out_buffer_empty())  # a stop request lets the loop yield
        yield "frame"

    monkeypatch.setattr(Velatrix, "run", run)
    produce(rt)
    assert answers == [True, False, True]

    answers.clear()
    rt._stop_event.clear()
    drained(rt._frame_queue)
    consumer = []
    produce(rt, out_buffer_empty=lambda: consumer.append(1) or False)
    assert answers == [False, False, True] and len(consumer) == 2


def test_a_frame_made_after_the_stop_request_is_dropped(rt, monkeypatch, records):
    monkeypatch.setattr(Velatrix, "run", frames_then(["f1", "f2"]))
    rt._stop_event.set()
    produce(rt)
    assert drained(rt._frame_queue) == [_STREAM_END]
    assert messages(records, "DEBUG") == ["Stop event set, stopping frame producer", "Frame iterator completed"]


def test_an_unbounded_queue_never_holds_the_producer_back():
    rt = AsyncVelatrix(output_buffer_size=0)
    frames = list(range(500))
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(Velatrix, "run", frames_then(frames))
        produce(rt)
    assert drained(rt._frame_queue) == frames + [_STREAM_END]


def stalled_producer(rt, monkeypatch, capacity, frames, error=None):
    """A producer whose consumer takes nothing, started once its queue is watched for
    the marker's waits."""
    rt._frame_queue = WatchedQueue(capacity, _STREAM_END)
    monkeypatch.setattr(Velatrix, "run", frames_then(frames, error))
    return run_thread(rt._frame_producer)


def test_the_marker_waits_for_room_instead_of_evicting_a_frame(rt, monkeypatch):
    """The frame loop ends with the queue full and the consumer slow: every frame still
    reaches it, then the marker."""
    producer = stalled_producer(rt, monkeypatch, 2, ["f1", "f2"])
    assert rt._frame_queue.waited.wait(WAIT)
    assert rt._frame_queue.items() == ["f1", "f2"] and producer.is_alive()
    assert rt._frame_queue.get() == "f1"
    producer.join(WAIT)
    assert not producer.is_alive()
    assert drained(rt._frame_queue) == ["f2", _STREAM_END]


def test_the_marker_never_evicts_an_error(rt, monkeypatch):
    error = Boom("lost?")
    producer = stalled_producer(rt, monkeypatch, 1, [], error)
    assert rt._frame_queue.waited.wait(WAIT)
    rt._stop_event.set()  # even once stopping, the error stays
    producer.join(WAIT)
    assert not producer.is_alive()
    [item] = drained(rt._frame_queue)
    assert item is error


@pytest.mark.parametrize("error", [None, Boom("while waiting")])
def test_a_stop_request_ends_a_producer_waiting_for_room(rt, monkeypatch, error):
    """A frame waiting for room, or the error's hand-over, gives up once stop is asked;
    the marker then takes the place of the oldest frame."""
    rt._frame_queue = queue.Queue(1)
    monkeypatch.setattr(Velatrix, "run", frames_then(["f1", "f2", "f3"] if error is None else ["f1"], error))
    producer = run_thread(rt._frame_producer)
    assert eventually(lambda: not rt._frame_queue.empty())
    rt._stop_event.set()
    producer.join(WAIT)
    assert not producer.is_alive()
    assert drained(rt._frame_queue) == [_STREAM_END]


def test_stop_ends_a_producer_whose_consumer_reports_a_full_buffer(rt, monkeypatch):
    """No input and a consumer that never empties: the loop yields only because the stop
    request counts as an empty buffer."""
    monkeypatch.setattr(Velatrix, "run", idle_loop)
    producer = run_thread(rt._frame_producer, out_buffer_empty=lambda: False)
    producer.join(0.05)
    assert producer.is_alive() and rt._frame_queue.empty()
    rt._stop_event.set()
    producer.join(WAIT)
    assert not producer.is_alive()
    assert drained(rt._frame_queue) == [_STREAM_END]


def test_a_producer_of_an_older_run_drops_what_it_made(rt, monkeypatch):
    """A new start put another thread in charge while this one waited for room: its
    frame, its marker and everything after stay out of the new run's queue, though the
    stop flag is clear."""
    rt._frame_queue = queue.Queue(1)
    monkeypatch.setattr(Velatrix, "run", frames_then(["old 1", "old 2", "old 3"]))
    old = threading.Thread(target=rt._frame_producer, daemon=True)
    rt._thread = old
    old.start()
    assert eventually(lambda: not rt._frame_queue.empty())
    rt._thread = threading.Thread(target=lambda: None)
    old.join(WAIT)
    assert not old.is_alive()
    assert drained(rt._frame_queue) == ["old 1"]
