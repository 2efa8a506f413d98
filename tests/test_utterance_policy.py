"""The frame loop's utterance policy in plain C++ (tests/native/utterance_test.cpp), built
and run on its own: its decisions need no model and no interpreter."""
import shutil
import subprocess
from pathlib import Path

import pytest

from fixtures.threads import WAIT

ROOT = Path(__file__).resolve().parents[1]


@pytest.mark.skipif(shutil.which("g++") is None, reason="needs g++")
def test_utterance_policy(tmp_path):
    program = tmp_path / "utterance_test"
    subprocess.run(["g++", "-std=c++17", "-O1", "-Wall", "-Wextra", "-Werror", f"-I{ROOT / 'native'}",
                    str(ROOT / "tests/native/utterance_test.cpp"), str(ROOT / "native/runtime/utterance.cpp"),
                    "-o", str(program)], check=True, timeout=WAIT)
    done = subprocess.run([str(program)], capture_output=True, text=True, timeout=WAIT)
    assert done.returncode == 0, done.stderr
