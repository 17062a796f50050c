"""Fuzzes the LP reader: any bytes must give a model or a RuntimeError/ValueError, never a crash.
Run: PYTHONPATH=<build> python3 tests/fuzz/lp_fuzz.py [atheris options]"""
import os
import sys
import tempfile

import atheris

with atheris.instrument_imports():
    import kestrum

PATH = os.path.join(tempfile.mkdtemp(), "f.lp")
# Starts the mutations from the shapes the reader handles: both sum paths, every section.
SEED = (b"\\ seed\nMaximize\n obj: 3 x + 2 y * x - [ 4 x * y - z ] / 2 + x ^ 2 - 2 z / 4 + 7 - Inf + 2 (a/ * NaN\n"
        b"Subject To\n c1: x -3 y + [ x + y ] >= -1.5\n c2: - x + 2 b * b <= inf\n x + z + [ ] = 2\n"
        b" c3: 2 x + [ ] / 2 - x >= 1 \\ \0\n"
        b"Bounds\n -1 <= y <= 1\n z free\n x >= -2\n 0 <= w\n -1 <= inf <= 4\n b = 0\nBinaries\n b\nGenerals\n z\nEnd\n")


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
    except ValueError as e:  # a name with a backslash, which the peers would cut
        assert "backslash" in str(e)
        return
    kestrum.load_lp(PATH)  # what the writer wrote always reads back


if __name__ == "__main__":
    corpus = tempfile.mkdtemp()
    with open(os.path.join(corpus, "seed"), "wb") as f:
        f.write(SEED)
    atheris.Setup(sys.argv + [corpus], one_input)
    atheris.Fuzz()
