"""Shared cases of the product tests (`@`, matmul, dot, einsum): random linear
polynomials over a few Real variables, read back as numbers at a fixed point so
that numpy can be the oracle."""

import math

import numpy as np

import kestrum
import kestrum_testing as native

NV = 6
GEN = kestrum.VariableGenerator()
V = GEN.array("Real", NV)
VALUES = list(np.random.default_rng(7).uniform(-1.0, 1.0, NV))


def polys(shape, seed):
    """A PolyArray of random linear polynomials over V (integer coefficients)."""
    rng = np.random.default_rng([seed, len(shape), *shape])
    elements = []
    for _ in range(math.prod(shape)):
        i, j = rng.integers(0, NV, 2)
        c0, c1, c2 = (float(c) for c in rng.integers(-3, 4, 3))
        elements.append(c0 + c1 * V[int(i)] + c2 * V[int(j)])
    if shape == ():
        return kestrum.PolyArray(elements[0])
    return kestrum.PolyArray(elements).reshape(shape)


def evaluate(x):
    """A Poly or PolyArray at VALUES, as numbers; numpy arrays as float64."""
    if isinstance(x, np.ndarray):
        return x.astype(np.float64)
    if isinstance(x, kestrum.Poly):
        return native.evaluate_poly(x, VALUES)
    flat = [native.evaluate_poly(p, VALUES) for p in x.flatten()]
    return np.array(flat, dtype=np.float64).reshape(tuple(x.shape))


def terms(p):
    """The terms of a Poly as (variable names, coefficient) pairs, in order."""
    return [(tuple(v.name for v in key), c) for key, c in p]
