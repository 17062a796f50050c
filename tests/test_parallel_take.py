"""take of large arrays, built in pieces on the pool and released there: every element a copy of its
source (terms, order, allocator), the same on one thread and on eight, and the copies outliving the
array, its source and the generator."""

import gc

import kestrum
import numpy as np
import pytest

N = 70_000  # past several pieces of the pool's gather
FOREIGN = 3  # every this-many-th element is a polynomial of another generator


def mixed_source(foreign=True):
    """Variables, constants, multi-term polynomials and (where `foreign`) polynomials of another generator,
    interleaved so that every piece of a gather meets each kind."""
    g, h = kestrum.VariableGenerator(), kestrum.VariableGenerator()
    x = g.array("Binary", 200)
    y = h.array("Binary", 4)
    x[1] = 3.5
    x[2] = 2 * x[5] - x[7] * x[9] + 1
    if foreign:
        x[3] = y[0] + 2 * y[1]
        for k in range(10, 200, FOREIGN):
            x[k] = y[k % 4] - 0.5
    return x, y


def expected(x, indices):
    elements = x.tolist()
    return [elements[i].as_dict() for i in indices]


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("axis", [None, 0])
def test_take_copies_every_element_with_its_allocator(restore_threads, threads, axis):
    kestrum.set_num_threads(threads)
    x, y = mixed_source()
    indices = np.random.default_rng(1).integers(-200, 200, N).tolist()
    taken = x.take(indices) if axis is None else x.reshape(200, 1).take(indices, axis=0).ravel()
    assert [p.as_dict() for p in taken.tolist()] == expected(x, indices)
    foreign = y[2]
    for k in (0, 16_383, 16_384, 40_000, N - 1):
        position = indices[k] % 200
        element = taken[k]
        if position == 3 or (position >= 10 and (position - 10) % FOREIGN == 0):
            assert (element + foreign).as_dict() == (x[position] + foreign).as_dict()
        elif element.variables:
            with pytest.raises(ValueError, match="different variable allocator"):
                element + foreign


def test_take_is_the_same_on_one_and_eight_threads(restore_threads):
    x, _ = mixed_source(foreign=False)
    rng = np.random.default_rng(2)
    u, v = rng.integers(0, 200, N).tolist(), rng.integers(0, 200, N).tolist()
    sums = []
    for threads in (1, 8):
        kestrum.set_num_threads(threads)
        sums.append(list(kestrum.einsum("i,i->", x.take(u), x.take(v)).as_dict().items()))
    assert sums[0] == sums[1]


ESCAPES = {
    "element": lambda taken: taken[N - 1],
    "listed": lambda taken: taken.tolist()[N - 1],
    "iterated": lambda taken: list(taken)[N - 1],
    "summed alone": lambda taken: taken[N - 1:].sum(),
    "added to a number": lambda taken: 0.5 + taken[N - 1],
    "taken again": lambda taken: taken.take([N - 1])[0],
    "taken by a number": lambda taken: taken.take(N - 1),
    "a zero-dimensional take": lambda taken: taken.take([N - 1]).reshape(()).sum(),
    "of a slice copy": lambda taken: taken[N - 3:].copy()[2],
    # Arrays whose fresh elements took the allocator from a gathered one
    "added to zeros": lambda taken: kestrum.PolyArray(np.zeros(3)) + taken[N - 3:],
    "times constants": lambda taken: kestrum.PolyArray(np.full(3, 1.0)) * taken[N - 3:],
    "a slice copy": lambda taken: taken[N - 3:].copy(),
}


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("escape", ESCAPES)
def test_copies_outlive_array_source_and_generator(restore_threads, threads, escape):
    # The gathered elements point at their allocator without holding it (the array does): every way
    # out of the array must hold it again.
    kestrum.set_num_threads(threads)
    x = kestrum.VariableGenerator().array("Binary", 1_000)
    taken = x.take(np.arange(N).__mod__(1_000).tolist())
    kept = ESCAPES[escape](taken)
    del x, taken
    gc.collect()
    # Tables of the same size, likely placed where a freed allocator's were.
    churn = [kestrum.VariableGenerator().array("Binary", 1_000, name="z") for _ in range(20)]
    if isinstance(kept, kestrum.PolyArray):
        kept = kept.tolist()[-1]
    assert [v.name for v in kept.variables] == ["q_{999}"]
    assert kept.variables[0].type == kestrum.VariableType.Binary
    square = (kept * kept + 2 * kept).as_dict()
    assert square == {(999,): 3.0} or escape == "added to a number"
    del churn


@pytest.mark.parametrize("threads", [1, 8])
def test_only_the_gathered_element_borrows_its_allocator(restore_threads, threads):
    import kestrum_testing

    kestrum.set_num_threads(threads)
    x = kestrum.VariableGenerator().array("Binary", 1_000)
    found = dict(kestrum_testing.borrowing_after_escapes(x.take(np.arange(N).__mod__(1_000).tolist())))
    assert found.pop("element")
    assert found == dict.fromkeys(found, False)


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("axis", [0, 1, 2])
def test_take_along_an_axis_of_a_strided_view(restore_threads, threads, axis):
    # Offsets are made a run at a time in every piece: each run must start at its own element.
    kestrum.set_num_threads(threads)
    x, _ = mixed_source(foreign=False)
    view = x.reshape(5, 8, 5).transpose(2, 0, 1)
    positions = np.arange(200).reshape(5, 8, 5).transpose(2, 0, 1)
    extent = positions.shape[axis]
    indices = np.random.default_rng(3).integers(-extent, extent, 3_001).tolist()
    taken = view.take(indices, axis=axis)
    oracle = positions.take(indices, axis=axis)
    assert taken.shape == oracle.shape
    elements = x.tolist()
    assert [p.as_dict() for p in taken.ravel().tolist()] == [elements[i].as_dict() for i in oracle.ravel()]


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("at", [0, 600, 34_999])
@pytest.mark.parametrize("item, error", [
    (np.int64(-7), None), (Index(5), None), (2**64, TypeError), (1.0, TypeError), (200, IndexError),
    (-201, IndexError),
])
def test_take_by_a_list_with_one_odd_item(restore_threads, threads, at, item, error):
    # A list of plain ints is read as the copies are made; any other item, anywhere, gives the general
    # conversion's result or error.
    kestrum.set_num_threads(threads)
    x, _ = mixed_source(foreign=False)
    indices = np.random.default_rng(4).integers(-200, 200, 35_000).tolist()  # three pieces
    indices[at] = item
    if error is not None:
        with pytest.raises(error):
            x.take(indices)
        return
    positions = [int(i) for i in indices]
    assert [p.as_dict() for p in x.take(indices).tolist()] == expected(x, positions)
