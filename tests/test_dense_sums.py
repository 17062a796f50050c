"""Sums whose keys fill a dense range of ids (einsum of two variable operands, x @ Q @ x) are summed in a
table indexed by the ids. The same sum over ids spread far apart cannot use the table and takes the
general path: both give the same terms in the same order with the same coefficients, on 1 and 4
threads, also where keys repeat across the einsum's blocks, cancel exactly or to within the tolerance,
and where products are near zero. The QUBOs of the quadratic assignment problem and of x Q x equal
dimod's at random points, also where every row of x @ Q holds all of x's variables."""

import dimod
import numpy as np
import pytest

import kestrum
from kestrum import VariableGenerator


SPREAD = 3  # every third id of a generator: the table over their span is too large for the sum


def variables(kind, shape, spread, **bounds):
    """An array of variables with consecutive ids, or with ids `spread` apart (ids / spread the same)."""
    size = int(np.prod(shape))
    full = VariableGenerator().array(kind, size * spread, **bounds)
    return full[::spread].reshape(*shape) if len(shape) > 1 else full[::spread]


def terms(poly, spread):
    return [(tuple(i // spread for i in ids), float(c).hex()) for ids, c in poly.as_dict().items()]


def matrix(rng, n, cancelling):
    """Positive entries and near-zero ones (products the sum skips); where `cancelling`, integers that
    cancel to exactly zero and pairs that cancel to within the tolerance (sums it erases)."""
    if cancelling:
        q = rng.integers(-2, 3, (n, n)).astype(np.float64)
        i, j = rng.integers(0, n, (2, n))
        q[i, j], q[j, i] = 1.0, -1.0 + 3e-11
    else:
        q = rng.uniform(0.5, 1.5, (n, n))
    q[rng.integers(0, n, n), rng.integers(0, n, n)] = 4e-11
    return q


def qap(spread, rng, cancelling, n=14):
    """Each key twice, mostly in different blocks of the sum; at n = 26 the table is too large for a core's
    cache and the additions wait in a queue while their places are fetched."""
    x = variables("Binary", (n, n), spread)
    f = rng.integers(0, 4, (n, n)).astype(np.float64)
    return kestrum.einsum("ij,pq,ip,jq->", f, matrix(rng, n, cancelling), x, x)


def xqx_einsum(spread, rng, kind, cancelling=False):
    n = 200
    x = variables(kind, (n,), spread, **({"bounds": (-1, 2)} if kind == "Integer" else {}))
    return kestrum.einsum("i,ij,j->", x, matrix(rng, n, cancelling), x)


def xqx_matmul(spread, rng, constant, cancelling=False, kind="Binary"):
    n = 300
    x = variables(kind, (n,), spread, **({"bounds": (-1, 2)} if kind == "Integer" else {}))
    y = x @ matrix(rng, n, cancelling)
    if constant:
        y = y + 1.5  # constant terms meet x's own variable (Binary: x*x = x)
    return y @ x


def square_form(spread, rng, kind="Binary", case="full"):
    """x @ Q @ x where every row of x @ Q holds each variable of x in order (Q without near-zero entries), so
    that the sum is the triangle of pairs; pairs that cancel to within the tolerance, rows whose variables
    come in another order, a right operand whose variables are scaled, and x @ (Q @ x)."""
    n = 300
    x = variables(kind, (n,), spread, **({"bounds": (-1, 2)} if kind == "Integer" else {}))
    q = rng.uniform(-1.5, 1.5, (n, n))
    q[np.abs(q) < 0.1] = 0.5
    if case == "cancelling":
        i, j = rng.integers(0, n, (2, 5))
        q[i, j], q[j, i] = 1.0, -1.0 + 3e-11
    if case in ("reordered_after", "reordered_before"):
        # One row holds its own variable in place and two others swapped, after it or before it.
        y = x @ q
        order = list(range(n))
        order[1], order[2] = order[2], order[1]
        row = 0 if case == "reordered_after" else 10
        y[row] = x.take(order) @ q[order, row]
        return y @ x
    if case == "mirrored":
        return x @ (q @ x)
    if case == "scaled":
        return (x @ q) @ (x * rng.uniform(0.5, 2.0, n))
    return x @ q @ x


def cut(spread, rng, count=40000):
    """Ising max-cut, weighted; past a million edges the pool lists the products for their threads in
    more than one round."""
    nodes = 240
    s = variables("Ising", (nodes,), spread)
    a, b = rng.integers(0, nodes, (2, count))
    return kestrum.einsum("i,i,i->", rng.uniform(0.1, 1, count), s.take(a.tolist()), s.take(b.tolist()))


def edges(spread, rng):
    """Max-cut and colouring statements: operands taken along edges, the same edge many times, weighted
    (the sum of a key's products depends on how they are grouped)."""
    nodes, colours, count = 40, 4, 9000
    u, v = rng.integers(0, nodes, (2, count))
    x = variables("Binary", (nodes, colours), spread)
    colouring = kestrum.einsum("ec,ec->", x.take(u.tolist(), axis=0), x.take(v.tolist(), axis=0))
    weighted = kestrum.einsum("e,ec,ec->", rng.uniform(0.1, 1, count), x.take(u.tolist(), axis=0),
                              x.take(v.tolist(), axis=0))
    return [colouring, weighted, cut(spread, rng)]


CASES = {
    "qap": lambda spread, rng: [qap(spread, rng, False)],
    "qap_cancelling": lambda spread, rng: [qap(spread, rng, True)],
    "qap_wide": lambda spread, rng: [qap(spread, rng, False, n=26)],
    "einsum_binary": lambda spread, rng: [xqx_einsum(spread, rng, "Binary")],
    "einsum_integer": lambda spread, rng: [xqx_einsum(spread, rng, "Integer")],
    "einsum_ising": lambda spread, rng: [xqx_einsum(spread, rng, "Ising")],
    "einsum_cancelling": lambda spread, rng: [xqx_einsum(spread, rng, "Binary", True)],
    "matmul": lambda spread, rng: [xqx_matmul(spread, rng, False)],
    "matmul_constant": lambda spread, rng: [xqx_matmul(spread, rng, True)],
    "matmul_ising_integer": lambda spread, rng: [xqx_matmul(spread, rng, False, kind="Ising"),
                                                 xqx_matmul(spread, rng, False, kind="Integer")],
    "matmul_cancelling": lambda spread, rng: [xqx_matmul(spread, rng, False, True)],
    "square_form": lambda spread, rng: [square_form(spread, rng, kind) for kind in ("Binary", "Ising", "Integer")],
    "square_form_cancelling": lambda spread, rng: [square_form(spread, rng, case="cancelling")],
    "square_form_reordered": lambda spread, rng: [square_form(spread, rng, case=case)
                                                  for case in ("reordered_after", "reordered_before")],
    "square_form_scaled": lambda spread, rng: [square_form(spread, rng, case="scaled")],
    "square_form_mirrored": lambda spread, rng: [square_form(spread, rng, kind, case="mirrored")
                                                 for kind in ("Binary", "Ising")],
    "edges": edges,
    "cut_rounds": lambda spread, rng: [cut(spread, rng, 1_100_000)],
}


@pytest.mark.parametrize("case", CASES)
def test_table_and_general_path_give_the_same_terms(case, restore_threads):
    results = {}
    for threads in (1, 4):
        kestrum.set_num_threads(threads)
        for spread in (1, SPREAD):
            polys = CASES[case](spread, np.random.default_rng(sum(map(ord, case))))
            results[threads, spread] = [terms(p, spread) for p in polys]
    expected = results[1, SPREAD]
    assert all(len(t) > 1000 for t in expected)
    for key, got in results.items():
        assert got == expected, key


def energies(poly, samples):
    """The polynomial at each row of `samples` (variables by id), from its terms."""
    total = np.zeros(len(samples))
    for ids, c in poly.as_dict().items():
        total += c * np.prod(samples[:, list(ids)], axis=1) if ids else c
    return total


@pytest.mark.parametrize("threads", [1, 4])
def test_qubos_equal_dimods(threads, restore_threads):
    kestrum.set_num_threads(threads)
    rng = np.random.default_rng(11)
    n = 15
    f, d = rng.integers(0, 9, (n, n)).astype(np.float64), rng.uniform(-2, 2, (n, n))
    x = VariableGenerator().array("Binary", n, n)
    samples = rng.integers(0, 2, (50, n * n)).astype(np.float64)
    poly = kestrum.einsum("ij,pq,ip,jq->", f, d, x, x)
    bqm = dimod.BinaryQuadraticModel(np.kron(f, d), "BINARY")
    np.testing.assert_allclose(energies(poly, samples), bqm.energies((samples, range(n * n))), rtol=1e-9, atol=1e-9)

    m = 400
    q = rng.uniform(-1, 1, (m, m))
    y = VariableGenerator().array("Binary", m)
    samples = rng.integers(0, 2, (50, m)).astype(np.float64)
    bqm = dimod.BinaryQuadraticModel(q, "BINARY")
    for poly in (y @ q @ y, kestrum.einsum("i,ij,j->", y, q, y)):
        np.testing.assert_allclose(energies(poly, samples), bqm.energies((samples, range(m))), rtol=1e-9, atol=1e-9)
