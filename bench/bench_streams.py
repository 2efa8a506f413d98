#!/usr/bin/env python3
"""How many real-time avatars one process serves, and how many a machine serves, as
pass rates over repeated trials.

N AsyncVelatrix runtimes run in one process on one event loop. Each is fed speech at
real-time pace (20 ms pieces with up to +-10 ms of jitter; utterances of about 3 s, each
ended by flush(), with short pauses between them) and taken by a renderer on a fixed
25 fps clock that never catches up by taking faster (tools/realtime_host.py). A stream
is real-time when, after a warm-up, it has no idle frame inside an utterance, at least
99 % of its talking frames come within 20 ms of their slot, and every utterance that
ended came out whole: the samples of its talking frames are the samples pushed, in
order, then only the silence that pads its last frame. A trial passes when every
stream of every process is real-time.

Results are not monotonic in N (a trial at N may fail where one at N + 2 passes), so
nothing is bisected: every N asked for runs --trials times (at least 3), its pass rate
is reported, and "largest N" is the largest N that passed every one of its trials.

Two modes:
- search (default): for each frame size, one process and then --procs processes at
  once, every N of --ns (streams per process) --trials times;
- cells (--cells): fixed cells such as "1x16@1280x720,8x5@1280x720,1x20@512x512"
  (processes x streams @ size), each --trials times.
With --trees A,B the trials of each N or cell alternate between built trees (see
bench/tree.py), so that two builds are compared in the same runs.

With --churn, sessions end and start while others talk, as callers hang up and arrive:
each stream is a chain of sessions, each of which speaks one or two utterances of 1.5 to
3.5 s, calls `await stop()` as soon as its renderer has taken the last one's marker,
while the other streams still render, and is replaced by a new session made with `await
AsyncVelatrix.create()` (while at least 2 s of the trial are left). The first sessions'
speech starts up to 2 s apart, so that the ends spread out. Every session's frames are
judged as the others' are, from its own renderer's start, and a stream's verdict takes
in the frames of all its sessions over the measured time; and the line also says where
the talking frames more than 40 ms late fell: within 200 ms after another session's
create, start (`await start()` and its first frame) or stop, or elsewhere, with the
creates' and stops' durations. The pass criteria are the same; every trial also counts
as clean or not: no talking frame more than 40 ms late and no hole.

Every trial prints: pass or fail, the worst stream's share of on-time frames, holes,
late talking frames, the worst lateness, talking frames more than 40 ms late, streams
whose audio was not whole, the CPU per picture in ms, the time its threads waited for a
core per picture (runnable, not running), the voluntary context switches per picture
(each one a thread that went to sleep: for the GIL, a lock, a queue or input; the
measure of hand-offs), also by kind of thread, how late at most the event loop woke a
renderer for its slot (the renderer keeps its clock), the longest pause of the cyclic
garbage collector, and the load average (1 minute) when it ended; a cell also gets
get_blended_frame's CPU per frame alone, measured in the same child before its streams
start (1280 x 720 only), as the calling thread's CPU time, with the CPU of the process's
other threads meanwhile beside it (helper threads, and anything else that ran).

Every trial runs in a child interpreter of its own, so that peaks and threads of one
trial do not carry over to the next. The runtime settings come from the environment as
a host's would (DECODER_THREADS=1 is what README advises for many streams);
--idle-timeout sets set_idle_timeout.

    python3 bench/bench_streams.py [--seconds 8] [--trials 3] [--ns 4,8,12,16,20,24]
        [--sizes 1280x720,512x512] [--procs 8] [--only one|many] [--jitter-ms 10]
        [--cells 1x16@1280x720,...] [--trees /path/a,/path/b] [--churn]

Sessions that end and start while others talk (8 streams at 512 x 512, ten-second trials):

    DECODER_THREADS=1 python3 bench/bench_streams.py --churn --cells 1x8@512x512 --seconds 8 --trials 5

Another built tree: VELATRIX_TREE=/path/to/tree, or PYTHONPATH=/path/to/tree/src.
"""
from __future__ import annotations

import argparse
import asyncio
import gc
import itertools
import json
import math
import os
import resource
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import tree
from sessions import AFTER_S, FPS, LATE_S, Windows, consume, feed, raise_failure, speech_over, started, whole

MIN_TRIALS = 3
WARMUP_S = 2.0
LEAD_S = 0.2  # a new session's idle frames before its speech starts, as a caller's greeting
MIN_LIFE_S = 2.0  # a session is only begun with this long left of the trial


# --- one trial, in a child interpreter -------------------------------------------------

def blend_alone_ms(rt, frames: int = 40):
    """CPU ms of one get_blended_frame of the runtime's first lip-synced video, before
    the streams start: (on the calling thread, on the process's other threads meanwhile).
    The second is what helper threads (a decoder's, the pixel library's) did for it plus
    whatever else ran, which with the producers not yet started is next to nothing.
    None when the model's insides are not where this looks for them."""
    try:
        core = rt.generator._generator
        name, store = next((n, s) for n, s in core._framiq.items() if s.has_lip_sync)
        clusters = core._audio_features.num_clusters
        count = min(frames, store.num_frames)
        me = threading.get_native_id()
        for _ in range(2):  # the first pass fills the caches the streams find filled
            store._original_frame_reader.seek_to_start()
            others0, own0 = run_ns(exclude=me), time.thread_time_ns()
            kept = [store.get_blended_frame(i, i % clusters, clusters) for i in range(count)]
            own, others = time.thread_time_ns() - own0, run_ns(exclude=me) - others0
        store._original_frame_reader.seek_to_start()
        return own / 1e6 / max(1, len(kept)), others / 1e6 / max(1, len(kept))
    except (AttributeError, StopIteration, TypeError, KeyError):
        return None


def run_ns(exclude: int) -> int:
    """ns on a core of this process's threads but one, summed (their schedstat)."""
    total = 0
    for task in Path("/proc/self/task").iterdir():
        if int(task.name) == exclude:
            continue
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except (OSError, IndexError, ValueError):  # the thread ended meanwhile
            continue
    return total


async def trial(model: str, n: int, seconds: float, idle_timeout, jitter_ms: float, churn: bool = False) -> dict:
    """The verdicts of n streams, with the measured time's CPU and context switches. With
    `churn`, each stream is a chain of sessions: one stops as soon as its speech is over
    and a new one is created in its place, while the other streams render."""
    from realtime_host import Verdict, judge
    from sample_model.calibration import synth_speech
    from stream_audio import pcm16
    from velatrix.corvane import AsyncVelatrix

    loop = asyncio.get_running_loop()
    runtimes = [await AsyncVelatrix.create(model_path=model) for _ in range(n)]
    if idle_timeout is not None:
        for rt in runtimes:
            rt.set_idle_timeout(idle_timeout)
    blend_ms = blend_alone_ms(runtimes[0]) if "1280x720" in model else None
    speech = pcm16(synth_speech(5, 30.0)).tobytes()
    sessions: list = []  # (session, Renderer, pushed, heard) of every session
    alive = set(runtimes)
    windows = Windows()
    pauses = Pauses()
    gc.callbacks.append(pauses.on_gc)
    try:
        for rt in runtimes:
            await started(rt)
        start = loop.time() + 0.1
        until = start + WARMUP_S + seconds
        pauses.since, pauses.until = start + WARMUP_S, until
        measured = asyncio.create_task(usage_after(start + WARMUP_S, until))
        if churn:
            opened = lambda: AsyncVelatrix.create(model_path=model)  # noqa: E731
            await asyncio.gather(*(churn_slot(i, rt, opened, speech, start, until, jitter_ms, idle_timeout, pauses,
                                              windows, alive, sessions) for i, rt in enumerate(runtimes)))
        else:
            pushed = [[] for _ in runtimes]
            heard = [[] for _ in runtimes]
            feeders = [asyncio.create_task(feed(rt, speech, 37 * i, until, jitter_ms, pushed[i]))
                       for i, rt in enumerate(runtimes)]
            renderers = await asyncio.gather(*(consume(rt, start, until, heard[i], pauses)
                                               for i, rt in enumerate(runtimes)))
            for feeder in feeders:
                feeder.cancel()
            await asyncio.gather(*feeders, return_exceptions=True)
            sessions = [(i, *session) for i, session in enumerate(zip(renderers, pushed, heard))]
        usage = await measured
    finally:
        gc.callbacks.remove(pauses.on_gc)
        for rt in list(alive):
            await rt.stop()
    since = start + WARMUP_S
    # The pictures taken in the measured time (the verdicts count only those).
    verdicts = [judge(renderer.taken, since=since) for _, renderer, _, _ in sessions]
    if churn:  # a stream's verdict takes in the frames of all its sessions
        verdicts = [Verdict(*(sum(getattr(v, key) for v in group) for key in ("talking", "late", "holes")),
                            max(v.worst_ms for v in group), sum(v.pictures for v in group))
                    for group in ([v for (who, *_), v in zip(sessions, verdicts) if who[0] == i] for i in range(n))]
    pictures = sum(v.pictures for v in verdicts)
    broken = sum(not whole(p, h) for _, _, p, h in sessions)
    late = windows.sort_late([(who, renderer) for who, renderer, _, _ in sessions], since)
    return {"real_time": all(v.real_time for v in verdicts) and broken == 0,
            "share": min(v.on_time for v in verdicts), "holes": sum(v.holes for v in verdicts),
            "late": sum(v.late for v in verdicts), "talking": sum(v.talking for v in verdicts),
            "worst_ms": max(v.worst_ms for v in verdicts), "not_whole": broken,
            "utterances": sum(len(h) for _, _, _, h in sessions), "pictures": pictures, "cores": usage["cores"],
            "cpu_ms": 1000 * usage["cpu"] / max(1, pictures), "switches": usage["switches"] / max(1, pictures),
            "kinds": {kind: count / max(1, pictures) for kind, count in usage["kinds"].items()},
            "core_wait_ms": 1000 * usage["core_wait"] / max(1, pictures),
            "loop_lag_ms": pauses.loop_lag_ms, "gc_ms": pauses.gc_ms, "gc_full": pauses.gc_full,
            "blend_ms": blend_ms, "peak_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
            "sessions": len(sessions), "late40": late["near_late"] + late["other_late"], "by_window": late,
            "create_ms": windows.durations_ms("create"), "stop_ms": windows.durations_ms("stop")}


async def churn_slot(i: int, rt, opened, speech: bytes, start: float, until: float, jitter_ms: float, idle_timeout,
                     pauses: "Pauses", windows: Windows, alive: set, sessions: list) -> None:
    """Sessions one after another in one stream, as callers hang up and arrive: each
    speaks one or two utterances of 1.5 to 3.5 s and, once its renderer has taken the
    last one's marker, calls `await stop()` while the other streams render; a new one is
    then made with `opened()` (`await AsyncVelatrix.create()`) while there is time left
    for it to speak. The first sessions' speech starts up to 2 s apart, so that their
    ends spread out. `sessions` gets (session, Renderer, pushed, heard) of each."""
    import numpy as np

    loop = asyncio.get_running_loop()
    rng = np.random.default_rng(1000 + i)
    lead = rng.uniform(0.0, 2.0)
    for k in itertools.count():
        who = (i, k)
        lengths = [int(rng.integers(75, 176)) for _ in range(int(rng.integers(1, 3)))]
        pushed, heard = [], []
        feeder = asyncio.create_task(feed(rt, speech, 37 * i + 101 * k, until, jitter_ms, pushed, lengths, lead))
        try:
            renderer = await consume(rt, start, until, heard, pauses, speech_over(feeder, pushed, heard))
            raise_failure(feeder)
        finally:
            feeder.cancel()
            await asyncio.gather(feeder, return_exceptions=True)
        sessions.append((who, renderer, pushed, heard))
        if renderer.due() >= until:  # the trial's end: stopped with the others after it
            return
        await windows.timed("stop", who, rt.stop())
        alive.discard(rt)
        if loop.time() >= until - MIN_LIFE_S:
            return
        rt = await windows.timed("create", (i, k + 1), opened())
        alive.add(rt)
        if idle_timeout is not None:
            rt.set_idle_timeout(idle_timeout)
        await windows.timed("start", (i, k + 1), started(rt))
        start, lead = loop.time(), LEAD_S


# Which kind of thread a thread is, by its Python name (threads Python did not start are
# the libraries' own: decoders, inference, the file reader).
THREAD_KINDS = (("velatrix-frame-producer", "producers"), ("velatrix-frame-wait", "frame waits"),
                ("MainThread", "event loop"), ("asyncio", "executor"), ("ThreadPoolExecutor", "executor"))


def by_thread() -> dict:
    """(voluntary context switches, ns spent runnable but waiting for a core) of each
    live thread of this process, by thread id."""
    counts = {}
    for task in Path("/proc/self/task").iterdir():
        try:
            status = (task / "status").read_text().splitlines()
            waited = int((task / "schedstat").read_text().split()[1])
        except (OSError, IndexError, ValueError):  # the thread ended meanwhile
            continue
        switches = next((int(line.split()[1]) for line in status if line.startswith("voluntary_ctxt_switches:")), 0)
        counts[int(task.name)] = (switches, waited)
    return counts


def kind_of(tid: int, names: dict) -> str:
    name = names.get(tid)
    if name is None:
        return "native"
    return next((kind for prefix, kind in THREAD_KINDS if name.startswith(prefix)), "other")


class Pauses:
    """The longest stalls of this process's own making in the measured time: how late the
    event loop woke the renderer for its slots, and the cyclic garbage collector's
    pauses, which stop every thread that wants the GIL."""

    def __init__(self) -> None:
        # The measured time, on the event loop's clock (the default loop's is time.monotonic).
        self.since = self.until = math.inf
        self.loop_lag_ms = 0.0
        self.gc_ms = 0.0
        self.gc_full = 0
        self._gc_began = 0.0

    def renderer_woke(self, due: float, now: float) -> None:
        if self.since <= due < self.until:
            self.loop_lag_ms = max(self.loop_lag_ms, 1000 * (now - due))

    def on_gc(self, phase: str, info: dict) -> None:
        if phase == "start":
            self._gc_began = time.perf_counter()
        elif self.since <= time.monotonic() < self.until:  # on any thread
            self.gc_ms = max(self.gc_ms, 1000 * (time.perf_counter() - self._gc_began))
            self.gc_full += info["generation"] == 2


async def usage_after(begin: float, end: float) -> dict:
    """This process's CPU seconds, cores, voluntary context switches (also by kind of
    thread) and seconds its threads waited for a core, between two event-loop times."""
    loop = asyncio.get_running_loop()
    await asyncio.sleep(max(0.0, begin - loop.time()))
    cpu0, wall0 = time.process_time(), time.perf_counter()
    switches0 = resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw
    threads0 = by_thread()
    await asyncio.sleep(max(0.0, end - loop.time()))
    cpu = time.process_time() - cpu0
    names = {t.native_id: t.name for t in threading.enumerate()}
    kinds: dict = {}
    core_wait_ns = 0
    for tid, (count, waited) in by_thread().items():
        kind = kind_of(tid, names)
        before = threads0.get(tid, (0, 0))
        kinds[kind] = kinds.get(kind, 0) + count - before[0]
        core_wait_ns += waited - before[1]
    return {"cpu": cpu, "cores": cpu / max(1e-9, time.perf_counter() - wall0),
            "switches": resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw - switches0, "kinds": kinds,
            "core_wait": core_wait_ns / 1e9}


def child_main(args) -> int:
    from loguru import logger

    logger.remove()
    logger.add(sys.stderr, level="ERROR")
    tree.describe()  # raises unless velatrix comes from the tree asked for
    result = asyncio.run(trial(args.model, args.trial, args.seconds, args.idle_timeout, args.jitter_ms, args.churn))
    print(json.dumps(result), flush=True)
    return 0


# --- the trials, in the parent ----------------------------------------------------------

def run_trials(model: Path, n: int, procs: int, args, tree_path) -> list:
    """Starts `procs` children of n streams each at once; their results."""
    cmd = [sys.executable, __file__, "--trial", str(n), "--model", str(model),
           "--seconds", str(args.seconds), "--jitter-ms", str(args.jitter_ms)]
    if args.idle_timeout is not None:
        cmd += ["--idle-timeout", str(args.idle_timeout)]
    if args.churn:
        cmd.append("--churn")
    # The child finds its tree as tree.py does, from VELATRIX_TREE, and checks that it
    # imported that tree's package.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(tree.PATHS), VELATRIX_TREE=str(tree_path or tree.TREE))
    children = [subprocess.Popen(cmd, stdout=subprocess.PIPE, env=env, text=True) for _ in range(procs)]
    results = []
    for child in children:
        out, _ = child.communicate(timeout=600)
        if child.returncode != 0:
            raise RuntimeError(f"trial of {n} streams failed with exit code {child.returncode}")
        results.append(json.loads(out.strip().splitlines()[-1]))
    return results


def one_trial(label: str, model: Path, n: int, procs: int, args, tree_path) -> dict:
    """One trial of `procs` processes of n streams; prints its line, returns its summary."""
    results = run_trials(model, n, procs, args, tree_path)
    load = os.getloadavg()[0]
    ok = all(r["real_time"] for r in results)
    pictures = sum(r["pictures"] for r in results)
    late, talking = sum(r["late"] for r in results), sum(r["talking"] for r in results)

    def per_picture(key: str) -> float:  # over all processes' pictures
        return sum(r[key] * r["pictures"] for r in results) / max(1, pictures)

    cpu_ms, switches, core_wait = per_picture("cpu_ms"), per_picture("switches"), per_picture("core_wait_ms")
    blends = [r["blend_ms"] for r in results if r.get("blend_ms") is not None]
    blend = (f", get_blended_frame alone {sum(b[0] for b in blends) / len(blends):.2f} ms on its thread "
             f"(+{sum(b[1] for b in blends) / len(blends):.2f} ms on the others)") if blends else ""
    kinds: dict = {}
    for r in results:
        for kind, count in r["kinds"].items():
            kinds[kind] = kinds.get(kind, 0) + count * r["pictures"]
    by_kind = ", ".join(f"{kind} {count / max(1, pictures):.1f}" for kind, count in sorted(kinds.items()))
    late40, holes = sum(r["late40"] for r in results), sum(r["holes"] for r in results)
    print(f"    {label} {procs} x N={n:3d}: {'pass' if ok else 'FAIL'}; worst stream "
          f"{100 * min(r['share'] for r in results):5.1f} % on time, {sum(r['holes'] for r in results)} holes, "
          f"late {late}/{talking}, worst {max(r['worst_ms'] for r in results):.0f} ms, "
          f"{late40} more than {1000 * LATE_S:.0f} ms late{churned(results)}, "
          f"not whole {sum(r['not_whole'] for r in results)}/{procs * n} "
          f"({sum(r['utterances'] for r in results)} utterances), {sum(r['cores'] for r in results):.2f} cores, "
          f"{cpu_ms:.2f} ms CPU, {core_wait:.2f} ms waiting for a core and {switches:.1f} switches per picture "
          f"({by_kind}){blend}; renderers woken up to "
          f"{max(r['loop_lag_ms'] for r in results):.0f} ms late, GC pause {max(r['gc_ms'] for r in results):.0f} ms "
          f"({sum(r['gc_full'] for r in results)} full); load {load:.1f}",
          flush=True)
    return {"ok": ok, "clean": late40 == 0 and holes == 0, "load": load, "worst_ms": max(r["worst_ms"] for r in results), "cpu_ms": cpu_ms,
            "core_wait_ms": core_wait,
            "switches": switches, "blend_ms": sum(b[0] for b in blends) / len(blends) if blends else None,
            "cores": sum(r["cores"] for r in results), "peak_mib": sum(r["peak_mib"] for r in results)}


def churned(results: list) -> str:
    """What a churn trial adds to its line: where its late frames fell, the sessions, and
    how long their creates and stops took on the event loop (median and worst)."""
    if not any(r["create_ms"] or r["stop_ms"] for r in results):
        return ""
    by = {key: sum(r["by_window"][key] for r in results) for key in results[0]["by_window"]}

    def times(key: str) -> str:
        values = sorted(v for r in results for v in r[key])
        return f"{values[len(values) // 2]:.0f}/{values[-1]:.0f} ms" if values else "none"

    return (f" ({by['near_late']} of {by['near_talking']} within {1000 * AFTER_S:.0f} ms after another "
            f"session's create, start or stop, {by['other_late']} of {by['other_talking']} elsewhere); "
            f"{sum(r['sessions'] for r in results)} sessions, {sum(len(r['create_ms']) for r in results)} creates "
            f"{times('create_ms')} and {sum(len(r['stop_ms']) for r in results)} stops {times('stop_ms')} "
            f"(median/worst)")


def trees(args) -> list:
    """(label, path) of each tree measured; path None is the one tree.py found."""
    if not args.trees:
        return [("", None)]
    return [(f"[{Path(p).name}]", p) for p in args.trees.split(",")]


def span(values, fmt="{:.1f}") -> str:
    values = [v for v in values if v is not None]
    if not values:
        return "n/a"
    low, high = fmt.format(min(values)), fmt.format(max(values))
    return low if low == high else f"{low}-{high}"


def summarize(label: str, trials: list) -> None:
    passed = sum(t["ok"] for t in trials)
    blend = span([t["blend_ms"] for t in trials], "{:.2f}")
    clean = sum(t["clean"] for t in trials)
    print(f"  {label}: passed {passed} of {len(trials)}, {clean} with no talking frame more than "
          f"{1000 * LATE_S:.0f} ms late and no hole, worst talking frame {span([t['worst_ms'] for t in trials], '{:.0f}')} ms, "
          f"{span([t['cpu_ms'] for t in trials], '{:.2f}')} ms CPU per picture (get_blended_frame alone {blend}), "
          f"{span([t['core_wait_ms'] for t in trials], '{:.2f}')} ms waiting for a core, "
          f"{span([t['switches'] for t in trials])} switches per picture, {span([t['cores'] for t in trials], '{:.2f}')} cores, "
          f"peak {span([t['peak_mib'] for t in trials], '{:.0f}')} MiB, load {span([t['load'] for t in trials])}", flush=True)


def search(model: Path, procs: int, args, size: str) -> None:
    """Every N of --ns, --trials times each (alternating trees); the pass rates and the
    largest N that passed every trial, per tree."""
    ns = sorted({int(v) for v in args.ns.split(",")})
    runs = {(label, n): [] for label, _ in trees(args) for n in ns}
    for n in ns:
        for _ in range(args.trials):
            for label, path in trees(args):
                runs[(label, n)].append(one_trial(label, model, n, procs, args, path))
    for label, _ in trees(args):
        for n in ns:
            summarize(f"{label} {size}, {procs} x {n}".strip(), runs[(label, n)])
        good = [n for n in ns if all(t["ok"] for t in runs[(label, n)])]
        print(f"  {label} {size}, {procs} process(es): largest N that passed all {args.trials} trials: "
              f"{max(good) if good else 'none'}", flush=True)


def cells(args, models) -> None:
    """Each cell --trials times, the trees alternating; pass rates per cell and tree."""
    parsed = []
    for cell in args.cells.split(","):
        shape, size = cell.split("@")
        procs, n = (int(v) for v in shape.split("x"))
        parsed.append((procs, n, size))
    runs = {(label, cell): [] for label, _ in trees(args) for cell in parsed}
    for _ in range(args.trials):
        for cell in parsed:
            for label, path in trees(args):
                procs, n, size = cell
                runs[(label, cell)].append(one_trial(f"{label} {size}", models(size), n, procs, args, path))
    for procs, n, size in parsed:
        for label, _ in trees(args):
            summarize(f"{label} {size}, {procs} x {n}".strip(), runs[(label, (procs, n, size))])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[1])
    parser.add_argument("--seconds", type=float, default=8.0, help="measured time of each trial")
    parser.add_argument("--trials", type=int, default=MIN_TRIALS, help=f"trials of each N or cell (at least {MIN_TRIALS})")
    parser.add_argument("--ns", default="4,8,12,16,20,24", help="streams per process tried, comma-separated")
    parser.add_argument("--sizes", default="1280x720,512x512", help="frame sizes, comma-separated")
    parser.add_argument("--procs", type=int, default=os.cpu_count(), help="processes of the second part")
    parser.add_argument("--only", choices=("one", "many"), help="run only one of the two parts")
    parser.add_argument("--cells", help="fixed cells PROCSxN@WxH, comma-separated, instead of the search")
    parser.add_argument("--trees", help="built trees whose trials alternate, comma-separated")
    parser.add_argument("--idle-timeout", type=float, default=None, help="set_idle_timeout of every runtime")
    parser.add_argument("--jitter-ms", type=float, default=10.0, help="each piece pushed up to this early or late")
    parser.add_argument("--churn", action="store_true",
                        help="each stream's session stops when its speech is over and a new one starts, "
                             "while the others render")
    parser.add_argument("--trial", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--model", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.trial is not None:
        return child_main(args)
    if args.trials < MIN_TRIALS:
        parser.error(f"--trials must be at least {MIN_TRIALS}: one trial per N says little")

    from sample_model import build_sample_model

    cores = os.cpu_count()
    print(f"real-time streams at {FPS} fps: no hole, >= 99 % of talking frames within 20 ms of their "
          f"slot and every utterance's audio whole; pieces +-{args.jitter_ms:g} ms, {cores} cores, "
          f"DECODER_THREADS={os.environ.get('DECODER_THREADS', 'unset')}, idle timeout "
          f"{args.idle_timeout if args.idle_timeout is not None else 'default'}, {args.trials} trials each"
          f"{', sessions ending and starting while the others render' if args.churn else ''}; "
          f"{tree.describe()}; trees {args.trees or 'this one'}", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        built = {}

        def models(size: str) -> Path:
            if size not in built:
                width, height = (int(v) for v in size.split("x"))
                built[size] = Path(tmp) / f"{width}x{height}.imx"
                build_sample_model(built[size], size=(width, height))
            return built[size]

        if args.cells:
            cells(args, models)
            return 0
        for size in args.sizes.split(","):
            if args.only in (None, "one"):
                print(f"  {size}, one process:", flush=True)
                search(models(size), 1, args, size)
            if args.only in (None, "many"):
                print(f"  {size}, {args.procs} processes:", flush=True)
                search(models(size), args.procs, args, size)
    return 0


if __name__ == "__main__":
    sys.exit(main())
