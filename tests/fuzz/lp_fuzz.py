"""Fuzzes the LP reader: any bytes must give a model or a RuntimeError/ValueError, never a crash.
Run: PYTHONPATH=<build> python3 tests/fuzz/lp_fuzz.py [atheris options]"""
import os
import sys
import tempfile

import atheris

with atheris.instrument_imports():
    import kestrum

PATH = os.path.join(tempfile.mkdtemp(), "f.lp")


def one_input(data):
    with open(PATH, "wb") as f:
        f.write(data)
    try:
        model, gen = kestrum.load_lp(PATH)
    except (RuntimeError, ValueError):
        return
    try:
        kestrum.save_lp(model, PATH)
    except RuntimeError:
        return
    kestrum.load_lp(PATH)  # what the writer wrote always reads back


if __name__ == "__main__":
    atheris.Setup(sys.argv, one_input)
    atheris.Fuzz()
