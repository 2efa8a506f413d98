#!/usr/bin/env python3
"""Where a picture's CPU goes, by stage, in a many-streams process: one bench_streams
trial (N AsyncVelatrix streams in one process, speech at real-time pace) sampled by
`perf record` with stacks (DWARF unwinding, so the libraries' frames are seen through)
while its streams run, each sample given to the stage it serves:

- recorded frame: the video decoder (FFmpeg's codec and container libraries) and the
  colour conversion (libswscale);
- lip patch: its image decode (OpenCV's codecs under the patch reader), and the patch
  reader's own copy and paste;
- blend: the frame store's blend and what it calls (the mask's JPEG decode among it);
- mel (the `_dsp` module) and the audio encoder (ONNX Runtime);
- Python and bindings: the interpreter and the modules' own glue. A second sampler
  (py-spy, Python frames of the thread holding the GIL) splits this share by Python
  file: the video graph's planning (video_graph.py), the audio batcher and mel glue
  (audio.py), the event loop and the renderers (asyncio, the bench), and the rest.
Each stage's time in the kernel (faults, system calls: samples whose innermost frame is
the kernel's) is counted with the stage that made it and also shown beside it.

The modules must keep their symbols for the stacks to name them: build a copy with
CMAKE_STRIP=/bin/true (same flags otherwise) and point VELATRIX_TREE at it, e.g.

    cmake -S . -B /tmp/b -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_STRIP=/bin/true \\
        -DVELATRIX_OUTPUT_DIR=/tmp/t/src ...; cp -r src/velatrix/*.py ... /tmp/t/src
    VELATRIX_TREE=/tmp/t DECODER_THREADS=1 python3 bench/picture_split.py --model M.imx [--streams 8]
        [--seconds 8]
"""
from __future__ import annotations

import argparse
import collections
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import tree

SETUP_S = 5.0  # runtimes made, the blend alone measured, the warm-up begun


def stage(frames: list) -> str:
    """The stage of one sample, from its (symbol, library) frames, leaf first."""
    libs = [lib for _, lib in frames]

    def any_lib(*prefixes) -> bool:
        return any(lib.startswith(prefixes) for lib in libs)

    if not frames:
        return "unknown"
    if any_lib("onnxruntime"):
        return "audio encoder"
    if any_lib("_dsp"):
        return "mel"
    if any_lib("tessaro"):
        return "lip patch: decode" if any_lib("libwebp", "libjpeg", "libpng", "libopencv_imgcodecs") \
            else "lip patch: copy and paste"
    if any_lib("libavcodec", "libavformat", "libavutil"):
        return "recorded frame: decode"
    if any_lib("libswscale"):
        return "recorded frame: colour conversion"
    # libturbojpeg is the frame store's own JPEG decoder (a frame's mask); its SIMD code
    # has no unwind tables, so its stacks often end there.
    if any_lib("libturbojpeg") or (any_lib("framiq", "_imaging", "libopencv")
                                   and not libs[0].startswith(("libpython", "_multiarray", "python"))):
        return "blend"
    return "Python and bindings"


def samples(perf_script: str):
    """The frames of each sample of `perf script -F ip,sym,dso` output (one sample's
    stack per block, blocks apart by an empty line)."""
    current = []
    for line in perf_script.splitlines():
        match = re.match(r"\s*[0-9a-f]+\s+(.*)\s+\((.*)\)\s*$", line)
        if match:
            current.append([match[1], Path(match[2]).name])
        elif not line.strip() and current:
            yield current
            current = []
    if current:
        yield current


def own_library(frames: list) -> list:
    """An inlined frame belongs to the library of the frame it was inlined into."""
    for i, frame in enumerate(frames):
        if frame[1] == "inlined":
            frame[1] = next((f[1] for f in frames[i + 1:] if f[1] != "inlined"), "?")
    return frames


# Checked in this order over the whole Python stack: a producer thread's stack begins in
# threading.py, and a queue's wait ends in it.
PY_GROUPS = (("video_graph.py", "graph planning"), ("audio.py", "audio batcher and mel glue"),
             ("queue.py", "queue puts and takes"), ("asyncio", "event loop and renderers"),
             ("bench_streams.py", "event loop and renderers"), ("realtime_host.py", "event loop and renderers"),
             ("threading.py", "frame loop's native glue"))


def python_split(raw: str) -> collections.Counter:
    """py-spy's collapsed stacks (GIL holder only) by the first group their Python frames
    fall in."""
    counts = collections.Counter()
    for line in raw.splitlines():
        stack, _, n = line.rpartition(" ")
        if stack:
            group = next((g for f, g in PY_GROUPS if f in stack), "other Python")
            counts[group] += int(n)
    return counts


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model", required=True)
    parser.add_argument("--streams", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=8.0)
    parser.add_argument("--rate", type=int, default=250, help="samples per second per core")
    args = parser.parse_args()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(tree.PATHS), VELATRIX_TREE=str(tree.TREE))
    cmd = [sys.executable, str(Path(__file__).with_name("bench_streams.py")), "--trial", str(args.streams),
           "--model", args.model, "--seconds", str(args.seconds + SETUP_S), "--jitter-ms", "10"]
    load0 = tree.load()
    with tempfile.TemporaryDirectory() as tmp:
        data, raw = Path(tmp) / "perf.data", Path(tmp) / "pyspy.txt"
        child = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, text=True)
        time.sleep(SETUP_S)
        spy = subprocess.Popen(["py-spy", "record", "--pid", str(child.pid), "--gil", "--nonblocking", "--rate", "100",
                                "--duration", str(int(args.seconds)), "--format", "raw", "-o", str(raw)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["perf", "record", "-q", "-o", str(data), "--call-graph", "dwarf,32768", "-F", str(args.rate),
                        "-p", str(child.pid), "--", "sleep", str(args.seconds)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        spy.wait(timeout=60)
        result = json.loads(child.communicate(timeout=600)[0].strip().splitlines()[-1])
        script = subprocess.run(["perf", "script", "-i", str(data), "-F", "ip,sym,dso"], capture_output=True,
                                text=True, timeout=900).stdout
        py = python_split(raw.read_text()) if raw.exists() else collections.Counter()
    counts, kernel = collections.Counter(), collections.Counter()
    for frames in samples(script):
        name = stage(own_library(frames))
        counts[name] += 1
        kernel[name] += frames[0][1] == "[kernel.kallsyms]"
    total = sum(counts.values())
    cpu_ms = result["cpu_ms"]
    blend = result.get("blend_ms")
    alone = f"; get_blended_frame alone {blend[0]:.2f} ms on its thread" if blend else ""
    print(f"{args.streams} streams, {Path(args.model).name}: {cpu_ms:.2f} ms CPU per picture "
          f"({result['pictures']} pictures, {result['cores']:.2f} cores), {total} samples{alone}", flush=True)
    print(f"load {load0} -> {tree.load()}; {tree.describe()}; in the kernel "
          f"{cpu_ms * sum(kernel.values()) / total:.2f} ms per picture")
    for name, n in counts.most_common():
        print(f"  {name:34s} {100 * n / total:5.1f} %  {cpu_ms * n / total:5.2f} ms per picture "
              f"({cpu_ms * kernel[name] / total:.2f} ms of it in the kernel)")
        if name == "Python and bindings" and py:
            py_total = sum(py.values())
            for group, m in py.most_common():
                share = n / total * m / py_total
                print(f"    {group:32s} {100 * share:5.1f} %  {cpu_ms * share:5.2f} ms per picture")
    return 0


if __name__ == "__main__":
    sys.exit(main())
