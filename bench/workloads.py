"""Workload families and a dense quadratic form, each up to its QUBO, against dimod's BinaryQuadraticModel.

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

Five families of m small constraints, each on the road `solve` takes, against three peers: the penalty
written by hand with numpy in the forms kestrum uses (`from_numpy_vectors`; both QUBOs equal everywhere),
dimod's per-row constraints on a BinaryQuadraticModel (`add_linear_equality_constraint`,
`add_linear_inequality_constraint`; Integer variables as bits 1, 2, 4 by hand), and dimod's CQM road
(`ConstrainedQuadraticModel`, a constraint per row, `cqm_to_bqm`; not run above 100,000 rows, 10,000 of
Integer equalities):
- vertex-cover m: m edges over m/5 nodes, `x.sum()` plus `greater_equal(x.take(u) + x.take(v), 1, axis=())`.
- packing m: m triples over m/5 nodes, `-x.sum()` plus one `<= 1` per triple.
- one-hot m: m nodes of 4 colours, 2m edges, the colouring conflicts by `einsum` plus `one_hot(x, axis=1)`.
- equalities m: m rows of 3 to 5 terms over m/5 Integer(0..7) variables, `equal_to(left - b, 0, axis=())`
  (b from a random point, so the model is feasible), objective the weighted sum.
- mix m: a quarter of the rows from each of the four, in one model.
Prints kestrum's time over the hand-written penalty's and its peak memory over that penalty's on each
thread count, dimod's per-row time and memory over kestrum's, and kestrum's cost per constraint.
`--max-memory` caps every measuring process's address space: a row that does not fit prints MemoryError.

Every measurement runs in a fresh process: the numpy data made first, then build and conversion timed
apart, the peak resident memory (getrusage, over the state before the build) read in the child. A row
is the best of `--repeats` processes (by total time); the rows of one size run in turns, so peers are
measured in the same minutes. kestrum runs on each thread count given (`kestrum.set_num_threads`),
dimod on one thread. Prints per size each row's seconds and peak MiB, dimod's time over kestrum's
(above 1: kestrum is faster) on each thread count, kestrum's peak memory over dimod's, and for max-cut
the literal statement's time over the `einsum` one's.

`--check` compares, at small sizes, every family's QUBO against dimod's at random assignments of the
model's variables (slack and encoding bits minimised out, component by component) and kestrum's terms
on one thread against eight; for the small-constraint families kestrum's against the hand-written penalty,
and each peer's against it at feasible points (where all are the objective) and at random points where
their penalty forms agree. tests/test_workloads.py runs the same checks.

    .venv/bin/python bench/workloads.py [--family maxcut,qap] [--size 100000] [--threads 1,8]
                                        [--repeats 3] [--check] [--max-memory 6.5]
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


# ---------------------------------------------------------------- many small constraints
# A family of m constraints is stated as: its objective (over the model's variables, the form every
# tool starts from), kestrum's model, the penalty written by hand with numpy in the forms kestrum uses
# (so both QUBOs are equal everywhere), dimod's per-row constraints and its CQM constraints. A mix takes a
# quarter of its rows from each family, its variables laid after one another.

HOT_COLOURS = 4
BITS = 3  # the equalities' Integer variables are in 0..2**BITS - 1, BITS bits each
SMALL_UPPER = 2 ** BITS - 1
POWERS = 2.0 ** np.arange(BITS)


def distinct_rows(n, m, k, rng):
    """m rows of k distinct indices below n (rows with a repeat drawn again)."""
    index = rng.integers(0, n, (m, k))
    while True:
        ordered = np.sort(index, axis=1)
        repeat = (ordered[:, 1:] == ordered[:, :-1]).any(axis=1)
        if not repeat.any():
            return index
        index[repeat] = rng.integers(0, n, (int(repeat.sum()), k))


def vertex_cover_data(m, seed):
    rng = np.random.default_rng(seed)
    n = max(m // 5, 4)
    u, v = edges(n, m, rng)
    return {"n": n, "u": u, "v": v}


def packing_data(m, seed):
    rng = np.random.default_rng(seed)
    n = max(m // 5, 6)
    return {"n": n, "triples": distinct_rows(n, m, 3, rng)}


def one_hot_data(m, seed):
    rng = np.random.default_rng(seed)
    n = max(m, 2)
    u, v = edges(n, 2 * n, rng)
    return {"n": n, "u": u, "v": v}


def equalities_data(m, seed):
    rng = np.random.default_rng(seed)
    n = max(m // 5, 5)
    index = distinct_rows(n, m, 5, rng)
    a = rng.integers(1, 6, (m, 5)) * rng.choice([-1, 1], (m, 5))
    a[np.arange(5)[None, :] >= rng.integers(3, 6, m)[:, None]] = 0  # 3 to 5 terms a row
    y = rng.integers(0, SMALL_UPPER + 1, n)  # the right sides are this point's left sides: it is feasible
    return {"n": n, "index": index, "A": a, "b": (a * y[index]).sum(axis=1), "c": rng.integers(1, 10, n), "y": y}


MIX_MEMBERS = ("vertex-cover", "packing", "one-hot", "equalities")


def mix_data(m, seed):
    return {"members": [(name, SMALL[name].data(m // 4, seed + k)) for k, name in enumerate(MIX_MEMBERS)]}


# Each family's objective over its model variables: (linear, rows, columns, biases).

def vertex_cover_objective(d):
    return np.ones(d["n"]), *empty_pairs()


def packing_objective(d):
    return -np.ones(d["n"]), *empty_pairs()


def one_hot_objective(d):
    """A conflict for each edge whose ends take one colour."""
    k = HOT_COLOURS
    colour = np.arange(k)
    rows = (d["u"][:, None] * k + colour).ravel()
    return np.zeros(d["n"] * k), rows, (d["v"][:, None] * k + colour).ravel(), np.ones(len(rows))


def equalities_objective(d):
    return d["c"].astype(float), *empty_pairs()


def empty_pairs():
    return np.zeros(0, np.int64), np.zeros(0, np.int64), np.zeros(0)


# kestrum: each gives (objective, constraints, encode), encode(mapping) being `check`'s encoding of the
# model's variables once the road's mapping is known.

def vertex_cover_kestrum(d, generator):
    x = generator.array("Binary", d["n"])
    c = kestrum.greater_equal(x.take(d["u"].tolist()) + x.take(d["v"].tolist()), 1, axis=())
    return x.sum(), c, lambda mapping: binary_encoding(x)()


def packing_kestrum(d, generator):
    x = generator.array("Binary", d["n"])
    t = d["triples"]
    c = kestrum.less_equal(x.take(t[:, 0].tolist()) + x.take(t[:, 1].tolist()) + x.take(t[:, 2].tolist()), 1,
                           axis=())
    return -x.sum(), c, lambda mapping: binary_encoding(x)()


def one_hot_kestrum(d, generator):
    x = generator.array("Binary", d["n"], HOT_COLOURS)
    f = kestrum.einsum("ec,ec->", x.take(d["u"].tolist(), axis=0), x.take(d["v"].tolist(), axis=0))
    return f, kestrum.one_hot(x, axis=1), lambda mapping: binary_encoding(x)()


def equalities_kestrum(d, generator):
    m = len(d["b"])
    y = generator.array("Integer", d["n"], bounds=(0, SMALL_UPPER))
    left = (y.take(d["index"].ravel().tolist()).reshape(m, 5) * d["A"]).sum(axis=1)
    c = kestrum.equal_to(left - d["b"], 0, axis=())
    return (y * d["c"]).sum(), c, lambda mapping: mapped_encoding(y, mapping)()


def mix_kestrum(d, generator):
    built = [SMALL[name].kestrum(member, generator) for name, member in d["members"]]
    objective = built[0][0]
    constraints = built[0][1]
    for f, c, _ in built[1:]:
        objective = objective + f
        constraints = constraints + c
    return objective, constraints, lambda mapping: [e for _, _, encode in built for e in encode(mapping)]


def small_kestrum(family):
    def row(d):
        objective, constraints, encode = SMALL[family].kestrum(d, kestrum.VariableGenerator())
        poly, mapping = road(objective + constraints)
        return poly, lambda: encode(mapping)
    return row


# The penalty written by hand: (linear, rows, columns, biases, offset) over the QUBO's labels, the objective
# included; a Binary variable is its own label, an Integer variable i the labels BITS i + k of weight 2**k.

def vertex_cover_penalty(d):
    """(1 - x_u)(1 - x_v) per edge."""
    n, u, v = d["n"], d["u"], d["v"]
    linear = vertex_cover_objective(d)[0] - np.bincount(u, minlength=n) - np.bincount(v, minlength=n)
    return linear, u, v, np.ones(len(u)), float(len(u))


def packing_penalty(d):
    """The three products of each triple: none is 1 where at most one of its variables is."""
    t = d["triples"]
    rows, columns = t[:, [0, 0, 1]].ravel(), t[:, [1, 2, 2]].ravel()
    return packing_objective(d)[0], rows, columns, np.ones(len(rows)), 0.0


def one_hot_penalty(d):
    """(sum - 1)**2 per node: -1 on each variable, 2 on each pair, 1 in the offset."""
    n, k = d["n"], HOT_COLOURS
    _, rows, columns, biases = one_hot_objective(d)
    first, second = np.triu_indices(k, 1)
    base = np.arange(n)[:, None] * k
    rows = np.concatenate([rows, (base + first).ravel()])
    columns = np.concatenate([columns, (base + second).ravel()])
    biases = np.concatenate([biases, np.full(n * len(first), 2.0)])
    return -np.ones(n * k), rows, columns, biases, float(n)


def equalities_penalty(d):
    """(sum_t w_t z_t - b)**2 over the bits z of each row: w_t**2 - 2 b w_t on the bits, 2 w_s w_t on pairs."""
    n, index, b = d["n"], d["index"], d["b"].astype(float)
    m = len(b)
    labels = (index[:, :, None] * BITS + np.arange(BITS)).reshape(m, -1)
    weights = (d["A"][:, :, None] * POWERS).reshape(m, -1)
    linear = np.bincount(labels.ravel(), (weights * (weights - 2 * b[:, None])).ravel(), minlength=n * BITS)
    linear += (equalities_objective(d)[0][:, None] * POWERS).ravel()
    first, second = np.triu_indices(labels.shape[1], 1)
    biases = 2 * weights[:, first] * weights[:, second]
    keep = biases != 0
    return linear, labels[:, first][keep], labels[:, second][keep], biases[keep], float((b * b).sum())


def mix_penalty(d):
    vectors, base = [], 0
    for name, member in d["members"]:
        linear, rows, columns, biases, offset = SMALL[name].penalty(member)
        vectors.append((linear, rows + base, columns + base, biases, offset))
        base += len(linear)
    return (*(np.concatenate([v[k] for v in vectors]) for k in range(4)), sum(v[4] for v in vectors))


def label_count(family, d):
    """The hand-written QUBO's labels before its slacks: one per Binary variable, BITS per Integer one."""
    return sum(len(SMALL[name].objective(member)[0]) * (BITS if name == "equalities" else 1)
               for name, member, _ in members_of(family, d))


def labels_of(family, d):
    """The QUBO labels (label, weight) of each model variable, in the hand-written numbering."""
    result, base = [], 0
    for name, member, _ in members_of(family, d):
        n = len(SMALL[name].objective(member)[0])
        if name == "equalities":
            result += [[(base + BITS * i + k, w) for k, w in enumerate(POWERS.tolist())] for i in range(n)]
        else:
            result += [[(base + i, 1.0)] for i in range(n)]
        base += label_count(name, member)
    return result


def hand_written(family):
    def row(d):
        linear, rows, columns, biases, offset = SMALL[family].penalty(d)
        bqm = dimod.BinaryQuadraticModel.from_numpy_vectors(linear, (rows, columns, biases), offset, dimod.BINARY)
        return bqm, lambda: [(bits, 0.0) for bits in labels_of(family, d)]
    return row


# dimod's per-row constraints on a BinaryQuadraticModel holding the objective; `base` is the family's first
# label (a mix lays its members after one another), `bits` maps a model variable to its (label, weight) list.

def vertex_cover_rows(bqm, d, bits, base):
    for r, (u, v) in enumerate(zip(d["u"].tolist(), d["v"].tolist())):
        bqm.add_linear_inequality_constraint([(bits[u][0][0], 1), (bits[v][0][0], 1)], 1.0, f"cover{base}_{r}",
                                             lb=1, ub=2)


def packing_rows(bqm, d, bits, base):
    for r, triple in enumerate(d["triples"].tolist()):
        bqm.add_linear_inequality_constraint([(bits[i][0][0], 1) for i in triple], 1.0, f"pack{base}_{r}", ub=1)


def one_hot_rows(bqm, d, bits, base):
    add_one_hots(bqm, [[bits[i][0][0] for i in range(k * HOT_COLOURS, (k + 1) * HOT_COLOURS)]
                       for k in range(d["n"])])


def equalities_rows(bqm, d, bits, base):
    for index, a, b in zip(d["index"].tolist(), d["A"].tolist(), d["b"].tolist()):
        bqm.add_linear_equality_constraint([(label, c * w) for i, c in zip(index, a) if c for label, w in bits[i]],
                                           1.0, -float(b))


def members_of(family, d):
    """(family, data, first model variable) of each member of a mix, or of the family alone."""
    if family != "mix":
        return [(family, d, 0)]
    result, first = [], 0
    for name, member in d["members"]:
        result.append((name, member, first))
        first += len(SMALL[name].objective(member)[0])
    return result


def objective_bqm(family, d):
    """The objective alone over the hand-written labels, from numpy vectors."""
    linear, rows, columns, biases, base = [], [], [], [], 0
    for name, member, _ in members_of(family, d):
        lin, r, c, b = SMALL[name].objective(member)
        linear.append((lin[:, None] * POWERS).ravel() if name == "equalities" else lin)
        rows.append(r + base)  # only Binary variables meet in the objectives: a label is a variable
        columns.append(c + base)
        biases.append(b)
        base += len(linear[-1])
    pairs = tuple(np.concatenate(v) for v in (rows, columns, biases))
    return dimod.BinaryQuadraticModel.from_numpy_vectors(np.concatenate(linear), pairs, 0.0, dimod.BINARY)


def dimod_per_row(family):
    def row(d):
        bits = labels_of(family, d)
        bqm = objective_bqm(family, d)
        for name, member, first in members_of(family, d):
            SMALL[name].rows(bqm, member, bits[first:], first)
        return bqm, lambda: [(b, 0.0) for b in bits]
    return row


# dimod's CQM: the model's own variables (labelled 0, 1, ... in the model's order), a constraint per row.

def vertex_cover_cqm(cqm, d, first):
    for u, v in zip(d["u"].tolist(), d["v"].tolist()):
        cqm.add_constraint_from_iterable([(first + u, 1), (first + v, 1)], ">=", rhs=1, label=len(cqm.constraints))


def packing_cqm(cqm, d, first):
    for triple in d["triples"].tolist():
        cqm.add_constraint_from_iterable([(first + i, 1) for i in triple], "<=", rhs=1, label=len(cqm.constraints))


def one_hot_cqm(cqm, d, first):
    # `add_discrete` compares each one-hot with every earlier one (minutes at 10,000 rows): an equality instead.
    for k in range(first, first + d["n"] * HOT_COLOURS, HOT_COLOURS):
        cqm.add_constraint_from_iterable([(i, 1) for i in range(k, k + HOT_COLOURS)], "==", rhs=1,
                                         label=len(cqm.constraints))


def equalities_cqm(cqm, d, first):
    for index, a, b in zip(d["index"].tolist(), d["A"].tolist(), d["b"].tolist()):
        cqm.add_constraint_from_iterable([(first + i, c) for i, c in zip(index, a) if c], "==", rhs=b,
                                         label=len(cqm.constraints))


def dimod_cqm(family):
    def row(d):
        cqm = dimod.ConstrainedQuadraticModel()
        terms = []
        for name, member, first in members_of(family, d):
            linear, rows, columns, biases = SMALL[name].objective(member)
            labels = range(first, first + len(linear))
            if name == "equalities":
                cqm.add_variables("INTEGER", labels, lower_bound=0, upper_bound=SMALL_UPPER)
            else:
                cqm.add_variables("BINARY", labels)
            terms += zip(labels, linear.tolist())
            terms += zip((rows + first).tolist(), (columns + first).tolist(), biases.tolist())
        cqm.set_objective(terms)
        for name, member, first in members_of(family, d):
            SMALL[name].cqm(cqm, member, first)
        bqm, invert = dimod.cqm_to_bqm(cqm, lagrange_multiplier=1.0)
        return bqm, lambda: inverted_encoding(bqm, invert, len(cqm.variables))
    return row


def sample_point(family, d, rng, feasible):
    """Random values of the model's variables (in its order): with `feasible`, values that meet every
    constraint; else values where every peer's penalty has kestrum's value (a slack's square differs from
    kestrum's products only where a packing triple is full)."""
    if family == "mix":
        return [v for name, member in d["members"] for v in sample_point(name, member, rng, feasible)]
    x = rng.integers(0, upper_bounds(family, d) + 1)
    if family == "vertex-cover" and feasible:
        x[d["u"][(x[d["u"]] == 0) & (x[d["v"]] == 0)]] = 1
    elif family == "packing":
        t = d["triples"]
        x[t[x[t].sum(axis=1) > 1].ravel() if feasible else t[x[t].sum(axis=1) == 3, 0]] = 0
    elif family == "one-hot" and feasible:
        x = np.zeros((d["n"], HOT_COLOURS), np.int64)
        x[np.arange(d["n"]), rng.integers(0, HOT_COLOURS, d["n"])] = 1
    elif family == "equalities" and feasible:
        x = d["y"]
    return x.ravel().tolist()


def upper_bounds(family, d):
    """Each model variable's largest value (0 the smallest)."""
    return np.concatenate([np.full(len(SMALL[name].objective(member)[0]), SMALL_UPPER if name == "equalities" else 1)
                           for name, member, _ in members_of(family, d)])


class Small:
    def __init__(self, data, objective, kestrum, penalty, rows, cqm):
        self.data, self.objective, self.kestrum, self.penalty, self.rows, self.cqm = (
            data, objective, kestrum, penalty, rows, cqm)


SMALL = {
    "vertex-cover": Small(vertex_cover_data, vertex_cover_objective, vertex_cover_kestrum, vertex_cover_penalty,
                          vertex_cover_rows, vertex_cover_cqm),
    "packing": Small(packing_data, packing_objective, packing_kestrum, packing_penalty, packing_rows, packing_cqm),
    "one-hot": Small(one_hot_data, one_hot_objective, one_hot_kestrum, one_hot_penalty, one_hot_rows, one_hot_cqm),
    "equalities": Small(equalities_data, equalities_objective, equalities_kestrum, equalities_penalty,
                        equalities_rows, equalities_cqm),
}
SMALL["mix"] = Small(mix_data, None, mix_kestrum, mix_penalty, None, None)


# ---------------------------------------------------------------- families


class Family:
    """`dimod_row` is the reference kestrum's QUBO is checked against, measured as the row `reference`.
    `peers` are further rows, checked against the reference at points `sample(d, rng, feasible)` gives (values
    of the model's variables); a peer named in `slow` is measured only up to that size.
    `domain` is (lowest, highest) of every variable, or a function of the data giving both per variable."""

    def __init__(self, name, sizes, check_size, data, kestrum_rows, dimod_row, domain=(0, 1), reference="dimod",
                 peers=None, slow=None, sample=None):
        self.name, self.sizes, self.check_size, self.data = name, sizes, check_size, data
        self.kestrum_rows, self.dimod_row, self.domain = kestrum_rows, dimod_row, domain
        self.reference, self.peers, self.slow, self.sample = reference, peers or {}, slow or {}, sample


def small_family(name, check_size, domain=(0, 1), cqm_up_to=100_000):
    return Family(name, (10_000, 100_000, 1_000_000), check_size, SMALL[name].data,
                  {"kestrum": small_kestrum(name)}, hand_written(name), domain, reference="hand-written",
                  peers={"dimod per-row": dimod_per_row(name), "dimod CQM": dimod_cqm(name)},
                  slow={"dimod CQM": cqm_up_to}, sample=lambda d, rng, feasible: sample_point(name, d, rng, feasible))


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
    # dimod's CQM road grows faster than its rows: minutes at a million Binary rows, at 100,000 Integer ones.
    small_family("vertex-cover", 40),
    small_family("packing", 40),
    small_family("one-hot", 20),
    small_family("equalities", 20, domain=(0, SMALL_UPPER), cqm_up_to=10_000),
    small_family("mix", 40, domain=lambda d: (0, upper_bounds("mix", d))),
)}


def builder(family, row):
    f = FAMILIES[family]
    return f.dimod_row if row == f.reference else f.peers[row] if row in f.peers else f.kestrum_rows[row]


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
            values = draw(f.domain, d, rng, len(bits))
            ours, theirs = energy(form, bits, values), energy(dimod_form, dimod_bits, values)
            assert np.isclose(ours, theirs, rtol=1e-9, atol=1e-6), (family, row, values, ours, theirs)


def draw(domain, d, rng, count):
    """Random values of the model's variables."""
    if callable(domain):
        low, high = domain(d)
        return rng.integers(low, high + 1).tolist()
    return rng.integers(domain[0], domain[1] + 1, count).tolist()


def objective_value(family, d, values):
    """The objective of a family of small constraints at values of its model variables."""
    total = 0.0
    for name, member, first in members_of(family, d):
        linear, rows, columns, biases = SMALL[name].objective(member)
        x = np.array(values[first:first + len(linear)], float)
        total += linear @ x + biases @ (x[rows] * x[columns])
    return total


def check_peers(family, size=None, points=3, seed=0):
    """Every peer's QUBO equals the reference's at random points where their penalty forms agree, and at
    feasible points, where every penalty is zero, both are the objective."""
    f = FAMILIES[family]
    d = f.data(size or f.check_size, seed)
    rng = np.random.default_rng(seed + 2)
    reference, reference_bits = f.dimod_row(d)
    reference = quadratic_form(reference), reference_bits()
    peers = {name: build(d) for name, build in f.peers.items()}
    peers = {name: (quadratic_form(native), encoding()) for name, (native, encoding) in peers.items()}
    for _ in range(points):
        feasible, agreeing = f.sample(d, rng, True), f.sample(d, rng, False)
        cases = [(feasible, objective_value(family, d, feasible)), (agreeing, energy(*reference, agreeing))]
        for values, expected in cases:
            for name, (form, bits) in {f.reference: reference, **peers}.items():
                ours = energy(form, bits, values)
                assert np.isclose(ours, expected, rtol=1e-9, atol=1e-6), (family, name, values, ours, expected)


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
    terms = len(native) if isinstance(native, kestrum.Poly) else native.num_variables + native.num_interactions
    del native
    peak = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
    return {"seconds": seconds, "peak": peak, "terms": terms}


def measure_once(family, row, size, threads, max_memory=None):
    """One row in a fresh process; with `max_memory` (bytes of address space) a row that does not fit is
    {"error": "MemoryError"}."""
    limit = [str(max_memory)] if max_memory else []
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", family, row, str(size), str(threads),
                           *limit], capture_output=True, text=True)
    if done.returncode:
        # A native allocation that fails off the interpreter's thread may end the process instead.
        if "MemoryError" in done.stderr or "bad_alloc" in done.stderr:
            return {"error": "MemoryError"}
        raise SystemExit(f"{family} {row} {size} on {threads} threads failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def rows_of(family, size, threads):
    """(row, thread count) of every row measured at `size`: kestrum's on each count, the others on one."""
    f = FAMILIES[family]
    peers = [name for name in f.peers if size <= f.slow.get(name, size)]
    return [(row, t) for row in f.kestrum_rows for t in threads] + [(row, 1) for row in (f.reference, *peers)]


def measure_size(family, size, threads, repeats, max_memory=None):
    """Every row of one size, the rows taken in turns, `repeats` rounds; the best of each row."""
    rows = rows_of(family, size, threads)
    runs = {key: [] for key in rows}
    for _ in range(repeats):
        for row, t in rows:
            runs[row, t].append(measure_once(family, row, size, t, max_memory))
    return {key: min(r, key=lambda x: x.get("seconds", float("inf"))) for key, r in runs.items()}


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


def ratio(a, b, key):
    """a[key] / b[key] as text, "-" where either row has no number."""
    if a is None or b is None or key not in a or key not in b:
        return "-"
    return f"{a[key] / max(b[key], 1 if key == 'peak' else 1e-9):.2f}"


def small_report(family, size, threads, results):
    """The rows of a family of small constraints, then the ratios its goals name, per thread count."""
    f = FAMILIES[family]
    print(f"\n{family} {size} constraints (load {os.getloadavg()[0]:.1f})")
    print(f"  {'row':<16}{'threads':>8}{'seconds':>10}{'peak MiB':>10}{'terms':>12}")
    for (row, t), r in results.items():
        if "error" in r:
            print(f"  {row:<16}{t:>8}{r['error']:>20}")
        else:
            print(f"  {row:<16}{t:>8}{r['seconds']:>10.3f}{r['peak'] / 2**20:>10.0f}{r['terms']:>12}")
    for peer, limit in f.slow.items():
        if size > limit:
            print(f"  {peer}: not run above {limit} constraints")
    hand, per_row = results[f.reference, 1], results.get(("dimod per-row", 1))
    summary = []
    for t in threads:
        ours = results["kestrum", t]
        each = (f"; kestrum {ours['seconds'] / size * 1e6:.2f} us, {ours['peak'] / size:.0f} B a constraint"
                if "error" not in ours else "")
        summary.append(f"{t}t: kestrum/hand-written time {ratio(ours, hand, 'seconds')} memory "
                       f"{ratio(ours, hand, 'peak')}; dimod per-row/kestrum time {ratio(per_row, ours, 'seconds')} "
                       f"memory {ratio(per_row, ours, 'peak')}{each}")
    for line in summary:
        print("  " + line)
    sys.stdout.flush()
    return summary


def main(args):
    families = args.family.split(",") if args.family else list(FAMILIES)
    threads = [int(t) for t in args.threads.split(",")]
    versions = f"dimod {importlib.metadata.version('dimod')}, numpy {np.__version__}"
    max_memory = int(args.max_memory * 2**30) if args.max_memory else None
    cap = f"; address space capped at {args.max_memory} GiB" if max_memory else ""
    print(f"workloads against dimod's BQM ({versions}); kestrum on {threads} threads, dimod on 1; best of "
          f"{args.repeats} fresh processes a row; load {os.getloadavg()[0]:.2f}{cap}", flush=True)
    if args.check:
        for family in families:
            check_energies(family)
            f = FAMILIES[family]
            if f.peers:
                check_peers(family)
            for row in f.kestrum_rows:
                size = f.sizes[0]
                if terms_on(family, row, size, 1) != terms_on(family, row, size, 8):
                    raise SystemExit(f"{family} {row}: terms on 1 and 8 threads differ")
            peers = " (peers: where their penalty forms agree, and at feasible points)" if f.peers else ""
            print(f"check {family}: QUBO energies agree with {f.reference}'s{peers}; terms alike on 1 and 8 threads",
                  flush=True)
        return
    table = []
    for family in families:
        sizes = [int(s) for s in args.size.split(",")] if args.size else FAMILIES[family].sizes
        for size in sizes:
            results = measure_size(family, size, threads, args.repeats, max_memory)
            show = small_report if FAMILIES[family].peers else report
            table.append((family, size, show(family, size, threads, results)))
    print(f"\nsummary (load {os.getloadavg()[0]:.2f})")
    for family, size, summary in table:
        print(f"  {family} {size}: " + "; ".join(summary))


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        if len(sys.argv) > 6:
            limit = int(sys.argv[6])
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            print(json.dumps(measure_here(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))))
        except MemoryError:
            print(json.dumps({"error": "MemoryError"}))
    else:
        parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
        parser.add_argument("--family", help="families, comma-separated (default: all)")
        parser.add_argument("--size", help="sizes, comma-separated (default: the family's three)")
        parser.add_argument("--threads", default="1,8", help="kestrum's thread counts (default 1,8)")
        parser.add_argument("--repeats", type=int, default=3, help="fresh processes a row (default 3)")
        parser.add_argument("--check", action="store_true", help="check the QUBOs against dimod's and the threads")
        parser.add_argument("--max-memory", type=float,
                            help="GiB of address space each measuring process may take (RLIMIT_AS); a row "
                                 "that does not fit is printed as MemoryError")
        main(parser.parse_args())
