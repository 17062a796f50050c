"""Operators that take over a left operand only the interpreter holds: the result is that very object,
with the terms, order and coefficients a copy would have given; an operand anything else can reach
(a name, a list, a numpy object array, the other operand) is never changed."""

import functools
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
