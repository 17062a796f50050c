"""Six workload families and a dense quadratic form, each up to its QUBO, against dimod's BinaryQuadraticModel.

Each family is stated the way that comes most naturally in each tool, and each tool is measured up to
its own native object: kestrum up to the QUBO `Poly` a QUBO solver gets (the objective itself where the
model has no constraints, `to_unconstrained_poly` of the model, or, where the model has Integer variables
or inequality slacks, the road `solve` takes: `to_intermediate_model` for a quadratic Binary objective,
then that model's `to_unconstrained_poly`); dimod up to the BinaryQuadraticModel built from numpy its fast
way (`from_numpy_vectors`, the dense-matrix constructor, `add_linear_equality_constraint`,
`add_linear_inequality_constraint`), or `cqm_to_bqm` where the model has Integer variables.

- maxcut m: m random edges over m/10 nodes from numpy arrays u, v; kestrum `x.take(u.tolist())`,
  `x.take(v.tolist())`, `2 * einsum("i,i->", xu, xv) - einsum("i,i->", x, deg)`; the literal statement
  `(2*xu*xv - xu - xv).sum()` as a row of its own. dimod: `from_numpy_vectors(-deg, (u, v, 2))`.
- colouring n: n nodes, 5n edges, 8 colours; `einsum("ec,ec->", x.take(u, axis=0), x.take(v, axis=0))`
  plus `one_hot(x, axis=1)`. dimod: the same products from numpy vectors, a one-hot per node.
- qap n: `einsum("ij,pq,ip,jq->", F, D, x, x)` plus one-hots over rows and columns. dimod: the n^4
  products from numpy vectors, a one-hot per row and per column.
- portfolio n: `x @ S @ x - x @ mu` plus a budget `equal_to(x.sum(), n // 10)`. dimod: the dense
  constructor on S, `add_linear_from_array(-mu)`, the budget as a linear equality.
- knapsack k: 1,000 items, k dense rows `less_equal(W @ x - C, 0, axis=())` (a slack each), the objective
  `-(x @ values)`. dimod: `add_linear_inequality_constraint` per row (log2 slacks).
- scheduling m: m inequalities of 3 to 5 terms over m/5 Integer(0..15) variables, stated as arrays
  (`take` of the variables, times the coefficients, summed per row), objective the weighted sum.
  dimod: a ConstrainedQuadraticModel, `add_constraint_from_iterable` per row, `cqm_to_bqm`.
- dense n: `x @ Q @ x` for a dense random Q. dimod: `BinaryQuadraticModel(Q, "BINARY")`.

Every measurement runs in a fresh process: the numpy data made first, then build and conversion timed
apart, the peak resident memory (getrusage, over the state before the build) read in the child. A row
is the best of `--repeats` processes (by total time); the rows of one size run in turns, so peers are
measured in the same minutes. kestrum runs on each thread count given (`kestrum.set_num_threads`),
dimod on one thread. Prints per size each row's seconds and peak MiB, dimod's time over kestrum's
(above 1: kestrum is faster) on each thread count, kestrum's peak memory over dimod's, and for max-cut
the literal statement's time over the `einsum` one's.

`--check` compares, at small sizes, every family's QUBO against dimod's at random assignments of the
model's variables (slack and encoding bits minimised out, component by component) and kestrum's terms
on one thread against eight; tests/test_workloads.py runs the same checks.

    .venv/bin/python bench/workloads.py [--family maxcut,qap] [--size 100000] [--threads 1,8]
                                        [--repeats 3] [--check]
"""

import argparse
import importlib.metadata
import json
import os
import resource
import subprocess
import sys

# BLAS worker threads left spinning after a numpy call would compete with whatever is timed next.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import dimod  # noqa: E402
import kestrum  # noqa: E402
import numpy as np  # noqa: E402
from timing import reset_peak, timed  # noqa: E402

QUBO_DEGREES = {"objective": {"Binary": "Quadratic"}}
COLOURS = 8
KNAPSACK_ITEMS = 1_000
UPPER = 15  # scheduling's Integer variables are in 0..UPPER


def road(model):
    """The QUBO `solve` hands a QUBO solver, and the intermediate mapping."""
    intermediate, mapping = model.to_intermediate_model(kestrum.AcceptableDegrees(**QUBO_DEGREES))
    return intermediate.to_unconstrained_poly(), mapping


# ---------------------------------------------------------------- data


def edges(nodes, count, rng):
    u = rng.integers(0, nodes, count)
    v = (u + rng.integers(1, nodes, count)) % nodes  # no loops
    return u, v


def maxcut_data(m, seed):
    rng = np.random.default_rng(seed)
    n = max(m // 10, 4)
    u, v = edges(n, m, rng)
    return {"n": n, "u": u, "v": v, "deg": np.bincount(u, minlength=n) + np.bincount(v, minlength=n)}


def colouring_data(n, seed):
    rng = np.random.default_rng(seed)
    u, v = edges(n, 5 * n, rng)
    return {"n": n, "u": u, "v": v}


def qap_data(n, seed):
    rng = np.random.default_rng(seed)
    f = rng.integers(0, 10, (n, n)).astype(float)
    d = rng.random((n, n))
    np.fill_diagonal(f, 0)
    np.fill_diagonal(d, 0)
    return {"n": n, "F": f, "D": d}


def portfolio_data(n, seed):
    rng = np.random.default_rng(seed)
    factors = rng.standard_normal((n, 20))
    s = factors @ factors.T / 20 + np.diag(rng.random(n))
    return {"n": n, "S": s, "mu": rng.random(n), "budget": n // 10}


def knapsack_data(rows, seed, items=KNAPSACK_ITEMS):
    rng = np.random.default_rng(seed)
    w = rng.integers(1, 21, (rows, items))
    return {"n": items, "W": w, "C": w.sum(axis=1) // 4, "values": rng.integers(1, 31, items)}


def scheduling_data(m, seed):
    rng = np.random.default_rng(seed)
    n = max(m // 5, 5)
    index = np.array([rng.choice(n, 5, replace=False) for _ in range(m)])
    coefficients = rng.integers(1, 6, (m, 5)) * rng.choice([-1, 1], (m, 5))
    coefficients[np.arange(5)[None, :] >= rng.integers(3, 6, m)[:, None]] = 0  # 3 to 5 terms a row
    return {"n": n, "index": index, "A": coefficients, "b": rng.integers(0, 30, m), "c": rng.integers(1, 10, n)}


def dense_data(n, seed):
    return {"n": n, "Q": np.random.default_rng(seed).standard_normal((n, n))}


# ---------------------------------------------------------------- kestrum
# Each returns (the QUBO Poly, encoding), encoding() giving for each model variable in flat order the
# QUBO's bits and weights that make it (see `check`).


def binary_encoding(x):
    return lambda: [([(p.variables[0].name, 1.0)], 0.0) for p in x.ravel().tolist()]


def mapped_encoding(y, mapping):
    def encoding():
        result = []
        for p in y.ravel().tolist():
            bits = mapping[p]
            names = {v.id: v.name for v in bits.variables}
            terms = bits.as_dict()
            result.append(([(names[k[0]], c) for k, c in terms.items() if k], terms.get((), 0.0)))
        return result
    return encoding


def kestrum_maxcut(d):
    x = kestrum.VariableGenerator().array("Binary", d["n"])
    xu = x.take(d["u"].tolist())
    xv = x.take(d["v"].tolist())
    return 2 * kestrum.einsum("i,i->", xu, xv) - kestrum.einsum("i,i->", x, d["deg"]), binary_encoding(x)


def kestrum_maxcut_literal(d):
    x = kestrum.VariableGenerator().array("Binary", d["n"])
    xu = x.take(d["u"].tolist())
    xv = x.take(d["v"].tolist())
    return (2 * xu * xv - xu - xv).sum(), binary_encoding(x)


def kestrum_colouring(d):
    x = kestrum.VariableGenerator().array("Binary", d["n"], COLOURS)
    f = kestrum.einsum("ec,ec->", x.take(d["u"].tolist(), axis=0), x.take(d["v"].tolist(), axis=0))
    return (f + kestrum.one_hot(x, axis=1)).to_unconstrained_poly(), binary_encoding(x)


def kestrum_qap(d):
    n = d["n"]
    x = kestrum.VariableGenerator().array("Binary", n, n)
    f = kestrum.einsum("ij,pq,ip,jq->", d["F"], d["D"], x, x)
    model = f + kestrum.one_hot(x, axis=1) + kestrum.one_hot(x, axis=0)
    return model.to_unconstrained_poly(), binary_encoding(x)


def kestrum_portfolio(d):
    x = kestrum.VariableGenerator().array("Binary", d["n"])
    model = x @ d["S"] @ x - x @ d["mu"] + kestrum.equal_to(x.sum(), d["budget"])
    return model.to_unconstrained_poly(), binary_encoding(x)


def kestrum_knapsack(d):
    x = kestrum.VariableGenerator().array("Binary", d["n"])
    model = -(x @ d["values"]) + kestrum.less_equal(d["W"] @ x - d["C"], 0, axis=())
    return road(model)[0], binary_encoding(x)


def kestrum_scheduling(d):
    m = len(d["b"])
    y = kestrum.VariableGenerator().array("Integer", d["n"], bounds=(0, UPPER))
    left = (y.take(d["index"].ravel().tolist()).reshape(m, 5) * d["A"]).sum(axis=1)
    model = (y * d["c"]).sum() + kestrum.less_equal(left - d["b"], 0, axis=())
    poly, mapping = road(model)
    return poly, mapped_encoding(y, mapping)


def kestrum_dense(d):
    x = kestrum.VariableGenerator().array("Binary", d["n"])
    return x @ d["Q"] @ x, binary_encoding(x)


# ---------------------------------------------------------------- dimod
# Each returns (the BinaryQuadraticModel, encoding) as kestrum's do; model variable i is label i.


def plain_encoding(n):
    return lambda: [([(i, 1.0)], 0.0) for i in range(n)]


def dimod_maxcut(d):
    n = d["n"]
    bqm = dimod.BinaryQuadraticModel.from_numpy_vectors(
        -d["deg"].astype(float), (d["u"], d["v"], np.full(len(d["u"]), 2.0)), 0.0, dimod.BINARY)
    return bqm, plain_encoding(n)


def add_one_hots(bqm, lines):
    for line in lines:
        bqm.add_linear_equality_constraint([(v, 1.0) for v in line], 1.0, -1.0)


def dimod_colouring(d):
    n, k = d["n"], COLOURS
    colour = np.arange(k)
    rows = (d["u"][:, None] * k + colour).ravel()
    columns = (d["v"][:, None] * k + colour).ravel()
    bqm = dimod.BinaryQuadraticModel.from_numpy_vectors(
        np.zeros(n * k), (rows, columns, np.ones(len(rows))), 0.0, dimod.BINARY)
    add_one_hots(bqm, np.arange(n * k).reshape(n, k).tolist())
    return bqm, plain_encoding(n * k)


def dimod_qap(d):
    n = d["n"]
    a = np.arange(n)
    # term F[i, j] D[p, q] x[i, p] x[j, q], laid out as (i, j, p, q)
    biases = (d["F"][:, :, None, None] * d["D"][None, None, :, :]).ravel()
    rows = np.broadcast_to(a[:, None, None, None] * n + a[None, None, :, None], (n,) * 4).ravel()
    columns = np.broadcast_to(a[None, :, None, None] * n + a[None, None, None, :], (n,) * 4).ravel()
    keep = (biases != 0) & (rows != columns)
    linear = np.bincount(rows[~keep], biases[~keep], minlength=n * n)
    bqm = dimod.BinaryQuadraticModel.from_numpy_vectors(
        linear, (rows[keep], columns[keep], biases[keep]), 0.0, dimod.BINARY)
    grid = np.arange(n * n).reshape(n, n)
    add_one_hots(bqm, grid.tolist() + grid.T.tolist())
    return bqm, plain_encoding(n * n)


def dimod_portfolio(d):
    n = d["n"]
    bqm = dimod.BinaryQuadraticModel(d["S"], "BINARY")
    bqm.add_linear_from_array(-d["mu"])
    bqm.add_linear_equality_constraint([(i, 1.0) for i in range(n)], 1.0, -float(d["budget"]))
    return bqm, plain_encoding(n)


def dimod_knapsack(d):
    n = d["n"]
    bqm = dimod.BinaryQuadraticModel.from_numpy_vectors(
        -d["values"].astype(float), ([], [], []), 0.0, dimod.BINARY)
    for r, row in enumerate(d["W"].tolist()):
        bqm.add_linear_inequality_constraint(list(enumerate(row)), lagrange_multiplier=1.0, label=f"c{r}",
                                             constant=-int(d["C"][r]), ub=0)
    return bqm, plain_encoding(n)


def dimod_scheduling(d):
    n = d["n"]
    cqm = dimod.ConstrainedQuadraticModel()
    cqm.add_variables("INTEGER", n, lower_bound=0, upper_bound=UPPER)
    cqm.set_objective(list(enumerate(d["c"].tolist())))
    for r, (index, a) in enumerate(zip(d["index"].tolist(), d["A"].tolist())):
        cqm.add_constraint_from_iterable([(i, c) for i, c in zip(index, a) if c], "<=", rhs=int(d["b"][r]),
                                         label=r)
    bqm, invert = dimod.cqm_to_bqm(cqm, lagrange_multiplier=1.0)
    return bqm, lambda: inverted_encoding(bqm, invert, n)


def inverted_encoding(bqm, invert, n):
    """The bits of each Integer variable and their weights, read by setting one bit at a time."""
    zero = dict.fromkeys(bqm.variables, 0)
    base = invert(zero)
    result = [([], float(base[i])) for i in range(n)]
    for label in bqm.variables:
        changed = invert({**zero, label: 1})
        for i in range(n):
            if changed[i] != base[i]:
                result[i][0].append((label, float(changed[i] - base[i])))
    return result


def dimod_dense(d):
    return dimod.BinaryQuadraticModel(d["Q"], "BINARY"), plain_encoding(d["n"])


# ---------------------------------------------------------------- families


class Family:
    def __init__(self, name, sizes, check_size, data, kestrum_rows, dimod_row, domain=(0, 1)):
        self.name, self.sizes, self.check_size, self.data = name, sizes, check_size, data
        self.kestrum_rows, self.dimod_row, self.domain = kestrum_rows, dimod_row, domain


FAMILIES = {f.name: f for f in (
    Family("maxcut", (10_000, 100_000, 1_000_000), 60, maxcut_data,
           {"kestrum": kestrum_maxcut, "kestrum literal": kestrum_maxcut_literal}, dimod_maxcut),
    Family("colouring", (2_000, 6_000, 20_000), 12, colouring_data, {"kestrum": kestrum_colouring}, dimod_colouring),
    Family("qap", (20, 35, 50), 5, qap_data, {"kestrum": kestrum_qap}, dimod_qap),
    Family("portfolio", (1_000, 2_000, 3_000), 30, portfolio_data, {"kestrum": kestrum_portfolio}, dimod_portfolio),
    Family("knapsack", (10, 30, 100), 3, lambda k, seed: knapsack_data(k, seed, 12 if k < 10 else KNAPSACK_ITEMS),
           {"kestrum": kestrum_knapsack}, dimod_knapsack),
    Family("scheduling", (1_000, 3_000, 10_000), 12, scheduling_data, {"kestrum": kestrum_scheduling},
           dimod_scheduling, domain=(0, UPPER)),
    Family("dense", (1_000, 2_000, 4_000), 30, dense_data, {"kestrum": kestrum_dense}, dimod_dense),
)}


def builder(family, row):
    return FAMILIES[family].dimod_row if row == "dimod" else FAMILIES[family].kestrum_rows[row]


# ---------------------------------------------------------------- checks


def quadratic_form(native):
    """(offset, {label: bias}, {(label, label): bias}) of a kestrum Poly or a dimod BQM."""
    if isinstance(native, kestrum.Poly):
        names = {v.id: v.name for v in native.variables}
        offset, linear, quadratic = 0.0, {}, {}
        for key, c in native.as_dict().items():
            if not key:
                offset += c
            elif len(key) == 1:
                linear[names[key[0]]] = c
            else:
                quadratic[names[key[0]], names[key[1]]] = c
        return offset, linear, quadratic
    return native.offset, dict(native.linear), dict(native.quadratic)


def bits_for(value, weighted, constant):
    """Values of the bits of one variable that make `value`."""
    labels = [label for label, _ in weighted]
    weights = np.array([w for _, w in weighted])
    states = (np.arange(2 ** len(labels))[:, None] >> np.arange(len(labels))) & 1
    hits = np.flatnonzero(np.isclose(states @ weights + constant, value))
    if not len(hits):
        raise AssertionError(f"no bits make {value} from {weighted} + {constant}")
    return dict(zip(labels, states[hits[0]].tolist()))


def energy(form, encoding, values):
    """The QUBO's least energy over the bits that do not encode a model variable, those set to `values`."""
    offset, linear, quadratic = form
    fixed = {}
    for value, (weighted, constant) in zip(values, encoding):
        fixed.update(bits_for(value, weighted, constant))
    total = offset
    free_linear = {}
    free_pairs = {}
    for label, c in linear.items():
        if label in fixed:
            total += c * fixed[label]
        else:
            free_linear[label] = free_linear.get(label, 0.0) + c
    for (a, b), c in quadratic.items():
        if a in fixed and b in fixed:
            total += c * fixed[a] * fixed[b]
        elif a in fixed or b in fixed:
            other, known = (b, a) if a in fixed else (a, b)
            free_linear[other] = free_linear.get(other, 0.0) + c * fixed[known]
        else:
            free_pairs[a, b] = c
    # The free bits (slacks) fall into small groups, one per constraint: each minimised by enumeration.
    parent = {label: label for label in free_linear}
    for a, b in free_pairs:
        parent.setdefault(a, a)
        parent.setdefault(b, b)

    def root(label):
        while parent[label] != label:
            parent[label] = parent[parent[label]]
            label = parent[label]
        return label

    for a, b in free_pairs:
        parent[root(a)] = root(b)
    groups = {}
    for label in parent:
        groups.setdefault(root(label), []).append(label)
    pairs_of = {}
    for (a, b), c in free_pairs.items():
        pairs_of.setdefault(root(a), []).append((a, b, c))
    for key, labels in groups.items():
        if len(labels) > 18:
            raise AssertionError(f"a group of {len(labels)} free bits is too large to enumerate")
        position = {label: k for k, label in enumerate(labels)}
        states = (np.arange(2 ** len(labels))[:, None] >> np.arange(len(labels))) & 1
        e = states @ np.array([free_linear.get(label, 0.0) for label in labels])
        for a, b, c in pairs_of.get(key, ()):
            e = e + c * states[:, position[a]] * states[:, position[b]]
        total += e.min()
    return total


def check_energies(family, size=None, assignments=4, seed=0):
    """kestrum's QUBO and dimod's BQM agree on random assignments of the model's variables."""
    f = FAMILIES[family]
    d = f.data(size or f.check_size, seed)
    rng = np.random.default_rng(seed + 1)
    dimod_native, dimod_encoding = f.dimod_row(d)
    dimod_form, dimod_bits = quadratic_form(dimod_native), dimod_encoding()
    for row, build in f.kestrum_rows.items():
        native, encoding = build(d)
        form, bits = quadratic_form(native), encoding()
        assert len(bits) == len(dimod_bits)
        for _ in range(assignments):
            values = rng.integers(f.domain[0], f.domain[1] + 1, len(bits)).tolist()
            ours, theirs = energy(form, bits, values), energy(dimod_form, dimod_bits, values)
            assert np.isclose(ours, theirs, rtol=1e-9, atol=1e-6), (family, row, values, ours, theirs)


def terms_on(family, row, size, threads, data=None):
    """kestrum's QUBO terms, in order, on `threads` threads."""
    kestrum.set_num_threads(threads)
    f = FAMILIES[family]
    native, _ = f.kestrum_rows[row](data or f.data(size, 0))
    return list(native.as_dict().items())


# ---------------------------------------------------------------- measurement


def measure_here(family, row, size, threads):
    """One build in this (fresh) process; peak memory over the state after the data are made."""
    kestrum.set_num_threads(threads)
    d = FAMILIES[family].data(size, size)
    reset_peak()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    seconds, (native, _) = timed(lambda: builder(family, row)(d))
    terms = len(native) if row != "dimod" else native.num_variables + native.num_interactions
    del native
    peak = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
    return {"seconds": seconds, "peak": peak, "terms": terms}


def measure_once(family, row, size, threads):
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", family, row, str(size), str(threads)],
                          capture_output=True, text=True)
    if done.returncode:
        raise SystemExit(f"{family} {row} {size} on {threads} threads failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def measure_size(family, size, threads, repeats):
    """Every row of one size, the rows taken in turns, `repeats` rounds; the best of each row."""
    rows = [(row, t) for row in FAMILIES[family].kestrum_rows for t in threads] + [("dimod", 1)]
    runs = {key: [] for key in rows}
    for _ in range(repeats):
        for row, t in rows:
            runs[row, t].append(measure_once(family, row, size, t))
    return {key: min(r, key=lambda x: x["seconds"]) for key, r in runs.items()}


def report(family, size, threads, results):
    print(f"\n{family} {size}: {results['kestrum', threads[0]]['terms']} kestrum terms (load {os.getloadavg()[0]:.1f})")
    print(f"  {'row':<18}{'threads':>8}{'seconds':>10}{'peak MiB':>10}")
    for (row, t), r in results.items():
        print(f"  {row:<18}{t:>8}{r['seconds']:>10.3f}{r['peak'] / 2**20:>10.0f}")
    peer = results["dimod", 1]
    summary = []
    for t in threads:
        ours = results["kestrum", t]
        summary.append(f"dimod/kestrum {t}t {peer['seconds'] / ours['seconds']:.2f}"
                       f" (memory kestrum/dimod {ours['peak'] / max(peer['peak'], 1):.2f})")
        if ("kestrum literal", t) in results:
            summary.append(f"literal/einsum {t}t {results['kestrum literal', t]['seconds'] / ours['seconds']:.2f}")
    print("  " + "; ".join(summary), flush=True)
    return summary


def main(args):
    families = args.family.split(",") if args.family else list(FAMILIES)
    threads = [int(t) for t in args.threads.split(",")]
    versions = f"dimod {importlib.metadata.version('dimod')}, numpy {np.__version__}"
    print(f"workloads against dimod's BQM ({versions}); kestrum on {threads} threads, dimod on 1; best of "
          f"{args.repeats} fresh processes a row; load {os.getloadavg()[0]:.2f}", flush=True)
    if args.check:
        for family in families:
            check_energies(family)
            f = FAMILIES[family]
            for row in f.kestrum_rows:
                size = f.sizes[0]
                if terms_on(family, row, size, 1) != terms_on(family, row, size, 8):
                    raise SystemExit(f"{family} {row}: terms on 1 and 8 threads differ")
            print(f"check {family}: QUBO energies agree with dimod's; terms alike on 1 and 8 threads", flush=True)
        return
    table = []
    for family in families:
        sizes = [int(s) for s in args.size.split(",")] if args.size else FAMILIES[family].sizes
        for size in sizes:
            results = measure_size(family, size, threads, args.repeats)
            table.append((family, size, report(family, size, threads, results)))
    print(f"\nsummary (load {os.getloadavg()[0]:.2f})")
    for family, size, summary in table:
        print(f"  {family} {size}: " + "; ".join(summary))


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        print(json.dumps(measure_here(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))))
    else:
        parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
        parser.add_argument("--family", help="families, comma-separated (default: all)")
        parser.add_argument("--size", help="sizes, comma-separated (default: the family's three)")
        parser.add_argument("--threads", default="1,8", help="kestrum's thread counts (default 1,8)")
        parser.add_argument("--repeats", type=int, default=3, help="fresh processes a row (default 3)")
        parser.add_argument("--check", action="store_true", help="check the QUBOs against dimod's and the threads")
        main(parser.parse_args())
