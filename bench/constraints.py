"""One-hot constraints over both axes of an n x n Binary array, against dimod and PyQUBO.

Two workloads per size, each built from nothing (variables included):

- build: the 2n one-hot constraints (rows and columns). kestrum: `one_hot(q, axis=0)` and
  `one_hot(q, axis=1)`. dimod: `add_discrete` per line (the overlap check is off, because rows and
  columns share variables, which a discrete constraint refuses), and separately `add_constraint` of the
  equality form. PyQUBO: the `Constraint((sum - 1)**2, label)` expressions, summed.
- penalties: the same constraints with their penalty polynomials. kestrum: `penalty` of every
  constraint. PyQUBO: the summed expression compiled, then `to_qubo`. dimod: the constrained model
  converted by `cqm_to_bqm`, its penalty generator.

A one-hot penalty over n variables has about n^2/2 terms, so all 2n of them hold n^3 terms: a billion
at n = 1000. Above a budget of terms the penalty workload keeps only the first k rows and k columns
(each still a full line of n variables), the same k for every peer.

Prints each peer's time divided by kestrum's (above 1: kestrum is faster), best of a few runs.

    PYTHONPATH=build/dev python3 bench/constraints.py [n ...]
"""

import gc
import importlib.metadata
import sys
import time

import dimod
import kestrum
import pyqubo

SIZES = (100, 300, 1000)
PENALTY_TERM_BUDGET = 4_000_000  # about k * n^2 terms are generated for k rows and k columns


def best_time(run, repeats):
    """Smallest wall time of `repeats` calls; the result of each call is dropped outside the timing."""
    best = float("inf")
    for _ in range(repeats):
        gc.collect()
        gc.disable()
        try:
            start = time.perf_counter()
            result = run()
            elapsed = time.perf_counter() - start
        finally:
            gc.enable()
        del result
        best = min(best, elapsed)
    return best


def penalty_lines(n):
    return max(1, min(n, PENALTY_TERM_BUDGET // (n * n)))


# kestrum


def kestrum_build(n):
    q = kestrum.VariableGenerator().array("Binary", (n, n))
    return kestrum.one_hot(q, axis=0), kestrum.one_hot(q, axis=1)


def kestrum_penalties(n, k):
    # Each constraint keeps its penalty once generated; reading it gives the caller a copy.
    q = kestrum.VariableGenerator().array("Binary", (n, n))
    columns = kestrum.one_hot(q[:, :k], axis=0)
    rows = kestrum.one_hot(q[:k, :], axis=1)
    for c in columns:
        c.penalty
    for c in rows:
        c.penalty
    return columns, rows


# dimod: variables are the integers i * n + j


def row(n, i):
    return range(i * n, i * n + n)


def column(n, j):
    return range(j, n * n, n)


def dimod_discrete(n, k=None):
    k = n if k is None else k
    cqm = dimod.ConstrainedQuadraticModel()
    cqm.add_variables("BINARY", range(n * n))
    for j in range(k):
        cqm.add_discrete(column(n, j), label=f"c{j}", check_overlaps=False)
    for i in range(k):
        cqm.add_discrete(row(n, i), label=f"r{i}", check_overlaps=False)
    return cqm


def dimod_equality(n, k=None):
    k = n if k is None else k
    cqm = dimod.ConstrainedQuadraticModel()
    cqm.add_variables("BINARY", range(n * n))
    for j in range(k):
        cqm.add_constraint([(v, 1.0) for v in column(n, j)], "==", 1.0, label=f"c{j}")
    for i in range(k):
        cqm.add_constraint([(v, 1.0) for v in row(n, i)], "==", 1.0, label=f"r{i}")
    return cqm


def dimod_discrete_penalties(n, k):
    return dimod.cqm_to_bqm(dimod_discrete(n, k), lagrange_multiplier=1.0)


def dimod_equality_penalties(n, k):
    return dimod.cqm_to_bqm(dimod_equality(n, k), lagrange_multiplier=1.0)


# PyQUBO


def pyqubo_expression(n, k=None):
    k = n if k is None else k
    x = pyqubo.Array.create("x", shape=(n, n), vartype="BINARY")
    h = 0
    for j in range(k):
        h += pyqubo.Constraint((sum(x[i, j] for i in range(n)) - 1) ** 2, label=f"c{j}")
    for i in range(k):
        h += pyqubo.Constraint((sum(x[i, j] for j in range(n)) - 1) ** 2, label=f"r{i}")
    return h


def pyqubo_penalties(n, k):
    return pyqubo_expression(n, k).compile().to_qubo()


def check(n, k):
    """The penalties are the expanded squares: n(n-1)/2 pairs, n linear terms and the constant."""
    columns, rows = kestrum_penalties(n, k)
    assert len(columns) == len(rows) == k
    assert all(len(c.penalty) == n * (n - 1) // 2 + n + 1 for c in list(columns) + list(rows))
    qubo, offset = pyqubo_penalties(min(n, 20), min(k, 20))
    assert offset == 2 * min(k, 20)


def repeats_for(seconds):
    return 1 if seconds > 5 else 3 if seconds > 0.5 else 7


def measure(run):
    first = best_time(run, 1)
    return min(first, best_time(run, repeats_for(first) - 1)) if repeats_for(first) > 1 else first


def table(n):
    k = penalty_lines(n)
    check(n, k)
    rows = []
    base = measure(lambda: kestrum_build(n))
    for name, run in (("dimod add_discrete", lambda: dimod_discrete(n)),
                      ("dimod add_constraint (==)", lambda: dimod_equality(n)),
                      ("PyQUBO Constraint expressions", lambda: pyqubo_expression(n))):
        rows.append(("build", name, measure(run) / base))
    base = measure(lambda: kestrum_penalties(n, k))
    for name, run in (("PyQUBO compile + to_qubo", lambda: pyqubo_penalties(n, k)),
                      ("dimod add_discrete + cqm_to_bqm", lambda: dimod_discrete_penalties(n, k)),
                      ("dimod add_constraint + cqm_to_bqm", lambda: dimod_equality_penalties(n, k))):
        rows.append(("penalties", name, measure(run) / base))
    lines = "all rows and columns" if k == n else f"first {k} rows and {k} columns"
    print(f"\nn = {n}: one-hot over rows and columns of {n}x{n} Binary (penalties: {lines})")
    print(f"{'workload':<10} {'peer':<36} {'peer / kestrum':>14}")
    for workload, name, ratio in rows:
        print(f"{workload:<10} {name:<36} {ratio:>14.2f}")
    sys.stdout.flush()


def main(argv):
    sizes = [int(a) for a in argv[1:]] or SIZES
    versions = {name: importlib.metadata.version(name) for name in ("dimod", "pyqubo")}
    print(f"kestrum {kestrum.__version__}, dimod {versions['dimod']}, PyQUBO {versions['pyqubo']}")
    for n in sizes:
        table(n)


if __name__ == "__main__":
    main(sys.argv)
