"""Sessions that speak at real-time pace and are taken on a renderer's clock, joining and
leaving while others talk (bench/bench_streams.py, bench/bench_session_stall.py).

`feed` speaks utterances into an AsyncVelatrix in 20 ms pieces with jitter, each ended
by flush(); `consume` takes its frames on a fixed 25 fps clock that never catches up
(tools/realtime_host.py) until a given time or until the session's speech is over;
`whole` says whether every utterance came out as it was pushed. `Windows` keeps when
sessions were created and stopped, on the event loop's clock, and sorts the talking
frames more than 40 ms after their slot into those that fell within 200 ms after
another session's create or stop and the rest.
"""
from __future__ import annotations

import asyncio
import itertools
from typing import Callable, Dict, List, Optional, Sequence, Tuple

FPS = 25
RATE = 16000
UTTERANCE_PIECES = 150  # about 3 s
PAUSE_S = 0.3
LATE_S = 0.040  # a talking frame later than this after its slot is heard as a gap
AFTER_S = 0.200  # how long after a create or stop a late frame is put down to it


async def feed(rt, speech: bytes, offset: int, until: float, jitter_ms: float, pushed: list,
               lengths: Optional[Sequence[int]] = None, lead: float = 0.0) -> None:
    """Speaks utterances until `until`, of `lengths` pieces each when given (and then no
    more), else of about 3 s each; `pushed` gets the bytes of each, in order."""
    import numpy as np
    from realtime_host import schedule

    loop = asyncio.get_running_loop()
    rng = np.random.default_rng(offset)
    piece = RATE // 50 * 2  # bytes of 20 ms
    pos = offset * piece
    await asyncio.sleep(lead)
    for count in (lengths if lengths is not None else itertools.repeat(UTTERANCE_PIECES)):
        if loop.time() >= until:
            break
        start = loop.time()
        pushed.append(bytearray())
        for at in schedule(count, jitter_ms / 1000, rng):
            await asyncio.sleep(max(0.0, start + at - loop.time()))
            if pos + piece > len(speech):
                pos = 0
            await rt.push_audio(speech[pos:pos + piece], RATE, False)
            pushed[-1] += speech[pos:pos + piece]
            pos += piece
        await asyncio.sleep(max(0.0, start + count * 0.02 - loop.time()))
        await rt.flush()
        await asyncio.sleep(PAUSE_S)


def whole(pushed: list, heard: list) -> bool:
    """Every utterance that ended (its marker taken) came out as it was pushed: the same
    samples in order, then at most the silence that pads its last frame."""
    for said, out in zip(pushed, heard):
        padding = len(out) - len(said)
        if out[:len(said)] != said or not 0 <= padding < 2 * RATE // FPS * 2 or any(out[len(said):]):
            return False
    return True


async def consume(rt, start: float, until: float, heard: list, pauses=None,
                  over: Callable[[], bool] = lambda: False):
    """Takes the stream's frames on the renderer's clock from `start` until the slot at
    `until` or until `over()`; returns the Renderer. `heard` gets the audio bytes of each
    utterance that ended, in order; `pauses` (if any) how late the loop woke it."""
    from realtime_host import Renderer

    loop = asyncio.get_running_loop()
    renderer = Renderer(start, FPS)
    frames = rt.run()
    current = bytearray()
    while renderer.due() < until and not over():
        await asyncio.sleep(max(0.0, renderer.due() - loop.time()))
        if pauses is not None:
            pauses.renderer_woke(renderer.due(), loop.time())
        frame = await frames.__anext__()
        renderer.take(frame, loop.time())
        if frame.end_of_speech:
            heard.append(current)
            current = bytearray()
        elif frame.audio_chunk is not None:
            current += memoryview(frame.audio_chunk.data).cast("B")
    return renderer


async def started(rt) -> None:
    """The producer running and its first frame out, before the renderer's clock starts."""
    await rt.start()
    await rt.run().__anext__()


def speech_over(feeder: "asyncio.Task", pushed: list, heard: list) -> Callable[[], bool]:
    """True once the feeder has finished and every utterance it began has been heard
    whole (its marker taken): the caller has nothing more to say."""
    return lambda: feeder.done() and len(heard) >= len(pushed)


def raise_failure(task: "asyncio.Task") -> None:
    """Raises what a finished task raised (a feeder that failed would look like silence)."""
    if task.done() and not task.cancelled() and task.exception() is not None:
        raise task.exception()


class Windows:
    """Each session's creates and stops as (kind, session, begin, end) on the loop's clock."""

    def __init__(self) -> None:
        self.spans: List[Tuple[str, object, float, float]] = []

    async def timed(self, kind: str, session, awaitable):
        loop = asyncio.get_running_loop()
        begin = loop.time()
        result = await awaitable
        self.spans.append((kind, session, begin, loop.time()))
        return result

    def durations_ms(self, kind: str) -> List[float]:
        return [1000 * (end - begin) for k, _, begin, end in self.spans if k == kind]

    def near(self, session, slot: float, came: float) -> bool:
        """Whether a frame due at `slot` that came at `came` overlaps another session's
        create or stop, or the 200 ms after it."""
        return any(who != session and begin <= came and slot <= end + AFTER_S
                   for _, who, begin, end in self.spans)

    def sort_late(self, taken: Sequence[Tuple[object, object]], since: float,
                  until: float = float("inf")) -> Dict[str, int]:
        """Over (session, Renderer) pairs, talking frames with their slot from `since` to
        before `until`: how many, and how many came more than 40 ms late, near another session's
        create or stop and elsewhere."""
        counts = {"near_talking": 0, "near_late": 0, "other_talking": 0, "other_late": 0}
        for session, renderer in taken:
            for t in renderer.taken:
                if t.kind != "talking" or not since <= t.slot < until:
                    continue
                where = "near" if self.near(session, t.slot, t.slot + t.late_s) else "other"
                counts[f"{where}_talking"] += 1
                counts[f"{where}_late"] += t.late_s > LATE_S
        return counts
