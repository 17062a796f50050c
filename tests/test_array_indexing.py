"""Indexing and item assignment of PolyArray, with numpy as the oracle: the
same array is built of numbers and of polynomials (element i is i * x), and
every key must select the same shape and the same values."""

import math
import random
import re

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
        ((3,), slice("1", 2), TypeError, "slice indices must be integers or None or have an __index__ method"),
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


@pytest.mark.parametrize("key", [[0, 1], np.array([0]), np.array([True, False, True])])
def test_advanced_index_keys_are_type_errors(key):
    _, array = build((3,))
    with pytest.raises(TypeError):
        array[key]


def test_integer_like_keys():
    _, array = build((3,))
    assert value(array[np.int64(-1)]) == 3.0
    assert value(array[(np.uint8(0),)]) == 1.0
    assert value(array[np.array(1)]) == 2.0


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
    # A numeric string is no number.
    with pytest.raises(TypeError):
        array[:] = "7"
    assert str(array) == "[[1, 1, 1],\n [1, 1, 1]]"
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


# --------------------------------------------- hostile keys, with numpy as the oracle


class Index:
    """An integer only through __index__."""

    def __init__(self, number):
        self.number = number

    def __index__(self):
        return self.number

    def __repr__(self):
        return f"Index({self.number})"


class RaisingIndex:
    def __index__(self):
        raise ValueError("no index today")

    def __repr__(self):
        return "RaisingIndex()"


class IntOnly:
    """int() takes it; an index must not."""

    def __int__(self):
        return 1

    def __repr__(self):
        return "IntOnly()"


BIG = 2**63 - 1
EXTREME_SLICES = [
    slice(None, None, BIG), slice(None, None, -BIG - 1), slice(None, None, 2**63), slice(None, None, -(2**70)),
    slice(BIG, None, -1), slice(-BIG - 1, None), slice(-BIG - 1, BIG, 2**62), slice(2**70, -(2**70), -1),
    slice(-(2**70), 2**70, 3), slice(0, 2**70), slice(1, None, -BIG), slice(None, -BIG - 1, -BIG),
    slice(np.int64(-(2**63)), None, np.int64(BIG)), slice(None, None, np.int64(-(2**63))),
    slice(Index(2**80), None), slice(Index(-(2**80)), Index(2**80), Index(-BIG)), slice(True, None, 2),
    slice(None, None, 0), slice(1.5, None, 0), slice("1", None), slice(None, 1.5), slice(RaisingIndex(), None),
    slice(None, None, IntOnly()),
]
HOSTILE_ITEMS = [
    BIG, -BIG - 1, np.int64(-(2**63)), np.int64(BIG), np.uint64(2**63), 2**63, 2**64 - 1, 2**64, -(2**63) - 1,
    Index(1), Index(-1), Index(2**80), RaisingIndex(), IntOnly(), np.array(1), np.int8(-1), "1", b"1", 1.0,
    np.float64(1.0), np.float32(1.0), 1j, object(), True, False, np.True_, np.False_, np.array(True),
    np.array(False),
]
BOOLEAN_KEYS = [
    (0, True), (True, 0), (True, True), (True, False), (None, True), (True, Ellipsis), (Ellipsis, True),
    (True, Ellipsis, True), (slice(None), True), (0, None, True), (True, None, 0), (True, slice(None), 0),
    (slice(None), 0, True), (0, slice(None), True), (slice(None), True, slice(None), 0), (0, Ellipsis, True),
    (slice(None), 0, Ellipsis, True, 1), (0, True, Ellipsis, 1), (np.True_, np.False_), (False, 5), (True, 0, 0, 0),
    (np.array(True), slice(None, None, -1)), (slice(None, None, BIG), False), (Ellipsis, True, 0, 1, 2),
]
HOSTILE_KEYS = (
    EXTREME_SLICES
    + [(s, s) for s in EXTREME_SLICES[:12]]
    + [(None, s, Ellipsis) for s in EXTREME_SLICES[:12]]
    + HOSTILE_ITEMS
    + [(item,) for item in HOSTILE_ITEMS]
    + [(slice(None), item) for item in HOSTILE_ITEMS]
    + [(item, Ellipsis, None) for item in HOSTILE_ITEMS]
    + BOOLEAN_KEYS
)


def hostile_outcome(function):
    try:
        return "ok", function()
    except (IndexError, TypeError, ValueError, OverflowError) as error:
        return type(error), str(error)


def check_get(numbers, array, key):
    """array[key] selects what numbers[key] selects, or fails as it does; returns both results."""
    expected = hostile_outcome(lambda: numbers[key])
    got = hostile_outcome(lambda: array[key])
    assert got[0] == expected[0], (numbers.shape, key, got, expected)
    if expected[0] != "ok":
        # numpy words the IndexError of an __index__ object on a 0-d array unlike that of an int.
        if not (numbers.ndim == 0 and expected[0] is IndexError):
            assert got[1] == expected[1], (numbers.shape, key)
        return None
    if isinstance(got[1], kestrum.Poly):
        assert np.ndim(expected[1]) == 0, key
        assert value(got[1]) == float(expected[1])
        return None
    assert shape_of(got[1]) == np.shape(expected[1]), (numbers.shape, key)
    np.testing.assert_array_equal(values(got[1]), expected[1])
    return got[1], expected[1]


def check_writes_through_result(numbers, array, results):
    """Writing into a selection changes the parent exactly where numpy's does: views write through,
    copies (boolean keys) do not."""
    got, expected = results
    if not isinstance(expected, np.ndarray):
        return
    got.fill(-5)
    expected.fill(-5)
    np.testing.assert_array_equal(values(array), numbers)
    if expected.size:
        last = tuple(n - 1 for n in expected.shape)
        got[last] = -6
        expected[last] = -6
        np.testing.assert_array_equal(values(array), numbers)
    outside = (len(expected), ) if expected.ndim else (0,)
    assert hostile_outcome(lambda: got.__setitem__(outside, 1))[0] == hostile_outcome(
        lambda: expected.__setitem__(outside, 1))[0]
    np.testing.assert_array_equal(values(array), numbers)


@pytest.mark.parametrize("key", HOSTILE_KEYS, ids=lambda key: re.sub(r" at 0x[0-9a-f]+", "", repr(key)))
def test_hostile_keys_match_numpy(key):
    for shape in [(), (3,), (2, 3), (2, 3, 4)]:
        numbers, array = build(shape)
        results = check_get(numbers, array, key)
        if results is not None:
            check_writes_through_result(numbers, array, results)
        numbers, array = build(shape)
        expected = hostile_outcome(lambda: numbers.__setitem__(key, -1))
        got = hostile_outcome(lambda: array.__setitem__(key, -1))
        assert got[0] == expected[0], (shape, key, got, expected)
        if expected[0] != "ok" and not (shape == () and expected[0] is IndexError):
            assert got[1] == expected[1]
        np.testing.assert_array_equal(values(array), numbers)


def extreme_slice(rng):
    def part():
        return rng.choice([None, 0, 1, -1, 2, -3, 2**62, -(2**62), BIG, -BIG - 1, 2**63, -(2**70), 2**70])

    return slice(part(), part(), rng.choice([None, 1, -1, 2, -2, 2**62, -(2**62), BIG, -BIG - 1, 2**70, -(2**70)]))


@pytest.mark.parametrize("shape", SHAPES)
def test_slices_with_extreme_parts_match_numpy(shape):
    rng = random.Random(7 + (hash(shape) & 0xFFFF))
    for _ in range(60):
        items = [extreme_slice(rng) for _ in range(rng.randint(1, max(1, len(shape))))]
        if rng.random() < 0.3:
            items.insert(rng.randint(0, len(items)), rng.choice([None, Ellipsis, True]))
        key = items[0] if len(items) == 1 else tuple(items)
        numbers, array = build(shape)
        results = check_get(numbers, array, key)
        if results is not None:
            check_writes_through_result(numbers, array, results)
        numbers, array = build(shape)
        target = np.shape(results[1]) if results is not None else ()
        source = np.arange(50, 50 + (target[-1] if target else 1), dtype=float)
        expected = hostile_outcome(lambda: numbers.__setitem__(key, source))
        got = hostile_outcome(lambda: array.__setitem__(key, source.tolist() if target else source[0]))
        assert (got[0] == "ok") == (expected[0] == "ok"), (shape, key, got, expected)
        np.testing.assert_array_equal(values(array), numbers)


def test_boolean_keys_select_copies_and_assign_through():
    numbers, array = build((2, 3))
    copy = array[True]
    copy[0, 0, 0] = 99
    assert value(array[0, 0]) == 1.0
    array[0, True] = [7, 8, 9]
    numbers[0, True] = [7, 8, 9]
    np.testing.assert_array_equal(values(array), numbers)
    array[False] = [1, 2, 3]
    numbers[False] = [1, 2, 3]
    np.testing.assert_array_equal(values(array), numbers)
    with pytest.raises(ValueError, match=r"^could not broadcast input array from shape \(2\) into shape \(0, 2, 3\)$"):
        array[False] = [1, 2]
    np.testing.assert_array_equal(values(array), numbers)


class Reshaping:
    """An index whose conversion gives the indexed array another shape."""

    def __init__(self, target, shape, number):
        self.target, self.shape, self.number = target, shape, number

    def __index__(self):
        self.target.shape = self.shape
        return self.number


# numpy itself reads outside its buffer here, so the expectations are written out: the key counts
# against the shape the array has once the key is read.
@pytest.mark.parametrize(
    "make_key, selected",
    [
        (lambda a: (Reshaping(a, (3, 2), 2), 1), [6.0]),
        (lambda a: (1, Reshaping(a, (6,), 0)), IndexError),
        (lambda a: (slice(Reshaping(a, (6,), 4), None), Ellipsis), [5.0, 6.0]),
        (lambda a: (slice(None), slice(None, Reshaping(a, (1, 6), 5))), [1.0, 2.0, 3.0, 4.0, 5.0]),
        (lambda a: (slice(None, None, Reshaping(a, (6, 1), 2**63 - 1)), 0), [1.0]),
    ],
)
def test_keys_are_checked_against_the_shape_their_conversion_leaves(make_key, selected):
    _, array = build((2, 3))
    if selected is IndexError:
        with pytest.raises(IndexError, match="^too many indices for array"):
            array[make_key(array)]
        with pytest.raises(IndexError, match="^too many indices for array"):
            array[make_key(array)] = -1
        assert values(array).tolist() == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
        return
    got = array[make_key(array)]
    assert (values(got) if isinstance(got, kestrum.PolyArray) else np.array(value(got))).ravel().tolist() == selected
    array[make_key(array)] = -1
    assert sorted(set(range(1, 7)) - set(values(array).ravel().tolist())) == selected


def test_assigned_list_whose_conversion_reshapes_the_array():
    _, array = build((2, 3))

    class Flattening:
        def __float__(self):
            array.shape = (6,)
            return 5.0

    # Checked again after the conversion: row 0 is now one element, which takes no list.
    with pytest.raises(ValueError, match=r"^setting an array element with a not-Poly object\.$"):
        array[0] = [Flattening(), 1, 2]
    assert values(array).tolist() == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    array.shape = (2, 3)
    with pytest.raises(IndexError, match="^too many indices for array: array is 1-dimensional, but 2 were indexed$"):
        array[:, 0] = [Flattening(), 7]
    assert values(array).tolist() == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]


def random_view_step(rng, shape):
    """One view-making step that numpy and PolyArray share, as a function of the array."""
    ndim = len(shape)
    kind = rng.random()
    if kind < 0.5 and ndim:
        items = [extreme_slice(rng) if rng.random() < 0.5 else slice(None, None, rng.choice([1, -1, 2, -3]))
                 for _ in range(rng.randint(1, ndim))]
        if rng.random() < 0.3:
            items.insert(rng.randint(0, len(items)), None)
        return lambda a: a[tuple(items)]
    if kind < 0.6 and ndim > 1 and shape[0]:
        return lambda a: a[-1]
    if kind < 0.7:
        return lambda a: a[None, ...]
    if kind < 0.8:
        return lambda a: a.T
    if kind < 0.9 and ndim > 1:
        i, j = rng.sample(range(-ndim, ndim), 2)
        return lambda a: a.swapaxes(i, j)
    permutation = list(range(ndim))
    rng.shuffle(permutation)
    return lambda a: a.transpose(*permutation)


@pytest.mark.parametrize("seed", range(12))
def test_random_chains_of_views_write_where_numpy_does(seed):
    """Views of views with extreme steps, then writes through them and diagonals of them."""
    rng = random.Random(seed)
    numbers, array = build(rng.choice([(4,), (3, 4), (2, 3, 4), (2, 1, 3, 2)]))
    for _ in range(40):
        view_numbers, view = numbers, array
        for _ in range(rng.randint(1, 4)):
            if view_numbers.ndim > 4:
                break
            step = random_view_step(rng, view_numbers.shape)
            view_numbers, view = step(view_numbers), step(view)
            assert shape_of(view) == view_numbers.shape
        if view_numbers.size:
            last = tuple(rng.randrange(n) for n in view_numbers.shape)
            view[last] = seed
            view_numbers[last] = seed
        if view_numbers.ndim >= 2:
            offset = rng.choice([0, 1, -1, 2**31 - 1, -(2**31)])
            axes = rng.sample(range(view_numbers.ndim), 2)
            # numpy's own diagonal goes wrong at offset -2**31; past the array every offset selects nothing.
            bound = max(view_numbers.shape) + 1
            expected = view_numbers.diagonal(min(max(offset, -bound), bound), *axes)
            np.testing.assert_array_equal(values(view.diagonal(offset, *axes)), expected)
        mark = -rng.randint(1, 9)
        view.fill(mark)
        view_numbers.fill(mark)
        np.testing.assert_array_equal(values(array), numbers)
