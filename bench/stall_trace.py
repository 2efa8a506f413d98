#!/usr/bin/env python3
"""What a many-streams process was doing when its talking frames came late: one
bench_streams trial at a time under `perf record`, and every window in which a talking
frame came more than --late-ms after its slot cut out of the recording.

The child runs bench_streams' trial as it is, and also keeps, on the event loop's clock
(time.monotonic, which perf's timestamps follow with -k CLOCK_MONOTONIC): every picture
its renderers took (slot, when it came, kind), the collector's pauses, and a probe
thread that asks for the GIL every 2 ms (how late it got it is how long another thread
held it or the probe waited for a core). When no renderer has taken a picture for
--late-ms past a slot, the probe also notes every Python thread's stack.

perf records, for the child's threads only: each switch off a core with its stack and
state (asleep, or put back on the run queue), each wake-up it made, CPU samples with
stacks, page faults, and the calls that map, unmap or advise memory or start a thread;
and, for the whole machine, the switches, the wake-ups, the softirqs and the timer
callbacks. A thread of the parent meanwhile sleeps 5 ms at a time and notes when it
woke (how late another process gets a core) and the time the host stole. Every trial
prints how long the child's wake-ups waited for a core, by what that core was running
(idle, the child's own threads, other work). Per stall window it prints, by kind of
thread, the time running, waiting for a core and asleep, the event loop's states, the
wake-ups that waited, the stacks the threads slept on and ran in, the softirqs and
timer callbacks over 2 ms and the child's memory and thread calls in it, next to the
load average. Frames that came late while the renderers' own wake-up was as late were
ready in time: the event loop that runs the renderers was what came late.

Native frames need the modules' symbols: point VELATRIX_TREE at a build kept unstripped
(see bench/picture_split.py).

    python3 bench/stall_trace.py [--model M.imx] [--size 512x512] [--streams 8]
        [--seconds 10] [--trials 3] [--late-ms 40] [--keep DIR]
"""
from __future__ import annotations

import argparse
import asyncio
import collections
import gc
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import bench_streams
import tree

PROBE_S = 0.002
FPS = 25


# --- the child ------------------------------------------------------------------------

def child_main(args) -> int:
    import realtime_host
    from loguru import logger

    logger.remove()
    logger.add(sys.stderr, level="ERROR")
    log = {"taken": [], "gc": [], "probe": [], "stacks": [], "threads": {}}
    last_take = [time.monotonic()]
    take = realtime_host.Renderer.take

    def logged_take(self, frame, at):
        slot = self.due()
        take(self, frame, at)
        log["taken"].append((id(self), slot, at, realtime_host.kind_of(frame)))
        last_take[0] = at

    realtime_host.Renderer.take = logged_take

    def on_gc(phase, info):
        if phase == "start":
            log["gc"].append([time.monotonic(), None, info["generation"]])
        elif log["gc"]:
            log["gc"][-1][1] = time.monotonic()

    gc.callbacks.append(on_gc)
    stop = threading.Event()

    def probe():
        due = time.monotonic() + PROBE_S
        while not stop.is_set():
            time.sleep(max(0.0, due - time.monotonic()))
            now = time.monotonic()
            log["probe"].append((due, now - due))
            if len(log["probe"]) % 250 == 1:  # threads come and go: their names while they live
                log["threads"].update({t.native_id: t.name for t in threading.enumerate()})
            # A slot (all renderers share one clock) passed without any take.
            if now - last_take[0] > 1 / FPS + args.late_ms / 1000 and len(log["stacks"]) < 200:
                frames = sys._current_frames()
                names = {t.ident: (t.name, t.native_id) for t in threading.enumerate()}
                log["stacks"].append((now, {f"{names.get(i, ('?', 0))[0]}/{names.get(i, ('?', 0))[1]}":
                                            stack_of(f) for i, f in frames.items()}))
            due = max(due + PROBE_S, time.monotonic())

    prober = threading.Thread(target=probe, name="stall-probe", daemon=True)
    prober.start()
    result = asyncio.run(bench_streams.trial(args.model, args.streams, args.seconds, None, args.jitter_ms))
    stop.set()
    prober.join()
    log["result"] = result
    Path(args.log).write_text(json.dumps(log))
    return 0


def stack_of(frame) -> list:
    out = []
    while frame is not None and len(out) < 12:
        out.append(f"{Path(frame.f_code.co_filename).name}:{frame.f_lineno} {frame.f_code.co_name}")
        frame = frame.f_back
    return out


# --- the parent: one trial under perf --------------------------------------------------

PERF_EVENTS = ["-e", "sched:sched_switch", "-e", "sched:sched_wakeup", "-e", "page-faults",
               "-e", "syscalls:sys_enter_madvise", "-e", "syscalls:sys_enter_munmap",
               "-e", "syscalls:sys_enter_mmap", "-e", "syscalls:sys_enter_clone3",
               "-e", "cpu-clock/freq=499/"]


def run_trial(args, workdir: Path, k: int) -> dict:
    log_path = workdir / f"trial{k}.json"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(tree.PATHS), VELATRIX_TREE=str(tree.TREE))
    cmd = [sys.executable, __file__, "--child", "--model", str(args.model), "--streams", str(args.streams),
           "--seconds", str(args.seconds), "--late-ms", str(args.late_ms), "--log", str(log_path),
           "--jitter-ms", str(args.jitter_ms)]
    own = workdir / f"own{k}.data"
    machine = workdir / f"machine{k}.data"
    load0 = tree.load()
    child = subprocess.Popen(cmd, env=env)
    perf = [subprocess.Popen(["perf", "record", "-q", "-k", "CLOCK_MONOTONIC", "-g", "-p", str(child.pid),
                              "-o", str(own), *PERF_EVENTS], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
            subprocess.Popen(["perf", "record", "-q", "-k", "CLOCK_MONOTONIC", "-a", "-m", "1024",
                              "-e", "sched:sched_switch", "-e", "sched:sched_wakeup", "-e", "irq:softirq_entry",
                              "-e", "irq:softirq_exit", "-e", "timer:timer_expire_entry",
                              "-e", "timer:timer_expire_exit", "-e", "timer:hrtimer_expire_entry",
                              "-e", "timer:hrtimer_expire_exit",
                              "-o", str(machine)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    stolen = Steal()
    if child.wait(timeout=600) != 0:
        raise RuntimeError(f"trial child failed with exit code {child.returncode}")
    stolen.stop()
    for p in perf:
        p.send_signal(signal.SIGINT)
        p.wait(timeout=120)
    log = json.loads(log_path.read_text())
    log["load"] = f"{load0} -> {tree.load()}"
    log["steal"] = stolen.samples
    log_path.write_text(json.dumps(log))
    return {"log": log, "own": own, "machine": machine}


class Steal:
    """Samples every 5 ms, on a thread of the parent, the machine's time stolen by its
    host (the steal column of /proc/stat, in ticks) and its idle time, summed over the
    cores: a stall of the whole machine that no thread of it caused shows as steal."""

    def __init__(self) -> None:
        self.samples = []
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._done.wait(0.005):
            fields = Path("/proc/stat").read_text().split("\n", 1)[0].split()
            self.samples.append((time.monotonic(), int(fields[8]), int(fields[4])))

    def stop(self) -> None:
        self._done.set()
        self._thread.join()


# --- reading the recording --------------------------------------------------------------

HEAD = re.compile(r"^\s*(\S.*?)\s+(\d+)\s+(\d+\.\d+):\s+(?:\d+\s+)?(\S+):(?:\s+(.*))?$")
SWITCH = re.compile(r"prev_comm=.*? prev_pid=(\d+) .*?prev_state=(\S+) ==> next_comm=.*? next_pid=(\d+)")
WAKE = re.compile(r"comm=.*? pid=(\d+) ")


def events(path: Path, own_pid: int):
    """(time, tid, event name, text, stack) of a recording, in order."""
    out = subprocess.run(["perf", "script", "-i", str(path), "-F", "comm,tid,time,event,trace,ip,sym,dso",
                          "--ns"], capture_output=True, text=True, timeout=900).stdout
    record = None
    for line in out.splitlines():
        match = HEAD.match(line)
        if match:
            if record:
                yield record
            record = (float(match[3]), int(match[2]), match[4], match[5] or "", [])
        elif line.strip() and record:
            parts = line.split(None, 1)
            record[4].append(parts[1] if len(parts) > 1 else parts[0])
    if record:
        yield record


MACHINE = re.compile(r"^\s*\[(\d+)\]\s+(\d+\.\d+):\s+(\S+):\s*(.*)$")


def machine_events(path: Path) -> list:
    """(time, cpu, event name, text) of the machine-wide recording, in order."""
    out = subprocess.run(["perf", "script", "-i", str(path), "-F", "cpu,time,event,trace", "--ns"],
                         capture_output=True, text=True, timeout=900).stdout
    return [(float(m[2]), int(m[1]), m[3], m[4]) for m in map(MACHINE.match, out.splitlines()) if m]


def softirqs(begin: float, end: float, machine: list) -> str:
    """ms spent in softirqs inside the window, by vector, then each softirq and timer
    callback over 2 ms (core, start in ms into the window, ms, what)."""
    entered, spent, long = {}, collections.Counter(), []
    for t, cpu, name, text in machine:
        kind_ = name.split(":")[-1]
        if kind_ in ("softirq_entry", "timer_expire_entry", "hrtimer_expire_entry"):
            what = re.search(r"(?:action|function)=(\S+)", text)
            entered[(cpu, kind_.split("_")[0])] = (t, what[1] if what else "?")
        elif kind_ in ("softirq_exit", "timer_expire_exit", "hrtimer_expire_exit"):
            began = entered.pop((cpu, kind_.split("_")[0]), None)
            if not began:
                continue
            lo, hi = max(began[0], begin), min(t, end)
            if hi <= lo:
                continue
            if kind_ == "softirq_exit":
                spent[began[1]] += hi - lo
            if t - began[0] > 0.002:
                long.append(f"[{cpu}] {1000 * (began[0] - begin):.0f} +{1000 * (t - began[0]):.1f} {began[1]}")
    return (", ".join(f"{v} {1000 * spent[v]:.1f} ms" for v, _ in spent.most_common())
            + "; over 2 ms: " + (", ".join(long) or "none"))


def activity(begin: float, end: float, machine: list) -> str:
    """Context switches per core inside the window, any process's."""
    counts = collections.Counter(cpu for t, cpu, name, _ in machine if name == "sched:sched_switch" and begin <= t <= end)
    return " ".join(f"{cpu}:{counts[cpu]}" for cpu in range(os.cpu_count() or 1))


WAKE_TARGET = re.compile(r"pid=(\d+) .*target_cpu=(\d+)")


def wake_delays(machine: list, tids: set) -> list:
    """(woken at, ms until it ran, tid, what its core was running when it was woken:
    "idle", "ours" or "other") of every wake-up of the child's threads."""
    current, pending, out = {}, {}, []
    for t, cpu, name, text in machine:
        if name == "sched:sched_wakeup":
            woken = WAKE_TARGET.search(text)
            if woken and int(woken[1]) in tids:
                core = int(woken[2])
                pending[int(woken[1])] = (t, current.get(core, -1))
        elif name == "sched:sched_switch":
            sw = SWITCH.search(text)
            if not sw:
                continue
            nxt = int(sw[3])
            current[cpu] = nxt
            if nxt in pending:
                t0, there = pending.pop(nxt)
                where = "idle" if there == 0 else "ours" if there in tids else "other" if there > 0 else "?"
                out.append((t0, 1000 * (t - t0), nxt, where))
    return out


def delay_summary(delays: list) -> str:
    parts = []
    for where in ("idle", "ours", "other"):
        ms = sorted(d for _, d, _, w in delays if w == where)
        if ms:
            parts.append(f"onto a core running {where}: {len(ms)}, p99 {ms[int(0.99 * len(ms))]:.1f} ms, "
                         f"max {ms[-1]:.1f} ms")
    return "; ".join(parts)


def kind(name: str | None) -> str:
    """The kind of a thread of the child by its Python name, as bench_streams counts them."""
    if name is None:
        return "native"
    if name.startswith("stall-probe"):
        return "probe"
    return next((label for prefix, label in bench_streams.THREAD_KINDS if name.startswith(prefix)), "other")


def short(stack: list, depth: int = 7) -> str:
    frames = [re.sub(r"\+0x[0-9a-f]+", "", s.split(" (")[0]) for s in stack]
    frames = [f for f in frames if f and not f.startswith("[unknown]")]
    return " < ".join(frames[:depth]) or "?"


def windows(log: dict, late_ms: float) -> list:
    """The stall windows: (from the earliest slot, to the latest arrival) of talking
    frames more than late_ms after their slot, merged when they overlap."""
    spans = sorted((slot, at) for _, slot, at, k in log["taken"] if k == "talking" and at - slot > late_ms / 1000)
    merged = []
    for slot, at in spans:
        if merged and slot <= merged[-1][1] + 0.01:
            merged[-1][1] = max(merged[-1][1], at)
        else:
            merged.append([slot, at])
    return merged


def report(trial: dict, args) -> None:
    log = trial["log"]
    names = {int(t): n for t, n in log["threads"].items() if t.isdigit()}
    result = log["result"]
    sleeps = [b[0] - a[0] for a, b in zip(log["steal"], log["steal"][1:])]
    machine = machine_events(trial["machine"])
    delays = wake_delays(machine, set(names))
    print(f"trial: late {result['late']}/{result['talking']}, worst {result['worst_ms']:.0f} ms, "
          f"loop woke renderers up to {result['loop_lag_ms']:.0f} ms late; another process's 5 ms sleeps "
          f"came back up to {1000 * max(sleeps, default=0):.0f} ms apart; the child's wake-ups ran "
          f"{delay_summary(delays)}; load {log['load']}", flush=True)
    spans = windows(log, args.late_ms)
    if not spans:
        return
    own = list(events(trial["own"], 0))
    tids = {e[1] for e in own}
    for begin, end in spans:
        begin -= 0.005
        print(f"  stall {1000 * (end - begin):.0f} ms (probe's worst GIL wait in it "
              f"{1000 * max((lag for due, lag in log['probe'] if begin <= due <= end), default=0):.1f} ms; "
              f"GC in it: {[(round(1000 * (b2 - b1), 1), g) for b1, b2, g in log['gc'] if b2 and b1 < end and b2 > begin]})")
        steal = [(t, st) for t, st, _ in log["steal"] if begin - 0.01 <= t <= end + 0.03]
        gap = max((b[0] - a[0] for a, b in zip(steal, steal[1:])), default=0.0)
        print(f"    host's steal around it: {steal[-1][1] - steal[0][1] if steal else '?'} ticks of 10 ms "
              f"over the cores; another process's 5 ms sleeps came back up to {1000 * gap:.0f} ms apart; "
              f"softirqs: {softirqs(begin, end, machine)}")
        print(f"    switches per core in it (any process): {activity(begin, end, machine)}")
        state_times(begin, end, machine, tids, names)
        late_wakes = [f"{kind(names.get(tid))} {1000 * (t - begin):.0f}+{ms:.1f} ({where})"
                      for t, ms, tid, where in delays if begin <= t <= end and ms > 2]
        print(f"    wake-ups that waited over 2 ms for a core (ms into the window + ms, what the core ran): "
              f"{', '.join(late_wakes) or 'none'}")
        inside = [e for e in own if begin <= e[0] <= end]
        counts = collections.Counter(e[2] for e in inside)
        print(f"    events: {dict(counts)}")
        sleeps = collections.Counter()
        runs = collections.Counter()
        for t, tid, name, text, stack in inside:
            if name == "sched:sched_switch":
                sw = SWITCH.search(text)
                state = sw[2] if sw else "?"
                sleeps[(kind(names.get(tid)), state, short(stack))] += 1
            elif name.startswith("cpu-clock"):
                runs[(kind(names.get(tid)), short(stack, 9))] += 1
        print("    switches off a core (kind, state, stack) x count:")
        for (k, state, s), n in sleeps.most_common(12):
            print(f"      {n:3d} {k} [{state}] {s}")
        print("    CPU samples (kind, stack) x count:")
        for (k, s), n in runs.most_common(10):
            print(f"      {n:3d} {k} {s}")
        for (t, stacks) in log["stacks"]:
            if begin <= t <= end + 0.05:
                print(f"    Python stacks at {1000 * (t - begin):.0f} ms into the window:")
                for thread, frames in sorted(stacks.items()):
                    print(f"      {thread}: {' < '.join(frames[:5])}")
                break


def state_times(begin: float, end: float, machine: list, tids: set, names: dict) -> None:
    """Per kind of thread: ms running, runnable (waiting for a core) and asleep."""
    state = {}  # tid -> (state, since)
    totals = collections.defaultdict(lambda: collections.Counter())

    loop_spans = []  # the event loop's states over the window, as (state, ms)

    def account(tid, until):
        s, since = state.get(tid, ("?", begin))
        lo, hi = max(since, begin), min(until, end)
        if hi > lo:
            totals[kind(names.get(tid))][s] += hi - lo
            if kind(names.get(tid)) == "event loop" and hi - lo > 0.002:
                loop_spans.append(f"{s} {1000 * (lo - begin):.0f}-{1000 * (hi - begin):.0f}")

    for t, _, name, text in machine:
        if t > end:
            break
        if name == "sched:sched_wakeup":
            woken = WAKE.search(text)
            tid = int(woken[1]) if woken else 0
            if tid in tids and state.get(tid, ("?",))[0] != "running":
                account(tid, t)
                state[tid] = ("runnable", t)
            continue
        sw = SWITCH.search(text)
        if not sw:
            continue
        prev, prev_state, nxt = int(sw[1]), sw[2], int(sw[3])
        if prev in tids:
            account(prev, t)
            state[prev] = ("runnable" if prev_state.startswith("R") else "asleep", t)
        if nxt in tids:
            account(nxt, t)
            state[nxt] = ("running", t)
    for tid in list(state):
        account(tid, end)
    for k, c in sorted(totals.items()):
        print(f"    {k:11s}: " + ", ".join(f"{s} {1000 * v:.1f} ms" for s, v in sorted(c.items())))
    print(f"    event loop, ms into the window (over 2 ms): {'; '.join(loop_spans)}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model")
    parser.add_argument("--size", default="512x512")
    parser.add_argument("--streams", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--trials", type=int, default=3)
    parser.add_argument("--late-ms", type=float, default=40.0)
    parser.add_argument("--jitter-ms", type=float, default=10.0)
    parser.add_argument("--keep", help="directory that keeps the recordings")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--log", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child_main(args)
    print(f"{args.streams} streams at {args.size}, {args.seconds:g} s, stalls over {args.late_ms:g} ms; "
          f"DECODER_THREADS={os.environ.get('DECODER_THREADS', 'unset')}; {tree.describe()}", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        workdir = Path(args.keep or tmp)
        workdir.mkdir(parents=True, exist_ok=True)
        if not args.model:
            from sample_model import build_sample_model

            width, height = (int(v) for v in args.size.split("x"))
            args.model = workdir / f"{args.size}.imx"
            build_sample_model(args.model, size=(width, height))
        for k in range(args.trials):
            report(run_trial(args, workdir, k), args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
