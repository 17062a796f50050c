"""Text, representation and LaTeX forms of PolyArray: the numpy-like printer
(edge items 3, line width 75, summary above 1000 elements) and its LaTeX rows."""

import numpy as np
import pytest

import kestrum

GEN = kestrum.VariableGenerator()
X = GEN.scalar("Binary", name="x")
Y = GEN.scalar("Binary", name="y")
LETTERS = {c: GEN.scalar("Binary", name=c) for c in "abcdefghijklmnopqrstuvwxyzABCD"}


def letters(shape, names="abcdefghijklmnopqrstuvwxyzABCD"):
    objects = np.empty(shape, dtype=object)
    for k, index in enumerate(np.ndindex(*shape)):
        objects[index] = LETTERS[names[k % len(names)]]
    return kestrum.PolyArray(objects.tolist())


def latex_body(array):
    text = array._repr_latex_()
    prefix, suffix = "$\\displaystyle \\begin{aligned}", "\\end{aligned}$"
    assert text.startswith(prefix) and text.endswith(suffix)
    return text[len(prefix):-len(suffix)]


def test_two_by_two():
    array = kestrum.PolyArray([[X, 2 * Y], [X + Y, 1]])
    assert str(array).split("\n") == ["[[    x,   2 y],", " [x + y,     1]]"]
    assert repr(array).split("\n") == ["PolyArray([[    x,   2 y],", " " * 11 + "[x + y,     1]])"]
    assert array._repr_latex_() == (
        "$\\displaystyle \\begin{aligned}&\\left[\\begin{matrix}    x&   2 y\\\\x + y&     1"
        "\\end{matrix}\\right]\\end{aligned}$"
    )


def test_one_dimension():
    array = kestrum.PolyArray([X, Y])
    assert str(array) == "[x, y]"
    assert repr(array) == "PolyArray([x, y])"
    assert array._repr_latex_() == "$\\displaystyle [x, y]$"


def test_zero_dimensions():
    array = kestrum.PolyArray(X + 1)
    assert str(array) == "x + 1"
    assert repr(array) == "PolyArray(x + 1)"
    assert array._repr_latex_() == "$\\displaystyle x + 1$"
    assert str(kestrum.PolyArray(np.array(0.0))) == "0"


@pytest.mark.parametrize("shape", [(0,), (2, 0), (0, 3), (1, 0, 2)])
def test_empty_arrays(shape):
    array = kestrum.PolyArray(np.zeros(shape))
    assert str(array) == "[]"
    assert repr(array) == "PolyArray([])"


def test_empty_two_dimensional_latex():
    array = kestrum.PolyArray(np.zeros((0, 3)))
    assert latex_body(array) == "&\\left[\\begin{matrix}\\end{matrix}\\right]"


def test_three_dimensions():
    array = letters((2, 2, 2))
    assert str(array).split("\n") == ["[[[a, b],", "  [c, d]],", " [[e, f],", "  [g, h]]]"]
    assert latex_body(array) == (
        "&\\left[\\left[\\begin{matrix}a& b\\\\c& d\\end{matrix}\\right]\\right.\\\\"
        "&\\phantom{[}\\left.\\left[\\begin{matrix}e& f\\\\g& h\\end{matrix}\\right]\\right]"
    )


def test_long_rows_wrap_at_the_line_limit():
    lines = str(letters((30,))).split("\n")
    assert len(lines) == 2
    assert lines[0] == "[" + ", ".join("abcdefghijklmnopqrstuvwxy") + ", "
    assert lines[1] == " " + ", ".join("zABCD") + "]"
    rows = str(letters((2, 30))).split("\n")
    assert rows[0].startswith("[[a, ") and rows[0].endswith("y, ")
    assert rows[1] == "  " + ", ".join("zABCD") + "],"
    assert rows[2].startswith(" [a, ")


def test_summary_above_a_thousand_elements():
    array = kestrum.PolyArray(np.arange(1000) % 10)
    assert "..." not in str(array)
    assert str(array).count(",") == 999
    array = kestrum.PolyArray(np.arange(1001) % 10)
    assert str(array) == "[0, 1, 2, ..., 8, 9, 0]"


def test_summary_rows():
    objects = np.empty((1001, 1), dtype=object)
    objects[:] = X
    array = kestrum.PolyArray(objects.tolist())
    lines = str(array).split("\n")
    assert lines == ["[[x],", " [x],", " [x],", " ..., ", " [x],", " [x],", " [x]]"]
    assert latex_body(array) == "&\\left[\\begin{matrix}x\\\\x\\\\x\\\\...& \\\\x\\\\x\\\\x\\end{matrix}\\right]"


@pytest.mark.parametrize(
    "shape", [(5,), (80,), (1000,), (1001,), (2, 30), (40, 30), (1001, 2), (7, 200), (2, 2, 2), (11, 10, 10),
              (3, 4, 2, 5), (8, 8, 8, 8)])
def test_elements_and_brackets_match_numpy(shape):
    # The choice of printed elements and the bracket nesting are numpy's; the blanks follow the printer's own rules.
    numbers = np.arange(int(np.prod(shape))).reshape(shape) % 10
    ours = str(kestrum.PolyArray(numbers))
    theirs = np.array2string(numbers, separator=", ", threshold=1000, edgeitems=3, max_line_width=75)
    assert "".join(ours.split()) == "".join(theirs.split())


def test_long_elements_are_not_padded():
    long = sum((LETTERS[c] for c in "abcdefgh"), 0)
    array = kestrum.PolyArray([long, X] + [Y] * 40)
    lines = str(array).split("\n")
    assert lines[0].startswith("[a + b + c + d + e + f + g + h, x, y, ")
    assert lines[0].count(",") == 37
    assert lines[1].startswith(" y, ")


def test_columns_are_right_aligned():
    array = kestrum.PolyArray([[1, 22], [333, 4]])
    assert str(array) == "[[  1,  22],\n [333,   4]]"


def test_printing_leaves_the_array_unchanged():
    array = kestrum.PolyArray([[Y + X, 1], [2, X]])
    before = [str(array[i, j]) for i in range(2) for j in range(2)]
    str(array), repr(array), array._repr_latex_()
    assert [str(array[i, j]) for i in range(2) for j in range(2)] == before


def test_views_print_in_their_own_order():
    array = kestrum.PolyArray([[X, Y], [1, 2]])[::-1, ::-1]
    assert str(array) == "[[2, 1],\n [y, x]]"
