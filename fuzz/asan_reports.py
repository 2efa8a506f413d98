#!/usr/bin/env python3
"""Which sanitizer and libFuzzer reports are faults of ours.

    fuzz/asan_reports.py TEST_PID REPORT...   after `make test-asan`
    fuzz/asan_reports.py --ours LOG...        the face_data target's finds, replayed

After `make test-asan`, counted:
- an AddressSanitizer or UndefinedBehaviorSanitizer error of the test process or of a
  program it starts, except in an HDF5 reader process (below);
- a leak of the test process whose stack holds our code: the interpreter, NumPy and
  ONNX Runtime keep memory from their imports;
- in an HDF5 reader process, a fault of our code (below). HDF5's own faults on malformed
  files are what that process is there to contain;
- any other report (the sanitizer could not run a process as the target intends, e.g.
  "Failed to mmap" under a memory limit), and a leak check of the test process that
  could not finish: the run's verdict is incomplete then. A leak check that could not
  finish in another process is not counted, as that process's leaks are not.
With --ours, every log counts that shows a fault of our code.

A fault is ours when the first frame of its stack outside the sanitizer runtime is in
our sources (native/); for leaks, any leak's stack. HDF5 has no line information, so
its frames never name native/. Counted reports are printed; the exit status is 1 when
any counts.
"""
import re
import sys
from pathlib import Path

FRAME = re.compile(r"^\s+#\d+ 0x[0-9a-f]+\s+(?:in (\S+))?(.*)$")
RUNTIME = ("__interceptor_", "__asan", "__ubsan", "__sanitizer", "__lsan", "operator new",
           "malloc", "calloc", "realloc", "fuzzer::", "LLVMFuzzerTestOneInput")
SYSTEM = ("libsanitizer", "libasan", "libc.so", "libstdc++", "ld-linux")  # signal frames
ERRORS = ("ERROR: AddressSanitizer", "runtime error", "ERROR: libFuzzer", "ERROR: LeakSanitizer")
OURS = ("native/", "pkg/velatrix/")


def stacks(text: str):
    """The report's stacks, each a list of its frame lines, in order."""
    stack = []
    for line in text.splitlines() + [""]:
        if FRAME.match(line):
            stack.append(line)
        elif stack:
            yield stack
            stack = []


def own_frame(stack) -> str:
    for line in stack:
        m = FRAME.match(line)
        if not (m.group(1) or "").startswith(RUNTIME) and not any(s in m.group(2) for s in SYSTEM):
            return line
    return ""


def fault_is_ours(text: str) -> bool:
    if not any(e in text for e in ERRORS):
        return False
    if any("runtime error" in l and "native/" in l for l in text.splitlines()):
        return True
    found = list(stacks(text))
    if "ERROR: LeakSanitizer" in text:
        return any("native/" in own_frame(s) for s in found)
    return bool(found) and "native/" in own_frame(found[0])


LEAKS = "ERROR: LeakSanitizer: detected memory leaks"
LEAK_CHECK_FAILED = "LeakSanitizer has encountered a fatal error"


def counts(report: Path, test_pid: str) -> bool:
    text = report.read_text(errors="replace")
    if "_h5reader" in text:
        return fault_is_ours(text)
    if "ERROR: AddressSanitizer" in text or "runtime error" in text:
        return True
    test_process = report.suffix == "." + test_pid
    if LEAKS in text:
        return test_process and any(o in text for o in OURS)
    if LEAK_CHECK_FAILED in text:
        return test_process
    return bool(text.strip())


def main(args) -> int:
    if args[0] == "--ours":
        counted = [Path(p) for p in args[1:] if fault_is_ours(Path(p).read_text(errors="replace"))]
        contained = len(args) - 1 - len(counted)
    else:
        reports = [Path(p) for p in args[1:] if Path(p).exists()]
        counted = [r for r in reports if counts(r, args[0])]
        texts = [r.read_text(errors="replace") for r in reports if r not in counted]
        contained = sum("_h5reader" in t for t in texts)
        unchecked = sum(LEAK_CHECK_FAILED in t for t in texts)
        if unchecked:
            print(f"{unchecked} child processes could not finish their leak check (not counted, "
                  "as their leaks are not)")
    for r in counted:
        print(f"== {r}\n{r.read_text(errors='replace')}")
    if contained:
        print(f"{contained} reports show no fault of our code (HDF5's own, which its reader "
              "process contains)")
    return 1 if counted else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
