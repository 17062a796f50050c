"""Operators that take over a left operand only the interpreter holds: the result is that very object,
with the terms, order and coefficients a copy would have given; an operand anything else can reach
(a name, a list, a numpy object array, the other operand) is never changed."""

import functools
import itertools
import operator

import numpy as np
import pytest

import kestrum

N = 120  # x @ S @ x has N(N+1)/2 = 7260 terms: past the size from which operands are taken over


@pytest.fixture(scope="module")
def parts():
    rng = np.random.default_rng(5)
    x = kestrum.VariableGenerator().array("Binary", N)
    s = rng.integers(-3, 4, (N, N)).astype(float)
    return x, s, x @ rng.integers(-3, 4, N).astype(float)


def fresh(x, s, made):
    """A new large polynomial held by nothing but the caller's expression; its id goes to `made`."""
    p = x @ s @ x
    made.append(id(p))
    return p


def terms(p):
    return list(p.as_dict().items())


# Each makes its left operand with `make` inside the expression, so that only the expression holds it.
OPERATIONS = {
    "a + b": lambda make, b: make() + b,
    "a - b": lambda make, b: make() - b,
    "a + 2.5": lambda make, b: make() + 2.5,
    "2.5 + a": lambda make, b: 2.5 + make(),
    "a - 2.5": lambda make, b: make() - 2.5,
    "2.5 - a": lambda make, b: 2.5 - make(),
    "a * 3": lambda make, b: make() * 3,
    "3 * a": lambda make, b: 3 * make(),
    "a / 4": lambda make, b: make() / 4,
    "-a": lambda make, b: -make(),
    "+a": lambda make, b: +make(),
}


@pytest.mark.parametrize("name", list(OPERATIONS))
def test_a_temporary_left_operand_becomes_the_result(parts, name):
    x, s, b = parts
    operation = OPERATIONS[name]
    named = x @ s @ x
    expected = terms(operation(lambda: named, b))
    assert terms(named) == terms(x @ s @ x)
    made = []
    got = operation(lambda: fresh(x, s, made), b)
    assert id(got) == made[0]
    assert terms(got) == expected


def test_a_chain_of_temporaries_is_one_object(parts):
    x, s, b = parts
    made = []
    got = 2 * fresh(x, s, made) - b + 1.0
    assert id(got) == made[0]
    assert terms(got) == terms(((x @ s @ x) * 2 - b) + 1.0)


def test_operands_something_else_holds_are_left_alone(parts):
    x, s, b = parts
    made = []
    a = fresh(x, s, made)
    before = terms(a)
    assert terms(a - a) == [] and terms(a) == before
    assert id(a - b) != id(a) and terms(a) == before
    held = [fresh(x, s, made)]
    assert id(held[0] - b) != id(held[0]) and terms(held[0]) == before
    # numpy's loop over an object array holds its elements borrowed: one reference, yet not a temporary.
    objects = np.empty(2, dtype=object)
    objects[0], objects[1] = fresh(x, s, made), fresh(x, s, made)
    shifted = objects - 1.0
    assert terms(objects[0]) == before and terms(objects[1]) == before
    assert terms(shifted[0]) == terms((x @ s @ x) - 1.0)
    # An element read from an array of polynomials, and the right operand, stay as they were.
    array = (x @ s @ x) * np.ones(2)
    assert terms(array[0] - b) == terms((x @ s @ x) - b) and terms(array[0]) == before
    right = terms(b)
    assert terms(b - fresh(x, s, made)) == terms(b - (x @ s @ x)) and terms(b) == right


def test_a_reduction_over_temporaries_gives_the_sum(parts):
    x, s, b = parts
    made = []
    got = functools.reduce(operator.sub, [fresh(x, s, made), b, b])
    assert terms(got) == terms((x @ s @ x) - b - b)


def keys(rng, count, variables):
    ids = rng.choice(variables, (count, 2))
    return [(min(i, j), max(i, j)) if i != j else (i,) for i, j in ids]


@pytest.mark.parametrize("case", ["present", "absent", "cancelling", "cancelling the last", "constant"])
def test_a_few_terms_join_a_large_sum_as_one_by_one_additions(parts, case):
    # The same sum built in place (the index looked up term by term) and by a binary operator, whose
    # large unindexed left side takes a few terms by one pass over its keys instead.
    x, s, _ = parts
    big = x @ s @ x
    items = terms(big)
    v = x.tolist()
    if case == "present":
        few = sum(0.5 * c * v[ids[0]] * v[ids[-1]] for ids, c in items[::200])
    elif case == "absent":
        few = sum(v[k] * v[k + 1] * v[k + 2] for k in range(0, N - 2, 3))
    elif case == "constant":
        few = x[:3].sum() + 7.0
    else:
        chosen = items[::150] + ([items[-1]] if case == "cancelling the last" else [])
        few = sum(-c * v[ids[0]] * v[ids[-1]] for ids, c in chosen)
    expected = x @ s @ x
    expected += few  # in place: the index path
    assert len(few) * 16 <= len(big)
    assert terms(big + few) == terms(expected)
    assert terms(big - (-1.0 * few)) == terms(expected)


def one_by_one(start, added, sign):
    """The sum as additions of one term at a time make it: a new key appended, a sum within 1e-10 erased
    with the last term moved into its place, a near-zero added term skipped."""
    order = [list(t) for t in start]
    where = {k: i for i, (k, _) in enumerate(order)}
    for k, c in added:
        c = sign * c
        if -1e-10 <= c <= 1e-10:
            continue
        if k not in where:
            where[k] = len(order)
            order.append([k, c])
            continue
        i = where[k]
        total = order[i][1] + c
        if -1e-10 <= total <= 1e-10:
            del where[k]
            last = order.pop()
            if i < len(order):
                order[i] = last
                where[last[0]] = i
        else:
            order[i][1] = total
    return [tuple(t) for t in order]


@pytest.mark.parametrize("share", [5, 12, 40])
@pytest.mark.parametrize("case", ["present", "absent", "cancelling"])
@pytest.mark.parametrize("how", ["a + b", "a - b", "a += b", "a -= b"])
def test_a_share_of_terms_joins_a_large_unindexed_sum_as_one_by_one_additions(share, case, how):
    # Up to a quarter of a large sum's size, and from 1/64 of it in place, the terms join by one pass over
    # its keys; keys the pass meets after one of them is erased (the last term moved into the gap) included.
    rng = np.random.default_rng(share)
    x = kestrum.VariableGenerator().array("Binary", N)
    u, w = rng.integers(0, N, (2, 1 << 15))
    # An einsum this large lays its sum out at once: the result has no index until a look-up needs one.
    big = kestrum.einsum("i,i->", x.take(u.tolist()), x.take(w.tolist()) * rng.integers(1, 4, u.size))
    items = terms(big)
    v = x.tolist()
    count = len(items) // share
    picked = [items[i] for i in sorted(rng.choice(len(items), count, replace=False))]
    if case == "present":
        few = sum(0.5 * c * v[ids[0]] * v[ids[-1]] for ids, c in picked)
    elif case == "absent":
        few = sum(v[k % N] * v[(k + 1) % N] * v[(k + 5) % N] for k in range(count))
    else:  # picked terms cancel, each followed by a change of the term moved into its gap, and new keys
        tail = items[::-1]
        few = sum(-c * v[a[0]] * v[a[-1]] + 0.5 * d * v[b[0]] * v[b[-1]]
                  for (a, c), (b, d) in zip(picked[: count // 3], tail))
        few += sum(v[k % N] * v[(k + 3) % N] * v[(k + 7) % N] for k in range(count // 3))
    sign = -1.0 if "-" in how else 1.0
    expected = one_by_one(terms(big), terms(few), sign)
    if how == "a + b":
        got = big + few
    elif how == "a - b":
        got = big - few
    elif how == "a += b":
        got = big
        got += few
    else:
        got = big
        got -= few
    assert terms(got) == expected


# Operands that CPython's own C code passes borrowed, with a single reference held by a container or
# another object: a tuple unpacked into a call, functools.partial's arguments, a bound method's
# __self__, itertools.starmap's tuples, map over bound methods. None is an operator instruction's own
# temporary, so each must stay as it was, whatever the operator and the operand's class.
BORROWED_X = kestrum.VariableGenerator().array("Binary", 300)

OPERANDS = {
    "poly": (lambda: BORROWED_X.sum(), lambda p: terms(p)),
    "array": (lambda: BORROWED_X * 2.0, lambda a: [terms(p) for p in a.tolist()]),
}

# name: the operator's function, its method, the other operand (None: unary), whether it comes first
BORROWED_OPERATORS = {
    "add": (operator.add, "__add__", 1, False),
    "add poly": (operator.add, "__add__", "poly", False),
    "radd": (operator.add, "__radd__", 1, True),
    "sub": (operator.sub, "__sub__", 1.5, False),
    "sub poly": (operator.sub, "__sub__", "poly", False),
    "rsub": (operator.sub, "__rsub__", 1.5, True),
    "mul": (operator.mul, "__mul__", 3, False),
    "rmul": (operator.mul, "__rmul__", 3, True),
    "truediv": (operator.truediv, "__truediv__", 4, False),
    "neg": (operator.neg, "__neg__", None, False),
    "and": (operator.and_, "__and__", "array", False),
    "or": (operator.or_, "__or__", "array", False),
    "rxor": (operator.xor, "__rxor__", True, True),
}


def borrowed_cases():
    for kind in OPERANDS:
        for name in BORROWED_OPERATORS:
            if kind == "poly" and name in ("and", "or", "rxor"):
                continue
            if kind == "array" and name == "neg":
                continue  # the array's negation always builds a new array
            yield pytest.param(kind, name, id=f"{kind}-{name}")


def other_operand(other):
    if other == "poly":
        return BORROWED_X[:5].sum() + 2.0
    if other == "array":
        return BORROWED_X[::-1] * 1.0
    return other


@pytest.mark.parametrize("route", ["star", "partial", "bound method", "starmap", "map of bound method",
                                   "partial of method"])
@pytest.mark.parametrize("kind,name", list(borrowed_cases()))
def test_an_operand_a_container_holds_is_never_changed(kind, name, route):
    make, snapshot = OPERANDS[kind]
    function, method, other, reflected = BORROWED_OPERATORS[name]
    other = other_operand(other)
    others = () if other is None else (other,)

    def ordered(operand):
        return (*others, operand) if reflected else (operand, *others)

    expected = snapshot(function(*ordered(make())))
    untouched = snapshot(make())
    if route == "star":
        held = ordered(make())
        results = [function(*held), function(*held)]
        operand = held[-1] if reflected else held[0]
    elif route == "partial":
        call = functools.partial(function, *ordered(make()))
        results = [call(), call()]
        operand = call.args[-1] if reflected else call.args[0]
    elif route == "bound method":
        call = getattr(make(), method)
        results = [call(other), call(other)] if others else [call(), call()]
        operand = call.__self__
    elif route == "starmap":
        held = [ordered(make())] * 2
        results = list(itertools.starmap(function, held))
        operand = held[0][-1] if reflected else held[0][0]
    elif route == "map of bound method":
        call = getattr(make(), method)
        results = list(map(call, [other, other])) if others else [call(), call()]
        operand = call.__self__
    else:
        call = functools.partial(getattr(make(), method), *others)
        results = [call(), call()]
        operand = call.func.__self__
    assert [snapshot(r) for r in results] == [expected, expected]
    assert snapshot(operand) == untouched
    assert all(r is not operand for r in results)


def test_an_operator_on_a_subclass_gives_the_base_class_at_every_size():
    class S(kestrum.Poly):
        pass

    def make(n):
        s = S()
        s += BORROWED_X[:n].sum()
        return s

    for n in (10, 300):
        assert type(make(n) + 1) is kestrum.Poly
        assert type(-make(n)) is kestrum.Poly
        assert type(2.5 - make(n)) is kestrum.Poly


@pytest.mark.parametrize("how", ["reduce", "accumulate", "sum with start", "map", "walrus", "closure",
                                 "default", "error midway", "object array"])
def test_operands_reached_in_other_ways_give_the_copied_result(how):
    x = BORROWED_X
    whole = terms(x.sum() + 1)
    if how == "reduce":
        got = functools.reduce(operator.add, [x.sum(), 1])
    elif how == "accumulate":
        got = list(itertools.accumulate([x.sum(), 1, 1]))
        assert terms(got[0]) == terms(x.sum()) and terms(got[2]) == terms(x.sum() + 2)
        got = got[1]
    elif how == "sum with start":
        start = x.sum()
        got = sum([1], start)
        assert terms(start) == terms(x.sum())
    elif how == "map":
        held = [x.sum(), x.sum()]
        got = list(map(operator.add, held, [1, 1]))[1]
        assert terms(held[0]) == terms(held[1]) == terms(x.sum())
    elif how == "walrus":
        got = (p := x.sum()) + 1
        assert terms(p) == terms(x.sum())
    elif how == "closure":
        p = x.sum()
        got = (lambda: p + 1)()
        assert terms(p) == terms(x.sum())
    elif how == "default":
        def plus(q, p=x.sum()):
            return p + q
        got = plus(1)
        assert terms(plus(0)) == terms(x.sum())
    elif how == "error midway":
        p = x.sum()
        with pytest.raises(TypeError):
            p + 1 + None
        got = p + 1
    else:
        objects = np.empty(1, dtype=object)
        objects[0] = x.sum()
        got = (objects + 1)[0]
        assert terms(objects[0]) == terms(x.sum())
    assert terms(got) == whole
