"""Indexing and item assignment of PolyArray, with numpy as the oracle: the
same array is built of numbers and of polynomials (element i is i * x), and
every key must select the same shape and the same values."""

import math
import random

import numpy as np
import pytest

import kestrum

GEN = kestrum.VariableGenerator()
X = GEN.scalar("Binary", name="x")
Y = GEN.scalar("Binary", name="y")

SHAPES = [(), (0,), (1,), (5,), (2, 3), (3, 1), (1, 4), (0, 3), (2, 0), (2, 3, 4), (1, 1, 3), (3, 0, 2), (2, 1, 3, 2),
          (1, 2, 1, 3)]


def value(p):
    """The polynomial evaluated at x = 1 (y = 0)."""
    return float(p.substitute({X: 1, Y: 0}))


def shape_of(array):
    return tuple(array.shape)


def values(array):
    """Element values read by full integer indices."""
    shape = shape_of(array)
    return np.array([value(array[index]) for index in np.ndindex(*shape)], dtype=float).reshape(shape)


def build(shape):
    """The numpy oracle (1, 2, 3, ...) and the same array of polynomials i * x."""
    numbers = np.arange(1, math.prod(shape) + 1, dtype=float).reshape(shape)
    objects = np.empty(shape, dtype=object)
    for index in np.ndindex(*shape):
        objects[index] = numbers[index] * X
    # Nested lists cannot say (0, 3); such arrays come from numpy.
    return numbers, kestrum.PolyArray(objects.tolist() if numbers.size else numbers)


def random_slice(rng, length):
    def bound():
        return rng.choice([None, rng.randint(-length - 2, length + 2)])

    step = rng.choice([None, 1, 2, 3, -1, -2, -3])
    return slice(bound(), bound(), step)


def random_key(rng, ndim, shape):
    """A basic-indexing key: ints (sometimes out of range), slices, None and at most one Ellipsis."""
    items = []
    axis = 0
    ellipsis_used = False
    count = rng.randint(0, ndim + 1)
    while len([i for i in items if i is not None and i is not Ellipsis]) < count:
        kind = rng.random()
        length = shape[axis] if axis < len(shape) else 3
        if kind < 0.35:
            items.append(rng.randint(-length - 1, length))
            axis += 1
        elif kind < 0.75:
            items.append(random_slice(rng, length))
            axis += 1
        elif kind < 0.88:
            items.append(None)
        elif not ellipsis_used:
            items.append(Ellipsis)
            ellipsis_used = True
    if len(items) == 1 and rng.random() < 0.5:
        return items[0]
    return tuple(items)


def outcome(function):
    try:
        return "ok", function()
    except (IndexError, TypeError, ValueError) as error:
        return type(error), str(error)


@pytest.mark.parametrize("shape", SHAPES)
def test_getitem_matches_numpy(shape):
    rng = random.Random(hash(shape) & 0xFFFF)
    numbers, array = build(shape)
    assert shape_of(array) == shape
    np.testing.assert_array_equal(values(array), numbers)
    for _ in range(150):
        key = random_key(rng, len(shape), shape)
        expected = outcome(lambda: numbers[key])
        got = outcome(lambda: array[key])
        assert got[0] == expected[0], (shape, key, got, expected)
        if expected[0] != "ok":
            assert got[1] == expected[1], key
            continue
        if isinstance(got[1], kestrum.Poly):
            assert np.ndim(expected[1]) == 0, key
            assert value(got[1]) == float(expected[1])
        else:
            assert isinstance(got[1], kestrum.PolyArray), key
            assert shape_of(got[1]) == np.shape(expected[1]), key
            np.testing.assert_array_equal(values(got[1]), expected[1])


@pytest.mark.parametrize("shape", [s for s in SHAPES if 0 not in s])
def test_setitem_matches_numpy(shape):
    rng = random.Random(1000 + (hash(shape) & 0xFFFF))
    for _ in range(120):
        numbers, array = build(shape)
        key = random_key(rng, len(shape), shape)
        try:
            target_shape = np.shape(numbers[key])
        except IndexError:
            target_shape = ()
        choice = rng.random()
        if choice < 0.3:
            source = float(rng.randint(-5, 5))
            poly_value = source
        else:
            # A source of the target's trailing shape, sometimes with length-1 axes or the wrong length.
            dims = [n if rng.random() < 0.8 else rng.choice([1, n + 1]) for n in target_shape]
            dims = dims[rng.randint(0, len(dims)):] if dims else []
            source = np.arange(100, 100 + math.prod(dims), dtype=float).reshape(dims)
            poly_value = source.tolist() if choice < 0.65 and source.size else source
        expected = outcome(lambda: numbers.__setitem__(key, source))
        got = outcome(lambda: array.__setitem__(key, poly_value))
        if expected[0] is ValueError and "broadcast" in expected[1]:
            assert got[0] is ValueError and "could not broadcast input array from shape" in got[1], key
        elif got[0] is ValueError and "not-Poly" in got[1]:
            # numpy refuses a sequence for a single element too, or accepts a one-element array.
            assert np.ndim(numbers[key]) == 0 and np.ndim(source) > 0, key
            continue
        else:
            assert got[0] == expected[0], (shape, key, got, expected)
            if expected[0] not in ("ok", ValueError):
                assert got[1] == expected[1]
        np.testing.assert_array_equal(values(array), numbers)


def test_element_reference_writes_through_and_keeps_array_alive():
    _, array = build((2, 3))
    element = array[0, 0]
    element += Y
    assert str(array[0, 0]) == "x + y"
    del array
    assert str(element) == "x + y"


def test_views_share_the_buffer_and_keep_the_parent_alive():
    numbers, array = build((3, 4))
    view = array[::-1, 1::2]
    view[0, 0] = 7
    numbers[::-1, 1::2][0, 0] = 7
    np.testing.assert_array_equal(values(array), numbers)
    nested = build((4, 5))[1][1:, ::-2][::-1]
    assert shape_of(nested) == (3, 3)
    assert value(nested[0, 0]) == 20.0
    transposed_temporary = build((2, 2))[1][None][0, :, 1]
    assert values(transposed_temporary).tolist() == [2.0, 4.0]


@pytest.mark.parametrize(
    "shape, key, error, message",
    [
        ((), 0, IndexError, "too many indices for array: array is 0-dimensional, but 1 were indexed"),
        ((), slice(None), IndexError, "too many indices for array: array is 0-dimensional, but 1 were indexed"),
        ((3,), -4, IndexError, "index -4 is out of bounds for axis 0 with size 3"),
        ((2, 3), (Ellipsis, 5), IndexError, "index 5 is out of bounds for axis 1 with size 3"),
        ((3,), (None, 5), IndexError, "index 5 is out of bounds for axis 0 with size 3"),
        ((3,), (0, Ellipsis, 0, Ellipsis), IndexError, "an index can only have a single ellipsis ('...')"),
        ((2, 3), (0, 0, 0), IndexError, "too many indices for array: array is 2-dimensional, but 3 were indexed"),
        ((2, 3), (0, [1]), IndexError,
         "only integers, slices (`:`), ellipsis (`...`), numpy.newaxis (`None`) and integer or boolean arrays are "
         "valid indices"),
        ((3,), slice(0, 2**70), TypeError, "slice indices must be integers or None or have an __index__ method"),
        ((3,), slice(0.5, 2), TypeError, "slice indices must be integers or None or have an __index__ method"),
        ((3,), slice(None, None, 0), ValueError, "slice step cannot be zero"),
    ],
)
def test_index_errors(shape, key, error, message):
    _, array = build(shape)
    with pytest.raises(error) as raised:
        array[key]
    assert str(raised.value) == message
    with pytest.raises(error) as raised:
        array[key] = 1
    assert str(raised.value) == message


@pytest.mark.parametrize("key", [1.0, [0, 1], np.array([0]), 2**70, "x"])
def test_keys_of_no_accepted_kind_are_type_errors(key):
    _, array = build((3,))
    with pytest.raises(TypeError):
        array[key]


def test_integer_like_keys():
    _, array = build((3,))
    assert value(array[True]) == 2.0
    assert value(array[np.int64(-1)]) == 3.0
    assert value(array[(np.uint8(0),)]) == 1.0


def test_zero_dimensional_keys():
    _, array = build(())
    assert value(array[()]) == 1.0
    assert isinstance(array[...], kestrum.PolyArray) and shape_of(array[...]) == ()
    assert shape_of(array[None]) == (1,)
    assert kestrum.newaxis is None
    array[...] = 4
    assert value(array[()]) == 4.0
    array[()] = X
    assert str(array[()]) == "x"


def test_whole_array_keys_give_views():
    _, array = build((2, 3))
    for key in [(), Ellipsis, slice(None)]:
        view = array[key]
        assert isinstance(view, kestrum.PolyArray) and shape_of(view) == (2, 3)


def test_view_strides_are_zero_on_length_one_axes():
    # A view of a length-1 axis iterates and prints the same whatever the parent's stride was.
    _, array = build((4, 3))
    view = array[1:2, ::-1]
    assert shape_of(view) == (1, 3)
    assert str(view) == "[[6 x, 5 x, 4 x]]"
    assert [values(row).tolist() for row in view] == [[6.0, 5.0, 4.0]]


def test_element_assignment_keeps_or_drops_terms():
    array = kestrum.PolyArray([X, Y, X + Y])
    array[0] = 5
    assert str(array[0]) == "5"
    array[1] = 0
    assert array[1].as_dict() == {}
    array[2:3] = 5
    assert str(array) == "[5, 0, 5]"
    array[0] = np.float64(3)
    array[1] = np.array(2)
    assert str(array) == "[3, 2, 5]"


@pytest.mark.parametrize("value_", [[1], np.array([1, 2]), kestrum.PolyArray([X])])
def test_element_assignment_refuses_arrays(value_):
    array = kestrum.PolyArray([X, Y])
    with pytest.raises(ValueError, match=r"^setting an array element with a not-Poly object\.$"):
        array[0] = value_
    assert str(array) == "[x, y]"


def test_element_assignment_of_a_one_constant_array_is_a_number():
    array = kestrum.PolyArray([X, Y])
    array[0] = kestrum.PolyArray([[2.5]])
    assert str(array) == "[2.5,   y]"


@pytest.mark.parametrize(
    "shape, key, source, message",
    [
        ((2, 3), slice(None), [1, 2], "could not broadcast input array from shape (2) into shape (2, 3)"),
        ((2, 3), 0, [[1, 2, 3]], "could not broadcast input array from shape (1, 3) into shape (3)"),
        ((2, 3), (0, slice(0, 0)), [1], None),
        ((3,), slice(None), np.zeros((2, 2)), "could not broadcast input array from shape (2, 2) into shape (3)"),
    ],
)
def test_broadcast_errors_leave_the_array_unchanged(shape, key, source, message):
    numbers, array = build(shape)
    if message is None:
        array[key] = source
    else:
        with pytest.raises(ValueError) as raised:
            array[key] = source
        assert str(raised.value) == message
    np.testing.assert_array_equal(values(array), numbers)


def test_assignment_reads_the_whole_source_first():
    array = kestrum.PolyArray([X, Y, X + Y])
    array[1:] = array[:-1]
    assert str(array) == "[x, x, y]"
    numbers, array = build((3, 3))
    array[:, ::-1] = array
    numbers[:, ::-1] = numbers.copy()
    np.testing.assert_array_equal(values(array), numbers)


def test_assignment_values_of_every_kind():
    array = kestrum.PolyArray([[X, Y, X], [Y, X, Y]])
    array[:, 0] = [1, 2]
    array[0, 1:] = Y * 3
    array[1, 1:] = np.array([True, False])
    assert str(array) == "[[  1, 3 y, 3 y],\n [  2,   1,   0]]"
    array[:] = True
    assert str(array) == "[[1, 1, 1],\n [1, 1, 1]]"
    array[:] = "7"
    assert str(array[1, 2]) == "7"
    array[:] = kestrum.PolyArray([[X], [Y]])
    assert str(array) == "[[x, x, x],\n [y, y, y]]"
    array[0, :0] = []
    array[:0] = 3
    assert str(array) == "[[x, x, x],\n [y, y, y]]"


@pytest.mark.parametrize("value_", [(1, 2), {1: 2}, object()])
def test_assignment_values_of_no_accepted_kind(value_):
    array = kestrum.PolyArray([X, Y])
    with pytest.raises(TypeError):
        array[:] = value_


def test_assignment_of_none():
    array = kestrum.PolyArray([X, Y])
    with pytest.raises(ValueError, match="^setting an array element with a not-Poly object.$"):
        array[0] = None
    with pytest.raises(ValueError, match="^incompatible with tensor of vectorized types or not cpu types$"):
        array[:] = None


def test_assigned_constants_on_views_have_no_allocator():
    other = kestrum.VariableGenerator().scalar("Binary", name="z")
    array = kestrum.PolyArray([X, Y])
    array[:] = 2
    # A constant without allocator combines with polynomials of any generator.
    assert str(array[0] + other) == "z + 2"
    array = kestrum.PolyArray([X, Y])
    array[0] = 2
    with pytest.raises(ValueError):
        array[0] + other
