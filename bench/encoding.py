"""Integer encoding and inequality slacks in `to_intermediate_model`, against dimod's `cqm_to_bqm`.

Workloads, each converted to a model whose objective is quadratic over Binary variables with no
constraints left (every constraint becomes its penalty), as `cqm_to_bqm` makes a BQM:

- integers n: the objective sum(x) over n Integer variables in 0..100 (seven Binary variables each).
- knapsack r: r rows of 5 Integer variables in 0..100, each `sum(w x) <= c` (an Integer slack per row,
  encoded too), and the objective -sum(v x).
- repeat: the 2,000-Integer model converted ten times on the same generator (each run adds its
  variables to it); every run's time over the first's.
- arrays n: n calls of `array("Binary", 2)` on one generator; the cost per call.
- road n: the traveling-salesman model of n cities (an `einsum` objective, `one_hot` rows and
  columns, as bench/tsp.py builds it), built then converted the way `solve` does it
  (`to_intermediate_model` for a quadratic Binary objective, then that model's
  `to_unconstrained_poly`), against `to_unconstrained_poly` of the model itself; on one thread and
  on the pool. Both keep their result until measured.

Every measurement runs in a subprocess of its own; the model is built first, then the conversion is
timed and its peak resident memory (`resource.getrusage`, over the peak before it) is read in that
child. Both peers keep their result until measured. Prints time per variable of the input model, its
ratio to the smallest size's, dimod's time over kestrum's (speed-up) and kestrum's memory over
dimod's.

    .venv/bin/python bench/encoding.py [--quick] [--dimod-all]
"""

import json
import os
import resource
import subprocess
import sys
import time

INTEGER_SIZES = (1_000, 10_000, 30_000, 100_000)
KNAPSACK_SIZES = (100, 1_000, 3_000, 10_000)
ARRAY_CALLS = (10_000, 40_000)
ROAD_SIZES = (64, 128, 192)
QUICK = {"integers": (1_000, 10_000), "knapsack": (100, 1_000), "arrays": (10_000, 40_000), "road": (32, 64)}
# dimod 0.12's cqm_to_bqm grows quadratically with the integer variables (a disjointness check against
# every variable of the model per encoded one): 116 s at 10,000 of them, 261 s at 3,000 knapsack
# rows. Above these sizes it is left out unless --dimod-all is given.
DIMOD_LIMIT = {"integers": 10_000, "knapsack": 1_000}
ROW = 5
UPPER = 100


def knapsack_data(rows):
    import numpy as np

    rng = np.random.default_rng(rows)
    weights = rng.integers(1, 21, (rows, ROW))
    values = rng.integers(1, 31, (rows, ROW))
    capacities = rng.integers(100, 501, rows)
    return weights, values, capacities


# ---------------------------------------------------------------- the models


def kestrum_integers(n):
    import kestrum

    x = kestrum.VariableGenerator().array("Integer", n, bounds=(0, UPPER))
    return kestrum.Model(x.sum())


def kestrum_knapsack(rows, data=None, upper=UPPER):
    import kestrum

    weights, values, capacities = data or knapsack_data(rows)
    x = kestrum.VariableGenerator().array("Integer", (rows, ROW), bounds=(0, upper))
    model = kestrum.Model(-(x * values).sum())
    left = (x * weights).sum(axis=1)
    for r in range(rows):
        model += kestrum.less_equal(left[r], float(capacities[r]))
    return model


def tsp_model(n):
    import kestrum
    import numpy as np

    rng = np.random.default_rng(n)
    points = rng.random((n, 2))
    d = np.sqrt(((points[:, None] - points[None]) ** 2).sum(-1))
    q = kestrum.VariableGenerator().array("Binary", n + 1, n)
    q[-1, :] = q[0, :]
    objective = kestrum.einsum("ij,ki,kj->", d, q[:-1], q[1:])
    return objective + kestrum.one_hot(q[:-1], axis=1) + kestrum.one_hot(q[:-1], axis=0)


def road(model):
    intermediate, _ = kestrum_convert(model)
    return intermediate.to_unconstrained_poly()


def kestrum_convert(model):
    import kestrum

    return model.to_intermediate_model(kestrum.AcceptableDegrees(objective={"Binary": "Quadratic"}))


def dimod_integers(n):
    import dimod

    cqm = dimod.ConstrainedQuadraticModel()
    cqm.add_variables("INTEGER", n, lower_bound=0, upper_bound=UPPER)
    cqm.set_objective([(v, 1.0) for v in range(n)])
    return cqm


def dimod_knapsack(rows, data=None, upper=UPPER):
    import dimod

    weights, values, capacities = data or knapsack_data(rows)
    cqm = dimod.ConstrainedQuadraticModel()
    cqm.add_variables("INTEGER", rows * ROW, lower_bound=0, upper_bound=upper)
    cqm.set_objective([(v, -float(values.flat[v])) for v in range(rows * ROW)])
    for r in range(rows):
        terms = [(r * ROW + k, float(weights[r, k])) for k in range(ROW)]
        cqm.add_constraint_from_iterable(terms, "<=", rhs=float(capacities[r]), label=r)
    return cqm


def dimod_convert(cqm):
    import dimod

    return dimod.cqm_to_bqm(cqm, lagrange_multiplier=1.0)


BUILD = {
    ("kestrum", "integers"): kestrum_integers,
    ("kestrum", "knapsack"): kestrum_knapsack,
    ("dimod", "integers"): dimod_integers,
    ("dimod", "knapsack"): dimod_knapsack,
}
CONVERT = {"kestrum": kestrum_convert, "dimod": dimod_convert}


# ---------------------------------------------------------------- measurement


def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def child(peer, workload, n):
    import gc

    import dimod  # noqa: F401  both peers imported in every child, so that baselines compare
    import kestrum

    if workload == "repeat":
        model = kestrum_integers(n)
        seconds = []
        results = []
        for _ in range(10):
            gc.collect()
            start = time.perf_counter()
            results.append(kestrum_convert(model))
            seconds.append(time.perf_counter() - start)
        print(json.dumps({"seconds": seconds}))
        return
    if workload == "arrays":
        generator = kestrum.VariableGenerator()
        gc.collect()
        before = peak_kib()
        start = time.perf_counter()
        for _ in range(n):
            generator.array("Binary", 2)
        seconds = time.perf_counter() - start
        print(json.dumps({"seconds": seconds, "peak_kib": peak_kib() - before}))
        return
    if workload in ("road", "poly"):
        kestrum.set_num_threads(int(peer))
        gc.collect()
        before = peak_kib()
        start = time.perf_counter()
        result = road(tsp_model(n)) if workload == "road" else tsp_model(n).to_unconstrained_poly()
        seconds = time.perf_counter() - start
        print(json.dumps({"seconds": seconds, "peak_kib": peak_kib() - before}))
        del result
        return
    model = BUILD[peer, workload](n)
    gc.collect()
    before = peak_kib()
    start = time.perf_counter()
    result = CONVERT[peer](model)
    seconds = time.perf_counter() - start
    print(json.dumps({"seconds": seconds, "peak_kib": peak_kib() - before}))
    del result


def measure(peer, workload, n):
    output = subprocess.run([sys.executable, __file__, "--child", peer, workload, str(n)],
                            check=True, capture_output=True, text=True).stdout
    return json.loads(output.strip().splitlines()[-1])


def check():
    """Both conversions reach the same least energy on a small knapsack (dimod's exact solver)."""
    import itertools

    import dimod
    import numpy as np

    data = (np.array([[3, 5, 2, 4, 1]]), np.array([[4, 6, 3, 5, 2]]), np.array([9]))
    converted, _ = kestrum_convert(kestrum_knapsack(1, data, upper=2))
    poly = converted.to_unconstrained_poly()
    kestrum_bqm = dimod.BinaryQuadraticModel("BINARY")
    for key, c in poly.as_dict().items():
        if len(key) == 0:
            kestrum_bqm.offset += c
        elif len(key) == 1:
            kestrum_bqm.add_linear(key[0], c)
        else:
            kestrum_bqm.add_quadratic(key[0], key[1], c)
    dimod_bqm, _ = dimod_convert(dimod_knapsack(1, data, upper=2))
    least = [dimod.ExactSolver().sample(b).first.energy for b in (kestrum_bqm, dimod_bqm)]
    best = min(-int(data[1][0] @ x) for x in itertools.product(range(3), repeat=ROW) if data[0][0] @ x <= data[2][0])
    assert abs(least[0] - best) < 1e-6 and abs(least[1] - best) < 1e-6, (least, best)


def scaling_table(workload, sizes, unit, dimod_all):
    print(f"\n{workload}: seconds and peak MiB of the conversion; per-{unit} cost over the smallest size's;"
          " kestrum over dimod")
    print(f"{'n':>8} {'kestrum s':>10} {'MiB':>8} {'per-' + unit + ' ratio':>18} {'dimod s':>9} {'MiB':>8}"
          f" {'speed-up':>9} {'mem k/d':>8}")
    first = None
    for n in sizes:
        # kestrum's runs take a second at most: best of three fresh processes, so that noise of a
        # shared machine does not decide the per-size ratios.
        k = min((measure("kestrum", workload, n) for _ in range(3)), key=lambda r: r["seconds"])
        per = k["seconds"] / n
        first = first or per
        line = f"{n:>8} {k['seconds']:>10.3f} {k['peak_kib'] / 1024:>8.1f} {per / first:>18.2f}"
        if dimod_all or n <= DIMOD_LIMIT[workload]:
            d = measure("dimod", workload, n)
            line += (f" {d['seconds']:>9.3f} {d['peak_kib'] / 1024:>8.1f} {d['seconds'] / k['seconds']:>9.0f}"
                     f" {k['peak_kib'] / max(d['peak_kib'], 1):>8.2f}")
        print(line, flush=True)


def main(quick, dimod_all):
    check()
    scaling_table("integers", QUICK["integers"] if quick else INTEGER_SIZES, "variable", dimod_all)
    scaling_table("knapsack", QUICK["knapsack"] if quick else KNAPSACK_SIZES, "row", dimod_all)
    # The least of five fresh sequences per position: one run takes milliseconds, so a busy machine's
    # noise would otherwise decide the ratios.
    runs = [measure("kestrum", "repeat", 2_000)["seconds"] for _ in range(5)]
    seconds = [min(r[k] for r in runs) for k in range(10)]
    print("\nrepeat: ten conversions of 2,000 Integer variables on one generator, each over the first"
          " (least of five sequences)")
    print(" ".join(f"{s / seconds[0]:.2f}" for s in seconds), f"(first {seconds[0]:.3f} s)", flush=True)
    print("\nroad: TSP built and converted as solve does, over built and to_unconstrained_poly (best of 3)")
    print(f"{'n':>5} {'threads':>7} {'road s':>8} {'MiB':>7} {'poly s':>8} {'MiB':>7} {'time':>6} {'memory':>6}")
    for n in QUICK["road"] if quick else ROAD_SIZES:
        for threads in (1, os.cpu_count()):
            # Best of three fresh processes each, the two in turns: a shared machine's noise is large here.
            runs = [(measure(str(threads), "road", n), measure(str(threads), "poly", n)) for _ in range(3)]
            r = min((pair[0] for pair in runs), key=lambda x: x["seconds"])
            p = min((pair[1] for pair in runs), key=lambda x: x["seconds"])
            print(f"{n:>5} {threads:>7} {r['seconds']:>8.3f} {r['peak_kib'] / 1024:>7.0f} {p['seconds']:>8.3f}"
                  f" {p['peak_kib'] / 1024:>7.0f} {r['seconds'] / p['seconds']:>6.2f}"
                  f" {r['peak_kib'] / p['peak_kib']:>6.2f}", flush=True)

    print("\narrays: calls of array('Binary', 2) on one generator")
    first = None
    for n in QUICK["arrays"] if quick else ARRAY_CALLS:
        r = measure("kestrum", "arrays", n)
        per = r["seconds"] / n
        first = first or per
        print(f"{n:>8} calls {r['seconds']:>8.3f} s {r['peak_kib'] / 1024:>8.1f} MiB  per call over the first: "
              f"{per / first:.2f}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        main("--quick" in sys.argv[1:], "--dimod-all" in sys.argv[1:])
