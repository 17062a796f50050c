"""Reductions and exports of PolyArray: sums over axes, take, nonzero, to_list
and to_numpy, with numpy as the oracle."""

import itertools

import numpy as np
import pytest

import kestrum
from array_cases import LAYOUTS, SHAPES, assert_same, make, numbers, scalar, values


def numpy_error(call):
    """The exception numpy raises for `call`."""
    with pytest.raises(Exception) as info:
        call()
    return info.value


def terms(p):
    """The terms of a Poly in their stored order: (variable names, coefficient)."""
    return [(tuple(v.name for v in key), c) for key, c in p]


# ----------------------------------------------------------------------- sum


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("layout", LAYOUTS)
def test_sum_matches_numpy(shape, layout):
    base = numbers(shape)
    a = make(base, layout)
    d = base.ndim
    assert_same(a.sum(), base.sum())
    assert_same(a.sum(None), base.sum())
    assert_same(a.sum(axis=None), base.sum())
    for axis in range(-d, d):
        assert_same(a.sum(axis), base.sum(axis))
        assert_same(a.sum(np.int64(axis)), base.sum(axis))
    for k in range(d + 1):
        for axes in itertools.permutations(range(d), k):
            expected = base.sum(axis=axes)
            assert_same(a.sum(axes), expected)
            negative = tuple(x - d if i % 2 == 0 else x for i, x in enumerate(axes))
            assert_same(a.sum(axis=negative), expected)


@pytest.mark.parametrize("axis", [0, -1, (), (0,), (-1,)])
def test_sum_of_a_zero_dimensional_array_is_a_copy_of_its_element(axis):
    p = kestrum.PolyArray(np.array(4.0))
    result = p.sum(axis)
    assert isinstance(result, kestrum.Poly) and scalar(result) == 4.0


def test_sum_over_all_axes_gives_a_poly_and_otherwise_an_array():
    a = kestrum.PolyArray(numbers((2, 3)))
    assert isinstance(a.sum(axis=(0, 1)), kestrum.Poly)
    assert isinstance(kestrum.PolyArray(numbers((3,))).sum(axis=0), kestrum.Poly)
    assert isinstance(a.sum(axis=()), kestrum.PolyArray)
    assert isinstance(a.sum(axis=0), kestrum.PolyArray)


@pytest.mark.parametrize(
    "shape, axis, error",
    [
        ((2, 3), 2, IndexError),
        ((2, 3), -3, IndexError),
        ((2, 3), (0, 2), IndexError),
        ((2, 3), (0, 0, 5), IndexError),
        ((2, 3), (0, -2), ValueError),
        ((2, 3), (1, 1), ValueError),
        ((2, 3, 4), (2, -1, 7), IndexError),
    ],
)
def test_sum_axis_errors_follow_numpy(shape, axis, error):
    base = numbers(shape)
    expected = numpy_error(lambda: base.sum(axis=axis))
    with pytest.raises(error) as info:
        kestrum.PolyArray(base).sum(axis=axis)
    assert str(info.value) == str(expected)


@pytest.mark.parametrize(
    "axis, error, message",
    [
        (1, IndexError, "axis 1 is out of bounds for array of dimension 0"),
        ((0, 0), IndexError, "axis 0 is out of bounds for array of dimension 0"),
        ((0, 1.5), TypeError, "argument (0, 1.5) cannot be interpreted as axes"),
        ([0], TypeError, None),
        (1.5, TypeError, None),
    ],
)
def test_sum_argument_errors(axis, error, message):
    shape = () if error is IndexError else (2, 3)
    with pytest.raises(error) as info:
        kestrum.PolyArray(numbers(shape)).sum(axis=axis)
    if message is not None:
        assert str(info.value) == message


def test_sum_results_are_independent_of_the_input():
    base = numbers((2, 3))
    a = kestrum.PolyArray(base)
    for result in (a.sum(axis=()), a.sum(axis=0), a.T.sum(axis=(1,))):
        result.fill(0)
    assert_same(a, base)


def test_sums_add_in_row_major_order():
    g = kestrum.VariableGenerator()
    x = g.array("Binary", 3)
    a = kestrum.PolyArray([[x[1], x[0]], [x[2], x[1]]])
    total = a.sum()
    assert terms(total) == [(("q_1",), 2.0), (("q_0",), 1.0), (("q_2",), 1.0)]
    assert terms(a.sum(axis=(1, 0))) == terms(total)
    columns = a.sum(axis=0).to_list()
    assert [terms(p) for p in columns] == [[(("q_1",), 1.0), (("q_2",), 1.0)], [(("q_0",), 1.0), (("q_1",), 1.0)]]
    # A view sums in its own index order.
    assert terms(a.T.sum()) == [(("q_1",), 2.0), (("q_2",), 1.0), (("q_0",), 1.0)]


def test_sum_of_elements_over_different_generators_fails():
    x = kestrum.VariableGenerator().scalar("Binary")
    y = kestrum.VariableGenerator().scalar("Binary")
    a = kestrum.PolyArray([[x, y]])
    for call in (lambda: a.sum(), lambda: a.sum(axis=1)):
        with pytest.raises(ValueError, match="different variable allocator"):
            call()


# ---------------------------------------------------------------------- take


def index_lists(length, seed):
    rng = np.random.default_rng([seed, length])
    yield []
    if length:
        yield [0, 0]
        yield list(rng.integers(-length, length, size=5))


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("layout", LAYOUTS)
def test_take_matches_numpy(shape, layout):
    base = numbers(shape)
    a = make(base, layout)
    n = base.size
    for i in range(-n, n):
        assert_same(a.take(i), np.take(base, i))
    for indices in index_lists(n, 1):
        assert_same(a.take([int(i) for i in indices]), np.take(base, indices).astype(np.float64))
    for axis in range(-base.ndim, base.ndim):
        m = shape[axis]
        for i in range(-m, m):
            assert_same(a.take(i, axis=axis), np.take(base, i, axis=axis))
        for indices in index_lists(m, 2):
            expected = np.take(base, np.array(indices, dtype=np.int64), axis=axis)
            assert_same(a.take([int(i) for i in indices], axis), expected)


def test_take_on_a_zero_dimensional_array():
    a = kestrum.PolyArray(np.array(4.0))
    assert scalar(a.take(0)) == 4.0 and scalar(a.take(-1)) == 4.0
    assert_same(a.take([0, 0]), [4.0, 4.0])
    with pytest.raises(ValueError) as info:
        a.take(0, axis=0)
    assert str(info.value) == "axis 0 is out of bounds for array of dimension 0"


@pytest.mark.parametrize(
    "shape, args, message",
    [
        ((2, 3), (6,), None),
        ((2, 3), (-7,), None),
        ((2, 3), ([0, 9, -8],), None),
        ((2, 3), ([-9, 9],), None),
        ((2, 3), (3, -1), None),
        ((2, 3), (-4, 1), None),
        ((2, 3), ([5, 6], 0), None),
        ((), (1,), None),
        ((5,), (5, 0), None),
        # numpy words an empty array apart
        ((0, 3), (0,), "index 0 is out of bounds for axis 0 with size 0"),
        ((0, 3), ([0], 0), "index 0 is out of bounds for axis 0 with size 0"),
    ],
)
def test_take_index_errors_follow_numpy(shape, args, message):
    base = numbers(shape)
    if message is None:
        message = str(numpy_error(lambda: np.take(base, *args)))
    with pytest.raises(IndexError) as info:
        kestrum.PolyArray(base).take(*args)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((0, 2), ValueError, "axis 2 is out of bounds for array of dimension 2"),
        ((0, -3), ValueError, "axis -3 is out of bounds for array of dimension 2"),
        (([1.5, 99], 2), ValueError, "axis 2 is out of bounds for array of dimension 2"),
        (([1.5],), TypeError, "indices must be an int or list of ints"),
        (([1.5], 0), TypeError, "indices must be int or list of ints"),
        (([0, 99, 1.5],), TypeError, "indices must be an int or list of ints"),
        ((1.5,), TypeError, None),
        (((0, 1),), TypeError, None),
        ((0, 1.0), TypeError, None),
    ],
)
def test_take_argument_errors(args, error, message):
    with pytest.raises(error) as info:
        kestrum.PolyArray(numbers((2, 3))).take(*args)
    if message is not None:
        assert str(info.value) == message


def test_take_returns_copies():
    base = numbers((2, 3))
    a = kestrum.PolyArray(base)
    p = a.take(1)
    p += 10
    a.take([0, 1]).fill(0)
    a.take([1], axis=1).fill(0)
    a.take(0, axis=0).fill(0)
    assert_same(a, base)


# ------------------------------------------------------------------- nonzero


@pytest.mark.parametrize("shape", [s for s in SHAPES if s])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_nonzero_matches_numpy(shape, layout):
    base = numbers(shape, low=0, high=3)
    result = make(base, layout).nonzero()
    expected = np.nonzero(base)
    assert type(result) is tuple and len(result) == len(expected)
    for got, want in zip(result, expected):
        assert got.dtype == np.uint64 and got.ndim == 1 and got.flags.writeable
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("value, expected", [(0.0, []), (5.0, [0]), (2e-10, [0])])
def test_nonzero_of_a_zero_dimensional_array(value, expected):
    (positions,) = kestrum.PolyArray(np.array(value)).nonzero()
    assert positions.dtype == np.uint64
    assert positions.tolist() == expected


def test_nonzero_counts_polynomials_with_variables():
    x = kestrum.VariableGenerator().scalar("Binary")
    a = kestrum.PolyArray([[0, x], [3, x - x], [x + 1, 1e-11]])
    rows, cols = a.nonzero()
    assert rows.tolist() == [0, 1, 2] and cols.tolist() == [1, 0, 0]


# ------------------------------------------------------------------- exports


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("layout", LAYOUTS)
def test_to_list_matches_numpy(shape, layout):
    base = numbers(shape)
    a = make(base, layout)
    for result in (a.to_list(), a.tolist()):
        if shape == ():
            assert isinstance(result, kestrum.Poly)
        assert values(result) == base.tolist()


@pytest.mark.parametrize(
    "shape, expected", [((0,), []), ((2, 0), [[], []]), ((0, 3), []), ((2, 1, 0, 3), [[[]], [[]]])]
)
def test_to_list_of_an_empty_array_keeps_its_leading_axes(shape, expected):
    assert kestrum.PolyArray(np.zeros(shape)).to_list() == expected


def test_to_list_gives_distinct_copies():
    a = kestrum.PolyArray(np.full((2, 2), 7.0))
    rows = a.to_list()
    assert rows[0][0] is not rows[0][1] and rows[0] is not rows[1]
    p = rows[0][0]
    p += 1
    assert scalar(rows[0][1]) == 7.0
    assert_same(a, np.full((2, 2), 7.0))


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("layout", LAYOUTS)
def test_to_numpy_matches_numpy(shape, layout):
    base = numbers(shape)
    a = make(base, layout)
    for result in (a.to_numpy(), a.tonumpy()):
        assert isinstance(result, np.ndarray) and result.dtype == np.float64
        assert result.shape == base.shape and result.flags.writeable
        np.testing.assert_array_equal(result, base)
        result[...] = -1
    np.testing.assert_array_equal(a.to_numpy(), base)


def test_to_numpy_needs_constants():
    x = kestrum.VariableGenerator().scalar("Binary")
    assert_same(kestrum.PolyArray([1, 2.5, 0, x - x + 3]), [1.0, 2.5, 0.0, 3.0])
    for element in (x, 2 * x + 1):
        a = kestrum.PolyArray([1, element, element + 1])
        with pytest.raises(RuntimeError, match="^bad cast$"):
            a.to_numpy()


def test_aliases_are_documented():
    assert "alias of :meth:`~kestrum.PolyArray.to_list`" in kestrum.PolyArray.tolist.__doc__
    assert "alias of :meth:`~kestrum.PolyArray.to_numpy`" in kestrum.PolyArray.tonumpy.__doc__
