"""The traveling-salesman QUBO of n cities, against dimod's own BQM, PyQUBO and dimod's dict forms.

The model: q is an (n+1) x n Binary array whose last row is the first one again (the tour returns),
the objective sum_k sum_ij d[i, j] q[k, i] q[k+1, j], and one-hot constraints on every row and every
column of the first n rows. Each peer builds it from nothing (variables included) and converts it to
a QUBO; both steps are timed apart.

- kestrum: `einsum("ij,ki,kj->", d, q[:-1], q[1:])` plus `one_hot` over both axes, a `Model`;
  conversion: `to_unconstrained_poly`.
- kestrum, solve's road: the same model; conversion: `to_intermediate_model` (as `solve` calls it for the
  hosted client), then the intermediate model's `to_unconstrained_poly`.
- dimod BQM: the objective from numpy index vectors (`from_numpy_vectors`), each one-hot line by
  `add_linear_equality_constraint`; no conversion: the BinaryQuadraticModel is what a sampler takes.
- PyQUBO: the nested-loop objective plus `Constraint((sum - 1)**2)` per row and column;
  conversion: `compile()` then `to_qubo()`.
- dimod, indices: the objective from numpy index vectors (`from_numpy_vectors`), each one-hot
  line by `add_linear_equality_constraint`; conversion: `to_qubo()`.
- dimod, symbolic: `dimod.Binaries`, `quicksum` of the products and of the squared lines;
  conversion: `to_qubo()`.
- dimod, CQM: the symbolic objective, `add_discrete` per row and column;
  conversion: `cqm_to_bqm` (multiplier 1) then `to_qubo()`.

Every measurement runs in a fresh process (build, then conversion, then both results freed; the peak
resident memory of the child above its imports from getrusage); the best of a few such processes is kept.
Prints, per size, kestrum's nanoseconds per QUBO term on one thread and on the pool, and for every row its
seconds, peak memory and its time divided by kestrum's (above 1: kestrum is faster), on one thread and
for kestrum's rows on the pool too; then the goals' ratios. The slow dict-building peers (PyQUBO, dimod's
`to_qubo`, symbolic, CQM) run only up to n = 64 unless `--all` is given. Before that, it checks once that
every QUBO gives the same energy on a few assignments and that one thread and the pool give the same terms
in the same order.

    PYTHONPATH=build/dev python3 bench/tsp.py [--all] [n ...]
"""

import importlib.metadata
import itertools
import json
import os
import resource
import subprocess
import sys

import dimod
import kestrum
import numpy as np
import pyqubo
from timing import reset_peak, timed

SIZES = (16, 32, 64, 128, 192, 256)
CHECK_SIZE = 16
# The dict-building peers take minutes past this size.
SLOW_PEERS_UP_TO = 64


def repeats_for(n):
    """Fresh processes per row and size: the best is kept."""
    return 5 if n <= 32 else 3 if n <= 128 else 2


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


class KestrumSolveRoad:
    name = "kestrum, solve's road"
    build = Kestrum.build

    @staticmethod
    def convert(model):
        intermediate, _ = model.to_intermediate_model(kestrum.TarnwellClient().acceptable_degrees)
        return intermediate.to_unconstrained_poly()

    energy = Kestrum.energy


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


class DimodBQM:
    name = "dimod BQM"
    build = DimodIndices.build

    @staticmethod
    def convert(bqm):
        return bqm

    @staticmethod
    def energy(bqm, x):
        return bqm.energy({v: x[divmod(v, x.shape[1])] for v in bqm.variables})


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


FAST = (Kestrum, KestrumSolveRoad, DimodBQM)
SLOW = (PyQUBO, DimodIndices, DimodSymbolic, DimodCQM)
PEERS = (KestrumSolveRoad, DimodBQM) + SLOW
ROWS = {peer.name: peer for peer in FAST + SLOW}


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


def measure_here(peer, n, threads):
    """One build and conversion in this (fresh) process, both results then freed."""
    kestrum.set_num_threads(threads)
    d = distances(n, seed=n)
    reset_peak()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    build, model = timed(lambda: peer.build(d))
    convert, qubo = timed(lambda: peer.convert(model))
    terms = len(qubo) if peer in (Kestrum, KestrumSolveRoad) else None
    del model, qubo
    peak = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
    return {"build": build, "convert": convert, "peak": peak, "terms": terms}


def measure(peer, n, threads, repeats):
    """The best of `repeats` fresh processes (by total time)."""
    runs = []
    for _ in range(repeats):
        done = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", peer.name, str(n), str(threads)],
                              capture_output=True, text=True, check=True)
        runs.append(json.loads(done.stdout.strip().splitlines()[-1]))
    return min(runs, key=lambda r: r["build"] + r["convert"])


def terms_on(threads, d):
    kestrum.set_num_threads(threads)
    return list(Kestrum.convert(Kestrum.build(d)).as_dict().items())


def main(sizes, everything):
    versions = ", ".join(f"{p} {importlib.metadata.version(p)}" for p in ("dimod", "pyqubo"))
    pool = os.cpu_count()
    print(f"traveling salesman QUBO; peers: {versions}; {pool} cores; kestrum on 1 thread and on {pool}; "
          f"every figure the best of a few fresh processes")
    check_energies(CHECK_SIZE)
    d = distances(40, seed=3)  # past the size where terms are summed by partitions
    if terms_on(1, d) != terms_on(pool, d):
        raise SystemExit(f"kestrum's terms on 1 and {pool} threads differ")
    goals = []
    for n in sizes:
        repeats = repeats_for(n)
        rows = [(peer, 1) for peer in FAST] + [(peer, pool) for peer in (Kestrum, KestrumSolveRoad)]
        if everything or n <= SLOW_PEERS_UP_TO:
            rows += [(peer, 1) for peer in SLOW]
        results = {(peer.name, threads): measure(peer, n, threads, repeats) for peer, threads in rows}
        base = results[(Kestrum.name, 1)]
        total = base["build"] + base["convert"]
        ns = 1e9 / base["terms"]
        print(f"\nn = {n}: {n * n} variables, {base['terms']} QUBO terms (best of {repeats} processes)")
        for threads in (1, pool):
            r = results[(Kestrum.name, threads)]
            print(f"  kestrum ns per term, {threads} thread{'s' if threads > 1 else ''}: build "
                  f"{r['build'] * ns:.1f}, convert {r['convert'] * ns:.1f}, total {(r['build'] + r['convert']) * ns:.1f}")
        print(f"  {'row':<26}{'threads':>8}{'build s':>10}{'convert s':>11}{'total s':>10}{'peak MB':>10}"
              f"{'/ kestrum 1':>13}{'/ kestrum ' + str(pool):>13}")
        pooled = results[(Kestrum.name, pool)]
        for (name, threads), r in results.items():
            t = r["build"] + r["convert"]
            print(f"  {name:<26}{threads:>8}{r['build']:>10.3f}{r['convert']:>11.3f}{t:>10.3f}{r['peak'] / 2**20:>10.0f}"
                  f"{t / total:>13.2f}{t / (pooled['build'] + pooled['convert']):>13.2f}")
        bqm = results[(DimodBQM.name, 1)]
        bqm_total = bqm["build"] + bqm["convert"]
        road = results[(KestrumSolveRoad.name, 1)]
        road_pool = results[(KestrumSolveRoad.name, pool)]
        goals.append((n, bqm_total / total, bqm_total / (pooled["build"] + pooled["convert"]),
                      (road["build"] + road["convert"]) / total,
                      (road_pool["build"] + road_pool["convert"]) / (pooled["build"] + pooled["convert"])))
    print(f"\n{'n':>5}{'dimod BQM / kestrum, 1 thread':>32}{f'dimod BQM / kestrum, {pool} threads':>34}"
          f"{'road / kestrum, 1':>20}{f'road / kestrum, {pool}':>20}")
    for n, one, many, road, road_pool in goals:
        print(f"{n:>5}{one:>32.2f}{many:>34.2f}{road:>20.2f}{road_pool:>20.2f}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        print(json.dumps(measure_here(ROWS[sys.argv[2]], int(sys.argv[3]), int(sys.argv[4]))))
    else:
        args = [a for a in sys.argv[1:] if a != "--all"]
        main([int(a) for a in args] or SIZES, "--all" in sys.argv[1:])
