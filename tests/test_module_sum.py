"""The module function kestrum.sum: which overload serves a call, and what each
computes (array sums, lists and iterators, ranges, mapped sums, Python's sum)."""

import fractions
import warnings

import numpy as np
import pytest

import kestrum

GEN = kestrum.VariableGenerator()
Q = GEN.array("Binary", 4)
X, Y = Q[0], Q[1]
MIGRATION = "https://docs.tarnwell.example/docs/kestrum/v1/migration.html"


def terms(p):
    return [(tuple(v.name for v in key), c) for key, c in p]


def poly_of(value):
    """A constant Poly, for callables that must return polynomials."""
    return kestrum.Poly(float(value))


def range_message(parameters):
    return (f"kestrum.sum({parameters}) is deprecated since kestrum v1.0.0 and will no longer support in the near "
            f"future.\nUse kestrum.sum(iterable, func) instead. Please see the migration guide for details: "
            f"{MIGRATION}")


# ----------------------------------------------------------------- arrays


def test_array_sums():
    a = kestrum.PolyArray(np.arange(24.0).reshape(2, 3, 4))
    assert terms(kestrum.sum(a)) == terms(a.sum()) == [((), 276.0)]
    assert terms(kestrum.sum(a, axis=None)) == terms(kestrum.sum(a))
    for axis in [1, -1, (0, 2), (), (0, 1, 2)]:
        expected = a.sum(axis)
        result = kestrum.sum(a, axis)
        assert type(result) is type(expected)
        if isinstance(result, kestrum.PolyArray):
            np.testing.assert_array_equal(result.to_numpy(), expected.to_numpy())
    assert isinstance(kestrum.sum(kestrum.PolyArray(np.ones(3)), 0), kestrum.Poly)


@pytest.mark.parametrize("axis, error", [(3, IndexError), ((0, 0), ValueError), ((0, "a"), TypeError)])
def test_array_sum_errors_are_those_of_the_method(axis, error):
    a = kestrum.PolyArray(np.ones((2, 3, 4)))
    with pytest.raises(error) as expected:
        a.sum(axis)
    with pytest.raises(error) as info:
        kestrum.sum(a, axis)
    assert str(info.value) == str(expected.value)


# ------------------------------------------------------------ resolution


def test_the_incompatible_arguments_error_lists_every_signature_in_order():
    with pytest.raises(TypeError) as info:
        kestrum.sum(None, 0)
    lines = [line.strip() for line in str(info.value).splitlines() if line.startswith("    ")]
    assert len(lines) == 22
    assert lines[0] == "1. sum(array: kestrum.PolyArray[_Dim], axis: typing.Literal[None] = None) -> kestrum.Poly"
    assert lines[12].startswith("13. sum(array: kestrum.PolyArray[Dim], axis: typing.Union[int, tuple[int, ...]])")
    assert lines[21] == "22. sum(iterable: Iterable, /, start: _typeshed.SupportsAdd[typing.Any, typing.Any] = 0) -> typing.Any"


@pytest.mark.parametrize("arguments", [(None,), (None, 0), (5,), (5.0, poly_of), (None, (0,))])
def test_calls_no_overload_serves(arguments):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        kestrum.sum(*arguments)


class Recorder:
    """A sequence (or only an iterator) that records reads next to the calls of func."""

    def __init__(self, items, log):
        self.items, self.log = items, log

    def func(self, item):
        self.log.append(("func", item))
        return poly_of(item)


class LoggingSequence(Recorder):
    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        item = self.items[i]
        self.log.append(("read", item))
        return item


class LoggingIterable(Recorder):
    def __iter__(self):
        for item in self.items:
            self.log.append(("read", item))
            yield item


class NextOnly(Recorder):
    """An object with __next__ but without __iter__, and no sequence."""

    def __next__(self):
        if not self.items:
            raise StopIteration
        item = self.items.pop(0)
        self.log.append(("read", item))
        return item


def test_a_sequence_is_read_whole_before_func_runs():
    log = []
    s = LoggingSequence([1, 2], log)
    assert terms(kestrum.sum(s, s.func)) == [((), 3.0)]
    assert log == [("read", 1), ("read", 2), ("func", 1), ("func", 2)]


@pytest.mark.parametrize("kind", [LoggingIterable, NextOnly])
def test_iterables_and_iterators_are_mapped_one_element_at_a_time(kind):
    log = []
    s = kind([1, 2], log)
    assert terms(kestrum.sum(s, s.func)) == [((), 3.0)]
    assert log == [("read", 1), ("func", 1), ("read", 2), ("func", 2)]


@pytest.mark.parametrize(
    "arguments, expected",
    [
        (((X, Y),), 0 + X + Y),  # a tuple: Python's sum from the int 0
        ((range(4),), 6),
        (({1, 2},), 3),
        ((np.array([1, 2]),), 3),
        (([X, Y], 10), 10 + X + Y),
        (((p for p in [X, Y]), 10), 10 + X + Y),
    ],
)
def test_other_iterables_go_to_pythons_sum(arguments, expected):
    result = kestrum.sum(*arguments)
    if isinstance(expected, kestrum.Poly):
        assert terms(result) == terms(expected)
    else:
        assert result == expected and type(result) is not kestrum.Poly


def test_mapped_sums():
    f = lambda p: 2 * p  # noqa: E731
    a = kestrum.PolyArray([X, Y])
    for source in [a, [X, Y], (X, Y), (p for p in [X, Y]), iter([X, Y])]:
        assert terms(kestrum.sum(source, f)) == terms(2 * X + 2 * Y)
    assert terms(kestrum.sum("ab", lambda c: poly_of(ord(c)))) == [((), 195.0)]
    assert terms(kestrum.sum({0: "a", 1: "b"}, lambda k: Q[k])) == terms(X + Y)
    assert terms(kestrum.sum(range(0), f)) == [] and terms(kestrum.sum([], f)) == []


@pytest.mark.parametrize(
    "keywords",
    [
        {"iterable": [X, Y], "func": lambda p: p},
        {"sequence": [X, Y], "func": lambda p: p},
        {"iterator": iter([X, Y]), "func": lambda p: p},
    ],
)
def test_mapped_sums_by_keyword(keywords):
    assert terms(kestrum.sum(**keywords)) == terms(X + Y)


def test_mapped_sum_errors():
    with pytest.raises(RuntimeError, match="bad cast"):
        kestrum.sum([1, 2], lambda i: 1.0)
    with pytest.raises(ValueError, match="different variable allocator"):
        other = kestrum.VariableGenerator().scalar("Binary")
        kestrum.sum([X, other], lambda p: p)

    class Broken:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            raise KeyError(i)

    called = []
    with pytest.raises(ValueError, match="^failed to convert to list$"):
        kestrum.sum(Broken(), lambda i: called.append(i))
    assert called == []


# ---------------------------------------------------------- range forms


@pytest.mark.parametrize(
    "arguments, parameters, values",
    [
        ((5,), "start, func", [0, 1, 2, 3, 4]),
        ((0,), "start, func", []),
        ((-3,), "start, func", []),
        ((1, 5), "start, stop, func", [1, 2, 3, 4]),
        ((5, 2), "start, stop, func", []),
        ((0, 10, 3), "start, stop, step, func", [0, 3, 6, 9]),
        ((10, 0, -3), "start, stop, step, func", [10, 7, 4, 1]),
        ((np.int64(3),), "start, func", [0, 1, 2]),
    ],
)
def test_deprecated_range_forms(arguments, parameters, values):
    calls = []

    def f(i):
        calls.append(i)
        return Q[i % 4] * float(i)

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = kestrum.sum(*arguments, f)
    assert [str(w.message) for w in caught] == [range_message(parameters)]
    assert all(w.category is DeprecationWarning for w in caught)
    assert calls == values and all(type(i) is int for i in calls)
    expected = kestrum.Poly()
    for i in values:
        expected += Q[i % 4] * float(i)
    assert terms(result) == terms(expected)


def test_deprecated_range_forms_by_keyword():
    with pytest.warns(DeprecationWarning):
        assert terms(kestrum.sum(stop=2, func=lambda i: Q[i])) == terms(X + Y)


def test_zero_step_warns_then_fails():
    with pytest.warns(DeprecationWarning):
        with pytest.raises(ValueError, match="^'step' must not be zero$"):
            kestrum.sum(0, 10, 0, poly_of)


def test_a_range_func_returning_none_declines_after_warning_in_both_passes():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(TypeError, match="incompatible function arguments"):
            kestrum.sum(3, lambda i: None)
    assert len(caught) == 2


def test_a_deprecation_turned_into_an_error_fails_before_func_runs():
    # The user's own warning class is raised (the warning channel's rule).
    calls = []
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning, match="is deprecated since kestrum v1.0.0"):
            kestrum.sum(3, lambda i: calls.append(i) or poly_of(i))
    assert calls == []


# --------------------------------------------------- lists and iterators


def test_sums_of_numbers_stay_python_numbers():
    assert kestrum.sum([]) == 0 and type(kestrum.sum([])) is int
    assert kestrum.sum([1, 2.5]) == 3.5 and type(kestrum.sum([1, 2.5])) is float
    assert kestrum.sum(x for x in []) == 0


def test_polynomials_are_summed_natively_and_numbers_added_once():
    result = kestrum.sum([X])
    assert terms(result) == terms(X)
    result += Y
    assert terms(X) == [(("q_0",), 1.0)]
    assert terms(kestrum.sum([X, 1, Y, 2])) == [(("q_0",), 1.0), (("q_1",), 1.0), ((), 3.0)]
    assert terms(kestrum.sum(iter([X, np.int64(2), fractions.Fraction(1, 2)]))) == [(("q_0",), 1.0), ((), 2.5)]
    assert terms(kestrum.sum([X, 1, -1])) == [(("q_0",), 1.0)]


def test_list_sum_errors():
    other = kestrum.VariableGenerator().scalar("Binary")
    with pytest.raises(ValueError, match="different variable allocator"):
        kestrum.sum([X, other])
    for elements in [[None], [X, None]]:
        with pytest.raises(TypeError):
            kestrum.sum(elements)


class NotANumber:
    """Adds to numbers and to polynomials by its reflected addition; no float()."""

    def __init__(self, seen=()):
        self.seen = list(seen)

    def __radd__(self, other):
        return NotANumber(self.seen + [other])


def test_a_python_sum_that_is_no_number_is_added_to_the_poly_by_python():
    result = kestrum.sum([X, NotANumber()])
    assert isinstance(result, NotANumber)
    poly = result.seen[-1]
    assert isinstance(poly, kestrum.Poly) and terms(poly) == terms(X)
    assert result.seen[0] == 0


@pytest.fixture
def constraint_parts():
    gen = kestrum.VariableGenerator()
    q = gen.array("Binary", 3)
    c1 = kestrum.equal_to(q[1], 1)
    c2 = kestrum.less_equal(q[2], 0)
    return q[0], c1, c2, c1 + c2


@pytest.mark.parametrize("as_iterator", [False, True])
def test_constraints_are_gathered_shared_and_in_order(constraint_parts, as_iterator):
    x, c1, c2, cl = constraint_parts
    wrap = iter if as_iterator else list
    listed = kestrum.sum(wrap([c1, cl, c2]))
    assert type(listed) is kestrum.ConstraintList
    assert [c is d for c, d in zip(listed, [c1, c1, c2, c2])] == [True] * 4
    assert len(cl) == 2 and kestrum.sum(wrap([cl])) is not cl

    for elements in ([x, c1, 2], [c1, 2, x]):
        model = kestrum.sum(wrap(elements))
        assert type(model) is kestrum.Model
        assert model.objective == x + 2
        assert list(model.constraints)[0] is c1


def test_none_never_becomes_a_constraint(constraint_parts):
    x, c1, _, _ = constraint_parts
    for elements in ([None], [x, None], [c1, None]):
        with pytest.raises(TypeError):
            kestrum.sum(elements)


# ---------------------------------------------------------------- hostile elements

from hostile import COMPLEX_SCALARS, Clearing, outcome  # noqa: E402


@pytest.mark.parametrize("raises", [None, ZeroDivisionError], ids=["clears", "clears and raises"])
def test_list_emptied_by_an_elements_addition(raises):
    # Python's own sum meets the same list: an element's __radd__ empties it and the walk ends there.
    items = [Q[0], 1.0, None, 2.0, Q[1]]
    items[2] = Clearing(items, raises=raises)
    if raises is None:
        assert terms(kestrum.sum(items)) == [(("q_0",), 1.0), ((), 1.0)]
    else:
        with pytest.raises(ZeroDivisionError, match="raised by the element"):
            kestrum.sum(items)
    assert items == []


def test_mapped_sum_walks_a_snapshot_of_the_sequence():
    items = [1.0, 2.0, 3.0]

    def func(value):
        items.clear()
        return kestrum.Poly(value)

    assert terms(kestrum.sum(items, func)) == [((), 6.0)]


@pytest.mark.parametrize("kind", list(COMPLEX_SCALARS))
def test_complex_elements_are_not_cut_to_their_real_part(kind):
    assert outcome(kestrum.sum, [Q[0], COMPLEX_SCALARS[kind]]) == outcome(kestrum.sum, [Q[0], 1j])
    assert outcome(kestrum.sum, [Q[0], COMPLEX_SCALARS[kind]])[0] == "error"
