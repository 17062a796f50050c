"""Comparison (== and != into numpy boolean arrays) and logical operators
(&, |, ^ with reflected and in-place forms) of PolyArray. numpy is the oracle
for shapes, broadcasting and comparisons of numbers; the logical operators
are checked by value: a & b = ab, a | b = a + b - ab, a ^ b = a + b - 2ab."""

import operator

import numpy as np
import pytest

import kestrum
from kestrum import Poly, PolyArray

from ops_cases import (
    DTYPES,
    GEN,
    LAYOUTS,
    POOL,
    SHAPE_PAIRS,
    assert_same_failure,
    check_in_place,
    check_new,
    laid_out,
    new_point,
    numpy_operand,
    numpy_result,
    poly_array,
    random_poly,
)

DIFFERENT = "arithmetic operation between polynomials with different variable allocator is invalid"

# ---------------------------------------------------------------- comparison

COMPARISONS = {"==": operator.eq, "!=": operator.ne}

NUMBER_KINDS = ["int", "float", "bool", "bigint", "numpy_scalar", "constant_poly", "list", "constant_list",
                "constant_polyarray"] + [f"ndarray:{d}" for d in DTYPES]


def constants(rng, shape, layout):
    """A PolyArray of whole-number constants (zero included) laid out as asked, and its values."""
    data = numpy_operand(rng, shape, "float64", layout)
    return PolyArray(np.ascontiguousarray(data)) if layout == "fresh" else view_of(data, layout), data


def view_of(data, layout):
    """The PolyArray view of the layout over a fresh PolyArray holding the base of `data`."""
    base = data.base if data.base is not None else data
    return LAYOUTS[layout][1](PolyArray(base))


def comparison_operand(rng, kind, shape):
    """(operand, its values, expressible)."""
    if kind == "int":
        v = int(rng.integers(-5, 6))
        return v, float(v), True
    if kind == "float":
        v = float(rng.integers(-20, 21)) / 4
        return v, v, True
    if kind == "bool":
        v = bool(rng.integers(2))
        return v, float(v), True
    if kind == "bigint":
        return 2**40, 2.0**40, True
    if kind == "numpy_scalar":
        v = np.float32(rng.integers(-5, 6))
        return v, float(v), True
    if kind == "constant_poly":
        v = float(rng.integers(-5, 6))
        return Poly(v), v, True
    layout = rng.choice(list(LAYOUTS)) if shape else "fresh"
    if kind.startswith("ndarray:"):
        array = numpy_operand(rng, shape, kind.split(":")[1], layout)
        return array, array.astype(float), True
    if kind == "constant_polyarray":
        array, values = constants(rng, shape, layout)
        return array, values, True
    values = numpy_operand(rng, shape, "float64", "fresh")
    expressible = shape != () and (0 not in shape or shape == (0,))
    if kind == "list":
        return values.tolist(), values, expressible
    return np.vectorize(Poly, otypes=[object])(values).tolist(), values, expressible


@pytest.mark.parametrize("kind", NUMBER_KINDS)
@pytest.mark.parametrize("symbol", list(COMPARISONS))
def test_comparison_with_numbers(symbol, kind):
    f = COMPARISONS[symbol]
    for seed, (self_shape, other_shape) in enumerate(SHAPE_PAIRS):
        rng = np.random.default_rng([seed, 5])
        layout = rng.choice(list(LAYOUTS)) if self_shape else "fresh"
        array, values = constants(rng, self_shape, layout)
        other, other_values, expressible = comparison_operand(rng, kind, other_shape)
        if not expressible:
            continue
        expected, error = numpy_result(lambda: f(values, other_values))
        if error is not None:
            assert_same_failure(lambda: f(array, other), error)
            continue
        results = [f(array, other)]
        if not (isinstance(other, Poly) and array.size == 1):
            # (A Poly's own number overload takes a one-element constant array as a number.)
            results.append(f(other, array))
        for result in results:
            assert isinstance(result, np.ndarray) and result.dtype == np.bool_
            np.testing.assert_array_equal(result, expected)


@pytest.mark.parametrize("symbol", list(COMPARISONS))
def test_comparison_of_polynomials(symbol):
    f = COMPARISONS[symbol]
    rng = np.random.default_rng(11)
    point = new_point(rng)
    a, _ = poly_array(rng, point, (2, 3))
    same = a.copy()
    shifted = a + np.array([0, 1, 0])
    np.testing.assert_array_equal(f(a, same), f(np.ones((2, 3)), 1))
    np.testing.assert_array_equal(f(a, shifted), f(np.array([1, 0, 1]) * np.ones((2, 3)), 1))
    np.testing.assert_array_equal(f(a.T, same.T[:, ::-1][:, ::-1]), f(np.ones((3, 2)), 1))
    # Polynomials with variables never equal numbers.
    np.testing.assert_array_equal(f(a, 0), f(np.zeros((2, 3)), 1))
    # Term order plays no part; coefficients within 1e-10 are equal.
    x, y = POOL[4], POOL[5]
    b = PolyArray([x + y, 2 * x])
    c = PolyArray([y + x, (2 + 5e-11) * x])
    np.testing.assert_array_equal(f(b, c), f(np.array([1, 1]), 1))
    np.testing.assert_array_equal(f(b, [x + y, 2 * x + 1]), f(np.array([1, 0]), 1))


def test_comparison_tolerance_and_nan():
    zero = PolyArray(np.zeros(5))
    np.testing.assert_array_equal(zero == np.array([0, 1e-10, -1e-10, 1.5e-10, np.nan]),
                                  [True, True, True, False, False])
    np.testing.assert_array_equal(zero != np.array([0, 1e-10, -1e-10, 1.5e-10, np.nan]),
                                  [False, False, False, True, True])
    np.testing.assert_array_equal(PolyArray([3.0]) == [3 + 5e-11, 3 + 2e-10][:1], [True])
    assert (PolyArray([0.3]) == 0.1 + 0.2).tolist() == [True]
    assert (PolyArray([0.1]) == np.array([0.1], dtype=np.float32)).tolist() == [False]
    assert (PolyArray([2.0**64]) == np.array([2**64 - 1], dtype=np.uint64)).tolist() == [True]


def test_comparison_with_other_objects():
    a = PolyArray([12.0, 1.0])
    assert (a == None) is False and (a != None) is True  # noqa: E711
    for other in ("12", "1.5", "abc", (1, 2), {}):
        assert (a == other) is False and (a != other) is True
    with pytest.raises(TypeError, match="^cannot cast an element of sequence from abc to Poly$"):
        a == ["abc", 1]
    with pytest.raises(ValueError, match="^The requested array has an inhomogeneous shape$"):
        a != [[1, 2], [3]]
    with pytest.raises(ValueError, match="^incompatible with dtype code 5 tensor$"):
        a == np.array([1j])
    other = kestrum.VariableGenerator().scalar("Real")
    with pytest.raises(ValueError, match=DIFFERENT):
        PolyArray([POOL[0]]) == other
    assert (PolyArray([1.0]) == other).tolist() == [False]


def test_comparison_result_is_an_independent_numpy_array():
    a = PolyArray([[1.0, 2.0, 3.0]])
    b = PolyArray([[1.0], [5.0]])
    result = a == b
    assert result.shape == (2, 3) and result.flags.writeable
    single = a == np.array([1.0, 2.0, 3.0])
    assert single.shape == (1, 3) and single.strides == (0, 1)
    result[...] = True
    del a, b
    assert result.all() and single.all()
    assert (PolyArray(Poly(1.0)) == 1).shape == ()


# ---------------------------------------------------------------- logical operators

LOGICAL = {
    "&": (operator.and_, operator.iand, lambda a, b: a * b),
    "|": (operator.or_, operator.ior, lambda a, b: a + b - a * b),
    "^": (operator.xor, operator.ixor, lambda a, b: a + b - 2 * a * b),
}

LOGICAL_KINDS = ["poly", "bool", "list", "ndarray:bool", "ndarray:int64", "polyarray"]


def logical_operand(rng, point, kind, shape):
    """(operand, its values, expressible): polynomials, or masks with values 0 and 1."""
    layout = rng.choice(list(LAYOUTS)) if shape else "fresh"
    if kind == "poly":
        return (*random_poly(rng, point), True)
    if kind == "bool":
        v = bool(rng.integers(2))
        return v, float(v), True
    if kind == "polyarray":
        array, values, _, _ = laid_out(rng, point, shape, layout, variables=None)
        return array, values, True
    if kind == "ndarray:int64":
        # Converted by numpy's truth rule.
        data = numpy_operand(rng, shape, "int64", layout)
        return data, (data != 0).astype(float), True
    mask = numpy_operand(rng, shape, "bool", layout)
    if kind == "list":
        return mask.tolist(), mask.astype(float), shape != () and (0 not in shape or shape == (0,))
    return mask, mask.astype(float), True


def logical_case(seed, kind, pair):
    rng = np.random.default_rng(seed)
    point = new_point(rng)
    view, values, base, base_values = laid_out(rng, point, pair[0], rng.choice(list(LAYOUTS)))
    other, other_values, expressible = logical_operand(rng, point, kind, pair[1])
    return (point, view, values, base, base_values, other, other_values) if expressible else None


@pytest.mark.parametrize("kind", LOGICAL_KINDS)
@pytest.mark.parametrize("symbol", list(LOGICAL))
def test_logical_forward_and_reflected(symbol, kind):
    f, _, formula = LOGICAL[symbol]
    for seed, pair in enumerate(SHAPE_PAIRS):
        case = logical_case([seed, 6], kind, pair)
        if case is None:
            continue
        point, view, values, _, _, other, other_values = case
        check_new(lambda: f(view, other), lambda: formula(values, other_values), point)
        if kind != "polyarray":
            check_new(lambda: f(other, view), lambda: formula(other_values, values), point)


@pytest.mark.parametrize("kind", LOGICAL_KINDS)
@pytest.mark.parametrize("symbol", list(LOGICAL))
def test_logical_in_place(symbol, kind):
    _, f, formula = LOGICAL[symbol]
    for seed, pair in enumerate(SHAPE_PAIRS):
        case = logical_case([seed, 7], kind, pair)
        if case is None:
            continue
        point, view, values, base, base_values, other, other_values = case
        # numpy's in-place rule: the output keeps its shape.
        check_in_place(lambda: f(view, other), lambda: np.positive(formula(values, other_values), out=values),
                       view, base, base_values, point)


def test_logical_operators_take_no_numbers():
    a = GEN.array("Binary", 3)
    for operand in (1, 0, 2.5, None, (True, False)):
        for f in (operator.and_, operator.or_, operator.xor, operator.iand):
            with pytest.raises(TypeError):
                f(a, operand)
        with pytest.raises(TypeError):
            operand & a
    with pytest.raises(TypeError, match="^cannot cast an element of sequence from 1 to bool$"):
        a & [1, 0, 1]
    with pytest.raises(ValueError, match="^The requested array has an inhomogeneous shape$"):
        a | [[True], [False, True]]
    with pytest.raises(TypeError):
        a & [POOL[0], True, False]


def test_logical_operators_follow_binary_variables():
    x = GEN.array("Binary", 3)
    copies = [p.as_dict() for p in x.flatten()]
    assert [p.as_dict() for p in (x & x).flatten()] == copies
    assert [p.as_dict() for p in (x | x).flatten()] == copies
    assert [p.as_dict() for p in (x ^ x).flatten()] == [{}, {}, {}]
    y = x.copy()
    y ^= y
    assert [p.as_dict() for p in y.flatten()] == [{}, {}, {}]
    assert [p.as_dict() for p in (x ^ True).flatten()] == [{**p, (): 1.0} for p in
                                                        [{k: -v for k, v in c.items()} for c in copies]]


def test_logical_in_place_with_an_element_of_the_array():
    s = GEN.array("Binary", 3)
    a = s.copy()
    a ^= a[0]
    # Every element meets the first element as it was before the call.
    expected = [(s[0] ^ s[0]), (s[1] ^ s[0]), (s[2] ^ s[0])]
    assert [p.as_dict() for p in a.flatten()] == [p.as_dict() for p in expected]


def test_logical_different_generators():
    other = kestrum.VariableGenerator().scalar("Binary")
    x = GEN.scalar("Binary")
    a = PolyArray([Poly(0.0) * x, x])
    with pytest.raises(ValueError, match=DIFFERENT):
        a & other
    with pytest.raises(ValueError, match=DIFFERENT):
        a &= other
    assert a[1].as_dict() == x.as_dict()
    assert (PolyArray(np.zeros((0, 2))) | other).shape == (0, 2)


def test_signatures():
    assert PolyArray.__eq__.__doc__.splitlines()[:len(PolyArray.__eq__.__nb_signature__)] == [
        "__eq__(self, arg: typing.Union[kestrum.PolyArray, kestrum.Poly, float, int, list, numpy.typing.NDArray[typing.Any]], /) -> "
        "numpy.typing.NDArray[numpy.bool_]",
        "__eq__(self, arg: object, /) -> bool",
    ]
    assert PolyArray.__iand__.__doc__.splitlines()[:len(PolyArray.__iand__.__nb_signature__)][:3] == [
        "__iand__(self, arg: typing.Union[kestrum.Poly, bool], /) -> kestrum.PolyArray[_Dim]",
        "__iand__(self, arg: typing.Union[list, numpy.typing.NDArray[numpy.bool_]], /) -> kestrum.PolyArray[Dim]",
        "__iand__(self, arg: kestrum.PolyArray[Dim]) -> kestrum.PolyArray[Dim]",
    ]
    assert len(PolyArray.__ixor__.__doc__.splitlines()[:len(PolyArray.__ixor__.__nb_signature__)]) == 13
    assert len(PolyArray.__ror__.__doc__.splitlines()[:len(PolyArray.__ror__.__nb_signature__)]) == 2
    assert PolyArray.__neg__.__doc__.startswith("__neg__(self) -> kestrum.PolyArray[_Dim]")
