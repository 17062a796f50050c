"""Large squares of linear forms (budgets, equalities, slack inequalities over many Binary variables) that a
conversion adds to its sum as their terms are made: the result is the objective with each penalty added
one by one, in order, on one thread and on several, whatever the square's coefficients, order of
variables, constant, slack, or what the sum does after it."""

import numpy as np
import pytest

import kestrum
from kestrum import VariableGenerator

N = 400  # a square of about 80k terms: past the size the sum takes on the pool


def case_model(case):
    rng = np.random.default_rng(21)
    x = VariableGenerator().array("Binary", N)
    part = x[: N - 50]  # the objective leaves keys for the penalty to bring
    objective = part @ rng.uniform(-1, 1, (N - 50, N - 50)) @ part - x @ rng.uniform(0, 1, N)
    w = rng.integers(1, 6, N).astype(np.float64)
    perm = rng.permutation(N).tolist()
    if case == "budget":
        rows = [kestrum.equal_to(x.sum(), 40)]
    elif case == "permuted":
        rows = [kestrum.equal_to(x.take(perm) @ w, 300)]
    elif case == "tiny":
        # products within the tolerance are skipped by the square
        w[::7] = 1e-6
        rows = [kestrum.equal_to(x @ w, 250)]
    elif case == "erasing":
        # the penalty's pair (0, 5) cancels the objective's: additions go one by one
        objective += -2.0 * x[0] * x[5] - objective.as_dict()[(0, 5)] * x[0] * x[5]
        rows = [kestrum.equal_to(x.sum(), 40)]
    elif case == "slack":
        rows = [kestrum.less_equal(x @ w, 500)]
    elif case == "constant":
        rows = [kestrum.equal_to(x.sum() + 5, 45), kestrum.equal_to(x.take(perm).sum() - 40, 0)]
    elif case == "mixed":
        weighted = kestrum.equal_to(x[:300].sum(), 30)
        weighted.weight = 2.5
        rows = [kestrum.equal_to(x.sum(), 40), weighted, kestrum.one_hot(x[:10]), kestrum.equal_to(x @ w, 200)]
    elif case == "leaving":
        # a later penalty of degree three makes the sum leave its table after the square was added
        rows = [kestrum.equal_to(x.sum(), 40), kestrum.equal_to(x[0] * x[1] * x[2] + x[3], 1)]
    return objective, rows


CASES = ["budget", "permuted", "tiny", "erasing", "slack", "constant", "mixed", "leaving"]


def with_rows(objective, rows):
    model = objective
    for row in rows:
        model = model + row
    return model


def penalties_added(objective, rows):
    """The objective with each row's penalty, as `penalty` gives it, added one by one."""
    total = objective
    for row in rows:
        total = total + row.penalty
    return list(total.as_dict().items())


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("case", CASES)
def test_streamed_squares_add_as_one_by_one_additions(case, threads, restore_threads):
    kestrum.set_num_threads(threads)
    objective, rows = case_model(case)
    got = with_rows(objective, rows).to_unconstrained_poly()
    # The penalties read after the conversion.
    assert len(rows[0].penalty) > 1 << 16
    assert list(got.as_dict().items()) == penalties_added(objective, rows)


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("case", ["budget", "permuted", "erasing", "mixed"])
def test_converted_squares_add_as_one_by_one_additions(case, threads, restore_threads):
    """The same on the road a solve takes: the intermediate model's penalties, recorded by the conversion."""
    kestrum.set_num_threads(threads)
    objective, rows = case_model(case)
    degrees = kestrum.AcceptableDegrees(objective={"Binary": "Quadratic"})
    intermediate, _ = with_rows(objective, rows).to_intermediate_model(degrees)
    got = intermediate.to_unconstrained_poly()
    assert list(got.as_dict().items()) == penalties_added(intermediate.objective, intermediate.constraints)


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("case", ["present", "absent", "cancelling"])
def test_a_few_terms_join_a_large_temporary_as_one_by_one_additions(case, threads, restore_threads):
    """`x @ S @ x - x @ mu`: the large temporary's keys, passed over on the pool for the few terms."""
    from test_operand_reuse import one_by_one

    kestrum.set_num_threads(threads)
    rng = np.random.default_rng(5)
    x = VariableGenerator().array("Binary", 700)
    s = rng.uniform(-1, 1, (700, 700))
    items = list((x @ s @ x).as_dict().items())
    v = x.tolist()
    picked = items[::97] + items[-3:]  # keys in every stretch of the pass, the last ones too
    if case == "present":
        few = sum(0.5 * c * v[ids[0]] * v[ids[-1]] for ids, c in picked)
    elif case == "absent":
        few = sum(v[k] * v[k + 1] * v[k + 2] for k in range(0, 690, 3))
    else:
        few = sum(c * v[ids[0]] * v[ids[-1]] for ids, c in picked) + x @ rng.uniform(0, 1, 700)
    expected = one_by_one(items, list(few.as_dict().items()), -1.0)
    got = x @ s @ x - few
    assert list(got.as_dict().items()) == expected
