"""einsum on the pool, and dense QUBOs against dimod's BinaryQuadraticModel from the matrix.

1. The traveling-salesman objective `einsum("ij,ki,kj->", d, q[:-1], q[1:])` (n^3 products, every one a
   term of its own) on one thread and on the pool: the pool's speed-up at every size, no step where the
   sum by partitions stops.
2. A dense QUBO x^T Q x of n Binary variables (Q uniform in [0, 1)): kestrum's `x @ Q @ x` and
   `einsum("i,ij,j->", x, Q, x)` on one thread, against `dimod.BinaryQuadraticModel(Q, "BINARY")`; the
   nanoseconds per term of each at every size.

Every figure is the best of a few fresh processes (the variables and the numbers are made before the
clock starts; the result is freed after it stops), with the peak resident memory of the work taken
from getrusage in the child. Ratios above 1: kestrum is faster.

    PYTHONPATH=build/dev python3 bench/einsum.py [--tsp n ...] [--dense n ...]
"""

import json
import os
import subprocess
import sys

TSP_SIZES = (64, 96, 128, 161, 162, 192, 256)
DENSE_SIZES = (1000, 2000, 4000)
REPEATS = 3

CHILD = r"""
import gc, json, resource, sys, time
import numpy as np
kind, n, threads = {kind!r}, {n}, {threads}
rng = np.random.default_rng(n)
if kind == "dimod":
    import dimod
    Q = rng.random((n, n))
    run = lambda: dimod.BinaryQuadraticModel(Q, "BINARY")
    size = lambda r: r.num_variables + r.num_interactions
else:
    import kestrum
    kestrum.set_num_threads(threads)
    gen = kestrum.VariableGenerator()
    if kind == "tsp":
        d = rng.random((n, n))
        q = gen.array("Binary", n + 1, n)
        q[-1, :] = q[0, :]
        a, b = q[:-1], q[1:]
        run = lambda: kestrum.einsum("ij,ki,kj->", d, a, b)
    else:
        Q = rng.random((n, n))
        x = gen.array("Binary", n)
        run = (lambda: x @ Q @ x) if kind == "matmul" else (lambda: kestrum.einsum("i,ij,j->", x, Q, x))
    size = len
gc.collect()
try:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak so far back to the present size
except OSError:
    pass
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
gc.disable()
start = time.perf_counter()
result = run()
seconds = time.perf_counter() - start
terms = size(result)
del result
print(json.dumps({{"seconds": seconds, "terms": terms,
                  "peak": (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024}}))
"""


def measure(kind, n, threads=1):
    runs = []
    for _ in range(REPEATS):
        done = subprocess.run([sys.executable, "-c", CHILD.format(kind=kind, n=n, threads=threads)],
                              capture_output=True, text=True, check=True)
        runs.append(json.loads(done.stdout.strip().splitlines()[-1]))
    return min(runs, key=lambda r: r["seconds"])


def tsp(sizes):
    pool = os.cpu_count()
    print(f"einsum of the traveling-salesman objective, 1 thread and {pool}; best of {REPEATS} fresh processes")
    print(f"  {'n':>5}{'products':>12}{'1 thread s':>12}{f'{pool} threads s':>14}{'ns/term 1':>11}"
          f"{f'ns/term {pool}':>11}{'speed-up':>10}{'peak MB':>9}")
    for n in sizes:
        one, many = measure("tsp", n, 1), measure("tsp", n, pool)
        ns = 1e9 / one["terms"]
        print(f"  {n:>5}{n ** 3:>12}{one['seconds']:>12.3f}{many['seconds']:>14.3f}{one['seconds'] * ns:>11.1f}"
              f"{many['seconds'] * ns:>11.1f}{one['seconds'] / many['seconds']:>10.2f}{one['peak'] / 2**20:>9.0f}")


def dense(sizes):
    print(f"dense QUBO x^T Q x on one thread against dimod.BinaryQuadraticModel(Q, 'BINARY'); "
          f"best of {REPEATS} fresh processes")
    print(f"  {'n':>5}{'terms':>10}{'dimod s':>9}{'x @ Q @ x s':>13}{'einsum s':>10}{'ns/term @':>11}"
          f"{'ns/term einsum':>16}{'dimod / @':>11}{'dimod / einsum':>16}{'peak MB dimod, @, einsum':>26}")
    for n in sizes:
        peer, mm, es = measure("dimod", n), measure("matmul", n), measure("einsum", n)
        ns = 1e9 / mm["terms"]
        peaks = ", ".join(f"{r['peak'] / 2**20:.0f}" for r in (peer, mm, es))
        print(f"  {n:>5}{mm['terms']:>10}{peer['seconds']:>9.3f}{mm['seconds']:>13.3f}{es['seconds']:>10.3f}"
              f"{mm['seconds'] * ns:>11.1f}{es['seconds'] * ns:>16.1f}{peer['seconds'] / mm['seconds']:>11.2f}"
              f"{peer['seconds'] / es['seconds']:>16.2f}{peaks:>26}")


def main(args):
    sizes = {"--tsp": [], "--dense": []}
    current = None
    for a in args:
        if a in sizes:
            current = a
        else:
            sizes[current or "--tsp"].append(int(a))
    if not args:
        sizes = {"--tsp": list(TSP_SIZES), "--dense": list(DENSE_SIZES)}
    if sizes["--tsp"]:
        tsp(sizes["--tsp"])
    if sizes["--dense"]:
        dense(sizes["--dense"])


if __name__ == "__main__":
    main(sys.argv[1:])
