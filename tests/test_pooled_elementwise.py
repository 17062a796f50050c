"""Large arrays whose element-wise updates, new element-wise results and sums are shared out over the pool:
the terms, their order and coefficients are those of one-by-one work on one thread, and the errors are the
same."""

import gc

import numpy as np
import pytest

import kestrum

N = 20_000  # elements: past the size from which updates and sums are shared out


def terms(p):
    return list(p.as_dict().items())


def elements(a):
    return [terms(p) for p in a.ravel().tolist()]


def sequential_sum(a):
    total = 0.0 * a.ravel().tolist()[0]
    for p in a.ravel().tolist():
        total += p
    return total


@pytest.fixture(scope="module")
def parts():
    rng = np.random.default_rng(5)
    gen = kestrum.VariableGenerator()
    x = gen.array("Binary", 400)
    z = gen.array("Integer", 30, bounds=(0, 3))
    u, v = rng.integers(0, 400, N).tolist(), rng.integers(0, 400, N).tolist()
    w = rng.integers(0, 30, N).tolist()
    signs = rng.choice([-1.0, 1.0], N)
    return x, z, u, v, w, signs


# Each makes its left operand inside the expression, so that the operator takes it over.
UPDATES = {
    "a + b": lambda a, b, p, s: a() + b,
    "a - b": lambda a, b, p, s: a() - b,
    "a * b": lambda a, b, p, s: a() * b,
    "a * a": lambda a, b, p, s: a() * a(),  # Binary x·x = x, constants times terms
    "a - a": lambda a, b, p, s: a() - a(),  # every term erased
    "a + p": lambda a, b, p, s: a() + p,
    "a * p": lambda a, b, p, s: a() * p,
    "a - 2.5": lambda a, b, p, s: a() - 2.5,
    "a + 1": lambda a, b, p, s: a() + 1,
    "3 * a": lambda a, b, p, s: 3 * a(),
    "a * 0": lambda a, b, p, s: a() * 0,
    "a * ndarray": lambda a, b, p, s: a() * s,
    "a + column": lambda a, b, p, s: a().reshape(N // 4, 4) + b[:4],  # broadcast: walked in order
    # the polynomial second, a number or a broadcast polynomial first
    "ndarray * a": lambda a, b, p, s: s * a(),
    "column - a": lambda a, b, p, s: b[:4] - a().reshape(N // 4, 4),
    "1 - a": lambda a, b, p, s: 1 - a(),
    # a transposed view: its elements read out of row-major order
    "a.T * b": lambda a, b, p, s: a().reshape(N // 8, 8).T * b.reshape(N // 8, 8).T,
}


def left_operands(x, z, u, v, w, signs):
    # one term, a constant, an empty element, a square of an Integer, terms that merge
    return [
        lambda: 2 * x.take(u),
        lambda: x.take(u) * signs + x.take(v) * signs[::-1] + 0.5,
        lambda: x.take(u) * z.take(w) - x.take(v),
    ]


@pytest.mark.parametrize("name", list(UPDATES))
def test_an_update_shared_out_matches_one_thread(parts, name, restore_threads):
    x, z, u, v, w, signs = parts
    b = x.take(v) - z.take(w) * z.take(w)
    p = x[7] - 1.0
    update = UPDATES[name]
    for make in left_operands(*parts):
        kestrum.set_num_threads(1)
        expected = elements(update(make, b, p, signs))
        # the general path, a new array: a left operand something else holds
        held = make()
        general = elements(update(lambda: held, b, p, signs))
        kestrum.set_num_threads(8)
        assert elements(update(make, b, p, signs)) == expected == general
        assert elements(update(lambda: held, b, p, signs)) == expected


def test_an_update_in_place_of_a_held_array_matches_one_thread(parts, restore_threads):
    x, z, u, v, w, signs = parts
    b = x.take(v) - z.take(w) * z.take(w)
    results = []
    for threads in (1, 8):
        kestrum.set_num_threads(threads)
        for make in left_operands(*parts):
            held = make()
            kept = held  # another name for it: the update may not take it over
            held += b
            held *= signs
            view = held[::2]
            view -= b[::2]
            results.append(elements(kept))
    assert results[:3] == results[3:]


@pytest.mark.parametrize("threads", [1, 8])
def test_an_error_in_a_shared_out_update_is_the_general_one(parts, threads, restore_threads):
    x, _, u, _, _, _ = parts
    other = kestrum.VariableGenerator().array("Binary", N)
    kestrum.set_num_threads(threads)
    held = 2 * x.take(u)
    with pytest.raises(ValueError) as general:
        held - other
    with pytest.raises(ValueError) as taken:
        2 * x.take(u) - other
    assert str(taken.value) == str(general.value)


@pytest.mark.parametrize("threads", [1, 8])
def test_an_error_in_a_late_run_of_a_new_array_drops_what_was_built(restore_threads, threads):
    g, h = kestrum.VariableGenerator(), kestrum.VariableGenerator()
    x, y = g.array("Binary", N), h.array("Binary", 8)
    # one element of the other generator, in a late run, last, or first in either operand
    for k in (N - 9_000, N - 1, 0):
        stranger = kestrum.PolyArray([*x.tolist()[:k], y[k % 8], *x.tolist()[k + 1:]])
        kestrum.set_num_threads(threads)
        for make in (lambda: stranger + x, lambda: x * stranger, lambda: 2.0 * stranger - x):
            with pytest.raises(ValueError, match="different variable allocator"):
                make()
    assert elements(x + x) == elements(2 * x)


def test_elements_of_a_new_array_outlive_it_and_its_generator(restore_threads):
    kestrum.set_num_threads(8)
    g = kestrum.VariableGenerator()
    x = g.array("Binary", N)
    a = x + x[::-1]
    kept, items = a[N - 1], a[:10].tolist()
    del x, g, a
    gc.collect()
    assert kept.as_dict() == items[0].as_dict() and len(kept.variables) == 2
    assert (kept * items[1]).degree() == 2


SUMS_OVER_AXES = {
    "rows": lambda a: a.reshape(N // 5, 5).sum(axis=1),
    "columns": lambda a: a.reshape(40, N // 40).sum(axis=0),  # addends far apart
    "two of three": lambda a: a.reshape(N // 20, 4, 5).sum(axis=(0, 2)),
    "a transposed view": lambda a: a.reshape(N // 8, 8).T.sum(axis=0),
    "the last of three": lambda a: a.reshape(5, N // 10, 2).sum(axis=-1),
}


@pytest.mark.parametrize("case", list(SUMS_OVER_AXES))
def test_a_sum_over_axes_shared_out_matches_one_thread(parts, case, restore_threads):
    x, z, u, v, w, signs = parts
    a = x.take(u) * signs + x.take(v) * z.take(w) - 0.5 * (signs > 0)  # terms that merge and cancel
    sums = []
    for threads in (1, 8):
        kestrum.set_num_threads(threads)
        sums.append(SUMS_OVER_AXES[case](a))
    assert sums[0].shape == sums[1].shape and elements(sums[1]) == elements(sums[0])
    if case == "rows":
        row = a.reshape(N // 5, 5)[3].tolist()
        assert terms(sums[1][3]) == terms(sequential_sum(kestrum.PolyArray(row)))


@pytest.mark.parametrize("threads", [1, 8])
def test_a_sum_over_axes_refuses_another_allocator_in_any_row(parts, threads, restore_threads):
    x, _, u, _, _, _ = parts
    y = kestrum.VariableGenerator().array("Binary", 2)
    listed = (2 * x.take(u)).tolist()
    kestrum.set_num_threads(threads)
    for k in (0, N - 3, N // 2 + 1):
        mixed = kestrum.PolyArray([*listed[:k], y[0], *listed[k + 1:]])
        with pytest.raises(ValueError, match="different variable allocator"):
            mixed.reshape(N // 4, 4).sum(axis=1)
    assert elements(kestrum.PolyArray(listed).reshape(N // 4, 4).sum(axis=1))[-1] == terms(sum(listed[-4:]))


def sum_cases(x, z, u, v, w, signs):
    xu, xv, zw = x.take(u), x.take(v), x.take(w)
    return {
        "max-cut": 2 * xu * xv - xu - xv,
        # sums that come near zero and are erased: the packed sum declines, the general one runs
        "erasing": xu * signs + xv * signs[::-1],
        "constants and empties": (xu - xu) * 0 + (xu * xv - 0.5 * xu * 2) * signs + 0.25,
        "empties": (2 * xu * xv) * (signs > 0),
        "products or constants": (2 * xu * xv) * (signs > 0) + 0.25,
        "pairs only later": (2 * xu * xv) * (np.arange(N) >= N // 2) - xu,  # the table of pairs grows
        "squares": z.take(w) * z.take(w[::-1]) * signs - zw,
        "cubes": xu * xv * zw + xu,  # keys of three ids: declines
        "only constants": (xu - xu) + 1.5,
    }


@pytest.mark.parametrize("case", ["max-cut", "erasing", "constants and empties", "empties", "products or constants",
                                  "pairs only later", "squares", "cubes", "only constants"])
def test_a_shared_out_sum_adds_as_one_by_one_additions(parts, case, restore_threads):
    a = sum_cases(*parts)[case]
    expected = terms(sequential_sum(a))
    for threads in (1, 8):
        kestrum.set_num_threads(threads)
        assert terms(a.sum()) == expected
        assert terms(kestrum.sum(a)) == expected


@pytest.mark.parametrize("threads", [1, 8])
def test_a_shared_out_sum_refuses_another_allocator(parts, threads, restore_threads):
    x, _, u, _, _, _ = parts
    y = kestrum.VariableGenerator().array("Binary", 2)
    listed = (2 * x.take(u)).tolist()
    mixed = kestrum.PolyArray([*listed[:N - 5], y[0], *listed[N - 5:]])
    kestrum.set_num_threads(threads)
    with pytest.raises(ValueError, match="different variable allocator"):
        mixed.sum()
