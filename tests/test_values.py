"""Values: the read-only mapping from variables to the numbers of one solution,
its views and text forms, and evaluation of polynomials, arrays, matrices and
constraints at a Values, checked against the same numbers given as a dict."""

import gc
import math
import time
import warnings

import numpy as np
import pytest
from IPython.lib.pretty import pretty

import kestrum
import kestrum_testing as native
from kestrum import Poly, VariableGenerator
from tests.printer import Recorder

NAN, INF = math.nan, math.inf
DIFFERENT = "arithmetic operation between polynomials with different variable allocator is invalid"


@pytest.fixture
def q():
    gen = VariableGenerator()
    return gen, gen.array("Binary", 5)


@pytest.fixture
def values(q):
    # q_1 has no value (NaN), q_3 an infinite one, q_4 lies beyond the vector.
    return native.make_values(q[1][0], [1.0, NAN, 0.5, INF])


# ---------------------------------------------------------------- mapping behaviour

def test_class_has_no_constructor():
    with pytest.raises(TypeError):
        kestrum.Values()


@pytest.mark.parametrize("key, found", [
    (lambda q, o: q[0], 1.0),
    (lambda q, o: 1.00000000005 * q[0], 1.0),
    (lambda q, o: q[2], 0.5),
    (lambda q, o: q[1], None),           # NaN: no value
    (lambda q, o: q[3], None),           # infinite: no value
    (lambda q, o: q[4], None),           # beyond the vector
    (lambda q, o: 2 * q[0], None),
    (lambda q, o: q[0] * q[2], None),
    (lambda q, o: q[0] + 1, None),
    (lambda q, o: Poly(1.0), None),
    (lambda q, o: o[0], None),           # same name, another generator
])
def test_key_test_and_lookup(q, values, key, found):
    k = key(q[1], VariableGenerator().array("Binary", 5))
    assert (k in values) is (found is not None)
    assert (k in values.keys()) is (found is not None)
    if found is None:
        with pytest.raises(KeyError) as error:
            values[k]
        assert error.value.args[0] == str(k)
    else:
        assert values[k] == found and type(values[k]) is float


def test_square_of_an_integer_variable_is_no_key():
    gen = VariableGenerator()
    n = gen.scalar("Integer", bounds=(0, 3))
    v = native.make_values(n, [2.0])
    assert n in v and n * n not in v


@pytest.mark.parametrize("other", ["q_0", 0, None, 1.5])
def test_other_objects_are_never_members_and_not_keys(values, other):
    assert other not in values and other not in values.keys()
    with pytest.raises(TypeError):
        values[other]


def test_length_views_and_text_forms(q, values):
    x = q[1]
    assert len(values) == 2 and bool(values)
    assert list(values) == [x[0], x[2]] and list(values.keys()) == [x[0], x[2]]
    assert list(values.values()) == [1.0, 0.5]
    assert list(values.items()) == [(x[0], 1.0), (x[2], 0.5)]
    assert str(values) == "{q_0: 1, q_2: 0.5}"
    assert repr(values) == "Values({Poly(q_0): 1, Poly(q_2): 0.5})"


def test_views_are_their_own_iterators(values):
    keys = values.keys()
    assert next(keys) is not None
    assert len(list(keys)) == 2           # __iter__ restarts at the first entry
    items = values.items()
    assert [next(items), next(items)] == list(values.items())   # next advances the view itself
    with pytest.raises(StopIteration):
        next(items)
    assert len(items) == 2 and bool(items)                      # whatever the position
    assert list(items) == list(values.items())                  # a fresh view from the start


@pytest.mark.parametrize("make", [
    lambda q: native.make_values(q[0], [NAN, NAN]),
    lambda q: native.make_values(q[0], []),
    lambda q: native.make_values(None, [1.0, 2.0]),   # no table: nothing counts
])
def test_empty_values(q, make):
    v = make(q[1])
    assert len(v) == 0 and not v and list(v) == [] and list(v.items()) == []
    assert str(v) == "{}" and repr(v) == "Values({})" and pretty(v) == "Values({})"
    assert q[1][0] not in v
    with pytest.raises(KeyError):
        v[q[1][0]]


def test_values_longer_than_the_table_list_only_its_variables(q):
    v = native.make_values(q[1][0], [1.0] * 9)
    assert len(v) == 5 and str(v) == "{q_0: 1, q_1: 1, q_2: 1, q_3: 1, q_4: 1}"


@pytest.mark.parametrize("numbers", [
    [1.0, NAN, -1.0, 0.0, 127.0, -127.0],     # small integers, one byte each
    [-0.0, 1.0, 128.0, -128.0, 0.5, INF],     # any other number kept as it is, the sign of zero too
    [1.0] + [NAN] * 200 + [2.5, 3.0],         # ids far apart
    [1.0, NAN, -1.0, 0.0, 127.0, -127.0, 0.0, 1.0] * 3,  # long lists are read several at a time
    *([0.0] * 9 + [odd] + [1.0] * 6 for odd in (-0.0, 128.0, -128.0, 0.5, INF, 1e300)),
])
def test_values_read_back_as_given(numbers):
    gen = VariableGenerator()
    x = gen.array("Binary", len(numbers))
    v = native.make_values(x[0], numbers)
    expected = [(i, k) for i, k in enumerate(numbers) if math.isfinite(k)]
    got = [(x.tolist().index(key), value) for key, value in v.items()]
    assert [(i, math.copysign(1, k), k) for i, k in got] == [(i, math.copysign(1, k), k) for i, k in expected]
    assert (x[len(numbers) - 1] in v) is math.isfinite(numbers[-1])


def test_pretty_printing(q, values):
    p = Recorder()
    assert values._repr_pretty_(p, True) is None
    assert p.calls == [("text", "Values(...)")]
    p = Recorder()
    values._repr_pretty_(p, False)
    assert p.calls == [("group", 4, "Values({", "})"), ("enter",), ("breakable", ""),
                       ("text", "Poly(q_0): 1"), ("text", ","), ("breakable",), ("text", "Poly(q_2): 0.5"),
                       ("breakable", ""), ("exit", None, None, None)]
    assert pretty(values) == "Values({Poly(q_0): 1, Poly(q_2): 0.5})"
    with pytest.raises(TypeError):
        values._repr_pretty_(Recorder(), 1)


def test_views_keep_the_values_alive(q):
    v = native.make_values(q[1][0], [0.0, 1.0])
    items = v.items()
    del v
    gc.collect()
    assert [value for _, value in items] == [0.0, 1.0]


# ---------------------------------------------------------------- evaluation at a Values

def numbers_of(q, numbers):
    """The dict of a value list (NaN entries left out) over the variables `q`."""
    return {q[i]: x for i, x in enumerate(numbers) if not math.isnan(x)}


@pytest.fixture
def mixed():
    gen = VariableGenerator()
    b = gen.array("Binary", 2)
    n = gen.scalar("Integer", bounds=(-2, 3))
    r = gen.scalar("Real", bounds=(-1, 1))
    return gen, [b[0], b[1], n, r]


@pytest.mark.parametrize("numbers", [[1, 0, 2, 0.5], [0, 1, -2, -0.25], [1, 1, 3, 1.0]])
def test_poly_evaluate_agrees_with_substitution(mixed, numbers):
    _, x = mixed
    p = 3 * x[0] * x[1] + x[2] * x[2] - 2 * x[3] * x[0] + x[2] + 7
    v = native.make_values(x[0], [float(k) for k in numbers])
    expected = float(p.substitute(numbers_of(x, numbers)))
    assert p.evaluate(v) == pytest.approx(expected)
    assert p.evaluate(values=v, default=5.0) == pytest.approx(expected)
    assert p.evaluate(v, None) == p.substitute(numbers_of(x, numbers))


def test_poly_evaluate_defaults_and_partial_evaluation(mixed):
    _, x = mixed
    p = x[0] * x[2] + x[3] + 1
    v = native.make_values(x[0], [1.0, NAN, NAN, NAN])
    assert p.evaluate(v) == 1.0                                   # n and r default to 0
    assert p.evaluate(v, 1) == 3.0                                # an int default converts
    assert p.evaluate(v, None) == x[2] + x[3] + 1
    assert Poly(5).evaluate(v) == 5.0
    with pytest.raises(ValueError, match=DIFFERENT):
        p.evaluate(native.make_values(VariableGenerator().scalar("Binary"), [1.0]))
    # A Values without table evaluates any polynomial.
    assert p.evaluate(native.make_values(None, [1.0, 0.0, 2.0, 0.0])) == 3.0


def test_poly_decode_warns_and_evaluates(mixed):
    _, x = mixed
    p = x[0] + x[1]
    v = native.make_values(x[0], [1.0, 1.0])
    with pytest.warns(DeprecationWarning, match=r"Poly\.decode is deprecated") as caught:
        assert p.decode(v) == 2.0
        assert p.decode(v, 0.0) == 2.0
        assert p.decode(v, None) == 2
    assert len(caught) == 3
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            p.decode(v)


def test_poly_array_evaluate_agrees_with_elementwise_evaluation(mixed):
    _, x = mixed
    a = kestrum.PolyArray([[x[0] + x[2], x[1] * x[3]], [x[2] * x[2], Poly(4)]])
    v = native.make_values(x[0], [1.0, 0.0, -2.0, 0.5])
    got = a.evaluate(v)
    assert got.dtype == np.float64 and got.shape == (2, 2)
    assert got.tolist() == [[-1.0, 0.0], [4.0, 4.0]]
    assert a.T.evaluate(v).tolist() == [[-1.0, 4.0], [0.0, 4.0]]   # views walk through their strides
    partial = a.evaluate(native.make_values(x[0], [1.0]), None)
    assert isinstance(partial, kestrum.PolyArray) and partial.shape == (2, 2)
    assert partial[0, 0] == 1 + x[2] and partial[1, 1] == 4
    assert a.evaluate(native.make_values(x[0], [NAN] * 4), 1).tolist() == [[2.0, 1.0], [1.0, 4.0]]
    with pytest.raises(ValueError, match=DIFFERENT):
        a.evaluate(native.make_values(VariableGenerator().scalar("Binary"), [1.0]))
    with pytest.warns(DeprecationWarning, match=r"PolyArray\.decode is deprecated"):
        assert a.decode(v).tolist() == got.tolist()


def test_poly_array_evaluate_of_a_zero_dimensional_and_an_empty_array(mixed):
    _, x = mixed
    v = native.make_values(x[0], [1.0])
    assert kestrum.PolyArray(x[0] + 1).evaluate(v).shape == ()
    assert float(kestrum.PolyArray(x[0] + 1).evaluate(v)) == 2.0
    assert kestrum.PolyArray([]).evaluate(v).shape == (0,)


def test_matrix_evaluate_agrees_with_its_polynomial():
    gen = VariableGenerator()
    m = gen.matrix("Integer", 3)
    m.quadratic[:] = [[1, 2, 0], [0, -1, 3], [0, 0, 2]]
    m.linear[:] = [1, 0, -2]
    m.constant = 4
    x = m.variable_array
    numbers = [1.0, -2.0, 3.0]
    v = native.make_values(x[0], numbers)
    assert m.evaluate(v) == pytest.approx(float(m.to_poly().substitute(numbers_of(x, numbers))))
    assert m.evaluate(native.make_values(x[0], [1.0, NAN, NAN]), 1.0) == pytest.approx(
        float(m.to_poly().substitute({x[0]: 1, x[1]: 1, x[2]: 1})))
    with pytest.raises(ValueError, match=DIFFERENT):
        m.evaluate(native.make_values(VariableGenerator().scalar("Binary"), numbers))
    with pytest.raises(ValueError, match=DIFFERENT):
        m.evaluate(native.make_values(None, numbers))
    with pytest.raises(ValueError, match="list size must not be less than number of variables"):
        m.evaluate(native.make_values(x[0], [1.0]))


@pytest.mark.parametrize("numbers, satisfied", [([1, 0, 2], True), ([1, 1, 2], False), ([0, 1, 3], False), ([0, 0, 3], True)])
def test_constraint_is_satisfied_agrees_with_the_mapping_form(numbers, satisfied):
    gen = VariableGenerator()
    b = gen.array("Binary", 2)
    n = gen.scalar("Integer", bounds=(0, 3))
    c = kestrum.equal_to(b[0] + b[1] + n, 3)
    v = native.make_values(n, [float(k) for k in numbers])
    assert c.is_satisfied(v) is satisfied
    assert c.is_satisfied({b[0]: numbers[0], b[1]: numbers[1], n: numbers[2]}) is satisfied
    assert c.is_satisfied(values=v) is satisfied
    with pytest.raises(ValueError, match=DIFFERENT):
        c.is_satisfied(native.make_values(VariableGenerator().scalar("Binary"), [1.0]))


def test_is_satisfied_with_values_takes_defaults_where_the_mapping_form_fails():
    gen = VariableGenerator()
    b = gen.array("Binary", 2)
    c = kestrum.equal_to(b[0] + b[1], 1)
    v = native.make_values(b[0], [1.0, NAN])
    assert c.is_satisfied(v) is True                   # b_1 takes its default 0
    with pytest.raises(ValueError, match="is not found in the map"):
        c.is_satisfied({b[0]: 1})


# ---------------------------------------------------------------- evaluation where the values are stored

# (bounds, draw): Binary and Ising values are stored one byte each, these Integer and Real ones as doubles.
DOMAINS = {
    "Binary": ((None, None), lambda rng, n: rng.integers(0, 2, n).astype(float)),
    "Ising": ((None, None), lambda rng, n: rng.choice([-1.0, 1.0], n)),
    "Integer": ((-300, 300), lambda rng, n: rng.integers(-300, 301, n).astype(float)),
    "Real": ((-2, 2), lambda rng, n: rng.uniform(-2, 2, n)),
}


@pytest.mark.parametrize("apart", [0, 500])
@pytest.mark.parametrize("kind", DOMAINS)
def test_evaluation_at_stored_values_agrees_with_numpy(kind, apart):
    # 7 values after 1,000 ids without one; `apart` ids between the last two make the store keep ids beside values.
    bounds, draw = DOMAINS[kind]
    rng = np.random.default_rng(len(kind) + apart)
    gen = VariableGenerator()
    gen.array("Binary", 1000)
    m = gen.matrix(kind, 6, bounds=bounds)
    if apart:
        gen.array("Binary", apart)
    x = list(m.variable_array) + [gen.scalar(kind, bounds=bounds)]
    numbers = draw(rng, 7)
    table = np.full(x[-1].id + 1, NAN)
    table[[v.id for v in x]] = numbers
    values = native.make_values(x[0], table)

    m.quadratic[:] = rng.uniform(-1, 1, (6, 6))
    m.linear[:] = rng.uniform(-1, 1, 6)
    m.constant = 0.75
    at = numbers[:6]
    assert m.evaluate(values) == pytest.approx(at @ m.quadratic @ at + m.linear @ at + 0.75)

    terms = [(rng.uniform(-3, 3), rng.choice(7, size=k, replace=False)) for k in [0, 1, 2, 3, 2, 1, 4]]
    polys = [c * math.prod((x[i] for i in ids), start=Poly(1)) for c, ids in terms]
    expected = np.array([c * np.prod(numbers[ids]) for c, ids in terms])
    p = sum(polys, Poly(0))
    assert p.evaluate(values) == pytest.approx(expected.sum())
    assert p.evaluate(values) == native.evaluate_poly(p, table.tolist())    # bit for bit the dense reading
    assert float(p.evaluate(values, None)) == pytest.approx(expected.sum())
    assert kestrum.PolyArray(polys).evaluate(values) == pytest.approx(expected)
    weights = rng.uniform(-1, 1, 7)
    linear = sum((w * v for w, v in zip(weights, x)), Poly(0))
    for margin, satisfied in [(0.5, True), (-0.5, False)]:
        assert kestrum.less_equal(linear, weights @ numbers + margin).is_satisfied(values) is satisfied


def test_evaluation_at_stored_values_costs_nothing_per_generator_variable():
    # 10 values after 10^6 ids without one: a dense list of the table per call takes 8 MB, and 4,000 calls
    # would write 32 GB, seconds on any machine; reading only the stored values takes milliseconds.
    gen = VariableGenerator()
    gen.array("Binary", 10**6)
    m = gen.matrix("Binary", 10)
    m.quadratic[:] = 1.0
    x = m.variable_array
    table = np.full(10**6 + 10, NAN)
    table[10**6:] = [1.0, 0.0] * 5
    values = native.make_values(x[0], table)
    p = kestrum.einsum("i,i->", x, x) + x[0] * x[1]
    c = kestrum.equal_to(x.sum(), 5)
    for evaluate in [lambda: p.evaluate(values), lambda: p.evaluate(values, None), lambda: x.evaluate(values),
                     lambda: m.evaluate(values), lambda: c.is_satisfied(values)]:
        start = time.perf_counter()
        for _ in range(4000):
            evaluate()
        assert time.perf_counter() - start < 0.5
