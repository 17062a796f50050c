"""Scalar einsums of two operands of one-variable terms whose ids span a range too wide for a dense table
(max-cut, colouring along edges) sum their products by packed keys. They give the same terms, order and
coefficients as the sum of blocks by its rule and as the general path (the same products with a third
operand of ones, which the packed sum does not take), on 1 and 4 threads: keys repeated within and across
blocks, sums that cancel exactly or to within the tolerance (which the sequence erases), near-zero
products, a variable times itself (Binary x, Ising 1, Integer x^2), constants, and elements of two
variables (products of degree 3 and 4, which the packed sum leaves to the general path)."""

import numpy as np
import pytest

import kestrum
from test_einsum import block_rule_sum


SPREAD = 7  # ids this far apart: the dense table over their span would outgrow the sum


def spread_variables(kind, nodes, **bounds):
    return kestrum.VariableGenerator().array(kind, nodes * SPREAD, **bounds)[::SPREAD]


def edges(rng, nodes, count, loops):
    u = rng.integers(0, nodes, count)
    v = rng.integers(0, nodes, count) if loops else (u + rng.integers(1, nodes, count)) % nodes
    return u.tolist(), v.tolist()


def weights(rng, count, cancelling):
    """Positive weights with near-zero ones (products the sum skips); where `cancelling`, +-1 weights that
    cancel exactly or to within the tolerance on repeated edges."""
    if not cancelling:
        w = rng.uniform(0.5, 1.5, count)
    else:
        w = rng.choice([-1.0, 1.0, 1.0 - 3e-11], count)
    w[rng.integers(0, count, count // 50)] = 4e-11
    return w


def maxcut(kind, nodes, count, cancelling=False, loops=True, seed=0):
    rng = np.random.default_rng(seed)
    bounds = {"bounds": (-1, 2)} if kind == "Integer" else {}
    x = spread_variables(kind, nodes, **bounds)
    u, v = edges(rng, nodes, count, loops)
    return "e,e,e->", (weights(rng, count, cancelling), x.take(u), x.take(v))


def colouring(nodes, count, colours=3, seed=1):
    rng = np.random.default_rng(seed)
    x = spread_variables("Binary", nodes * colours).reshape(nodes, colours)
    u, v = edges(rng, nodes, count, True)
    return "ec,ec->", (x.take(u, axis=0), x.take(v, axis=0))


def with_constants(seed=2):
    """Constant elements on the variables' allocator beside single variables."""
    subscripts, (w, a, b) = maxcut("Binary", 400, 33_000, seed=seed)
    b = b * np.where(np.arange(b.size) % 5 == 0, 0.0, 1.0) + np.where(np.arange(b.size) % 5 == 0, 2.5, 0.0)
    return subscripts, (w, a, b)


def degree_two_elements(seed=3):
    """Elements that are products of two variables: keys of up to four ids."""
    subscripts, (w, a, b) = maxcut("Binary", 300, 40_000, seed=seed)
    return subscripts, (w, a * a[::-1], b)


def listed(poly):
    return [(tuple(v.id for v in key), float(c).hex()) for key, c in poly]


def general_path(subscripts, operands):
    """The same products with a third operand of ones: the packed sum takes two operands only."""
    inputs, output = subscripts.split("->")
    polys = [op for op in operands if isinstance(op, kestrum.PolyArray)]
    ones = polys[-1] * 0.0 + 1.0
    return kestrum.einsum(f"{inputs},{inputs.split(',')[-1]}->{output}", *operands, ones)


CASES = {
    "binary": lambda: maxcut("Binary", 500, 40_000),
    "binary_cancelling": lambda: maxcut("Binary", 150, 33_000, cancelling=True),
    "ising": lambda: maxcut("Ising", 200, 40_000),
    "ising_cancelling": lambda: maxcut("Ising", 150, 33_000, cancelling=True),
    "integer": lambda: maxcut("Integer", 300, 40_000),
    "colouring": lambda: colouring(300, 11_000),
    "constants": with_constants,
    "degree_four": degree_two_elements,
    # a few thousand products: one partition, below the size from which general sums are partitioned
    "small": lambda: maxcut("Binary", 150, 5_000),
    # past several chunks of positions and many partitions, on several rounds of the pool
    "rounds": lambda: maxcut("Binary", 3000, 140_000, loops=False),
}


@pytest.mark.parametrize("case", CASES)
def test_packed_sum_gives_the_general_paths_terms(case, restore_threads):
    results = []
    for threads in (1, 4):
        kestrum.set_num_threads(threads)
        subscripts, operands = CASES[case]()
        results.append(listed(kestrum.einsum(subscripts, *operands)))
        results.append(listed(general_path(subscripts, operands)))
    assert len(results[0]) > 1000
    assert all(r == results[0] for r in results)


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("case", ["binary_cancelling", "ising_cancelling", "colouring", "constants"])
def test_packed_sum_keeps_the_block_rule_term_for_term(case, threads, restore_threads):
    kestrum.set_num_threads(threads)
    subscripts, operands = CASES[case]()
    expected = block_rule_sum(subscripts, *operands)
    assert listed(kestrum.einsum(subscripts, *operands)) == listed(expected)
