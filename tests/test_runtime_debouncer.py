"""The action debouncer: a repeated action with the same target is let through once."""
import threading

import pytest

from fixtures.runtime import logs  # noqa: F401
from fixtures.threads import join_all
from velatrix import runtime
from velatrix.api import VideoControl

RESET = "reset"


def control(action, target=None, force=False):
    return VideoControl(action=action, target_video=target, force_action=force)


# Each step is a control (action, target video[, forced]) or RESET; `passed` lists the
# action each control keeps after prepare().
SEQUENCES = {
    "AA": ([("wave",), ("wave",)], ["wave", None]),
    "AAA": ([("wave",), ("wave",), ("wave",)], ["wave", None, None]),
    "ABA": ([("wave",), ("nod",), ("wave",)], ["wave", "nod", "wave"]),
    "None then empty target": ([("wave", None), ("wave", "")], ["wave", None]),
    "two targets": ([("wave", "clip_a"), ("wave", "clip_b")], ["wave", "wave"]),
    "forced repeat": ([("wave",), ("wave", None, True), ("wave",)], ["wave", "wave", None]),
    "after reset": ([("wave",), RESET, ("wave",)], ["wave", "wave"]),
    "no action between": ([("wave",), (None,), ("",), ("wave",)], ["wave", None, "", None]),
}


@pytest.mark.parametrize("steps, passed", SEQUENCES.values(), ids=SEQUENCES.keys())
def test_sequences(steps, passed, logs):  # noqa: F811
    debouncer = runtime._ActionDebouncer()
    kept = []
    for step in steps:
        if step == RESET:
            debouncer.reset()
            continue
        c = control(*step)
        debouncer.prepare(c)
        kept.append(c.action)
    assert kept == passed
    controls = [step for step in steps if step != RESET]
    suppressed = [step for step, action in zip(controls, kept) if step[0] and action is None]
    assert len(logs.at("debug")) == len(suppressed)


def test_repeat_is_logged_and_leaves_the_last_signature(logs):  # noqa: F811
    debouncer = runtime._ActionDebouncer()
    debouncer.prepare(control("wave"))
    second = control("wave", target=None)
    second.text = "unchanged"
    debouncer.prepare(second)
    assert second.action is None and second.text == "unchanged" and second.target_video is None
    assert debouncer._last_signature == ("wave", "")
    assert logs.lines == [("debug", "Suppressing repeated action: ('wave', '')")]


def test_one_control_passed_twice_is_cleared_the_second_time():
    debouncer = runtime._ActionDebouncer()
    c = control("wave", "clip")
    debouncer.prepare(c)
    assert c.action == "wave"
    debouncer.prepare(c)
    assert c.action is None and debouncer._last_signature == ("wave", "clip")


def test_signatures_compare_with_host_equality():
    class Same:
        def __eq__(self, other):
            return isinstance(other, Same)

        __hash__ = object.__hash__

        def __repr__(self):
            return "Same()"

    debouncer = runtime._ActionDebouncer()
    first, second = control(Same()), control(Same())
    debouncer.prepare(first)
    debouncer.prepare(second)
    assert first.action is not None and second.action is None


def test_state_holds_exactly_a_lock_and_the_signature():
    debouncer = runtime._ActionDebouncer()
    assert type(debouncer).__slots__ == ("_lock", "_last_signature")
    assert isinstance(debouncer._lock, type(threading.Lock()))
    assert debouncer._last_signature is None
    with pytest.raises(AttributeError):
        debouncer.other = 1
    debouncer.prepare(control("wave"))
    debouncer.reset()
    assert debouncer._last_signature is None


def test_without_an_action_the_lock_is_not_taken():
    debouncer = runtime._ActionDebouncer()
    debouncer._lock.acquire()  # prepare would block on a held lock
    try:
        for action in (None, ""):
            debouncer.prepare(control(action, force=True))
    finally:
        debouncer._lock.release()
    assert debouncer._last_signature is None


def test_debug_line_is_written_while_the_lock_is_held(monkeypatch):
    debouncer = runtime._ActionDebouncer()
    held = []

    class Probe:
        def debug(self, text):
            held.append(debouncer._lock.locked())

    monkeypatch.setattr(runtime, "logger", Probe())
    debouncer.prepare(control("wave"))
    debouncer.prepare(control("wave"))
    assert held == [True] and not debouncer._lock.locked()


def test_prepare_from_several_threads_lets_one_through():
    debouncer = runtime._ActionDebouncer()
    controls = [control("wave") for _ in range(64)]
    threads = [threading.Thread(target=debouncer.prepare, args=(c,)) for c in controls]
    for t in threads:
        t.start()
    join_all(threads)
    assert sum(c.action == "wave" for c in controls) == 1
