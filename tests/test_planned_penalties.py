"""A small row over Binary variables whose penalty is a product of its left side with itself (an
inequality) or its square (a one-hot row) is not built by the conversion: its degrees follow from the plan, and the intermediate model's constraint
makes the penalty from that plan when the sum or a reader asks. The same conversion told to hold every
penalty it builds is the oracle: the QUBO, each penalty, the mapping and the warnings must be alike to
the coefficient's bits and the term order, on one thread and on the pool."""

import warnings

import kestrum
import kestrum_testing as native
import numpy as np
import pytest
from kestrum import AcceptableDegrees, VariableGenerator

QUBO = AcceptableDegrees(objective={"Binary": "Quadratic"})
ISING = AcceptableDegrees(objective={"Ising": "Quadratic"})


def terms(poly):
    return [(tuple(str(v) for v in key), float(c).hex()) for key, c in poly.as_dict().items()]


def binary_rows(seed, unused, m=80):
    """Covering and packing rows, weighted, labelled, with constants and fractional coefficients; one-hot
    rows, rows with slacks, and rows too small or too fine to leave to their plans among them; with
    `unused` variables the ids are renumbered."""
    rng = np.random.default_rng(seed)
    g = VariableGenerator()
    x = g.array("Binary", 24)
    if unused:
        g.array("Binary", 5)
    y = g.array("Binary", 6)
    model = kestrum.Model((x * rng.integers(-3, 4, 24)).sum() + (y * rng.integers(1, 3, 6)).sum())
    for k in range(m):
        i, j, h, l = (int(v) for v in rng.choice(24, 4, replace=False))
        kind = k % 9
        if kind == 0:
            row = kestrum.greater_equal(x[i] + x[j], 1)
        elif kind == 1:
            row = kestrum.less_equal(x[i] + x[j] + x[h], 1, label=f"pack{k}")
        elif kind == 2:
            row = kestrum.less_equal(x[i] + x[j] + x[h] + x[l], 1) * 2.5
        elif kind == 3:
            row = kestrum.greater_equal(0.5 * x[i] + 1.5 * x[j] - 1, 0)
        elif kind == 4:
            row = kestrum.less_equal(x[i] + 2 * x[j] + y[k % 6], 2, penalty_formulation="Default")
        elif kind == 5:
            row = kestrum.less_equal(x[i] + 1e-4 * x[j], 1)  # a pair too fine: built
        elif kind == 6:
            row = kestrum.greater_equal(x[i] + 0 * x[j], 1)  # one variable: built
        elif kind == 7:
            row = kestrum.less_equal(3 * x[i] - 2 * x[j] + x[h], 1)
        else:
            row = kestrum.equal_to(x[i] + x[j] + x[h] + x[l], 1, label=f"hot{k}")
        model += row
    model += kestrum.greater_equal(x[0] + x[1], 3)  # never holds: not converted, warned when made
    return model


def quietly(make, *args):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return make(*args)


def convert(model, hold, threads, degrees=QUBO):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        intermediate, mapping = native.to_intermediate_model_holding(model, degrees, 3, 0x110, hold, 7, threads)
        planned = sum(native.penalty_is_planned(c) for c in intermediate.constraints)
        # The sum first: read, a penalty is kept by its constraint.
        qubo = terms(native.to_unconstrained_poly_on(intermediate, threads))
        penalties = [terms(c.penalty) for c in intermediate.constraints]
    shown = [(w.category.__name__, str(w.message)) for w in caught]
    return qubo, penalties, [str(c) for c in intermediate.constraints], str(mapping), shown, planned


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("unused", [False, True])
@pytest.mark.parametrize("seed", [1, 2])
def test_planned_penalties_are_the_penalties_the_conversion_built(seed, unused, threads):
    held = convert(quietly(binary_rows, seed, unused), True, threads)
    planned = convert(quietly(binary_rows, seed, unused), False, threads)
    assert held[5] == 0 and 10 < planned[5] < 40
    assert planned[:5] == held[:5]


@pytest.mark.parametrize("threads", [1, 8])
def test_one_hot_rows_are_left_to_their_plans(threads):
    model = quietly(binary_rows, 5, True)
    intermediate, _ = quietly(native.to_intermediate_model_holding, model, QUBO, 3, 0x110, False, 7, threads)
    hot = [native.penalty_is_planned(c) for c in intermediate.constraints if c.label.startswith("hot")]
    assert len(hot) == 8 and all(hot)


@pytest.mark.parametrize("threads", [1, 8])
def test_a_step_that_rewrites_penalties_builds_the_planned_ones(threads):
    # The Ising road substitutes every Binary variable: the penalties are built for it, none left to a plan.
    held = convert(quietly(binary_rows, 3, False), True, threads, ISING)
    planned = convert(quietly(binary_rows, 3, False), False, threads, ISING)
    assert planned[5] == 0
    assert planned[:5] == held[:5]


def test_a_planned_penalty_outlives_the_input_model():
    # Only the planned rows: a Real slack's encoding is drawn anew by each conversion.
    def planned_penalties(intermediate):
        return [terms(c.penalty) for c in intermediate.constraints if native.penalty_is_planned(c)]

    intermediate, _ = quietly(quietly(binary_rows, 4, True).to_intermediate_model, QUBO)
    want = planned_penalties(intermediate)
    model = quietly(binary_rows, 4, True)
    intermediate, _ = quietly(model.to_intermediate_model, QUBO)
    del model
    assert len(want) > 10 and planned_penalties(intermediate) == want
