"""Shared cases of the element-wise operator tests: polynomial arrays of Real
variables with random coefficients, their values at a random point, and the
same operation applied by numpy to those values as the oracle."""

import math

import numpy as np

import kestrum

GEN = kestrum.VariableGenerator()
POOL = list(GEN.array("Real", 64).flatten())

DTYPES = ["int64", "int32", "int16", "int8", "uint64", "uint32", "uint16", "uint8", "bool", "float64", "float32"]

BROADCAST = "operands could not be broadcast together"

# Pairs of shapes, 0-D to 4-D; numpy decides which of them broadcast.
SHAPE_PAIRS = [
    ((), ()),
    ((3,), ()),
    ((), (2, 2)),
    ((2, 3), (2, 3)),
    ((2, 3), (3,)),
    ((2, 3), (2, 1)),
    ((2, 1), (1, 3)),
    ((3,), (2, 3)),
    ((3,), (1, 3)),
    ((2, 3), (2,)),
    ((3,), (4,)),
    ((0,), (1,)),
    ((1,), (0,)),
    ((0, 3), (3,)),
    ((2, 1, 3), (4, 1)),
    ((2, 2, 1, 3), (2, 1, 3, 1)),
    ((3, 2, 1, 2), (2, 1)),
    ((2, 3, 2), (3, 1, 2)),
]

# How an array under test is laid out: (shape of the base for a wanted shape, view of the base).
LAYOUTS = {
    "fresh": (lambda s: s, lambda x: x),
    "transposed": (lambda s: s[::-1], lambda x: x.T),
    "reversed": (lambda s: s, lambda x: x[::-1]),
    "stepped": (lambda s: s[:-1] + (2 * s[-1],), lambda x: x[..., ::2]),
}


def new_point(rng):
    """Random values of the pool's variables, indexed by variable id."""
    return rng.uniform(-2.0, 2.0, size=len(POOL) + 1)


def evaluate(p, point):
    """Independent evaluation from the exported terms."""
    total = 0.0
    for ids, c in p.as_dict().items():
        total += c * math.prod(point[i] for i in ids)
    return total


def evaluate_array(array, point):
    shape = tuple(array.shape)
    return np.array([evaluate(p, point) for p in array.flatten()], dtype=float).reshape(shape)


def random_poly(rng, point, variable=True):
    """c x + d with a random pool variable x (c = 0 when `variable` is false), and its value."""
    c = float(rng.integers(1, 4) * rng.choice([-1, 1])) if variable else 0.0
    d = float(rng.integers(-3, 4))
    x = POOL[rng.integers(len(POOL))]
    p = c * x + d if variable else kestrum.Poly(d)
    return p, evaluate(p, point)


def poly_array(rng, point, shape, variables=True):
    """A fresh PolyArray of the shape and its values; `variables` None mixes in constants."""
    objects = np.empty(shape, dtype=object)
    values = np.empty(shape, dtype=float)
    for index in np.ndindex(*shape):
        variable = variables if variables is not None else bool(rng.integers(2))
        objects[index], values[index] = random_poly(rng, point, variable)
    if objects.size == 0:
        return kestrum.PolyArray(np.zeros(shape)), values
    if shape == ():
        return kestrum.PolyArray(objects[()]), values
    return kestrum.PolyArray(objects.tolist()), values


def laid_out(rng, point, shape, layout, variables=True):
    """(view, its values, base, base values): the view has `shape` and the layout's strides."""
    if len(shape) == 0:
        layout = "fresh"
    base_shape, view = LAYOUTS[layout]
    base, base_values = poly_array(rng, point, tuple(base_shape(shape)), variables)
    return view(base), view(base_values), base, base_values


def numpy_operand(rng, shape, dtype, layout, nonzero=False):
    """A numpy array of the dtype with the shape, laid out as asked (a view for the non-fresh layouts)."""
    base_shape, view = LAYOUTS[layout if shape else "fresh"]
    size = tuple(base_shape(shape))
    if dtype == "bool":
        data = np.ones(size, dtype=bool) if nonzero else rng.integers(0, 2, size=size).astype(bool)
    elif dtype.startswith("float"):
        data = rng.integers(-20, 21, size=size).astype(dtype) / 4
    else:
        low = 0 if dtype.startswith("u") else -20
        data = rng.integers(low, 21, size=size).astype(dtype)
    data = np.array(data, dtype=dtype)
    if nonzero and dtype != "bool":
        data[data == 0] = 3
    return view(data)


def numpy_result(oracle):
    """numpy's computation on float64 values: (result, None) or (None, the exception)."""
    try:
        with np.errstate(all="ignore"):
            return oracle(), None
    except Exception as error:  # noqa: BLE001 - the oracle's failure is what is compared
        return None, error


def assert_values(result, expected, point):
    assert isinstance(result, kestrum.PolyArray)
    expected = np.asarray(expected, dtype=float)
    assert tuple(result.shape) == expected.shape
    np.testing.assert_allclose(evaluate_array(result, point), expected, rtol=1e-9, atol=1e-9)


def assert_same_failure(call, expected_error):
    """The call fails as numpy did: same exception type; our text is numpy's (its broadcast text's start)."""
    try:
        call()
    except Exception as error:  # noqa: BLE001
        assert type(error) is type(expected_error), (error, expected_error)
        if str(expected_error).startswith(BROADCAST):
            assert str(error) == BROADCAST
        else:
            assert str(error) == str(expected_error)
        return
    raise AssertionError(f"no error, numpy raised {expected_error!r}")


def check_new(call, oracle, point):
    """A new array as numpy computes it on the values, or numpy's failure."""
    expected, error = numpy_result(oracle)
    if error is not None:
        assert_same_failure(call, error)
    else:
        assert_values(call(), expected, point)


def check_in_place(call, oracle, view, base, base_values, point):
    """An in-place update of `view`: the oracle updates `base_values` through the same view, and the whole
    base must agree afterwards; on numpy's failure the same failure and an unchanged base."""
    before = evaluate_array(base, point)
    shape = tuple(view.shape)
    _, error = numpy_result(oracle)
    if error is not None:
        assert_same_failure(call, error)
        np.testing.assert_array_equal(evaluate_array(base, point), before)
    else:
        assert call() is view
        np.testing.assert_allclose(evaluate_array(base, point), base_values, rtol=1e-9, atol=1e-9)
    assert tuple(view.shape) == shape
