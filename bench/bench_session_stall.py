#!/usr/bin/env python3
"""What a session's start and end cost the other sessions of a process.

One event loop and one GIL serve every session of a process, so whatever a session's
start or end does on the loop's thread, or with the GIL held, the others wait for.
Every point runs in a child interpreter of its own, the sample model at --size, with
--streams sessions streaming (speech in 20 ms pieces at real-time pace, +-10 ms of
jitter, utterances of about 3 s, taken by a renderer on a fixed 25 fps clock) and a
1 ms ticker beside them (bench/ticker.py), DECODER_THREADS=1 unless the environment
sets it:

- async: AsyncVelatrix sessions on one event loop, the ticker a task on that loop. Per
  cycle: the ticker's worst overshoot in a quiet window of --quiet-ms with no create or
  stop; then one session hangs up after its utterance's marker and calls
  `await stop()`; then `await AsyncVelatrix.create()` makes a new one, and
  `await start()` with its first frame starts it streaming. The worst overshoot during
  each of these calls is how long the loop was blocked.
- thread: Velatrix sessions on threads (a consuming thread and a feeding thread each),
  the ticker a thread of its own. Per cycle: the quiet window; one session's consuming
  thread calls `cleanup()` after its utterance's marker; a new session's thread makes a
  new Velatrix (`Velatrix(model_path=...)`).
- churn: AsyncVelatrix sessions, the oldest replaced every --every s for --churn-seconds
  (it hangs up at once: `await stop()`, then `await AsyncVelatrix.create()` and
  `await start()` with its first frame). Talking frames more than 40 ms after their
  slot, within 200 ms after another session's create, start or stop and elsewhere; and
  how long the loop was blocked (the ticker's worst overshoot) during each call; and the
  cyclic collector's full collections meanwhile, with the longest (the process's own, or
  ones the interpreter starts by itself).

Calls of one hang-up or arrival are 50 ms apart, so that the ticker runs between them and
each block is put down to the call that made it.

Each point also runs in a host that holds --host-objects small Python objects of its own
(a server's heap, kept alive through the whole child: lists, which the cyclic collector
walks, moved to its oldest generation first). The trials of all points alternate. Each
line gives the load average (1 minute) when it ended; the summary ranges and medians.

The table (about 6 minutes):

    python3 bench/bench_session_stall.py [--streams 8] [--size 512x512] [--trials 3]
        [--cycles 3] [--host-objects 0,1000000] [--only async,thread,churn]
        [--churn-seconds 30] [--every 2] [--quiet-ms 250] [--trees /path/a,/path/b]

Another built tree: VELATRIX_TREE=/path/to/tree, or PYTHONPATH=/path/to/tree/src; with
--trees A,B the children of every point alternate between built trees (bench/tree.py),
so that two builds are compared in the same runs.
"""
from __future__ import annotations

import argparse
import asyncio
import gc
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import tree  # the package's path first
from sessions import FPS, PAUSE_S, RATE, UTTERANCE_PIECES, Windows, consume, feed, raise_failure, started
from ticker import LoopTicker, ThreadTicker

WARMUP_S = 2.0
SETTLE_S = 1.0  # after a new session has started, before the next quiet window
# Between two calls of a hang-up and an arrival: the ticker runs in between, so that a
# block is put down to the call that made it (two calls without a wait between them
# block the loop as one).
GAP_S = 0.05
JITTER_MS = 10.0
CALLS = {"async": ("stop", "create", "start"), "thread": ("cleanup", "create"), "churn": ("stop", "create", "start")}


def host_heap(count: int) -> list:
    """A host's own objects, kept alive by the caller: small lists (containers, which a
    full collection walks, as a server's records are), put in the oldest generation."""
    held = [[i] for i in range(count)]
    gc.collect()
    return held


class FullCollections:
    """The cyclic collector's full collections while installed, their longest pause in ms
    (one the interpreter starts by itself also stops every session of the process)."""

    def __init__(self) -> None:
        self.count, self.longest_ms, self._began = 0, 0.0, 0.0

    def __enter__(self) -> "FullCollections":
        gc.callbacks.append(self._seen)
        return self

    def __exit__(self, *exc) -> None:
        gc.callbacks.remove(self._seen)

    def _seen(self, phase: str, info: dict) -> None:
        if info["generation"] != 2:
            return
        if phase == "start":
            self._began = time.perf_counter()
        else:
            self.count += 1
            self.longest_ms = max(self.longest_ms, 1000 * (time.perf_counter() - self._began))


def speech_bytes() -> bytes:
    from sample_model.calibration import synth_speech
    from stream_audio import pcm16

    return pcm16(synth_speech(5, 30.0)).tobytes()


# --- the asynchronous host ---------------------------------------------------------------

class AsyncStream:
    """One AsyncVelatrix streaming: a feeder that speaks until cancelled and a renderer
    that takes its frames until it hangs up."""

    def __init__(self, rt, who, speech: bytes, seed: int) -> None:
        self.rt, self.who = rt, who
        self.pushed, self.heard = [], []
        self._hang_after = None  # hang up once this many utterances have been heard
        loop = asyncio.get_running_loop()
        self.feeder = asyncio.create_task(feed(rt, speech, seed, float("inf"), JITTER_MS, self.pushed))
        self.renderer = asyncio.create_task(consume(rt, loop.time(), float("inf"), self.heard, over=self._over))

    def _over(self) -> bool:
        return self._hang_after is not None and len(self.heard) >= self._hang_after

    async def hang_up(self, after_speech: bool):
        """Stops taking frames: after the marker of the utterance being spoken, or at the
        next frame. Returns the Renderer."""
        self._hang_after = len(self.heard) + 1 if after_speech else 0
        renderer = await self.renderer
        self.feeder.cancel()
        await asyncio.gather(self.feeder, return_exceptions=True)
        return renderer


async def open_stream(model: str, who, speech: bytes, seed: int, windows: Windows = None) -> AsyncStream:
    from velatrix.corvane import AsyncVelatrix

    windows = windows or Windows()
    rt = await windows.timed("create", who, AsyncVelatrix.create(model_path=model))
    await asyncio.sleep(GAP_S)
    await windows.timed("start", who, started(rt))
    return AsyncStream(rt, who, speech, seed)


async def async_cycles(model: str, n: int, cycles: int, quiet_s: float) -> list:
    speech = speech_bytes()
    streams = [await open_stream(model, i, speech, 37 * i) for i in range(n)]
    ticker = LoopTicker().start()
    samples = []
    try:
        await asyncio.sleep(WARMUP_S)
        for c in range(cycles):
            begin = time.monotonic()
            await asyncio.sleep(quiet_s)
            sample = {"quiet": (ticker.worst_ms(begin, time.monotonic()), 1000 * quiet_s)}
            victim = streams.pop(0)
            await victim.hang_up(after_speech=True)
            raise_failure(victim.feeder)
            windows = Windows()
            await windows.timed("stop", victim.who, victim.rt.stop())
            await asyncio.sleep(GAP_S)
            streams.append(await open_stream(model, n + c, speech, 37 * (n + c), windows))
            for kind, _, begin, end in windows.spans:
                sample[kind] = (ticker.worst_ms(begin, end), 1000 * (end - begin))
            samples.append(sample)
            await asyncio.sleep(SETTLE_S)
    finally:
        await ticker.stop()
        await asyncio.gather(*(stream.hang_up(after_speech=False) for stream in streams))
        for stream in streams:
            await stream.rt.stop()
    return samples


async def churn(model: str, n: int, seconds: float, every: float) -> dict:
    """Sessions replaced every `every` s among n streaming; the verdict of every frame."""
    from realtime_host import judge

    speech = speech_bytes()
    windows = Windows()
    streams = [await open_stream(model, i, speech, 37 * i) for i in range(n)]
    ticker = LoopTicker().start()
    taken = []  # (session, Renderer)
    since = time.monotonic() + WARMUP_S
    until = since + seconds
    collections = FullCollections().__enter__()
    try:
        due = since
        while True:
            await asyncio.sleep(max(0.0, due - time.monotonic()))
            if time.monotonic() >= until:
                break
            victim = streams.pop(0)
            taken.append((victim.who, await victim.hang_up(after_speech=False)))
            raise_failure(victim.feeder)
            await windows.timed("stop", victim.who, victim.rt.stop())
            await asyncio.sleep(GAP_S)
            who = victim.who + n
            streams.append(await open_stream(model, who, speech, 37 * who, windows))
            due += every
    finally:
        collections.__exit__()
        await ticker.stop()
        ended = await asyncio.gather(*(stream.hang_up(after_speech=False) for stream in streams))
        taken += [(stream.who, renderer) for stream, renderer in zip(streams, ended)]
        for stream in streams:
            await stream.rt.stop()
    verdicts = [judge([t for t in renderer.taken if t.slot < until], since=since) for _, renderer in taken]
    blocked = {kind: [ticker.worst_ms(begin, end) for k, _, begin, end in windows.spans if k == kind]
               for kind in CALLS["churn"]}
    return {"late": windows.sort_late(taken, since, until), "holes": sum(v.holes for v in verdicts),
            "worst_ms": max(v.worst_ms for v in verdicts), "blocked": blocked,
            "took": {kind: windows.durations_ms(kind) for kind in CALLS["churn"]},
            "full_gc": (collections.count, collections.longest_ms)}


# --- the threaded host -------------------------------------------------------------------

class ThreadSession:
    """A Velatrix made and taken on a thread of its own at the renderer's pace, fed by a
    second thread; once told to hang up, it takes frames until the marker of the
    utterance being spoken, stops the feeder and calls cleanup() on its own thread."""

    def __init__(self, model: str, speech: bytes, seed: int) -> None:
        self.model, self.speech, self.seed = model, speech, seed
        self.spans = {}  # "create" / "cleanup": (begin, end) on time.monotonic
        self.ready, self._hang, self._quiet = threading.Event(), threading.Event(), threading.Event()
        self.error = None
        self._now = False
        self.thread = threading.Thread(target=self._consume, name=f"session-{seed}", daemon=True)
        self.thread.start()

    def hang_up(self, after_speech: bool = True) -> None:
        """Asks it to hang up (after the utterance's marker, or at the next frame)."""
        self._now = not after_speech
        self._hang.set()

    def join(self) -> None:
        self.thread.join()
        if self.error is not None:
            raise self.error

    def _consume(self) -> None:
        from realtime_host import Renderer
        from velatrix.runtime import Velatrix

        try:
            begin = time.monotonic()
            rt = Velatrix(model_path=self.model)
            self.spans["create"] = (begin, time.monotonic())
            frames = iter(rt.run())
            next(frames)
            self.ready.set()
            feeder = threading.Thread(target=self._feed, args=(rt,), name=f"feeder-{self.seed}", daemon=True)
            feeder.start()
            renderer = Renderer(time.monotonic(), FPS)
            markers_at_hang = None
            while markers_at_hang is None or renderer.markers <= markers_at_hang:
                if markers_at_hang is None and self._hang.is_set():
                    markers_at_hang = renderer.markers
                    if self._now:
                        break
                time.sleep(max(0.0, renderer.due() - time.monotonic()))
                renderer.take(next(frames), time.monotonic())
            self._quiet.set()
            feeder.join()
            begin = time.monotonic()
            rt.cleanup()
            self.spans["cleanup"] = (begin, time.monotonic())
        except BaseException as e:  # reported by hang_up
            self.error = e
            self.ready.set()

    def _feed(self, rt) -> None:
        import numpy as np
        from realtime_host import schedule

        rng = np.random.default_rng(self.seed)
        piece = RATE // 50 * 2
        pos = self.seed * piece % (len(self.speech) - piece)
        while not self._quiet.is_set():
            start = time.monotonic()
            for at in schedule(UTTERANCE_PIECES, JITTER_MS / 1000, rng):
                time.sleep(max(0.0, start + at - time.monotonic()))
                if self._quiet.is_set():
                    return
                if pos + piece > len(self.speech):
                    pos = 0
                rt.push_audio(self.speech[pos:pos + piece], RATE, False)
                pos += piece
            time.sleep(max(0.0, start + UTTERANCE_PIECES * 0.02 - time.monotonic()))
            rt.flush()
            self._quiet.wait(PAUSE_S)


def thread_cycles(model: str, n: int, cycles: int, quiet_s: float) -> list:
    speech = speech_bytes()
    sessions = []

    def opened(seed: int) -> ThreadSession:
        session = ThreadSession(model, speech, seed)
        session.ready.wait()
        if session.error is not None:
            raise session.error
        sessions.append(session)
        return session

    for i in range(n):
        opened(37 * i)
    ticker = ThreadTicker().start()
    samples = []
    try:
        time.sleep(WARMUP_S)
        for c in range(cycles):
            begin = time.monotonic()
            time.sleep(quiet_s)
            sample = {"quiet": (ticker.worst_ms(begin, time.monotonic()), 1000 * quiet_s)}
            victim = sessions.pop(0)
            victim.hang_up()
            victim.join()
            time.sleep(GAP_S)
            made = opened(37 * (n + c))
            for kind, (begin, end) in [("cleanup", victim.spans["cleanup"]), ("create", made.spans["create"])]:
                sample[kind] = (ticker.worst_ms(begin, end), 1000 * (end - begin))
            samples.append(sample)
            time.sleep(SETTLE_S)
    finally:
        ticker.stop()
        for session in sessions:
            session.hang_up(after_speech=False)
        for session in sessions:
            session.join()
    return samples


def child_main(args) -> int:
    from loguru import logger

    logger.remove()
    logger.add(sys.stderr, level="ERROR")
    tree.describe()  # raises unless velatrix comes from the tree asked for
    held = host_heap(args.host_objects)
    if args.child == "async":
        result = asyncio.run(async_cycles(args.model, args.streams, args.cycles, args.quiet_ms / 1000))
    elif args.child == "thread":
        result = thread_cycles(args.model, args.streams, args.cycles, args.quiet_ms / 1000)
    else:
        result = asyncio.run(churn(args.model, args.streams, args.churn_seconds, args.every))
    print(json.dumps({"result": result, "held": len(held)}), flush=True)
    os._exit(0)  # the sessions' threads are done with; no teardown to wait for


# --- the parent ----------------------------------------------------------------------------

def run_child(args, mode: str, model: str, objects: int, tree_path) -> dict:
    cmd = [sys.executable, __file__, "--child", mode, "--model", model, "--host-objects", str(objects),
           "--streams", str(args.streams), "--cycles", str(args.cycles), "--quiet-ms", str(args.quiet_ms),
           "--churn-seconds", str(args.churn_seconds), "--every", str(args.every)]
    # The child finds its tree from VELATRIX_TREE (bench/tree.py) and checks that it
    # imported that tree's package.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(tree.PATHS), VELATRIX_TREE=str(tree_path or tree.TREE))
    env.setdefault("DECODER_THREADS", "1")
    deadline = 300 + (args.churn_seconds if mode == "churn" else 20 * args.cycles)
    child = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=deadline)
    if child.returncode != 0 or not child.stdout.strip():
        raise RuntimeError(f"{mode} child failed ({child.returncode}): {child.stderr.strip()[-2000:]}")
    return json.loads(child.stdout.strip().splitlines()[-1])["result"]


def span(values, fmt="{:.0f}") -> str:
    if not values:
        return "none"
    values = sorted(values)
    low, mid, high = (fmt.format(v) for v in (values[0], statistics.median(values), values[-1]))
    return f"median {mid} ({low}-{high})"


def cycle_line(mode: str, samples: list) -> str:
    parts = []
    for kind in ("quiet",) + CALLS[mode]:
        worst = "/".join(f"{s[kind][0]:.0f}" for s in samples)
        took = "/".join(f"{s[kind][1]:.0f}" for s in samples)
        parts.append(f"{kind} {worst} ms" + ("" if kind == "quiet" else f" (took {took})"))
    return ", ".join(parts)


def churn_line(r: dict) -> str:
    late = r["late"]
    return (f"late > 40 ms: {late['near_late']} of {late['near_talking']} talking frames within 200 ms after "
            f"another session's create, start or stop, {late['other_late']} of {late['other_talking']} elsewhere; "
            f"{r['holes']} holes, worst {r['worst_ms']:.0f} ms; {r['full_gc'][0]} full collections (longest "
            f"{r['full_gc'][1]:.0f} ms); loop blocked during "
            + ", ".join(f"{kind} {span(r['blocked'][kind])} ms" for kind in CALLS["churn"]))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--streams", type=int, default=8, help="sessions streaming")
    parser.add_argument("--size", default="512x512", help="sample model's frame size")
    parser.add_argument("--trials", type=int, default=3, help="children per point")
    parser.add_argument("--cycles", type=int, default=3, help="stops and creates per child (async, thread)")
    parser.add_argument("--host-objects", default="0,1000000", help="the host's own objects, comma-separated points")
    parser.add_argument("--only", default="async,thread,churn", help="parts to run, comma-separated")
    parser.add_argument("--churn-seconds", type=float, default=30.0, help="measured time of a churn child")
    parser.add_argument("--every", type=float, default=2.0, help="churn: a session replaced every this many s")
    parser.add_argument("--quiet-ms", type=float, default=250.0, help="the window without a create or stop")
    parser.add_argument("--trees", help="built trees whose children alternate, comma-separated")
    parser.add_argument("--child", choices=tuple(CALLS), help=argparse.SUPPRESS)
    parser.add_argument("--model", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        args.host_objects = int(args.host_objects)
        return child_main(args)

    from sample_model import build_sample_model
    from sample_model.build import parse_size

    modes = [m for m in args.only.split(",") if m]
    unknown = set(modes) - set(CALLS)
    if unknown:
        parser.error(f"unknown parts: {', '.join(sorted(unknown))}")
    objects = [int(v) for v in args.host_objects.split(",")]
    trees = [(f"[{os.path.basename(p.rstrip('/'))}] ", p) for p in args.trees.split(",")] if args.trees else [("", None)]
    points = [(label, path, mode, count) for mode in modes for count in objects for label, path in trees]
    print(f"what a session's start and end cost {args.streams} others streaming at {args.size}; 1 ms ticker's worst "
          f"overshoot in ms per cycle (quiet window {args.quiet_ms:g} ms); DECODER_THREADS="
          f"{os.environ.get('DECODER_THREADS', '1')}; {tree.describe()}; trees {args.trees or 'this one'}", flush=True)
    results = {point: [] for point in points}
    with tempfile.TemporaryDirectory() as tmp:
        model = str(build_sample_model(os.path.join(tmp, "model.imx"), size=parse_size(args.size)).path)
        for k in range(args.trials):
            for label, path, mode, count in points:
                result = run_child(args, mode, model, count, path)
                load = os.getloadavg()[0]
                results[(label, path, mode, count)].append((result, load))
                line = churn_line(result) if mode == "churn" else cycle_line(mode, result)
                print(f"  {label}{mode:6} host objects {count:>8}, trial {k + 1}: {line}; load {load:.1f}", flush=True)
    print("summary (the ticker's worst overshoot in ms, and how long each call took):")
    for (label, _, mode, count), runs in results.items():
        loads = f"load {min(l for _, l in runs):.1f}-{max(l for _, l in runs):.1f}"
        if mode == "churn":
            late = {key: sum(r["late"][key] for r, _ in runs) for key in runs[0][0]["late"]}
            blocked = {kind: [v for r, _ in runs for v in r["blocked"][kind]] for kind in CALLS["churn"]}
            took = {kind: [v for r, _ in runs for v in r["took"][kind]] for kind in CALLS["churn"]}
            calls = ", ".join(f"{kind} {span(blocked[kind])} (took {span(took[kind])})" for kind in CALLS["churn"])
            print(f"  {label}churn  host objects {count:>8}: late > 40 ms {late['near_late']} of {late['near_talking']} "
                  f"near a create, start or stop, {late['other_late']} of {late['other_talking']} elsewhere; worst "
                  f"{span([r['worst_ms'] for r, _ in runs])} ms; holes {sum(r['holes'] for r, _ in runs)}; "
                  f"{sum(r['full_gc'][0] for r, _ in runs)} full collections (longest "
                  f"{max(r['full_gc'][1] for r, _ in runs):.0f} ms); loop "
                  f"blocked during {calls}; {loads}", flush=True)
            continue
        samples = [s for r, _ in runs for s in r]
        parts = [f"{kind} {span([s[kind][0] for s in samples])}"
                 + ("" if kind == "quiet" else f" (took {span([s[kind][1] for s in samples])})")
                 for kind in ("quiet",) + CALLS[mode]]
        print(f"  {label}{mode:6} host objects {count:>8}: {'; '.join(parts)}; {len(samples)} cycles; {loads}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
