"""Every mechanism that sums terms into a polynomial gives what adding the terms one at a time into an
ordered map gives: a new key appended, a sum within 1e-10 erased with the last term moved into its gap, a
near-zero added term skipped where a polynomial's addition skips it; in groups, each group summed apart and
then added to the total in order. Or it declines, only where its contract lets it, and the caller falls
back. Each backend is driven through one adapter of the test module (tests/native/testing_sums.cpp), or
where only Python operations reach it (einsum's sums, the tables of @), through those operations; random
term streams at every threshold and packing boundary, on 1 and 8 threads. The oracle is the ordered map:
the test module's adding of one term at a time into a term map, itself held to a pure-Python ordered dict
here, and that dict for the operations."""

import itertools

import numpy as np
import pytest

import kestrum
import kestrum_testing as native
from tests import hostile
from test_einsum import einsum_blocks

TOL = 1e-10


def near(c):
    return c <= TOL and c + TOL >= 0


def any_near(c):
    c = np.asarray(c)
    return bool(((c <= TOL) & (c + TOL >= 0)).any())


@pytest.fixture(scope="module", params=[1, 8], ids=["1 thread", "8 threads"])
def threads(request):
    """Both pools (kestrum's and the test module's own) at the size, and back afterwards; set once for
    every test of the size."""
    count = native.thread_count()
    kestrum.set_num_threads(request.param)
    native.set_num_threads(request.param)
    yield request.param
    kestrum.set_num_threads(count)
    native.set_num_threads(count)


# ------------------------------------------------------------------------------------------- streams


class Stream:
    """Terms in order: keys (one row a term, ids ascending, -1 past the last), coefficients, group starts and
    holes (positions that add nothing)."""

    def __init__(self, keys, coefficients, groups=(0,), holes=None):
        self.keys = np.ascontiguousarray(keys, dtype=np.int64)
        self.coefficients = np.ascontiguousarray(coefficients, dtype=np.float64)
        self.groups = [int(g) for g in groups]
        n = len(self.coefficients)
        self.holes = np.zeros(n, np.uint8) if holes is None else np.ascontiguousarray(holes, dtype=np.uint8)

    def __len__(self):
        return len(self.coefficients)

    def solid(self):
        """The terms without the holes, group starts counted among them."""
        kept = np.nonzero(self.holes == 0)[0]
        groups = [int(np.searchsorted(kept, g)) for g in self.groups]
        return Stream(self.keys[kept], self.coefficients[kept], groups)

    def key_tuples(self):
        return [tuple(int(i) for i in row if i >= 0) for row in self.keys]


def keys_array(keys):
    width = max([2] + [len(k) for k in keys])
    out = np.full((len(keys), width), -1, np.int64)
    for t, key in enumerate(keys):
        out[t, : len(key)] = key
    return out


def key_pool(rng, count, lo, hi, degrees=(0, 1, 2)):
    """`count` distinct keys (rows, ids ascending) over ids [lo, hi] (below 2^20) with the given numbers of
    ids (0: the constant), in random order."""
    assert hi < 2**20 and max(degrees) <= 3
    width = max(2, *degrees)
    variable = [d for d in degrees if d > 0]
    rows = np.full((1 if 0 in degrees else 0, width), -1, np.int64)
    while len(rows) < count:
        m = 2 * count + 16
        d = rng.choice(variable, m)
        ids = rng.integers(lo, hi + 1, (m, width)).astype(np.int64)
        unused = np.arange(width)[None, :] >= d[:, None]
        ids[unused] = np.iinfo(np.int64).max
        ids.sort(axis=1)
        ids[ids == np.iinfo(np.int64).max] = -1
        rows = np.concatenate([rows, ids])
        # One integer a key (ids below 2^20, 21 bits each), so that the first of each is found fast.
        code = np.zeros(len(rows), np.int64)
        for k in range(width):
            code = code << 21 | (rows[:, k] + 1)
        _, first = np.unique(code, return_index=True)
        rows = rows[np.sort(first)]
    rows = rows[:count]
    return rows[rng.permutation(count)]


CANCELLING = np.array([1.0, -1.0, 2.0, -2.0, 0.5, 0.1, 0.2, 0.3, -0.3, 1.0 - 3e-11, -1.0 + 3e-11])


def coefficients(rng, n, kind):
    """plain: away from zero, nothing cancels; cancelling: sums that vanish exactly or within the tolerance
    and that depend on the order of the additions; near-zero: plain with a few terms within it."""
    if kind == "cancelling":
        return rng.choice(CANCELLING, n)
    c = rng.uniform(0.5, 1.5, n) * rng.choice([-1.0, 1.0], n)
    if kind == "near-zero":
        c[rng.integers(0, n, max(1, n // 500))] = 4e-11
    return c


def random_stream(rng, n, pool, kind="plain", groups=1, last=None):
    """n terms over the keys of `pool`, in `groups` groups of random lengths (some may be empty), and the last
    term as `last` asks: "repeat" (an earlier term's key), "cancel" (cancels the sum of an earlier key),
    "cancel last" (cancels the key the sum so far holds last)."""
    stream = Stream(pool[rng.integers(0, len(pool), n)], coefficients(rng, n, kind), group_starts(rng, n, groups))
    if last and n > 1:
        stream = with_last(stream, last, rng)
    return stream


def group_starts(rng, n, groups):
    return [0] + sorted(int(s) for s in rng.integers(0, n + 1, groups - 1))


def with_last(stream, last, rng):
    """The stream with its last term's key repeating an earlier one, cancelling its sum so far where asked."""
    n = len(stream)
    keys, c = stream.keys.copy(), stream.coefficients.copy()
    head = Stream(keys[:-1], c[:-1], [g for g in stream.groups if g < n])
    (so_far_keys, so_far_c), _, _ = oracle(head)
    if last == "repeat" or len(so_far_c) == 0:
        keys[-1] = keys[rng.integers(0, n - 1)]
    else:
        at = len(so_far_c) - 1 if last == "cancel last" else int(rng.integers(0, len(so_far_c)))
        row = so_far_keys[at][so_far_keys[at] >= 0]
        keys[-1] = -1
        keys[-1, : len(row)] = row
        c[-1] = -so_far_c[at]
        # The last term is a group of its own: it meets the total, not a partial sum.
        return Stream(keys, c, sorted(set(stream.groups) | {n - 1}))
    return Stream(keys, c, stream.groups)


# -------------------------------------------------------------------------------------------- oracle


def oracle(stream, each=False):
    """(terms, erased, near_zero) of the test module's one-by-one sum."""
    s = stream.solid()
    return native.sum_one_by_one(s.keys, s.coefficients, s.groups, each)


def py_one_by_one(keys, c, groups, each=False):
    """The same in pure Python: an ordered dict whose erase moves the last term into the gap."""

    def add(order, where, key, value):
        if key not in where:
            where[key] = len(order)
            order.append([key, value])
            return False
        i = where[key]
        total = order[i][1] + value
        if not near(total):
            order[i][1] = total
            return False
        del where[key]
        moved = order.pop()
        if i < len(order):
            order[i] = moved
            where[moved[0]] = i
        return True

    total, where, erased = [], {}, False
    bounds = list(groups) + [len(c)]
    for g, (begin, end) in enumerate(zip(bounds, bounds[1:])):
        if each and g > 0:
            for t in range(begin, end):
                erased |= add(total, where, keys[t], c[t])
            continue
        partial, at = [], {}
        for t in range(begin, end):
            erased |= add(partial, at, keys[t], c[t])
        if not total:
            total, where = partial, at
            continue
        for key, value in partial:
            if not near(value):
                erased |= add(total, where, key, value)
    return [(k, v) for k, v in total], erased, any(near(v) for v in c)


def as_pairs(terms):
    keys, c = terms
    return [(tuple(int(i) for i in row if i >= 0), float(v)) for row, v in zip(keys, c)]


def assert_same(got, want, what=""):
    """Keys, order and coefficients bit for bit; the first difference named."""
    gk, gc = got
    wk, wc = want
    width = max(gk.shape[1], wk.shape[1])
    gk = np.pad(gk, ((0, 0), (0, width - gk.shape[1])), constant_values=-1)
    wk = np.pad(wk, ((0, 0), (0, width - wk.shape[1])), constant_values=-1)
    assert len(gc) == len(wc), f"{what}: {len(gc)} terms where adding one by one gives {len(wc)}"
    bad = np.nonzero((gk != wk).any(axis=1) | (gc.view(np.uint64) != wc.view(np.uint64)))[0]
    if bad.size:
        t = int(bad[0])
        raise AssertionError(
            f"{what}: term {t} of {len(gc)} is {tuple(gk[t][gk[t] >= 0])}: {gc[t]!r}, "
            f"adding one by one gives {tuple(wk[t][wk[t] >= 0])}: {wc[t]!r}"
        )


def check(got, stream, what, each=False, allowed=False):
    """`got` (None: declined) against the oracle. A decline only where the sequence erases a term or meets a
    near-zero one, or where `allowed` (a limit of the backend's own that the test names)."""
    want, erased, near_zero = oracle(stream, each)
    if got is None:
        assert erased or near_zero or allowed, f"{what}: declined a sum that neither erases nor meets a near-zero term"
        return want
    assert_same(got, want, what)
    return want


# -------------------------------------------------------------------------------- the oracle itself


@pytest.mark.parametrize("kind", ["plain", "cancelling", "near-zero"])
@pytest.mark.parametrize("groups", [1, 5])
@pytest.mark.parametrize("last", [None, "repeat", "cancel", "cancel last"])
def test_the_term_map_oracle_is_the_ordered_dict(kind, groups, last):
    rng = np.random.default_rng([len(kind), groups, len(last or "")])
    pool = key_pool(rng, 300, 0, 40, degrees=(0, 1, 2, 3))
    stream = random_stream(rng, 3000, pool, kind, groups, last)
    for each in (False, True):
        want, erased, near_zero = oracle(stream, each)
        got, py_erased, py_near = py_one_by_one(stream.key_tuples(), stream.coefficients.tolist(), stream.groups, each)
        assert as_pairs(want) == got
        assert (erased, near_zero) == (py_erased, py_near)
    if kind == "cancelling" or last in ("cancel", "cancel last"):
        assert oracle(stream)[1]  # the streams do cancel


def stream_of(rng, n, repeats, kind="plain", groups=4, last="repeat", degrees=(0, 1, 2, 3), hi=3000):
    """n terms whose keys come back rarely ("few": one term in 40 repeats an earlier one) or often ("many":
    each key about four times)."""
    if repeats == "many":
        return random_stream(rng, n, key_pool(rng, max(1, n // 4), 0, hi, degrees), kind, groups, last)
    keys = key_pool(rng, n, 0, hi, degrees)
    again = rng.choice(np.arange(1, n), n // 40, replace=False)
    keys[again] = keys[(rng.random(again.size) * again).astype(np.int64)]
    stream = Stream(keys, coefficients(rng, n, kind), group_starts(rng, n, groups))
    return with_last(stream, last, rng) if last else stream


def cuts_of(rng, n):
    """Places where a group's run is split in two (runs of one group side by side)."""
    return sorted(int(c) for c in rng.integers(0, n + 1, 6))


# Partitions of 2^12 terms, chunks of 2^14 (below one chunk, one thread), the callers' threshold 2^15.
GROUP_SUM_SIZES = [2**12 - 1, 2**12 + 1, 2**14, 2**14 + 1, 2**15 - 1, 2**15, 2**15 + 1, 2**16 + 1]
GROUP_SUM_CASES = [
    ("plain", "repeat"),
    ("plain", "cancel"),
    ("plain", "cancel last"),
    ("cancelling", None),
    ("near-zero", "repeat"),
]


@pytest.mark.parametrize("repeats", ["few", "many"])
@pytest.mark.parametrize("n", GROUP_SUM_SIZES)
def test_sum_term_groups_at_its_sizes(n, repeats, threads):
    rng = np.random.default_rng([n, len(repeats), threads])
    stream = stream_of(rng, n, repeats)
    got = native.sum_term_groups(stream.keys, stream.coefficients, stream.groups, cuts_of(rng, n))
    check(got, stream, "SumTermGroups")
    assert got is not None


@pytest.mark.parametrize("repeats", ["few", "many"])
@pytest.mark.parametrize("kind, last", GROUP_SUM_CASES)
def test_sum_term_groups_declines_only_where_the_sequence_erases_or_skips(kind, last, repeats, threads):
    rng = np.random.default_rng([len(kind), len(last or ""), len(repeats), threads])
    n = 2**15 + 1
    stream = stream_of(rng, n, repeats, kind, groups=6, last=last)
    got = native.sum_term_groups(stream.keys, stream.coefficients, stream.groups, cuts_of(rng, n))
    check(got, stream, "SumTermGroups")
    # A group that is empty, first or later, changes nothing.
    groups = [0, 0] + [g for g in stream.groups[1:]] + [n, n]
    got = native.sum_term_groups(stream.keys, stream.coefficients, groups, [])
    check(got, Stream(stream.keys, stream.coefficients, groups), "SumTermGroups with empty groups")


@pytest.mark.parametrize("repeats", ["few", "many"])
@pytest.mark.parametrize("kind, last", GROUP_SUM_CASES[:2] + GROUP_SUM_CASES[3:])
@pytest.mark.parametrize("n", [2**14 + 1, 2**15 + 1])
def test_sum_term_groups_in_a_buffer_among_terms_it_discards(n, kind, last, repeats, threads):
    rng = np.random.default_rng([n, len(kind), len(last or ""), len(repeats), threads])
    stream = stream_of(rng, n, repeats, kind, groups=5, last=last)
    discarded = [0, 0, n] + [int(t) for t in rng.integers(0, n + 1, n // 100)]
    got, untouched = native.sum_term_groups_in_buffer(
        stream.keys, stream.coefficients, stream.groups, cuts_of(rng, n), discarded
    )
    check(got, stream, "SumTermGroupsInBuffer")
    assert untouched, "a declined sum changed the buffer"


@pytest.mark.parametrize("expected", [pytest.param(2**40, marks=hostile.refusable), 2**64 - 1],
                         ids=["more than the system grants", "unknown"])
@pytest.mark.parametrize("repeats", ["few", "many"])
def test_a_sum_told_to_expect_too_many_terms_still_sums(expected, repeats, threads):
    """The room a sum keeps for the terms it expects is an estimate: one the system cannot grant, or the
    unknown count, changes nothing of the sum."""
    rng = np.random.default_rng([len(repeats), threads, expected % 7])
    n = 2**15 + 1
    stream = stream_of(rng, n, repeats, groups=5, last=None)
    got = native.sum_term_groups(stream.keys, stream.coefficients, stream.groups, cuts_of(rng, n), expected=expected)
    check(got, stream, "SumTermGroups told to expect too many terms")
    assert got is not None


@pytest.mark.parametrize("repeats", ["few", "many"])
@pytest.mark.parametrize("kind, last", GROUP_SUM_CASES)
@pytest.mark.parametrize("n", [2**14 + 1, 2**16 + 1])
def test_later_groups_summed_onto_a_sum_where_it_lies(n, kind, last, repeats, threads):
    """A sum of distinct keys takes later groups where it lies: its own terms' sums changed in place, the
    others' kept terms after them, as SumTermGroups gives; where keys repeat often it hands the sum back as
    it was, and where it declines too."""
    rng = np.random.default_rng([n, len(kind), len(last or ""), len(repeats), threads])
    first = n // 3
    if repeats == "many":
        stream = random_stream(rng, n, key_pool(rng, max(1, n // 4), 0, 3000, (0, 1, 2, 3)), kind, 4, last)
        keys, c = stream.keys.copy(), stream.coefficients
        keys[:first] = key_pool(rng, first, 3001, 6000, (1, 2, 3))  # the sum's own keys, distinct
    else:
        # One later term in 20 repeats a key before it, the sum's own or a later group's.
        keys = key_pool(rng, n, 0, 3000, (0, 1, 2, 3))
        again = rng.choice(np.arange(first, n), (n - first) // 20, replace=False)
        keys[again] = keys[(rng.random(again.size) * again).astype(np.int64)]
        c = coefficients(rng, n, kind)
    groups = [0, first] + sorted(int(g) for g in rng.integers(first, n + 1, 3))
    stream = Stream(keys, c, groups)
    if last:
        stream = with_last(stream, last, rng)
    got, outcome, untouched = native.sum_term_groups_onto(stream.keys, stream.coefficients, stream.groups,
                                                          cuts_of(rng, n))
    assert untouched, f"a sum {outcome} changed the sum it was given"
    check(got, stream, "SumTermGroupsOnto", allowed=outcome == "unsuited")
    if repeats == "few" and outcome != "declined":
        assert outcome == "done", "few repeats left to the caller"


# ------------------------------------------------------------------------------------------- the sink


def sink_stream(rng, n, groups, bound, kind, polys, start, degrees, last, cuts):
    """n terms over ids below `bound` in `groups` groups, the largest id among them; a group's keys are
    distinct where it is given as a polynomial (every later group where `polys`, the first group's first
    run where `start`), and come back often elsewhere (the first group's later runs meeting its first's).
    "late near-zero": plain, near-zero terms only in the second half."""
    starts = group_starts(rng, n, groups)
    pool = key_pool(rng, n + 1, 0, bound - 1, degrees)
    if not (pool == bound - 1).any():
        pool[0] = -1
        pool[0, 0] = bound - 1  # a key of one id: no other row holds that id
    keys = np.empty((n, pool.shape[1]), np.int64)
    for g, (begin, end) in enumerate(zip(starts, starts[1:] + [n])):
        if polys and g > 0:
            keys[begin:end] = pool[rng.choice(len(pool), end - begin, replace=False)]
            continue
        first = min([c for c in cuts if begin < c < end] + [end]) if start and g == 0 else begin
        keys[begin:first] = pool[: first - begin]
        keys[first:end] = pool[rng.integers(0, max(1, (end - begin) // 4), end - first)]
    if kind == "late near-zero":
        c = coefficients(rng, n, "plain")
        c[rng.integers(n // 2, n, max(1, n // 500))] = 4e-11
    else:
        c = coefficients(rng, n, kind)
    stream = Stream(keys, c, starts)
    # A last term that cancels makes a group of its own: a polynomial of one term.
    return with_last(stream, last, rng) if last else stream


SINK_CASES = [
    # (terms, groups, id bound, kind, last, degrees, later groups as polynomials, first by Start, round)
    (300, 4, 2**10, "plain", None, (0, 1, 2), True, True, 0),
    (300, 4, 2**10 + 1, "cancelling", None, (0, 1, 2), False, False, 2),
    (2**15 + 1, 5, 2**10 - 1, "plain", None, (0, 1, 2), True, True, 2),
    (2**15 + 1, 5, 2**10 + 1, "plain", "cancel last", (0, 1, 2), True, False, 2),
    (2**15 + 1, 5, 2**10, "near-zero", None, (0, 1, 2), True, False, 0),
    (2**15, 3, 600, "cancelling", None, (0, 1, 2), False, True, 0),
    (2**15 - 1, 4, 600, "plain", "cancel", (0, 1, 2, 3), False, False, 2),
    (2**16 + 3, 2, 700, "plain", None, (0, 1, 2), True, False, 0),
    (2**16 + 3, 1, 700, "plain", None, (0, 1, 2), False, False, 0),
    (2**15 + 1, 1, 1000, "late near-zero", None, (0, 1, 2), False, True, 0),
    (2**15 + 1, 3, 1000, "late near-zero", None, (0, 1, 2), True, False, 2),
]


@pytest.mark.parametrize("backend", ["map", "partitions", "packed", "dense", ""])
@pytest.mark.parametrize("n, groups, bound, kind, last, degrees, polys, start, round", SINK_CASES)
def test_every_backend_of_the_sink_sums_as_the_ordered_map(
    n, groups, bound, kind, last, degrees, polys, start, round, backend, threads
):
    """Each backend forced in turn (and the planner's pick), one sink making a second sum after the first (of
    the groups after the first) so that a table is reused: the oracle's terms every time. A backend serves
    the sum itself wherever its contract lets it: every later group a polynomial, nothing cancelling or
    near zero."""
    rng = np.random.default_rng([n, groups, bound, len(kind), len(last or ""), len(degrees), polys, start, round])
    cuts = cuts_of(rng, n)
    stream = sink_stream(rng, n, groups, bound, kind, polys, start, degrees, last, cuts)
    answers = native.sink_sum(
        stream.keys, stream.coefficients, stream.groups, cuts, backend, bound, start, polys, round, sums=2
    )
    for k, (got, served) in enumerate(answers):
        begin = stream.groups[k] if k < len(stream.groups) else len(stream)
        later = [g - begin for g in stream.groups[k:]] or [0]
        part = Stream(stream.keys[begin:], stream.coefficients[begin:], later)
        want, erased, near_zero = oracle(part)
        assert_same(got, want, f"the sink forced onto {backend or 'its plan'}, sum {k} (served by {served})")
        if backend and polys and not (erased or near_zero):
            assert served == backend, f"{backend} handed a sum it can make to the {served}"



@pytest.mark.parametrize("polys", [True, False])
@pytest.mark.parametrize("backend", ["packed", ""])
def test_a_sum_kept_packed_across_rounds_as_the_ordered_map(backend, polys, threads):
    """Rounds summed one after another: the sum so far cancels to nothing, the next round opens with a term
    near zero, then a key of three ids comes after packed rounds; each round two groups."""
    keys = [[1, -1, -1], [1, 2, -1], [1, -1, -1], [1, 2, -1],  # a group, then one that cancels it
            [3, -1, -1], [2, -1, -1], [2, 3, -1], [0, 3, -1],  # a term near zero opens the next round
            [-1, -1, -1], [2, 3, -1], [1, 2, 3], [0, 1, -1]]   # a key of three ids after packed rounds
    c = [1.0, 2.0, -1.0, -2.0, 4e-11, 1.5, 0.25, -3.0, 7.0, -0.25, 2.0, 1e-12]
    stream = Stream(keys, c, [0, 2, 4, 6, 8, 10])
    [(got, served)] = native.sink_sum(stream.keys, stream.coefficients, stream.groups, [], backend, 8,
                                      polys=polys, round=2)
    assert_same(got, oracle(stream)[0], f"rounds on {backend or 'the plan'} (served by {served})")


@pytest.fixture
def pooled_packed():
    """A sum kept packed across rounds goes to the pool's partitions however small it is, where the pool has
    threads for it."""
    before = native.set_pooled_packed_from(1)
    yield
    native.set_pooled_packed_from(before)


@pytest.mark.parametrize("kind", ["plain", "cancelling", "near-zero", "undoing"])
@pytest.mark.parametrize("groups, round, first, keys, most", [
    (60, 1, False, 300, 40), (700, 7, True, 300, 40), (3000, 64, False, 300, 40),
    (1500, 500, True, 400_000, 500),  # rounds of many terms, a sum large enough to be given back as it is read
])
def test_rounds_kept_packed_on_the_pool_sum_as_the_ordered_map(kind, groups, round, first, keys, most, threads,
                                                               pooled_packed):
    """Many rounds of polynomials, the sum kept packed between rounds, on the pool's partitions where it has
    threads: terms cancel in the middle of rounds and at their ends (the last term moved into each gap), come
    back after they cancelled, a group undoes the one before it (the sum falls below what it held when the round
    began), and later groups' near-zero terms are skipped. The first group repeats keys unless given by Start.
    The one-by-one sum's terms, order and coefficients to the bit."""
    rng = np.random.default_rng([groups, round, len(kind), first])
    bound = 200 if keys < 1000 else 2**20
    pool = key_pool(rng, keys, 0, bound - 1, (0, 1, 2))
    sizes = rng.integers(1, most, groups)
    head = rng.choice(len(pool), sizes[0], replace=False) if first else rng.integers(0, len(pool), sizes[0])
    parts = [(pool[head], coefficients(rng, sizes[0], kind))]
    for g in range(1, groups):
        if kind == "undoing" and g % 3 == 2:
            # The group before, negated, in another order.
            order = rng.permutation(len(parts[-1][1]))
            parts.append((parts[-1][0][order], -parts[-1][1][order]))
            continue
        parts.append((pool[rng.choice(len(pool), sizes[g], replace=False)],
                      coefficients(rng, sizes[g], "plain" if kind == "undoing" else kind)))
    starts = np.cumsum([0] + [len(c) for _, c in parts[:-1]])
    stream = Stream(np.concatenate([k for k, _ in parts]), np.concatenate([c for _, c in parts]), starts)
    [(got, served)] = native.sink_sum(stream.keys, stream.coefficients, stream.groups, [], "packed", bound,
                                      start=first, polys=True, round=round)
    want, erased, near_zero = oracle(stream)
    assert_same(got, want, f"rounds kept packed (served by {served})")
    assert kind == "plain" or erased or near_zero, "the stream has nothing that cancels or is skipped"
    assert served == "packed"


EMITTED_CASES = [
    # (terms, groups, id bound, kind, last, degrees): later groups of distinct keys, as products make them
    (500, 1, 2**8, "cancelling", None, (0, 1, 2)),
    (5000, 4, 2**8 + 1, "plain", "cancel last", (0, 1, 2)),
    (5000, 4, 2**8 - 1, "near-zero", None, (0, 1, 2)),
    (3000, 3, 300, "plain", None, (0, 1, 2, 3)),
]


@pytest.mark.parametrize("emitter", ["map", "packed", "dense rows"])
@pytest.mark.parametrize("n, groups, bound, kind, last, degrees", EMITTED_CASES)
def test_one_producer_emits_into_every_emitter(n, groups, bound, kind, last, degrees, emitter, threads):
    """A producer written once over the emitter, instantiated for each: the oracle's terms, or a decline
    where the sequence erases or skips a term, or (the packed and dense emitters) a key holds three ids."""
    rng = np.random.default_rng([n, groups, bound, len(kind), len(last or ""), len(degrees), len(emitter)])
    stream = sink_stream(rng, n, groups, bound, kind, True, False, degrees, last, [])
    got = native.emitted_sum(stream.keys, stream.coefficients, stream.groups, emitter, bound, threads - 1)
    check(got, stream, emitter, allowed=emitter != "map" and 3 in degrees)
    if emitter != "dense rows":
        assert got is not None or 3 in degrees, f"{emitter} declined a sum of keys of at most two ids"


# ----------------------------------------------------------------------------------- products, in Python

BINARY, ISING, INTEGER, REAL = 0, 1, 2, 3


def multiply(types, a, b):
    """The key of a product: ids merged, Binary x·x = x, Ising s·s = 1, other powers kept."""
    if len(a) == 1 and len(b) == 1 and a[0] != b[0]:
        return (a[0], b[0]) if a[0] < b[0] else (b[0], a[0])
    merged = sorted(a + b)
    if len(set(merged)) == len(merged):
        return tuple(merged)
    out = []
    for i, run in itertools.groupby(merged):
        count = len(list(run))
        kind = types[i]
        out += [i] * (1 if kind == BINARY else count % 2 if kind == ISING else count)
    return tuple(out)


def product_cells(types, x, y):
    """The cells of the general product of term lists x and y, row by row, near-zero products left out:
    (terms, whether one was left out)."""
    cells, skipped = [], False
    for kx, cx in x:
        for ky, cy in y:
            p = cx * cy
            if near(p):
                skipped = True
                continue
            cells.append((multiply(types, kx, ky), p))
    return cells, skipped


def scale_each(terms, x):
    """A polynomial's terms times x as scaling in place makes them: a product within the tolerance erased,
    the last term moved into its place and scaled next. Nothing where x is within it."""
    if near(x):
        return [], bool(terms)
    out, i, erased = [list(t) for t in terms], 0, False
    while i < len(out):
        c = x * out[i][1]
        if near(c):
            erased = True
            out[i] = out[-1]
            out.pop()
        else:
            out[i][1] = c
            i += 1
    return [tuple(t) for t in out], erased


def grouped(parts):
    """One Stream of term lists, each list a group."""
    keys, c, starts = [], [], []
    for part in parts:
        starts.append(len(c))
        for key, value in part:
            keys.append(key)
            c.append(value)
    return Stream(keys_array(keys), np.array(c, dtype=np.float64), starts or [0])


def flat(polys):
    """Term lists as (keys, coefficients, ends) for the adapters."""
    terms = [t for p in polys for t in p]
    ends = list(itertools.accumulate(len(p) for p in polys))
    return keys_array([k for k, _ in terms]), np.array([c for _, c in terms], dtype=np.float64), ends


# -------------------------------------------------------------------------------------- DenseTermSum

NO_KEYS = np.zeros((0, 2), np.int64)
NO_COEFFICIENTS = np.zeros(0)


def dense_script(bound, steps):
    """Runs one DenseTermSum over `steps` ((op, stream or square, extra)) and checks every answer: an
    addition refused exactly where a key lies beyond the table or (for terms) a term is near zero, the
    sum then left as it was; each sum taken equal to its first group taken as it is and every later term
    added to it on its own. The sizes of the sums taken."""
    calls, sizes = [], []
    for op, what, extra in steps:
        if op == "square":
            ids, c, types = what
            calls.append((op, np.array(ids, np.int64).reshape(-1, 1), np.array(c, np.float64), list(types)))
        elif op in ("take", "release"):
            calls.append((op, NO_KEYS, NO_COEFFICIENTS, []))
        else:
            calls.append((op, what.keys, what.coefficients, list(extra)))
    answers = native.dense_term_sum(bound, calls)
    parts = []
    for (op, what, extra), answer in zip(steps, answers):
        if op in ("take", "release"):
            groups = [0, len(parts[0][1])] if parts else [0]
            keys = np.concatenate([k for k, _ in parts]) if parts else NO_KEYS
            c = np.concatenate([v for _, v in parts]) if parts else NO_COEFFICIENTS
            check(answer, Stream(keys, c, groups), f"DenseTermSum, sum {len(sizes)}", each=True)
            assert answer is not None
            sizes.append(len(c))
            parts = []
            continue
        if op == "square":
            ids, c, types = what
            d = [(() if i < 0 else (i,), v) for i, v in zip(ids, c)]
            kinds = {i: t for i, t in zip(ids, types) if i >= 0}
            cells, _ = product_cells(kinds, d, d)
            assert answer is True
            parts.append(oracle(grouped([cells]))[0])
            continue
        inside = bool((what.keys < bound).all()) and bool((what.keys[:, 2:] < 0).all())
        clean = not any_near(what.coefficients) or op == "stream"
        assert answer is (inside and clean), f"{op} answered {answer}"
        if answer:
            parts.append((what.keys[:, :2], what.coefficients))
        elif op == "start":
            parts = []  # the table is left empty for another sum
    return sizes


def distinct_stream(rng, n, bound, kind="plain"):
    return Stream(key_pool(rng, n, 0, bound - 1, (0, 1, 2)), coefficients(rng, n, kind))


def rows_of(n, width):
    return list(range(0, n, width))


def test_a_dense_table_sums_one_by_one_and_is_reused(threads):
    # Groups on either side of the pool's threshold (2^16 terms), keys met again inside a group, sums that
    # cancel, keys beyond the table and near-zero terms refused, then the table reused after sums that
    # clear it whole (a large sum) and key by key (a small one).
    rng = np.random.default_rng(threads)
    bound = 600
    big = 2**16 + 1
    start = distinct_stream(rng, big, bound)
    beyond = distinct_stream(rng, 50, bound + 1)
    beyond.keys[7] = [bound - 1, bound]
    near_zero = distinct_stream(rng, 40, bound)
    near_zero.coefficients[-1] = 4e-11
    steps = [
        ("start", start, []),
        ("add", random_stream(rng, 5000, key_pool(rng, 800, 0, bound - 1), "cancelling"), []),
        ("move", distinct_stream(rng, big, bound), []),
        ("add", random_stream(rng, big, key_pool(rng, 3000, 0, bound - 1), "plain"), []),
        ("stream", distinct_stream(rng, big, bound, "cancelling"), rows_of(big, 311)),
        ("take", None, []),
        ("start", Stream(NO_KEYS, NO_COEFFICIENTS), []),
        ("add", random_stream(rng, 300, key_pool(rng, 120, 0, bound - 1), "cancelling", last="cancel last"), []),
        ("take", None, []),
        ("start", distinct_stream(rng, 200, bound), []),
        ("add", beyond, []),
        ("add", near_zero, []),
        ("move", random_stream(rng, 1000, key_pool(rng, 300, 0, bound - 1), "cancelling"), []),
        ("square", ([3, 599, -1, 17, 40], [1.0, 2.0, -0.75, -0.5, 0.25], [0, 2, 0, 3, 0]), []),
        ("stream", distinct_stream(rng, 3000, bound, "cancelling"), rows_of(3000, 100)),
        ("take", None, []),
        ("start", Stream(start.keys, rng.permutation(start.coefficients)), []),
        ("take", None, []),
        ("start", beyond, []),
        ("start", distinct_stream(rng, 20, bound), []),
        ("add", random_stream(rng, 200, key_pool(rng, 50, 0, bound - 1), "cancelling"), []),
        ("release", None, []),
    ]
    sizes = dense_script(bound, steps)
    slots = 1 + bound + bound * (bound + 1) // 2
    # Both ways of clearing the table were taken.
    assert max(sizes) * 16 >= slots and min(sizes[:3]) * 16 < slots


@pytest.mark.parametrize("n", [2**16 - 1, 2**16])
def test_a_dense_table_takes_large_groups_and_streams_on_the_pool(n, threads):
    # Present keys added and new ones placed by chunk, where no key comes twice and nothing cancels; one
    # by one where a key comes twice or a sum cancels.
    rng = np.random.default_rng([n, threads])
    bound = 700
    first = distinct_stream(rng, n, bound)
    repeated = distinct_stream(rng, n, bound)
    repeated.keys[-1] = repeated.keys[n // 2]
    cancelling = Stream(first.keys[::-1].copy(), -first.coefficients[::-1])
    cancelling.coefficients[n // 3 :] = rng.uniform(0.5, 1.5, n - n // 3)
    steps = [
        ("start", first, []),
        ("move", distinct_stream(rng, n, bound), []),
        ("add", repeated, []),
        ("add", cancelling, []),
        ("stream", distinct_stream(rng, n, bound), rows_of(n, 97)),
        ("stream", Stream(first.keys, -first.coefficients), rows_of(n, 1000)),
        ("take", None, []),
        ("start", distinct_stream(rng, n // 7, bound), []),
        ("take", None, []),
    ]
    dense_script(bound, steps)


# ---------------------------------------------------------------------------- packed keys and sums


def with_holes(stream, rng, holes):
    """The stream with `holes` positions that hold no term inserted among its terms (never after the last)."""
    n = len(stream)
    before = np.sort(rng.integers(0, n, holes))
    place = np.arange(n) + np.searchsorted(before, np.arange(n), side="right")
    size = n + holes
    keys = np.full((size, stream.keys.shape[1]), -1, np.int64)
    c = np.zeros(size)
    hole = np.ones(size, np.uint8)
    keys[place], c[place], hole[place] = stream.keys, stream.coefficients, 0
    groups = [int(place[g]) if g < n else size for g in stream.groups]
    return Stream(keys, c, groups, hole)


def position_bits(n):
    bits = 1
    while bits < 32 and (1 << bits) < n:
        bits += 1
    return bits


@pytest.mark.parametrize("k", [1, 2, 3, 8, 16, 20, 31])
@pytest.mark.parametrize("offset", [-1, 0, 1])
def test_packed_keys_hold_every_id_below_their_count(k, offset):
    count = 2**k + offset
    lo, bits = native.packed_keys_below(count)
    top = count - 1
    keys = [(), (0,), (top,), (0, top), (top, top), (max(0, top - 1), top), (0, 0)]
    assert as_pairs(native.packed_round_trip(lo, bits, keys_array(keys))) == [(k_, 1.0) for k_ in keys]
    # The same range shifted up: ids relative to its first.
    first = 2**32 - 1 - count - 5
    lo, bits = native.packed_keys_for(first, first + top)
    shifted = [tuple(first + i for i in key) for key in keys]
    assert as_pairs(native.packed_round_trip(lo, bits, keys_array(shifted))) == [(k_, 1.0) for k_ in shifted]


def test_packed_keys_below_the_word_limit():
    lo, bits = native.packed_keys_below(2**32 - 2)
    keys = [(2**32 - 3,), (0, 2**32 - 3)]
    assert as_pairs(native.packed_round_trip(lo, bits, keys_array(keys))) == [(k_, 1.0) for k_ in keys]
    assert native.packed_keys_below(2**32 - 1) is None


def packed_sum_terms(stream, lo, bits, room=0):
    return native.sum_packed_terms(stream.keys, stream.coefficients, stream.holes, stream.groups, lo, bits, room)


@pytest.mark.parametrize("n", [k + d for k in (2, 2**12, 2**15, 2**16) for d in (-1, 0, 1)])
@pytest.mark.parametrize("last", ["repeat", "cancel last"])
def test_packed_terms_at_position_counts_whose_last_repeats_a_key(n, last, threads):
    rng = np.random.default_rng([n, len(last), threads])
    ids = 2**10  # exactly 2^k ids: the top one packs into the highest value of its field
    pool = key_pool(rng, max(2, n // 3), 0, ids - 1, (0, 1, 2))
    pool[0] = [ids - 1, -1]
    pool[1] = [0, ids - 1]
    holes = n // 50
    stream = with_holes(random_stream(rng, n - holes, pool, "plain", groups=3, last=last), rng, holes)
    assert len(stream) == n
    lo, bits = native.packed_keys_below(ids)
    got = packed_sum_terms(stream, lo, bits, room=n // 4)
    check(got, stream, "SumPackedTerms", allowed=2 * bits + position_bits(len(stream)) > 64)


@pytest.mark.parametrize("n", [2**16, 2**16 + 1])
@pytest.mark.parametrize("kind", ["plain", "cancelling", "near-zero"])
def test_packed_terms_decline_only_where_a_key_and_a_position_outgrow_a_word(n, kind, threads):
    # Keys of 24 bits a side leave 16 bits for the position: 2^16 positions fit, 2^16 + 1 do not.
    rng = np.random.default_rng([n, len(kind), threads])
    lo, bits = native.packed_keys_below(2**24 - 1)
    assert bits == 24
    top = 2**24 - 2
    ids = np.sort(rng.integers(0, top + 1, (n // 2, 2)), axis=1)
    ids[rng.random(n // 2) < 0.3, 1] = -1
    ids[0] = [top, top]
    stream = random_stream(rng, n, ids, kind, groups=4, last="repeat")
    got = packed_sum_terms(stream, lo, bits)
    over = 2 * bits + position_bits(n) > 64
    check(got, stream, "SumPackedTerms", allowed=over)
    if over:
        assert got is None


def test_a_packed_sum_is_reused_after_it_is_cleared_and_trimmed():
    # One table through sums of every size: one that outgrows what Trim keeps (its slots given back), one
    # that erases many keys (slots marked erased, then reused and the table rebuilt), an empty one.
    rng = np.random.default_rng(5)
    sums = [
        random_stream(rng, 40_000, key_pool(rng, 36_000, 0, 2000), "cancelling", last="cancel last"),
        random_stream(rng, 700, key_pool(rng, 540, 0, 300), "cancelling", last="cancel"),
        random_stream(rng, 5000, key_pool(rng, 600, 0, 300), "near-zero", last="repeat"),
        Stream(NO_KEYS, NO_COEFFICIENTS),
        random_stream(rng, 3, key_pool(rng, 2, 0, 300), "plain", last="cancel last"),
        random_stream(rng, 40_000, key_pool(rng, 3000, 0, 2000), "cancelling", last="repeat"),
    ]
    for lo, bits in [(0, 32), native.packed_keys_below(2001)]:
        got = native.packed_sum([(s.keys, s.coefficients) for s in sums], lo, bits)
        for k, (answer, stream) in enumerate(zip(got, sums)):
            check(answer, stream, f"PackedSum, sum {k}")


# ------------------------------------------------------------------------------------------- DenseSum


DENSE_SUM_CASES = [
    # (span, positions a piece (0: the whole sequence on every thread), kind, last): a table a core's cache
    # holds (span 200) and one read through a queue (600)
    (200, 0, "plain", "repeat"),
    (200, 64, "plain", "cancel last"),
    (600, 0, "plain", "cancel last"),
    (600, 64, "plain", "repeat"),
    (200, 0, "near-zero", None),
    (600, 64, "near-zero", None),
    (200, 64, "cancelling", None),
    (600, 0, "cancelling", None),
    (200, 0, "outside", "repeat"),
    (600, 64, "outside", "repeat"),
]


@pytest.mark.parametrize("span, per_piece, kind, last", DENSE_SUM_CASES)
def test_dense_sum_by_rows_of_its_table(span, per_piece, kind, last, threads):
    rng = np.random.default_rng([span, per_piece, len(kind), len(last or ""), threads])
    lo = 1000
    places = span * (span + 1) // 2 + span + 1
    n = places + 2**10 + 1
    pool = key_pool(rng, places // 3, lo, lo + span - 1, (0, 1, 2))
    pool[0] = [lo + span - 1, lo + span - 1]
    if kind == "outside":
        pool[1] = [lo - 1, lo]
    stream = with_holes(random_stream(rng, n, pool, "plain" if kind == "outside" else kind, 5, last), rng, n // 40)
    got = native.dense_sum(stream.keys, stream.coefficients, stream.holes, stream.groups, lo, lo + span - 1,
                           7, per_piece)
    assert not isinstance(got, str) or got == "declined"
    got = None if isinstance(got, str) else got
    check(got, stream, "DenseSum", allowed=kind == "outside")


@pytest.mark.parametrize("extra", [-1, 0, 1])
def test_a_dense_sum_takes_a_table_no_larger_than_its_additions(extra):
    # A table of as many places as additions is the largest the sum takes.
    rng = np.random.default_rng(extra + 1)
    lo, span = 3, 50
    n = span * (span + 1) // 2 + span + 1 + extra
    stream = random_stream(rng, n, key_pool(rng, n // 2, lo, lo + span - 1, (0, 1, 2)), "plain", 3, "repeat")
    got = native.dense_sum(stream.keys, stream.coefficients, stream.holes, stream.groups, lo, lo + span - 1, 7, 0)
    if extra < 0:
        assert got == "keys"
    else:
        check(got, stream, "DenseSum")


# ------------------------------------------------------------------------ products of linear factors

FACTOR_COEFFICIENTS = [1.0, -1.0, 2.0, -2.0, 0.5, -0.75, 3.0, 0.1, 1e-6, 1e-5]


def linear_factor(rng, ids, constant):
    """Terms of distinct variables of `ids` and, where `constant`, the constant at a random place."""
    chosen = [(int(i),) for i in rng.permutation(ids)[: rng.integers(1, len(ids) + 1)]]
    if constant:
        chosen.insert(int(rng.integers(0, len(chosen) + 1)), ())
    return [(key, float(rng.choice(FACTOR_COEFFICIENTS))) for key in chosen]


def test_linear_products_as_the_general_product():
    # Squares (the triangle), equal ids with other coefficients, other factors; constants in every place;
    # Binary, Ising, Integer and Real squares; products within the tolerance and sums that cancel.
    rng = np.random.default_rng(1)
    for case in range(300):
        types = rng.integers(0, 4, 10).tolist()
        a = linear_factor(rng, range(10), rng.random() < 0.7)
        shape = case % 3
        b = a if shape == 0 else [(k, float(rng.choice(FACTOR_COEFFICIENTS))) for k, _ in a] if shape == 1 else (
            linear_factor(rng, range(10), rng.random() < 0.7))
        cells, _ = product_cells(types, a, b)
        stream = grouped([cells])
        def ids(factor):
            return [k[0] if k else -1 for k, _ in factor]

        for maps in (False, True):
            got = native.linear_product(types, ids(a), [c for _, c in a], ids(b), [c for _, c in b], maps)
            check(got, stream, f"LinearProductTerms, case {case}")
            assert got is not None


def rewrite(types, terms, r, replacement):
    """The terms with variable r replaced by a linear form, each product expanded (the first factor's
    choice varying fastest), a near-zero product left out: the new terms in order."""
    out = []
    for key, c in terms:
        count = key.count(r)
        kept = tuple(i for i in key if i != r)
        if count == 0:
            out.append((key, c))
        elif count == 1:
            for rk, rc in replacement:
                if not near(c * rc):
                    out.append((multiply(types, kept, rk), c * rc))
        else:
            for k1, c1 in replacement:
                for k0, c0 in replacement:
                    e = c * c0 * c1
                    if not near(e):
                        out.append((multiply(types, k0, k1), e))
    return out


def square_case(rng, case):
    """A linear d of 2 to 8 terms over ids below 40 (the constant anywhere, Ising in every 50th case), and in
    odd cases one Integer or Real variable replaced by a form of Binary variables 100, 101, ... (its
    constant anywhere): (ids, coefficients, kinds, replaced, replacement, types by id, ising)."""
    n = int(rng.integers(2, 9))
    ising = case % 50 == 49
    kinds = rng.choice([BINARY, BINARY, INTEGER, REAL], n).tolist()
    if ising:
        kinds[0] = ISING
    ids = [int(i) for i in rng.permutation(40)[:n]]
    c = [float(rng.choice(FACTOR_COEFFICIENTS[:7])) for _ in range(n)]
    constant = int(rng.integers(0, n + 1))
    if constant < n and kinds[constant] != ISING:
        ids[constant] = -1
    types = {i: k for i, k in zip(ids, kinds) if i >= 0}
    replaced, replacement = -1, []
    candidates = [t for t in range(n) if ids[t] >= 0 and kinds[t] in (INTEGER, REAL)]
    if candidates and case % 2:
        replaced = int(rng.choice(candidates))
        m = int(rng.integers(1, 5))
        replacement = [((100 + q,), float(rng.choice([1.0, 2.0, 4.0, -1.0, 0.5]))) for q in range(m)]
        if rng.random() < 0.5:
            replacement.insert(int(rng.integers(0, m + 1)), ((), float(rng.choice([1.0, -3.0]))))
        types.update({100 + q: BINARY for q in range(m)})
    return ids, c, kinds, replaced, replacement, types, ising


def test_linear_squares_as_the_product_and_the_rewrite():
    # d^2 for linear d (the constant anywhere), one Integer or Real variable possibly replaced by a form of
    # Binary variables (its constant anywhere): the product of d by itself summed one term at a time, then
    # the replaced variable's terms rewritten and summed one term at a time. With a variable replaced,
    # declined only where the product erases a term (or for an Ising variable); without one, always made.
    # A square streamed into a dense table the same, declined where the product erases a term or squares an
    # Ising variable.
    rng = np.random.default_rng(2)
    seen = {"declined": 0, "replaced": 0, "streamed": 0, "made erasing": 0}
    for case in range(300):
        ids, c, kinds, replaced, replacement, types, ising = square_case(rng, case)
        d = [(() if i < 0 else (i,), v) for i, v in zip(ids, c)]
        cells, _ = product_cells(types, d, d)
        product, erased, _ = oracle(grouped([cells]))
        square = grouped([as_pairs(product)])
        if replaced >= 0:
            square = grouped([rewrite(types, as_pairs(product), ids[replaced], replacement)])
        got, scanned, streamed = native.linear_square(
            ids, c, kinds, replaced, [k[0] if k else -1 for k, _ in replacement], [v for _, v in replacement])
        what = f"LinearSquare, case {case}"
        if replaced >= 0 and (erased or ising):
            assert got is None and scanned is None and streamed is None, what
            seen["declined"] += 1
            continue
        seen["replaced"] += replaced >= 0
        seen["made erasing"] += erased or ising
        assert got is not None, what
        want = check(got, square, what)
        present = {i for key, _ in as_pairs(want) for i in key}
        assert list(scanned[0]) == [int(i >= 0 and i in present) for i in ids], what
        assert list(scanned[1]) == [int(bool(k) and k[0] in present) for k, _ in replacement], what
        assert scanned[2] == (not present), what
        if replaced < 0 and not (erased or ising):
            check(streamed, square, what + ", streamed")
            assert streamed is not None
            seen["streamed"] += 1
        else:
            assert streamed is None, what
    assert min(seen.values()) >= 20, seen


@pytest.mark.parametrize("emitter", ["in order", "map", "packed", "dense rows"])
def test_linear_products_and_squares_emitted_into_every_emitter(emitter, threads):
    # The product's producer and the square's (a replaced variable rewritten on the way) instantiated for
    # each emitter: the cells (or the rewritten terms) added one at a time. The packed and dense emitters
    # may decline where that erases a term; the square's producer gives up only where linear_square does.
    rng = np.random.default_rng([3, len(emitter)])
    bound, helpers, made = 128, threads - 1, 0
    for case in range(200):
        # Factors of up to 10 terms, or of up to 24, past the count matched without a table.
        width = 10 if case % 4 < 2 else 24
        types = rng.integers(0, 4, width).tolist()
        a = linear_factor(rng, range(width), rng.random() < 0.7)
        b = a if case % 2 else linear_factor(rng, range(width), rng.random() < 0.7)
        cells, _ = product_cells(types, a, b)

        def ids(factor):
            return [k[0] if k else -1 for k, _ in factor]

        got = native.emitted_product(types, ids(a), [c for _, c in a], ids(b), [c for _, c in b], emitter, bound,
                                     helpers)
        check(got, grouped([cells]), f"the product into {emitter}, case {case}")
        assert got is not None or emitter in ("packed", "dense rows"), f"the product into {emitter}, case {case}"
        made += got is not None

        ids, c, kinds, replaced, replacement, types, ising = square_case(rng, case)
        d = [(() if i < 0 else (i,), v) for i, v in zip(ids, c)]
        cells, _ = product_cells(types, d, d)
        product, erased, _ = oracle(grouped([cells]))
        given = (ids, c, kinds, replaced, [k[0] if k else -1 for k, _ in replacement], [v for _, v in replacement])
        got = native.emitted_square(*given, emitter, bound, helpers)
        what = f"the square into {emitter}, case {case}"
        if replaced < 0:
            check(got, grouped([cells]), what)
        elif erased or ising:
            assert got is None, what
        else:
            check(got, grouped([rewrite(types, as_pairs(product), ids[replaced], replacement)]), what)
        assert got is not None or emitter in ("packed", "dense rows") or replaced >= 0, what
        made += got is not None
    assert made >= 300, f"{emitter} made {made} sums of 400"


# ------------------------------------------------------------------- polynomials scaled and multiplied

SCALE_NUMBERS = np.array([1.0, -1.0, 2.0, 0.5, 0.0, 4e-11, 1e-6, 0.3, -0.1])


def scaled_sum(polys, numbers):
    """The groups of target += x * p in order (each p scaled as a copy would be), and whether a product
    fell within the tolerance on the way."""
    parts, dropped = [], False
    for p, x in zip(polys, numbers):
        if near(x) or not p:
            continue
        scaled, erased = scale_each(p, x)
        dropped |= erased
        parts.append(scaled)
    return grouped(parts), dropped


@pytest.mark.parametrize("shape", ["single terms", "distinct keys", "keys met again"])
@pytest.mark.parametrize("bound", [1023, 1024, 1025])
def test_polynomials_scaled_by_numbers_as_scaled_copies_added_in_order(shape, bound, threads):
    # Each polynomial scaled by its number (a zero or near-zero number passes it over, a near-zero product
    # drops its term as a scaled copy does) and added in order; the dense table is tried from 2^10 terms
    # in all over the sums that share the plan.
    rng = np.random.default_rng([bound, len(shape), threads])
    ids = np.arange(0, bound // 2 + 3)
    polys = []
    left = bound
    while left:
        size = 1 if shape == "single terms" else int(min(left, rng.integers(1, 6)))
        if shape == "distinct keys":
            keys = [(int(i),) for i in ids[: size]] if len(ids) >= size else [(int(i),) for i in ids]
            ids = ids[len(keys):]
            if not keys:
                keys = [()]
        else:
            keys = [(int(i),) for i in rng.choice(bound // 2 + 3, size, replace=False)]
            if shape == "single terms" and len(ids):
                keys, ids = [(int(ids[0]),)], ids[1:]
        polys.append([(k, float(rng.choice(FACTOR_COEFFICIENTS[:8]))) for k in keys])
        left -= len(keys)
    for kind in ("clean", "numbers"):
        numbers = rng.uniform(0.5, 1.5, len(polys)) if kind == "clean" else rng.choice(SCALE_NUMBERS, len(polys))
        stream, dropped = scaled_sum(polys, numbers)
        keys, c, ends = flat(polys)
        total = ends[-1]
        cells = max(k[0] for p in polys for k, _ in p if k) + 2
        below = total < 1024 or cells > 2 * total
        got = native.sum_scaled(bound, keys, c, ends, numbers, 1, True)
        check(got, stream, f"SumScaledDense ({kind})", allowed=dropped or below)
        if kind == "clean" and not below:
            assert got is not None
        check(native.sum_scaled(bound, keys, c, ends, numbers, 1, False), stream, f"SumScaled ({kind})")


class Factors:
    """Linear polynomials side by side: term t is variable ids[t] (-1: the constant) times c[t], polynomial j
    holds terms [ends[j - 1], ends[j])."""

    def __init__(self, ids, c, sizes):
        self.ids = np.asarray(ids, np.int64)
        self.c = np.asarray(c, np.float64)
        self.ends = np.cumsum(sizes)
        self.sizes = np.asarray(sizes, np.int64)

    def keys(self):
        return np.stack([self.ids, np.full_like(self.ids, -1)], axis=1)

    def starts(self):
        return self.ends - self.sizes


def products_of(types, x, y):
    """The cells of every x_j · y_j (x's terms outer), near-zero products left out, each product a group;
    neither factor a constant alone, so that every product is the general one. With whether a product
    was left out."""
    types = np.asarray(types)
    sx, sy = x.sizes, y.sizes
    count = sx * sy
    pair = np.repeat(np.arange(len(sx)), count)
    local = np.arange(count.sum()) - np.repeat(np.cumsum(count) - count, count)
    xi = x.starts()[pair] + local // sy[pair]
    yi = y.starts()[pair] + local % sy[pair]
    a, b = x.ids[xi], y.ids[yi]
    p = x.c[xi] * y.c[yi]
    kept = ~((p <= TOL) & (p + TOL >= 0))
    low, high = np.minimum(a, b), np.maximum(a, b)
    keys = np.stack([low, high], axis=1)
    one = (low < 0) & (high >= 0)
    keys[one] = np.stack([high[one], np.full(one.sum(), -1)], axis=1)
    same = (a == b) & (a >= 0)
    kind = types[np.where(same, a, 0)]
    keys[same & (kind == BINARY), 1] = -1
    keys[same & (kind == ISING)] = -1
    groups = np.concatenate([[0], np.cumsum(np.bincount(pair[kept], minlength=len(sx)))[:-1]])
    return Stream(keys[kept], p[kept], groups), not kept.all()


def sum_products(types, x, y):
    """The planned sum of x_j · y_j: its terms and the backend that served."""
    return native.sum_products(types, x.keys(), x.c, x.ends.tolist(), y.keys(), y.c, y.ends.tolist())


def sum_products_dense(types, x, y):
    """The planned sum where a backend other than the ordered map served it; None otherwise."""
    terms, served = sum_products(types, x, y)
    return None if served == "map" else terms


def table_pairs(rng, products, kind, cells, lo=50, window=300):
    """Pairs (x_j linear: up to four terms, at times a constant among them; y_j one variable's term, or for
    "general" at times a variable and a constant) whose products number `products`. With one cell a key,
    x's ids lie below y's, so that no key of two ids is met both as (x's, y's) and (y's, x's); with both,
    they share their range (x's a little wider)."""
    x_ids = np.arange(lo - 20, lo + window) if cells == "both" else np.arange(lo - 20, lo + window // 2)
    y_ids = np.arange(lo, lo + window) if cells == "both" else np.arange(lo + window // 2, lo + window)
    pairs = products // 2
    sy = np.where(rng.random(pairs) < 0.3, 2, 1) if kind == "general" else np.ones(pairs, np.int64)
    sx = rng.integers(1, 5, pairs)
    total = np.cumsum(sx * sy)
    pairs = int(np.searchsorted(total, products))
    sx, sy = sx[: pairs + 1], sy[: pairs + 1]
    sy[-1] = 1
    sx[-1] = products - (total[pairs - 1] if pairs else 0)
    assert (sx * sy).sum() == products and sx[-1] >= 1
    # Distinct ids within a polynomial: a start and steps that never meet within four terms.
    start = np.repeat(rng.integers(0, len(x_ids), len(sx)), sx)
    step = np.array([0, 7, 13, 29])[np.arange(sx.sum()) - np.repeat(np.cumsum(sx) - sx, sx)] if sx.max() <= 4 else (
        np.arange(sx.sum()) - np.repeat(np.cumsum(sx) - sx, sx))
    xid = x_ids[(start + step) % len(x_ids)]
    constant = np.repeat((rng.random(len(sx)) < 0.2) & (sx > 1), sx) & (step == 0)
    xid[constant] = -1
    yid = np.repeat(rng.choice(y_ids, len(sx)), sy)
    second = np.concatenate([[False], np.repeat(np.arange(len(sx)), sy)[1:] == np.repeat(np.arange(len(sx)), sy)[:-1]])
    yid[second] = -1
    if kind == "cancelling":
        xc, yc = rng.choice(CANCELLING[:9], sx.sum()), rng.choice(CANCELLING[:9], sy.sum())
    else:
        xc, yc = rng.uniform(0.5, 1.5, sx.sum()), np.where(second, -0.5, 1.25)
    return Factors(xid, xc, sx), Factors(yid, yc, sy)


@pytest.mark.parametrize("products, kind, cells", [
    (2**16 - 1, "plain", "one"),
    (2**16, "plain", "one"),
    (2**16 + 1, "plain", "one"),
    (2**16, "general", "one"),
    (2**16 + 1, "plain", "both"),
    (2**16, "cancelling", "both"),
])
def test_products_summed_in_a_table_of_their_keys(products, kind, cells, threads):
    # x_j · y_j summed over j (x @ y of linear polynomials), from 2^16 product terms: a table with two cells
    # a key on one thread (which declines where it can no longer tell the order of a key's additions), and
    # DenseSum by rows on the pool.
    rng = np.random.default_rng([products, len(kind), len(cells), threads])
    types = rng.choice([BINARY, ISING, INTEGER], 400).tolist()
    x, y = table_pairs(rng, products, kind, cells)
    stream, dropped = products_of(types, x, y)
    got = sum_products_dense(types, x, y)
    unordered = threads == 1 and (cells == "both" or kind == "general")
    check(got, stream, "SumProducts", allowed=dropped or products < 2**16 or unordered)
    if kind != "cancelling" and products >= 2**16 and not unordered:
        assert got is not None


@pytest.mark.parametrize("depth, kind, swapped", [(255, BINARY, False), (256, BINARY, False), (257, BINARY, False),
                                                  (256, ISING, False), (257, INTEGER, False), (256, BINARY, True),
                                                  (257, ISING, True)])
def test_square_forms_summed_row_by_row(depth, kind, swapped, threads):
    # x_j holds every variable lo .. lo + depth - 1 in order and y_j is variable lo + j (a row of Q @ x
    # against x, or x against Q @ x): each key {a, b} meets its two products in place.
    rng = np.random.default_rng([depth, kind, swapped, threads])
    lo = 7
    types = [kind] * (lo + depth)
    q = rng.uniform(0.5, 1.5, (depth, depth)) * rng.choice([-1.0, 1.0], (depth, depth))
    rows = Factors(np.tile(np.arange(lo, lo + depth), depth), q.ravel(), np.full(depth, depth))
    singles = Factors(np.arange(lo, lo + depth), rng.uniform(0.5, 2.0, depth), np.ones(depth, np.int64))
    x, y = (singles, rows) if swapped else (rows, singles)
    stream, dropped = products_of(types, x, y)
    got = sum_products_dense(types, x, y)
    check(got, stream, "SumProducts of a square form", allowed=dropped or depth < 256)
    if depth >= 256:
        assert got is not None
    # A pair's two products that cancel: declined.
    rows.c[3 * depth + 5] = -rows.c[5 * depth + 3] * singles.c[5] / singles.c[3]
    stream, dropped = products_of(types, x, y)
    check(sum_products_dense(types, x, y), stream, "SumProducts of a cancelling square form", allowed=True)


def filler_pairs(rng, pairs):
    """x_j of four distinct ids in [2, 150) and y_j one variable in [151, 300), plain coefficients: each key
    in one cell of the table."""
    x_ids = (rng.integers(2, 39, pairs)[:, None] + [0, 37, 74, 111]).ravel()
    return (Factors(x_ids, rng.uniform(0.5, 1.5, 4 * pairs), np.full(pairs, 4)),
            Factors(rng.integers(151, 300, pairs), rng.uniform(0.5, 1.5, pairs), np.ones(pairs, np.int64)))


def joined(*factors):
    return Factors(np.concatenate([f.ids for f in factors]), np.concatenate([f.c for f in factors]),
                   np.concatenate([f.sizes for f in factors]))


PRODUCT_PLANS = [
    # (case, products, the backends that may serve it on one thread and on the pool)
    ("square form", 256**2, {"triangle"}, {"triangle"}),
    ("linear", 2**16, {"dense rows"}, {"dense rows"}),
    ("linear", 2**16 - 4, {"map"}, {"map"}),
    # Key {0, 1} met three times, twice in one cell of the one thread's table: in order 2^53 + 1 + (2 - 2^53)
    # gives 2.0, its cells added apart 3.0; the pool's rows add in order.
    ("cell met twice", 2**16 + 3, {"map"}, {"dense rows"}),
]


@pytest.mark.parametrize("case, products, one, pool", PRODUCT_PLANS, ids=[f"{p[0]}-{p[1]}" for p in PRODUCT_PLANS])
def test_products_by_the_planned_backend_as_the_ordered_map(case, products, one, pool, threads):
    rng = np.random.default_rng([products, len(case), threads])
    types = [BINARY] * 400
    if case == "square form":
        depth = 256
        q = rng.uniform(0.5, 1.5, (depth, depth))
        x = Factors(np.tile(np.arange(depth), depth), q.ravel(), np.full(depth, depth))
        y = Factors(np.arange(depth), rng.uniform(0.5, 2.0, depth), np.ones(depth, np.int64))
    else:
        x, y = filler_pairs(rng, products // 4)
        if case == "cell met twice":
            x = joined(Factors([1, 0, 1], [2.0**53, 1.0, 2 - 2.0**53], [1, 1, 1]), x)
            y = joined(Factors([0, 1, 0], [1.0, 1.0, 1.0], [1, 1, 1]), y)
    stream, dropped = products_of(types, x, y)
    assert not dropped and len(stream.coefficients) == products
    got, served = sum_products(types, x, y)
    check(got, stream, f"SumProducts of {case}")
    assert served in (one if threads == 1 else pool)
    if case == "cell met twice":
        assert dict(as_pairs(got))[(0, 1)] == 2.0


@pytest.mark.parametrize("how", ["+=", "-=", "+", "-"])
@pytest.mark.parametrize("share", [4, 5, 63, 64])
def test_few_terms_join_a_large_unindexed_sum(how, share):
    # A sum without an index takes up to a quarter of its size by one pass over its keys (in place only from
    # a 64th); erasures move its last term into the gap, the last one itself cancelled among them.
    rng = np.random.default_rng([len(how), share])
    n = 5000
    a = list(zip([tuple(int(i) for i in k if i >= 0) for k in key_pool(rng, n, 0, 300)], rng.uniform(0.5, 1.5, n)))
    count = n // share
    picked = rng.choice(n - 1, count // 2, replace=False)
    sign = -1.0 if "-" in how else 1.0
    b = [(a[i][0], -sign * a[i][1] * (1.0 if k % 3 else 1.0 + 3e-12)) for k, i in enumerate(picked)]
    b.append((a[-1][0], -sign * a[-1][1]))
    fresh = [tuple(int(i) for i in k if i >= 0) for k in key_pool(rng, count, 400, 700)]
    b += [(k, float(rng.choice([1.0, -2.0]))) for k in fresh[: count - len(b)]]
    b = [b[i] for i in rng.permutation(len(b))]
    ak, ac, _ = flat([a])
    bk, bc, be = flat([b])
    got = native.poly_add(ak, ac, bk, bc, be, how)
    check(got, grouped([a, [(k, sign * v) for k, v in b]]), f"{how} of {len(b)} terms")


def test_many_small_polynomials_join_a_large_sum_in_order():
    rng = np.random.default_rng(9)
    n = 2**14 + 1
    a = list(zip([tuple(int(i) for i in k if i >= 0) for k in key_pool(rng, n, 0, 400)], rng.uniform(0.5, 1.5, n)))
    others = []
    for k in range(300):
        size = int(rng.integers(1, 6))
        keys = {a[int(i)][0] for i in rng.integers(0, n, size)} | {(1000 + k,)}
        others.append([(key, float(rng.choice([-1.0, 1.0, 0.5]))) for key in keys])
    others.append([(a[-1][0], -a[-1][1])])
    ak, ac, _ = flat([a])
    ok, oc, oe = flat(others)
    check(native.poly_add(ak, ac, ok, oc, oe, "add_all"), grouped([a] + others), "AddAll")


# ------------------------------------------------------------------- through Python: einsum and @


def einsum_groups(subscripts, operands, types):
    """A scalar einsum's products as its rule adds them, block by block (einsum_blocks): a tuple's numbers
    multiplied, then its elements' term lists multiplied in operand order (a constant list scaled, a
    near-zero constant list emptied), each product term that is not near zero added. `operands` hold numpy
    arrays of numbers or nested lists of elements' term lists. A group a block."""
    shapes = [op.shape if isinstance(op, np.ndarray) else shape_of(op) for op in operands]
    groups, labels, blocks = einsum_blocks(subscripts, shapes)
    # Each operand's element at a tuple: its labels' places in the tuple.
    places = [[labels.index(label) for label in group] for group in groups]
    numbers = [isinstance(op, np.ndarray) for op in operands]
    parts = []
    for block in blocks:
        part = []
        for index in block:
            x, lists = 1.0, []
            for op, at, number in zip(operands, places, numbers):
                element = op
                for place in at:
                    element = element[index[place]]
                if number:
                    x *= float(element)
                else:
                    lists.append(element)
            t = [] if near(x) else [(k, c * x) for k, c in lists[0]]
            for element in lists[1:]:
                if len(t) == 1 and t[0][0] == ():
                    a = t[0][1]
                    t = [] if near(a) else [(k, c * a) for k, c in element]
                elif len(element) == 1 and element[0][0] == ():
                    t = [(k, c * element[0][1]) for k, c in t]
                else:
                    t = [(multiply(types, tk, uk), tc * uc) for tk, tc in t for uk, uc in element]
            part += [(k, c) for k, c in t if not near(c)]
        parts.append(part)
    return parts


def shape_of(nested):
    shape = []
    while isinstance(nested, list):
        shape.append(len(nested))
        nested = nested[0] if nested else None
    return tuple(shape)


def py_sum(parts):
    keys = [k for part in parts for k, _ in part]
    c = [v for part in parts for _, v in part]
    groups = list(itertools.accumulate([0] + [len(p) for p in parts[:-1]]))
    return py_one_by_one(keys, c, groups)[0]


def poly_terms(p):
    return [(tuple(k), float(v)) for k, v in p.as_dict().items()]


def assert_terms(got, want, what):
    assert len(got) == len(want), f"{what}: {len(got)} terms where adding one by one gives {len(want)}"
    for t, (g, w) in enumerate(zip(got, want)):
        if g[0] != w[0] or g[1].hex() != w[1].hex():
            raise AssertionError(f"{what}: term {t} is {g}, adding one by one gives {w}")


def single_terms(rng, x, ids, kind, constants):
    """An operand of one-term elements x[ids[i]] * c (a constant c on x's generator where `constants` marks
    it), and its elements' term lists."""
    if kind == "cancelling":
        c = rng.choice(CANCELLING[:9], ids.size)
    else:
        c = rng.uniform(0.5, 1.5, ids.size) * rng.choice([-1.0, 1.0], ids.size)
    array = x.take(ids.tolist()) * np.where(constants, 0.0, c) + np.where(constants, c, 0.0)
    return array, [[((), v)] if k else [((i,), v)] for i, v, k in zip(ids.tolist(), c.tolist(), constants.tolist())]


PACKED_CASES = [
    # (subscripts, tuples, variables of the generator, kind, constants in the first, in the second operand)
    ("i,i->", 4095, 2**9, "plain", True, True),
    ("i,i->", 4096, 2**9 - 1, "plain", True, False),
    ("i,i->", 4096, 2**9, "plain", True, False),
    ("i,i->", 4097, 2**9, "plain", False, True),
    ("i,i->", 4097, 2**9 + 1, "plain", True, True),
    ("i,i->", 2**13 + 1, 2**9, "cancelling", True, True),
    ("i,i->", 2**13 + 1, 2**10, "plain", "all", False),
    ("w,w,w->", 4097, 2**9, "plain", True, True),
]


@pytest.mark.parametrize("subscripts, tuples, variables, kind, first, second", PACKED_CASES)
def test_einsums_of_one_variable_terms_over_a_wide_range(subscripts, tuples, variables, kind, first, second, threads):
    # Two operands of one-variable (or constant) terms whose ids span a range too wide for a dense table:
    # their products' keys are packed, the generator's ids at 2^k - 1, 2^k and 2^k + 1 (the top one met).
    rng = np.random.default_rng([tuples, len(kind), variables, threads, len(subscripts)])
    x = kestrum.VariableGenerator().array(rng.choice(["Binary", "Integer"]), variables)
    types = [BINARY if x[0].type == kestrum.VariableType.Binary else INTEGER] * variables
    u, v = rng.integers(0, variables, (2, tuples))
    u[-1], v[0], v[-1] = variables - 1, variables - 1, u[rng.integers(0, tuples)]

    def marks(which):
        if which == "all":
            return np.ones(tuples, bool)
        constant = (rng.random(tuples) < 0.1) & bool(which)
        constant[[0, -1]] = bool(which)
        return constant

    a, at = single_terms(rng, x, u, kind, marks(first))
    b, bt = single_terms(rng, x, v, kind, marks(second))
    operands, lists = (a, b), (at, bt)
    if subscripts == "w,w,w->":
        w = rng.choice([1.0, 0.5, 0.0, 4e-11, 2.0, 3e5], tuples)
        operands, lists = (w, a, b), (w, at, bt)
    got = kestrum.einsum(subscripts, *operands)
    assert_terms(poly_terms(got), py_sum(einsum_groups(subscripts, lists, types)), f"einsum {subscripts}")


EINSUM_CASES = [
    # (name, tuples): dense (2^15 products over a table that fits them),
    # partitions (one-term elements of two ids, or three operands), and streamed blocks with their partial
    # sums (elements of two terms; keys that meet an earlier block's or never do), on either side of the
    # pool's threshold
    ("dense", 2**15),
    ("dense cancelling", 2**15),
    ("pairs", 2**15),
    ("three", 2**15),
    ("two terms", 2**14 - 1),
    ("two distinct terms", 2**14 + 1),
]


@pytest.mark.parametrize("name, tuples", EINSUM_CASES)
def test_einsums_by_every_other_path(name, tuples, threads):
    rng = np.random.default_rng([tuples, len(name), threads])
    kind = "cancelling" if "cancelling" in name else "plain"
    count = 200 if name.startswith("dense") else 3 * tuples + 3
    x = kestrum.VariableGenerator().array("Binary", count)
    types = [BINARY] * count
    u, v = rng.integers(0, min(count, 3000), (2, tuples))
    a, at = single_terms(rng, x, u, kind, rng.random(tuples) < 0.05)
    b, bt = single_terms(rng, x, v, kind, rng.random(tuples) < 0.05)
    subscripts, operands, lists = "i,i->", (a, b), (at, bt)
    if name == "pairs":
        w = rng.integers(0, 3000, tuples)
        a = a * x.take(w.tolist())
        at = [[(multiply(types, t[0][0], (int(i),)), t[0][1])] for t, i in zip(at, w)]
        operands, lists = (a, b), (at, bt)
    elif name == "three":
        c, ct = single_terms(rng, x, rng.integers(0, 3000, tuples), kind, np.zeros(tuples, bool))
        subscripts, operands, lists = "i,i,i->", (a, b, c), (at, bt, ct)
    elif name.startswith("two"):
        distinct = "distinct" in name
        u = 3 * np.arange(tuples) if distinct else u
        a, at = single_terms(rng, x, u, kind, np.zeros(tuples, bool))
        b, bt = single_terms(rng, x, u + 2 if distinct else v, kind, np.zeros(tuples, bool))
        a = a + x.take((u + 1).tolist()) * 0.75
        at = [t + [((int(i) + 1,), 0.75)] for t, i in zip(at, u)]
        operands, lists = (a, b), (at, bt)
    got = kestrum.einsum(subscripts, *operands)
    assert_terms(poly_terms(got), py_sum(einsum_groups(subscripts, lists, types)), f"einsum {name}")


@pytest.mark.parametrize("depth, zeros", [(256, False), (257, True)])
def test_a_square_form_by_at(depth, zeros, threads):
    # v @ Q holds the forms of Q's columns (made when read), v @ Q @ v reads them as a square form where
    # every row is whole, and through the general sums where a zero of Q leaves a term out.
    rng = np.random.default_rng([depth, zeros, threads])
    v = kestrum.VariableGenerator().array("Integer", depth + 3, bounds=(0, 3))[3:]
    q = rng.uniform(0.5, 1.5, (depth, depth)) * rng.choice([-1.0, 1.0], (depth, depth))
    if zeros:
        q[rng.integers(0, depth, depth), rng.integers(0, depth, depth)] = rng.choice([0.0, 4e-11], depth)
    forms = v @ q
    rows = [poly_terms(p) for p in forms.tolist()]
    ids = [3 + j for j in range(depth)]
    for l in range(0, depth, 17):
        assert rows[l] == [((ids[j],), float(q[j, l])) for j in range(depth) if not near(q[j, l])]
    got = forms @ v
    parts = [product_cells([INTEGER] * (depth + 3), rows[j], [((ids[j],), 1.0)])[0] for j in range(depth)]
    assert_terms(poly_terms(got), py_sum(parts), "v @ Q @ v")


@pytest.mark.parametrize("products", [2**16 + 1])
def test_an_inner_product_of_linear_polynomials_by_at(products, threads):
    # x @ y of linear polynomials (constants among x's terms) and one-variable terms over Binary, Ising and
    # Integer variables, keys met in both orders with coefficients that cancel.
    rng = np.random.default_rng([products, threads])
    types = rng.choice([BINARY, ISING, INTEGER], 400)
    gen = kestrum.VariableGenerator()
    by_kind = {t: gen.array(name, 400, **bounds) for t, name, bounds in
               [(BINARY, "Binary", {}), (ISING, "Ising", {}), (INTEGER, "Integer", {"bounds": (0, 3)})]}
    v = kestrum.PolyArray([by_kind[t][i] for i, t in enumerate(types)])
    # Ids as the generator numbers them: kind by kind.
    ids = np.array([400 * [BINARY, ISING, INTEGER].index(t) + i for i, t in enumerate(types)])
    all_types = [BINARY] * 400 + [ISING] * 400 + [INTEGER] * 400
    x, y = table_pairs(rng, products, "cancelling", "both")

    def array(f):
        # Slot r holds term r of each polynomial (nothing where it has fewer): added slot by slot.
        local = np.arange(len(f.ids)) - np.repeat(f.starts(), f.sizes)
        total = None
        for r in range(int(f.sizes.max())):
            at = f.starts() + r
            has = r < f.sizes
            i = np.where(has, f.ids[np.minimum(at, len(f.ids) - 1)], 0)
            c = np.where(has, f.c[np.minimum(at, len(f.ids) - 1)], 0.0)
            constant = has & (i < 0)
            slot = v.take(np.maximum(i, 0).tolist()) * np.where(constant, 0.0, c) + np.where(constant, c, 0.0)
            total = slot if total is None else total + slot
        assert (local < 4).all()
        return total

    x_ids = Factors(np.where(x.ids < 0, -1, ids[np.maximum(x.ids, 0)]), x.c, x.sizes)
    y_ids = Factors(np.where(y.ids < 0, -1, ids[np.maximum(y.ids, 0)]), y.c, y.sizes)
    stream, _ = products_of(all_types, x_ids, y_ids)
    got = array(x) @ array(y)
    want = py_one_by_one(stream.key_tuples(), stream.coefficients.tolist(), stream.groups)[0]
    assert_terms(poly_terms(got), want, "x @ y")


def test_a_streamed_block_whose_key_meets_the_last_term_before_it(threads):
    # Blocks of an einsum go straight into the result while none of their products meets a key already
    # there; here the second block meets the very last term of the first twice, so that its own partial sum
    # (0.2 + 0.3, then added to 0.1) differs from adding into the result term by term ((0.1 + 0.2) + 0.3).
    n = 2**14 + 1
    x = kestrum.VariableGenerator().array("Binary", 3 * n)
    ua, ua2, vb = 3 * np.arange(n), 3 * np.arange(n) + 1, 3 * np.arange(n) + 2
    ca, ca2, cb = np.full(n, 1.5), np.full(n, 0.75), np.ones(n)
    last, first = n // 4, n // 4 + 1  # the first block's last tuple and the second block's first
    ca2[last] = 0.1
    for t, c in [(first, 0.2), (first + 1, 0.3)]:
        ua[t], ca[t], vb[t] = ua2[last], c, vb[last]
    a = x.take(ua.tolist()) * ca + x.take(ua2.tolist()) * ca2
    b = x.take(vb.tolist()) * cb
    at = [[((int(i),), float(c)), ((int(j),), float(d))] for i, c, j, d in zip(ua, ca, ua2, ca2)]
    bt = [[((int(i),), float(c))] for i, c in zip(vb, cb)]
    want = py_sum(einsum_groups("i,i->", (at, bt), [BINARY] * 3 * n))
    assert dict(want)[(ua2[last], vb[last])] == 0.1 + (0.2 + 0.3) != (0.1 + 0.2) + 0.3
    assert_terms(poly_terms(kestrum.einsum("i,i->", a, b)), want, "einsum, streamed blocks")


# --------------------------------------------------------- the packed and dense backends in both modes

MERGED_MODES = ["packed one thread", "packed pool", "dense in place", "dense rows"]


@pytest.mark.parametrize("k", [6, 10])
@pytest.mark.parametrize("n", [2**12 - 1, 2**12, 2**12 + 1, 2**15 + 1])
@pytest.mark.parametrize("kind", ["plain", "cancelling", "near-zero"])
def test_both_modes_of_the_packed_and_dense_backends_sum_as_the_ordered_map(k, n, kind, threads):
    # Exactly 2^k ids with the top one in keys (it packs into its field's highest value); position counts
    # about 2^j whose last term repeats a key; a second, smaller sum through the same packed index and
    # dense table, which must hold nothing of the first.
    rng = np.random.default_rng([k, n, len(kind), threads])
    ids = 2**k
    pool = key_pool(rng, min(n // 3, 1500), 0, ids - 1)
    pool[:3] = [[ids - 1, -1], [0, ids - 1], [ids - 1, ids - 1]]
    sums = [random_stream(rng, n, pool, kind, last="repeat"), random_stream(rng, n // 5, pool, kind, last="repeat")]
    got = native.merged_backends([(s.keys, s.coefficients) for s in sums], ids, 7)
    assert [mode for mode, _ in got] == MERGED_MODES * len(sums)
    for k_, (mode, answer) in enumerate(got):
        check(answer, sums[k_ // len(MERGED_MODES)], f"{mode}, sum {k_ // len(MERGED_MODES)}")
