"""The tree whose package a bench measures: this one, or the built tree that the
environment variable VELATRIX_TREE names, or else the first PYTHONPATH entry that holds
the package (PYTHONPATH=/other/tree/src), so that one bench compares commits (its own
code and the tools always come from this tree). Imported first, for its paths."""
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def _from_pythonpath():
    """The tree whose src/ is the first PYTHONPATH entry holding the package, if any."""
    for entry in filter(None, os.environ.get("PYTHONPATH", "").split(os.pathsep)):
        if (Path(entry) / "velatrix" / "__init__.py").is_file():
            return Path(entry).resolve().parent
    return None


TREE = Path(os.environ.get("VELATRIX_TREE") or _from_pythonpath() or ROOT).resolve()
PATHS = [str(TREE / "src"), str(ROOT / "tools"), str(ROOT / "bench")]
sys.path[:0] = PATHS


def load() -> str:
    """The machine's load average over 1, 5 and 15 minutes."""
    return " ".join(f"{v:.2f}" for v in os.getloadavg())


def describe() -> str:
    """The tree measured, its commit, and the load average."""
    import velatrix

    if TREE not in Path(velatrix.__file__).resolve().parents:
        raise RuntimeError(f"velatrix comes from {velatrix.__file__}, not from {TREE}")
    commit = subprocess.run(["git", "-C", str(TREE), "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True, timeout=10).stdout.strip() or "?"
    return f"tree {TREE} at {commit}, load average {load()}"
