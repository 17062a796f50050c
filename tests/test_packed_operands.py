"""The packed sum of two operands reads their elements where they lie: an element it cannot take (two
terms, another generator's variables), wherever it stands, leaves the sum to the general path, whose
terms or error are the ones given, on 1 and 4 threads."""

import pytest

import kestrum
from test_sparse_sums import general_path, listed, maxcut

COUNT = 40_000


def with_element(kind, position):
    """A max-cut operand pair with one element replaced at `position`."""
    subscripts, (w, a, b) = maxcut("Binary", 500, COUNT, seed=4)
    if kind == "two_terms":
        b[position] = b[position] + 2 * a[(position + 1) % COUNT]
    else:
        b[position] = kestrum.VariableGenerator().array("Binary", 1)[0]
    return subscripts, (w, a, b)


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("position", [0, COUNT // 2, COUNT - 1])
def test_an_element_of_two_terms_anywhere_gives_the_general_paths_terms(position, threads, restore_threads):
    kestrum.set_num_threads(threads)
    subscripts, operands = with_element("two_terms", position)
    assert len(operands[2][position].as_dict()) == 2
    result = listed(kestrum.einsum(subscripts, *operands))
    assert result == listed(general_path(subscripts, operands))


def outcome(compute):
    try:
        return listed(compute())
    except ValueError as error:
        return str(error)


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("position", [0, COUNT - 1])
def test_an_element_of_another_generator_gives_the_general_paths_outcome(position, threads, restore_threads):
    kestrum.set_num_threads(threads)
    subscripts, operands = with_element("foreign", position)
    expected = outcome(lambda: general_path(subscripts, operands))
    assert outcome(lambda: kestrum.einsum(subscripts, *operands)) == expected
