"""Model loading (Velatrix.set_model) of the default 512 x 512 and the 1280 x 720
sample models in each loading mode, against opening the same container and decoding
the first frame of its idle video with the readers alone (ImxContainer, then
MP4VideoReader over the video's byte range and PatchReader over its lip archives,
get(0) of each), measured in the same process.

  load     set_model on a fresh runtime, until it returns
  ready    until every video has finished loading (the asynchronous mode returns
           before its loader threads are done; has_lip_sync waits for them)
  RSS      resident memory after the first load, and its growth over the runtime
           built without a model

Each model and mode runs in a process of its own, so resident memory is not shared
between cases.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
sys.path[:0] = [HERE, os.path.join(ROOT, "tools")]

MODES = ("SYNC", "ASYNC", "ON_DEMAND")
MODELS = {"512x512": (512, 512), "1280x720": (1280, 720)}
ROUNDS = 5


def rss_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def readers_alone(path):
    from velatrix.engine.quillon import ImxContainer, MP4VideoReader
    from velatrix.engine.tessaro import PatchReader

    container = ImxContainer(path)
    entry = container.metadata["videos"]["idle"]
    lip = entry["lip_sync"]
    offset, size = container.get_entry(entry["video_file"])
    with MP4VideoReader(container.path, base_offset=offset, file_size=size,
                        frame_count=entry["frame_count"]) as video:
        video.get(0)
    (bo, bs), (po, ps) = container.get_entry(lip["bases_file"]), container.get_entry(lip["patches_file"])
    with PatchReader(container.path, container.path, meta=lip, bases_offset=bo, bases_size=bs,
                     patches_offset=po, patches_size=ps) as patches:
        patches.get(0)


def run_case(path, mode):
    """One model in one mode, in this process: prints the figures as JSON."""
    os.environ["LOADING_MODE"] = mode
    from loguru import logger
    from timing import best_of
    from velatrix.runtime import Velatrix

    logger.remove()
    baseline = best_of(lambda: readers_alone(path), ROUNDS)
    loads, readies = [], []
    rss_before = rss_after = None
    for round_ in range(ROUNDS):
        runtime = Velatrix()
        if round_ == 0:
            rss_before = rss_mib()
        start = time.perf_counter()
        runtime.set_model(path)
        loads.append(time.perf_counter() - start)
        for store in runtime.generator._generator._framiq.values():
            store.has_lip_sync  # waits for a store still loading
        readies.append(time.perf_counter() - start)
        if round_ == 0:
            rss_after = rss_mib()
        runtime.cleanup()
        del runtime
    print(json.dumps({"baseline": baseline, "load": min(loads), "ready": min(readies),
                      "rss": rss_after, "growth": rss_after - rss_before}))


def main():
    from sample_model import build_sample_model

    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "src"), HERE,
                                                       os.path.join(ROOT, "tools")]))
    with tempfile.TemporaryDirectory() as tmp:
        print("model      mode        readers alone   load (x)          ready (x)         RSS after load (growth)")
        for label, size in MODELS.items():
            path = os.path.join(tmp, label + ".imx")
            build_sample_model(path, size=size)
            for mode in MODES:
                out = subprocess.run([sys.executable, __file__, path, mode], env=env, check=True,
                                     capture_output=True, text=True).stdout
                f = json.loads(out.strip().splitlines()[-1])
                b = f["baseline"]
                print(f"{label:<10} {mode:<11} {b * 1e3:8.1f} ms     "
                      f"{f['load'] * 1e3:7.1f} ms ({f['load'] / b:5.1f})  "
                      f"{f['ready'] * 1e3:7.1f} ms ({f['ready'] / b:5.1f})  "
                      f"{f['rss']:6.0f} MiB (+{f['growth']:.0f} MiB)")


if __name__ == "__main__":
    if len(sys.argv) == 3:
        run_case(sys.argv[1], sys.argv[2])
    else:
        main()
