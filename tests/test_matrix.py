import math
import warnings

import numpy as np
import pytest

import kestrum
import kestrum_testing as native

BINARY, ISING, INTEGER, REAL = 0, 1, 2, 3
INF = math.inf


def spec(kind, name=None, lower=-INF, upper=INF, k=0):
    return (kind, name or f"v_{k}", lower, upper)


def specs_of(kinds):
    return [spec(kind, k=k) for k, kind in enumerate(kinds)]


def random_values(rng, kinds):
    values = []
    for kind in kinds:
        if kind == BINARY:
            values.append(float(rng.integers(0, 2)))
        elif kind == ISING:
            values.append(float(rng.choice([-1, 1])))
        elif kind == INTEGER:
            values.append(float(rng.integers(-5, 6)))
        else:
            values.append(float(rng.uniform(-3, 3)))
    return values


def form_value(q, p, c, x):
    """x^T Q x + p^T x + c with numpy."""
    x = np.asarray(x, dtype=float)
    n = len(x)
    return float(x @ np.reshape(q, (n, n)) @ x + np.dot(p, x) + c)


def terms_value(terms, values):
    """Brute-force value of a list of (ids, coefficient) terms."""
    return sum(c * math.prod(values[i] for i in ids) for ids, c in terms)


def random_case(rng, n, kinds_pool):
    kinds = [int(rng.choice(kinds_pool)) for _ in range(n)]
    q = rng.normal(size=n * n)
    q[rng.random(n * n) < 0.3] = 0.0  # some unused entries
    p = rng.normal(size=n)
    return kinds, list(q), list(p), float(rng.normal())


# ---------------------------------------------------------------- core, numpy oracle

@pytest.mark.parametrize("kinds_pool", [[BINARY], [ISING], [INTEGER], [REAL], [BINARY, ISING, INTEGER, REAL]])
@pytest.mark.parametrize("first_id", [0, 3])
def test_to_poly_and_evaluate_agree_with_numpy(kinds_pool, first_id):
    rng = np.random.default_rng(17 + first_id + 5 * len(kinds_pool) + kinds_pool[0])
    for n in (1, 2, 5, 8):
        kinds, q, p, c = random_case(rng, n, kinds_pool)
        terms = native.matrix_to_poly(first_id, specs_of(kinds), [n], q, p, c)
        # Keys are sorted ids inside the block, each at most once, no coefficient near zero.
        keys = [tuple(ids) for ids, _ in terms]
        assert len(set(keys)) == len(keys)
        for ids, coefficient in terms:
            assert list(ids) == sorted(ids) and all(first_id <= i < first_id + n for i in ids)
            assert abs(coefficient) > 1e-10
        for _ in range(4):
            x = random_values(rng, kinds)
            values = [math.nan] * first_id + x
            expected = form_value(q, p, c, x)
            assert terms_value(terms, values) == pytest.approx(expected, rel=1e-12, abs=1e-12)
            assert native.matrix_evaluate(first_id, specs_of(kinds), [n], q, p, c, values, None) == pytest.approx(
                expected, rel=1e-12, abs=1e-12)


def test_multi_dimensional_shape_is_read_row_major():
    rng = np.random.default_rng(5)
    shape = [2, 3]
    q = rng.normal(size=(2, 3, 2, 3))
    p = rng.normal(size=(2, 3))
    kinds = [INTEGER] * 6
    x = random_values(rng, kinds)
    expected = form_value(q.reshape(-1), p.reshape(-1), 0.5, x)
    args = (0, specs_of(kinds), shape, list(q.reshape(-1)), list(p.reshape(-1)), 0.5)
    assert native.matrix_evaluate(*args, x, None) == pytest.approx(expected, rel=1e-12)
    assert terms_value(native.matrix_to_poly(*args), x) == pytest.approx(expected, rel=1e-12)


def test_evaluate_squares_binary_and_ising_values_as_given():
    # No reduction by kind: a Binary value 2 contributes its square (with a warning).
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert native.matrix_evaluate(0, specs_of([BINARY]), [1], [3.0], [0.0], 0.0, [2.0], None) == 12.0
        assert native.matrix_evaluate(0, specs_of([ISING]), [1], [3.0], [0.0], 0.0, [0.5], None) == 0.75


@pytest.mark.parametrize("kind, expected", [
    (BINARY, [([0], 5.0)]),
    (ISING, [([], 5.0)]),
    (INTEGER, [([0, 0], 5.0)]),
    (REAL, [([0, 0], 5.0)]),
])
def test_diagonal_entry_follows_the_variable_kind(kind, expected):
    assert native.matrix_to_poly(0, specs_of([kind]), [1], [5.0], [0.0], 0.0) == expected


def test_symmetric_pair_cancels():
    q = [0, 2, 0, -2, 0, 0, 0, 0, 0]
    assert native.matrix_to_poly(0, specs_of([BINARY] * 3), [3], q, [0.0] * 3, 0.0) == []


def test_binary_diagonal_and_linear_entry_merge():
    assert native.matrix_to_poly(0, specs_of([BINARY]), [1], [1.0], [2.0], 0.0) == [([0], 3.0)]


@pytest.mark.parametrize("entry, kept", [(1e-11, False), (-1e-10, False), (1e-10, False), (1.5e-10, True),
                                         (-1.5e-10, True), (math.nan, True)])
def test_entries_within_tolerance_are_skipped(entry, kept):
    for q, p, c in (([0, entry, 0, 0], [0, 0], 0.0), ([0] * 4, [entry, 0], 0.0), ([0] * 4, [0, 0], entry)):
        terms = native.matrix_to_poly(0, specs_of([REAL] * 2), [2], q, p, c)
        assert len(terms) == int(kept)


def test_term_order_is_first_insertion_with_erase_moving_the_last_term():
    # Row 0 inserts {0,1} then {0,2}; row 1 cancels {0,1} (the last term {0,2}
    # takes its place), adds x1^2, then {1,2}; linear x0 and the constant follow.
    n = 3
    q = np.zeros((n, n))
    q[0, 1], q[0, 2], q[1, 0], q[1, 1], q[1, 2], q[2, 0] = 1.0, 2.0, -1.0, 4.0, 5.0, 0.5
    terms = native.matrix_to_poly(0, specs_of([INTEGER] * n), [n], list(q.reshape(-1)), [7.0, 0, 0], 9.0)
    assert terms == [([0, 2], 2.5), ([1, 1], 4.0), ([1, 2], 5.0), ([0], 7.0), ([], 9.0)]


def test_zero_dimensional_shape_has_one_variable():
    args = (2, specs_of([INTEGER]), [], [3.0], [1.0], 0.0)
    assert native.matrix_to_poly(*args) == [([2, 2], 3.0), ([2], 1.0)]
    assert native.matrix_evaluate(*args, [0.0, 0.0, 2.0], None) == 14.0


def test_empty_block_converts_to_its_constant_and_needs_first_id_values():
    assert native.matrix_to_poly(2, [], [0], [], [], 4.0) == [([], 4.0)]
    assert native.matrix_evaluate(2, [], [0], [], [], 4.0, [0.0, 0.0], None) == 4.0
    with pytest.raises(ValueError, match="^list size must not be less than number of variables$"):
        native.matrix_evaluate(2, [], [0], [], [], 4.0, [0.0], None)


def test_evaluate_refuses_a_short_value_list():
    with pytest.raises(ValueError, match="^list size must not be less than number of variables$"):
        native.matrix_evaluate(1, specs_of([BINARY] * 2), [2], [0.0] * 4, [0.0] * 2, 0.0, [0.0, 1.0], None)


@pytest.mark.parametrize("variable, default, expected_x", [
    (spec(BINARY), None, 0.0),
    (spec(ISING), None, -1.0),
    (spec(INTEGER, lower=3, upper=7), None, 7.0),
    (spec(INTEGER, lower=3), None, 3.0),
    (spec(INTEGER, upper=-2), None, -2.0),
    (spec(REAL, lower=0.5, upper=2), None, 2.0),
    (spec(REAL, lower=1e-11, upper=2), None, 0.0),
    (spec(REAL), 1.5, 1.5),
])
def test_missing_values_take_the_default(variable, default, expected_x):
    # value = x^2 + 10 x + 1
    value = native.matrix_evaluate(0, [variable], [1], [1.0], [10.0], 1.0, [math.nan], default)
    assert value == expected_x * expected_x + 10 * expected_x + 1


def test_out_of_domain_value_warns_once_per_variable_and_is_used():
    q = [1.0, 1.0, 1.0, 1.0]  # x0 appears in several products: still one warning
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        value = native.matrix_evaluate(0, [spec(BINARY, "q_0"), spec(BINARY, "q_1")], [2], q, [0.0, 0.0], 0.0,
                                       [2.0, 1.0], None)
    assert value == 9.0
    assert [(type(w.message), str(w.message)) for w in caught] == [
        (Warning, "Substituting variable q_0 with 2 is out of bounds.")]


def test_a_warning_turned_into_an_error_fails_the_evaluation():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(Warning, match="^Substituting variable q_0 with 2 is out of bounds.$"):
            native.matrix_evaluate(0, [spec(BINARY, "q_0")], [1], [1.0], [0.0], 0.0, [2.0], None)


def test_a_block_beyond_the_table_is_refused():
    with pytest.raises(ValueError, match="^Invalid variable allocator$"):
        native.matrix_to_poly(1, specs_of([BINARY]), [2], [0.0] * 4, [0.0] * 2, 0.0)
    # A block without variables is never checked against the table.
    assert native.matrix_to_poly(50, [], [3, 0], [], [], 0.0) == []


@pytest.mark.parametrize("shape, count, expected", [([2, 3], 2, [2, 3, 2, 3]), ([], 2, []), ([4], 3, [4, 4, 4])])
def test_repeat_shape(shape, count, expected):
    assert native.repeat_shape(shape, count) == expected


def test_repeat_shape_refuses_zero():
    with pytest.raises(ValueError, match="^repeat must be greater than 0$"):
        native.repeat_shape([2], 0)


# ---------------------------------------------------------------- Python class

needs_matrix = pytest.mark.skipif(
    not hasattr(kestrum, "VariableGenerator") or not hasattr(kestrum.VariableGenerator, "matrix"),
    reason="VariableGenerator.matrix is not available")
needs_poly = pytest.mark.skipif(not hasattr(kestrum, "Poly"), reason="Poly is not available")
needs_model = pytest.mark.skipif(not hasattr(kestrum, "Model") or not hasattr(kestrum, "Constraint"),
                                 reason="Model and Constraint are not available")


def make(kind="Binary", shape=3):
    return kestrum.VariableGenerator().matrix(kind, shape)


@needs_matrix
def test_class_has_no_constructor_and_array_priority():
    assert kestrum.Matrix.__array_priority__ == 10
    with pytest.raises(TypeError):
        kestrum.Matrix()


@needs_matrix
@pytest.mark.parametrize("shape, q_shape, p_shape", [(3, (3, 3), (3,)), ((2, 3), (2, 3, 2, 3), (2, 3)),
                                                     ((), (), ()), (0, (0, 0), (0,))])
def test_coefficient_properties_have_the_shapes(shape, q_shape, p_shape):
    m = make("Integer", shape)
    assert m.quadratic.shape == q_shape and m.quadratic.dtype == np.float64
    assert m.linear.shape == p_shape and m.linear.dtype == np.float64
    assert not m.quadratic.any() and not m.linear.any() and m.constant == 0.0


@needs_matrix
def test_property_views_share_the_storage_and_keep_the_matrix_alive():
    m = make("Integer", 2)
    q, p = m.quadratic, m.linear
    q[0, 1] = 3.0
    p[1] = 2.0
    assert m.quadratic[0, 1] == 3.0 and m.linear[1] == 2.0
    assert np.shares_memory(q, m.quadratic)
    del m
    q[1, 1] = 4.0  # still valid memory
    assert q.tolist() == [[0.0, 3.0], [0.0, 4.0]] and p.tolist() == [0.0, 2.0]


@needs_matrix
@needs_poly
def test_writes_through_a_view_reach_to_poly():
    m = make("Integer", 2)
    m.quadratic[1, 1] = 4.0
    m.linear[0] = -1.0
    x = m.variable_array
    assert m.to_poly() == 4 * x[1] * x[1] - x[0]


@needs_matrix
@needs_poly
@pytest.mark.parametrize("kind", ["Binary", "Ising", "Integer", "Real"])
def test_to_poly_of_the_class_agrees_with_numpy(kind):
    rng = np.random.default_rng(len(kind))
    gen = kestrum.VariableGenerator()
    gen.scalar("Real")  # the block does not start at id 0
    m = gen.matrix(kind, (2, 3))
    q, p, c = rng.normal(size=(2, 3, 2, 3)), rng.normal(size=(2, 3)), float(rng.normal())
    m.quadratic, m.linear, m.constant = q, p, c
    poly = m.to_poly()
    kinds = [{"Binary": BINARY, "Ising": ISING, "Integer": INTEGER, "Real": REAL}[kind]] * 6
    for _ in range(4):
        x = random_values(rng, kinds)
        expected = form_value(q.reshape(-1), p.reshape(-1), c, x)
        assert native.evaluate_poly(poly, [0.0] + x, None) == pytest.approx(expected, rel=1e-12, abs=1e-12)


@needs_matrix
def test_setters_copy_values_into_the_storage():
    m = make("Integer", 2)
    view = m.linear
    m.linear = np.array([1, 2], dtype=np.int64)
    assert view.tolist() == [1.0, 2.0]
    m.quadratic = np.arange(4).reshape(2, 2)[::-1, ::-1]  # a strided source of another type
    assert m.quadratic.tolist() == [[3.0, 2.0], [1.0, 0.0]]


class Floaty:
    def __float__(self):
        return 1.5


@needs_matrix
@pytest.mark.parametrize("value, stored", [(2, 2.0), (0.25, 0.25), (Floaty(), 1.5), (np.int32(3), 3.0)])
def test_constant_takes_anything_that_converts_to_float(value, stored):
    m = make()
    m.constant = value
    assert m.constant == stored and type(m.constant) is float


@needs_matrix
@pytest.mark.parametrize("source", [lambda a: a.T, lambda a: a[::-1], lambda a: a])
def test_assigning_a_view_of_the_storage_itself_gives_numpys_result(source):
    m = make("Integer", 3)
    m.quadratic = np.arange(9.0).reshape(3, 3)
    expected = np.arange(9.0).reshape(3, 3)
    expected[...] = source(expected)  # numpy resolves the overlap
    m.quadratic = source(m.quadratic)
    assert m.quadratic.tolist() == expected.tolist()


@needs_matrix
@pytest.mark.parametrize("attribute, value, message", [
    ("linear", np.zeros(3), "Cannot assign an array with different shape, expected shape is {2}"),
    ("linear", np.zeros((1, 2)), "Cannot assign an array with different shape, expected shape is {2}"),
    ("quadratic", np.zeros((2, 3)), "Cannot assign an array with different shape, expected shape is {2, 2}"),
    ("linear", None, "incompatible with tensor of vectorized types or not cpu types"),
])
def test_setters_refuse_other_shapes_and_leave_the_matrix_unchanged(attribute, value, message):
    m = make("Integer", 2)
    m.quadratic[0, 0] = m.linear[0] = 7.0
    before = getattr(m, attribute).copy()
    with pytest.raises(ValueError) as info:
        setattr(m, attribute, value)
    assert str(info.value) == message
    assert (getattr(m, attribute) == before).all()


@needs_matrix
@pytest.mark.parametrize("value", ["ab", [[1.0, 2.0]], 3.0])
def test_setters_refuse_what_is_no_array(value):
    m = make("Integer", 2)
    with pytest.raises(TypeError):
        m.linear = value


@needs_matrix
def test_variable_array_is_the_block_built_once():
    gen = kestrum.VariableGenerator()
    gen.scalar("Binary")
    m = gen.matrix("Binary", (2, 2))
    first = m.variable_array
    assert first.shape == (2, 2)
    assert str(first) == "[[q'_{0,0}, q'_{0,1}],\n [q'_{1,0}, q'_{1,1}]]"


@needs_matrix
@needs_poly
def test_variable_array_ids_follow_the_first_id_and_every_request_sees_one_array():
    gen = kestrum.VariableGenerator()
    gen.scalar("Binary")
    m = gen.matrix("Binary", (2, 2))
    first, second = m.variable_array, m.variable_array
    assert [first[i, j].id for i in range(2) for j in range(2)] == [1, 2, 3, 4]
    first[0, 0] = first[0, 1]  # both refer to the one array inside the matrix
    assert str(second[0, 0]) == "q'_{0,1}"


@needs_matrix
def test_equality():
    m = make("Binary", 2)
    str(m)  # builds the variable array: equality must not notice
    assert m == m and not (m != m)
    other = make("Binary", 2)
    assert m != other and not (m == other)  # another allocator
    assert (m == 1) is False and (m != "x") is True
    with pytest.raises(TypeError):
        m + 1


@needs_matrix
def test_text_form_of_a_zero_matrix():
    m = make("Binary", 1)
    assert str(m) == "(x^T) Q x + (p^T) x + c\nwhere:\n  x = [q_0],\n  Q = [[ 0.]],\n  p = [ 0.],\n  c = 0"


def filled_2x2():
    m = make("Integer", (1, 2))
    m.quadratic[0, 1, 0, 0] = 2.5
    m.linear[0, 1] = -1
    m.constant = 0.5
    return m


@needs_matrix
def test_text_forms_indent_continuation_lines_under_the_value():
    m = filled_2x2()
    assert str(m) == (
        "(x^T) Q x + (p^T) x + c\n"
        "where:\n"
        "  x = [[n_{0,0}, n_{0,1}]],\n"
        "  Q = [[[[ 0. ,  0. ]],\n"
        "        [[ 2.5,  0. ]]]],\n"
        "  p = [[ 0., -1.]],\n"
        "  c = 0.5")
    assert repr(m) == (
        "Matrix({\n"
        "  variable_array: [[n_{0,0}, n_{0,1}]],\n"
        "  quadratic: [[[[ 0. ,  0. ]],\n"
        "               [[ 2.5,  0. ]]]],\n"
        "  linear: [[ 0., -1.]],\n"
        "  constant: 0.5\n"
        "})")


@needs_matrix
def test_latex_form():
    m = make("Binary", 2)
    m.quadratic[0, 1] = 1
    assert m._repr_latex_() == (
        "$\\displaystyle \\begin{array}{l}x^\\top Qx + p^\\top x + c\\\\\\text{where:}\\\\"
        "\\quad\\begin{aligned}"
        "x=&\\left[\\begin{matrix}q_0& q_1\\end{matrix}\\right],\\\\"
        "Q=&\\left[\\begin{matrix} 0.&  1.\\\\ 0.&  0.\\end{matrix}\\right],\\\\"
        "p=&\\left[\\begin{matrix} 0.&  0.\\end{matrix}\\right],\\\\"
        "c=&\\ 0\\end{aligned}\\end{array}$")


@needs_matrix
def test_latex_form_of_a_single_variable_puts_the_constant_directly():
    m = make("Ising", ())
    m.constant = -2
    assert m._repr_latex_() == (
        "$\\displaystyle \\begin{array}{l}x^\\top Qx + p^\\top x + c\\\\\\text{where:}\\\\"
        "\\quad\\begin{aligned}x=s,\\\\Q= 0.,\\\\p= 0.,\\\\c=-2\\end{aligned}\\end{array}$")


@needs_matrix
@needs_model
def test_adding_constraints_gives_a_model_sharing_the_objects():
    gen = kestrum.VariableGenerator()
    m = gen.matrix("Binary", 2)
    x = m.variable_array
    c1 = kestrum.equal_to(x[0] + x[1], 1)
    c2 = kestrum.equal_to(x[0], 0)
    left, right = m + c1, c1 + m
    for model in (left, right):
        assert isinstance(model, kestrum.Model)
        assert model.objective is m or model.objective == m
        assert len(model.constraints) == 1
    constraints = kestrum.ConstraintList([c1, c2])
    model = m + constraints
    constraints.append(c1)
    assert len(model.constraints) == 2
    m.constant = 5
    assert model.objective.constant == 5


def test_copies_compare_equal_whether_or_not_the_variable_array_was_built():
    before, one_built, changed, shared = native.matrix_copy_equalities()
    assert (before, one_built, changed, shared) == (True, True, False, True)


def test_a_shape_whose_size_passes_64_bits_is_refused():
    with pytest.raises(ValueError, match="^Invalid variable allocator$"):
        native.matrix_to_poly(0, [], [2**32, 2**32], [], [], 0.0)


# ---------------------------------------------------------------- doubtful numbers

from hostile import DOUBTFUL_NUMBERS, outcome  # noqa: E402


def set_constant(z):
    m = make()
    m.constant = z
    return m.constant


@needs_matrix
@pytest.mark.parametrize("kind", list(DOUBTFUL_NUMBERS))
@pytest.mark.parametrize("path", ["constant =", "evaluate default"])
def test_doubtful_numbers_are_refused_like_complex(path, kind):
    m = make()
    values = native.make_values(m.variable_array[0], [])
    f = set_constant if path == "constant =" else (lambda z: m.evaluate(values, z))
    expected = outcome(f, complex(1, 1))
    assert expected[0] == "error"
    assert outcome(f, DOUBTFUL_NUMBERS[kind]) == expected
    assert m.constant == 0.0


@pytest.mark.parametrize("shape", [2**20, (2**16, 2**16), 2**40])
def test_matrix_too_large_for_memory_is_refused_before_any_variable(shape):
    gen = kestrum.VariableGenerator()
    with pytest.raises(MemoryError, match="^Unable to allocate the coefficients of a matrix over"):
        gen.matrix("Binary", shape)
    assert len(gen.variables) == 0
