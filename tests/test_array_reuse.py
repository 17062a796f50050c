"""Element-wise array operators that take over a left operand only the interpreter holds, and arrays
built element by element in place (take, copy, large buffers): the result has the terms, order and
coefficients of the general path; an array anything else can reach is never changed."""

import numpy as np
import pytest

import kestrum

N = 400  # elements: past the size from which arrays are taken over


def terms(p):
    return list(p.as_dict().items())


def sequential_sum(a):
    """The elements added one after the other in place, as the general sum adds them."""
    total = 0.0 * a.ravel().tolist()[0]
    for p in a.ravel().tolist():
        total += p
    return total


def elements(a):
    return [terms(p) for p in a.ravel().tolist()]


@pytest.fixture(scope="module")
def parts():
    rng = np.random.default_rng(11)
    x = kestrum.VariableGenerator().array("Binary", 50)
    u = rng.integers(0, 50, N).tolist()
    v = rng.integers(0, 50, N).tolist()
    return x, u, v


def fresh(x, u, made):
    """A new array held by nothing but the caller's expression; its id goes to `made`."""
    a = 2 * x.take(u) + x.take(u[::-1])  # two terms an element, some merged
    made.append(id(a))
    return a


# Each makes its left operand with `make` inside the expression; True where the result has its shape.
OPERATIONS = {
    "a + b": (lambda make, b: make() + b, True),
    "a - b": (lambda make, b: make() - b, True),
    "a * b": (lambda make, b: make() * b, True),
    "a + p": (lambda make, b: make() + b[3], True),
    "a - 2.5": (lambda make, b: make() - 2.5, True),
    "2.5 - a": (lambda make, b: 2.5 - make(), True),
    "3 * a": (lambda make, b: 3 * make(), True),
    "a * 0": (lambda make, b: make() * 0, True),
    "a / 4": (lambda make, b: make() / 4, True),
    "a + list": (lambda make, b: make() + [float(k) for k in range(N)], True),
    "a * ndarray": (lambda make, b: make() * np.arange(N, dtype=float), True),
    "a & b": (lambda make, b: make() & b, True),
    "a + column": (lambda make, b: make() + b[:3].reshape(3, 1), False),
    "view + b": (lambda make, b: make().reshape(20, 20) + b[:20], False),
}


@pytest.mark.parametrize("name", list(OPERATIONS))
def test_a_temporary_left_operand_gives_the_general_result(parts, name):
    x, u, v = parts
    operation, same_shape = OPERATIONS[name]
    b = x.take(v) - 1.0
    named = fresh(x, u, [])
    before = elements(named)
    expected = elements(operation(lambda: named, b))
    assert elements(named) == before
    made = []
    got = operation(lambda: fresh(x, u, made), b)
    assert elements(got) == expected
    if same_shape and name != "a & b":
        assert id(got) == made[0]


def test_a_chain_of_temporaries_is_one_object_as_in_max_cut(parts):
    x, u, v = parts
    xu, xv = x.take(u), x.take(v)
    kept = [elements(xu), elements(xv)]
    q = 2 * xu
    made = id(q)
    del q
    got = 2 * xu * xv - xu - xv
    named = 2 * xu
    step = named * xv
    step = step - xu
    assert elements(got) == elements(step - xv)
    assert [elements(xu), elements(xv)] == kept
    assert elements(named) == elements(2 * xu)
    assert terms(got.sum()) == terms(sequential_sum(step - xv))
    del made


@pytest.mark.parametrize("threads", [1, 4])
def test_results_do_not_depend_on_threads(parts, threads, restore_threads):
    x, u, v = parts
    kestrum.set_num_threads(threads)
    got = 2 * x.take(u) * x.take(v) - x.take(u) - x.take(v)
    xu, xv = x.take(u), x.take(v)
    named = 2 * xu
    step = named * xv
    step = step - xu
    assert elements(got) == elements(step - xv)
    assert terms(got.sum()) == terms(sequential_sum(step - xv))


def test_operands_something_else_holds_are_left_alone(parts):
    x, u, v = parts
    b = x.take(v)
    a = fresh(x, u, [])
    before = elements(a)
    assert id(a + b) != id(a) and elements(a) == before
    held = [fresh(x, u, [])]
    assert id(held[0] - b) != id(held[0]) and elements(held[0]) == before
    # A view of a temporary is itself a temporary, but its elements are its parent's.
    parent = fresh(x, u, [])
    got = parent.reshape(20, 20) * 3
    assert elements(parent) == before and elements(got) == elements(a.reshape(20, 20) * 3)
    got = parent[::1] - 1.0
    assert elements(parent) == before
    # A temporary operand on the right is read, never changed in place of the left.
    assert elements(b - fresh(x, u, [])) == elements(b - a)
    # The same temporary on both sides is held twice.
    assert elements(a * a) == elements(a.copy() * a.copy())


def test_an_error_midway_leaves_what_others_hold(parts):
    x, u, _ = parts
    other = kestrum.VariableGenerator().array("Binary", N)
    a = fresh(x, u, [])
    before = elements(a)
    with pytest.raises(ValueError) as taken:
        fresh(x, u, []) + other
    with pytest.raises(ValueError) as general:
        a + other
    assert str(taken.value) == str(general.value)
    assert elements(a) == before


@pytest.mark.parametrize("n", [5, 66_000])  # a small buffer, and one mapped on its own
def test_take_and_copy_build_every_element(n):
    x = kestrum.VariableGenerator().array("Binary", 97)
    indices = [(7 * k) % 97 - 40 for k in range(n)]
    got = x.take(indices)
    listed = [p.as_dict() for p in x.tolist()]
    assert [p.as_dict() for p in got.tolist()] == [listed[i] for i in indices]
    grid = got.reshape(n // 5, 5) if n % 5 == 0 else got
    assert elements(grid.T.copy()[-2:]) == elements(grid.T[-2:])
    assert elements((+grid)[-2:]) == elements(grid[-2:])
    rows = kestrum.VariableGenerator().array("Binary", 30, 3)
    positions = [i % 30 - 15 for i in indices[:3000]]
    picked = rows.take(positions, axis=0)
    listed_rows = rows.tolist()
    assert [[terms(p) for p in row] for row in picked.tolist()] == [
        [terms(p) for p in listed_rows[i]] for i in positions]


def sum_cases():
    rng = np.random.default_rng(3)
    x = kestrum.VariableGenerator().array("Binary", 300)
    u, v = rng.integers(0, 300, 6000).tolist(), rng.integers(0, 300, 6000).tolist()
    xu, xv = x.take(u), x.take(v)
    signs = rng.choice([-1.0, 1.0], 6000).tolist()
    return {
        # three terms an element, 18000 in all: past the size from which keys are looked up ahead
        "max-cut": 2 * xu * xv - xu - xv,
        # terms that cancel, are erased (the last term moving into the gap) and come back
        "cancelling": xu * signs + xv * signs[::-1] + 1.0,
        "constants and empties": (xu - xu) * 0 + (xu * xv - 0.5 * xu * 2) * signs,
        "strided": (2 * xu * xv - xu + 3.0).reshape(60, 100).T,
    }


@pytest.mark.parametrize("case", ["max-cut", "cancelling", "constants and empties", "strided"])
@pytest.mark.parametrize("threads", [1, 4])
def test_a_large_sum_adds_elements_as_one_by_one_additions(case, threads, restore_threads):
    a = sum_cases()[case]
    kestrum.set_num_threads(threads)
    expected = terms(sequential_sum(a))
    assert terms(a.sum()) == expected
    assert terms(kestrum.sum(a)) == expected


def test_a_large_sum_refuses_elements_of_another_allocator():
    x = kestrum.VariableGenerator().array("Binary", 20000)
    y = kestrum.VariableGenerator().array("Binary", 2)
    mixed = kestrum.PolyArray([*x.tolist()[:18000], y[0], *x.tolist()[18000:]])
    with pytest.raises(ValueError, match="different variable allocator"):
        mixed.sum()
