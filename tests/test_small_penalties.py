"""Penalties of small linear left sides (a few terms, each of one variable or none) against the same
penalties made by polynomial arithmetic step by step: every plan form, every variable type, constants
that the target cancels, products that cancel or fall within the tolerance, and weights; keys, term
order and coefficient bits alike, with the penalties made on one thread and on the pool."""

import warnings

import kestrum
import kestrum_testing as native
import numpy as np
import pytest

BOUNDS = {"Binary": (0, 1), "Ising": (-1, 1), "Integer": (-2, 3), "Real": (-1.5, 2.0)}
WHOLE = [1.0, -1.0, 2.0, -3.0, 6.0]
# Squares and products of these fall within the tolerance or just above it; halves of some products too.
EDGE = [1e-5, -1e-5, 1.2e-5, 1.5e-10, 0.5, 2.5, -0.75]

# form: (formulation, relation, right side from the left side's range, left side integral)
FORMS = {
    "shift": ("Default", kestrum.equal_to, lambda lo, hi: lo, False),
    "shift from": ("Default", kestrum.equal_to, lambda lo, hi: hi, False),
    "square": ("Default", kestrum.equal_to, lambda lo, hi: np.floor((lo + hi) / 2), False),
    "product": ("Default", kestrum.less_equal, lambda lo, hi: lo + 1, True),
    "product above": ("Default", kestrum.greater_equal, lambda lo, hi: hi - 1, True),
    "rounded product": ("IntegerVariable", kestrum.less_equal, lambda lo, hi: lo + 1, False),
    "integer slack": ("Default", kestrum.less_equal, lambda lo, hi: lo + 3, True),
    "real slack": ("RealVariable", kestrum.greater_equal, lambda lo, hi: lo + 1.25, False),
    "shift scaled": ("LinearRelaxation", kestrum.less_equal, lambda lo, hi: (lo + hi) / 2, False),
    "shift from scaled": ("LinearRelaxation", kestrum.greater_equal, lambda lo, hi: (lo + hi) / 2, False),
    "square scaled": ("QuadraticRelaxation", kestrum.less_equal, lambda lo, hi: (lo + hi) / 2, False),
}


def small_rows(seed, per_form=24):
    rng = np.random.default_rng(seed)
    g = kestrum.VariableGenerator()
    pool = {t: g.array(t, 5, bounds=BOUNDS[t]) if t in ("Integer", "Real") else g.array(t, 5) for t in BOUNDS}
    rows = []
    for formulation, relation, right, integral in FORMS.values():
        for _ in range(per_form):
            # A left side of Binary variables with positive coefficients starts at its constant, which a
            # shift to its least value then erases; elsewhere any types and coefficients.
            cancel = rng.random() < 0.3
            types = ["Binary"] if cancel else ["Binary", "Ising", "Integer"] + ([] if integral else ["Real"])
            # Terms may share a variable: their coefficients add, and may cancel it.
            left, lo, hi = 0, 0.0, 0.0
            for _ in range(rng.integers(1, 9)):
                t = types[rng.integers(len(types))]
                c = float(rng.choice(WHOLE if integral or rng.random() < 0.5 else EDGE))
                c = abs(c) if cancel else c
                left = left + c * pool[t][int(rng.integers(5))]
                lo += min(c * BOUNDS[t][0], c * BOUNDS[t][1])
                hi += max(c * BOUNDS[t][0], c * BOUNDS[t][1])
            constant = float(rng.choice([1.0, -2.0, 3.0] if cancel else [0.0, 0.0, 1.0, -2.0, 3.0]))
            target = right(lo + constant, hi + constant)
            # The constant first or last: an erased term's place is taken by the last.
            left = kestrum.Poly(constant) + left if rng.random() < 0.5 else left + constant
            weight = float(rng.choice([1.0, 1.0, 2.5, 0.3]))
            options = {} if relation is kestrum.equal_to else {"penalty_formulation": formulation}
            rows.append(relation(left, target, **options) * weight)
    return rows


def terms(poly):
    return [(tuple(str(v) for v in key), float(c).hex()) for key, c in poly.as_dict().items()]


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_small_penalties_are_the_products_of_polynomials(seed, threads, restore_threads):
    kestrum.set_num_threads(threads)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        rows = small_rows(seed)
        model = kestrum.Model()
        for row in rows:
            model += row
        model.get_variables(with_penalty=True)  # on the pool where it has threads
        degrees = set()
        for constraint in model.constraints:
            expected = native.penalty_by_products(constraint) * constraint.weight
            assert terms(constraint.penalty) == terms(expected), str(constraint)
            degrees.add(constraint.penalty.degree())
    assert degrees >= {1, 2}
