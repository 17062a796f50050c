"""Term lists of random models, built through einsum, products, sums, constraints and conversion,
stay exactly what they were when pinned (ids and coefficients, in order), on 1 and 8 threads.

The pinned digests live in fixtures/term_digests.json; after a deliberate change of results, rewrite
them with `KESTRUM_PIN_TERMS=1 pytest tests/test_term_identity.py`."""

import hashlib
import json
import os
import pathlib
import warnings

import numpy as np
import pytest

import kestrum
import kestrum_testing as native
from kestrum import AcceptableDegrees, Model, VariableGenerator


PINNED = pathlib.Path(__file__).parent / "fixtures" / "term_digests.json"


def digest(poly):
    """sha256 over the terms in order: ids and the exact coefficient."""
    h = hashlib.sha256()
    for ids, c in poly.as_dict().items():
        h.update(repr((ids, float(c).hex())).encode())
    return f"{len(poly)}:{h.hexdigest()}"


def tsp(n, seed):
    """The benchmark's model: scalar einsum over shifted rows (past the pool's threshold), one-hots."""
    d = np.random.default_rng(seed).uniform(0, 1, (n, n))
    q = VariableGenerator().array("Binary", n + 1, n)
    q[-1, :] = q[0, :]
    f = kestrum.einsum("ij,ki,kj->", d, q[:-1], q[1:])
    return [f + kestrum.one_hot(q[:-1], axis=1) + kestrum.one_hot(q[:-1], axis=0)]


def quadratic_with_inequalities(seed):
    """x Q x with repeated and cancelling keys, weighted linear equalities and inequalities."""
    rng = np.random.default_rng(seed)
    n = 140
    x = VariableGenerator().array("Binary", n)
    q = rng.integers(-3, 4, (n, n)).astype(np.float64) * rng.uniform(0.5, 1.5)
    f = kestrum.einsum("i,ij,j->", x, q, x) + kestrum.einsum("i,i", rng.uniform(-1, 1, n), x)
    w = rng.integers(1, 5, n).astype(np.float64)
    model = f + kestrum.less_equal(kestrum.einsum("i,i", w[:20], x[:20]), 17.0)
    model += kestrum.equal_to(x[20:40].sum(), 3) * 2.5
    model += kestrum.greater_equal(kestrum.einsum("i,i", w[40:60], x[40:60]), 9.0)
    return [model]


def mixed_kinds(seed):
    """Ising and Integer variables, cubic products and powers: substitution, encoding, quadratization."""
    rng = np.random.default_rng(seed)
    gen = VariableGenerator()
    s = gen.array("Ising", 12)
    b = gen.array("Binary", 10)
    z = gen.array("Integer", 3, bounds=(-2, 5))
    j = rng.uniform(-1, 1, (12, 12))
    f = kestrum.einsum("i,ij,j->", s, j, s) + kestrum.einsum("i,j,k,ijk->", b[:4], b[4:8], s[:4],
                                                             rng.uniform(-1, 1, (4, 4, 4)))
    f += (z[0] * b[0] - 2 * z[1] + s[0] * z[2]) ** 2 + (b[8] + s[3] - 0.5) ** 3
    outer = kestrum.einsum("i,j->ij", b[:5], s[:5])
    f += kestrum.einsum("ij,jk,k->", outer, rng.uniform(-1, 1, (5, 5)), b[5:])
    model = f + kestrum.one_hot(b[:6]) + kestrum.less_equal(z.sum() + b[6] + b[7], 4)
    model += kestrum.clamp(z[0] - z[1], (-3, 2))
    results = [model.to_unconstrained_poly()]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for method, quadratization in [("Default", "IshikawaKZFD"), ("Unary", "Substitute"), ("Binary", "IshikawaKZFD")]:
            intermediate, mapping = model.to_intermediate_model(
                AcceptableDegrees(objective={"Binary": "Quadratic"}, equality_constraints={"Binary": "Quadratic"},
                                  inequality_constraints={"Binary": "Linear"}),
                integer_encoding_method=method, quadratization_method=quadratization)
            results.append(intermediate.to_unconstrained_poly())
            results += [mapping[v] for v in list(s[:3]) + list(z)]
    return results


def arrays(seed):
    """Elementwise einsum outputs, matrix products and sums of polynomial arrays."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array("Binary", 30, 30)
    a = kestrum.einsum("ij,jk->ik", x, rng.uniform(-1, 1, (30, 30)))
    b = kestrum.einsum("ij,ij->i", x, x[::-1])
    c = (x[:8, :8] @ x[8:16, 8:16]).sum(axis=0)
    return [a.sum() * 0.5 + b.sum(), kestrum.sum(c), (a[0] * a[1] - a[2]).sum(), (b[:6].sum() + 1) ** 2]


def large_sums(seed):
    """Scalar sums past the size where keys are summed by partitions: keys met again within a block and
    across blocks, Ising powers, and sums that cancel (a term erased on the way)."""
    rng = np.random.default_rng(seed)
    gen = VariableGenerator()
    x = gen.array("Binary", 200)
    s = gen.array("Ising", 34)
    merging = kestrum.einsum("i,ij,j->", x, rng.uniform(-1, 1, (200, 200)), x)
    cancelling = kestrum.einsum("i,ij,j->", x, rng.integers(-2, 3, (200, 200)).astype(np.float64), x)
    powers = kestrum.einsum("i,j,k,ijk->", s, s, s, rng.uniform(-1, 1, (34, 34, 34)))
    # Keys of five ids live on the heap; Binary powers merge them.
    y = gen.array("Binary", 9)
    quintic = kestrum.einsum("i,j,k,l,m,ijklm->", y, y, y, y, y, rng.uniform(-1, 1, (9,) * 5))
    return [merging, cancelling, powers, quintic]


def large_models(seed):
    """Conversions past that size: penalties meeting objective terms, and cancelling them."""
    rng = np.random.default_rng(seed)
    q = VariableGenerator().array("Binary", 40, 40)
    f = kestrum.einsum("ij,ki,kj->", rng.uniform(0, 1, (40, 40)), q[:-1], q[1:])
    lines = kestrum.one_hot(q, axis=1) + kestrum.one_hot(q, axis=0)
    return [f + lines, f + 0.5 * q[:, 0].sum() + lines, f + q[:, 0].sum() + q[0, 1:].sum() + lines]


def knapsack(seed):
    """Dense inequality rows over shared items, each penalty with an Integer slack and past the size where
    the encoding and the sum use the pool; a weighted row, an equality, and a row that warns."""
    rng = np.random.default_rng(seed)
    n = 260
    x = VariableGenerator().array("Binary", n)
    w = rng.integers(1, 40, (4, n)).astype(np.float64)
    objective = -kestrum.einsum("i,i->", rng.integers(1, 20, n).astype(np.float64), x)
    rows = kestrum.less_equal(w @ x - np.floor(w.sum(axis=1) / 2), 0, axis=())
    model = objective + rows
    model += kestrum.equal_to(x[:90].sum(), 30) * 1.5
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model += kestrum.less_equal(0.5 * x[90:] @ w[0, 90:] - 200, 0, penalty_formulation="IntegerVariable")
        intermediate, mapping = model.to_intermediate_model(AcceptableDegrees(objective={"Binary": "Quadratic"}))
        direct = model.to_unconstrained_poly()
    return [direct, intermediate, intermediate.constraints[2].penalty, mapping[x[0]]]


MODELS = {
    "knapsack": lambda: knapsack(9),
    "large_sums": lambda: large_sums(6),
    "large_models": lambda: large_models(7),
    "tsp": lambda: tsp(28, 1),
    "tsp_small": lambda: tsp(9, 2),
    "quadratic": lambda: quadratic_with_inequalities(3),
    "mixed": lambda: mixed_kinds(4),
    "arrays": lambda: arrays(5),
}


def polynomials(results):
    return [r if isinstance(r, kestrum.Poly) else r.to_unconstrained_poly() for r in results]


def test_term_lists_stay_as_pinned_on_one_and_eight_threads(restore_threads):
    got = {}
    for threads in [1, 8]:
        kestrum.set_num_threads(threads)
        got[threads] = {name: [digest(p) for p in polynomials(make())] for name, make in MODELS.items()}
    if os.environ.get("KESTRUM_PIN_TERMS") == "1":
        assert got[1] == got[8]
        PINNED.write_text(json.dumps(got[1], indent=1) + "\n")
    pinned = json.loads(PINNED.read_text())
    for threads in [1, 8]:
        for name in MODELS:
            assert got[threads][name] == pinned[name], (name, threads)


def overlapping(case):
    """Conversions past the partition size: penalties that meet the objective at few keys, at most of
    their keys, or where a penalty erases an objective term (the conversion then adds one by one)."""
    rng = np.random.default_rng(8)
    q = VariableGenerator().array("Binary", 40, 40)
    objective = kestrum.einsum("ij,ki,kj->", rng.uniform(0, 1, (40, 40)), q[:-1], q[1:])
    if case == "most":
        objective += sum(w * q[k].sum() ** 2 for k, w in enumerate(rng.uniform(1, 2, 40)))
    elif case == "cancelling":
        objective += -2.0 * q[0, 0] * q[0, 1]
    return objective, kestrum.one_hot(q, axis=1) + kestrum.one_hot(q, axis=0)


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("case", ["few", "most", "cancelling"])
def test_large_conversions_add_penalties_as_one_by_one_additions(case, threads, restore_threads):
    kestrum.set_num_threads(threads)
    objective, lines = overlapping(case)
    expected = objective
    for constraint in lines:
        expected = expected + constraint.penalty
    got = (objective + lines).to_unconstrained_poly()
    assert list(got.as_dict().items()) == list(expected.as_dict().items())


def shared_rows(case):
    """Rows over the same few items, whose penalties meet at most keys: the sum accumulates them in a table
    indexed by the key, and leaves it for additions one by one where a penalty erases a term or holds a
    key of more than two ids."""
    rng = np.random.default_rng(11)
    x = VariableGenerator().array("Binary", 60)
    w = rng.integers(1, 9, (12, 60)).astype(np.float64)
    objective = kestrum.einsum("i,i->", rng.uniform(-1, 1, 60), x)
    if case == "erasing":
        objective += -2.0 * w[0, 0] * w[0, 1] * x[0] * x[1]
    if case == "slack":
        rows = kestrum.less_equal(w @ x - np.floor(w.sum(axis=1) / 3), 0, axis=())
    else:
        rows = kestrum.equal_to(w @ x - np.floor(w.sum(axis=1) / 3), 0, axis=())
    if case == "cubic":
        rows = rows + kestrum.equal_to(2 * x[3] - x[0] * x[1], 1)
    return objective, rows


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("case", ["plain", "erasing", "cubic", "slack"])
def test_sums_in_a_table_add_penalties_as_one_by_one_additions(case, threads, restore_threads):
    kestrum.set_num_threads(threads)
    objective, rows = shared_rows(case)
    got = (objective + rows).to_unconstrained_poly()
    expected = objective
    for constraint in rows:
        expected = expected + constraint.penalty
    assert list(got.as_dict().items()) == list(expected.as_dict().items())


def budgeted(case):
    """A quadratic objective and budget penalties large enough that the table adds each on the pool: the
    penalty meets every objective key (the objective over part of the variables, so that it brings new keys
    too), erases an objective term (the additions then go one by one), or comes twice."""
    rng = np.random.default_rng(12)
    n = 420
    x = VariableGenerator().array("Binary", n)
    part = x[: n - 60]
    objective = part @ rng.uniform(-1, 1, (n - 60, n - 60)) @ part
    if case == "erasing":
        objective += -2.0 * x[0] * x[5] - objective.as_dict()[(0, 5)] * x[0] * x[5]
    rows = [kestrum.equal_to(x.sum(), 40)]
    if case == "twice":
        rows.append(kestrum.equal_to(x.sum(), 7) * 0.5)
    return objective, rows


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("case", ["plain", "erasing", "twice"])
def test_large_penalties_in_a_table_add_as_one_by_one_additions(case, threads, restore_threads):
    kestrum.set_num_threads(threads)
    from test_streamed_squares import penalties_added, with_rows

    objective, rows = budgeted(case)
    got = with_rows(objective, rows).to_unconstrained_poly()
    assert len(rows[0].penalty) > 1 << 16
    assert list(got.as_dict().items()) == penalties_added(objective, rows)


def integer_equalities(m, seed):
    """Rows of 3 to 5 Integer variables equal to their value at a random point, each variable in few rows: the
    encoded penalties' linear terms cancel as the rows meet, so that the QUBO's sum goes on kept packed."""
    rng = np.random.default_rng(seed)
    n = 2 * m
    y = VariableGenerator().array("Integer", n, bounds=(0, 7))
    index = np.array([rng.choice(n, 5, replace=False) for _ in range(m)])
    a = rng.integers(1, 6, (m, 5)) * rng.choice([-1, 1], (m, 5))
    a[np.arange(5)[None, :] >= rng.integers(3, 6, m)[:, None]] = 0
    point = rng.integers(0, 8, n)
    left = (y.take(index.ravel().tolist()).reshape(m, 5) * a).sum(axis=1)
    objective = (y * rng.integers(1, 9, n)).sum()
    return objective + kestrum.equal_to(left - (a * point[index]).sum(axis=1), 0, axis=())


@pytest.mark.parametrize("threads", [1, 8])
def test_penalties_summed_packed_on_the_pool_add_as_one_by_one_additions(threads, restore_threads):
    """The QUBO of many encoded equalities, its sum kept packed from round to round and (on the pool) summed by
    partitions side by side however small: the objective plus each penalty added one at a time."""
    before = native.set_pooled_packed_from(1)
    try:
        intermediate, _ = integer_equalities(1500, 3).to_intermediate_model(
            AcceptableDegrees(objective={"Binary": "Quadratic"}))
        got = native.to_unconstrained_poly_on(intermediate, threads)
    finally:
        native.set_pooled_packed_from(before)
    expected = intermediate.objective
    for constraint in intermediate.constraints:
        expected += constraint.penalty
    assert list(got.as_dict().items()) == list(expected.as_dict().items())
