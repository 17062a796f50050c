import collections
import gc
import types

import numpy as np
import pytest

import kestrum
from kestrum import (AcceptableDegrees, ConstraintList, Degree, IntegerEncodingMethod, Model, Poly,
                     QuadratizationMethod, RealEncodingMethod, VariableType)

DIFFERENT_ALLOCATORS = "arithmetic operation between polynomials with different variable allocator is invalid"
MATRIX_MODEL = "Matrix-based models cannot handle polynomials"
QUADRATIC_BINARY = {VariableType.Binary: Degree.Quadratic}


@pytest.fixture
def gen():
    return kestrum.VariableGenerator()


@pytest.fixture
def x(gen):
    return gen.array("Binary", 10)


def terms(p):
    return p.as_dict()


# ---------------------------------------------------------------- construction and sharing

def test_model_without_arguments_has_an_empty_polynomial_and_no_constraints():
    m = Model()
    assert isinstance(m.objective, Poly)
    assert len(m.objective) == 0 and m.objective == 0
    assert len(m.constraints) == 0
    assert m.variables == []


def test_constructors_share_the_objects_they_are_given(x):
    p = x[0] * x[1] + x[2]
    c = kestrum.equal_to(x[0] + x[1], 1)
    cl = ConstraintList([c])
    assert Model(p).objective is p
    assert Model(objective=p, constraint=c).constraints[0] is c
    assert Model(c).constraints[0] is c and Model(c).objective == 0
    from_list = Model(p, cl)
    cl.append(kestrum.equal_to(x[3], 0))
    assert len(from_list.constraints) == 1 and from_list.constraints[0] is c
    c.weight = 3.0
    assert from_list.constraints[0].weight == 3.0


@pytest.mark.parametrize("args", [(1.0,), ("p",), ([],), (None,)])
def test_constructor_refuses_other_arguments(args):
    with pytest.raises(TypeError):
        Model(*args)


def test_in_place_addition_changes_the_shared_polynomial(x):
    p = x[0] * x[1]
    before = terms(p)
    m = Model(p)
    alias = m
    q = 2 * x[2] + 1
    alias += q
    assert alias is m
    assert m.objective is p
    assert terms(p) == terms(x[0] * x[1] + q) and terms(p) != before


def test_objective_outlives_the_python_name_and_stays_shared(x):
    p = x[0] + x[1]
    m = Model(p)
    del p
    gc.collect()
    first = m.objective
    first += x[2]
    assert terms(m.objective) == terms(x[0] + x[1] + x[2])


def test_sum_with_a_constraint_shares_the_objective(x):
    p = x[0] * x[1]
    c0 = kestrum.equal_to(x[0], 1)
    c = kestrum.equal_to(x[0] + x[1], 1)
    m = Model(p, c0)
    n = m + c
    assert n is not m and n.objective is m.objective
    assert len(m.constraints) == 1
    assert len(n.constraints) == 2 and n.constraints[0] is c0 and n.constraints[1] is c
    n += x[3]
    assert terms(m.objective) == terms(x[0] * x[1] + x[3])


def test_sum_with_a_polynomial_copies_the_objective(x):
    p = x[0] * x[1]
    c = kestrum.equal_to(x[0] + x[1], 1)
    m = Model(p, c)
    n = m + x[2]
    assert n.objective is not p
    assert terms(p) == terms(x[0] * x[1])
    assert terms(n.objective) == terms(x[0] * x[1] + x[2])
    assert n.constraints[0] is c
    d = m - x[2]
    assert terms(d.objective) == terms(x[0] * x[1] - x[2]) and terms(p) == terms(x[0] * x[1])
    alias = m
    alias -= x[1]
    assert alias is m and m.objective is p and terms(p) == terms(x[0] * x[1] - x[1])


def test_polynomial_on_the_left_of_a_model_is_added_after_the_objective(x):
    p = x[0] * x[1]
    m = Model(p)
    n = x[2] + m
    assert isinstance(n, Model) and n.objective is not p
    assert list(n.objective) == list(x[0] * x[1] + x[2])


@pytest.mark.parametrize("left", [True, False])
def test_constraints_on_either_side_of_a_model(x, left):
    m = Model(x[0])
    c = kestrum.equal_to(x[1], 1)
    cl = ConstraintList([c, c])
    for other, count in ((c, 1), (cl, 2)):
        n = other + m if left else m + other
        assert isinstance(n, Model) and n.objective is m.objective
        assert len(n.constraints) == count and all(e is c for e in n.constraints)
    assert len(m.constraints) == 0


def test_in_place_addition_of_constraints(x):
    c1 = kestrum.equal_to(x[0], 1)
    c2 = kestrum.equal_to(x[1], 1)
    m = Model(x[0] + x[1])
    alias = m
    alias += c1
    alias += ConstraintList([c2])
    assert alias is m
    assert [e is c for e, c in zip(m.constraints, [c1, c2])] == [True, True]
    m += m.constraints
    assert len(m.constraints) == 4
    assert all(e is c for e, c in zip(m.constraints, [c1, c2, c1, c2]))


def test_polynomial_plus_constraints_gives_a_model_over_the_very_polynomial(x):
    p = x[0] * x[1]
    c = kestrum.equal_to(x[0] + x[1], 1)
    cl = ConstraintList([c])
    for model in (p + c, c + p, p + cl, cl + p):
        assert isinstance(model, Model)
        assert model.objective is p
        assert len(model.constraints) == 1 and model.constraints[0] is c
    model = p + c
    p += 1
    assert model.objective == x[0] * x[1] + 1


def test_constraints_property_is_a_view_of_the_model(x):
    c1 = kestrum.equal_to(x[0], 1)
    c2 = kestrum.equal_to(x[1], 1)
    m = Model(x[0], c1)
    view = m.constraints
    view.append(c2)
    assert len(m.constraints) == 2 and m.constraints[1] is c2
    view.pop(0)
    assert len(m.constraints) == 1 and m.constraints[0] is c2
    view = Model(x[0], c1).constraints
    gc.collect()
    assert len(view) == 1 and view[0] is c1


def test_property_setters(x):
    gen = kestrum.VariableGenerator()
    matrix = gen.matrix("Binary", 2)
    c1 = kestrum.equal_to(x[0], 1)
    c2 = kestrum.equal_to(x[1], 1)
    m = Model()
    m.objective = matrix
    assert m.objective is matrix
    m.constraints = c1
    assert len(m.constraints) == 1 and m.constraints[0] is c1
    cl = ConstraintList([c1, c2])
    m.constraints = cl
    cl.append(c1)
    assert len(m.constraints) == 2
    m.constraints = m.constraints
    assert len(m.constraints) == 2
    with pytest.raises(TypeError):
        m.objective = 1.0


def test_adding_a_model_to_a_model_is_refused(x):
    with pytest.raises(TypeError):
        Model(x[0]) + Model(x[1])
    m = Model(x[0])
    with pytest.raises(TypeError):
        m += Model(x[1])
    with pytest.raises(TypeError):
        m - kestrum.equal_to(x[0], 1)


# ---------------------------------------------------------------- equality

def test_equality_is_identity_of_the_objective_and_equality_of_the_constraints(x):
    p = x[0] * x[1]
    twin = x[0] * x[1]
    c = kestrum.equal_to(x[0] + x[1], 1)
    assert Model(p, c) == Model(p, c)
    assert not (Model(p, c) != Model(p, c))
    assert Model(p) != Model(twin)
    assert Model(p, c) != Model(p)
    assert Model(p, c) != Model(p, kestrum.equal_to(x[0] + x[1], 1))
    assert (Model(p) == 1) is False and (Model(p) != 1) is True
    assert Model() != Model()


# ---------------------------------------------------------------- failures

@pytest.mark.parametrize("operation", ["iadd", "add", "isub", "sub"])
def test_matrix_models_refuse_polynomials(x, operation):
    gen = kestrum.VariableGenerator()
    matrix = gen.matrix("Binary", 2)
    m = Model(matrix)
    poly = matrix.variable_array[0]
    with pytest.raises(ValueError, match=f"^{MATRIX_MODEL}$"):
        if operation == "iadd":
            m += poly
        elif operation == "add":
            m + poly
        elif operation == "isub":
            m -= poly
        else:
            m - poly
    assert m.objective is matrix
    m += kestrum.equal_to(poly, 1)
    assert len(m.constraints) == 1


@pytest.mark.parametrize("operation", ["iadd", "add", "isub", "sub"])
def test_polynomials_of_another_generator_leave_the_objective_unchanged(x, operation):
    other = kestrum.VariableGenerator().array("Binary", 1)
    p = x[0] * x[1] + 1
    m = Model(p)
    with pytest.raises(ValueError, match=f"^{DIFFERENT_ALLOCATORS}$"):
        if operation == "iadd":
            m += other[0]
        elif operation == "add":
            m + other[0]
        elif operation == "isub":
            m -= other[0]
        else:
            m - other[0]
    assert terms(p) == terms(x[0] * x[1] + 1)


@pytest.mark.parametrize("read", [lambda m: m.variables, lambda m: m.get_variables(),
                                  lambda m: m.get_variables(with_penalty=True), lambda m: m.to_unconstrained_poly()])
@pytest.mark.parametrize("threads", [1, 8])
def test_mixed_generators_are_refused_when_read(x, restore_threads, read, threads):
    # Many rows are read on the pool a run at a time: the stranger in a run of its own generator's rows,
    # or after them, is found all the same.
    kestrum.set_num_threads(threads)
    other = kestrum.VariableGenerator().array("Binary", 2)
    rows = kestrum.equal_to(x.take([0, 1] * 1500).reshape(1500, 2), 1, axis=1)
    others = kestrum.equal_to(other.take([0, 1] * 1500).reshape(1500, 2), 1, axis=1)
    for m in (Model(x[0], kestrum.equal_to(other[0], 1)),
              Model(Poly(1.0), kestrum.equal_to(x[0], 1) + kestrum.equal_to(other[0] + other[1], 1)),
              Model(x[0], rows + kestrum.equal_to(other[0], 1) + rows),
              Model(Poly(1.0), others + kestrum.equal_to(x[0], 1)),
              Model(Poly(1.0), kestrum.equal_to(x[0], 1) + others)):
        with pytest.raises(ValueError, match=f"^{DIFFERENT_ALLOCATORS}$"):
            read(m)
    assert [v.id for v in Model(Poly(1.0), rows + rows).variables] == [0, 1]


@pytest.mark.parametrize("flag", [1, 0, None, "yes"])
def test_with_penalty_accepts_only_booleans(x, flag):
    with pytest.raises(TypeError):
        Model(x[0]).get_variables(flag)


# ---------------------------------------------------------------- variables

def test_variables_of_a_matrix_objective(x):
    gen = kestrum.VariableGenerator()
    y = gen.array("Binary", 5)
    matrix = gen.matrix("Binary", 3)
    assert [v.id for v in Model(matrix).variables] == [5, 6, 7]
    empty = gen.matrix("Binary", 0)
    assert [v.id for v in Model(empty, kestrum.equal_to(y[1] + y[3], 1)).variables] == [1, 3]


def test_variables_come_once_in_ascending_id_order(x):
    m = Model(x[7] * x[2] + x[7], kestrum.equal_to(x[4] + x[2], 1))
    variables = m.variables
    assert [v.id for v in variables] == [2, 4, 7]
    assert all(isinstance(v, kestrum.Variable) for v in variables)
    assert variables[0] == x[2].as_variable()


def test_penalty_variables_are_listed_only_with_penalty(x):
    c = kestrum.less_equal(x[0] + x[1] + x[2], 2)
    m = Model(x[0] * x[1], c)
    assert [v.id for v in m.get_variables()] == [0, 1, 2]
    with_penalty = m.get_variables(with_penalty=True)
    penalty_ids = {v.id for t in c.penalty for v in (p.as_variable() for p in t[0])}
    assert [v.id for v in with_penalty] == sorted({0, 1, 2} | penalty_ids)
    assert max(v.id for v in with_penalty) >= 10  # the slack variables come after the existing ones
    assert [v.id for v in m.variables] == [0, 1, 2]


def test_variables_without_any_allocator():
    assert Model(Poly(3.0), kestrum.equal_to(Poly(1.0), 1)).variables == []


# ---------------------------------------------------------------- unconstrained polynomial and copy

def test_unconstrained_polynomial_adds_every_weighted_penalty(x):
    c1 = kestrum.equal_to(x[0] + x[1], 1)
    c2 = kestrum.less_equal(x[1] + x[2] + x[3], 2)
    c2.weight = 2.5
    p = x[0] * x[1] - 3 * x[2]
    m = Model(p, c1 + c2)
    assert m.to_unconstrained_poly() == p + c1.penalty + c2.penalty
    assert terms(p) == terms(x[0] * x[1] - 3 * x[2])
    assert Model(p).to_unconstrained_poly() == p


def test_unconstrained_polynomial_of_a_matrix(x):
    gen = kestrum.VariableGenerator()
    matrix = gen.matrix("Binary", 2)
    matrix.quadratic = np.array([[1.0, 2.0], [3.0, 4.0]])
    matrix.linear = np.array([5.0, 6.0])
    assert Model(matrix).to_unconstrained_poly() == matrix.to_poly()


def test_copy_makes_new_objective_and_constraints(x):
    p = x[0] * x[1]
    c = kestrum.equal_to(x[0] + x[1], 1)
    m = Model(p, c)
    copied = m.copy()
    assert copied != m
    assert copied.objective is not p and copied.objective == p
    assert copied.constraints[0] is not c and copied.constraints[0] == c
    copied.constraints[0].weight = 7.0
    copied.constraints[0].label = "copy"
    copied += x[5]
    assert c.weight == 1.0 and c.label == ""
    assert terms(p) == terms(x[0] * x[1])
    assert [v.id for v in copied.variables] == [0, 1, 5]


def test_copy_of_a_matrix_objective_is_a_new_matrix():
    gen = kestrum.VariableGenerator()
    matrix = gen.matrix("Binary", 2)
    copied = Model(matrix).copy()
    assert copied.objective is not matrix and copied.objective == matrix
    copied.objective.constant = 4.0
    assert matrix.constant == 0.0


# ---------------------------------------------------------------- text forms

def test_text_forms_of_an_empty_model():
    m = Model()
    assert str(m) == "minimize:\n  0"
    assert repr(m) == "Model({\n  objective: 0,\n  constraints: []\n})"
    assert m._repr_latex_() == "$\\displaystyle \\begin{array}{l}\\text{minimize:}\\\\\\quad 0\\\\\\end{array}$"


def test_text_forms_with_constraints(x):
    c1 = kestrum.equal_to(x[0] + x[1], 1)
    c2 = kestrum.less_equal(x[1] + x[2], 1)
    m = Model(x[0] * x[1] + 2, c1 + c2)
    assert str(m) == f"minimize:\n  {x[0] * x[1] + 2}\nsubject to:\n  {c1},\n  {c2}"
    assert str(m) == ("minimize:\n  q_0 q_1 + 2\nsubject to:\n  q_0 + q_1 == 1 (weight: 1),\n"
                      "  q_1 + q_2 <= 1 (weight: 1)")
    assert repr(m) == ("Model({\n  objective: q_0 q_1 + 2,\n"
                       "  constraints: [q_0 + q_1 == 1 (weight: 1),\n"
                       "                q_1 + q_2 <= 1 (weight: 1)]\n})")
    latex_list = ConstraintList([c1, c2])._repr_latex_()[len("$\\displaystyle "):-1]
    assert m._repr_latex_() == ("$\\displaystyle \\begin{array}{l}\\text{minimize:}\\\\\\quad q_0 q_1 + 2\\\\"
                                "\\text{subject to:}\\\\\\quad " + latex_list + "\\end{array}$")


def test_text_forms_of_a_matrix_objective_keep_its_lines():
    gen = kestrum.VariableGenerator()
    matrix = gen.matrix("Binary", 2)
    c = kestrum.equal_to(matrix.variable_array[0], 1)
    m = Model(matrix, c)
    text = str(matrix)
    assert "\n" in text
    assert str(m) == "minimize:\n  " + text.replace("\n", "\n  ") + f"\nsubject to:\n  {c}"
    assert repr(m) == ("Model({\n  objective: " + text.replace("\n", "\n" + " " * 13) + ",\n"
                       f"  constraints: [{c}]\n}})")
    latex = matrix._repr_latex_()[len("$\\displaystyle "):-1]
    assert m._repr_latex_().startswith("$\\displaystyle \\begin{array}{l}\\text{minimize:}\\\\\\quad " + latex + "\\\\")


# ---------------------------------------------------------------- enums

@pytest.mark.parametrize("enum, members", [
    (IntegerEncodingMethod, {"Unary": 0, "Linear": 1, "Binary": 2, "Default": 3}),
    (RealEncodingMethod, {"Random4": 0x104, "Random8": 0x108, "Random16": 0x110, "Random32": 0x120}),
    (QuadratizationMethod, {"IshikawaKZFD": 0, "Substitute": 1}),
    (Degree, {"Zero": 0, "Linear": 1, "Quadratic": 2, "Cubic": 3, "Quartic": 4, "HighOrder": 5}),
])
def test_enum_members_and_text(enum, members):
    assert {member.name: member.value for member in enum} == members
    for name in members:
        member = enum[name]
        assert str(member) == name
        assert repr(member) == f"{enum.__name__}.{name}"
        assert member != member.value
        assert member.__doc__ is None
    assert enum.__doc__ is None


@pytest.mark.parametrize("alias, canonical, doc", [
    ("ISHIKAWA_KZFD", QuadratizationMethod.IshikawaKZFD, "deprecated, use IshikawaKZFD"),
    ("SUBSTITUTION", QuadratizationMethod.Substitute, "deprecated, use Substitute"),
])
def test_quadratization_aliases(alias, canonical, doc):
    member = getattr(QuadratizationMethod, alias)
    assert member is QuadratizationMethod[alias]
    assert member is not canonical and member.value == canonical.value
    assert QuadratizationMethod(canonical.value) is canonical
    assert member.__doc__ == doc
    assert str(member) == str(canonical) and repr(member) == repr(canonical)
    assert len(list(QuadratizationMethod)) == 2


# ---------------------------------------------------------------- AcceptableDegrees

ZERO_DEGREES = {t: Degree.Zero for t in (VariableType.Binary, VariableType.Ising, VariableType.Integer,
                                         VariableType.Real)}


def test_acceptable_degrees_default_to_zero():
    a = AcceptableDegrees()
    for name in ("objective", "equality_constraints", "inequality_constraints"):
        assert getattr(a, name) == ZERO_DEGREES
        assert list(getattr(a, name)) == [VariableType.Binary, VariableType.Ising, VariableType.Integer,
                                          VariableType.Real]


class DictSubclass(dict):
    pass


@pytest.mark.parametrize("given, binary", [
    ({VariableType.Binary: Degree.Quadratic}, Degree.Quadratic),
    ({"Binary": "QUADRATIC"}, Degree.Quadratic),
    ({"binary": Degree.Quadratic}, Degree.Zero),
    ({"Binary": Degree.Cubic, VariableType.Binary: Degree.Linear}, Degree.Linear),
    ({VariableType.Binary: True}, Degree.Linear),
    ({VariableType.Binary: 5}, Degree.HighOrder),
    ({VariableType.Binary: 0}, Degree.Zero),
    ({0: Degree.Cubic, "Bin": Degree.Cubic}, Degree.Zero),
    (DictSubclass({"Binary": "cubic"}), Degree.Cubic),
    (collections.OrderedDict({"Binary": 4}), Degree.Quartic),
])
def test_acceptable_degrees_read_the_binary_entry(given, binary):
    a = AcceptableDegrees(given)
    assert a.objective == {**ZERO_DEGREES, VariableType.Binary: binary}
    assert a.equality_constraints == ZERO_DEGREES


def test_acceptable_degrees_fill_each_array_by_keyword():
    a = AcceptableDegrees(equality_constraints={"Ising": 1}, inequality_constraints={VariableType.Real: "Quartic"})
    assert a.objective == ZERO_DEGREES
    assert a.equality_constraints == {**ZERO_DEGREES, VariableType.Ising: Degree.Linear}
    assert a.inequality_constraints == {**ZERO_DEGREES, VariableType.Real: Degree.Quartic}


@pytest.mark.parametrize("value, text", [
    (6, "6"), (-1, "-1"), (2.0, "2.0"), (None, "None"), (VariableType.Binary, "Binary"), (2 ** 40, str(2 ** 40)),
])
def test_acceptable_degrees_refuse_unusable_values(value, text):
    with pytest.raises(ValueError) as error:
        AcceptableDegrees({"Binary": value})
    assert str(error.value) == f"conversion from {text} to enum type Degree failed"


def test_acceptable_degrees_refuse_unknown_names():
    with pytest.raises(ValueError) as error:
        AcceptableDegrees({}, {}, {VariableType.Ising: "quad"})
    assert str(error.value) == "conversion from string quad to enum type Degree failed"


@pytest.mark.parametrize("argument", [types.MappingProxyType({"Binary": 2}), [("Binary", 2)], None])
def test_acceptable_degrees_take_only_dicts(argument):
    with pytest.raises(TypeError):
        AcceptableDegrees(argument)


def test_acceptable_degrees_properties_are_new_dicts():
    a = AcceptableDegrees(QUADRATIC_BINARY)
    first = a.objective
    first[VariableType.Binary] = Degree.Zero
    assert a.objective[VariableType.Binary] == Degree.Quadratic
    assert a.objective is not a.objective


# ---------------------------------------------------------------- to_intermediate_model arguments

@pytest.mark.parametrize("kwargs, text, enum", [
    ({"integer_encoding_method": "bin"}, "bin", "IntegerEncodingMethod"),
    ({"integer_encoding_method": "Binary ", "real_encoding_method": "bad"}, "Binary ", "IntegerEncodingMethod"),
    ({"real_encoding_method": "Random 16"}, "Random 16", "RealEncodingMethod"),
    ({"real_encoding_method": "random16", "quadratization_method": "ISHIKAWA_KZFD"}, "ISHIKAWA_KZFD",
     "QuadratizationMethod"),
    ({"quadratization_method": "SUBSTITUTION"}, "SUBSTITUTION", "QuadratizationMethod"),
])
def test_method_names_are_checked_before_any_conversion(gen, x, kwargs, text, enum):
    p = x[0] * x[1] * x[2]
    m = Model(p)
    with pytest.raises(ValueError) as error:
        m.to_intermediate_model(AcceptableDegrees(QUADRATIC_BINARY), **kwargs)
    assert str(error.value) == f"conversion from string {text} to enum type {enum} failed"
    assert terms(p) == terms(x[0] * x[1] * x[2])
    assert gen.array("Binary", 1)[0].as_variable().id == 10  # no variable was created


@pytest.mark.parametrize("args", [
    ({VariableType.Binary: 2},),
    (AcceptableDegrees(), 2.5),
    (AcceptableDegrees(), 7),
    (AcceptableDegrees(), Degree.Zero),
    (AcceptableDegrees(), "Default", 0x105),
    (AcceptableDegrees(), "Default", None),
    (AcceptableDegrees(), "Default", "Random16", "IshikawaKZFD", "one"),
])
def test_to_intermediate_model_argument_types(x, args):
    with pytest.raises(TypeError):
        Model(x[0]).to_intermediate_model(*args)


def converted(model, *args, **kwargs):
    try:
        return model.to_intermediate_model(*args, **kwargs)
    except RuntimeError as error:
        if "model conversion is not available" in str(error):
            pytest.skip("model conversion is not built")
        raise


@pytest.mark.parametrize("methods", [
    (),
    ("binary", "RANDOM8", "substitute", 2),
    (IntegerEncodingMethod.Unary, RealEncodingMethod.Random4, QuadratizationMethod.SUBSTITUTION, 0.5),
    (0, 0x120, 1, 1.0),
])
def test_to_intermediate_model_accepts_members_names_and_values(x, methods):
    result = converted(Model(x[5] * x[9] + x[9]), AcceptableDegrees(QUADRATIC_BINARY), *methods)
    assert isinstance(result, tuple) and len(result) == 2
    intermediate, mapping = result
    assert isinstance(intermediate, Model)
    assert type(mapping).__name__ == "IntermediateMapping"


def test_empty_matrix_objective_with_constraints_converts(gen, x):
    empty = gen.matrix("Binary", 0)
    c = kestrum.equal_to(x[1] + x[3], 1)
    intermediate, mapping = converted(Model(empty, c), AcceptableDegrees(QUADRATIC_BINARY))
    assert isinstance(intermediate.objective, kestrum.Matrix)
    assert intermediate.objective.to_poly() == 0
    assert [v.name for v in intermediate.variables] == ["q_1", "q_3"]
    assert len(intermediate.constraints) == 1 and len(mapping) == 2


# ---------------------------------------------------------------- IntermediateMapping

@pytest.fixture
def mapping(x):
    """x5 x9 + x9 over ten Binary variables: the used variables are renumbered 0 and 1."""
    intermediate, mapping = converted(Model(x[5] * x[9] + x[9]), AcceptableDegrees(QUADRATIC_BINARY))
    return x, intermediate, mapping


def test_mapping_of_the_used_variables(mapping):
    x, intermediate, m = mapping
    y = intermediate.variables
    assert [(v.id, v.name) for v in y] == [(0, "q_5"), (1, "q_9")]
    assert len(m) == 2 and bool(m)
    assert m[x[5]] == Poly(y[0]) and m[x[9]] == Poly(y[1])
    assert x[5] in m and x[9] in m


def test_mapping_keys_values_and_items_agree(mapping):
    x, intermediate, m = mapping
    keys = list(m.keys())
    assert sorted(k.as_variable().id for k in keys) == [5, 9]
    assert list(iter(m)) == keys
    assert list(m.values()) == [m[k] for k in keys]
    items = list(m.items())
    assert [k for k, _ in items] == keys and [v for _, v in items] == list(m.values())
    assert str(m) == "{" + ", ".join(f"{k}: {v}" for k, v in items) + "}"
    assert repr(m) == "IntermediateMapping({" + ", ".join(f"{k!r}: {v!r}" for k, v in items) + "})"
    assert str(m) in ("{q_5: q_5, q_9: q_9}", "{q_9: q_9, q_5: q_5}")


def test_mapping_views_are_their_own_iterators(mapping):
    x, intermediate, m = mapping
    for view in (m.keys(), m.values(), m.items()):
        assert len(view) == 2 and bool(view)
        first = next(view)
        second = next(view)
        assert len(view) == 2
        with pytest.raises(StopIteration):
            next(view)
        assert list(view) == [first, second]  # iterating anew restarts
        fresh = iter(view)
        assert fresh is not view and next(fresh) == first
    keys = m.keys()
    assert x[5] in keys and 5 not in keys and x[0] not in keys


def test_mapping_keeps_alive_through_its_views(x):
    _, m = converted(Model(x[5] * x[9] + x[9]), AcceptableDegrees(QUADRATIC_BINARY))
    view = m.items()
    del m
    gc.collect()
    assert len(list(view)) == 2


def test_returned_polynomials_are_copies(mapping):
    x, intermediate, m = mapping
    value = m[x[5]]
    value += 3
    assert m[x[5]] != value
    assert m[x[5]] is not m[x[5]]
    for v in m.values():
        v *= 2
    assert m[x[5]] == Poly(intermediate.variables[0])


def test_mapping_lists_carried_and_replaced_variables_by_id():
    # Binary variables carried over as themselves, interleaved with Integer ones the conversion encodes
    # and with unused ones: one entry a used variable, ascending by its id, each the variable's copy or its
    # encoding, whatever order the steps met them in.
    g = kestrum.VariableGenerator()
    made = []
    for k in range(5):
        made += [g.array("Binary", 2, name=f"b{k}"), g.array("Integer", 1, name=f"y{k}", bounds=(0, 5))]
    variables = [v for a in made for v in a.tolist()]
    unused = {variables[3], variables[7]}
    used = [v for v in variables if all(v is not u for u in unused)]
    objective = sum((k + 1) * v for k, v in enumerate(reversed(used)))
    intermediate, m = converted(Model(objective * used[0]), AcceptableDegrees(QUADRATIC_BINARY))
    assert [str(k) for k in m] == [str(v) for v in used]
    assert [str(k) for k, _ in m.items()] == [str(k) for k in m.keys()]
    names = {v.name: v for v in intermediate.variables}
    for v, value in m.items():
        assert m[v] == value
        if str(v).startswith("b"):
            assert value == Poly(names[str(v)])
        else:
            assert len(value) == 3 and sorted(c for _, c in value.as_dict().items()) == [1, 2, 2]
    assert all(u not in m for u in unused)


def test_mapping_key_test(mapping):
    x, intermediate, m = mapping
    other = kestrum.VariableGenerator().array("Binary", 10)
    assert (x[5] * 1.00000000005) in m
    for key in [2 * x[5], x[5] * x[9], Poly(1.0), x[5] + 1, other[5], x[0]]:
        assert key not in m
        with pytest.raises(KeyError) as error:
            m[key]
        assert error.value.args == (str(key),)
    assert "x" not in m and None not in m
    with pytest.raises(TypeError):
        m["x"]


def test_mapping_pretty_printing(mapping):
    x, intermediate, m = mapping
    calls = []

    class Group:
        def __enter__(self):
            calls.append(("enter",))

        def __exit__(self, *args):
            calls.append(("exit",) + args)

    class Printer:
        def text(self, t):
            calls.append(("text", t))

        def breakable(self, *args):
            calls.append(("breakable",) + args)

        def group(self, *args):
            calls.append(("group",) + args)
            return Group()

    assert m._repr_pretty_(Printer(), True) is None
    assert calls == [("text", "IntermediateMapping(...)")]
    calls.clear()
    m._repr_pretty_(Printer(), False)
    k0, k1 = list(m.keys())
    assert calls == [("group", 4, "IntermediateMapping({", "})"), ("enter",), ("breakable", ""),
                     ("text", f"{k0!r}: {m[k0]!r}"), ("text", ","), ("breakable",),
                     ("text", f"{k1!r}: {m[k1]!r}"), ("breakable", ""), ("exit", None, None, None)]
    with pytest.raises(TypeError):
        m._repr_pretty_(Printer(), 0)


def test_mapping_of_a_model_without_variables():
    intermediate, m = converted(Model(Poly(3.0)), AcceptableDegrees(QUADRATIC_BINARY))
    assert intermediate.objective == 3
    assert len(m) == 0 and not m
    assert str(m) == "{}" and repr(m) == "IntermediateMapping({})"
    assert list(m) == [] and list(m.items()) == []
    assert Poly(3.0) not in m


# ---------------------------------------------------------------- hostile arguments

import operator  # noqa: E402

from hostile import DOUBTFUL_NUMBERS, outcome  # noqa: E402


@pytest.mark.parametrize("kind", list(DOUBTFUL_NUMBERS))
def test_doubtful_substitution_multiplier_is_refused_like_complex(x, kind):
    p = x[0] * x[1] * x[2]
    m = Model(p)
    f = lambda z: m.to_intermediate_model(AcceptableDegrees(QUADRATIC_BINARY), substitution_multiplier=z)  # noqa: E731
    expected = outcome(f, complex(1, 1))
    assert expected[0] == "error"
    assert outcome(f, DOUBTFUL_NUMBERS[kind]) == expected
    assert terms(m.objective) == terms(x[0] * x[1] * x[2])


@pytest.mark.parametrize("update", [operator.iadd, operator.isub], ids=["+=", "-="])
def test_failed_in_place_update_leaves_the_model_unchanged(x, update):
    objective = 2 * x[0] * x[1] + x[2] + 1
    m = Model(objective, kestrum.equal_to(x[3], 1))
    before = (terms(m.objective), len(m.constraints))
    other = kestrum.VariableGenerator().scalar("Binary")
    with pytest.raises(ValueError, match=DIFFERENT_ALLOCATORS):
        update(m, other)
    assert (terms(m.objective), len(m.constraints)) == before
    assert m.objective is objective
