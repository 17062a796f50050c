"""Penalties the encoding steps rewrote are not held by the intermediate model: its constraint keeps how
the conversion made the penalty (the plan of the input constraint, the steps' maps, the renumbering) and
builds it again when the sum or a reader asks. The same conversion told to hold every penalty as built
is the oracle: each constraint's penalty, the QUBO and the warnings must be alike to the coefficient's
bits and the term order, on one thread and on the pool."""

import warnings

import kestrum
import kestrum_testing as native
import numpy as np
import pytest
from kestrum import AcceptableDegrees, VariableGenerator

QUBO = AcceptableDegrees(objective={"Binary": "Quadratic"})
INTEGER_METHODS = {"Unary": 0, "Linear": 1, "Binary": 2, "Default": 3}


def terms(poly):
    return [(tuple(str(v) for v in key), float(c).hex()) for key, c in poly.as_dict().items()]


def integer_rows(seed, m=60):
    """Equalities, inequalities with slacks of their own, a range and a weighted row over Integer
    variables with negative and positive bounds, with Binary variables mixed in, and a row that warns."""
    rng = np.random.default_rng(seed)
    g = VariableGenerator()
    y = g.array("Integer", 12, bounds=(-3, 5))
    z = g.array("Integer", 6, bounds=(0, 2))
    x = g.array("Binary", 10)
    objective = (y * rng.integers(1, 5, 12)).sum() + (x * rng.integers(-3, 3, 10)).sum()
    model = kestrum.Model(objective)
    for k in range(m):
        width = int(rng.integers(1, 5))
        left = sum(int(rng.integers(-4, 5)) * y[int(i)] for i in rng.choice(12, width, replace=False))
        left = left + int(rng.integers(0, 3)) * z[k % 6] + x[k % 10]
        kind = k % 5
        if kind == 0:
            row = kestrum.equal_to(left, int(rng.integers(-3, 4)))
        elif kind == 1:
            row = kestrum.less_equal(left, int(rng.integers(0, 6)))
        elif kind == 2:
            row = kestrum.greater_equal(left, int(rng.integers(-6, 0)), penalty_formulation="IntegerVariable")
        elif kind == 3:
            row = kestrum.equal_to(left + 0.5 * x[(k + 1) % 10], 1.5) * 2.5
        else:
            row = kestrum.less_equal(left, 60)  # always holds: no penalty
        model += row
    model += kestrum.equal_to(y[0] + y[1], 40)  # never holds: the infeasibility warning
    return model


def real_rows(seed, m=20):
    rng = np.random.default_rng(seed)
    g = VariableGenerator()
    r = g.array("Real", 5, bounds=(-1.0, 2.5))
    y = g.array("Integer", 5, bounds=(0, 3))
    model = kestrum.Model((r * rng.uniform(0.5, 2, 5)).sum() + y.sum())
    for k in range(m):
        left = float(rng.uniform(0.5, 3)) * r[k % 5] + int(rng.integers(1, 3)) * y[(k + 2) % 5]
        model += kestrum.less_equal(left, 4.0) if k % 2 else kestrum.equal_to(left, 2.0)
    return model


def quietly(make, *args):
    """The model, its infeasible row's warning left out: the conversions' warnings are what is compared."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return make(*args)


def convert(model, hold, integer, threads, real=0x110):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        intermediate, mapping = native.to_intermediate_model_holding(model, QUBO, integer, real, hold, 7, threads)
        penalties = [terms(c.penalty) for c in intermediate.constraints]
        qubo = terms(native.to_unconstrained_poly_on(intermediate, threads))
    replayed = sum(native.penalty_is_replayed(c) for c in intermediate.constraints)
    shown = [(w.category.__name__, str(w.message)) for w in caught]
    return penalties, qubo, str(mapping), shown, replayed


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("method", INTEGER_METHODS)
@pytest.mark.parametrize("seed", [1, 2])
def test_replayed_penalties_are_the_penalties_the_conversion_built(seed, method, threads):
    # A model each: the variables a conversion adds are named from the table's counters.
    held = convert(quietly(integer_rows, seed), True, INTEGER_METHODS[method], threads)
    replayed = convert(quietly(integer_rows, seed), False, INTEGER_METHODS[method], threads)
    assert held[4] == 0 and replayed[4] > 0
    assert replayed[:4] == held[:4]


@pytest.mark.parametrize("threads", [1, 8])
def test_penalties_rewritten_by_both_encodings_replay_alike(threads):
    held = convert(real_rows(3), True, 3, threads, real=0x104)
    replayed = convert(real_rows(3), False, 3, threads, real=0x104)
    assert replayed[4] > 0
    assert replayed[:4] == held[:4]


def test_a_replayed_penalty_outlives_the_input_model():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        intermediate, _ = integer_rows(5, m=10).to_intermediate_model(QUBO)
        want = [terms(c.penalty) for c in intermediate.constraints]
        model = integer_rows(5, m=10)
        intermediate, _ = model.to_intermediate_model(QUBO)
        del model
        assert [terms(c.penalty) for c in intermediate.constraints] == want
