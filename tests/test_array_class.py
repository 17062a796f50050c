"""PolyArray as a Python class: construction from polynomials, nested lists
and numpy arrays, scalar conversions, power and complement, iteration,
copies and length, and the class's typing surface."""

import copy
import operator
import typing

import numpy as np
import pytest

import kestrum

GEN = kestrum.VariableGenerator()
X = GEN.scalar("Binary", name="x")
Y = GEN.scalar("Binary", name="y")
Z = GEN.scalar("Binary", name="z")


def shape_of(array):
    return tuple(array.shape)


def texts(array):
    """Element texts in row-major order, read by full integer indices."""
    return [str(array[index]) for index in np.ndindex(*shape_of(array))]


def constants(array):
    return [array[index].as_dict().get((), 0.0) for index in np.ndindex(*shape_of(array))]


# Construction


def test_from_poly_is_a_zero_dimensional_copy():
    p = X + 1
    array = kestrum.PolyArray(p)
    assert shape_of(array) == () and array.size == 1 and array.ndim == 0
    assert str(array[()]) == "x + 1"
    array[()] += Y
    assert str(p) == "x + 1"


@pytest.mark.parametrize("argument", [(1, 2), 3, 2.5, None, "ab"])
def test_other_arguments_are_type_errors(argument):
    with pytest.raises(TypeError):
        kestrum.PolyArray(argument)


def test_an_array_argument_is_a_type_error():
    with pytest.raises(TypeError):
        kestrum.PolyArray(kestrum.PolyArray([X]))


@pytest.mark.parametrize(
    "source, shape",
    [
        ([], (0,)),
        ([[], []], (2, 0)),
        ([[[]]], (1, 1, 0)),
        ([[1, 2], [3, 4]], (2, 2)),
        ([(1, 2), (3, 4)], (2, 2)),
        ([range(2), range(2)], (2, 2)),
        ([iter([1, 2]), iter([3, 4])], (2, 2)),
        ([np.array([1, 2])], (1, 2)),
        ([[[1]], [[2]]], (2, 1, 1)),
    ],
)
def test_nested_lists_give_numpy_shapes(source, shape):
    array = kestrum.PolyArray(source)
    assert shape_of(array) == shape
    # numpy reads the same (re-iterable) nesting the same way.
    if not any(isinstance(item, type(iter([]))) for item in source):
        assert np.array(source).shape == shape


def test_nested_values_in_row_major_order():
    array = kestrum.PolyArray([[1, X], [Y + 2, 4.5]])
    assert texts(array) == ["1", "x", "y + 2", "4.5"]


@pytest.mark.parametrize("source", [[[1], 2], [1, [2]], [[1, 2], [3]], [[[1]], [2]], [[], [1]]])
def test_irregular_nesting(source):
    with pytest.raises(ValueError, match="^The requested array has an inhomogeneous shape$"):
        kestrum.PolyArray(source)
    with pytest.raises(ValueError):  # numpy agrees
        np.array(source, dtype=float)


@pytest.mark.parametrize(
    "element, text",
    [("x", "x"), ({1: 2}, "{1: 2}"), (10**400, str(10**400)), ("1.5", "1.5")],
)
def test_elements_that_do_not_convert(element, text):
    with pytest.raises(TypeError) as raised:
        kestrum.PolyArray([1, element])
    assert str(raised.value) == f"cannot cast an element of sequence from {text} to Poly"


def test_variable_elements_do_not_convert():
    variable = X.as_variable()
    assert isinstance(variable, kestrum.Variable)
    with pytest.raises(TypeError):
        kestrum.PolyArray([variable])


def test_the_cast_error_comes_before_the_shape_error():
    with pytest.raises(TypeError):
        kestrum.PolyArray([[1, 2], ["x"], [3]])


def test_none_element_matches_no_overload():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        kestrum.PolyArray([X, None])


@pytest.mark.parametrize(
    "element, constant",
    [(True, 1.0), (False, 0.0), (1e-11, 0.0), (np.float32(0.5), 0.5),
     (np.int8(-3), -3.0), (np.array(7), 7.0), (2**62, float(2**62))],
)
def test_number_elements(element, constant):
    assert constants(kestrum.PolyArray([element])) == [constant]


def test_text_is_no_number():
    # A numeric string is no number (as numpy's arithmetic has it); bytes stay a sequence of byte values.
    with pytest.raises(TypeError, match="^cannot cast an element of sequence from 12 to Poly$"):
        kestrum.PolyArray(["12"])
    assert constants(kestrum.PolyArray([b"12"])) == [49.0, 50.0]


def test_nan_and_bytes_elements():
    array = kestrum.PolyArray([float("nan")])
    assert np.isnan(constants(array)[0])
    assert constants(kestrum.PolyArray([b"ab"])) == [97.0, 98.0]


def test_elements_of_different_generators_sit_side_by_side():
    other = kestrum.VariableGenerator().scalar("Binary", name="w")
    assert texts(kestrum.PolyArray([X, other])) == ["x", "w"]


# numpy arrays

DTYPES = [np.int64, np.int32, np.int16, np.int8, np.uint64, np.uint32, np.uint16, np.uint8, np.bool_, np.float64,
          np.float32]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", [(), (0,), (3,), (2, 3), (1, 4, 1), (0, 3), (2, 1, 2, 2)])
def test_numpy_arrays_of_every_element_type(dtype, shape):
    source = (np.arange(int(np.prod(shape))) % 7).reshape(shape).astype(dtype)
    array = kestrum.PolyArray(source)
    assert shape_of(array) == shape
    assert constants(array) == [float(v) for v in source.reshape(-1)]


@pytest.mark.parametrize(
    "make",
    [lambda a: a[::-1], lambda a: a.T, lambda a: a[:, ::2], lambda a: a[1:, ::-3], lambda a: np.broadcast_to(a[0], (3, 6))],
)
def test_numpy_views_in_their_own_order(make):
    view = make(np.arange(24, dtype=np.int32).reshape(4, 6))
    array = kestrum.PolyArray(view)
    assert shape_of(array) == view.shape
    assert constants(array) == [float(v) for v in view.reshape(-1)]


def test_numpy_values_become_constants():
    array = kestrum.PolyArray(np.array([1e-11, -0.0, 2e-10, np.nan, np.inf]))
    assert [str(array[i]) for i in range(5)] == ["0", "0", "2e-10", "nan", "inf"]
    assert array[0].as_dict() == {} and array[1].as_dict() == {}
    assert constants(kestrum.PolyArray(np.array([True, False]))) == [1.0, 0.0]
    assert constants(kestrum.PolyArray(np.array([0, 2, 1], dtype=np.uint8).view(np.bool_))) == [0.0, 1.0, 1.0]
    assert constants(kestrum.PolyArray(np.array([2**64 - 1], dtype=np.uint64))) == [2.0**64]
    assert constants(kestrum.PolyArray(np.array([-(2**63)], dtype=np.int64))) == [-(2.0**63)]
    assert constants(kestrum.PolyArray(np.array([-1, 127], dtype=np.int8))) == [-1.0, 127.0]
    assert constants(kestrum.PolyArray(np.array([255], dtype=np.uint8))) == [255.0]


@pytest.mark.parametrize(
    "source, message",
    [
        (np.zeros(2, dtype=np.float16), "incompatible with float16 tensor"),
        (np.zeros(2, dtype=np.complex128), "incompatible with dtype code 5 tensor"),
    ],
)
def test_unsupported_numpy_element_types(source, message):
    with pytest.raises(ValueError) as raised:
        kestrum.PolyArray(source)
    assert str(raised.value) == message


def test_numpy_array_shares_nothing():
    source = np.array([1.0, 2.0])
    array = kestrum.PolyArray(source)
    source[0] = 5
    assert constants(array) == [1.0, 2.0]


# Scalar conversions, power and complement


def test_conversions_of_one_constant():
    array = kestrum.PolyArray(np.array(3.7))
    assert int(array) == 3 and float(array) == 3.7
    with pytest.raises(TypeError):  # an index is never truncated
        operator.index(array)
    assert operator.index(kestrum.PolyArray(np.array(3.0))) == 3
    with pytest.raises(ValueError):
        bool(array)
    assert int(kestrum.PolyArray(np.array(-2.7))) == -2


def test_int_is_exact_beyond_32_bits():
    assert int(kestrum.PolyArray([3e12])) == 3_000_000_000_000
    assert operator.index(kestrum.PolyArray([[-2.0**40]])) == -(2**40)
    assert int(kestrum.PolyArray([1e20])) == int(1e20)
    # Like int() of a float: no wrapped value for NaN or infinity.
    with pytest.raises(ValueError):
        int(kestrum.PolyArray([float("nan")]))
    with pytest.raises(OverflowError):
        int(kestrum.PolyArray([float("-inf")]))
    with pytest.raises(TypeError):
        operator.index(kestrum.PolyArray([float("-inf")]))


@pytest.mark.parametrize("value, truth", [(1.0, True), (0.0, False), (1.00000000005, True)])
def test_truth_of_one_element(value, truth):
    assert bool(kestrum.PolyArray(np.full((1, 1, 1), value))) is truth


@pytest.mark.parametrize("value", [2.0, -1.0, 0.5])
def test_no_truth_for_other_constants(value):
    with pytest.raises(ValueError, match="^only size-1 arrays with constants of 0 or 1 can be converted to bool$"):
        bool(kestrum.PolyArray([value]))


def test_zero_element_converts_to_zero():
    array = kestrum.PolyArray(np.zeros((1, 1, 1)))
    assert int(array) == 0 and float(array) == 0.0


def test_non_constant_single_element():
    array = kestrum.PolyArray([X])
    for convert in (int, float, operator.index):
        with pytest.raises(RuntimeError) as raised:
            convert(array)
        assert str(raised.value) == "bad cast"
    with pytest.raises(ValueError):
        bool(array)


@pytest.mark.parametrize("source", [[1.0, 2.0], []])
def test_conversions_need_one_element(source):
    array = kestrum.PolyArray(source)
    message = "^only size-1 arrays with constants can be converted to Python scalars$"
    with pytest.raises(TypeError, match=message):
        operator.index(array)
    with pytest.raises(ValueError, match=message):
        int(array)
    with pytest.raises(ValueError, match=message):
        float(array)
    with pytest.raises(ValueError):
        bool(array)
    # numpy draws the same line for the number of elements.
    with pytest.raises(TypeError):
        operator.index(np.array(source))


def test_power_zero_gives_constants_without_allocator():
    array = kestrum.PolyArray([X, 0, Y * 2]) ** 0
    assert texts(array) == ["1", "1", "1"]
    other = kestrum.VariableGenerator().scalar("Binary", name="w")
    assert str(array[0] + other) == "w + 1"


def test_power_follows_the_variable_kinds():
    generator = kestrum.VariableGenerator()
    s = generator.scalar("Ising", name="s")
    n = generator.scalar("Integer", name="n", bounds=(0, 3))
    b = generator.scalar("Binary", name="b")
    array = kestrum.PolyArray([b, s, n, b + s])
    assert texts(array**3) == ["b", "s", "n^3", texts(kestrum.PolyArray([(b + s) * (b + s) * (b + s)]))[0]]
    assert texts(array**2)[:3] == ["b", "1", "n^2"]
    copy_ = array**1
    copy_[0] += 1
    assert str(array[0]) == "b"


def test_power_errors():
    array = kestrum.PolyArray([X, Y])
    with pytest.raises(ValueError, match="^exponent value must be greater than or equal to 0$"):
        array**-1
    with pytest.raises(ValueError):
        array **= -1
    assert texts(array) == ["x", "y"]
    for exponent in (2.0, "a", 2**31):
        with pytest.raises(TypeError):
            array**exponent


def test_array_power_is_the_power_of_every_element():
    generator = kestrum.VariableGenerator()
    n = generator.array("Integer", 2, bounds=(-2, 3))
    s = generator.scalar("Ising")
    array = kestrum.PolyArray([[n[0] + n[1], n[0] - 1], [2 * s + n[1], 0.5 * n[0] * s]])[:, ::-1]
    for exponent in [2, 3, 5, 8, 13]:
        power = array**exponent
        assert [list(power[index].as_dict().items()) for index in np.ndindex(2, 2)] == [
            list((array[index] ** exponent).as_dict().items()) for index in np.ndindex(2, 2)]
    assert texts(array ** np.int64(3)) == texts(array**3)


@pytest.mark.parametrize(
    "make, exponent, message",
    [
        (lambda g: [g.scalar("Binary", name="b"), g.scalar("Integer", name="n", bounds=(0, 3))], 2**31 - 1,
         "n ** 2147483647 is too large: a term would hold up to 2147483647 variable factors, more than 16777216"),
        # Each power alone fits; together they would take more than the limit.
        (lambda g: [g.scalar("Integer", bounds=(0, 3)) + g.scalar("Integer", bounds=(0, 3)) for _ in range(9)],
         12000, "the powers ** 12000 of 8 polynomials would take up to 4.3 GiB, more than 4 GiB"),
    ],
)
def test_array_powers_too_large_are_refused_before_any_element_changes(make, exponent, message):
    array = kestrum.PolyArray(make(kestrum.VariableGenerator()))
    before = texts(array)
    with pytest.raises(OverflowError) as info:
        array**exponent
    assert str(info.value) == message
    with pytest.raises(OverflowError):
        array **= exponent
    assert texts(array) == before


def test_array_powers_of_binary_and_ising_with_huge_exponents():
    generator = kestrum.VariableGenerator()
    b, s = generator.scalar("Binary", name="b"), generator.scalar("Ising", name="s")
    array = kestrum.PolyArray([b, s, 0.5 * b + 0.5 * s])
    assert texts(array ** (2**31 - 1))[:2] == ["b", "s"]
    assert texts(array ** (2**31 - 2))[:2] == ["b", "1"]
    for call in (lambda: pow(array, 2, 3), lambda: 2**array):
        with pytest.raises(TypeError):
            call()


def test_in_place_power_on_a_view_and_identity():
    generator = kestrum.VariableGenerator()
    n = generator.array("Integer", (2, 2), bounds=(0, 5))
    names = texts(n)
    row = n[0]
    row **= 2
    assert texts(n) == [names[0] + "^2", names[1] + "^2", names[2], names[3]]
    before = id(n)
    n **= 1
    assert id(n) == before


def test_complement():
    array = kestrum.PolyArray([X, 1, 0])
    inverted = ~array
    assert texts(inverted) == ["- x + 1", "0", "1"]
    assert texts(~inverted) == ["x", "1", "0"]
    assert texts(array) == ["x", "1", "0"]


def test_power_and_complement_of_a_transposed_view():
    array = kestrum.PolyArray([[X, Y, Z], [1, 2, 3]])[:, ::-1]
    assert texts(~array) == ["- z + 1", "- y + 1", "- x + 1", "-2", "-1", "0"]
    assert texts(array**2) == ["z", "y", "x", "9", "4", "1"]


# Iteration, length and copies


def test_iterating_one_dimension_yields_live_elements():
    array = kestrum.PolyArray([X, Y, Z])
    items = list(array)
    assert [str(item) for item in items] == ["x", "y", "z"]
    items[0] += 1
    assert str(array[0]) == "x + 1"
    assert len(array) == 3


def test_iterating_zero_dimensions():
    array = kestrum.PolyArray(X)
    assert [str(item) for item in array] == ["x"]
    assert len(array) == 0


@pytest.mark.parametrize("shape", [(3, 2), (2, 3, 4), (0, 3), (2, 0), (0,), (1, 5), (4, 1, 2)])
def test_iteration_matches_numpy(shape):
    numbers = np.arange(int(np.prod(shape)), dtype=float).reshape(shape)
    array = kestrum.PolyArray(numbers)
    items = list(array)
    expected = list(numbers)
    assert len(items) == len(expected) == len(array)
    for item, row in zip(items, expected):
        if np.ndim(row) == 0:
            assert constants(kestrum.PolyArray([item])) == [float(row)]
        else:
            assert shape_of(item) == row.shape
            assert constants(item) == list(row.reshape(-1))


def test_rows_are_views():
    array = kestrum.PolyArray(np.zeros((3, 2)))
    rows = list(array)
    rows[1][0] = X
    assert str(array[1, 0]) == "x"


def test_iterating_a_strided_view():
    numbers = np.arange(12).reshape(3, 4)
    view = kestrum.PolyArray(numbers)[::-2, None, 1::2]
    assert [constants(item) for item in view] == [list(map(float, row.reshape(-1))) for row in numbers[::-2, None, 1::2]]


def test_items_keep_the_array_alive():
    item = next(iter(kestrum.PolyArray([[X, Y]]) ** 1))
    assert shape_of(item) == (2,)
    element = next(iter(kestrum.PolyArray([X + Y]) ** 1))
    assert str(element) == "x + y"


def test_iterator_protocol():
    array = kestrum.PolyArray([X])
    iterator = iter(array)
    assert iter(iterator) is iterator
    assert isinstance(iterator, kestrum.PolyArray.Iterator)
    next(iterator)
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(iterator)


def test_deepcopy_of_a_view_is_independent():
    array = kestrum.PolyArray([[X, Y], [Z, 1]])
    view = array[::-1, ::-1]
    copied = copy.deepcopy(view)
    assert shape_of(copied) == (2, 2)
    assert texts(copied) == ["1", "z", "y", "x"]
    copied[0, 0] = X
    copied[1, 1] += 1
    assert texts(array) == ["x", "y", "z", "1"]
    shallow = copy.copy(array)
    shallow[0, 0] = 5
    assert str(array[0, 0]) == "x"


def test_deepcopy_needs_a_dict_memo():
    array = kestrum.PolyArray([X])
    with pytest.raises(TypeError):
        array.__deepcopy__([])
    assert texts(array.__deepcopy__({})) == ["x"]


# Class surface


def test_marker_classes():
    assert kestrum.Dim.__doc__ == "Base class of dimension type of PolyArray"
    for k in range(5):
        marker = getattr(kestrum, f"Dim{k}")
        assert issubclass(marker, kestrum.Dim)
        assert marker.__doc__ == f"{k}D PolyArray"


def test_type_variables_and_generic_alias():
    assert isinstance(kestrum._Dim, typing.TypeVar) and kestrum._Dim.__bound__ is kestrum.Dim
    dim = kestrum.PolyArray.__dict__["__Dim"]
    assert isinstance(dim, typing.TypeVar) and dim.__bound__ is kestrum.Dim
    alias = kestrum.PolyArray[kestrum.Dim2]
    assert typing.get_origin(alias) is kestrum.PolyArray and typing.get_args(alias) == (kestrum.Dim2,)
    assert kestrum.PolyArray.__array_priority__ == 10
    assert kestrum.newaxis is None


def test_typing_only_overloads_are_inert():
    array = kestrum.PolyArray([[X, Y]])
    assert str(array[0, 1]) == "y"
    doc = kestrum.PolyArray.__getitem__.__doc__
    assert doc.count("__getitem__(") == 17
    assert "self: kestrum.PolyArray[Dim2], arg: tuple[int, int], /) -> kestrum.Poly" in doc
    with pytest.raises(TypeError):
        kestrum.PolyArray.__getitem__(None, (0, 0))


def test_in_place_operators_return_the_same_object():
    array = kestrum.PolyArray([X, Y])
    before = array
    array **= 2
    assert array is before
