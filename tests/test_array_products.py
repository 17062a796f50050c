"""Matrix and dot products of polynomial arrays (`@`, matmul, dot) and the
products of one Poly with a numpy array. Oracle: numpy's matmul and dot on
the operands evaluated at random values of their variables."""

import itertools
import math

import numpy as np
import pytest

import kestrum
from product_cases import V, evaluate, polys, terms

OPERAND_0 = ("matmul: Input operand 0 does not have enough dimensions (has 0, gufunc core with signature "
             "(n?,k),(k,m?)->(n?,m?) requires 1)")
CORE = ("matmul: Input operand 1 has a mismatch in its core dimension 0, with gufunc signature "
        "(n?,k),(k,m?)->(n?,m?) (size {} is different from {})")
DTYPES = [np.int64, np.int32, np.int16, np.int8, np.uint64, np.uint32, np.uint16, np.uint8, np.bool_, np.float64,
          np.float32]


def numbers(shape, seed, dtype=np.int64):
    rng = np.random.default_rng([seed, 99, *shape])
    return rng.integers(-4, 5, size=shape).astype(dtype)


def assert_matches(result, expected):
    """The same kind (Poly for a 0-D numpy result), shape and values."""
    expected = np.asarray(expected, dtype=np.float64)
    if expected.ndim == 0:
        assert isinstance(result, kestrum.Poly)
    else:
        assert isinstance(result, kestrum.PolyArray)
        assert tuple(result.shape) == expected.shape
    np.testing.assert_allclose(evaluate(result), expected, rtol=1e-9, atol=1e-9)


def numpy_outcome(call, a, b):
    try:
        return call(np.zeros(a), np.zeros(b)), None
    except ValueError as error:
        return None, str(error)


# Operand kinds: both polynomial arrays, a numpy array right, a numpy array left.
KINDS = ["poly-poly", "poly-num", "num-poly"]


def operands(kind, a_shape, b_shape):
    a = numbers(a_shape, 1) if kind == "num-poly" else polys(a_shape, 1)
    b = numbers(b_shape, 2) if kind == "poly-num" else polys(b_shape, 2)
    return a, b


# ------------------------------------------------------------------ matmul

MATMUL_SHAPES = [(), (0,), (1,), (3,), (4,), (0, 3), (3, 0), (1, 3), (3, 4), (4, 2), (2, 3, 4), (1, 4, 2), (3, 4, 2),
                 (0, 3, 4), (2, 1, 3, 4), (2, 2, 4, 3)]


def matmul_calls(kind, a, b):
    """Every entry that computes a @ b for these operand kinds."""
    calls = [lambda: a @ b, lambda: kestrum.matmul(a, b)]
    if kind != "num-poly":
        calls.append(lambda: b.__rmatmul__(a) if kind == "poly-poly" else a.__matmul__(b))
    return calls


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("a_shape, b_shape", list(itertools.product(MATMUL_SHAPES, repeat=2)))
def test_matmul_follows_numpy(kind, a_shape, b_shape):
    expected, message = numpy_outcome(np.matmul, a_shape, b_shape)
    a, b = operands(kind, a_shape, b_shape)
    for call in matmul_calls(kind, a, b):
        if message is None:
            assert_matches(call(), np.matmul(evaluate(a), evaluate(b)))
        else:
            with pytest.raises(ValueError) as info:
                call()
            # numpy's own text, except for batch shapes that do not broadcast.
            assert str(info.value) == (message if message.startswith("matmul:") else "Invalid operand shapes")


@pytest.mark.parametrize(
    "a_shape, b_shape, message",
    [
        ((), (), OPERAND_0),
        ((), (3,), OPERAND_0),
        ((2, 3), (), OPERAND_0.replace("operand 0", "operand 1")),
        ((3,), (2,), CORE.format(2, 3)),
        ((2, 3), (4, 5), CORE.format(4, 3)),
        ((3,), (2, 4), CORE.format(2, 3)),
        ((2, 3), (4,), CORE.format(4, 3)),
        ((2, 3, 4), (5, 4, 6), "Invalid operand shapes"),
        ((2, 3, 4), (5, 3, 6), CORE.format(3, 4)),
        ((0, 3, 4), (2, 4, 5), "Invalid operand shapes"),
        ((2, 2, 3), (5, 3, 4), "Invalid operand shapes"),
    ],
)
def test_matmul_messages_name_the_operands_from_the_left(a_shape, b_shape, message):
    for kind in KINDS:
        a, b = operands(kind, a_shape, b_shape)
        with pytest.raises(ValueError, match="^" + message.replace("(", r"\(").replace(")", r"\)")
                           .replace("?", r"\?") + "$"):
            a @ b


@pytest.mark.parametrize(
    "a_shape, b_shape, shape",
    [
        ((2, 1, 3, 4), (5, 4, 6), (2, 5, 3, 6)),
        ((1, 3, 4), (7, 4, 5), (7, 3, 5)),
        ((0, 3, 4), (1, 4, 5), (0, 3, 5)),
        ((4,), (2, 3, 4, 5), (2, 3, 5)),
        ((2, 3, 4, 5), (5,), (2, 3, 4)),
        ((2, 1, 2, 3), (5, 3, 4), (2, 5, 2, 4)),
    ],
)
def test_batched_result_shapes(a_shape, b_shape, shape):
    for kind in KINDS:
        a, b = operands(kind, a_shape, b_shape)
        assert tuple((a @ b).shape) == shape


def test_empty_inner_products_are_the_zero_poly_without_allocator():
    other = kestrum.VariableGenerator().scalar("Binary")
    empty = kestrum.PolyArray(np.zeros(0))
    for result in [empty @ empty, empty @ np.zeros(0), np.zeros(0) @ empty, kestrum.dot(empty, empty)]:
        assert isinstance(result, kestrum.Poly) and len(result) == 0
        result += other  # no allocator: any generator's polynomial can be added
    block = polys((3, 0), 0) @ polys((0, 5), 0)
    assert tuple(block.shape) == (3, 5)
    for element in block.flatten():
        assert len(element) == 0
        element + other


@pytest.mark.parametrize("dtype", DTYPES)
def test_every_numeric_element_type(dtype):
    p = polys((2, 3), 5)
    x = numbers((3, 4), 6, dtype)
    y = numbers((4, 2), 7, dtype)
    assert_matches(p @ x, evaluate(p) @ x.astype(np.float64))
    assert_matches(y @ p, y.astype(np.float64) @ evaluate(p))
    assert_matches(kestrum.matmul(y, p), y.astype(np.float64) @ evaluate(p))
    assert_matches(kestrum.dot(p, x), evaluate(p) @ x.astype(np.float64))
    assert_matches(kestrum.dot(y, p), y.astype(np.float64) @ evaluate(p))


@pytest.mark.parametrize(
    "dtype, value, factor",
    [
        (np.int64, 2**53 + 1, 2.0**53),
        (np.int64, 2**53 + 3, 2.0**53 + 4),
        (np.int64, -(2**63), -(2.0**63)),
        (np.int8, -128, -128.0),
        (np.uint64, 2**64 - 1, 2.0**64),
        (np.uint64, 2**63, 2.0**63),
        (np.float32, 0.1, float(np.float32(0.1))),
        (np.bool_, True, 1.0),
    ],
)
def test_numeric_elements_convert_to_the_nearest_double(dtype, value, factor):
    x = V[0]
    a = kestrum.PolyArray([x])
    b = np.array([value], dtype=dtype)
    for result in [a @ b, b @ a, kestrum.dot(a, b), kestrum.dot(b, a)]:
        assert terms(result) == [(("x_0",), factor)]
    for result in [x * b, b * x]:
        assert terms(result[0]) == [(("x_0",), factor)]


def test_bool_bytes_other_than_one_count_as_true():
    mask = np.array([0, 2, 255], dtype=np.uint8).view(np.bool_)
    a = kestrum.PolyArray([V[0], V[1], V[2]])
    assert terms(mask @ a) == [(("x_1",), 1.0), (("x_2",), 1.0)]
    assert [terms(p) for p in (V[3] * mask).flatten()] == [[], [(("x_3",), 1.0)], [(("x_3",), 1.0)]]


NUMPY_VIEWS = {
    "transposed": lambda x: x.T,
    "reversed": lambda x: x[::-1, ::-1],
    "stepped": lambda x: x[::2, ::3],
    # Writable, as the Poly operators import arrays for writing.
    "zero stride": lambda x: np.lib.stride_tricks.as_strided(x[:1], shape=x.shape, strides=(0, x.strides[1])),
}


@pytest.mark.parametrize("view", NUMPY_VIEWS)
def test_numpy_views_are_read_in_place(view):
    base = numbers((6, 6), 3)
    x = NUMPY_VIEWS[view](base)
    copy = np.ascontiguousarray(x)
    p = polys((2, x.shape[0]), 4)
    q = polys((x.shape[1], 3), 4)
    for got, want in [(p @ x, p @ copy), (x @ q, copy @ q), (kestrum.dot(p, x), kestrum.dot(p, copy)),
                      (kestrum.dot(x, q), kestrum.dot(copy, q))]:
        assert [terms(e) for e in got.flatten()] == [terms(e) for e in want.flatten()]


def test_read_only_numpy_arrays_are_accepted_by_the_array_products():
    x = np.broadcast_to(np.arange(3.0), (3, 3))
    copy = np.ascontiguousarray(x)
    p = polys((3, 3), 4)
    for got, want in [(p @ x, p @ copy), (x @ p, copy @ p), (kestrum.dot(p, x), kestrum.dot(p, copy)),
                      (kestrum.dot(x, p), kestrum.dot(copy, p)), (kestrum.matmul(x, p), kestrum.matmul(copy, p))]:
        assert [terms(e) for e in got.flatten()] == [terms(e) for e in want.flatten()]


def test_polynomial_array_views_are_read_in_place():
    p = polys((4, 3), 8)
    q = polys((3, 5), 9)
    pt = kestrum.PolyArray(np.zeros((3, 4)))
    pt[...] = p.T  # a copy in row-major order
    for got, want in [(p.T @ p, pt @ p), (kestrum.dot(p.T, p), kestrum.dot(pt, p)), (q.T @ p.T, q.T @ pt)]:
        assert [terms(e) for e in got.flatten()] == [terms(e) for e in want.flatten()]


def test_results_share_nothing_with_the_operands():
    p = polys((2, 2), 10)
    before = [terms(e) for e in p.flatten()]
    r = p @ p
    r[0, 0] = V[5]
    d = kestrum.dot(p, np.ones((2, 2)))
    d[1, 1] = V[5]
    assert [terms(e) for e in p.flatten()] == before


@pytest.mark.parametrize("operand", [None, 2, 2.5, [1, 2], V[0]])
def test_other_operands_are_type_errors(operand):
    a = polys((2,), 0)
    with pytest.raises(TypeError, match="unsupported operand"):
        a @ operand
    with pytest.raises(TypeError, match="unsupported operand"):
        operand @ a
    with pytest.raises(TypeError, match="incompatible function arguments"):
        kestrum.matmul(a, operand)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        kestrum.dot(operand, a)


@pytest.mark.parametrize("function", [kestrum.matmul, kestrum.dot])
def test_module_functions_take_two_positional_operands(function):
    a = polys((2,), 0)
    x = np.ones(2)
    for call in [lambda: function(a, b=a), lambda: function(a), lambda: function(a, a, a), lambda: function(x, x),
                 lambda: function(None, a)]:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call()


@pytest.mark.parametrize(
    "array, message",
    [
        (np.ones(2, dtype=np.complex128), "incompatible with dtype code 5 tensor"),
        (np.ones(2, dtype=np.float16), "incompatible with float16 tensor"),
    ],
)
def test_unsupported_numpy_element_types_are_value_errors(array, message):
    a = polys((2,), 0)
    for call in [lambda: a @ array, lambda: array @ a, lambda: kestrum.matmul(array, a), lambda: kestrum.dot(a, array),
                 lambda: kestrum.dot(array, a)]:
        with pytest.raises(ValueError, match=message):
            call()


def test_zero_multipliers_keep_the_allocator_of_their_polynomials():
    other = kestrum.VariableGenerator().scalar("Binary")
    a = kestrum.PolyArray([V[0], V[1]])
    zeros = np.zeros((2, 2), dtype=np.int64)
    results = [(a @ zeros)[0], (zeros @ a)[0], kestrum.dot(a, zeros)[0], kestrum.dot(zeros, a)[0], (V[0] * zeros)[0, 0]]
    for result in results:
        with pytest.raises(ValueError, match="different variable allocator"):
            result + other


def test_different_allocators_meet_even_where_multipliers_are_zero():
    y = kestrum.VariableGenerator().scalar("Binary")
    row = kestrum.PolyArray([V[0], y])
    for call in [lambda: row @ np.array([1, 0]), lambda: np.array([0, 1]) @ row,
                 lambda: kestrum.dot(row, np.array([1, 0])), lambda: row @ kestrum.PolyArray([V[1], 0.0 * V[1]])]:
        with pytest.raises(ValueError, match="different variable allocator"):
            call()
    # Numbers combine with polynomials of any generator.
    constants = kestrum.PolyArray([2.0, 3.0])
    assert terms(constants @ kestrum.PolyArray([y, y])) == [((y.name,), 5.0)]


def test_scaled_terms_within_the_tolerance_leave_in_the_order_of_a_scaled_copy():
    y, x, z = V[3], V[4], V[5]
    p = 1e-5 * y + x + z
    expected = terms(p * 1e-6)
    assert [name for (name,), _ in expected] == [("x_5"), ("x_4")]
    a = kestrum.PolyArray([p])
    scale = np.array([1e-6])
    assert terms(a @ scale) == expected
    assert terms(scale @ a) == expected
    assert terms((p * scale)[0]) == expected


def test_terms_are_added_in_increasing_contraction_index():
    a = kestrum.PolyArray([V[2] + V[0], V[1] + V[0], V[3]])
    # x_0 cancels in the second step; the last term then takes its place.
    assert terms(a @ np.array([1.0, -1.0, 2.0])) == [(("x_2",), 1.0), (("x_1",), -1.0), (("x_3",), 2.0)]
    assert [key for key, _ in terms(kestrum.dot(np.array([1, 1, 1]), a))] == [("x_2",), ("x_0",), ("x_1",), ("x_3",)]


# --------------------------------------------------------------------- dot

DOT_SHAPES = [(), (0,), (3,), (4,), (0, 3), (3, 0), (2, 3), (3, 4), (4, 2), (2, 3, 4), (1, 4, 2), (2, 1, 3, 4)]


def dot_message(a_shape, b_shape):
    """The mismatch text of dot: matmul's wording for two vectors, else "not aligned" with b's values first."""
    if len(a_shape) == 1 and len(b_shape) == 1:
        return CORE.format(b_shape[0], a_shape[0])
    shown_b = (b_shape[0], 1) if len(b_shape) == 1 else b_shape
    axis = 0 if len(b_shape) == 1 else len(b_shape) - 2
    return "shapes ({}) and ({}) not aligned: {} (dim {}) != {} (dim {})".format(
        ", ".join(map(str, a_shape)), ", ".join(map(str, shown_b)), b_shape[axis], axis, a_shape[-1],
        len(a_shape) - 1)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("a_shape, b_shape", list(itertools.product(DOT_SHAPES, repeat=2)))
def test_dot_follows_numpy(kind, a_shape, b_shape):
    expected, message = numpy_outcome(np.dot, a_shape, b_shape)
    a, b = operands(kind, a_shape, b_shape)
    if message is None:
        assert_matches(kestrum.dot(a, b), np.dot(evaluate(a), evaluate(b)))
    else:
        with pytest.raises(ValueError) as info:
            kestrum.dot(a, b)
        assert str(info.value) == dot_message(a_shape, b_shape)


@pytest.mark.parametrize(
    "a_shape, b_shape, message",
    [
        ((2, 3), (4, 5), "shapes (2, 3) and (4, 5) not aligned: 4 (dim 0) != 3 (dim 1)"),
        ((2, 3), (4,), "shapes (2, 3) and (4, 1) not aligned: 4 (dim 0) != 3 (dim 1)"),
        ((3,), (4, 5), "shapes (3) and (4, 5) not aligned: 4 (dim 0) != 3 (dim 0)"),
        ((3,), (4,), CORE.format(4, 3)),
    ],
)
def test_dot_messages(a_shape, b_shape, message):
    for kind in KINDS:
        a, b = operands(kind, a_shape, b_shape)
        with pytest.raises(ValueError) as info:
            kestrum.dot(a, b)
        assert str(info.value) == message


def test_dot_of_zero_dimensional_operands():
    p = polys((), 11)
    x = np.array(3)
    for result in [kestrum.dot(p, p), kestrum.dot(p, x), kestrum.dot(x, p)]:
        assert isinstance(result, kestrum.Poly)
    q = polys((2, 3), 12)
    y = numbers((2, 3), 12)
    for a, b in [(p, q), (q, p), (p, y), (y, p), (x, q), (q, x)]:
        assert_matches(kestrum.dot(a, b), np.dot(evaluate(a), evaluate(b)))


def test_dot_with_a_zero_dimensional_numpy_array_is_the_same_for_every_element_type():
    q = polys((2, 3), 13)
    results = {dtype: kestrum.dot(np.array(3, dtype=dtype), q) for dtype in [np.int32, np.float64, np.int16, np.uint8]}
    flat = [[terms(e) for e in r.flatten()] for r in results.values()]
    assert all(f == flat[0] for f in flat)


def test_a_boolean_array_selects():
    a = polys((2,), 14)
    assert terms(kestrum.dot(np.array([True, False]), a)) == terms(a[0])


# ------------------------------------------------------- Poly times numpy array

@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", [(), (0,), (3,), (2, 0, 3), (2, 3)])
def test_poly_times_numpy_array(dtype, shape):
    p = 2 * V[0] + 3
    a = numbers(shape, 15, dtype)
    for result in [p * a, a * p]:
        assert isinstance(result, kestrum.PolyArray) and tuple(result.shape) == shape
        np.testing.assert_allclose(evaluate(result), evaluate(p) * a.astype(np.float64))
    assert [terms(e) for e in (p * a).flatten()] == [terms(e) for e in (a * p).flatten()]


@pytest.mark.parametrize("view", NUMPY_VIEWS)
def test_poly_times_numpy_view(view):
    x = NUMPY_VIEWS[view](numbers((6, 6), 16))
    p = V[1] - 2 * V[2]
    copy = np.ascontiguousarray(x)
    assert [terms(e) for e in (p * x).flatten()] == [terms(e) for e in (p * copy).flatten()]
    assert [terms(e) for e in (x * p).flatten()] == [terms(e) for e in (copy * p).flatten()]


def test_poly_times_numpy_scalars_stays_a_poly():
    p = 2 * V[0] + 3
    for scalar in [np.float64(2.0), np.int64(2)]:
        assert isinstance(p * scalar, kestrum.Poly)
        assert terms(p * scalar) == terms(p * 2.0)
    assert isinstance(p * np.array(2.0), kestrum.PolyArray)


def test_poly_times_numpy_array_special_values():
    p = 2 * V[0] + 3
    nan, inf = (p * np.array([np.nan, np.inf]))
    assert [math.isnan(c) for _, c in nan] == [True, True]
    assert [c for _, c in inf] == [math.inf, math.inf]
    zero = (p * np.array([0.0, 1e-10, -1e-10]))
    assert all(len(e) == 0 for e in zero.flatten())
    constant = kestrum.Poly(3.0) * np.array([1, 2])
    assert [terms(e) for e in constant.flatten()] == [[((), 3.0)], [((), 6.0)]]
    other = kestrum.VariableGenerator().scalar("Binary")
    with pytest.raises(ValueError, match="different variable allocator"):
        zero[0] + other


def test_registration_order_and_result_annotations():
    union = "typing.Union[kestrum.Poly, kestrum.PolyArray[Dim]]"
    for name in ["matmul", "dot"]:
        assert getattr(kestrum, name).__doc__.splitlines()[:len(getattr(kestrum, name).__nb_signature__)] == [
            f"{name}(arg0: kestrum.PolyArray, arg1: typing.Union[kestrum.PolyArray, numpy.typing.NDArray[typing.Any]], /) -> {union}",
            f"{name}(arg0: numpy.typing.NDArray[typing.Any], arg1: kestrum.PolyArray, /) -> {union}",
        ]
    assert kestrum.PolyArray.__matmul__.__doc__.splitlines()[0].endswith("-> typing.Union[Poly, PolyArray[_Dim]]")
    assert kestrum.PolyArray.__rmatmul__.__doc__.splitlines()[0] == (
        "__rmatmul__(self, arg: typing.Union[NDArray, PolyArray[__Dim]], /) -> typing.Union[Poly, PolyArray[__Dim]]")


# ------------------------------------------- large products of linear polynomials

def sequential_products(left, right):
    """left[0] * right[0] + left[1] * right[1] + ..., added one product at a time."""
    total = left[0] * right[0]
    for j in range(1, len(left)):
        total += left[j] * right[j]
    return total


@pytest.mark.parametrize("kind, left_shift, right_shift, form", [
    ("Binary", 0.0, 0.0, "full"),
    ("Binary", 0.5, 0.0, "full"),  # x_j and a constant in the j-th left element: both give x_j times x_j
    ("Binary", 0.5, 0.0, "hollow"),
    ("Binary", 0.5, 0.0, "pairs"),  # ... and each variable on the right twice: x_j is summed before
    ("Ising", 0.0, 0.0, "full"),
    ("Integer", 1.5, -1.5, "full"),
    ("Real", -2.0, 0.0, "hollow"),
    ("Binary", 0.0, 0.0, "antisymmetric"),  # every pair of ids cancels: the sums within the tolerance erase
    ("Binary", 0.0, 0.0, "beyond"),  # left elements after the first hold ids the right operand lacks
])
def test_large_inner_products_keep_the_terms_of_sequential_addition(kind, left_shift, right_shift, form):
    n = 300  # n^2 products: past the size where sums are kept in a table by ids
    rng = np.random.default_rng(n)
    q = rng.random((n, n))
    if form == "hollow":
        np.fill_diagonal(q, 0.0)
    if form == "antisymmetric":
        q = q - q.T + np.eye(n)
        q[0, 1] = 1e-12  # a scaled term within the tolerance is dropped
    gen = kestrum.VariableGenerator()
    x = gen.array(kind, (n,), bounds=(-3, 3) if kind == "Integer" else (None, None))
    # Each element of a product with numbers sums the polynomials scaled one at a time.
    scaled = x @ q
    twice = scaled @ q
    for column in (0, 1, n - 1):
        assert terms(scaled[column]) == terms(sequential_products(x, q[:, column]))
        assert terms(twice[column]) == terms(sequential_products(scaled, q[:, column]))
        assert terms((q.T @ scaled)[column]) == terms(twice[column])
    left = x @ q + left_shift
    if form == "beyond":
        extra = gen.array(kind, (4,))
        left = left + 0.5 * kestrum.PolyArray([extra[j % 4] for j in range(n)])
    right = (kestrum.PolyArray([x[j // 2] for j in range(n)]) if form == "pairs" else x) + right_shift
    expected = terms(sequential_products(left, right))
    assert terms(left @ right) == expected
    # Each element of a matrix product is such a sum too.
    matrix = kestrum.PolyArray([left, 2.0 * left]) @ kestrum.PolyArray([right, -right]).T
    assert [terms(p) for p in matrix.flatten()] == [
        expected, terms(sequential_products(left, -right)),
        terms(sequential_products(2.0 * left, right)), terms(sequential_products(2.0 * left, -right))]


def inner_operands(case):
    """Two vectors of single terms whose products' keys come back far apart, past where the pair sums take
    them (packed keys over a wide id range, the dense table over a narrow one)."""
    rng = np.random.default_rng(12)
    gen = kestrum.VariableGenerator()
    if case == "Ising constants":
        s = gen.array("Ising", 20000)
        return s * rng.uniform(-1, 1, 20000), s
    # Each key eight times, twice within each quarter of j.
    x = gen.array("Binary", 300 if case == "narrow ids" else 70000)
    n = 40000
    left = x.take((np.arange(n) % 50).tolist()) * rng.uniform(-1, 1, n)
    return left, x.take((150 + np.arange(n) // 50 % 100).tolist())


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("case", ["Ising constants", "narrow ids", "wide ids"])
def test_inner_products_of_single_terms_add_in_order(case, threads, restore_threads):
    """`@`, dot and matmul add x[j] * y[j] in increasing j, one sum: never grouped as einsum's blocks are."""
    kestrum.set_num_threads(threads)
    a, b = inner_operands(case)
    expected = kestrum.Poly()
    for j in range(a.shape[0]):
        expected += a[j] * b[j]
    for got in (a @ b, kestrum.dot(a, b), kestrum.matmul(a, b)):
        assert [(tuple(v.id for v in key), c) for key, c in got] == [
            (tuple(v.id for v in key), c) for key, c in expected]
