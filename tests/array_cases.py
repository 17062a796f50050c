"""Shared cases of the array tests: polynomial arrays of constants built from
numpy arrays, with numpy as the oracle for every shape operation."""

import numpy as np

import kestrum

# 0-D to 4-D, with axes of length 0 and 1.
SHAPES = [
    (),
    (0,),
    (1,),
    (5,),
    (0, 3),
    (3, 0),
    (1, 1),
    (2, 3),
    (3, 1),
    (1, 4),
    (2, 1, 3),
    (2, 3, 4),
    (0, 2, 2),
    (3, 2, 1, 2),
    (2, 1, 0, 3),
    (2, 2, 3, 2),
]

# How the array under test is laid out: its own buffer, or a view whose
# strides are not row-major (a transposed view of a transposed copy).
LAYOUTS = ["fresh", "transposed", "swapped"]


def numbers(shape, seed=0, low=1, high=50):
    """Seeded random whole numbers (no zero unless low is 0), as float64."""
    rng = np.random.default_rng([seed, len(shape), *shape])
    return rng.integers(low, high, size=shape).astype(np.float64)


def make(base, layout="fresh"):
    """A PolyArray equal to `base`, with its own buffer or as a strided view."""
    if layout == "transposed" and base.ndim >= 2:
        return kestrum.PolyArray(np.ascontiguousarray(base.T)).T
    if layout == "swapped" and base.ndim >= 2:
        return kestrum.PolyArray(np.ascontiguousarray(np.swapaxes(base, 0, -1))).swapaxes(0, -1)
    return kestrum.PolyArray(base)


def scalar(p):
    """The constant value of a Poly."""
    return float(kestrum.PolyArray(p).to_numpy())


def values(x):
    """A PolyArray, a Poly or nested lists of Poly as numbers."""
    if isinstance(x, kestrum.PolyArray):
        return x.to_numpy()
    if isinstance(x, list):
        return [values(y) for y in x]
    return scalar(x)


def assert_same(result, expected):
    """Same shape and values as the numpy result; a Poly stands for a 0-D result."""
    expected = np.asarray(expected, dtype=np.float64)
    if isinstance(result, kestrum.PolyArray):
        got = result.to_numpy()
        assert got.shape == expected.shape
        np.testing.assert_array_equal(got, expected)
    else:
        assert isinstance(result, kestrum.Poly)
        assert expected.shape == ()
        assert scalar(result) == float(expected)
