#!/usr/bin/env python3
"""atheris target: the patch reader's metadata given as .npz bytes, read with NumPy's
loader (pickles refused), turned into counts and a crop box, then used by size() and
get() over two small archives. The input is the .npz file.
Run by fuzz/run.sh: python3 fuzz/fuzz_patch_meta.py [libFuzzer options] dirs..."""
import pyfuzz

pyfuzz.main("patch_meta", instrument=["zipfile", "numpy.lib.format"])
