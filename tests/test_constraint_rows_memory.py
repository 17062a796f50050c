"""Resident memory of a list of small constraints made by an array factory (vertex cover: a `>= 1` row per
edge), measured in a fresh child process: its peak per row while it is made, and what stays once it is
deleted."""

import json
import subprocess
import sys

import pytest

CHILD = """
import gc, json, sys
import numpy as np
import kestrum

def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))

def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")

threads, sizes = int(sys.argv[1]), [int(s) for s in sys.argv[2:]]
kestrum.set_num_threads(threads)
rows = []
for m in sizes:
    rng = np.random.default_rng(m)
    n = m // 5
    u = rng.integers(0, n, m)
    v = (u + rng.integers(1, n, m)) % n
    x = kestrum.VariableGenerator().array("Binary", n)
    left = x.take(u.tolist()) + x.take(v.tolist())
    gc.collect()
    reset_peak()
    before = status("VmRSS")
    constraints = kestrum.greater_equal(left, 1, axis=())
    made, peak = status("VmRSS"), status("VmHWM")
    del constraints
    gc.collect()
    rows.append({"m": m, "before": before, "made": made, "peak": peak, "after": status("VmRSS")})
    del left, x
print(json.dumps(rows))
"""


def rows(threads, *sizes):
    done = subprocess.run([sys.executable, "-c", CHILD, str(threads), *map(str, sizes)], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("threads", [1, 8])
def test_rows_cost_their_few_terms_and_go_back(threads):
    # A row of two Binary terms: the same bytes at every size, and handed back when the list goes.
    small, large = rows(threads, 60_000, 300_000)
    per_row = [(r["peak"] - r["before"]) / r["m"] for r in (small, large)]
    assert max(per_row) < 480, per_row
    assert large["after"] - large["before"] < 0.1 * (large["made"] - large["before"]), large
