"""Shape methods of PolyArray: reshape and the shape properties, transposed
views, diagonal, fill, flatten, roll and repeat, with numpy as the oracle."""

import gc
import itertools
import logging
import re
from pathlib import Path

import numpy as np
import pytest

import kestrum
from array_cases import LAYOUTS, SHAPES, assert_same, make, numbers, values
from hostile import Clearing, clearing_list

COPY_WARNING = "Incompatible shape for in-place modification; returning copy"


def kestrum_warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "kestrum" and r.levelno == logging.WARNING]


def shares_elements(view, parent):
    """Whether filling `view` changes `parent` (both non-empty)."""
    before = parent.to_numpy()
    view.fill(-1)
    return not np.array_equal(parent.to_numpy(), before)


def reshape_targets(shape):
    """Target shapes of the same size, with and without an unknown length."""
    n = int(np.prod(shape))
    targets = [(), (n,), (-1,), (1, n), (n, 1), (1, -1, 1), (-7,)]
    for a in range(1, n + 1):
        if n % a == 0:
            targets += [(a, n // a), (a, -1), (-1, a, 1)]
    if n == 0:
        targets += [(0, 5), (5, 0, 2), (2, 0, 3)]
    return [t for t in targets if _fits(t, n)]


def _fits(target, n):
    known = int(np.prod([x for x in target if x >= 0]))
    unknown = sum(x < 0 for x in target)
    if unknown == 0:
        return known == n
    return known != 0 and n % known == 0


# ---------------------------------------------------------------- properties


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("layout", LAYOUTS)
def test_shape_properties_match_numpy(shape, layout):
    base = numbers(shape)
    a = make(base, layout)
    assert (a.size, a.ndim, a.shape) == (base.size, base.ndim, base.shape)
    assert type(a.shape) is tuple and all(type(x) is int for x in a.shape)


# ------------------------------------------------------------------- reshape


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("layout", LAYOUTS)
def test_reshape_matches_numpy(shape, layout):
    base = numbers(shape)
    a = make(base, layout)
    for target in reshape_targets(shape):
        expected = base.reshape(target)
        assert_same(a.reshape(target), expected)
        assert_same(a.reshape(*target), expected)
        if len(target) == 1:
            assert_same(a.reshape(target[0]), expected)
    assert_same(a.reshape(np.int64(base.size)), base.reshape(base.size))


@pytest.mark.parametrize(
    "target",
    [(-1,), (3, -1), (-1, 3), (3, 2), (-4, 2), (1, 6), (6, 1), (1, 2, 1, 3), ()],
)
def test_reshape_of_contiguous_array_is_a_view(target):
    if target == ():
        a = kestrum.PolyArray(np.array([[5.0]]))
    else:
        a = kestrum.PolyArray(numbers((2, 3)))
    view = a.reshape(target)
    assert shares_elements(view, a)
    assert np.all(a.to_numpy() == -1)


@pytest.mark.parametrize(
    "shape, layout, target",
    [
        ((2, 1, 3), "fresh", (3, 2)),
        ((1, 6, 1), "fresh", (2, 3)),
        ((3, 1, 1, 2), "fresh", (6,)),
        # At most one axis longer than 1: any strides allow a view.
        ((1, 3), "transposed", (3,)),
        ((1, 3), "transposed", (1, 3)),
        ((4, 1, 1), "swapped", (2, 2)),
    ],
)
def test_length_one_axes_never_prevent_a_view(shape, layout, target, caplog):
    base = numbers(shape)
    a = make(base, layout)
    view = a.reshape(target)
    assert_same(view, base.reshape(target))
    assert shares_elements(view, a)
    assert kestrum_warnings(caplog) == []


@pytest.mark.parametrize("layout", ["transposed", "swapped"])
@pytest.mark.parametrize("how", ["ravel", "flat", "reshape"])
def test_reshape_of_a_strided_view_copies_and_warns(layout, how, caplog):
    base = numbers((2, 3))
    a = make(base, layout)
    result = {"ravel": lambda: a.ravel(), "flat": lambda: a.flat, "reshape": lambda: a.reshape(6)}[how]()
    assert_same(result, base.reshape(6))
    assert kestrum_warnings(caplog) == [COPY_WARNING]
    result.fill(0)
    assert_same(a, base)


@pytest.mark.parametrize("shape", SHAPES)
def test_ravel_and_flat_of_contiguous_arrays_are_views(shape, caplog):
    base = numbers(shape)
    for how in ("ravel", "flat"):
        a = kestrum.PolyArray(base)
        result = a.ravel() if how == "ravel" else a.flat
        assert_same(result, base.ravel())
        if base.size:
            assert shares_elements(result, a)
    assert kestrum_warnings(caplog) == []


@pytest.mark.parametrize(
    "source, target, into",
    [
        ((3,), (3, 1), (3, 5)),
        ((6,), (1, 6), (4, 6)),
        ((2, 3), (2, 1, 3, 1), (2, 4, 3, 2)),
        ((4,), (1, 4, 1), (2, 4, 3)),
    ],
)
def test_reshaped_length_one_axes_broadcast(source, target, into):
    # Broadcasting walks a length-1 axis with its stride, which must be 0.
    base = numbers(source)
    out = kestrum.PolyArray(np.zeros(into))
    out[...] = kestrum.PolyArray(base).reshape(target)
    assert_same(out, np.broadcast_to(base.reshape(target), into))


def test_views_outlive_their_temporary_parent():
    base = numbers((2, 3))
    views = [
        kestrum.PolyArray(base).reshape(3, 2),
        kestrum.PolyArray(base).ravel(),
        kestrum.PolyArray(base).flat,
        kestrum.PolyArray(base).T,
        kestrum.PolyArray(base).view(),
        kestrum.PolyArray(base).transpose(1, 0),
        kestrum.PolyArray(base).transpose((1, 0)),
        kestrum.PolyArray(base).swapaxes(0, 1),
    ]
    gc.collect()
    expected = [base.reshape(3, 2), base.ravel(), base.ravel(), base.T, base, base.T, base.T, base.T]
    for view, e in zip(views, expected):
        assert_same(view, e)


def size_message(n, lengths):
    return f"cannot reshape array of size {n} into shape ({', '.join(str(x) for x in lengths)})"


@pytest.mark.parametrize(
    "shape, args, error, message, numpy_agrees",
    [
        ((2, 3), ((4,),), ValueError, size_message(6, [4]), True),
        ((2, 3), (4,), ValueError, size_message(6, [4]), True),
        ((2, 3), ((-1, 4),), ValueError, size_message(6, [-1, 4]), True),
        ((2, 3), (-1, -1), ValueError, "can only specify one unknown dimension", True),
        ((2, 3), ((-1, 2, -3),), ValueError, "can only specify one unknown dimension", True),
        ((2, 3), ((2.0, 3),), TypeError, "shape must be int or tuple of ints", True),
        ((2, 3), ([2, 3],), TypeError, "shape must be int or tuple of ints", False),
        ((2, 3), (2, 3.0), TypeError, "shape must be int or tuple of ints", True),
        ((2, 3), (2**40,), TypeError, "shape must be int or tuple of ints", False),
        ((2, 3), (), ValueError, size_message(6, []), False),
        ((), (2,), ValueError, size_message(1, [2]), True),
        ((0, 3), ((0, -1),), ValueError, size_message(0, [0, -1]), True),
        ((2, 3), ((0, -1),), ValueError, size_message(6, [0, -1]), True),
        ((2, 3), ((2**31 - 1,) * 3,), ValueError, size_message(6, [2**31 - 1] * 3), True),
    ],
)
def test_reshape_errors(shape, args, error, message, numpy_agrees):
    base = numbers(shape)
    a = kestrum.PolyArray(base)
    if numpy_agrees:
        with pytest.raises(error):
            base.reshape(*args)
    with pytest.raises(error) as info:
        a.reshape(*args)
    assert str(info.value) == message
    assert a.shape == shape


def test_reshape_of_zero_size_arrays():
    a = kestrum.PolyArray(np.zeros((0, 3)))
    assert a.reshape(3, 0).shape == (3, 0)
    assert a.reshape(0, 5, 2).shape == (0, 5, 2)


# ---------------------------------------------------------- the shape setter


@pytest.mark.parametrize("value, expected", [(6, (6,)), ((3, -1), (3, 2)), ((-1,), (6,)), ((1, 2, 3), (1, 2, 3))])
def test_shape_setter_reshapes_in_place(value, expected):
    base = numbers((2, 3))
    a = kestrum.PolyArray(base)
    before = a.view()
    a.shape = value
    assert a.shape == expected
    assert_same(a, base.reshape(expected))
    # A view taken before keeps its shape and still shares the elements.
    assert before.shape == (2, 3)
    assert shares_elements(before, a)


def test_shape_setter_refuses_a_copy():
    base = numbers((2, 3))
    t = kestrum.PolyArray(base).T
    with pytest.raises(RuntimeError) as info:
        t.shape = (6,)
    assert str(info.value) == "Incompatible shape for in-place modification."
    assert t.shape == (3, 2)
    assert_same(t, base.T)


@pytest.mark.parametrize(
    "value, error, message",
    [
        ((4,), ValueError, size_message(6, [4])),
        ((-1, -1), ValueError, "can only specify one unknown dimension"),
        ((2, 1.5), TypeError, "shape must be int or tuple of ints"),
        ([2, 3], TypeError, None),
        (None, TypeError, None),
    ],
)
def test_shape_setter_errors(value, error, message):
    a = kestrum.PolyArray(numbers((2, 3)))
    with pytest.raises(error) as info:
        a.shape = value
    if message is not None:
        assert str(info.value) == message
    assert a.shape == (2, 3)


# ------------------------------------------------- transposes and swapaxes


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("layout", LAYOUTS)
def test_transposes_match_numpy(shape, layout):
    base = numbers(shape)
    a = make(base, layout)
    assert_same(a.T, base.T)
    assert_same(a.transpose(), base.transpose())
    assert_same(a.transpose(None), base.transpose())
    d = base.ndim
    for perm in itertools.permutations(range(d)):
        expected = base.transpose(perm)
        assert_same(a.transpose(perm), expected)
        negative = tuple(p - d if i % 2 else p for i, p in enumerate(perm))
        assert_same(a.transpose(*negative), expected)
        assert_same(a.transpose(tuple(np.int64(p) for p in perm)), expected)


@pytest.mark.parametrize("shape", SHAPES)
def test_swapaxes_matches_numpy(shape):
    base = numbers(shape)
    a = make(base, "transposed")
    d = base.ndim
    for i, j in itertools.product(range(-d, d), repeat=2):
        assert_same(a.swapaxes(i, j), np.swapaxes(base, i, j))


def test_transposed_views_write_through():
    base = numbers((2, 3))
    a = kestrum.PolyArray(base)
    t = a.T
    t.swapaxes(0, 1).fill(9)
    assert np.all(a.to_numpy() == 9)
    a.fill(4)
    assert np.all(t.to_numpy() == 4)


def test_view_shares_elements_but_not_shape():
    base = numbers((2, 3))
    a = kestrum.PolyArray(base)
    v = a.view()
    assert v is not a
    assert_same(v, base)
    v.shape = (3, 2)
    assert a.shape == (2, 3)
    assert shares_elements(v, a)


@pytest.mark.parametrize(
    "shape, args, error, message, numpy_agrees",
    [
        ((2, 3, 4), ((0, 0, 1),), ValueError, "Wrong permutation", True),
        ((2, 3, 4), ((0, 1),), ValueError, "Wrong permutation", True),
        ((2, 3, 4), ((0, 1, 3),), ValueError, "axis 3 is out of bounds for self of dimension 3", True),
        ((2, 3, 4), ((0, 1, -4),), ValueError, "axis -4 is out of bounds for self of dimension 3", True),
        ((2, 3, 4), (5, 0, 0), ValueError, "axis 5 is out of bounds for self of dimension 3", True),
        ((3,), ((),), ValueError, "Wrong permutation", True),
        # numpy takes a list of axes as well
        ((2, 3), ([1, 0],), TypeError, "axes must be a tuple of ints", False),
        ((2, 3), ((1.0, 0),), TypeError, "axes must be a tuple of ints", True),
        ((2, 3), (1, 0.0), TypeError, "axes must be a tuple of ints", True),
    ],
)
def test_transpose_errors(shape, args, error, message, numpy_agrees):
    base = numbers(shape)
    a = kestrum.PolyArray(base)
    if numpy_agrees:  # its AxisError is a ValueError
        with pytest.raises(error):
            base.transpose(*args)
    with pytest.raises(error) as info:
        a.transpose(*args)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "shape, axes, message",
    [
        ((2, 3, 4), (3, 0), "axis1: axis 3 is out of bounds for array of dimension 3"),
        ((2, 3, 4), (0, -4), "axis2: axis -4 is out of bounds for array of dimension 3"),
        ((2, 3, 4), (-4, 9), "axis1: axis -4 is out of bounds for array of dimension 3"),
        ((), (0, 0), "axis1: axis 0 is out of bounds for array of dimension 0"),
    ],
)
def test_swapaxes_errors(shape, axes, message):
    base = numbers(shape)
    with pytest.raises(ValueError):
        np.swapaxes(base, *axes)
    with pytest.raises(ValueError) as info:
        kestrum.PolyArray(base).swapaxes(*axes)
    assert str(info.value) == message


def test_swapaxes_refuses_non_integers():
    with pytest.raises(TypeError):
        kestrum.PolyArray(numbers((2, 3))).swapaxes(0, 1.0)


# ------------------------------------------------------------------ diagonal


@pytest.mark.parametrize("shape", [s for s in SHAPES if len(s) >= 2])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_diagonal_matches_numpy(shape, layout):
    base = numbers(shape)
    a = make(base, layout)
    d = base.ndim
    assert_same(a.diagonal(), base.diagonal())
    for axis1, axis2 in itertools.product(range(-d, d), repeat=2):
        if (axis1 - axis2) % d == 0:
            continue
        for offset in range(-max(shape) - 1, max(shape) + 2):
            expected = base.diagonal(offset, axis1, axis2)
            assert_same(a.diagonal(offset, axis1, axis2), expected)
            assert_same(a.diagonal(offset=offset, axis1=axis1, axis2=axis2), expected)


def test_diagonal_is_a_copy():
    base = numbers((3, 3))
    a = kestrum.PolyArray(base)
    a.diagonal().fill(0)
    assert_same(a, base)


@pytest.mark.parametrize(
    "shape, args, message",
    [
        ((3,), (), "axis2: axis 1 is out of bounds for array of dimension 1"),
        ((), (), "axis1: axis 0 is out of bounds for array of dimension 0"),
        ((2, 3), (0, 0, -2), "axis1 and axis2 cannot be the same"),
        ((2, 3), (0, -3, 1), "axis1: axis -3 is out of bounds for array of dimension 2"),
        ((2, 3), (0, 0, 2), "axis2: axis 2 is out of bounds for array of dimension 2"),
        ((2, 3), (0, 5, 5), "axis1: axis 5 is out of bounds for array of dimension 2"),
    ],
)
def test_diagonal_errors(shape, args, message):
    base = numbers(shape)
    with pytest.raises(ValueError):
        base.diagonal(*args)
    with pytest.raises(ValueError) as info:
        kestrum.PolyArray(base).diagonal(*args)
    assert str(info.value) == message


# ---------------------------------------------------------------------- fill


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("value", [2, 2.5, np.float32(0.5), True, 1e-12])
def test_fill_with_numbers(shape, value):
    a = kestrum.PolyArray(numbers(shape))
    assert a.fill(value) is None
    expected = np.full(shape, 0.0 if value == 1e-12 else float(value))
    assert_same(a, expected)


def test_fill_with_a_poly_copies_it_into_every_element():
    p = kestrum.PolyArray(np.array(3.0)).sum()
    a = kestrum.PolyArray(numbers((2, 2)))
    a.fill(p)
    assert_same(a, np.full((2, 2), 3.0))
    a.diagonal().fill(1)  # a copy: no effect
    assert_same(a, np.full((2, 2), 3.0))


def test_fill_through_a_view_changes_the_parent():
    base = numbers((2, 3, 4))
    a = kestrum.PolyArray(base)
    a.transpose(2, 0, 1).swapaxes(0, 2).fill(7)
    assert_same(a, np.full(base.shape, 7.0))


def test_fill_refuses_other_values():
    a = kestrum.PolyArray(numbers((2,)))
    for value in ("x", None, [1, 2]):
        with pytest.raises(TypeError):
            a.fill(value)


# ----------------------------------------------------------------- flatten


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("layout", LAYOUTS)
def test_flatten_matches_numpy_and_copies(shape, layout, caplog):
    base = numbers(shape)
    a = make(base, layout)
    flat = a.flatten()
    assert_same(flat, base.flatten())
    flat.fill(0)
    assert_same(a, base)
    assert kestrum_warnings(caplog) == []


# -------------------------------------------------------------------- roll


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("layout", LAYOUTS)
def test_roll_matches_numpy(shape, layout):
    base = numbers(shape)
    a = make(base, layout)
    n = max(base.size, 1)
    shifts = sorted({0, 1, -1, 2, n, n + 2, -n - 1, 3 * n + 1})
    for shift in shifts:
        assert_same(a.roll(shift), np.roll(base, shift))
        for axis in range(-base.ndim, base.ndim):
            assert_same(a.roll(shift, axis), np.roll(base, shift, axis))
            assert_same(a.roll(shift=shift, axis=axis), np.roll(base, shift, axis))


@pytest.mark.parametrize(
    "shape, axis", [((0,), None), ((3, 0), None), ((3, 0), 0), ((3, 0), 1), ((0, 3), 1), ((0, 3), 0)]
)
def test_roll_of_empty_arrays_gives_empty_copies(shape, axis):
    a = kestrum.PolyArray(np.zeros(shape))
    for shift in (0, 1, -5):
        result = a.roll(shift, axis)
        assert result.shape == shape
        assert result is not a


def test_roll_returns_a_copy():
    base = numbers((2, 3))
    a = kestrum.PolyArray(base)
    for result in (a.roll(0), a.roll(6), a.roll(3, 1)):
        result.fill(0)
    assert_same(a, base)


@pytest.mark.parametrize("shape, axis", [((2, 3), 2), ((2, 3), -3), ((), 0), ((), -1)])
def test_roll_axis_out_of_range(shape, axis):
    base = numbers(shape)
    with pytest.raises(ValueError):
        np.roll(base, 1, axis)
    with pytest.raises(ValueError) as info:
        kestrum.PolyArray(base).roll(1, axis)
    assert str(info.value) == f"*axis: *axis {axis} is out of bounds for array of dimension {len(shape)}"


@pytest.mark.parametrize("args", [(1.0,), (1, 1.0), (2**31,), (1, 2**31)])
def test_roll_refuses_non_32_bit_integers(args):
    with pytest.raises(TypeError):
        kestrum.PolyArray(numbers((2, 3))).roll(*args)


# ------------------------------------------------------------------- repeat


def count_lists(length, seed):
    rng = np.random.default_rng([seed, length])
    yield [0] * length
    yield [2] * length
    yield list(rng.integers(0, 4, size=length))
    if length:
        yield [0] * (length - 1) + [3]


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("layout", LAYOUTS)
def test_repeat_matches_numpy(shape, layout):
    base = numbers(shape)
    a = make(base, layout)
    for r in (0, 1, 3):
        assert_same(a.repeat(r), np.repeat(base, r))
        assert_same(a.repeat(r, None), np.repeat(base, r))
        assert_same(a.repeat(np.int32(r)), np.repeat(base, r))
        for axis in range(-base.ndim, base.ndim):
            assert_same(a.repeat(r, axis), np.repeat(base, r, axis))
    for counts in count_lists(base.size, 1):
        assert_same(a.repeat([int(c) for c in counts]), np.repeat(base, counts))
    for axis in range(-base.ndim, base.ndim):
        for counts in count_lists(shape[axis], 2):
            assert_same(a.repeat([int(c) for c in counts], axis=axis), np.repeat(base, counts, axis))


def test_repeat_of_a_strided_view_warns_once_without_axis(caplog):
    base = numbers((2, 2))
    t = kestrum.PolyArray(base).T
    assert_same(t.repeat(1), base.T.ravel())
    assert kestrum_warnings(caplog) == [COPY_WARNING]
    caplog.clear()
    kestrum.PolyArray(base).repeat(2)
    t.repeat(2, axis=0)
    assert kestrum_warnings(caplog) == []


@pytest.mark.parametrize(
    "shape, args, error, message",
    [
        ((3,), (-1,), ValueError, "negative dimensions are not allowed"),
        ((2,), ([1, -1],), ValueError, "negative dimensions are not allowed"),
        ((1,), ([1.5],), TypeError, "repeats must be int or list of ints"),
        ((2,), ([1.5, -1],), TypeError, "repeats must be int or list of ints"),
        ((2,), ([-1, 1.5],), ValueError, "negative dimensions are not allowed"),
        ((2, 2), ([1, 2],), ValueError, "operands could not be broadcast together with shape (4,) (2,)"),
        ((2, 2), ([2],), ValueError, "operands could not be broadcast together with shape (4,) (1,)"),
        ((2, 2), ([1, 2, 3], 0), ValueError, "operands could not be broadcast together with shape (2,) (3,)"),
        ((2, 2), (1, 2), ValueError, "axis 2 is out of bounds for array of dimension 2"),
        ((2, 2), (1, -3), ValueError, "axis -3 is out of bounds for array of dimension 2"),
        ((2, 2), ([9, 9, 9], 5), ValueError, "axis 5 is out of bounds for array of dimension 2"),
        ((2, 2), (-1, 5), ValueError, "negative dimensions are not allowed"),
        ((), ([1, 1],), ValueError, "operands could not be broadcast together with shape (1,) (2,)"),
        ((), (1, 0), ValueError, "axis 0 is out of bounds for array of dimension 0"),
    ],
)
def test_repeat_errors(shape, args, error, message):
    a = kestrum.PolyArray(numbers(shape))
    with pytest.raises(error) as info:
        a.repeat(*args)
    assert str(info.value) == message


@pytest.mark.parametrize("args", [((1, 2),), (1.0,), (1, 1.0), ([1, 1], 1.5), ([1, 1], [0])])
def test_repeat_refuses_other_arguments(args):
    with pytest.raises(TypeError):
        kestrum.PolyArray(numbers((2,))).repeat(*args)


def test_repeat_of_a_zero_dimensional_array():
    a = kestrum.PolyArray(np.array(4.0))
    assert_same(a.repeat(3), [4.0, 4.0, 4.0])
    assert_same(a.repeat([2]), [4.0, 4.0])


@pytest.mark.parametrize("args", [(2**62,), ([2**62, 2**62, 2**62],), (2**62, 0)])
def test_repeat_beyond_memory(args):
    with pytest.raises(MemoryError):
        kestrum.PolyArray(numbers((3,))).repeat(*args)


# ------------------------------------------- integer arguments and counts from outside


class Index:
    """An integer only through __index__."""

    def __init__(self, number):
        self.number = number

    def __index__(self):
        return self.number


class IntOnly:
    """int() takes it; an integer argument must not."""

    def __int__(self):
        return 1


# A sanitizer's operator new ends the process where the standard one throws std::bad_alloc.
SANITIZER_ABORTS_ON_FAILED_ALLOCATION = any(name in Path("/proc/self/maps").read_text()
                                            for name in ("libasan", "libtsan"))


# Each call on a 2 by 3 array with one integer argument x (x = 1 is valid in every one).
INTEGER_ARGUMENTS = {
    "reshape": lambda a, x: a.reshape(x, 6),
    "reshape tuple": lambda a, x: a.reshape((x, 6)),
    "shape": lambda a, x: setattr(a, "shape", (x, 6)),
    "transpose": lambda a, x: a.transpose(x, 0),
    "transpose tuple": lambda a, x: a.transpose((x, 0)),
    "swapaxes": lambda a, x: a.swapaxes(x, 0),
    "diagonal offset": lambda a, x: a.diagonal(x),
    "diagonal axis": lambda a, x: a.diagonal(0, x, 0),
    "roll shift": lambda a, x: a.roll(x),
    "roll axis": lambda a, x: a.roll(1, x),
    "repeat": lambda a, x: a.repeat(x),
    "repeat list": lambda a, x: a.repeat([x] * 6),
    "repeat axis": lambda a, x: a.repeat(2, x),
    "take": lambda a, x: a.take(x),
    "take list": lambda a, x: a.take([x, 0]),
    "take axis": lambda a, x: a.take(0, x),
    "sum axis": lambda a, x: a.sum(axis=x),
    "sum axes": lambda a, x: a.sum(axis=(x,)),
}


@pytest.mark.parametrize("call", INTEGER_ARGUMENTS)
@pytest.mark.parametrize("x", ["1", b"1", 1.0, np.float64(1), np.float32(1), IntOnly(), 1j],
                         ids=lambda x: type(x).__name__)
def test_integer_arguments_refuse_what_is_no_integer(call, x):
    base = numbers((2, 3))
    a = kestrum.PolyArray(base)
    with pytest.raises(TypeError):
        INTEGER_ARGUMENTS[call](a, x)
    assert_same(a, base)


@pytest.mark.parametrize("call", INTEGER_ARGUMENTS)
def test_integer_arguments_take_index_objects(call):
    base = numbers((2, 3))
    expected = INTEGER_ARGUMENTS[call](kestrum.PolyArray(base), 1)
    for x in (Index(1), np.int64(1), np.uint8(1)):
        a = kestrum.PolyArray(base)
        got = INTEGER_ARGUMENTS[call](a, x)
        if expected is None:
            assert got is None and a.shape == (1, 6)
        else:
            assert_same(got, values(expected))


@pytest.mark.parametrize(
    "shape, args, described",
    [
        ((3,), (2**62,), "(13835058055282163712,)"),
        ((3,), ([2**62, 1, 1],), "(4611686018427387906,)"),
        ((3,), ([2**63 - 1] * 3,), "(18446744073709551615,)"),
        ((2, 2), (2**62, 1), "(2, 9223372036854775808)"),
        # Fits in the address arithmetic, not in memory.
        pytest.param((1,), (2**44,), "(17592186044416,)", marks=pytest.mark.skipif(
            SANITIZER_ABORTS_ON_FAILED_ALLOCATION, reason="a sanitizer aborts where malloc would fail")),
    ],
)
def test_repeat_beyond_memory_names_the_array(shape, args, described):
    a = kestrum.PolyArray(numbers(shape))
    with pytest.raises(MemoryError) as info:
        a.repeat(*args)
    assert re.fullmatch(rf"Unable to allocate [0-9.e+]+ [KMGTPEZY]?i?B(ytes)? for an array with shape "
                        rf"{re.escape(described)} and data type Poly", str(info.value)), str(info.value)


TOO_BIG = "array is too big; `arr.size * arr.dtype.itemsize` is larger than the maximum possible size."


@pytest.mark.parametrize(
    "call",
    [
        lambda a: a.reshape(0, 2**31 - 1, 2**31 - 1, 2**31 - 1),
        lambda a: a.reshape((2**31 - 1, 2**31 - 1, 0, 2**31 - 1)),
        lambda a: setattr(a, "shape", (0, 2**31 - 1, 2**31 - 1, 2**31 - 1)),
    ],
)
def test_empty_arrays_refuse_shapes_no_stride_can_describe(call):
    base = np.zeros((0,))
    with pytest.raises(ValueError) as expected:
        call(base.copy())
    a = kestrum.PolyArray(base)
    with pytest.raises(ValueError) as info:
        call(a)
    assert str(info.value) == str(expected.value) == TOO_BIG
    assert a.shape == (0,)


def test_repeat_of_an_empty_array_refuses_a_shape_no_stride_can_describe():
    a = kestrum.PolyArray(np.zeros((0, 3)))
    with pytest.raises(ValueError, match=re.escape(TOO_BIG)):
        a.repeat(2**62, axis=1)
    with pytest.raises(ValueError, match=re.escape(TOO_BIG)):
        a.repeat([2**63 - 1] * 3, axis=1)
    assert a.repeat(2**40, axis=0).shape == (0, 3)


class Growing:
    """An integer whose conversion appends to the list it is in."""

    def __init__(self, owner, number, more):
        self.owner, self.number, self.more = owner, number, more

    def __index__(self):
        self.owner.extend(self.more)
        return self.number


def test_lists_changed_by_their_own_items_are_read_as_they_are_then():
    base = numbers((3,))
    a = kestrum.PolyArray(base)
    counts = [1, 1, 1]
    counts[1] = Clearing(counts, value=2)
    with pytest.raises(ValueError, match=r"^operands could not be broadcast together with shape \(3,\) \(2,\)$"):
        a.repeat(counts)
    counts = [0]
    counts[0] = Growing(counts, 1, [2, 3])
    assert_same(a.repeat(counts), np.repeat(base, [1, 2, 3]))
    positions = [0, 0]
    positions[0] = Growing(positions, 2, [1] * 500)
    assert_same(a.take(positions), np.take(base, [2, 0] + [1] * 500))
    positions = clearing_list([0, 0, 0], 0, value=1)
    assert_same(a.take(positions, axis=0), base[[1]])
