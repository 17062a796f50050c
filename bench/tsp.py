"""The traveling-salesman QUBO of n cities, against PyQUBO and dimod.

The model: q is an (n+1) x n Binary array whose last row is the first one again (the tour returns),
the objective sum_k sum_ij d[i, j] q[k, i] q[k+1, j], and one-hot constraints on every row and every
column of the first n rows. Each peer builds it from nothing (variables included) and converts it to
a QUBO; both steps are timed apart.

- kestrum: `einsum("ij,ki,kj->", d, q[:-1], q[1:])` plus `one_hot` over both axes, a `Model`;
  conversion: `to_unconstrained_poly`.
- PyQUBO: the nested-loop objective plus `Constraint((sum - 1)**2)` per row and column;
  conversion: `compile()` then `to_qubo()`.
- dimod, indices: the objective from numpy index vectors (`from_numpy_vectors`), each one-hot
  line by `add_linear_equality_constraint`; conversion: `to_qubo()`.
- dimod, symbolic: `dimod.Binaries`, `quicksum` of the products and of the squared lines;
  conversion: `to_qubo()`.
- dimod, CQM: the symbolic objective, `add_discrete` per row and column;
  conversion: `cqm_to_bqm` (multiplier 1) then `to_qubo()`.

Prints kestrum's nanoseconds per QUBO term on one thread and on the default pool (best of a few runs, the
two in turns), its peak memory per term above the imports (each in a fresh process), and each peer's time
divided by kestrum's on one thread (above 1: kestrum is faster), best of a few runs (each conversion on a
model built afresh), one table per size, after checking once that every QUBO gives the same energy on a
few assignments and that one thread and the pool give the same terms in the same order.

    PYTHONPATH=build/dev python3 bench/tsp.py [n ...]
"""

import gc
import importlib.metadata
import itertools
import os
import subprocess
import sys
import time

import dimod
import kestrum
import numpy as np
import pyqubo

SIZES = (16, 32, 64, 128)
CHECK_SIZE = 16


def repeats_for(n):
    return 5 if n <= 32 else 3 if n <= 64 else 1


# kestrum's own runs take a second at most: best of a few at every size, 1 thread and the pool in turns.
KESTRUM_REPEATS = 5


def timed(run):
    """Wall time of one call, with the garbage collector off, and the call's result."""
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        result = run()
        return time.perf_counter() - start, result
    finally:
        gc.enable()


# Each peer: build(d) -> model, convert(model) -> (qubo: {(u, v): bias}, offset), energy(qubo, x).


class Kestrum:
    name = "kestrum"

    @staticmethod
    def build(d):
        n = d.shape[0]
        gen = kestrum.VariableGenerator()
        q = gen.array("Binary", n + 1, n)
        q[-1, :] = q[0, :]
        f = kestrum.einsum("ij,ki,kj->", d, q[:-1], q[1:])
        c = kestrum.one_hot(q[:-1], axis=1) + kestrum.one_hot(q[:-1], axis=0)
        return f + c

    @staticmethod
    def convert(model):
        return model.to_unconstrained_poly()

    @staticmethod
    def energy(qubo, x):
        # Variable ids are row-major over the first n rows.
        flat = x.ravel()
        return sum(c * np.prod(flat[list(ids)]) for ids, c in qubo.as_dict().items())


class PyQUBO:
    name = "PyQUBO"

    @staticmethod
    def build(d):
        n = d.shape[0]
        q = pyqubo.Array.create("q", shape=(n, n), vartype="BINARY")
        h = 0.0
        for k in range(n):
            for i in range(n):
                for j in range(n):
                    h += d[i, j] * q[k, i] * q[(k + 1) % n, j]
        for k in range(n):
            h += pyqubo.Constraint((sum(q[k, i] for i in range(n)) - 1) ** 2, label=f"row{k}")
        for i in range(n):
            h += pyqubo.Constraint((sum(q[k, i] for k in range(n)) - 1) ** 2, label=f"column{i}")
        return h

    @staticmethod
    def convert(h):
        return h.compile().to_qubo()

    @staticmethod
    def energy(qubo, x):
        return qubo_energy(qubo, lambda label: x[tuple(int(t) for t in label[2:-1].split("]["))])


def dimod_label(x):
    n = x.shape[1]
    return lambda v: x[divmod(v, n)]


def to_qubo(bqm):
    return bqm.to_qubo()


class DimodIndices:
    name = "dimod indices"

    @staticmethod
    def build(d):
        n = d.shape[0]
        k, i, j = np.indices((n, n, n)).reshape(3, -1)
        rows = k * n + i
        columns = (k + 1) % n * n + j
        bqm = dimod.BinaryQuadraticModel.from_numpy_vectors(
            np.zeros(n * n), (rows, columns, d[i, j]), 0.0, dimod.BINARY)
        grid = np.arange(n * n).reshape(n, n)
        for line in itertools.chain(grid, grid.T):
            bqm.add_linear_equality_constraint([(v, 1.0) for v in line.tolist()], 1.0, -1.0)
        return bqm

    convert = staticmethod(to_qubo)

    @staticmethod
    def energy(qubo, x):
        return qubo_energy(qubo, dimod_label(x))


def dimod_objective(d, q):
    n = d.shape[0]
    return dimod.quicksum(d[i, j] * q[k][i] * q[(k + 1) % n][j]
                          for k in range(n) for i in range(n) for j in range(n))


def dimod_variables(n):
    return [list(dimod.Binaries(range(k * n, k * n + n))) for k in range(n)]


class DimodSymbolic:
    name = "dimod symbolic"

    @staticmethod
    def build(d):
        n = d.shape[0]
        q = dimod_variables(n)
        bqm = dimod_objective(d, q)
        bqm += dimod.quicksum((dimod.quicksum(q[k]) - 1) ** 2 for k in range(n))
        bqm += dimod.quicksum((dimod.quicksum(q[k][i] for k in range(n)) - 1) ** 2 for i in range(n))
        return bqm

    convert = staticmethod(to_qubo)
    energy = DimodIndices.energy


class DimodCQM:
    name = "dimod CQM"

    @staticmethod
    def build(d):
        n = d.shape[0]
        q = dimod_variables(n)
        cqm = dimod.ConstrainedQuadraticModel()
        cqm.set_objective(dimod_objective(d, q))
        grid = np.arange(n * n).reshape(n, n)
        # Rows and columns share variables, which the overlap check refuses.
        for k, line in enumerate(grid.tolist()):
            cqm.add_discrete(line, label=f"row{k}", check_overlaps=False)
        for i, line in enumerate(grid.T.tolist()):
            cqm.add_discrete(line, label=f"column{i}", check_overlaps=False)
        return cqm

    @staticmethod
    def convert(cqm):
        bqm, _ = dimod.cqm_to_bqm(cqm, lagrange_multiplier=1.0)
        return bqm.to_qubo()

    energy = DimodIndices.energy


PEERS = (PyQUBO, DimodIndices, DimodSymbolic, DimodCQM)


def qubo_energy(qubo, value):
    terms, offset = qubo
    return offset + sum(c * value(u) * value(v) for (u, v), c in terms.items())


def distances(n, seed):
    points = np.random.default_rng(seed).random((n, 2))
    return np.linalg.norm(points[:, None, :] - points[None, :, :], axis=-1)


def check_energies(n):
    """Every peer's QUBO gives kestrum's energy on tours and on random assignments."""
    d = distances(n, seed=1)
    rng = np.random.default_rng(2)
    assignments = [np.eye(n, dtype=int)[rng.permutation(n)] for _ in range(3)]
    assignments += [rng.integers(0, 2, (n, n)) for _ in range(5)]
    reference = Kestrum.convert(Kestrum.build(d))
    expected = [Kestrum.energy(reference, x) for x in assignments]
    for peer in PEERS:
        qubo = peer.convert(peer.build(d))
        got = [peer.energy(qubo, x) for x in assignments]
        if not np.allclose(got, expected, rtol=1e-9, atol=1e-9):
            raise SystemExit(f"{peer.name} disagrees with kestrum at n = {n}: {got} != {expected}")
    print(f"energy check (n = {n}, {len(assignments)} assignments, tours and random): "
          f"every peer agrees with kestrum; tour energies {[round(float(e), 6) for e in expected[:3]]}")


def measure(peer, d, repeats):
    """Best build and best conversion times; every conversion gets a model built afresh (no cache helps)."""
    best_build = best_convert = float("inf")
    for _ in range(repeats):
        build, model = timed(lambda: peer.build(d))
        convert, qubo = timed(lambda: peer.convert(model))
        del model, qubo
        best_build, best_convert = min(best_build, build), min(best_convert, convert)
    return best_build, best_convert


def measure_threads(d, pool, repeats):
    """Best build and conversion times on one thread and on the pool, the two measured in turns so that
    a busy spell of the machine does not fall on one of them only; after each switch one untimed run
    lets the new pool's threads set up their memory, as a program that keeps its pool has done."""
    best = {1: [float("inf")] * 2, pool: [float("inf")] * 2}
    for _ in range(repeats):
        for threads in (1, pool):
            kestrum.set_num_threads(threads)
            measure(Kestrum, d, 1)
            times = measure(Kestrum, d, 1)
            best[threads] = [min(a, b) for a, b in zip(best[threads], times)]
    return best[1], best[pool]


PEAK_SCRIPT = """
import sys
import numpy as np
sys.path.insert(0, {here!r})
import kestrum
from tsp import Kestrum, distances

def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key))

kestrum.set_num_threads({threads})
d = distances({n}, seed={n})
base = status("VmRSS")
qubo = Kestrum.convert(Kestrum.build(d))
print((status("VmHWM") - base) / len(qubo))
"""


def peak_bytes_per_term(n, threads):
    """Peak resident memory of building and converting, above the imports, per QUBO term, in a fresh
    process (the peak of a process only grows)."""
    script = PEAK_SCRIPT.format(here=os.path.dirname(os.path.abspath(__file__)), threads=threads, n=n)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    return float(done.stdout)


def terms_on(threads, d):
    kestrum.set_num_threads(threads)
    return list(Kestrum.convert(Kestrum.build(d)).as_dict().items())


def main(sizes):
    versions = ", ".join(f"{p} {importlib.metadata.version(p)}" for p in ("dimod", "pyqubo"))
    pool = os.cpu_count()
    print(f"traveling salesman QUBO; peers: {versions}; {pool} cores; kestrum on 1 thread and on {pool}")
    check_energies(CHECK_SIZE)
    d = distances(40, seed=3)  # past the size where terms are summed by partitions
    if terms_on(1, d) != terms_on(pool, d):
        raise SystemExit(f"kestrum's terms on 1 and {pool} threads differ")
    for n in sizes:
        d = distances(n, seed=n)
        repeats = repeats_for(n)
        (base_build, base_convert), (pool_build, pool_convert) = measure_threads(d, pool, KESTRUM_REPEATS)
        kestrum.set_num_threads(1)
        terms = len(Kestrum.convert(Kestrum.build(d)))
        ns = 1e9 / terms
        print(f"\nn = {n}: {n * n} variables, {terms} QUBO terms "
              f"(kestrum best of {KESTRUM_REPEATS}, peers best of {repeats})")
        print(f"  kestrum ns per term, 1 thread: build {base_build * ns:.1f}, convert {base_convert * ns:.1f}, "
              f"total {(base_build + base_convert) * ns:.1f}")
        print(f"  kestrum ns per term, {pool} threads: build {pool_build * ns:.1f}, convert {pool_convert * ns:.1f}, "
              f"total {(pool_build + pool_convert) * ns:.1f}; "
              f"{(base_build + base_convert) / (pool_build + pool_convert):.1f}x one thread")
        print(f"  kestrum peak memory above the imports, bytes per term: "
              f"1 thread {peak_bytes_per_term(n, 1):.1f}, {pool} threads {peak_bytes_per_term(n, pool):.1f}")
        print(f"  {'peer / kestrum (1 thread)':<28}{'build':>10}{'convert':>10}{'total':>10}")
        for peer in PEERS:
            build, convert = measure(peer, d, repeats)
            total = (build + convert) / (base_build + base_convert)
            print(f"  {peer.name:<28}{build / base_build:>10.1f}{convert / base_convert:>10.1f}{total:>10.1f}")


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or SIZES)
