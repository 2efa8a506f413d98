"""Every committed fuzz input, fed once through the Python API of the parser it targets.

A malformed model must end in a Python exception of the kinds a reader raises; a crash,
a MemoryError or a SystemError fails the run. New crash reproducers are added to
fuzz/corpus/<target>/ once mended, so each stays a regression check.
"""
import sys
from pathlib import Path

import pytest

FUZZ = Path(__file__).resolve().parent.parent / "fuzz"
sys.path.insert(0, str(FUZZ))

import drive  # noqa: E402


@pytest.mark.parametrize("target", sorted(drive.TARGETS))
def test_corpus(target, tmp_path):
    files = sorted((FUZZ / "corpus" / target).iterdir())
    assert files, "no corpus for " + target
    for path in files:
        try:
            drive.TARGETS[target](path.read_bytes(), tmp_path)
        except Exception as exc:
            raise AssertionError(f"{target}: {path.name} raised {exc!r}") from exc
