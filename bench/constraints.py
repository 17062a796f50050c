"""One-hot constraints over both axes of an n x n Binary array, against dimod and PyQUBO.

Each peer starts from its n x n Binary variables, made outside the timing (a kestrum array, a dimod
constrained model holding the variables, a PyQUBO array), and times two workloads:

- build: the 2n one-hot constraints (columns and rows). kestrum: `one_hot(q, axis=0)` and
  `one_hot(q, axis=1)`. dimod: `add_discrete` per line (the overlap check is off, because rows and
  columns share variables, which a discrete constraint refuses), and separately `add_constraint` of
  the equality form. PyQUBO: the `Constraint((sum - 1)**2, label)` expressions, summed.
- penalties: the same constraints with their penalty polynomials. kestrum: `penalty` of every
  constraint (the constraint keeps it; reading it hands the caller a copy, dropped here). PyQUBO: the
  summed expression compiled, then `to_qubo`. dimod: the constrained model converted by `cqm_to_bqm`,
  its penalty generator.

A one-hot penalty over n variables has about n^2/2 terms, so all 2n of them hold n^3 terms: a billion
at n = 1000. Above a budget of terms the penalty workload keeps only the first k columns and k rows
(each still a full line of n variables); kestrum is timed on the same k as the peer of each row. PyQUBO
gets a smaller budget: its compilation takes minutes and gigabytes where the others take seconds;
dimod is timed at both budgets.

Prints each peer's time divided by kestrum's (above 1: kestrum is faster), best of a few runs.

    PYTHONPATH=build/dev python3 bench/constraints.py [n ...]
"""

import gc
import importlib.metadata
import os
import sys
import time

# BLAS worker threads left spinning after a numpy call would compete with whatever is timed next.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import dimod  # noqa: E402
import kestrum  # noqa: E402
import pyqubo  # noqa: E402

SIZES = (100, 300, 1000)
PENALTY_TERM_BUDGET = 30_000_000  # about k * n^2 terms for k columns and k rows
PYQUBO_TERM_BUDGET = 4_000_000


def best_time(setup, run, repeats):
    """Smallest wall time of `repeats` calls of run(setup()); setup and clean-up are not timed."""
    best = float("inf")
    for _ in range(repeats):
        prepared = setup()
        gc.collect()
        gc.disable()
        try:
            start = time.perf_counter()
            result = run(prepared)
            elapsed = time.perf_counter() - start
        finally:
            gc.enable()
        del result, prepared
        best = min(best, elapsed)
    return best


def measure(setup, run):
    first = best_time(setup, run, 1)
    more = 0 if first > 5 else 2 if first > 0.5 else 6
    return min(first, best_time(setup, run, more)) if more else first


def penalty_lines(n, budget=PENALTY_TERM_BUDGET):
    return max(1, min(n, budget // (n * n)))


# kestrum


def kestrum_variables(n):
    return kestrum.VariableGenerator().array("Binary", (n, n))


def kestrum_build(q):
    return kestrum.one_hot(q, axis=0), kestrum.one_hot(q, axis=1)


def kestrum_penalties(q, k):
    columns = kestrum.one_hot(q[:, :k], axis=0)
    rows = kestrum.one_hot(q[:k, :], axis=1)
    for c in columns:
        c.penalty
    for c in rows:
        c.penalty
    return columns, rows


# dimod: variables are the integers i * n + j


def dimod_variables(n):
    cqm = dimod.ConstrainedQuadraticModel()
    cqm.add_variables("BINARY", range(n * n))
    return cqm


def lines(n, k):
    columns = [range(j, n * n, n) for j in range(k)]
    rows = [range(i * n, i * n + n) for i in range(k)]
    return [(f"c{j}", line) for j, line in enumerate(columns)] + [(f"r{i}", line) for i, line in enumerate(rows)]


def dimod_discrete(cqm, n, k):
    for label, line in lines(n, k):
        cqm.add_discrete(line, label=label, check_overlaps=False)
    return cqm


def dimod_equality(cqm, n, k):
    for label, line in lines(n, k):
        cqm.add_constraint([(v, 1.0) for v in line], "==", 1.0, label=label)
    return cqm


# PyQUBO


def pyqubo_variables(n):
    return pyqubo.Array.create("x", shape=(n, n), vartype="BINARY")


def pyqubo_expression(x, n, k):
    h = 0
    for j in range(k):
        h += pyqubo.Constraint((sum(x[i, j] for i in range(n)) - 1) ** 2, label=f"c{j}")
    for i in range(k):
        h += pyqubo.Constraint((sum(x[i, j] for j in range(n)) - 1) ** 2, label=f"r{i}")
    return h


def check(n, k):
    """The penalties are the expanded squares (n(n-1)/2 pairs, n linear terms, the constant), and the
    peers agree with kestrum on the energy of an assignment."""
    columns, rows = kestrum_penalties(kestrum_variables(n), k)
    assert len(columns) == len(rows) == k
    assert all(len(c.penalty) == n * (n - 1) // 2 + n + 1 for c in list(columns) + list(rows))
    m = min(n, 12)
    columns, rows = kestrum_penalties(kestrum_variables(m), m)
    # Variable ids of a generator's first array follow its row-major order, as dimod's labels here.
    ones = {(i, (3 * i) % m) for i in range(m // 2)}
    sample = {i * m + j: int((i, j) in ones) for i in range(m) for j in range(m)}
    energy = 0.0
    for c in list(columns) + list(rows):
        for ids, coefficient in c.penalty.as_dict().items():
            energy += coefficient * all(sample[v] for v in ids)
    bqm, _ = dimod.cqm_to_bqm(dimod_equality(dimod_variables(m), m, m), lagrange_multiplier=1.0)
    assert bqm.energy(sample) == energy
    qubo, offset = pyqubo_expression(pyqubo_variables(m), m, m).compile().to_qubo()
    names = {f"x[{i}][{j}]": i * m + j for i in range(m) for j in range(m)}
    pyqubo_energy = offset + sum(c * sample[names[a]] * sample[names[b]] for (a, b), c in qubo.items())
    assert pyqubo_energy == energy


def table(n):
    k = penalty_lines(n)
    check(n, k)
    results = []
    kestrum_time = measure(lambda: kestrum_variables(n), kestrum_build)
    for name, setup, run in (
            ("dimod add_discrete", lambda: dimod_variables(n), lambda cqm: dimod_discrete(cqm, n, n)),
            ("dimod add_constraint (==)", lambda: dimod_variables(n), lambda cqm: dimod_equality(cqm, n, n)),
            ("PyQUBO Constraint expressions", lambda: pyqubo_variables(n), lambda x: pyqubo_expression(x, n, n))):
        results.append(("build", name, n, measure(setup, run) / kestrum_time))
    # dimod at both budgets: its conversion has a cost per model as well as per line, so the ratio
    # moves with the number of lines.
    kp = penalty_lines(n, PYQUBO_TERM_BUDGET)
    kestrum_times = {}
    for lines_ in sorted({k, kp}, reverse=True):
        kestrum_time = kestrum_times[lines_] = measure(lambda: kestrum_variables(n),
                                                       lambda q: kestrum_penalties(q, lines_))
        for name, setup, run in (
                ("dimod add_discrete + cqm_to_bqm", lambda: dimod_variables(n),
                 lambda cqm: dimod.cqm_to_bqm(dimod_discrete(cqm, n, lines_), lagrange_multiplier=1.0)),
                ("dimod add_constraint + cqm_to_bqm", lambda: dimod_variables(n),
                 lambda cqm: dimod.cqm_to_bqm(dimod_equality(cqm, n, lines_), lagrange_multiplier=1.0))):
            results.append(("penalties", name, lines_, measure(setup, run) / kestrum_time))
    results.append(("penalties", "PyQUBO compile + to_qubo", kp,
                    measure(lambda: pyqubo_variables(n),
                            lambda x: pyqubo_expression(x, n, kp).compile().to_qubo()) / kestrum_times[kp]))
    print(f"\nn = {n}: one-hot constraints on the columns and rows of a {n}x{n} Binary array")
    print(f"{'workload':<10} {'lines':>11} {'peer':<36} {'peer / kestrum':>14}")
    for workload, name, lines_, ratio in results:
        lines_text = "all" if lines_ == n else f"{lines_} + {lines_}"
        print(f"{workload:<10} {lines_text:>11} {name:<36} {ratio:>14.2f}")
    sys.stdout.flush()


def main(argv):
    sizes = [int(a) for a in argv[1:]] or SIZES
    versions = {name: importlib.metadata.version(name) for name in ("dimod", "pyqubo")}
    print(f"kestrum {kestrum.__version__}, dimod {versions['dimod']}, PyQUBO {versions['pyqubo']}")
    for n in sizes:
        table(n)


if __name__ == "__main__":
    main(sys.argv)
