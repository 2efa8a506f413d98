#!/usr/bin/env python3
"""atheris target: ImxContainer through the Python API, where the file table becomes
entries and the manifest goes through the interpreter's JSON parser (format_version,
metadata). The input is a whole .imx file; it shares the container corpus.
Run by fuzz/run.sh: python3 fuzz/fuzz_manifest.py [libFuzzer options] dirs..."""
import pyfuzz

pyfuzz.main("container", instrument=["json.decoder"])
