#!/usr/bin/env python3
"""atheris target: one parser through the whole Python API, bindings included, as
drive.py feeds it (container, blob_archive, face_data, mp4_reader, patch_meta: named by
VELATRIX_FUZZ_TARGET, which libFuzzer's child processes inherit). Built for it by
`fuzz/run.sh -a`: the extension modules with clang, AddressSanitizer and coverage.
Run: VELATRIX_FUZZ_TARGET=container python3 fuzz/fuzz_api.py [libFuzzer options] dirs..."""
import os

import pyfuzz

pyfuzz.main(os.environ["VELATRIX_FUZZ_TARGET"], instrument=["json.decoder", "zipfile"])
