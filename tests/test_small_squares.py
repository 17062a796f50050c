"""Penalties that square a linear left side where a sum passes through zero on the way, as a one-hot's
(x_0 + ... + x_k - 1)^2 does at each x_i: the keys, order, erasures and coefficients of the product rule
term by term, alone and summed into a model on one and on several threads."""

import pytest

import kestrum
from test_poly import reference_product


def rows(x):
    """(constraint, its left side, the target the square subtracts) per case."""
    w = [2.0, -1.0, 0.5, 3.0, -2.5, 1.0]
    out = []
    for k in (2, 3, 8):
        out.append((kestrum.one_hot(x[:k]), x[:k].sum(), 1))
    # x_i^2 = x_i against -2 * t * w_i x_i: every linear term cancels in the end, one at a time.
    left = sum((2 * 3) * x[i] for i in range(4))
    out.append((kestrum.equal_to(left, 3), left, 3))
    left = sum(c * x[i] for i, c in enumerate(w))
    out.append((kestrum.equal_to(left, 0.5), left, 0.5))
    left = x[:5].sum() + 1  # the left side's own constant meets the target's
    out.append((kestrum.equal_to(left, 3), left, 3))
    left = x[:5].sum() - 2  # the target erases the left side's constant
    out.append((kestrum.equal_to(left, 0), left, 0))
    return out


def test_penalties_follow_the_product_rule():
    x = kestrum.VariableGenerator().array("Binary", 8)
    kinds = ["Binary"] * 8
    for constraint, left, target in rows(x):
        d = left - target
        assert list(constraint.penalty.as_dict().items()) == reference_product(d, d, kinds), str(constraint)


@pytest.mark.parametrize("threads", [1, 4])
def test_many_small_squares_sum_as_one_by_one_additions(threads, restore_threads):
    kestrum.set_num_threads(threads)
    n, colours = 600, 5
    x = kestrum.VariableGenerator().array("Binary", n, colours)
    objective = kestrum.einsum("ec,ec->", x[:-1], x[1:])
    constraints = kestrum.one_hot(x, axis=1)
    got = (objective + constraints).to_unconstrained_poly()
    expected = objective
    for constraint in constraints:
        expected += constraint.penalty
    assert list(got.as_dict().items()) == list(expected.as_dict().items())
    kinds = ["Binary"] * (n * colours)
    d = x[7].sum() - 1
    assert list(constraints[7].penalty.as_dict().items()) == reference_product(d, d, kinds)
