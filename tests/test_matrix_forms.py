"""A large product of single-term polynomials by a numeric matrix (x @ Q) holds its elements as the matrix,
made into terms only when read. Every element, however it is read, equals the sum made term by term in
order (numbers within the tolerance left out, products within it dropped), on 1 and 4 threads, whatever
the matrix's type, layout and sparsity; the forms outlive changes to the matrix and to one another; and
x @ Q @ x read from the matrix equals the same sum over terms made first."""

import copy

import numpy as np
import pytest

import kestrum
from kestrum import VariableGenerator

N = 260  # N * N products: past the size from which the forms are kept


def terms(poly):
    return [(ids, float(c).hex()) for ids, c in poly.as_dict().items()]


def one_by_one(left, q):
    """Element (i, l) of left @ q as additions of left[i, k] * q[k, l] in increasing k."""
    rows = left.reshape(-1, left.shape[-1]) if left.ndim > 1 else left.reshape(1, -1)
    out = []
    for row in rows:
        for column in range(q.shape[1]):
            total = kestrum.Poly()
            for k in range(q.shape[0]):
                total += row[k] * float(q[k, column])
            out.append(terms(total))
    return out


def matrix(case, rng):
    q = rng.normal(size=(N, N))
    if case == "zeros":
        # Numbers the product leaves out, in some columns: those forms hold fewer terms.
        q[rng.integers(0, N, 30), rng.integers(0, N, 30)] = 0.0
        q[rng.integers(0, N, 30), rng.integers(0, N, 30)] = 4e-11
    elif case == "sparse":
        q[rng.uniform(size=(N, N)) < 0.8] = 0.0
    elif case == "integer":
        q = rng.integers(-3, 4, (N, N))
    elif case == "bool":
        q = rng.uniform(size=(N, N)) < 0.7
    elif case == "transposed":
        q = q.T
    elif case == "few_terms":
        q[:, :5] = 0.0
        q[:6, :5] = 1.0  # columns of six terms: kept as terms
    return q


def left_operand(case, rng):
    x = VariableGenerator().array("Binary", N * 3)
    if case == "rows":
        return x.reshape(3, N)
    if case == "vanishing":
        # Products of tiny coefficients and small numbers fall within the tolerance in some columns.
        scale = np.ones(N)
        scale[[3, 17]] = 1e-6
        return x[:N] * scale
    if case == "strided":
        return x[::3]
    return x[:N]


CASES = ["dense", "zeros", "sparse", "integer", "bool", "transposed", "few_terms", "rows", "vanishing", "strided"]


@pytest.mark.parametrize("case", CASES)
def test_elements_equal_additions_in_order(case, restore_threads):
    rng = np.random.default_rng(sum(map(ord, case)))
    left, q = left_operand(case, rng), matrix(case, rng)
    if case == "vanishing":
        q[3, rng.integers(0, N, 20)] = 1e-5
    expected = one_by_one(left, q)
    for threads in (1, 4):
        kestrum.set_num_threads(threads)
        product = left @ q
        assert product.shape == (left.shape[:-1] + (N,) if left.ndim > 1 else (N,))
        assert [terms(p) for p in product.ravel().tolist()] == expected, threads


def test_forms_outlive_changes_to_the_matrix_and_each_other(restore_threads):
    rng = np.random.default_rng(3)
    x, q = VariableGenerator().array("Binary", N), rng.normal(size=(N, N))
    expected = one_by_one(x, q)
    product = x @ q
    q[:] = 7.0
    kept = copy.copy(product)
    first = product[0]
    first += x[5] * 100.0  # changes the element in place
    assert terms(product[0]) != expected[0]
    assert [terms(p) for p in kept.tolist()] == expected
    assert [terms(p) for p in product.tolist()][1:] == expected[1:]


def test_elements_read_by_many_threads_at_once(restore_threads):
    """Each form is made once, whichever thread reads it first; the sums read them on the pool."""
    rng = np.random.default_rng(5)
    x, q = VariableGenerator().array("Binary", 300), rng.normal(size=(300, 300))
    results = []
    for threads in (1, 8):
        kestrum.set_num_threads(threads)
        product = x @ q
        results.append((terms(product.sum()), terms(kestrum.einsum("i,i->", product, x * 2.0))))
    assert results[0] == results[1]


@pytest.mark.parametrize("kind", ["Binary", "Ising"])
def test_square_form_from_the_matrix_equals_the_terms_made_first(kind, restore_threads):
    rng = np.random.default_rng(9)
    n = 260
    x, q = VariableGenerator().array(kind, n), rng.uniform(-1.5, 1.5, (n, n))
    w = rng.uniform(0.5, 2.0, n)
    made = (x * w) @ q
    made[0] = made[0] * 1.0  # one element made into terms: the sum reads terms
    results = {}
    for threads in (1, 4):
        kestrum.set_num_threads(threads)
        results[threads] = (terms(((x * w) @ q) @ x), terms(made @ x))
    assert results[1] == results[4]
    from_matrix, from_terms = results[1]
    assert from_matrix == from_terms
    # and the value is x Q x at random points (ids are the variables' places in x)
    samples = rng.integers(0, 2, (20, n)).astype(np.float64)
    if kind == "Ising":
        samples = 2 * samples - 1
    energies = np.zeros(len(samples))
    for ids, c in (((x * w) @ q) @ x).as_dict().items():
        energies += c * np.prod(samples[:, list(ids)], axis=1) if ids else c
    np.testing.assert_allclose(energies, np.einsum("si,ij,sj->s", samples * w, q, samples), rtol=1e-9, atol=1e-9)
