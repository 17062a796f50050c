"""Penalties the road's conversion does not keep: the intermediate model's constraint builds its encoded
penalty when the sum or a reader asks, by a walk of the square of its left side and slack straight into
the term order the conversion's steps leave, or by those steps one by one."""

import hashlib
import warnings

import kestrum
import kestrum_testing as native
import numpy as np
import pytest
from kestrum import AcceptableDegrees, VariableGenerator

QUBO = AcceptableDegrees(objective={"Binary": "Quadratic"})


def rows_model(seed, n=80, rows=3, relation=kestrum.less_equal, real=False):
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array("Binary", n)
    w = rng.integers(1, 40, (rows, n)).astype(np.float64)
    if real:
        w += rng.uniform(0, 1, w.shape)
    objective = -kestrum.einsum("i,i->", rng.integers(1, 20, n).astype(np.float64), x)
    return objective + relation(w @ x - np.floor(w.sum(axis=1) / 2), 0, axis=())


def mixed_model(seed, n=150):
    """Slack rows, a weighted budget (a square without slack), a row whose plan warns, a row whose
    left side starts with its constant, and a small row the conversion keeps as it always did."""
    rng = np.random.default_rng(seed)
    x = VariableGenerator().array("Binary", n)
    w = rng.integers(1, 40, (3, n)).astype(np.float64)
    model = -kestrum.einsum("i,i->", rng.integers(1, 20, n).astype(np.float64), x)
    model += kestrum.less_equal(w @ x - np.floor(w.sum(axis=1) / 2), 0, axis=())
    model += kestrum.equal_to(x[:80].sum(), 20) * 1.5
    model += kestrum.less_equal(0.5 * x[70:] @ w[0, 70:] - 200, 0, penalty_formulation="IntegerVariable")
    model += kestrum.greater_equal(-900 + kestrum.einsum("i,i->", w[1], x), 0)
    model += kestrum.less_equal(x[:5].sum(), 2)
    return model


def terms(poly):
    return [(tuple(str(v) for v in key), float(c).hex()) for key, c in poly.as_dict().items()]


# Each model's terms before deferral: the coefficients by their bits and the order, pinned from the
# conversion that kept every encoded penalty in its constraint (the mapping's text since it lists its
# entries by id: the same entries).
@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("ask_first", [True, False])
def test_penalties_of_the_intermediate_model_as_a_kept_conversion_made_them(ask_first, threads, restore_threads):
    kestrum.set_num_threads(threads)
    model = mixed_model(3, n=100)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        intermediate, mapping = model.to_intermediate_model(QUBO)
        before = [terms(c.penalty) for c in intermediate.constraints] if ask_first else None
        total = terms(intermediate.to_unconstrained_poly())
        after = [terms(c.penalty) for c in intermediate.constraints]
    assert before in (None, after)
    variables = [(v.id, v.name, str(v.type)) for v in intermediate.get_variables()]
    seen = (after, total, variables, str(mapping), [str(w.message) for w in caught])
    assert len(caught) == 1 and "real coefficients" in str(caught[0].message)
    assert hashlib.sha256(repr(seen).encode()).hexdigest()[:24] == "b60f0c1f8d36d3d1ea22876d"


MODELS = {
    "slack": lambda: rows_model(1),
    "greater": lambda: rows_model(2, relation=kestrum.greater_equal),
    "square": lambda: rows_model(3, relation=kestrum.equal_to),
    "real slack": lambda: rows_model(4, real=True),
    "mixed": lambda: mixed_model(5, n=100),
}


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("name, encoding", [(name, "Default") for name in MODELS] + [("slack", "Linear"),
                                                                                      ("mixed", "Linear")])
def test_walked_squares_match_the_conversion_steps(name, encoding, threads, restore_threads):
    kestrum.set_num_threads(threads)
    kestrum.set_seed(7)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        intermediate, _ = MODELS[name]().to_intermediate_model(QUBO, integer_encoding_method=encoding)
    walked = 0
    for constraint in intermediate.constraints:
        paths = native.converted_penalty_paths(constraint)
        if paths is None:
            continue
        square, general = paths
        assert square is not None
        walked += 1
        # Term by term, in order, to the bit.
        assert terms(square) == terms(general)
        if constraint.weight == 1:
            assert terms(constraint.penalty) == terms(square)
    assert walked >= 3


def square_rows():
    """Squares of linear Binary left sides: the constant first or last, a constant that the target
    cancels, a Binary variable whose linear term the square cancels (the product erases it), real
    coefficients, a slack of each kind, and tiny coefficients whose products are passed over."""
    rng = np.random.default_rng(21)
    x = VariableGenerator().array("Binary", 40)
    w = rng.integers(1, 9, 40).astype(np.float64)
    ones = np.ones(40)
    ones[0] = 2.0
    tiny = rng.uniform(-1, 1, 40)
    tiny[:5] = 1e-6
    return [
        kestrum.equal_to(x @ w, 60),
        kestrum.equal_to(-30 + kestrum.einsum("i,i->", w, x), 10),
        kestrum.equal_to(x @ w + 60, 120),
        kestrum.equal_to(x @ ones, 1),
        kestrum.less_equal(x @ w - 70, 0),
        kestrum.less_equal(x @ rng.uniform(0.5, 2, 40) - 10, 0),
        kestrum.equal_to(x @ tiny, 0.5),
        kestrum.equal_to(x[:2].sum(), 1),
    ]


@pytest.mark.parametrize("threads", [1, 4])
def test_square_penalties_match_the_products_of_polynomials(threads, restore_threads):
    kestrum.set_num_threads(threads)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        constraints = square_rows()
        for constraint in constraints:
            assert terms(constraint.penalty) == terms(native.penalty_by_products(constraint))
