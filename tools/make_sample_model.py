#!/usr/bin/env python3
"""Build a complete sample avatar model (.imx) from code alone.

The model holds a drawn avatar's idle, talking and nod videos (H.264 MP4), the face
data of the two lip-synced videos, their lip images in scrambled WebP archives, the
audio cluster centres of the shipped encoder and the manifest with its video graph.
The same arguments always give the same file.

Usage: python tools/make_sample_model.py OUT.imx [--size WxH] [--frames N]
           [--clusters K] [--seed S] [--contact-sheet PNG]
"""
from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path
from typing import List, Optional

ROOT = Path(__file__).resolve().parents[1]
for _path in (ROOT / "src", ROOT / "tools"):
    if str(_path) not in sys.path:  # run directly: a package already on the path wins
        sys.path.append(str(_path))

from sample_model import (DEFAULT_CLUSTERS, DEFAULT_FRAMES, DEFAULT_SEED,  # noqa: E402
                          build_sample_model, contact_sheet, parse_size)
from sample_model.png import write_png  # noqa: E402


def _size(text: str):
    try:
        return parse_size(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def _at_least(minimum: int):
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected an integer, not {text!r}") from None
        if value < minimum:
            raise argparse.ArgumentTypeError(f"must be at least {minimum}, not {value}")
        return value
    return parse


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", metavar="OUT.imx", help="where to write the model")
    parser.add_argument("--size", type=_size, default="512x512", metavar="WxH",
                        help="frame size, even numbers (default 512x512; 1280x720 for a wide model)")
    parser.add_argument("--frames", type=_at_least(2), default=DEFAULT_FRAMES, metavar="N",
                        help=f"frames of the idle and talking videos (default {DEFAULT_FRAMES}); "
                             "the nod has half as many, at least 8")
    parser.add_argument("--clusters", type=_at_least(1), default=DEFAULT_CLUSTERS, metavar="K",
                        help=f"audio clusters, i.e. mouth shapes per frame (default {DEFAULT_CLUSTERS})")
    parser.add_argument("--seed", type=_at_least(0), default=DEFAULT_SEED, metavar="S",
                        help=f"seed of the drawing and of the calibration audio (default {DEFAULT_SEED})")
    parser.add_argument("--contact-sheet", metavar="PNG",
                        help="also write a PNG grid of blended frames (rows) by clusters (columns)")
    args = parser.parse_args(argv)

    model = build_sample_model(args.output, args.size, args.frames, args.clusters, args.seed)
    total = sum(model.entry_sizes.values())
    print(f"wrote {model.path}: {model.width}x{model.height}, "
          + ", ".join(f"{name} {plan.frame_count} frames" for name, plan in model.videos.items())
          + f", {model.num_clusters} clusters, {len(model.entry_sizes)} entries, "
          f"{total / 1e6:.2f} MB in {model.seconds:.2f} s")
    if args.contact_sheet:
        start = time.perf_counter()
        write_png(args.contact_sheet, contact_sheet(model.path))
        print(f"wrote {args.contact_sheet} in {time.perf_counter() - start:.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
