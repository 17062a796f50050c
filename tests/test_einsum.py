"""einsum over polynomial arrays and numeric arrays. Oracle: numpy.einsum on
the operands evaluated at random values of their variables; messages are the
module's own (numpy's wording of its einsum checks)."""

import itertools
import random

import numpy as np
import pytest

import kestrum
from product_cases import V, evaluate, polys, terms

DOT = "einstein sum subscripts string contains a '.' that is not part of an ellipsis('...')"
BLANK_DOT = "einstein sum subscripts string contains a '.' that is not part of an ellipsis ('...')"
REMAPPED = "operands could not be broadcast together with remapped shapes"
OUTPUT_WITHOUT_ELLIPSIS = ("output has more dimensions than subscripts given in einstein sum, but no '...' ellipsis "
                           "provided to broadcast the extra dimensions.")
OPERAND_WITHOUT_ELLIPSIS = ("operand has more dimensions than subscripts given in einstein sum, but no '...' ellipsis "
                            "provided to broadcast the extra dimensions.")


def operand(kind, shape, seed):
    """p: a PolyArray; f: a float64 array; i: an int32 array (read as float64)."""
    if kind == "p":
        return polys(shape, seed)
    rng = np.random.default_rng([seed, 5, *shape])
    values = rng.integers(-4, 5, size=shape)
    return values.astype(np.float64 if kind == "f" else np.int32)


def all_terms(result):
    if isinstance(result, kestrum.Poly):
        return terms(result)
    return [terms(e) for e in result.flatten()]


# subscripts, operand shapes; every case runs with each operand kind pattern below.
CASES = [
    ("ij,jk->ik", [(2, 3), (3, 4)]),
    ("ij,jk", [(2, 3), (3, 4)]),
    ("i,i", [(3,), (3,)]),
    ("i,i->i", [(3,), (3,)]),
    ("i,i", [(3,), (1,)]),
    ("i,i->i", [(0,), (1,)]),
    ("ii", [(3, 3)]),
    ("ii->i", [(3, 3)]),
    ("ba", [(2, 3)]),
    ("bA", [(2, 3)]),
    ("ij->", [(2, 3)]),
    ("ij->j", [(2, 3)]),
    ("ijk->kji", [(2, 3, 4)]),
    ("...ij->...ji", [(2, 3, 4)]),
    ("...i,...i", [(2, 1, 3), (4, 3)]),
    ("...i,...i", [(0, 3), (1, 3)]),
    ("i...->...", [(3, 2, 2)]),
    ("...", [()]),
    ("", [()]),
    ("->", [()]),
    (",", [(), ()]),
    ("...,...", [(), ()]),
    ("i,ij,j", [(3,), (3, 3), (3,)]),
    ("i,ij,j->", [(4,), (4, 4), (4,)]),
    ("ij,ij->", [(3, 2), (3, 2)]),
    ("ijk,kl->il", [(2, 3, 2), (2, 2)]),
    ("abcd,dcba->", [(2, 1, 3, 2), (2, 3, 1, 2)]),
    ("abcd->dacb", [(2, 1, 3, 2)]),
    ("i,j,k,l->ijkl", [(2,), (1,), (3,), (2,)]),
    ("ij,jk,kl,lm->im", [(2, 3), (3, 2), (2, 2), (2, 3)]),
    ("ij,jk,kl,lm", [(2, 3), (3, 0), (0, 2), (2, 3)]),
    ("ab,ab,ab->b", [(2, 3), (2, 3), (2, 3)]),
    ("iij,j->ij", [(2, 2, 3), (3,)]),
    ("Ab,bA", [(2, 3), (3, 2)]),
]
PATTERNS = ["p", "pf", "fp", "pp", "ip", "ppp", "fpf", "pppp", "pipf", "ffff"]


@pytest.mark.parametrize("subscripts, shapes", CASES)
@pytest.mark.parametrize("pattern", PATTERNS)
def test_einsum_follows_numpy(subscripts, shapes, pattern):
    kinds = (pattern * 4)[: len(shapes)]
    operands = [operand(kind, shape, seed) for seed, (kind, shape) in enumerate(zip(kinds, shapes))]
    expected = np.einsum(subscripts, *[evaluate(x) for x in operands])
    result = kestrum.einsum(subscripts, *operands)
    if np.ndim(expected) == 0:
        assert isinstance(result, kestrum.Poly)
    else:
        assert isinstance(result, kestrum.PolyArray)
        assert tuple(result.shape) == expected.shape
    np.testing.assert_allclose(evaluate(result), expected, rtol=1e-9, atol=1e-9)


def test_ellipsis_lengths_zero_and_one_broadcast_to_zero():
    # numpy's broadcasting: a length 1 takes the other length, 0 included.
    result = kestrum.einsum("...i,...i", polys((0, 3), 1), polys((1, 3), 2))
    assert tuple(result.shape) == (0,)


@pytest.mark.parametrize(
    "subscripts, shapes, error, message",
    [
        (" i", [(3,)], ValueError,
         "invalid subscript ' ' in einstein sum subscripts string, subscripts must be letters"),
        ("i-j", [(3,)], ValueError,
         "invalid subscript '-' in einstein sum subscripts string, subscripts must be letters"),
        ("i->j,k", [(3,)], ValueError,
         "invalid subscript ',' in einstein sum subscripts string, subscripts must be letters"),
        ("i1", [(3,)], ValueError,
         "invalid subscript '1' in einstein sum subscripts string, subscripts must be letters"),
        ("i\u00e9", [(3,)], ValueError,
         "invalid subscript '\u00e9' in einstein sum subscripts string, subscripts must be letters"),
        ("i.j", [(3,)], ValueError, DOT),
        ("i..", [(3,)], ValueError, DOT),
        ("..i", [(3,)], ValueError, DOT),
        ("....i", [(3,)], ValueError, DOT),
        ("...i...,j", [(3,), (3,)], ValueError, DOT),
        ("i->i..", [(3,)], ValueError, DOT),
        ("i...->......", [(3,)], ValueError, BLANK_DOT),
        ("ii->ii", [(3, 3)], ValueError, "einstein sum subscripts string includes output subscript 'i' multiple times"),
        ("ab->baBb", [(3, 3)], ValueError,
         "einstein sum subscripts string included output subscript 'B' which never appeared in an input"),
        ("aBb->bBbB", [(3, 3, 3)], ValueError,
         "einstein sum subscripts string includes output subscript 'B' multiple times"),
        ("i->j", [(3,)], ValueError,
         "einstein sum subscripts string included output subscript 'j' which never appeared in an input"),
        ("...i->i", [(3,)], ValueError, OUTPUT_WITHOUT_ELLIPSIS),
        ("...->", [()], ValueError, OUTPUT_WITHOUT_ELLIPSIS),
        ("ij", [(3,)], ValueError, "einstein sum subscripts string contains too many subscripts for operand 0"),
        ("i,ij...k", [(3,), (3, 3)], ValueError,
         "einstein sum subscripts string contains too many subscripts for operand 1"),
        ("i", [(3, 3)], ValueError, OPERAND_WITHOUT_ELLIPSIS),
        ("i,j", [(3,)], ValueError,
         "fewer operands provided to einstein sum function than specified in the subscripts string"),
        ("i,j", [(3,), (3,), (3,)], ValueError,
         "more operands provided to einstein sum function than specified in the subscripts string"),
        ("ii", [(3, 4)], ValueError, "dimensions in operand 0 for collapsing index 'i' don't match (3 != 4)"),
        ("i,i", [(3,), (4,)], ValueError, REMAPPED + " [original->remapped]: (3,)->(3,) (4,)->(4,) "),
        ("...i,...i", [(2, 3), (4, 3)], ValueError, REMAPPED + " [original->remapped]: (2,3)->(2,3) (4,3)->(4,3) "),
        ("...", [(1,) * 64], RuntimeError, ""),
    ],
)
def test_einsum_errors(subscripts, shapes, error, message):
    operands = [polys(shape, k) for k, shape in enumerate(shapes)]
    with pytest.raises(error) as info:
        kestrum.einsum(subscripts, *operands)
    assert str(info.value) == message


def numpy_outcome(subscripts, shapes):
    try:
        return "ok", np.shape(np.einsum(subscripts, *[np.ones(shape) for shape in shapes]))
    except ValueError as error:
        return "error", str(error)


def check_against_numpy(subscripts, operands):
    """Our outcome equals numpy's: the same result at the evaluation point, or the same ValueError text."""
    kind, expected = numpy_outcome(subscripts, [np.shape(evaluate(x)) for x in operands])
    if kind == "error":
        with pytest.raises(ValueError) as info:
            kestrum.einsum(subscripts, *operands)
        assert str(info.value) == expected
        return
    result = kestrum.einsum(subscripts, *operands)
    reference = np.einsum(subscripts, *[evaluate(x) for x in operands])
    assert np.shape(evaluate(result)) == expected
    np.testing.assert_allclose(evaluate(result), reference, rtol=1e-9, atol=1e-9)


# Repeated labels take a diagonal and need equal lengths; labels shared between operands broadcast
# a length 1; numpy's messages, the remapped shapes included, and its order of checks.
@pytest.mark.parametrize(
    "subscripts, shapes",
    [
        ("ii", [(2, 1)]), ("ii", [(1, 2)]), ("ii->", [(2, 1)]), ("ii->i", [(2, 1)]), ("ii->i", [(1, 2)]),
        ("iij", [(2, 1, 3)]), ("iij->j", [(2, 1, 3)]), ("iij->i", [(2, 1, 3)]), ("iij->ji", [(2, 1, 3)]),
        ("jii->i", [(3, 2, 1)]), ("iji->i", [(2, 3, 1)]), ("ijji->ij", [(2, 3, 1, 2)]), ("ijji->i", [(2, 3, 1, 2)]),
        ("jiij", [(2, 3, 4, 5)]), ("iii", [(2, 1, 2)]), ("ii", [(0, 1)]), ("ii", [(0, 0)]), ("ii->i", [(0, 0)]),
        ("...ii", [(2, 3, 1)]), ("...ii->...i", [(4, 2, 1)]), ("ii...->i...", [(2, 1, 4)]), ("i...i", [(2, 3, 4)]),
        ("ii,j", [(2, 1), (3,)]), ("j,ii", [(3,), (2, 1)]), ("ij,ii", [(2, 3), (2, 1)]),
        ("ii,i", [(1, 1), (3,)]), ("ii,i", [(3, 3), (1,)]), ("ii,i", [(3, 1), (3,)]), ("i,ii", [(2,), (3, 1)]),
        ("ii,ij", [(2, 1), (3, 1, 1)]), ("ij,ii", [(2, 1, 1), (2, 1)]), ("...ii,...", [(2, 3, 1), (5,)]),
        ("i,i", [(3,), (1,)]), ("i,i", [(1,), (0,)]), ("i,i", [(3,), (0,)]), ("i,i->i", [(1,), (0,)]),
        ("ij,ij", [(1, 3), (2, 1)]), ("ij,ij->ij", [(1, 3), (2, 1)]), ("ij,ij", [(0, 2), (3, 2)]),
        ("ij,jk", [(2, 3), (4, 5)]), ("ij,jk->ki", [(2, 3), (4, 5)]), ("ij,kj", [(2, 3), (4, 5)]),
        ("ba,ab", [(2, 3), (4, 5)]), ("bA,Ab", [(2, 3), (4, 5)]), ("ij,j->ji", [(2, 3), (4,)]),
        ("ij,jk,kl", [(2, 3), (3, 4), (5, 6)]), ("i,,i", [(2,), (), (3,)]), ("k,k->k", [(0,), (3,)]),
        ("...i,...", [(2, 3), (5,)]), ("...,...", [(2, 3), (4,)]), ("...,...", [(2, 3), (3,)]),
        ("...ij,...i", [(2, 3, 4), (5, 1)]), ("ij...,j...->...", [(2, 3, 5), (3, 6)]),
        ("ij...,j...->...", [(2, 3, 5, 1), (3, 6)]), ("i...,i...", [(2, 3), (4, 3)]), ("ab...,b", [(2, 3, 4, 5), (4,)]),
        ("ij,jk", [(2, 3), (3,)]), ("ij,jk", [(2, 3), (3, 4, 5)]), ("i,j->ij", [(0,), (3,)]),
    ],
)
@pytest.mark.parametrize("pattern", ["p", "fp"])
def test_dimension_checks_follow_numpy(subscripts, shapes, pattern):
    kinds = (pattern * 3)[-len(shapes):]
    operands = [operand(kind, shape, seed) for seed, (kind, shape) in enumerate(zip(kinds, shapes))]
    check_against_numpy(subscripts, operands)


def test_random_subscripts_follow_numpy():
    """Random subscripts and shapes against numpy, where numpy's checks are sound: the operand count
    matches (numpy swaps its "more" and "fewer" texts), an ellipsis of the input appears in the output
    (numpy lets one that stands for no dimension go), and a repeated label has no length 0 (numpy's
    one-operand view takes a first length 0 as unset and returns a wrong shape)."""
    rng = random.Random(11)
    compared = 0
    while compared < 1500:
        groups = []
        for _ in range(rng.randint(1, 3)):
            group = [rng.choice("ijkA") for _ in range(rng.randint(0, 3))]
            if rng.random() < 0.3:
                group.insert(rng.randint(0, len(group)), "...")
            groups.append(group)
        subscripts = ",".join("".join(group) for group in groups)
        if rng.random() < 0.5:
            labels = sorted({label for group in groups for label in group if label != "..."})
            output = [label for label in labels if rng.random() < 0.6]
            rng.shuffle(output)
            if any("..." in group for group in groups):
                output.insert(rng.randint(0, len(output)), "...")
            subscripts += "->" + "".join(output)
        shapes = []
        for group in groups:
            ndim = len([label for label in group if label != "..."]) + (rng.randint(0, 2) if "..." in group else 0)
            if rng.random() < 0.1:
                ndim = max(0, ndim + rng.choice([-1, 1]))
            shapes.append(tuple(rng.choice([0, 1, 1, 2, 2, 3]) for _ in range(ndim)))
        if any(group.count(label) > 1 and 0 in shape
               for group, shape in zip(groups, shapes) for label in group if label != "..."):
            continue
        kinds = [rng.choice("pf") for _ in shapes]
        operands = [operand(kind, shape, seed) for seed, (kind, shape) in enumerate(zip(kinds, shapes))]
        check_against_numpy(subscripts, operands)
        compared += 1


def test_zero_length_diagonal_is_refused():
    # numpy returns shape (2,) here, a diagonal longer than the shorter axis.
    message = r"^dimensions in single operand for collapsing index 'i' don't match \(0 != 2\)$"
    with pytest.raises(ValueError, match=message):
        kestrum.einsum("ii->i", polys((0, 2), 1))


def broadcast_ones(length):
    """A float64 array of the given length without the memory: every element is one number."""
    return np.broadcast_to(np.ones(1), (length,))


def test_sizes_that_cannot_be_held_fail_clearly():
    x = polys((1,), 3)
    # numpy's limit and text for an index space past 64 signed bits.
    ones = [broadcast_ones(10**4)] * 6
    with pytest.raises(ValueError, match="^iterator is too large$"):
        np.einsum("i,j,k,l,m,n", *ones)
    with pytest.raises(ValueError, match="^iterator is too large$"):
        kestrum.einsum("i,j,k,l,m,n", *ones)
    with pytest.raises(ValueError, match="^array is too big; `arr.size \\* arr.dtype.itemsize` is larger than"):
        kestrum.einsum("i,j->ij", broadcast_ones(2**31), broadcast_ones(2**31))
    with pytest.raises(MemoryError, match=r"^Unable to allocate \S+ \w+ for an array with shape \(1048576, 1048576\) "
                                         r"and data type Poly$"):
        kestrum.einsum("i,j,k->ij", broadcast_ones(2**20), broadcast_ones(2**20), x)
    # A length 0 anywhere: nothing to allocate, whatever the other lengths.
    empty = kestrum.einsum("i,j,k->ij", np.ones(0), broadcast_ones(2**40), x)
    assert tuple(empty.shape) == (0, 2**40)


def test_unmerged_products_of_one_index_are_bounded():
    dense = kestrum.PolyArray([kestrum.sum(kestrum.VariableGenerator().array("Binary", 100))])
    message = ("^einsum: the product of the elements at one index would hold 100000000 terms before they are added "
               "up, more than 67108864$")
    with pytest.raises(MemoryError, match=message):
        kestrum.einsum("i,i,i,i", dense, dense, dense, dense)
    assert len(kestrum.einsum("i,i", dense, dense)) == 5050


@pytest.mark.parametrize(
    "arguments, message",
    [
        (("i",), "must specify the einstein sum subscripts string and at least one operand"),
        (("i", [1, 2]), "invalid data type for einsum"),
        (("i,i", np.ones(2), 3.0), "invalid data type for einsum"),
        (("", V[0]), "invalid data type for einsum"),
    ],
)
def test_einsum_operand_type_errors(arguments, message):
    with pytest.raises(TypeError) as info:
        kestrum.einsum(*arguments)
    assert str(info.value) == message


def test_subscripts_must_be_a_str():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        kestrum.einsum(b"i", np.ones(2))


def test_results_of_zero_dimensional_operands():
    p, q = polys((), 1), polys((), 2)
    x = np.array(2.5)
    assert terms(kestrum.einsum("", p)) == terms(p[()])
    product = kestrum.einsum(",,", p, x, q)
    assert isinstance(product, kestrum.Poly)
    assert terms(product) == terms(p[()] * q[()] * 2.5)
    constant = kestrum.einsum(",", x, np.array(4.0))
    assert terms(constant) == [((), 10.0)]


def test_float_products_within_the_tolerance_skip_the_polynomial_work():
    a = kestrum.PolyArray([V[0]])
    for scale, kept in [(1e-10, False), (-1e-10, False), (1.5e-10, True)]:
        result = kestrum.einsum("i,i", a, np.array([scale]))
        assert len(result) == (1 if kept else 0)


def test_zero_products_keep_the_allocator_of_the_first_polynomial_operand():
    other = kestrum.VariableGenerator().scalar("Binary")
    result = kestrum.einsum("i,i->i", polys((2,), 3), np.zeros(2))
    for element in result.flatten():
        assert len(element) == 0
        with pytest.raises(ValueError, match="different variable allocator"):
            element + other
    constants = kestrum.PolyArray([2.0, 3.0])
    mixed = kestrum.einsum("i,i->i", constants, kestrum.PolyArray([V[0], V[1]]))
    assert [terms(e) for e in mixed.flatten()] == [[(("x_0",), 2.0)], [(("x_1",), 3.0)]]


def test_operands_with_no_elements():
    scalar = kestrum.einsum("ij,jk->", polys((2, 0), 1), polys((0, 3), 2))
    assert isinstance(scalar, kestrum.Poly) and len(scalar) == 0
    array = kestrum.einsum("ij,jk->ik", polys((2, 0), 1), polys((0, 3), 2))
    assert tuple(array.shape) == (2, 3) and all(len(e) == 0 for e in array.flatten())


def copy_of(array):
    """A row-major copy of a PolyArray view."""
    copy = kestrum.PolyArray(np.zeros(tuple(array.shape)))
    copy[...] = array
    return copy


def test_operands_are_read_in_place():
    base = polys((3, 4), 5)
    x = np.arange(12.0).reshape(4, 3)[::-1]
    in_place = kestrum.einsum("ij,jk->ik", base.T, x.T)
    copied = kestrum.einsum("ij,jk->ik", copy_of(base.T), np.ascontiguousarray(x.T))
    assert all_terms(in_place) == all_terms(copied)


@pytest.mark.parametrize("threads", [1, 2, 4])
def test_different_allocators_fail_in_every_block_split(threads, restore_threads):
    kestrum.set_num_threads(threads)
    y = kestrum.VariableGenerator().array("Binary", 10)
    for subscripts in ["i,i", "i,i->i"]:
        with pytest.raises(ValueError, match="different variable allocator"):
            kestrum.einsum(subscripts, polys((10,), 1), y)


def test_result_does_not_depend_on_the_thread_count(restore_threads):
    rng = np.random.default_rng(3)
    q = rng.uniform(-1, 1, (10, 10))
    x = polys((10,), 4)
    cases = [
        ("i,ij,j", (x, q, x)),
        ("i,ij,j->", (x, q, x)),
        ("ij,jk->ik", (polys((10, 3), 5), q[:3, :7])),
        ("i,j->ij", (x, x)),
        ("ijk->", (polys((7, 3, 2), 6),)),
    ]
    outcomes = []
    for threads in [1, 2, 3, 4, 8]:
        kestrum.set_num_threads(threads)
        outcomes.append([all_terms(kestrum.einsum(s, *ops)) for s, ops in cases])
    assert all(outcome == outcomes[0] for outcome in outcomes)


def test_einsum_agrees_with_the_matrix_products():
    x = polys((4,), 7)
    q = np.random.default_rng(8).integers(-3, 4, (4, 4)).astype(np.float64)
    np.testing.assert_allclose(evaluate(kestrum.einsum("i,ij,j", x, q, x)), evaluate(x @ (q @ x)), rtol=1e-12)


def einsum_blocks(subscripts, shapes):
    """A scalar einsum's index tuples by its rule: the labels sorted by decreasing size (the first of equal
    ones first), the tuples in odometer order, split into up to 4 blocks over the first label. The
    operands' label groups, the sorted labels and, block by block, the tuples (an index a sorted label)."""
    groups = subscripts.split("->")[0].split(",")
    sizes = {}
    for group, shape in zip(groups, shapes):
        for label, size in zip(group, shape):
            sizes.setdefault(label, size)
    labels = sorted(sizes, key=lambda label: -sizes[label])
    n, blocks = sizes[labels[0]], min(4, sizes[labels[0]])
    bounds = [i * (n // blocks) + min(i, n % blocks) for i in range(blocks + 1)]
    rest = [range(sizes[label]) for label in labels[1:]]
    return groups, labels, [itertools.product(range(start, end), *rest) for start, end in zip(bounds, bounds[1:])]


def block_rule_sum(subscripts, *operands):
    """A scalar einsum by its defining rule: the tuples split into 4 blocks over the longest label (first
    of equal lengths), each block summed in odometer order, the block sums added in order."""
    groups, labels, blocks = einsum_blocks(subscripts, [op.shape for op in operands])
    partials = []
    for block in blocks:
        partial = kestrum.Poly()
        for index in block:
            at = dict(zip(labels, index))
            x, polys_ = 1.0, []
            for group, op in zip(groups, operands):
                element = op[tuple(at[label] for label in group)]
                if isinstance(op, np.ndarray):
                    x *= float(element)
                else:
                    polys_.append(element)
            product = polys_[0] * x
            for p in polys_[1:]:
                product = product * p
            partial += product
        partials.append(partial)
    result = partials[0]
    for partial in partials[1:]:
        result += partial
    return result


def variables(kind, shape):
    return kestrum.VariableGenerator().array(kind, *shape)


# Distinct keys beyond the pool's threshold, keys met again in later blocks (symmetric products),
# Binary and Ising powers, and cancelling coefficients.
BLOCK_RULE_CASES = [
    ("ij,ki,kj->", lambda: (np.random.default_rng(1).uniform(-1, 1, (26, 26)),) + (lambda q: (q[:-1], q[1:]))(
        variables("Binary", (27, 26)))),
    ("i,ij,j->", lambda: (lambda x: (x, np.random.default_rng(2).uniform(-1, 1, (130, 130)), x))(
        variables("Binary", (130,)))),
    ("i,i,j->", lambda: (lambda s: (s, s, s))(variables("Ising", (9,)))),
    ("ij,i,j->", lambda: (lambda x: (np.tile([[1.0, -1.0], [-1.0, 1.0]], (3, 1)), x, x[:2]))(variables("Binary", (6,)))),
]


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("subscripts, make", BLOCK_RULE_CASES, ids=[c[0] for c in BLOCK_RULE_CASES])
def test_scalar_sums_keep_the_block_rule_term_for_term(subscripts, make, threads, restore_threads):
    kestrum.set_num_threads(threads)
    operands = make()
    got, expected = kestrum.einsum(subscripts, *operands), block_rule_sum(subscripts, *operands)
    assert [(tuple(v.id for v in key), c) for key, c in got] == [(tuple(v.id for v in key), c) for key, c in expected]


def test_partitioned_scalar_sums_keep_the_block_rule_term_for_term(restore_threads):
    """Past the size where the products are listed and summed by partitions, over several chunks of them:
    zero coefficients leave gaps and symmetric keys come back in later blocks, so kept terms move
    towards the front across chunk boundaries."""
    n = 400
    rng = np.random.default_rng(4)
    q = rng.uniform(0.5, 1.5, (n, n)) * (rng.random((n, n)) < 0.7)

    def operands():
        x = variables("Binary", (n,))
        return x, q, x

    expected = [(tuple(v.id for v in key), c) for key, c in block_rule_sum("i,ij,j->", *operands())]
    for threads in (1, 4, 8):
        kestrum.set_num_threads(threads)
        got = kestrum.einsum("i,ij,j->", *operands())
        assert [(tuple(v.id for v in key), c) for key, c in got] == expected


def tsp_operands(n, rows, zeros):
    """d and the tour's consecutive rows of q (the last row repeats the first)."""
    rng = np.random.default_rng(n)
    d = rng.uniform(0.5, 1.5, (n, n)) * (rng.random((n, n)) >= zeros)
    q = variables("Binary", (rows + 1, n))
    q[-1, :] = q[0, :]
    return d, q[:-1], q[1:]


# Past the size where products are listed: pairs of ids that are every product's own (with gaps where d
# is zero), and a tour of two rows, whose pairs come back from the other row with the ids swapped. Then
# each product's own pairs just short of where the operands are read to show it, so the packed sum takes
# them: 31 * 32 * 32 products, one row fewer than are listed, and 35 * 31 * 31 products of operands
# with more than a sixteenth as many elements.
@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("n, rows, zeros", [(32, 32, 0.3), (128, 2, 0.0), (32, 31, 0.0), (31, 35, 0.0)])
def test_listed_pair_products_keep_the_block_rule_term_for_term(n, rows, zeros, threads, restore_threads):
    kestrum.set_num_threads(threads)
    operands = tsp_operands(n, rows, zeros)
    got, expected = kestrum.einsum("ij,ki,kj->", *operands), block_rule_sum("ij,ki,kj->", *operands)
    assert [(tuple(v.id for v in key), c) for key, c in got] == [(tuple(v.id for v in key), c) for key, c in expected]


TOLERANCE = 1e-10


def monomial(key, c):
    """The polynomial of one term."""
    p = kestrum.Poly() + c
    for v in key:
        p = p * v
    return p


def matrix_rule(p, n, add):
    """p @ n element by element, in row-major order: acc = add(acc, p[i, j], n[j, k]) in increasing j."""
    out = []
    for i in range(p.shape[0]):
        for k in range(n.shape[1]):
            acc = kestrum.Poly()
            for j in range(p.shape[1]):
                acc = add(acc, p[i, j], float(n[j, k]))
            out.append(acc)
    return out


def add_whole_product(acc, element, x):
    """As `@`, dot and matmul add a product: made as a polynomial (a scaled copy), then added."""
    acc += element * x
    return acc


def add_term_by_term(acc, element, x):
    """As einsum adds a product: each term as it is made, those within the tolerance left out."""
    for key, c in element:
        v = c * x
        if abs(v) > TOLERANCE:
            acc += monomial(key, v)
    return acc


def keyed(polys_):
    return [[(tuple(v.id for v in key), c) for key, c in p] for p in polys_]


def scaled_operands(case):
    """Rows of polynomials against a matrix of numbers, sized past where the products go to the matrix
    kernel and its tables."""
    gen = kestrum.VariableGenerator()
    rng = np.random.default_rng(11)
    x = gen.array("Binary", 64)
    if case == "single terms":
        return gen.array("Binary", 40, 50), rng.uniform(-1, 1, (50, 60))
    n = rng.uniform(-1, 1, (12, 10))
    if case == "a product within the tolerance":
        # 1e-3 * 5e-8 falls within it: a scaled copy moves its last term into the gap, ahead of the others,
        # and each element's keys are new to the sum.
        p = kestrum.PolyArray([[1e-3 * x[4 * j] + x[4 * j + 1] + 2 * x[4 * j + 2] + 3 * x[4 * j + 3]
                                for j in range(12)]] * 9)
        n[4, :] = 5e-8
        return p, n
    if case == "a sum that cancels":
        # Each key comes back with the opposite coefficient: the table declines and the sequence erases it.
        p = kestrum.PolyArray([[x[i] + x[j % 6 + 20] for j in range(12)] for i in range(9)])
        n[1::2, :] = -n[::2, :]
        return p, n
    # Linear polynomials whose keys repeat over j: the dense table sums them.
    return kestrum.PolyArray([[x[(i + j) % 16] - 2 * x[(i * j) % 16 + 16] + 1 for j in range(12)]
                              for i in range(9)]), n


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("case", ["single terms", "a product within the tolerance", "a sum that cancels",
                                  "repeated keys"])
def test_every_spelling_keeps_its_own_order_of_the_same_product(case, threads, restore_threads):
    """`@`, dot and matmul add whole products, einsum adds term by term, however the engine computes
    either; the rules differ where a product falls within the tolerance."""
    kestrum.set_num_threads(threads)
    p, n = scaled_operands(case)
    whole, by_term = keyed(matrix_rule(p, n, add_whole_product)), keyed(matrix_rule(p, n, add_term_by_term))
    for spelled in (p @ n, kestrum.dot(p, n), kestrum.matmul(p, n), (n.T @ p.T).T):
        assert keyed(spelled.flatten()) == whole
    for spelled in (kestrum.einsum("ij,jk->ik", p, n), kestrum.einsum("ij,jk->ki", p, n).T,
                    kestrum.einsum("jk,ij->ik", n, p), kestrum.einsum("kj,ij->ki", n.T, p).T):
        assert keyed(spelled.flatten()) == by_term


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("kind", ["Binary", "Ising"])
@pytest.mark.parametrize("swapped", [False, True])
def test_square_forms_keep_the_block_rule_term_for_term(swapped, kind, threads, restore_threads):
    """x @ Q against x in either order, past where the square form takes it: Ising s·s = 1 adds every row's
    constant into one key, which the blocks group otherwise than one sum in order."""
    kestrum.set_num_threads(threads)
    v = variables(kind, (300,))
    vq = v @ np.random.default_rng(9).uniform(-1, 1, (300, 300))
    operands = (v, vq) if swapped else (vq, v)
    got, expected = kestrum.einsum("i,i->", *operands), block_rule_sum("i,i->", *operands)
    assert [(tuple(v.id for v in key), c) for key, c in got] == [(tuple(v.id for v in key), c) for key, c in expected]
