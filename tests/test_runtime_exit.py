"""A synchronous host that iterates Velatrix.run() on a daemon thread when its main
thread ends: the interpreter exits cleanly whatever the loop was doing."""
import subprocess
import sys

import pytest

from fixtures.children import child_env
from fixtures.threads import WAIT

HOST = r"""
import sys, threading, time
import numpy as np
from loguru import logger
logger.remove()
from velatrix.runtime import Velatrix

model, variant, life = sys.argv[1], sys.argv[2], float(sys.argv[3])
rt = Velatrix(model_path=model)
speech = ((np.arange(32000) % 200) * 50).astype("<i2").tobytes()

def consume():
    if variant == "idle frames back to back":
        for _ in rt.run():
            pass
    elif variant == "waiting for its consumer":
        for _ in rt.run(lambda: False):
            pass
    elif variant == "talking":
        for frame in rt.run():
            if frame.end_of_speech:
                rt.push_audio(speech, 16000, True)
    else:  # "paced"
        for _ in rt.run():
            time.sleep(0.04)

rt.push_audio(speech, 16000, True)
threading.Thread(target=consume, daemon=True).start()
time.sleep(life)
"""

VARIANTS = ["idle frames back to back", "waiting for its consumer", "talking", "paced"]


@pytest.mark.parametrize("variant", VARIANTS)
def test_the_main_thread_ends_while_a_daemon_thread_runs_the_loop(sample_model, variant):
    env = child_env()
    runs = [subprocess.Popen([sys.executable, "-c", HOST, str(sample_model.path), variant, str(life)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
            for life in (0.2, 0.3, 0.45)]
    for run in runs:
        out, err = run.communicate(timeout=WAIT)
        assert run.returncode == 0, err[-2000:]
        assert "FATAL" not in err and "terminate" not in err
