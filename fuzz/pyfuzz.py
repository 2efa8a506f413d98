"""The common start of the atheris targets: paths, coverage of the Python modules the
target goes through, a scratch folder in memory, then libFuzzer's loop over one
function of drive.py (libFuzzer's options come from the command line)."""
import importlib
import os
import sys
import tempfile
from pathlib import Path

import atheris

HERE = Path(__file__).resolve().parent
# VELATRIX_FUZZ_PKG names another build of the package (build-asan/pkg: run.sh -a).
PKG = os.environ.get("VELATRIX_FUZZ_PKG") or str(HERE.parent / "src")
sys.path[:0] = [PKG, str(HERE.parent / "tools"), str(HERE)]


def main(target: str, instrument=()) -> None:
    import drive

    for name in instrument:
        # Modules loaded already (by NumPy, say) are instrumented function by function.
        module = importlib.import_module(name)
        for value in list(vars(module).values()):
            if callable(value) and getattr(value, "__module__", None) == name:
                if isinstance(value, type):
                    for attr, member in list(vars(value).items()):
                        if hasattr(member, "__code__"):
                            atheris.instrument_func(member)
                elif hasattr(value, "__code__"):
                    atheris.instrument_func(value)
    for value in list(vars(drive).values()):
        if hasattr(value, "__code__"):
            atheris.instrument_func(value)
    # The preloaded sanitizer runtime is the interpreter's; the package's HDF5 reader
    # carries its own, and a second one makes it abort at start.
    os.environ.pop("LD_PRELOAD", None)
    fn = drive.TARGETS[target]
    scratch = Path(tempfile.mkdtemp(prefix=f"fuzz-{target}-", dir="/dev/shm"))
    atheris.Setup(sys.argv, lambda data: fn(data, scratch))
    atheris.Fuzz()
