"""VideoData.get_blended_frame from 1 and 4 threads on one store (the talking video of
the 512 x 512 sample model, requests in the runtime's order, as bench_runtime.py's
baseline makes them), then the lip frames alone (get_avatar_frame: the PatchReader),
which tells whether the lip-frame reader lets 4 threads work side by side. Best of 3.

    python3 bench/bench_store_threads.py [MODEL.imx] [--requests N]

Give the same model file to runs of two trees (VELATRIX_TREE names the other one,
bench/tree.py) and alternate them: the figures swing with the machine's load.
"""
import argparse
import os
import tempfile

import tree  # noqa: F401  (the package's path first: this tree or VELATRIX_TREE's)
from bench_runtime import blend_baseline  # noqa: E402
from loguru import logger  # noqa: E402
from sample_model import build_sample_model  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("model", nargs="?")
    parser.add_argument("--requests", type=int, default=600)
    args = parser.parse_args()
    logger.remove()
    with tempfile.TemporaryDirectory() as tmp:
        model = args.model or str(build_sample_model(os.path.join(tmp, "default.imx")).path)
        print(tree.describe())
        for method in ("get_blended_frame", "get_avatar_frame"):
            for threads in (1, 4):
                fps = args.requests / blend_baseline(model, args.requests, threads, method=method)
                print(f"  {method}, {threads} thread{'s' * (threads > 1)}: {fps:7.1f} fps "
                      f"(load {tree.load()})")


if __name__ == "__main__":
    main()
