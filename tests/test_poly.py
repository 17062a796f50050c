import itertools
import math
import random
import time
import warnings

import numpy as np
import pytest

import kestrum
import kestrum_testing as native
from kestrum import Poly, VariableGenerator

needs_poly_array = pytest.mark.skipif(not hasattr(kestrum, "PolyArray"), reason="PolyArray is not registered")

DIFFERENT = "arithmetic operation between polynomials with different variable allocator is invalid"
NOT_SINGLE = "Not a single variable but a polynomial or constant"


def value(p, assignment):
    """Independent evaluation from the exported terms (assignment: id -> value)."""
    total = 0.0
    for ids, c in p.as_dict().items():
        term = c
        for i in ids:
            term *= assignment[i]
        total += term
    return total


@pytest.fixture
def caught():
    with warnings.catch_warnings(record=True) as records:
        warnings.simplefilter("always")
        yield records


@pytest.fixture
def xy():
    g = VariableGenerator()
    return g.scalar("Binary"), g.scalar("Binary")


@pytest.fixture
def other():
    return VariableGenerator().scalar("Binary")


# ---------------------------------------------------------------- construction and tolerance


@pytest.mark.parametrize("p", [Poly(), Poly(0.0), Poly(1e-11), Poly(-1e-10), Poly(3) - 3])
def test_zero_polynomial(p):
    assert len(p) == 0 and p == 0 and p.as_dict() == {}


def test_construction_from_number_and_variable(xy):
    x, _ = xy
    assert Poly(2).as_dict() == {(): 2.0}
    assert Poly(True).as_dict() == {(): 1.0}
    assert Poly(x.as_variable()) == x
    for bad in ("a", None, [1]):
        with pytest.raises(TypeError):
            Poly(bad)


@pytest.mark.parametrize(
    "p, v, equal",
    [
        (Poly(3), 3.00000000005, True),
        (Poly(3), 3.001, False),
        (Poly(), 1e-10, True),
        (Poly(), 2e-10, False),
        (Poly(), 0, True),
        (Poly(-2), -2, True),
    ],
)
def test_equality_with_numbers(p, v, equal):
    assert (p == v) is equal and (p != v) is not equal


def test_equality_with_polynomials_and_other_objects(xy, other):
    x, y = xy
    assert x + y == y + x and x + 1e-11 == x and x * (1 + 1e-11) == x
    assert x != y and x != x + 1 and x != 2 * x
    assert not (x == x.as_variable()) and x != None and not (x == "x")  # noqa: E711
    assert (x == 1) is False
    with pytest.raises(ValueError, match=f"^{DIFFERENT}$"):
        x == other
    with pytest.raises(ValueError, match=f"^{DIFFERENT}$"):
        x != other
    assert Poly(1) == other ** 0


def equal_pairs():
    g = VariableGenerator()
    x, y = g.scalar("Binary"), g.scalar("Binary")
    return [
        pytest.param(x + y, y + x, id="terms-in-another-order"),
        pytest.param(x * y - y * x + x + 2, 2 + x, id="after-erasure"),
        pytest.param(0.1 * x + 0.2 * x, 0.3 * x, id="coefficients-within-the-tolerance"),
        pytest.param(x - 2e-11, x, id="constant-within-the-tolerance"),
        pytest.param(-x, x * -1.0, id="negative"),
        pytest.param(Poly(3), 3, id="int-constant"),
        pytest.param(Poly(2.5), 2.5, id="float-constant"),
        pytest.param(Poly(True), 1, id="bool-constant"),
        pytest.param(Poly(), 0, id="zero"),
        pytest.param(x - x, Poly(), id="zero-over-an-allocator"),
        pytest.param(x * 0 + 3, Poly(3.0), id="constant-over-an-allocator"),
    ]


@pytest.mark.parametrize("a, b", equal_pairs())
def test_equal_polynomials_are_one_key(a, b):
    assert a == b and hash(a) == hash(b)
    assert len({a, b}) == 1 and {a: "value"}[b] == "value" and {b: "value"}[a] == "value"


def test_polynomials_key_dicts_and_sets():
    g = VariableGenerator()
    q = g.array("Binary", 10, 10)
    keys = {q[i, j]: (i, j) for i in range(10) for j in range(10)}
    # Other objects, equal to the keys: another indexing, a copy, a product with 1.
    assert all(keys[q[i, j]] == (i, j) and keys[+q[i, j]] == (i, j) and keys[q[i, j] * 1] == (i, j)
               for i in range(10) for j in range(10))  # fmt: skip
    assert len({q[i, j] for i in range(10) for j in range(10)} | set(keys)) == 100
    # Distinct polynomials spread over distinct hashes.
    polys = [q[i, j] for i in range(10) for j in range(10)] + [q[0, 0] * q[i, 1] for i in range(1, 10)]
    polys += [-q[0, 0], q[0, 0] + 1, q[0, 0] + q[0, 1] - 1]
    assert len({hash(p) for p in polys}) == len(polys)
    assert {Poly(3), 3, 3.0} == {3} and len({Poly(1.5), 1.5, Poly(0), 0.0}) == 2


def test_class_attributes():
    assert Poly.__array_priority__ == 10
    p = Poly(1)
    assert {p: 1}[p] == 1


# ---------------------------------------------------------------- arithmetic


def test_arithmetic_with_numbers(xy):
    x, y = xy
    assert str(2 - x) == "- x + 2".replace("x", x.name)
    assert (x + 2).as_dict() == (2 + x).as_dict() == {(0,): 1.0, (): 2.0}
    assert (x - 2).as_dict() == {(0,): 1.0, (): -2.0}
    assert (2 * x).as_dict() == (x * 2).as_dict() == {(0,): 2.0}
    assert (x / 4).as_dict() == {(0,): 0.25}
    assert (x * 1e-11).as_dict() == {} and (x / 1e12).as_dict() == {}
    assert (x / 0).as_dict() == {(0,): math.inf}
    assert (x / Poly(2)).as_dict() == {(0,): 0.5}
    with pytest.raises(TypeError):
        5 / x
    with pytest.raises(TypeError):
        x / y


@pytest.mark.parametrize(
    "operation",
    [
        lambda a, b: a + b,
        lambda a, b: a - b,
        lambda a, b: a * b,
        lambda a, b: a & b,
        lambda a, b: a | b,
        lambda a, b: a ^ b,
    ],
)
def test_different_allocators(xy, other, operation):
    x, _ = xy
    with pytest.raises(ValueError, match=f"^{DIFFERENT}$"):
        operation(x + 1, other)


@pytest.mark.parametrize("name", ["__iadd__", "__isub__", "__imul__", "__iand__", "__ior__", "__ixor__"])
def test_different_allocators_in_place_keeps_the_value(xy, other, name):
    x, y = xy
    p = 2 * x * y + x - 1
    before = p.as_dict()
    with pytest.raises(ValueError, match=f"^{DIFFERENT}$"):
        getattr(p, name)(other + 1)
    assert p.as_dict() == before


def test_number_only_polynomial_adopts_an_allocator(xy, other):
    x, _ = xy
    c = Poly(2)
    assert (c + other).as_dict() == {(): 2.0, (0,): 1.0}
    c += x
    with pytest.raises(ValueError, match=DIFFERENT):
        c + other


def test_in_place_operators_return_the_same_object(xy):
    x, y = xy
    p = x + y
    q = p
    for operation in (lambda q: q.__iadd__(1), lambda q: q.__isub__(x), lambda q: q.__imul__(2.0),
                      lambda q: q.__ior__(False), lambda q: q.__iand__(True), lambda q: q.__ixor__(False),
                      lambda q: q.__ipow__(1)):
        assert operation(q) is p
    assert p == 2 * y + 2


def test_true_division_in_place_returns_a_new_object(xy):
    x, _ = xy
    p = 4 * x
    r = p
    p /= 2
    assert p is not r
    assert p == r == 2 * x


def test_sign(xy):
    x, y = xy
    p = x - 2 * y
    q = +p
    assert q == p and q is not p
    q += 1
    assert p == x - 2 * y
    assert (-p).as_dict() == {(0,): -1.0, (1,): 2.0}


def test_term_order_after_erasure():
    g = VariableGenerator()
    x, y, z = (g.scalar("Integer") for _ in range(3))
    p = x + y + z
    p -= x  # the last term moves into the gap
    assert list(p.as_dict()) == [(2,), (1,)]
    assert [t[0][0].id for t in p] == [2, 1]
    assert str(p) == "n_1 + n_2"
    p *= 0
    assert len(p) == 0 and (p + x).as_dict() == {(0,): 1.0}


# Copies of a polynomial made by arithmetic, by an array and by a sum.
COPIES = (lambda p: 1 * p, lambda p: p + 0, lambda p: kestrum.PolyArray([p, p]).take([1]).sum())


@pytest.mark.parametrize("seed", range(6))
def test_term_order_follows_a_model_of_the_map_through_growth_erasure_and_copies(seed):
    """Insertion order, erasure moving the last term into the gap, and copies that stay apart, checked
    against a list model while a polynomial grows past one term and past a few, shrinks and grows again."""
    rng = random.Random(seed)
    g = VariableGenerator()
    v = [g.scalar("Integer", bounds=(0, 3)) for _ in range(5)]
    monomials = [Poly(1.0)] + v + [v[i] * v[j] for i in range(5) for j in range(i, 5)]
    keys = [next(iter(m.as_dict())) for m in monomials]
    poly, model = Poly(0.0), []  # model: [key, coefficient] in storage order
    snapshots = []
    for step in range(400):
        # Phases of growth and of shrinking, which mostly cancels present terms.
        shrinking = model and step // 40 % 2 == 1
        k = keys.index(rng.choice(model)[0]) if shrinking else rng.randrange(rng.choice((2, 10, len(keys))))
        present = [i for i, (key, _) in enumerate(model) if key == keys[k]]
        cancel = present and rng.random() < (0.7 if shrinking else 0.2)
        c = -model[present[0]][1] if cancel else float(rng.choice((-2, -1, 1, 2, 3)))
        poly += c * monomials[k]
        if present:
            i = present[0]
            model[i][1] += c
            if model[i][1] == 0:
                last = model.pop()
                if i < len(model):
                    model[i] = last
        else:
            model.append([keys[k], c])
        assert list(poly.as_dict().items()) == [tuple(t) for t in model]
        if rng.random() < 0.1:
            copy = rng.choice(COPIES)(poly)
            assert copy == poly and hash(copy) == hash(poly)
            snapshots.append((copy, [tuple(t) for t in model]))
    for copy, terms in snapshots:
        assert list(copy.as_dict().items()) == terms
        copy += v[0] * v[4]  # a copy changes on its own
    assert list(poly.as_dict().items()) == [tuple(t) for t in model]


# ---------------------------------------------------------------- products of variable kinds


def test_product_rules_of_the_kinds():
    g = VariableGenerator()
    x, s, n, r = g.scalar("Binary"), g.scalar("Ising"), g.scalar("Integer"), g.scalar("Real")
    assert x * x == x and x ** 5 == x
    assert s * s == 1 and s ** 3 == s and (s * x * s) == x
    assert (n * n).as_dict() == {(2, 2): 1.0} and str(n ** 3) == "n_0^3"
    assert (r * n * r).as_dict() == {(2, 3, 3): 1.0}
    assert (x + 1) ** 2 == 3 * x + 1
    assert (s + 1) ** 2 == 2 * s + 2


def random_poly(rng, variables, terms):
    p = Poly()
    for _ in range(terms):
        monomial = Poly(rng.choice([-3, -2, -1, 1, 2, 0.5]))
        for _ in range(rng.randint(0, 3)):
            monomial = monomial * rng.choice(variables)
        p = p + monomial
    return p


@pytest.mark.parametrize(
    "kinds, domain",
    [
        (["Binary"] * 3, [0, 1]),
        (["Ising"] * 3, [-1, 1]),
        (["Integer"] * 3, [-2, 0, 3]),
        (["Binary", "Ising", "Integer"], None),
    ],
)
@pytest.mark.parametrize("seed", range(4))
def test_products_and_powers_evaluate_to_products(kinds, domain, seed):
    rng = random.Random(seed)
    g = VariableGenerator()
    variables = [g.scalar(k) for k in kinds]
    domains = {"Binary": [0, 1], "Ising": [-1, 1], "Integer": [-2, 0, 3]}
    a = random_poly(rng, variables, 4)
    b = random_poly(rng, variables, 3)
    product, power, square = a * b, a ** 3, +a
    square *= a
    for assignment in itertools.product(*[domain or domains[k] for k in kinds]):
        values = dict(enumerate(assignment))
        va, vb = value(a, values), value(b, values)
        assert value(product, values) == pytest.approx(va * vb)
        assert value(power, values) == pytest.approx(va ** 3)
        assert value(square, values) == pytest.approx(va * va)
        assert native.evaluate_poly(product, list(assignment)) == pytest.approx(va * vb)


def reference_product(a, b, kinds):
    """The product rule term by term: a's terms outer, b's inner; a new key is appended, a sum within
    1e-10 of zero is erased and the last term moves into its place."""
    keys, coefficients, position = [], [], {}
    for ka, ca in a.as_dict().items():
        for kb, cb in b.as_dict().items():
            p = ca * cb
            if p <= 1e-10 and p + 1e-10 >= 0:
                continue
            key = []
            for v in sorted(set(ka + kb)):
                count = (ka + kb).count(v)
                count = 1 if kinds[v] == "Binary" else count % 2 if kinds[v] == "Ising" else count
                key += [v] * count
            key = tuple(key)
            if key not in position:
                position[key] = len(keys)
                keys.append(key)
                coefficients.append(p)
                continue
            k = position[key]
            total = coefficients[k] + p
            if not (total <= 1e-10 and total + 1e-10 >= 0):
                coefficients[k] = total
                continue
            del position[key]
            if k != len(keys) - 1:
                keys[k], coefficients[k] = keys[-1], coefficients[-1]
                position[keys[k]] = k
            keys.pop()
            coefficients.pop()
    return list(zip(keys, coefficients))


def random_linear(rng, variables, pick):
    p = Poly(rng.choice([0, 0, 1, -1, 0.5]))
    for v in rng.sample(variables, pick):
        p = p + rng.choice([1, -1, 2, -2, 0.5, 1e-11]) * v
    return p


@pytest.mark.parametrize("kinds", [["Binary"] * 6, ["Ising"] * 6, ["Integer"] * 6,
                                   ["Binary", "Ising", "Integer", "Real", "Binary", "Ising"]])
@pytest.mark.parametrize("seed", range(25))
def test_products_follow_the_term_by_term_rule(kinds, seed):
    # Keys, their order, erasures and every coefficient bit as the rule builds them, for factors
    # sharing some, all or none of their variables, squares included.
    rng = random.Random(seed)
    g = VariableGenerator()
    variables = [g.scalar(k) for k in kinds]
    a = random_linear(rng, variables, rng.randint(1, 6))
    b = +a if seed % 5 == 0 else random_linear(rng, variables, rng.randint(1, 6))
    if seed % 7 == 0:
        b = b * variables[0] + b  # a term of degree 2: the general path
    product = a * b
    assert list(product.as_dict().items()) == reference_product(a, b, kinds)
    for base in (a, a - rng.choice([1, 0.5, -2])):  # the constant term first, last, or gone
        square = +base
        square *= base
        assert list(square.as_dict().items()) == reference_product(base, base, kinds)


def random_long_keys(rng, variables, terms):
    p = Poly()
    for _ in range(terms):
        monomial = Poly(rng.choice([-2, -1, 1, 2]))
        for _ in range(rng.randint(0, 7)):
            monomial = monomial * rng.choice(variables)
        p = p + monomial
    return p


@pytest.mark.parametrize("seed", range(8))
def test_keys_of_more_than_four_variables(seed):
    # Keys longer than the four ids held in place: products, copies, look-ups, and erasures that move
    # such a key into the gap.
    rng = random.Random(seed)
    kinds = ["Integer", "Real", "Integer", "Binary", "Ising", "Integer"]
    g = VariableGenerator()
    variables = [g.scalar(k) for k in kinds]
    a = random_long_keys(rng, variables, 8)
    b = random_long_keys(rng, variables, 6)
    product = a * b
    expected = reference_product(a, b, kinds)
    assert list(product.as_dict().items()) == expected
    assert max(len(key) for key, _ in expected) > 4

    copy = +product
    assert copy == product and list(copy.as_dict().items()) == expected
    for _ in range(min(5, len(expected))):
        k = rng.randrange(len(expected))
        key, c = expected[k]
        term = Poly(-c)
        for v in key:
            term = term * variables[v]
        copy += term
        expected[k] = expected[-1]
        expected.pop()
        assert list(copy.as_dict().items()) == expected
    assert (product - product) == 0 and (copy - product) + product == copy


# ---------------------------------------------------------------- power, length, iteration


def test_power(xy, other):
    x, _ = xy
    assert Poly() ** 0 == 1 and (x ** 0 + other).as_dict() == {(): 1.0, (0,): 1.0}
    with pytest.raises(ValueError, match="^exponent value must be greater than or equal to 0$"):
        x ** -1
    for call in (lambda: x ** 2.0, lambda: pow(x, 2, 3), lambda: 2 ** x):
        with pytest.raises(TypeError):
            call()
    p = x + 1
    p **= 0
    assert p == 1
    p += other  # the allocator reference went with **= 0
    with pytest.raises(ValueError, match="^exponent value must be greater than or equal to 0$"):
        p **= -2
    assert p == other + 1


DOMAINS = {"Binary": [0, 1], "Ising": [-1, 1], "Integer": [-2, -1, 0, 1, 2, 3], "Real": [-1.5, 0.5, 2.0]}


def magnitude(p, assignment):
    """The sum of the terms' absolute values at the point: the scale of rounding in the value."""
    return sum(abs(c * math.prod(assignment[i] for i in ids)) for ids, c in p.as_dict().items())


@pytest.mark.parametrize(
    "kinds",
    [["Binary"] * 3, ["Ising"] * 3, ["Integer"] * 3, ["Real"] * 2, ["Binary", "Ising", "Integer", "Real"]],
    ids=["binary", "ising", "integer", "real", "mixed"],
)
@pytest.mark.parametrize("seed", range(3))
def test_powers_evaluate_to_powers_at_random_points(kinds, seed):
    rng = random.Random(seed)
    g = VariableGenerator()
    variables = [g.scalar(k) for k in kinds]
    p = random_poly(rng, variables, 4)
    points = [{i: rng.choice(DOMAINS[k]) for i, k in enumerate(kinds)} for _ in range(6)]
    for n in [0, 1, 2, 3, 4, 5, 7, 8, 12, 17]:
        power = p ** n
        for point in points:
            expected = value(p, point) ** n
            assert value(power, point) == pytest.approx(expected, rel=1e-9, abs=1e-12 * magnitude(power, point))


def test_squares_and_cubes_are_the_written_products():
    rng = random.Random(5)
    g = VariableGenerator()
    variables = [g.scalar(k) for k in ["Binary", "Ising", "Integer"]]
    p = random_poly(rng, variables, 5)
    assert list((p ** 2).as_dict().items()) == list((p * p).as_dict().items())
    assert list((p ** 3).as_dict().items()) == list((p * p * p).as_dict().items())


@pytest.mark.parametrize("n", [2**31 - 1, 2**31 - 2, 10**9 + 1])
def test_huge_exponents_of_binary_ising_and_constants(n):
    g = VariableGenerator()
    b, c, s = g.scalar("Binary"), g.scalar("Binary"), g.scalar("Ising")
    assert b ** n == b and s ** n == (s if n % 2 else 1)
    assert Poly(1) ** n == 1 and Poly(-1) ** n == (-1) ** n and len(Poly(0.5) ** n) == 0
    difference = (b - c) ** n
    for vb, vc in itertools.product([0, 1], repeat=2):
        assert value(difference, {0: vb, 1: vc}) == (vb - vc) ** n
    # A power of Binary variables stops growing: it takes a few products of a few terms.
    assert (0.5 * b + 0.5 * c) ** n == b * c


def test_power_takes_few_products():
    x = VariableGenerator().scalar("Integer", bounds=(0, 3))
    start = time.perf_counter()
    p, q = x ** 10**5, x ** 10**6
    # Repeated multiplication copies a growing key n times: 24 s for 10**5, hours for 10**6.
    assert time.perf_counter() - start < 2.0
    assert p.as_dict() == {(0,) * 10**5: 1.0} and q.degree() == 10**6


@pytest.mark.parametrize(
    "make, n, message",
    [
        (lambda g: g.scalar("Integer", name="n", bounds=(0, 3)), 2**31 - 1,
         "n ** 2147483647 is too large: a term would hold up to 2147483647 variable factors, more than 16777216"),
        (lambda g: 2 * g.scalar("Real", name="r"), 2**24 + 1,
         "(2 r) ** 16777217 is too large: a term would hold up to 16777217 variable factors, more than 16777216"),
        (lambda g: g.scalar("Integer", name="x", bounds=(0, 3)) + g.scalar("Integer", name="y", bounds=(0, 3)),
         10**5, "(x + y) ** 100000 is too large: its terms would take up to 37.3 GiB, more than 4 GiB"),
        (lambda g: kestrum.sum(g.array("Binary", 30)), 12,
         "(a polynomial of 30 terms) ** 12 is too large: its terms would take up to 15.9 GiB, more than 4 GiB"),
        (lambda g: g.scalar("Integer", name="x", bounds=(0, 3)) - g.scalar("Real", name="y"), 5000,
         r"(x - y) ** 5000 is too costly: its products would take about 3.64e+10 steps, more than 1e+10"),
        (lambda g: kestrum.sum(g.array("Binary", 12)), 2**31 - 1,
         "(a polynomial of 12 terms) ** 2147483647 is too costly: its products would take about 1.79e+10 steps, "
         "more than 1e+10"),
    ],
)
def test_powers_too_large_or_costly_are_refused_at_once(make, n, message):
    p = make(VariableGenerator())
    before = list(p.as_dict().items())
    start = time.perf_counter()
    with pytest.raises(OverflowError) as info:
        p ** n
    assert str(info.value) == message
    with pytest.raises(OverflowError):
        p **= n
    assert time.perf_counter() - start < 2.0
    assert list(p.as_dict().items()) == before


def test_exponent_types():
    x = VariableGenerator().scalar("Integer", bounds=(0, 3))
    assert x ** np.int64(3) == x * x * x and x ** np.uint8(2) == x * x and x ** True == x
    for exponent in (np.int64(-1), -(2**31)):
        with pytest.raises(ValueError, match="^exponent value must be greater than or equal to 0$"):
            x ** exponent
    # Beyond 32 signed bits the binding declines the exponent, as for a float.
    for exponent in (2**31, np.int64(2**40), 2.0, np.float64(2.0), "2", None):
        with pytest.raises(TypeError):
            x ** exponent


def test_length_and_iteration(xy):
    x, y = xy
    p = 2 * x * y - 3
    assert len(p) == 2
    terms = list(p)
    assert terms == [((x, y), 2.0), ((), -3.0)]
    assert all(type(v) is Poly for v in terms[0][0]) and type(terms[1][1]) is float
    it = iter(p)
    assert type(it) is Poly.Iterator and iter(it) is it
    del p
    assert next(it) == ((x, y), 2.0)
    next(it)
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)


def test_iteration_over_a_changing_polynomial(xy):
    x, y = xy
    p = x + y + 1
    it = iter(p)
    next(it)
    p *= 0
    with pytest.raises(StopIteration):
        next(it)
    p += x + y
    assert next(it) == ((y,), 1.0)


# ---------------------------------------------------------------- conversions


@pytest.mark.parametrize(
    "p, expected",
    [(Poly(2.7), 2), (Poly(-2.7), -2), (Poly(), 0), (Poly(2.0 ** 62), 2 ** 62), (Poly(1e20), 10 ** 20),
     (Poly(-(2.0 ** 40) - 0.5), -(2 ** 40))],
)
def test_int_is_the_exact_truncated_integer(p, expected):
    assert int(p) == expected and type(int(p)) is int
    if float(p) == expected:
        assert p.__index__() == expected
    else:  # an index is never truncated: a[Poly(2.7)] is no a[2]
        with pytest.raises(TypeError, match="^only a constant polynomial with an integer value"):
            p.__index__()


@pytest.mark.parametrize("value", [1.5, float("nan"), float("inf")])
def test_index_of_a_non_integer_constant_is_refused(value):
    with pytest.raises(TypeError):
        Poly(value).__index__()
    with pytest.raises(TypeError, match="^only integer scalar arrays can be converted to a scalar index$"):
        kestrum.PolyArray([value]).__index__()
    assert kestrum.PolyArray([3.0]).__index__() == 3


def test_number_conversions(xy):
    x, _ = xy
    assert float(Poly()) == 0.0 and float(Poly(2.5)) == 2.5
    assert list(range(Poly(3))) == [0, 1, 2] and [10, 20][Poly(1)] == 20
    for convert in (int, float, lambda p: [0][p]):
        with pytest.raises(ValueError, match="^only constant Poly can be converted to a number value$"):
            convert(x + 1)


def test_truth_value(xy):
    x, _ = xy
    assert bool(Poly()) is False and bool(Poly(1)) is True and bool(Poly(1.00000000005)) is True
    for p in (Poly(0.5), Poly(2), x):
        with pytest.raises(ValueError, match="^only constant Poly with 0 or 1 can be converted to a bool value$"):
            bool(p)
    with pytest.raises(ValueError):
        if x:
            pass


# ---------------------------------------------------------------- text forms


def text_cases():
    g = VariableGenerator()
    x, y, z = (g.scalar("Integer", name=name) for name in "xyz")
    return [
        (Poly(), "0"),
        (Poly(2.5), "2.5"),
        (Poly(-3), "-3"),
        (Poly(0.1 + 0.2), "0.30000000000000004"),
        (Poly(1e-5), "1e-05"),
        (Poly(1e16), "1e+16"),
        (Poly(-math.inf), "-inf"),
        (x, "x"),
        (-x, "- x"),
        (2 * x, "2 x"),
        (-0.5 * x * y, "- 0.5 x y"),
        (y + x, "x + y"),
        (z + y + x, "x + y + z"),
        (1 - x, "- x + 1"),
        (x - 1, "x - 1"),
        (2 * x * y - x + 0.25, "2 x y - x + 0.25"),
        (3 * x * x + 0.5 * x * y - y + 1, "3 x^2 + 0.5 x y - y + 1"),
        (x * x * y, "x^2 y"),
        (x * x * y + x * y + y * y * y * z, "y^3 z + x^2 y + x y"),
        (x / 3, "0.333333333333333 x"),
        (x + 1 / 3, "x + 0.3333333333333333"),
        (1.00000000005 * x, "x"),
        (1.0000000002 * x, "1.0000000002 x"),
        (-0.99999999995 * x, "- x"),
        (1e-7 * x, "1e-07 x"),
        (1e15 * x, "1e+15 x"),
        (x * math.nan, "- nan x"),
        (x / 0 - 1, "inf x - 1"),
    ]


@pytest.mark.parametrize("p, text", text_cases())
def test_text_form(p, text):
    assert str(p) == text
    assert repr(p) == f"Poly({text})"
    assert p._repr_latex_() == f"$\\displaystyle {text}$"


def test_text_follows_renaming_and_not_insertion_order(xy):
    x, y = xy
    assert str(y + x) == str(x + y) == "q_0 + q_1"
    x.name = "a"
    y.as_variable().name = "b"
    assert str(2 * x * y + 1) == "2 a b + 1"


# ---------------------------------------------------------------- single-variable entries and queries


def test_single_variable_properties():
    g = VariableGenerator()
    x, n = g.scalar("Binary"), g.scalar("Integer", (0, 9))
    assert (x.id, n.id, x.type, n.type) == (0, 1, kestrum.VariableType.Binary, kestrum.VariableType.Integer)
    assert (1.00000000005 * n).id == 1
    x.lower_bound = 1
    x.lower_bound = None
    assert (x.lower_bound, x.upper_bound) == (None, None)
    n.upper_bound = 4
    n.lower_bound = None
    assert (n.lower_bound, n.upper_bound) == (None, 4.0) and g.variables[1].upper_bound == 4
    n.name = "count"
    assert g.variables[1].name == "count"
    assert n.as_variable() == g.variables[1]
    for p in (2 * x, x + 1, Poly(1), Poly(), n * n):
        for read in (lambda: p.id, lambda: p.type, lambda: p.name, lambda: p.lower_bound, p.as_variable):
            with pytest.raises(RuntimeError, match=f"^{NOT_SINGLE}$"):
                read()
        with pytest.raises(RuntimeError, match=f"^{NOT_SINGLE}$"):
            p.name = "z"
    with pytest.raises(TypeError):
        x.name = None
    with pytest.raises(ValueError, match="^the lower bound must be less than or equal to the upper bound$"):
        n.lower_bound = 5
    assert n.lower_bound is None


def test_variables_list():
    g = VariableGenerator()
    x, y = g.scalar("Integer"), g.scalar("Integer")
    assert (y + x).variables == [x.as_variable(), y.as_variable()]
    assert (x * x + x).variables == [x.as_variable()]
    assert (y * x * y + 2).variables == [x.as_variable(), y.as_variable()]
    assert Poly(3).variables == [] and Poly().variables == []


@pytest.mark.parametrize(
    "make, number, variable, linear, quadratic, degree",
    [
        (lambda x, n: Poly(), True, False, True, True, -1),
        (lambda x, n: Poly(5), True, False, True, True, 0),
        (lambda x, n: n, False, True, True, True, 1),
        (lambda x, n: 2 * n, False, False, True, True, 1),
        (lambda x, n: n + 1, False, False, True, True, 1),
        (lambda x, n: n * n, False, False, False, True, 2),
        (lambda x, n: x * x, False, True, True, True, 1),
        (lambda x, n: x * n * n, False, False, False, False, 3),
    ],
)
def test_predicates_and_degree(make, number, variable, linear, quadratic, degree):
    g = VariableGenerator()
    p = make(g.scalar("Binary"), g.scalar("Integer"))
    assert (p.is_number(), p.is_variable(), p.is_linear(), p.is_quadratic(), p.degree()) == (
        number, variable, linear, quadratic, degree)


def test_as_dict(xy):
    x, y = xy
    p = 2 * x * y - 3
    assert p.as_dict() == p.asdict() == {(0, 1): 2.0, (): -3.0}
    assert list(p.as_dict()) == [(0, 1), ()]
    assert "alias of :meth:`~kestrum.Poly.as_dict`" in Poly.asdict.__doc__


# ---------------------------------------------------------------- substitution


def test_numeric_substitution(xy, caught):
    g = VariableGenerator()
    x, y = g.scalar("Real"), g.scalar("Real")
    r = (3 * x * y + y).substitute({x: 2, y: 0.5})
    assert r == 3.5 and caught == []
    with pytest.raises(ValueError, match=DIFFERENT):
        r + xy[0]  # the result keeps the allocator
    assert (1e-5 * x + 4).substitute({x: 0}) == 4
    assert (2 * x * y).substitute({x.as_variable(): Poly(2), y: True}) == 4
    assert (x + y).substitute({x: Poly()}) == y
    p = x + y
    q = p.substitute({})
    assert q == p and q is not p


def test_numeric_substitution_warns_per_occurrence(xy, caught):
    x, y = xy
    assert (3 * x + 2 * x * y).substitute({x: 2}) == 6 + 4 * y
    assert [str(w.message) for w in caught] == ["Substituting variable q_0 with 2 is out of bounds."] * 2
    assert caught[0].category is Warning


def test_polynomial_substitution():
    g = VariableGenerator()
    x, y, z = (g.scalar("Integer") for _ in range(3))
    assert (2 * x + 3 * y).substitute({x: y}) == 5 * y
    assert (x * z).substitute({x: y + 1, z: 2}) == 2 * y + 2
    assert (x * x).substitute({x: y + 1}) == y * y + 2 * y + 1
    b, c = g.scalar("Binary"), g.scalar("Binary")
    assert (b * c).substitute({b: c}) == c
    s, t = g.scalar("Ising"), g.scalar("Ising")
    assert (s * t).substitute({s: t}) == 1


def test_same_variable_under_two_keys():
    g = VariableGenerator()
    x, y, z = (g.scalar("Integer") for _ in range(3))
    v = x.as_variable()
    assert x.substitute({v: 1, x: 2}) == 2
    assert x.substitute({v: y, x: z}) == z
    assert x.substitute({v: y, x: 5}) == y  # a number does not replace an earlier polynomial
    assert x.substitute({x: 5, v: y}) == y


@pytest.mark.parametrize("key", [lambda x, y: 2 * x, lambda x, y: x + y, lambda x, y: Poly(1), lambda x, y: x * y])
def test_substitution_key_must_be_a_single_variable(xy, key):
    x, y = xy
    with pytest.raises(TypeError, match="^key must be a single variable$"):
        x.substitute({key(x, y): 1})


def test_substitution_argument_errors(xy, other):
    x, y = xy
    for mapping in ({x: "a"}, {"x": 1}, {1: 1}, 5):
        with pytest.raises(TypeError):
            x.substitute(mapping)
    with pytest.raises(AttributeError):
        x.substitute([1])  # a list passes the mapping check but has no items
    for mapping in ({other: 1}, {x: 1, other: 2}, {x: other + 1}):
        with pytest.raises(ValueError, match=f"^{DIFFERENT}$"):
            x.substitute(mapping)
    assert Poly(3).substitute({other: 1}) == 3


# ---------------------------------------------------------------- logical operators


@pytest.mark.parametrize("vx, vy", itertools.product([0, 1], repeat=2))
def test_logical_truth_tables(xy, vx, vy):
    x, y = xy
    point = {x: vx, y: vy}
    cases = [
        (x & y, vx & vy), (x | y, vx | vy), (x ^ y, vx ^ vy), (~x, 1 - vx), (x & ~x, 0), (x | x, vx), (x ^ x, 0),
    ]
    for b in (True, False):
        cases += [(x & b, vx & b), (b & x, vx & b), (x | b, vx | b), (b | x, vx | b), (x ^ b, vx ^ b), (b ^ x, vx ^ b)]
        for name, expected in (("__iand__", vx & b), ("__ior__", vx | b), ("__ixor__", vx ^ b)):
            p = +x
            assert getattr(p, name)(b) is p
            cases.append((p, expected))
    for name, expected in (("__iand__", vx & vy), ("__ior__", vx | vy), ("__ixor__", vx ^ vy)):
        p = +x
        assert getattr(p, name)(y) is p
        cases.append((p, expected))
    for p, expected in cases:
        assert float(p.substitute(point)) == expected


def test_logical_term_order(xy):
    x, y = xy
    assert list((x | y).as_dict().items()) == [((0,), 1.0), ((1,), 1.0), ((0, 1), -1.0)]
    assert list((x ^ y).as_dict().items()) == [((0,), 1.0), ((1,), 1.0), ((0, 1), -2.0)]
    p = +x
    p |= y
    assert list(p.as_dict().items()) == [((0,), 1.0), ((0, 1), -1.0), ((1,), 1.0)]
    p = +x
    p ^= y
    assert list(p.as_dict().items()) == [((0,), 1.0), ((0, 1), -2.0), ((1,), 1.0)]
    assert list((x ^ True).as_dict().items()) == [((0,), -1.0), ((), 1.0)]


def test_logical_allocator_outcomes(xy, other):
    x, _ = xy
    for p in (x ^ x, x & False, False & x):
        assert len(p) == 0
        with pytest.raises(ValueError, match=DIFFERENT):
            p + other
    one = x | True
    assert one == 1
    with pytest.raises(ValueError, match=DIFFERENT):
        one + other
    c = Poly(3)
    c |= True
    assert c == 1 and (c + other) == other + 1
    assert Poly(2) | x == 2 - x
    constant_of_other = (other & False) + 1
    p = +x
    p |= constant_of_other
    assert p == 1
    with pytest.raises(ValueError, match=DIFFERENT):
        p + other
    p = +x
    p ^= constant_of_other
    assert p == 1 - x
    for operation in (lambda: x | constant_of_other, lambda: x ^ constant_of_other):
        with pytest.raises(ValueError, match=DIFFERENT):
            operation()


def test_logical_operators_apply_the_formulas_to_every_kind():
    s = VariableGenerator().scalar("Ising")
    assert s | s == 2 * s - 1
    assert ~Poly(1) == 0 and len(~Poly(1)) == 0


@pytest.mark.parametrize("operand", [1, 0, None, [True], "a", 1.0])
def test_logical_operators_refuse_non_booleans(xy, operand):
    x, _ = xy
    for operation in (lambda: x & operand, lambda: operand & x, lambda: x | operand, lambda: x ^ operand):
        with pytest.raises(TypeError):
            operation()


def test_logical_operators_refuse_other_numpy_types(xy):
    x, _ = xy
    for mask in (np.array([1, 0]), np.array([1.0])):
        with pytest.raises(TypeError):
            x & mask


@needs_poly_array
def test_logical_operators_with_boolean_arrays(xy):
    x, _ = xy
    r = x & np.array([True, False])
    assert isinstance(r, kestrum.PolyArray) and r.shape == (2,)
    assert r[0] == x and r[1] == 0
    r = np.array(True) ^ x
    assert isinstance(r, kestrum.PolyArray) and r.shape == ()
    assert r[()] == 1 - x
    assert (x | np.zeros((0, 3), dtype=bool)).shape == (0, 3)
    mask = np.array([[True, False, True], [False, True, False]])[:, ::2]
    for operation, expected in (
        (lambda p, m: p & m, lambda b: x if b else 0), (lambda p, m: m & p, lambda b: x if b else 0),
        (lambda p, m: p | m, lambda b: 1 if b else x), (lambda p, m: m | p, lambda b: 1 if b else x),
        (lambda p, m: p ^ m, lambda b: 1 - x if b else x), (lambda p, m: m ^ p, lambda b: 1 - x if b else x),
    ):
        r = operation(x, mask)
        assert r.shape == mask.shape
        for index in np.ndindex(mask.shape):
            assert r[index] == expected(mask[index])


# ---------------------------------------------------------------- evaluation routines


def test_evaluation(xy, caught):
    x, y = xy
    assert native.evaluate_poly(Poly(), []) == 0.0
    assert native.evaluate_poly(Poly(4), []) == 4.0 and native.evaluate_poly(Poly(4), [math.nan]) == 4.0
    assert caught == []
    assert native.evaluate_poly(3 * x + 2 * x * y - 1, [1, 0]) == 2.0
    assert native.evaluate_poly(x * y, [1, math.nan]) == 0.0  # NaN means "no value"
    assert native.evaluate_poly(x * y, [1]) == 0.0  # so does an id beyond the vector
    assert native.evaluate_poly(x * y, [1, 1]) == 1.0
    assert caught == []


def test_evaluation_warns_per_occurrence_and_uses_the_value(xy, caught):
    x, y = xy
    assert native.evaluate_poly(x, [2]) == 2.0
    assert native.evaluate_poly(3 * x + 2 * x * y, [2, 1]) == 10.0
    assert [str(w.message) for w in caught] == ["Substituting variable q_0 with 2 is out of bounds."] * 3


@pytest.mark.parametrize(
    "kind, bounds, default",
    [
        ("Binary", (None, None), 0.0),
        ("Ising", (None, None), -1.0),
        ("Integer", (3, 7), 7.0),
        ("Integer", (3, None), 3.0),
        ("Integer", (None, -2), -2.0),
        ("Integer", (-5, 5), 0.0),
        ("Integer", (0, 4), 0.0),
        ("Real", (1e-11, 2), 0.0),
        ("Real", (0.5, 2), 2.0),
        ("Real", (None, -1e-11), 0.0),
        ("Real", (None, -0.5), -0.5),
    ],
)
def test_default_values(kind, bounds, default, caught):
    x = VariableGenerator().scalar(kind, bounds)
    assert native.default_variable_value(x.as_variable()) == default
    assert native.evaluate_poly(2 * x, []) == 2 * default
    assert caught == []


def test_given_default(caught):
    g = VariableGenerator()
    b, r, n = g.scalar("Binary"), g.scalar("Real"), g.scalar("Integer", (0, 1))
    assert native.evaluate_poly(b + r, [], 1.5) == 3.0
    assert [str(w.message) for w in caught] == ["Substituting variable q_0 with 1.5 is out of bounds."]
    caught.clear()
    assert math.isnan(native.evaluate_poly(b * r + n + 1, [], math.nan))
    assert [str(w.message) for w in caught] == [
        "Substituting variable q_0 with nan is out of bounds.", "Substituting variable n_0 with nan is out of bounds."]
    assert native.evaluate_poly(b + 1, [1], math.nan) == 2.0


@pytest.mark.parametrize(
    "kind, bounds, x, valid",
    [
        ("Binary", (None, None), 1 + 1e-11, True),
        ("Binary", (None, None), -1e-11, True),
        ("Binary", (None, None), 0.5, False),
        ("Binary", (None, None), math.nan, False),
        ("Ising", (None, None), 0, False),
        ("Ising", (None, None), -1.00000000001, True),
        ("Integer", (0, 4), 3.00000000001, True),
        ("Integer", (0, 3), 3.00000000001, False),
        ("Integer", (3, None), 2.99999999999, False),
        ("Integer", (None, None), 2.5, False),
        ("Integer", (None, None), -7, True),
        ("Real", (None, 2), 2.00000000001, True),
        ("Real", (None, 2), 2.0000001, False),
        ("Real", (1, None), 1 - 1e-11, True),
        ("Real", (1, None), 0.999, False),
        ("Real", (None, None), math.nan, True),
        ("Real", (None, None), math.inf, True),
        ("Real", (0, None), math.nan, False),
    ],
)
def test_valid_values(kind, bounds, x, valid):
    v = VariableGenerator().scalar(kind, bounds).as_variable()
    assert native.is_valid_variable_value(v, x) is valid


def test_partial_evaluation(caught):
    g = VariableGenerator()
    x, y, z = g.scalar("Real"), g.scalar("Real"), g.scalar("Binary")
    p = 2 * x * y + 3
    assert native.partial_evaluate_poly(p, [0.5]) == y + 3
    assert native.partial_evaluate_poly(p, [0.5]).as_dict() == {(1,): 1.0, (): 3.0}
    assert native.partial_evaluate_poly(p, [0]) == 3
    q = native.partial_evaluate_poly(p, [])
    assert q == p and q is not p
    assert native.partial_evaluate_poly(p, [math.nan, 2]) == 4 * x + 3
    r = native.partial_evaluate_poly(2 * x * y - 2 * x * z, [math.nan, 1, 1])
    assert len(r) == 0  # equal monomials merge and cancel
    assert caught == []
    assert native.partial_evaluate_poly(z * x, [math.nan, math.nan, 3]) == 3 * x
    assert [str(w.message) for w in caught] == ["Substituting variable q_0 with 3 is out of bounds."]


def test_warning_turned_into_an_error_fails_the_operation(xy):
    x, y = xy
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(Warning, match="^Substituting variable q_0 with 2 is out of bounds.$"):
            (x + y).substitute({x: 2})
        with pytest.raises(Warning, match="^Substituting variable q_0 with 2 is out of bounds.$"):
            native.evaluate_poly(x, [2])


# ---------------------------------------------------------------- term maps built in one pass


@pytest.mark.parametrize("seed", range(3))
def test_term_map_built_in_one_pass_behaves_as_one_built_by_insertion(seed):
    # Many sizes, so that every bucket count and probe runs wrapping past the last bucket occur when the
    # deferred index is built; every key is found, and later additions, erasures and appends behave as on
    # a map built term by term.
    rng = random.Random(seed)

    def monomial(c, key, variables):
        term = Poly(c)
        for v in key:
            term = term * variables[v]
        return term

    for count in list(range(1, 70)) + [rng.randint(70, 5000) for _ in range(30)]:
        width = max(3, int(count ** 0.5) + 2)
        keys = {(width - 1,)}
        while len(keys) < count:
            keys.add(tuple(sorted(rng.randrange(width) for _ in range(rng.randint(0, 3)))))
        keys = list(keys)
        rng.shuffle(keys)
        coefficients = [rng.choice([1.0, -2.0, 0.5]) for _ in keys]
        built, variables = native.poly_from_distinct_keys([list(k) for k in keys], coefficients)
        assert list(built.as_dict().items()) == list(zip(keys, coefficients))
        inserted = Poly()
        for key, c in zip(keys, coefficients):
            inserted += monomial(c, key, variables)
        assert built == inserted and inserted == built
        changes = Poly()
        for key, c in rng.sample(list(zip(keys, coefficients)), min(count, 20)):
            changes += monomial(-c, key, variables)
        changes += monomial(3, (0, 0, width - 1, width - 1), variables)
        built += changes
        inserted += changes
        assert list(built.as_dict().items()) == list(inserted.as_dict().items())


class TermMapModel:
    """Terms in order; erasing moves the last term into the gap."""

    def __init__(self, start):
        self.terms = [list(t) for t in start]

    def position(self, key):
        return next((i for i, (k, _) in enumerate(self.terms) if k == key), None)

    def run(self, name, key, value):
        at = self.position(key)
        if name == "insert":
            if at is None:
                self.terms.append([key, value])
            return at is None
        if name == "erase":
            if at is None:
                return 0
            last = self.terms.pop()
            if at < len(self.terms):
                self.terms[at] = last
            return 1
        if name == "find":
            return None if at is None else self.terms[at][1]
        if name == "clear":
            self.terms.clear()
        return None


@pytest.mark.parametrize("seed", range(6))
def test_term_map_operations_agree_with_a_model(seed):
    # Keys from a small universe so that inserts meet present keys and erasures shift probe runs; the
    # map starts with its index deferred, and copies, moves, reserves and shrinks come in between.
    rng = random.Random(seed)
    universe = sorted({tuple(sorted(rng.randrange(12) for _ in range(rng.randint(0, 3)))) for _ in range(400)})
    start = [(list(k), float(i + 1)) for i, k in enumerate(rng.sample(universe, rng.randint(0, 40)))]
    names = ["insert"] * 5 + ["erase"] * 4 + ["find"] * 4 + ["copy", "move", "reserve", "shrink"] + ["clear"] * (seed % 2)
    script = []
    for _ in range(1500):
        name = rng.choice(names)
        script.append((name, list(rng.choice(universe)), float(rng.randint(1, 200)) if name != "reserve" else 64.0))
    results, terms = native.term_map_script(start, script)
    model = TermMapModel([(tuple(k), c) for k, c in start])
    expected = [model.run(name, tuple(key), value) for name, key, value in script]
    assert results == expected
    assert [(tuple(k), c) for k, c in terms] == [tuple(t) for t in model.terms]


@pytest.mark.parametrize("count, threads", [(1, 8), (1000, 8), (300_000, 4)])
def test_deferred_term_index_is_built_once_under_concurrent_lookups(count, threads):
    assert native.concurrent_term_lookups(count, threads) == 0


# ---------------------------------------------------------------- PolyArray.substitute


@needs_poly_array
@pytest.mark.parametrize("mapping", [
    lambda x, y: {x: y},
    lambda x, y: {x: 2, y: 0.5},
    lambda x, y: {x.as_variable(): y + 1},
    lambda x, y: {},
])
def test_array_substitution_is_elementwise(mapping):
    g = VariableGenerator()
    x, y = g.scalar("Real"), g.scalar("Real")
    elements = [[2 * x + 3 * y, x * y], [Poly(4), x * x + 1]]
    a = kestrum.PolyArray(elements)
    m = mapping(x, y)
    for source in (a, a.T):
        r = source.substitute(m)
        assert isinstance(r, kestrum.PolyArray) and r.shape == source.shape
        expected = [[source[i, j].substitute(m) for j in range(2)] for i in range(2)]
        assert all(r[i, j] == expected[i][j] for i in range(2) for j in range(2))
    r = a.substitute(mapping=m)
    r[0, 0] = Poly(7)
    assert a[0, 0] == 2 * x + 3 * y   # a new buffer


@needs_poly_array
def test_array_substitution_of_the_documented_example():
    g = VariableGenerator()
    x, y = g.scalar("Binary"), g.scalar("Binary")
    r = kestrum.PolyArray([2 * x + 3 * y, x * y]).substitute({x: y})
    assert r.shape == (2,) and r[0] == 5 * y and r[1] == y


@needs_poly_array
def test_array_substitution_errors(xy, other):
    x, y = xy
    a = kestrum.PolyArray([x, y + 1])
    with pytest.raises(ValueError, match=f"^{DIFFERENT}$"):
        a.substitute({other: 1})
    with pytest.raises(TypeError, match="^key must be a single variable$"):
        a.substitute({2 * x: 1})
    for mapping in ({x: "a"}, {"x": 1}, 5):
        with pytest.raises(TypeError):
            a.substitute(mapping)
    assert kestrum.PolyArray([Poly(3)]).substitute({other: 1})[0] == 3


# ---------------------------------------------------------------- hostile arguments

import operator  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import textwrap  # noqa: E402

from hostile import DOUBTFUL_NUMBERS, Clearing, outcome  # noqa: E402

HOSTILE_GEN = VariableGenerator()
HQ = HOSTILE_GEN.array("Real", 3)


def variable_setter(name):
    def set_bound(z):
        v = HOSTILE_GEN.scalar("Integer")
        setattr(v, name, z)
        return v.lower_bound, v.upper_bound

    return set_bound


# Every real-number parameter of Poly; a doubtful number is refused as Python's complex is.
POLY_NUMBER_PATHS = {
    "+": lambda z: HQ[0] + z,
    "-": lambda z: HQ[0] - z,
    "*": lambda z: HQ[0] * z,
    "/": lambda z: HQ[0] / z,
    "reflected +": lambda z: HQ[0].__radd__(z),
    "reflected -": lambda z: HQ[0].__rsub__(z),
    "reflected *": lambda z: HQ[0].__rmul__(z),
    "+=": lambda z: (HQ[0] + 1).__iadd__(z),
    "-=": lambda z: (HQ[0] + 1).__isub__(z),
    "*=": lambda z: (HQ[0] + 1).__imul__(z),
    "/=": lambda z: (HQ[0] + 1).__itruediv__(z),
    "==": lambda z: HQ[0] + 1 == z,
    "!=": lambda z: HQ[0] + 1 != z,
    "Poly()": lambda z: Poly(z),
    "lower_bound =": variable_setter("lower_bound"),
    "upper_bound =": variable_setter("upper_bound"),
    "evaluate default": lambda z: HQ[0].evaluate(native.make_values(HQ[0], []), z),
    "substitute value": lambda z: (HQ[0] + HQ[1]).substitute({HQ[0]: z}),
}


# A numpy array as the other operand of an arithmetic operator makes an array (complex ones are refused there).
POLY_NUMBER_CASES = [
    (path, kind)
    for path in POLY_NUMBER_PATHS
    for kind in DOUBTFUL_NUMBERS
    if not ("array" in kind and path.replace("reflected ", "") in ("+", "-", "*", "/"))
]


@pytest.mark.parametrize("path, kind", POLY_NUMBER_CASES)
def test_doubtful_numbers_are_refused_like_complex(path, kind):
    f = POLY_NUMBER_PATHS[path]
    expected = outcome(f, complex(1, 1))
    assert expected[0] == "error" or expected[1] in (False, True, NotImplemented)
    assert outcome(f, DOUBTFUL_NUMBERS[kind]) == expected


def test_numpy_complex_scalar_keeps_its_imaginary_part_out_of_a_sum():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError):
            HQ[0] + np.complex128(1 + 1j)
        with pytest.raises(TypeError):
            np.complex64(1 + 1j) + HQ[0]
    assert (HQ[0] + np.float32(0.5)) == HQ[0] + 0.5


@pytest.mark.parametrize("update", [operator.iadd, operator.isub, operator.imul, operator.ior, operator.ixor,
                                    operator.iand], ids=["+=", "-=", "*=", "|=", "^=", "&="])
def test_failed_in_place_operator_leaves_the_poly_unchanged(update):
    other = VariableGenerator().scalar("Binary")
    p = 2 * HQ[0] * HQ[1] + HQ[2] + 1
    before = p.as_dict()
    with pytest.raises(ValueError, match=DIFFERENT):
        update(p, other)
    assert p.as_dict() == before


class ItemsHeldByTheMapping:
    """A mapping whose items() gives the very list it keeps, so a value may empty it mid-read."""

    def __init__(self, items):
        self.held = items

    def items(self):
        return self.held

    def keys(self):
        return [k for k, _ in self.held]

    def __getitem__(self, key):
        return dict(self.held)[key]

    def __len__(self):
        return len(self.held)

    def __iter__(self):
        return iter(self.keys())


def test_substitution_mapping_emptied_by_a_value():
    # items() hands out the list the mapping keeps; a value's conversion empties it mid-read.
    held = [(HQ[0], None), (HQ[1], 3.0)]
    held[0] = (HQ[0], Clearing(held, value=2.0))
    with pytest.raises(RuntimeError, match="^mapping changed size during iteration$"):
        (HQ[0] * HQ[1] + HQ[2]).substitute(ItemsHeldByTheMapping(held))
    held = [(HQ[1], 3.0), (HQ[0], None)]
    held[1] = (HQ[0], Clearing(held, value=2.0))
    assert (HQ[0] * HQ[1] + HQ[2]).substitute(ItemsHeldByTheMapping(held)) == 6 + HQ[2]


def test_substitution_dict_changed_by_a_value_reads_the_dict_as_called():
    values = {}

    class Growing:
        def __float__(self):
            values.clear()
            values[HQ[2]] = 5.0
            return 2.0

    values[HQ[0]] = Growing()
    values[HQ[1]] = 3.0
    assert (HQ[0] * HQ[1] + HQ[2]).substitute(values) == 6 + HQ[2]


def test_reinitialising_a_live_object_with_warnings_as_errors_raises_the_warning():
    # The binding layer warns about the second initialisation; turned into an error it must reach the
    # caller as that exception, not end the process.
    script = textwrap.dedent("""
        import warnings
        import kestrum
        warnings.simplefilter("error")
        g = kestrum.VariableGenerator()
        x = g.scalar("Binary")
        for obj, args in [(x + 1, (1.0,)), (kestrum.Model(), ()), (kestrum.ConstraintList(), ()), (g, ())]:
            before = str(obj)
            try:
                obj.__init__(*args)
            except RuntimeWarning as error:
                assert "already-initialized" in str(error), error
            else:
                raise AssertionError("no error")
            assert str(obj) == before
        bare = kestrum.Poly.__new__(kestrum.Poly)
        for call in (lambda: bare.degree(), lambda: bare + x, lambda: kestrum.equal_to(bare, 1)):
            try:
                call()
            except RuntimeWarning as error:
                assert "uninitialized" in str(error), error
            else:
                raise AssertionError("no error")
        print("ok")
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout.strip()) == (0, "ok"), done.stderr
