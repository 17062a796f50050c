"""The SQBM+ client's payloads: HDF5 files (CSR, dense, constrained) read with
h5py, and the QPLIB-dialect text read by the fake server's reader; their
layouts, and the energies of the QUBOs they hold against the model's own."""

import logging
import os
import zlib

import h5py
import numpy as np
import pytest

import kestrum
import kestrum_testing as kt
from tests.fakes.sqbm_service import read_hdf5_payload, read_qplib_dialect

RNG_SEED = 20261214


def lt(left, right):
    return kt.make_constraint(left, 3, 0, right, 0)


def gt(left, right):
    return kt.make_constraint(left, 4, 0, right, 0)


def client_for(solver, compression=True, version=None):
    client = kestrum.ToshibaSQBM2Client()
    client.solver = solver
    client.compression = compression
    if version is not None:
        kt.sqbm_set_cached_version(client, version)
    return client


def request(client, objective, constraints=(), validated=True):
    """(body, path, offset) of the request the client builds."""
    build = kt.sqbm_matrix_request if isinstance(objective, kestrum.Matrix) else kt.sqbm_poly_request
    return build(client, objective, kestrum.ConstraintList(list(constraints)), validated)


def h5(body):
    import io

    return h5py.File(io.BytesIO(body), "r")


def evaluate(terms, x):
    """Our own evaluator: the value of {ids: coefficient} at every row of x."""
    x = np.atleast_2d(x)
    total = np.zeros(x.shape[0])
    for ids, c in terms.items():
        product = np.full(x.shape[0], c)
        for i in ids:
            product = product * x[:, i]
        total += product
    return total


def add_terms(*polys):
    out = {}
    for poly in polys:
        for ids, c in poly.as_dict().items():
            out[ids] = out.get(ids, 0.0) + c
    return out


def random_points(n, count=64, reals=()):
    rng = np.random.default_rng(RNG_SEED)
    x = rng.integers(0, 2, size=(count, n)).astype(np.float64)
    for i, (lo, hi) in reals:
        x[:, i] = rng.uniform(lo, hi, size=count)
    return x


def random_qubo(gen, n, density=0.6, seed=1):
    rng = np.random.default_rng(seed)
    q = gen.array("Binary", n)
    poly = kestrum.Poly(float(rng.normal()))
    for i in range(n):
        poly += float(rng.normal()) * q[i]
        for j in range(i + 1, n):
            if rng.random() < density:
                poly += float(rng.normal()) * q[i] * q[j]
    return q, poly


def assert_same_energy(model, offset, terms, x, single=False):
    np.testing.assert_allclose(model.energy(x) + offset, evaluate(terms, x), rtol=1e-5, atol=1e-4 if single else 1e-9)


# ------------------------------------------------------------------ HDF5 layout


@pytest.mark.parametrize("size", [0, 1000, 5 << 20])
@pytest.mark.parametrize("level", [1, 6, 9])
def test_zlib_stream_of_the_deflate_filter(size, level):
    # Long data is deflated in blocks on several threads; zlib reads it as one stream.
    rng = np.random.default_rng(size)
    data = rng.integers(0, 16, size=size, dtype=np.uint8).tobytes()
    packed = kt.zlib_compress(data, level)
    assert zlib.decompress(packed) == data
    assert packed[0] == 0x78 and (packed[0] * 256 + packed[1]) % 31 == 0


def test_large_compressed_dataset_reads_back(gen):
    # More than 4 MiB in one chunk: the parallel deflate path.
    n = 1500
    x = gen.array("Binary", n)
    q = np.triu(np.random.default_rng(2).uniform(-1, 1, size=(n, n)))
    objective = x @ q @ x
    body, _, _ = request(client_for("Qubo", True), objective)
    with h5(body) as f:
        data = f["qubo/data"]
        assert data.size == n * (n + 1) // 2 and data.size * 4 > 4 << 20
        assert data.chunks == data.shape and data.compression == "gzip"
        indices, indptr = f["qubo/indices"][:], f["qubo/indptr"][:]
        row = 700
        np.testing.assert_allclose(data[indptr[row]:indptr[row + 1]], q[:row + 1, row].astype(np.float32))
        assert indices[indptr[row]:indptr[row + 1]].tolist() == list(range(row + 1))


def assert_vlen_utf8(attribute_owner, expected):
    assert attribute_owner.attrs["format"] == expected
    attribute = attribute_owner.attrs.get_id("format")
    assert attribute.shape == ()
    info = h5py.check_string_dtype(attribute.dtype)
    assert info.encoding == "utf-8" and info.length is None


def assert_storage(dataset, compressed):
    if compressed and dataset.size > 0:
        assert dataset.chunks == dataset.shape
        assert (dataset.compression, dataset.compression_opts, dataset.shuffle) == ("gzip", 1, True)
        # shuffle comes before deflate
        pipeline = dataset.id.get_create_plist()
        assert [pipeline.get_filter(k)[0] for k in range(pipeline.get_nfilters())] == [
            h5py.h5z.FILTER_SHUFFLE, h5py.h5z.FILTER_DEFLATE]
    else:
        assert dataset.chunks is None and dataset.compression is None and not dataset.shuffle


@pytest.mark.parametrize("compression", [True, False])
def test_csr_layout(gen, compression):
    x = gen.array("Binary", 2)
    body, path, offset = request(client_for("Qubo", compression), x[0] * x[1] + 2 * x[1] + 3)
    assert path == "/solver/qubo" and offset == 3
    with h5(body) as f:
        assert list(f) == ["qubo"]
        assert_vlen_utf8(f["qubo"], "csr")
        assert f["qubo/data"].dtype == np.dtype("<f4")
        assert f["qubo/indptr"].dtype == f["qubo/indices"].dtype == np.dtype("<u4")
        assert f["qubo/data"][:].tolist() == [1, 2]
        assert f["qubo/indices"][:].tolist() == [0, 1]
        assert f["qubo/indptr"][:].tolist() == [0, 0, 2]
        for name in ("data", "indptr", "indices"):
            assert_storage(f["qubo"][name], compression)


def test_csr_energy_with_penalties(gen):
    q, objective = random_qubo(gen, 12)
    constraints = [kestrum.one_hot(q[0] + q[3] + q[5]), kestrum.less_equal(q[1] + 2 * q[2] + q[7], 2)]
    constraints[1].weight = 3.5
    body, path, offset = request(client_for("Qubo"), objective, constraints)
    model = read_hdf5_payload(body)
    terms = add_terms(objective, *[c.penalty for c in constraints])
    n = max(max(ids) for ids in terms if ids) + 1
    assert model.n == n
    assert_same_energy(model, offset, terms, random_points(n), single=True)


def test_csr_of_an_integer_variable_keeps_both_diagonal_entries(gen):
    # x*x and x sit on the same diagonal entry of a non-Binary variable: both are written.
    n = gen.scalar("Integer", bounds=(0, 3))
    b = gen.scalar("Binary")
    body, _, _ = request(client_for("Qubo"), 2 * n * n + 3 * n + b * n)
    with h5(body) as f:
        assert f["qubo/indptr"][:].tolist() == [0, 2, 3]
        assert f["qubo/indices"][:].tolist() == [0, 0, 0]
        assert sorted(f["qubo/data"][:].tolist()) == [1, 2, 3]


@pytest.mark.parametrize("validated", [True, False])
def test_dense_layout_with_first_id_above_zero(gen, validated, caught):
    gen.array("Binary", 2)
    m = gen.matrix("Binary", 2)
    m.quadratic = np.array([[1.0, 2.0], [0.0, 3.0]]) if validated else np.array([[1.0, 2.0], [5.0, 3.0]])
    m.linear = np.array([0.5, -1.0])
    m.constant = 4.0
    body, path, offset = request(client_for("Qubo", True), m, validated=validated)
    assert offset == 4
    with h5(body) as f:
        assert_vlen_utf8(f["qubo"], "dense")
        data = f["qubo/data"]
        assert data.shape == (4, 4) and data.dtype == np.dtype("<f4")
        assert_storage(data, True)
        expected = np.zeros((4, 4))
        expected[2, 2], expected[3, 3] = 1.5, 2.0
        expected[3, 2] = 2.0 if validated else 7.0
        np.testing.assert_array_equal(data[:], expected)
    warned = [str(w.message) for w in caught]
    assert ("the first variable id in the matrix is not 0, which may cause an inefficiency in the solver."
            in warned) is not validated


def test_constrained_layout(gen, caught):
    x = gen.array("Binary", 3)
    objective = x[0] * x[1] + 2 * x[1] + 3
    client = client_for("Qplib", compression=True)
    body, path, offset = request(client, objective)
    assert path == "/solver/qplib" and offset == 3
    assert [str(w.message) for w in caught] == [
        "it is recommended to use the qubo solver instead of qplib for input without constraints"]
    with h5(body) as f:
        assert sorted(f) == ["constraints", "linear", "qubo"]
        assert sorted(f["constraints"]) == ["coeff", "lower", "upper"]
        assert f["qubo/data"][:].tolist() == [2, 4]
        assert f["linear/data"][:].tolist() == [0, 0]
        assert_vlen_utf8(f["linear"], "dense")
        assert_vlen_utf8(f["constraints/coeff"], "csr")
        assert_vlen_utf8(f["constraints/lower"], "dense")
        assert f["constraints/coeff/indptr"][:].tolist() == [0]
        for name in ("coeff/data", "coeff/indices", "lower/data", "upper/data"):
            assert f["constraints"][name].shape == (0,)

        # uncompressed whatever the client says
        def check(name, obj):
            if isinstance(obj, h5py.Dataset):
                assert_storage(obj, False)

        f.visititems(check)


@pytest.mark.parametrize(
    "make, row, lower, upper",
    [
        (lambda x: kestrum.less_equal(x[0] + x[1], 1), [(0, 1), (1, 1)], -np.inf, 1),
        (lambda x: kestrum.greater_equal(x[0] + 2, 1), [(0, 1)], -1, np.inf),
        (lambda x: kestrum.equal_to(2 * x[0] - x[2] + 1, 1), [(0, 2), (2, -1)], 0, 0),
        (lambda x: kestrum.clamp(x[0] + x[1] + x[2], (1, 2)), [(0, 1), (1, 1), (2, 1)], 1, 2),
        # strict over an integral left side: the neighbouring non-strict bound
        (lambda x: lt(x[0] + x[1], 1.5), [(0, 1), (1, 1)], -np.inf, 1),
        (lambda x: gt(x[0] + x[1], 1), [(0, 1), (1, 1)], 2, np.inf),
        (lambda x: lt(x[0] + x[1], 2), [(0, 1), (1, 1)], -np.inf, 1),
        # not integral: the strict bound stays (1e-10 below, lost in single precision)
        (lambda x: lt(0.5 * x[0] + x[1], 1), [(0, 0.5), (1, 1)], -np.inf, np.float32(1 - 1e-10)),
    ],
)
def test_native_constraint_rows(gen, make, row, lower, upper):
    x = gen.array("Binary", 3)
    constraint = make(x)
    body, _, _ = request(client_for("Qplib"), x[0] * x[1], [constraint])
    with h5(body) as f:
        coeff = f["constraints/coeff"]
        assert list(zip(coeff["indices"][:].tolist(), coeff["data"][:].tolist())) == row
        assert f["constraints/lower/data"][:].tolist() == [lower]
        assert f["constraints/upper/data"][:].tolist() == [upper]
        assert f["constraints/lower/data"].dtype == np.dtype("<f4")


def test_constrained_energy_and_penalised_constraints(gen):
    q, objective = random_qubo(gen, 8, seed=3)
    native = [kestrum.one_hot(q[0] + q[1] + q[2]), kestrum.less_equal(q[3] + q[4], 1)]
    quadratic = kestrum.equal_to(q[5] * q[6], 1)  # penalised, not native
    body, _, offset = request(client_for("Qplib"), objective, native + [quadratic])
    model = read_hdf5_payload(body)
    assert len(model.constraints) == 2
    x = random_points(model.n)
    assert_same_energy(model, offset, add_terms(objective, quadratic.penalty), x, single=True)
    ok = (x[:, 0] + x[:, 1] + x[:, 2] == 1) & (x[:, 3] + x[:, 4] <= 1)
    np.testing.assert_array_equal(model.feasible(x), ok)


def test_constrained_objective_without_variables_gets_an_extra_variable(gen):
    x = gen.array("Binary", 3)
    body, _, offset = request(client_for("Qplib"), kestrum.Poly(2.0), [kestrum.less_equal(x[0] + x[1] + x[2], 2)])
    assert offset == 2
    with h5(body) as f:
        assert f["qubo/indptr"][:].tolist() == [0, 0, 0, 0, 1]
        assert f["qubo/indices"][:].tolist() == [3]
        assert f["qubo/data"][:].tolist() == [1.0]


def test_constrained_matrix(gen):
    m = gen.matrix("Binary", 4)
    rng = np.random.default_rng(5)
    m.quadratic = np.triu(rng.normal(size=(4, 4)))
    m.linear = rng.normal(size=4)
    m.constant = 1.25
    v = m.variable_array
    native = kestrum.less_equal(v[0] + v[1] + v[2], 2)
    penalised = kestrum.equal_to(v[0] * v[3], 0)
    body, _, offset = request(client_for("Qplib"), m, [native, penalised])
    with h5(body) as f:
        assert_vlen_utf8(f["qubo"], "dense")
        assert f["qubo/data"].shape == (4, 4)
    model = read_hdf5_payload(body)
    assert_same_energy(model, offset, add_terms(m.to_poly(), penalised.penalty), random_points(4), single=True)


def test_converted_matrix_with_penalty_ids_past_the_matrix(gen):
    # The penalty's slack variables come after the matrix: the dense form grows to hold them.
    m = gen.matrix("Binary", 3)
    m.quadratic = np.array([[0.0, 1.0, -2.0], [0.0, 0.0, 1.5], [0.0, 0.0, 0.0]])
    m.linear = np.array([1.0, -1.0, 0.5])
    v = m.variable_array
    constraint = kestrum.less_equal(v[0] + v[1] + v[2], 2)  # a slack variable, id 3
    constraint.weight = 2.0
    penalty = constraint.penalty
    body, _, offset = request(client_for("Qubo"), m, [constraint], validated=True)
    model = read_hdf5_payload(body)
    terms = add_terms(m.to_poly(), penalty)
    n = max(max(ids) for ids in terms if ids) + 1
    assert model.n == n == 4
    assert_same_energy(model, offset, terms, random_points(n), single=True)


def test_converted_matrix_after_other_variables(gen):
    # A first id other than 0 on the converted branch: entries land at the variables' ids.
    gen.array("Binary", 2)
    m = gen.matrix("Binary", 2)
    m.quadratic = np.array([[0.0, 1.0], [0.0, 0.0]])
    v = m.variable_array
    constraint = kestrum.equal_to(v[0] + v[1], 1)
    body, _, offset = request(client_for("Qubo"), m, [constraint], validated=True)
    model = read_hdf5_payload(body)
    terms = add_terms(m.to_poly(), constraint.penalty)
    assert_same_energy(model, offset, terms, random_points(model.n), single=True)


def test_unvalidated_matrix_with_constraints_goes_through_a_polynomial(gen, caught):
    m = gen.matrix("Binary", 2)
    m.quadratic = np.array([[1.0, 2.0], [0.0, 3.0]])
    v = m.variable_array
    body, _, _ = request(client_for("Qubo"), m, [kestrum.one_hot(v[0] + v[1])], validated=False)
    with h5(body) as f:
        assert f["qubo"].attrs["format"] == "csr"
    assert any("converted to a polynomial" in str(w.message) for w in caught)


# ------------------------------------------------------------------ QPLIB dialect


def text_lines(body):
    return body.decode().split("\n")


def test_qplib_text_of_binaries(gen):
    x = gen.array("Binary", 3)
    y = gen.scalar("Real", bounds=(0, 10))
    # A Real variable in a constraint's left side alone chooses the text.
    constraint = kestrum.less_equal(y, 5)
    body, path, offset = request(client_for("Qplib", version="2.0.1"), 3 * x[0] * x[1] + x[2] - 5, [constraint])
    assert path == "/solver/qplib" and offset == -5
    lines = text_lines(body)
    assert lines[:6] == ["QPLIB_", "QGL", "minimize", "4 # number of variables", "1 # number of constraints",
                         "-1.7976931348623157e+308 # default left-hand-side value"]
    assert "2 1 6" in lines and "3 1" in lines


def test_qplib_text_example(gen, caught):
    x = gen.array("Binary", 2)
    r = gen.scalar("Real", bounds=(0, 10))
    body, _, offset = request(client_for("Qplib", version="3.0.0"), 3 * x[0] * x[1] + r - 5)
    assert offset == -5
    assert body.decode() == "\n".join([
        "QPLIB_", "QGB", "minimize", "3 # number of variables", "0 # number of constraints",
        "0 # default value for linear coefficients in objective", "0 # default variable type",
        "1.7976931348623157e+308 # default variable upper bound value",
        "-1.7976931348623157e+308 # default variable lower bound value",
        "1 # number of quadratic terms in objective", "2 1 6",
        "1 # number of non-default linear coefficients in objective", "3 1",
        "3 # number of non-default variable upper bounds", "1 1", "2 1", "3 10",
        "3 # number of non-default variable lower bounds", "1 0", "2 0", "3 0",
        "2 # number of non-default variable types", "1 1", "2 1", ""])


@pytest.mark.parametrize(
    "make, rhs",
    [
        (lambda x: kestrum.less_equal(x[0] + x[1], 1), "1"),
        (lambda x: lt(x[0] + x[1], 1), "0"),  # integral: the non-strict neighbour
        (lambda x: lt(0.5 * x[0] + x[1], 1), "0.99999999989999999"),
    ],
)
def test_qplib_native_constraint(gen, make, rhs):
    x = gen.array("Binary", 2)
    r = gen.scalar("Real", bounds=(0, 1))
    body, _, _ = request(client_for("Qplib", version="2.0.1"), x[0] * x[1] + r, [make(x)])
    lines = text_lines(body)
    assert lines[1] == "QGL"
    start = lines.index("2 # number of linear terms in all constraints")
    assert lines[start + 1:start + 3] == ["1 1 1", "1 2 1"] or lines[start + 1:start + 3] == ["1 1 0.5", "1 2 1"]
    assert lines[start + 3:start + 7] == ["1 # number of non-default left-hand-sides", "1 -1.7976931348623157e+308",
                                          "1 # number of non-default right-hand-sides", f"1 {rhs}"]


def test_pubo_terms(gen, caplog):
    x = gen.array("Binary", 4)
    body, path, _ = request(client_for("Pubo"), x[0] * x[1] * x[2] + 2 * x[0] * x[1] * x[2] * x[3] + x[0] * x[3])
    assert path == "/solver/pubo"
    lines = text_lines(body)
    at = lines.index("2 # number of pubo terms in objective")
    assert lines[at + 1:at + 3] == ["3 2 1 6", "4 3 2 1 48"]
    with caplog.at_level(logging.WARNING, logger="kestrum"):
        body, _, _ = request(client_for("Pubo"), x[0] * x[1] + x[2])
    assert "1 # number of pubo terms in objective\n1 1 1 1 0\n" in body.decode()
    assert [r.getMessage() for r in caplog.records] == [
        "Cannot send requests with no PUBO terms in the QPLIB format; an auxiliary zero-coefficient quartic term added"]


def test_quadratic_auxiliary_term(gen, caplog):
    x = gen.array("Binary", 2)
    with caplog.at_level(logging.WARNING, logger="kestrum"):
        body, _, _ = request(client_for("Pubo"), x[0] + 2 * x[1])
    assert "1 # number of quadratic terms in objective\n1 1 0\n" in body.decode()
    assert any("no quadratic terms" in r.getMessage() for r in caplog.records)


def test_matrix_text(gen):
    m = gen.matrix("Binary", 2)
    m.quadratic = np.array([[1.0, 2.0], [0.0, 3.0]])
    body, _, _ = request(client_for("Pubo"), m)
    lines = text_lines(body)
    at = lines.index("1 # number of quadratic terms in objective")
    assert lines[at + 1] == "2 1 4"
    at = lines.index("2 # number of non-default linear coefficients in objective")
    assert lines[at + 1:at + 3] == ["1 1", "2 3"]


@pytest.mark.parametrize("solver", ["Pubo", "Qplib"])
def test_text_energy(gen, solver):
    q, objective = random_qubo(gen, 6, seed=7)
    reals = [gen.scalar("Real", bounds=(-2, 3)) for _ in range(2)]
    objective = objective + 1.5 * reals[0] * q[1] - reals[1] * reals[1] + 0.25 * reals[0]
    if solver == "Pubo":
        objective = objective + 2 * q[0] * q[1] * q[2] - 0.5 * q[2] * q[3] * q[4] * q[5]
    constraints = [kestrum.less_equal(q[0] + q[2], 1), kestrum.equal_to(q[3] * q[4], 0)]
    body, _, offset = request(client_for(solver, version="2.1.0"), objective, constraints)
    model = read_qplib_dialect(body.decode())
    n = model.n
    ids = {r.id: (-2, 3) for r in reals}
    x = random_points(n, reals=ids.items())
    penalties = [constraints[1].penalty] if solver == "Qplib" else [c.penalty for c in constraints]
    assert_same_energy(model, offset, add_terms(objective, *penalties), x)
    assert [model.kinds[r.id] for r in reals] == ["C", "C"]
    assert (model.lower[reals[0].id], model.upper[reals[0].id]) == (-2, 3)
    assert len(model.constraints) == (1 if solver == "Qplib" else 0)


def test_text_of_a_matrix_with_penalties(gen):
    m = gen.matrix("Binary", 3)
    rng = np.random.default_rng(11)
    m.quadratic = rng.normal(size=(3, 3))
    m.linear = rng.normal(size=3)
    m.constant = -0.5
    v = m.variable_array
    constraint = kestrum.equal_to(v[0] * v[1] * v[2], 1)
    body, _, offset = request(client_for("Pubo"), m, [constraint])
    model = read_qplib_dialect(body.decode())
    assert_same_energy(model, offset, add_terms(m.to_poly(), constraint.penalty), random_points(model.n))


# ------------------------------------------------------------------ checks


def test_payload_checks(gen, caught):
    x = gen.array("Binary", 3)
    s = gen.scalar("Ising")
    other = kestrum.VariableGenerator().scalar("Binary")

    def matrix_of(kind):
        return gen.matrix(kind, 2, bounds=(0, 3)) if kind == "Integer" else gen.matrix(kind, 2)

    cases = [
        ("Qubo", kestrum.Poly(2.0), [], False, "ToshibaSQBM2Client cannot treat models with no variables"),
        ("Qubo", x[0] * x[1] * x[2], [], False,
         "the degree of the objective polynomial is too high to solve. A binary quadratic polynomial or binary "
         "matrix is required."),
        ("Qubo", s * x[0], [], False,
         "the degree of the objective polynomial is too high to solve. A binary quadratic polynomial or binary "
         "matrix is required."),
        ("Qubo", x[0] * x[1] * x[2], [], True, "Input polynomial must be quadratic"),
        ("Qplib", x[0], [kestrum.equal_to(other, 1)], False,
         "arithmetic operation between polynomials with different variable allocator is invalid"),
        ("Qplib", x[0], [kestrum.equal_to(x[0] * x[1] * x[2], 1)], False,
         "the degree of the penalty polynomial is too high to solve"),
        ("Pubo", x[0], [], False, "The number of variables must be in [2, 10,000,000]"),
        ("Pubo", x[0] * x[1] * x[2] * s, [], False,
         "the degree of the penalty polynomial is too high to solve; A quartic polynomial is required in pubo "
         "solver API"),
        ("Pubo", kestrum.Poly(1.0), [], False, "ToshibaSQBM2Client cannot treat models with no variables"),
        ("Qplib", matrix_of("Integer"), [kestrum.one_hot(x[0] + x[1])], False,
         "the degree of the matrix is too high to solve. A binary matrix is required."),
        ("Pubo", matrix_of("Binary"), [kestrum.equal_to(x[0] * x[1] * x[2] * s, 1)], False,
         "the degree of the penalty polynomial is too high to solve; A quartic penalty is required in pubo solver "
         "API"),
    ]
    for solver, objective, constraints, validated, message in cases:
        with pytest.raises(ValueError) as info:
            request(client_for(solver), objective, constraints, validated)
        assert str(info.value) == message, (solver, message)


def test_qplib_text_degree_checks(gen):
    x = gen.array("Binary", 3)
    r = gen.scalar("Real", bounds=(0, 1))
    client = client_for("Qplib", version="2.0.1")
    with pytest.raises(ValueError, match=r"^the degree of the penalty polynomial is too high to solve; A quadratic "
                                         r"polynomial is required in qplib solver API$"):
        request(client, x[0] * x[1] * r, [kestrum.one_hot(x[0] + x[1])])
    m = gen.matrix("Real", 2, bounds=(0, 1))
    with pytest.raises(ValueError, match=r"^the degree of the penalty polynomial is too high to solve; A quadratic "
                                         r"penalty is required in qplib solver API$"):
        request(client, m, [kestrum.equal_to(x[0] * x[1] * x[2], 1)])


def test_text_refuses_other_kinds_with_bounds(gen):
    x = gen.array("Binary", 2)
    r = gen.scalar("Real", bounds=(0, 1))
    n = gen.scalar("Integer", bounds=(0, 3))
    with pytest.raises(ValueError, match=r"^Toshiba SQBM\+ Qplib format can handle binary and continuous \(real\) "
                                         r"variables only$"):
        request(client_for("Qplib", version="2.0.1"), x[0] * x[1] + r, [kestrum.less_equal(n + x[0], 2)])


def test_qplib_with_reals_asks_only_when_needed(gen, caught):
    # Without a Real variable the server's version is not needed: no url, no request.
    x = gen.array("Binary", 2)
    body, _, _ = request(client_for("Qplib"), x[0] * x[1], [kestrum.one_hot(x[0] + x[1])])
    assert body.startswith(b"\x89HDF")
    r = gen.scalar("Real", bounds=(0, 1))
    with pytest.raises(ValueError, match="^url is empty$"):
        request(client_for("Qplib"), x[0] * x[1] + r, [kestrum.one_hot(x[0] + x[1])])
    for version, is_text in [("2.0.0", False), ("2.0.1-rc.1", False), ("2.0.1", True), ("10.0.0", True)]:
        body, _, _ = request(client_for("Qplib", version=version), x[0] * x[1], [kestrum.less_equal(r + x[0], 1)])
        assert body.startswith(b"QPLIB_") is is_text, version
    with pytest.raises(ValueError, match=r"^semver::version::from_string invalid version\.$"):
        request(client_for("Qplib", version="v2.0.1"), x[0] * x[1] + r, [])


# ------------------------------------------------------------------ temporary files


@pytest.fixture
def tmpdir_env(tmp_path, monkeypatch):
    directory = tmp_path / "tmp"
    directory.mkdir()
    monkeypatch.setenv("TMPDIR", str(directory))
    return directory


def test_temporary_files_are_removed(gen, tmpdir_env):
    x = gen.array("Binary", 3)
    request(client_for("Qubo"), x[0] * x[1])
    request(client_for("Qplib"), x[0] * x[1], [kestrum.one_hot(x[0] + x[1])])
    with pytest.raises(ValueError):
        request(client_for("Qubo"), x[0] * x[1] * x[2], validated=False)
    with pytest.raises(ValueError):
        request(client_for("Qubo"), x[0] * x[1] * x[2], validated=True)
    assert list(tmpdir_env.iterdir()) == []


WATCHER = """
import os, stat, sys, time
directory = sys.argv[1]
print("ready", flush=True)
deadline = time.monotonic() + 30
while time.monotonic() < deadline:
    for name in os.listdir(directory):
        try:
            mode = os.lstat(os.path.join(directory, name)).st_mode
        except FileNotFoundError:
            continue
        print(name, oct(stat.S_IMODE(mode)), stat.S_ISREG(mode), flush=True)
        sys.exit(0)
"""


def test_temporary_file_is_private(gen, tmpdir_env):
    # A watcher in another process sees the payload file while it exists: created by us with
    # mode 0600 whatever the umask, not by the HDF5 library with 0666 & ~umask.
    import subprocess
    import sys

    n = 1500
    x = gen.array("Binary", n)
    objective = x @ np.triu(np.ones((n, n))) @ x
    watcher = subprocess.Popen([sys.executable, "-c", WATCHER, str(tmpdir_env)], stdout=subprocess.PIPE, text=True)
    old = os.umask(0)
    try:
        assert watcher.stdout.readline().strip() == "ready"
        for _ in range(20):
            request(client_for("Qubo", True), objective)
            if watcher.poll() is not None:
                break
        name, mode, regular = watcher.stdout.readline().split()
    finally:
        os.umask(old)
        watcher.kill()
        watcher.wait()
        watcher.stdout.close()
    assert name.endswith(".h5") and name[:-3].isdigit()
    assert (mode, regular) == ("0o600", "True")
    assert list(tmpdir_env.iterdir()) == []


def test_parallel_builds_use_their_own_files(gen, tmpdir_env, tmp_path):
    # Dry runs on the pool: every payload is built on a worker, each in its own file, all removed.
    models, clients = [], []
    for k in range(6):
        q = gen.array("Binary", 6)
        models.append(kestrum.Model(sum(q[i] * q[(i + 1) % 6] * (k + 1) for i in range(6))))
        client = client_for("Qubo")
        client.write_request_data = tmp_path / f"request-{k}.h5"
        clients.append(client)
    kestrum.parallel_solve(models, clients, dry_run=True)
    assert list(tmpdir_env.iterdir()) == []
    for k in range(6):
        with h5py.File(tmp_path / f"request-{k}.h5") as f:
            assert f["qubo/data"][:].max() == pytest.approx(k + 1)


FULL_FILE_SYSTEM = """
import resource, signal, sys
import numpy as np
import kestrum

# Files may not grow beyond 64 KiB, and growing one fails with EFBIG instead of a signal.
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, hard))
x = kestrum.VariableGenerator().array("Binary", 400)
client = kestrum.ToshibaSQBM2Client()
client.compression = sys.argv[1] == "True"
try:
    client.solve(x @ np.random.default_rng(0).integers(1, 1000, (400, 400)) @ x, dry_run=True)
except RuntimeError as error:
    print(error, flush=True)
resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
client.write_request_data = sys.argv[2]
client.solve(3 * x[0] * x[1] - x[2], dry_run=True)
"""


@pytest.mark.parametrize("compression", [True, False])
def test_payload_file_that_cannot_be_written(tmpdir_env, tmp_path, compression):
    # The failed file is closed for good: the interpreter exits normally (HDF5 closes what is
    # still registered at exit), and the next payload of the process is written.
    import subprocess
    import sys

    second = tmp_path / "second.h5"
    child = subprocess.run([sys.executable, "-c", FULL_FILE_SYSTEM, str(compression), str(second)],
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    assert child.stdout == "HDF5: cannot write the payload file (File too large)\n"
    assert list(tmpdir_env.iterdir()) == []
    with h5py.File(second) as f:
        assert sorted(f["qubo/data"][:].tolist()) == [-1.0, 3.0]
