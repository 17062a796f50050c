"""The encoding step's packed sum for polynomials of degree two over linear replacements gives what the
general rewrite gives: every term, coefficient and their order, the variables, mapping and warnings,
on 1 and 4 threads."""

import warnings

import kestrum
import kestrum_testing as native
import numpy as np
import pytest
from kestrum import AcceptableDegrees, VariableGenerator

QUBO = AcceptableDegrees(objective={"Binary": "Quadratic"})


def scheduling(seed, m=60):
    """Rows of 3-5 Integer terms with their slacks, the road's statement of a schedule."""
    rng = np.random.default_rng(seed)
    n = m // 4
    y = VariableGenerator().array("Integer", n, bounds=(0, 15))
    index = rng.integers(0, n, (m, 5))
    weights = rng.integers(1, 6, (m, 5)).astype(np.float64) * (rng.uniform(0, 1, (m, 5)) < 0.8)
    left = (y.take(index.ravel().tolist()).reshape(m, 5) * weights).sum(axis=1)
    objective = (y * rng.integers(1, 9, n).astype(np.float64)).sum()
    return objective + kestrum.less_equal(left - rng.integers(10, 60, m).astype(np.float64), 0, axis=())


def cancelling(seed):
    """Bit products met twice, sums that cancel (the last term takes the gap), fixed and empty ranges,
    shifted lower bounds."""
    gen = VariableGenerator()
    y = gen.array("Integer", 3, bounds=(0, 3))
    z = gen.array("Integer", 2, bounds=(-2, 5))
    fixed = gen.scalar("Integer", bounds=(4, 4))
    none = gen.scalar("Integer", bounds=(0, 0))
    f = y[0] * y[0] - y[0] + 2 * y[1] * y[2] - 2 * y[2] * y[1] + z[0] * z[1] - z[1] * z[0] + 3 * fixed * y[1]
    f += 5 * none * y[2] + none - fixed * fixed + (z[0] - 2 * y[1] + 1) ** 2
    return f + kestrum.equal_to(y.sum() - z[0], 2) + kestrum.less_equal(fixed * z[1] + y[2], 7)


def mixed(seed):
    """Kept variables beside encoded ones: Binary, Ising and Real factors, squares of each kind."""
    rng = np.random.default_rng(seed)
    gen = VariableGenerator()
    b = gen.array("Binary", 3)
    s = gen.array("Ising", 2)
    r = gen.array("Real", 2, bounds=(-1.5, 2.0))
    y = gen.array("Integer", 3, bounds=(-1, 6))
    c = rng.uniform(-2, 2, 12)
    f = c[0] * b[0] * y[0] + c[1] * y[1] * b[0] + c[2] * b[1] * b[1] + c[3] * r[0] * y[2] + c[4] * r[1] * r[1]
    f += c[5] * s[0] * y[0] + c[6] * y[1] * y[1] + c[7] * r[0] * r[1] + c[8] * s[1] * s[0] + c[9]
    f += c[10] * (b[2] * y[2] * y[0]) + c[11] * y[0] * r[1]
    return f + kestrum.less_equal(y[0] + 2 * y[1] - r[0], 4) + kestrum.greater_equal(b.sum() + y[2], 2)


def terms(poly):
    return [(key, float(c).hex()) for key, c in poly.as_dict().items()]


METHODS = {"Unary": 0, "Binary": 2, "Default": 3}


def conversion(model, method, packed, threads):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        intermediate, mapping = native.to_intermediate_model_rewriting(model, QUBO, METHODS[method], packed, 11, threads)
        total = terms(intermediate.to_unconstrained_poly())
    variables = [(v.id, v.name, str(v.type)) for v in intermediate.get_variables()]
    penalties = [terms(c.penalty) for c in intermediate.constraints]
    return total, penalties, variables, str(mapping), [str(w.message) for w in caught]


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("method", ["Default", "Unary", "Binary"])
@pytest.mark.parametrize("build", [scheduling, cancelling, mixed])
def test_packed_rewrite_matches_the_general_one(build, method, threads, restore_threads):
    kestrum.set_num_threads(threads)
    # One pass over the polynomials on one thread, summed the general way.
    general = conversion(build(7), method, False, 1)
    results = [conversion(build(7), method, packed, threads) for packed in (True, False)]
    assert general[0], "an empty conversion shows nothing"
    assert results[0] == general
    assert results[1] == general


def cancelled_by_the_objective(seed):
    """An intermediate model whose objective takes back its first penalties: the sum erases their terms,
    the last term taking each gap."""
    intermediate, _ = scheduling(seed, m=160).to_intermediate_model(QUBO)
    objective = intermediate.objective
    for k in range(3):
        constraint = intermediate.constraints[k]
        objective = objective - constraint.penalty
    model = objective
    for constraint in intermediate.constraints:
        model = model + constraint
    return model


# The rounds of the sum reach the size at which a sum by packed keys or by partitions is taken.
@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("build", [lambda seed: scheduling(seed, m=160).to_intermediate_model(QUBO)[0],
                                   cancelled_by_the_objective], ids=["scheduling", "cancelling"])
def test_packed_penalty_sum_matches_the_general_one(build, threads, restore_threads):
    kestrum.set_num_threads(threads)
    model = build(5)
    packed, general = (terms(native.to_unconstrained_poly_summing(model, flag, threads)) for flag in (True, False))
    assert len(packed) > 20000
    assert packed == general
