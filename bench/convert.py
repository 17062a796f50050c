"""Traveling salesman on n cities, built and converted to an unconstrained QUBO, against PyQUBO and dimod.

The model: a Binary n x n array x (x[t, i]: city i is visited at step t), the tour length
sum_t sum_ij d[i, j] x[t, i] x[t+1, j] as objective, and one-hot constraints over every row and
every column (penalty (sum - 1)^2, weight 1). Each workload builds everything from nothing
(variables included) and converts:

- kestrum/poly: `einsum` objective, `one_hot` on both axes, `Model`, then `to_unconstrained_poly`.
- kestrum/intermediate: the same model, then `to_intermediate_model` for a solver taking quadratic
  Binary objectives and no constraints (every constraint becomes its penalty).
- pyqubo: the objective as a sum of products, `Constraint((sum - 1)**2)` per line, `compile().to_qubo()`.
- dimod: a `ConstrainedQuadraticModel` with the objective from numpy vectors, `add_discrete` per line
  (overlap check off: rows and columns share variables), then `cqm_to_bqm`.

Every run happens in a subprocess of its own, so that its peak resident memory (VmHWM, which covers
C++ allocations that tracemalloc does not see) belongs to that workload alone. Prints, per size, each
peer's time divided by kestrum/poly's (above 1: kestrum is faster) and the peak memory growth of
each workload over its process's state after the imports.

    PYTHONPATH=build/dev python3 bench/convert.py [n ...]
"""

import json
import os
import subprocess
import sys
import time

SIZES = (16, 32, 64)
WORKLOADS = ("kestrum/poly", "kestrum/intermediate", "pyqubo", "dimod")


def distances(n):
    import numpy as np

    rng = np.random.default_rng(n)
    points = rng.random((n, 2))
    return np.sqrt(((points[:, None, :] - points[None, :, :]) ** 2).sum(-1))


# ---------------------------------------------------------------- the peers


def kestrum_model(d):
    import kestrum

    n = d.shape[0]
    x = kestrum.VariableGenerator().array("Binary", (n, n))
    objective = kestrum.einsum("ti,ij,tj->", x, d, x.roll(-1, axis=0))
    return kestrum.Model(objective) + kestrum.one_hot(x, axis=0) + kestrum.one_hot(x, axis=1)


def kestrum_poly(d):
    return kestrum_model(d).to_unconstrained_poly()


def kestrum_intermediate(d):
    import kestrum

    degrees = kestrum.AcceptableDegrees(objective={"Binary": "Quadratic"})
    return kestrum_model(d).to_intermediate_model(degrees)


def pyqubo_qubo(d):
    import pyqubo

    n = d.shape[0]
    x = pyqubo.Array.create("x", shape=(n, n), vartype="BINARY")
    h = sum(d[i, j] * x[t, i] * x[(t + 1) % n, j] for t in range(n) for i in range(n) for j in range(n) if i != j)
    for t in range(n):
        h += pyqubo.Constraint((sum(x[t, i] for i in range(n)) - 1) ** 2, label=f"t{t}")
    for i in range(n):
        h += pyqubo.Constraint((sum(x[t, i] for t in range(n)) - 1) ** 2, label=f"c{i}")
    return h.compile().to_qubo()


def dimod_bqm(d):
    import dimod
    import numpy as np

    n = d.shape[0]
    t, i, j = np.meshgrid(np.arange(n), np.arange(n), np.arange(n), indexing="ij")
    keep = i != j
    rows = (t * n + i)[keep]
    columns = (((t + 1) % n) * n + j)[keep]
    biases = np.broadcast_to(d[None, :, :], (n, n, n))[keep]
    objective = dimod.BinaryQuadraticModel.from_numpy_vectors(np.zeros(n * n), (rows, columns, biases), 0.0, "BINARY")
    cqm = dimod.ConstrainedQuadraticModel()
    cqm.set_objective(objective)
    for step in range(n):
        cqm.add_discrete(range(step * n, step * n + n), label=f"t{step}", check_overlaps=False)
    for city in range(n):
        cqm.add_discrete(range(city, n * n, n), label=f"c{city}", check_overlaps=False)
    bqm, _ = dimod.cqm_to_bqm(cqm, lagrange_multiplier=1.0)
    return bqm


RUNS = {
    "kestrum/poly": kestrum_poly,
    "kestrum/intermediate": kestrum_intermediate,
    "pyqubo": pyqubo_qubo,
    "dimod": dimod_bqm,
}


# ---------------------------------------------------------------- measurement


def resident_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def child(workload, n, repeats):
    """Runs one workload in this process: the first run sets the memory peak, the best of all runs the time."""
    import gc

    import dimod  # noqa: F401  every child imports every peer, so that baselines compare
    import kestrum  # noqa: F401
    import pyqubo  # noqa: F401

    d = distances(n)
    run = RUNS[workload]
    gc.collect()
    baseline = resident_kib("VmRSS")
    best = float("inf")
    for _ in range(repeats):
        gc.collect()
        start = time.perf_counter()
        result = run(d)
        best = min(best, time.perf_counter() - start)
        del result
    print(json.dumps({"seconds": best, "peak_kib": resident_kib("VmHWM") - baseline}))


def measure(workload, n, repeats):
    env = dict(os.environ)
    output = subprocess.run([sys.executable, __file__, "--child", workload, str(n), str(repeats)],
                            check=True, capture_output=True, text=True, env=env).stdout
    return json.loads(output.strip().splitlines()[-1])


def check(n):
    """All peers describe the same energy: compared at random assignments."""
    import numpy as np

    d = distances(n)
    qubo, offset = pyqubo_qubo(d)
    bqm = dimod_bqm(d)
    poly = kestrum_poly(d)
    intermediate, mapping = kestrum_intermediate(d)
    names = {v.id: v.name for v in poly.variables}
    rng = np.random.default_rng(0)
    for _ in range(5):
        bits = rng.integers(0, 2, (n, n))
        pyqubo_energy = offset + sum(c * bits[int(a[2:-1].split("][")[0]), int(a[2:-1].split("][")[1])]
                                     * bits[int(b[2:-1].split("][")[0]), int(b[2:-1].split("][")[1])]
                                     for (a, b), c in qubo.items())
        dimod_energy = bqm.energy({k: bits[k // n, k % n] for k in range(n * n)})
        value = {i: bits[tuple(int(k) for k in names[i][3:-1].split(","))] for i in names}
        kestrum_energy = sum(c * np.prod([value[i] for i in ids]) for ids, c in poly.as_dict().items())
        assert abs(kestrum_energy - pyqubo_energy) < 1e-6 * abs(kestrum_energy), (kestrum_energy, pyqubo_energy)
        assert abs(kestrum_energy - dimod_energy) < 1e-6 * abs(kestrum_energy), (kestrum_energy, dimod_energy)
    assert len(intermediate.get_variables()) == n * n


def main(sizes):
    check(8)
    print(f"{'n':>4} {'workload':>22} {'time/kestrum':>13} {'peak MiB':>9}")
    for n in sizes:
        repeats = 3 if n <= 32 else 2
        results = {w: measure(w, n, repeats) for w in WORKLOADS}
        reference = results["kestrum/poly"]["seconds"]
        for w in WORKLOADS:
            r = results[w]
            ratio = r["seconds"] / reference
            print(f"{n:>4} {w:>22} {ratio:>13.2f} {r['peak_kib'] / 1024:>9.1f}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        main([int(a) for a in sys.argv[1:]] or SIZES)
