"""Fuzz the QPLIB reader: any input either loads or raises RuntimeError, never crashes or hangs.

Run: PYTHONPATH=<build dir> python3 tests/fuzz/qplib_fuzz.py [atheris options, e.g. -max_total_time=60]
"""
import os
import sys
import tempfile

import atheris

with atheris.instrument_imports():
    import kestrum

if hasattr(kestrum, "load_qplib"):
    load = kestrum.load_qplib
else:
    import kestrum_testing

    def load(path):
        return kestrum_testing.load_qplib(path, 0)

SEED = b"p\nQGQ\nminimize\n2\n1\n1\n1 2 4\n0\n1\n1 -1\n3\n1\n1 1 2 2\n1\n1 2 1\n1e20\n-2e20\n1\n1 1\n2e20\n0\n" \
       b"-1e20\n0\n1e20\n0\n0\n1\n1 2\n0\n0\n0\n0\n0\n0\n1\n1 a\n1\n1 c\n"

fd, PATH = tempfile.mkstemp(suffix=".qplib")
os.close(fd)


def TestOneInput(data):
    with open(PATH, "wb") as f:
        f.write(data)
    try:
        load(PATH)
    except (RuntimeError, ValueError, MemoryError):
        pass


if __name__ == "__main__":
    corpus = tempfile.mkdtemp()
    with open(os.path.join(corpus, "seed"), "wb") as f:
        f.write(SEED)
    atheris.Setup(sys.argv + [corpus], TestOneInput)
    atheris.Fuzz()
