import enum
import math
import os
import time
import warnings

import pytest
from IPython.lib.pretty import pretty

import kestrum
from kestrum import Poly, VariableGenerator, VariableType

needs_poly_array = pytest.mark.skipif(not hasattr(kestrum, "PolyArray"), reason="PolyArray is not registered")

BOUNDS_IGNORED = "setting `bounds` will be ignored when Binary or Ising is specified."


def names(generator):
    return [v.name for v in generator.variables]


@pytest.fixture
def gen():
    return VariableGenerator()


@pytest.fixture
def caught():
    with warnings.catch_warnings(record=True) as records:
        warnings.simplefilter("always")
        yield records


# ---------------------------------------------------------------- naming


@pytest.mark.parametrize(
    "calls, expected",
    [
        ([("scalar", "Binary")], ["q_0"]),
        ([("scalar", "Ising"), ("scalar", "Integer"), ("scalar", "Real")], ["s_0", "n_0", "x_0"]),
        ([("scalar", "Binary")] * 12, [f"q_{i}" for i in range(10)] + ["q_{10}", "q_{11}"]),
        ([("scalar", "Binary"), ("array", "Binary", 3)], ["q_0", "q'_0", "q'_1", "q'_2"]),
        (
            [("scalar", "Binary"), ("array", "Binary", 3), ("scalar", "Binary"), ("array", "Binary", 2, 2)],
            ["q_0", "q'_0", "q'_1", "q'_2", "q_1", "q''_{0,0}", "q''_{0,1}", "q''_{1,0}", "q''_{1,1}"],
        ),
        ([("array", "Binary", 12), ("scalar", "Binary")],
         [f"q_{i}" for i in range(10)] + ["q_{10}", "q_{11}", "q'_0"]),
        ([("array", "Binary", 2, 3)], [f"q_{{{i},{j}}}" for i in range(2) for j in range(3)]),
        ([("array", "Binary", 1, 1)], ["q_{0,0}"]),
        ([("array", "Binary")], ["q"]),
        ([("array", "Binary", 3, 0), ("array", "Binary", 1)], ["q'_0"]),
        ([("array", "Integer", 2), ("scalar", "Integer")], ["n_0", "n_1", "n'_0"]),
        # At most 8 apostrophes, then one and the count.
        ([("array", "Binary")] * 12, ["q" + "'" * k for k in range(9)] + ["q'9", "q'10", "q'11"]),
        ([("scalar", "Ising")] + [("array", "Ising", 1)] * 10, ["s_0"] + ["s" + "'" * k + "_0" for k in range(1, 9)]
         + ["s'9_0", "s'10_0"]),
    ],
)
@needs_poly_array
def test_automatic_names(gen, calls, expected):
    for method, *args in calls:
        getattr(gen, method)(*args)
    assert names(gen) == expected


# Timing: the thread sanitizer's own cost per call outweighs the one measured.
@pytest.mark.skipif("libtsan" in os.environ.get("LD_PRELOAD", ""), reason="the thread sanitizer's cost per call")
def test_array_calls_stay_linear():
    # Each call once copied the whole table and named its block one apostrophe longer than the last.
    # The cap only stops a quadratic run early: the address sanitizer's build takes some 60 times longer a call.
    cap = 20.0 if "libasan" in os.environ.get("LD_PRELOAD", "") else 2.0

    def per_call(calls):
        best = math.inf
        for _ in range(3):
            generator = VariableGenerator()
            start = time.perf_counter()
            for _ in range(calls):
                generator.array("Binary", 2)
            best = min(best, (time.perf_counter() - start) / calls)
            assert best * calls < cap, f"{calls} calls took {best * calls:.1f} s"
        return best

    small = per_call(10_000)
    assert per_call(40_000) < 2.5 * small


def large_arrays(threads):
    """Arrays large enough to be made on the pool, in several shapes, with a bounded one among them, and the
    variables of the whole generator as (id, name, type, bounds), after some of the arrays are dropped."""
    kestrum.set_num_threads(threads)
    g = VariableGenerator()
    arrays = [g.array("Binary", 70_001), g.array("Integer", (301, 7, 40), bounds=(-2, 9)),
              g.array("Ising", (3, 20_000), name="s"), g.scalar("Real", (0, 1)), g.array("Binary", (9, 1, 9_000))]
    elements = [arrays[0][i] for i in (0, 4095, 4096, -1)] + [arrays[2][2, i] for i in (0, 4095, 4096, -1)]
    del arrays[2]
    records = [(v.id, v.name, str(v.type), v.lower_bound, v.upper_bound) for v in g.variables]
    return records, [str(p) for p in arrays[:-1] if isinstance(p, kestrum.Poly)] + [str(e) for e in elements], \
        [a.shape for a in arrays if not isinstance(a, kestrum.Poly)]


def test_large_arrays_made_side_by_side_are_those_of_one_thread(restore_threads):
    # Their records are named a run at a time from each run's own index: the names across runs' ends
    # and rows' ends, and elements outliving their array, as one thread makes them.
    one, many = large_arrays(1), large_arrays(8)
    assert one == many
    records = one[0]
    assert [r[0] for r in records] == list(range(len(records)))
    first = [f"q_{i}" if i < 10 else f"q_{{{i}}}" for i in range(70_001)]
    second = [f"n_{{{i},{j},{k}}}" for i in range(301) for j in range(7) for k in range(40)]
    assert [r[1] for r in records[:len(first) + len(second)]] == first + second
    assert records[70_001 + 301 * 7 * 40 - 1][1:] == ("n_{300,6,39}", "Integer", -2, 9)
    assert records[-1][1] == "q'_{8,0,8999}" and one[1][-1] == "s_{2,19999}"


def test_scalar_names_without_arrays(gen):
    for _ in range(11):
        gen.scalar("Binary")
    gen.scalar("Ising", name="spin")
    assert names(gen)[-3:] == ["q_9", "q_{10}", "spin"]
    assert gen.scalar("Ising").name == "s_0"


@needs_poly_array
def test_named_array_leaves_naming_state_alone(gen):
    gen.array("Integer", (2,), (0, 3), "y")
    gen.scalar("Integer")
    gen.array("Integer", 1)
    assert names(gen) == ["y_0", "y_1", "n_0", "n'_0"]
    assert [(v.lower_bound, v.upper_bound) for v in gen.variables[:2]] == [(0, 3), (0, 3)]


@needs_poly_array
def test_zero_dimensional_bounded_array(gen):
    gen.array("Integer", (), (0, 3))
    (v,) = gen.variables
    assert (v.name, v.lower_bound, v.upper_bound) == ("n", 0, 3)


def test_variables_lists_every_variable_in_id_order(gen):
    gen.scalar("Binary")
    gen.scalar("Real", name="price")
    gen.scalar("Integer", (0, 4))
    variables = gen.variables
    assert [v.id for v in variables] == [0, 1, 2]
    assert [v.type for v in variables] == [VariableType.Binary, VariableType.Real, VariableType.Integer]
    assert variables is not gen.variables


def test_scalar_is_poly_of_new_variable(gen):
    gen.scalar("Binary")
    x = gen.scalar("Binary")
    assert isinstance(x, Poly)
    assert x.as_dict() == {(1,): 1.0}


# ---------------------------------------------------------------- kinds


@pytest.mark.parametrize(
    "given, kind",
    [
        ("Binary", VariableType.Binary),
        ("BINARY", VariableType.Binary),
        ("ising", VariableType.Ising),
        ("iNtEgEr", VariableType.Integer),
        (VariableType.Real, VariableType.Real),
        (2, VariableType.Integer),
    ],
)
def test_type_argument_forms(gen, given, kind):
    assert gen.scalar(given).type == kind


@pytest.mark.parametrize("name", ["bool", "bin", "binaryy", ""])
def test_unknown_type_name(gen, name):
    with pytest.raises(ValueError, match=f"^conversion from string {name} to enum type VariableType failed$"):
        gen.scalar(name)
    assert gen.variables == []


@pytest.mark.parametrize("given", [1.0, None, 7])
def test_type_of_no_accepted_form(gen, given):
    with pytest.raises(TypeError):
        gen.scalar(given)


def test_variable_type_enum():
    assert issubclass(VariableType, enum.Enum) and not issubclass(VariableType, int)
    assert list(VariableType) == [VariableType.Binary, VariableType.Ising, VariableType.Integer, VariableType.Real]
    assert [m.value for m in VariableType] == [0, 1, 2, 3]
    assert str(VariableType.Real) == "Real"
    assert repr(VariableType.Real) == "VariableType.Real"
    assert VariableType.Ising != 1


# ---------------------------------------------------------------- bounds


@pytest.mark.parametrize(
    "kind, bounds, expected",
    [
        ("Integer", (0, 10), (0.0, 10.0)),
        ("Integer", (0, None), (0.0, None)),
        ("Integer", (None, -2.5), (None, -2.5)),
        ("Real", (None, math.inf), (None, None)),
        ("Real", (math.inf, -math.inf), (None, None)),
        ("Real", (True, 2), (1.0, 2.0)),
        ("Integer", (3, 3), (3.0, 3.0)),
    ],
)
def test_bounds_of_integer_and_real(gen, caught, kind, bounds, expected):
    for v in (gen.scalar(kind, bounds), gen.scalar(kind, bounds, "named")):
        assert (v.lower_bound, v.upper_bound) == expected
    assert caught == []


@pytest.mark.parametrize("kind", ["Binary", "Ising"])
@pytest.mark.parametrize("bounds", [(0, 1), (None, 1), (math.nan, None)])
def test_bounds_of_binary_and_ising_are_ignored_with_a_warning(gen, caught, kind, bounds):
    v = gen.scalar(kind, bounds)
    assert (v.lower_bound, v.upper_bound) == (None, None)
    assert [str(w.message) for w in caught] == [BOUNDS_IGNORED]
    assert caught[0].category is Warning


def test_no_warning_without_bounds(gen, caught):
    gen.scalar("Binary", (None, None))
    gen.scalar("Ising")
    assert caught == []


@pytest.mark.parametrize(
    "bounds, text",
    [((1, 2, 3), "(1, 2, 3)"), ((1, "a"), "(1, 'a')"), ((), "()"), ((1,), "(1,)"), (((0,), 1), "((0,), 1)")],
)
def test_invalid_bounds(gen, bounds, text):
    with pytest.raises(ValueError) as info:
        gen.scalar("Integer", bounds)
    assert str(info.value) == f"invalid 'bounds': {text}"
    assert gen.variables == []


def test_bounds_must_be_a_tuple(gen):
    with pytest.raises(TypeError):
        gen.scalar("Integer", [1, 2])


@pytest.mark.parametrize(
    "bounds, message",
    [
        ((5, 1), "the upper bound must be greater than or equal to the lower bound"),
        ((math.nan, 1), "the lower bound must be a finite value"),
        ((0, math.nan), "the upper bound must be a finite value"),
    ],
)
def test_refused_bounds_append_nothing_but_use_up_the_number(gen, bounds, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        gen.scalar("Integer", bounds)
    with pytest.raises(ValueError, match=f"^{message}$"):
        gen.scalar("Integer", bounds, "named")
    assert gen.variables == []
    assert gen.scalar("Integer").name == "n_1"


# ---------------------------------------------------------------- array arguments


@pytest.mark.parametrize(
    "args, message",
    [
        (("Binary", -1), "negative dimensions are not allowed"),
        (("Binary", (2, -1)), "invalid 'shape': (2, -1)"),
        (("Binary", (2, 1.0)), "invalid 'shape': (2, 1.0)"),
        (("Binary", (2, (1,))), "invalid 'shape': (2, (1,))"),
        (("Binary", 2.5), "invalid 'shape': (2.5,)"),
        (("Binary", 2, -3), "invalid 'shape': (2, -3)"),
        (("bad", (2, -1), (1, 2, 3)), "invalid 'shape': (2, -1)"),
        (("bad", (2,), (1, 2, 3)), "invalid 'bounds': (1, 2, 3)"),
        (("bad", (2,)), "conversion from string bad to enum type VariableType failed"),
        (("Integer", (2,), (4, 1)), "the upper bound must be greater than or equal to the lower bound"),
    ],
)
def test_array_argument_errors(gen, args, message):
    with pytest.raises(ValueError) as info:
        gen.array(*args)
    assert str(info.value) == message
    assert gen.variables == []


@needs_poly_array
def test_array_of_binary_warns_about_bounds(gen, caught):
    gen.array("Binary", (2,), (0, 1), "b")
    assert [str(w.message) for w in caught] == [BOUNDS_IGNORED]
    assert [(v.name, v.lower_bound) for v in gen.variables] == [("b_0", None), ("b_1", None)]


@pytest.mark.xfail(raises=TypeError, strict=True, reason="the binding layer refuses None as the first argument")
def test_typing_only_overload_called_with_none():
    with pytest.raises(RuntimeError, match="^not implemented$"):
        VariableGenerator.array(None, "Binary", ())


# ---------------------------------------------------------------- messages that say what to do

SHAPE_FORMS = ('(type, shape, bounds=(lower, upper), name="") with the shape an int or a tuple of ints, '
               "or as {0}(type, *dims)")


@pytest.mark.parametrize("method, args, kwargs, message", [
    # Positional dimensions take neither keyword: the call as it works, the shape made one tuple.
    ("array", ("Binary", 4, 3), {"name": "x"},
     "array() takes bounds= and name= only with the shape as one tuple: array('Binary', (4, 3), name='x')"),
    ("array", ("Integer", 2, 3, 4), {"bounds": (0, 5), "name": "n"},
     "array() takes bounds= and name= only with the shape as one tuple: "
     "array('Integer', (2, 3, 4), bounds=(0, 5), name='n')"),
    ("matrix", ("Binary", 4, 3), {"name": "m"},
     "matrix() takes bounds= and name= only with the shape as one tuple: matrix('Binary', (4, 3), name='m')"),
    # Anything else no form takes: the two forms.
    ("array", ("Binary", (4, 3)), {"nme": "x"}, "array() does not take (str, tuple, nme=str): call it as array"),
    ("array", (1.5,), {}, "array() does not take (float): call it as array"),
    ("matrix", (), {}, "matrix() does not take (): call it as matrix"),
])
def test_a_call_no_form_of_array_or_matrix_takes_says_how_to_call_it(gen, method, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(gen, method)(*args, **kwargs)
    if "does not take" in message:
        message += SHAPE_FORMS.format(method)
    assert str(info.value) == message
    assert gen.variables == []


@pytest.mark.parametrize("make, error, message, note", [
    (lambda gen: gen.scalar("Integer", bounds=(0, None)), ValueError,
     "The conversion from Integer variables to Binary variables does not support infinite bounds",
     "The Integer variable n_0 has no upper bound: give it bounds=(lower, upper) where it is created (gen.scalar, "
     "gen.array or gen.matrix), or set its upper_bound (gen.variables[0])."),
    (lambda gen: gen.array("Real", (2,), bounds=(None, 1), name="price").sum(), ValueError,
     "The conversion from Real variables to Binary variables does not support infinite bounds",
     "The Real variable price_0 has no lower bound: give it bounds=(lower, upper) where it is created "
     "(gen.scalar, gen.array or gen.matrix), or set its lower_bound (gen.variables[0])."),
    (lambda gen: gen.matrix("Integer", 2, name="m"), RuntimeError, "Unbounded integer variable exists",
     "The Integer variable m_0 has no bounds: give it bounds=(lower, upper) where it is created (gen.scalar, "
     "gen.array or gen.matrix), or set its lower_bound and upper_bound (gen.variables[0])."),
])
def test_an_unbounded_variable_to_encode_is_named_with_the_remedy(gen, make, error, message, note):
    model = kestrum.Model(make(gen))
    with pytest.raises(error) as info:
        model.to_intermediate_model(kestrum.AcceptableDegrees(objective={"Binary": "Quadratic"}))
    assert str(info.value) == message  # the text stays as it was; the note says what to do
    assert info.value.__notes__ == [note]


# ---------------------------------------------------------------- Variable


def test_variable_equality_and_hash(gen):
    other = VariableGenerator()
    x = gen.scalar("Binary")
    y = gen.scalar("Binary")
    x_other = other.scalar("Binary")
    a, b = gen.variables[0], x.as_variable()
    assert a == b and not (a != b)
    assert hash(a) == hash(b)
    assert a != y.as_variable()
    assert x_other.as_variable().id == a.id and x_other.as_variable() != a
    assert len({a, b, y.as_variable(), x_other.as_variable()}) == 3
    assert {a: 1}[b] == 1
    assert not (a == 1) and a != None  # noqa: E711
    assert a != x


def test_variable_cannot_be_constructed():
    with pytest.raises(TypeError):
        kestrum.Variable()


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda g: g.scalar("Binary"), "{name: q_0, id: 0, type: Binary}"),
        (lambda g: g.scalar("Ising"), "{name: s_0, id: 0, type: Ising}"),
        (lambda g: g.scalar("Integer"), "{name: n_0, id: 0, type: Integer, lower_bound: -inf, upper_bound: inf}"),
        (lambda g: g.scalar("Integer", (0, None)),
         "{name: n_0, id: 0, type: Integer, lower_bound: 0, upper_bound: inf}"),
        (lambda g: g.scalar("Real", (0.25, 5.0), "w"),
         "{name: w, id: 0, type: Real, lower_bound: 0.25, upper_bound: 5}"),
        (lambda g: g.scalar("Real", (-1e-05, 1e16)),
         "{name: x_0, id: 0, type: Real, lower_bound: -1e-05, upper_bound: 1e+16}"),
    ],
)
def test_variable_text_forms(gen, make, text):
    v = make(gen).as_variable()
    assert str(v) == text
    assert repr(v) == f"Variable({text})"


def test_variable_pretty_printing(gen):
    gen.scalar("Binary")
    gen.scalar("Integer", (0, None))
    b, n = gen.variables
    assert pretty(b) == 'Variable({"name": q_0, "id": 0, "type": Binary,})'
    assert (
        pretty(n, max_width=120)
        == 'Variable({"name": n_0, "id": 1, "type": Integer, "lower_bound": 0, "upper_bound": inf,})'
    )
    # Too long for one line: broken at every breakable, indented by 4.
    assert pretty(n, max_width=40).splitlines() == [
        "Variable({",
        '    "name": n_0,',
        '    "id": 1,',
        '    "type": Integer,',
        '    "lower_bound": 0,',
        '    "upper_bound": inf,',
        "    })",
    ]


def test_variable_pretty_printing_cycle(gen):
    gen.scalar("Binary")
    calls = []

    class Printer:
        def text(self, s):
            calls.append(s)

    assert gen.variables[0]._repr_pretty_(Printer(), True) is None
    assert calls == ["Variable(...)"]
    with pytest.raises(TypeError):
        gen.variables[0]._repr_pretty_(Printer(), 1)


def test_variable_properties_are_views_of_the_record(gen):
    x = gen.scalar("Binary")
    n = gen.scalar("Integer", (0, 5))
    v = gen.variables[1]
    assert (v.id, v.type, v.name) == (1, VariableType.Integer, "n_0")
    v.name = "count"
    assert str(x + n) == "q_0 + count" and n.name == "count"
    v.name = ""
    assert v.name == ""
    with pytest.raises(AttributeError):
        v.id = 3


@pytest.mark.parametrize(
    "kind, attribute, value, expected",
    [
        ("Binary", "lower_bound", 3, (None, None)),
        ("Ising", "upper_bound", 1.0, (None, None)),
        ("Integer", "lower_bound", None, (None, 5.0)),
        ("Integer", "lower_bound", -math.inf, (None, 5.0)),
        ("Integer", "upper_bound", math.inf, (0.0, None)),
        ("Integer", "lower_bound", 5, (5.0, 5.0)),
        ("Real", "upper_bound", 2, (0.0, 2.0)),
    ],
)
def test_bound_setters(gen, kind, attribute, value, expected):
    bounds = (0, 5) if kind in ("Integer", "Real") else (None, None)
    v = gen.scalar(kind, bounds).as_variable()
    setattr(v, attribute, value)
    assert (v.lower_bound, v.upper_bound) == expected


@pytest.mark.parametrize("make", [
    lambda gen: gen.scalar("Real", bounds=(-0.0, 1)),
    lambda gen: gen.scalar("Integer", bounds=(-3, -0.0)),
    # The slack variable of an inequality's penalty: its lower bound is computed as -0.
    lambda gen: kestrum.less_equal(gen.array("Binary", 4).sum(), 2).penalty,
])
def test_a_zero_bound_has_no_sign(gen, make):
    make(gen)
    variable = gen.variables[-1]
    bounds = [b for b in (variable.lower_bound, variable.upper_bound) if b == 0]
    assert bounds and all(math.copysign(1.0, b) == 1.0 for b in bounds)
    assert "-0," not in str(variable) and "-0}" not in str(variable)


@pytest.mark.parametrize(
    "attribute, value, error, message",
    [
        ("lower_bound", 6, ValueError, "the lower bound must be less than or equal to the upper bound"),
        ("upper_bound", -1, ValueError, "the upper bound must be greater than or equal to the lower bound"),
        ("lower_bound", math.nan, ValueError, "the lower bound must be a finite value"),
        ("upper_bound", math.nan, ValueError, "the upper bound must be a finite value"),
        ("lower_bound", "1", TypeError, None),
    ],
)
def test_refused_bound_keeps_the_record(gen, attribute, value, error, message):
    v = gen.scalar("Integer", (0, 5)).as_variable()
    with pytest.raises(error) as info:
        setattr(v, attribute, value)
    if message:
        assert str(info.value) == message
    assert (v.lower_bound, v.upper_bound) == (0, 5)


def test_bounds_warning_turned_into_an_error_creates_nothing(gen):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(Warning, match="^setting `bounds` will be ignored"):
            gen.scalar("Binary", (0, 1))
    assert gen.variables == []


# ---------------------------------------------------------------- doubtful numbers

import io  # noqa: E402

from IPython.lib.pretty import RepresentationPrinter  # noqa: E402

from hostile import DOUBTFUL_NUMBERS, outcome  # noqa: E402


def set_variable_bound(z):
    v = VariableGenerator().scalar("Real").as_variable()
    v.upper_bound = z
    return v.upper_bound


# Bounds of new variables and of existing ones take real numbers only, as they take no complex.
BOUND_PATHS = {
    "scalar bounds": lambda z: VariableGenerator().scalar("Integer", bounds=(z, 5)),
    "array bounds": lambda z: VariableGenerator().array("Real", 2, bounds=(0, z)),
    "matrix bounds": lambda z: VariableGenerator().matrix("Integer", 2, bounds=(z, None)),
    "Variable.upper_bound =": set_variable_bound,
}


@pytest.mark.parametrize("kind", list(DOUBTFUL_NUMBERS))
@pytest.mark.parametrize("path", list(BOUND_PATHS))
def test_doubtful_bounds_are_refused_like_complex(path, kind):
    f = BOUND_PATHS[path]
    expected = outcome(f, complex(1, 1))
    assert expected[0] == "error"
    assert outcome(f, DOUBTFUL_NUMBERS[kind]) == expected


def test_pretty_printer_that_adds_variables_meanwhile(gen):
    # The printer is Python code: new variables may move the records while the text is written.
    v = gen.scalar("Integer", bounds=(0, 3), name="n").as_variable()

    class Growing(RepresentationPrinter):
        def text(self, obj):
            for _ in range(64):
                gen.scalar("Binary")
            super().text(obj)

    out = io.StringIO()
    printer = Growing(out)
    printer.pretty(v)
    printer.flush()
    assert out.getvalue() == pretty(v)


@pytest.mark.parametrize("count", [100, 64, 3000])  # the last segment of records part-filled, full, larger
def test_a_converted_model_and_its_input_change_their_records_apart(gen, count):
    y = gen.array("Integer", count, bounds=(0, 3))
    inter, _ = kestrum.Model(y.sum()).to_intermediate_model(kestrum.AcceptableDegrees(objective={"Integer": "Linear"}))
    first, last = inter.variables[0], inter.variables[-1]
    original = y[0].name
    assert (first.name, last.name) == (original, y[count - 1].name)
    y[0].name, y[count - 1].upper_bound = "renamed", 7
    assert (first.name, last.upper_bound) == (original, 3)
    first.name, last.lower_bound = "own", 1
    assert (y[0].name, y[count - 1].lower_bound, y[count - 1].upper_bound) == ("renamed", 0, 7)
    added = gen.scalar("Binary")  # the input's table grows into a segment the converted model may share
    assert [v.name for v in inter.variables[:1]] == ["own"] and len(inter.variables) == count
    assert added.name == names(gen)[-1] and last.upper_bound == 3 and last.lower_bound == 1
