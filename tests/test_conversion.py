"""Model conversion: encodings, Binary/Ising substitution, quadratization and
penalties, checked against brute-force enumeration and dimod."""

import gc
import itertools
import math
import random
import re
import subprocess
import sys
import time
import warnings

import dimod
import numpy as np
import pytest

import kestrum
import kestrum_testing as kt
from kestrum import AcceptableDegrees, Model, VariableGenerator

TOL = 1e-7
LIMITS = {"Zero": 0, "Linear": 1, "Quadratic": 2, "Cubic": 3, "Quartic": 4, "HighOrder": 5}
TYPES = ["Binary", "Ising", "Integer", "Real"]
DOC = "https://docs.tarnwell.example/docs/kestrum/v1/conversion.html"


def convert(model, degrees, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return model.to_intermediate_model(AcceptableDegrees(**degrees), **kwargs)


def as_poly(objective):
    """A Poly or Matrix objective as a polynomial."""
    return Model(objective).to_unconstrained_poly()


def evaluate(poly, columns, rows):
    """Values of a polynomial on every row of an assignment table (column per variable id)."""
    out = np.zeros(rows)
    for ids, c in poly.as_dict().items():
        term = np.full(rows, c)
        for i in ids:
            term = term * columns[i]
        out += term
    return out


def holds(op, bound, x):
    if op == "EQ":
        return np.abs(x - bound) <= 1e-9
    if op == "LE":
        return x <= bound + 1e-9
    if op == "GE":
        return x >= bound - 1e-9
    if op == "LT":
        return x < bound - 1e-9
    if op == "GT":
        return x > bound + 1e-9
    low, high = bound
    return (x >= low - 1e-9) & (x <= high + 1e-9)


def domain(variable):
    kind = variable.type.name
    if kind == "Binary":
        return [0.0, 1.0]
    if kind == "Ising":
        return [-1.0, 1.0]
    if kind == "Integer":
        return [float(v) for v in range(math.ceil(variable.lower_bound), math.floor(variable.upper_bound) + 1)]
    raise AssertionError("a Real variable cannot be enumerated")


def variable_kinds(intermediate):
    return {v.id: v.type.name for v in intermediate.get_variables(with_penalty=True)}


def fits(poly, limits, kinds):
    """Every term within the accepted degree of each type it holds."""
    return all(len(ids) <= limits.get(kind, 0) for ids in poly.as_dict() for kind in {kinds[i] for i in ids})


def degree_limits(degrees):
    limits = AcceptableDegrees(**degrees)
    return [{t.name: LIMITS[v.name] for t, v in d.items()}
            for d in (limits.objective, limits.equality_constraints, limits.inequality_constraints)]


def kept_constraints(intermediate, degrees):
    """The intermediate constraints a solver with these degrees keeps as constraints: no penalty,
    and a left side within the constraint degrees (a constraint that went the penalty path with a
    zero penalty has a left side beyond them)."""
    _, equality, inequality = degree_limits(degrees)
    kinds = variable_kinds(intermediate)
    return [c for c in intermediate.constraints if c.penalty.is_number()
            and any(equality.values() if c.conditional[1] == "EQ" else inequality.values())
            and fits(c.conditional[0], equality if c.conditional[1] == "EQ" else inequality, kinds)]


def check_degrees(intermediate, degrees):
    """The objective and every penalty within the objective degrees."""
    objective, _, _ = degree_limits(degrees)
    kinds = variable_kinds(intermediate)
    assert fits(as_poly(intermediate.objective), objective, kinds), str(intermediate.objective)
    for c in intermediate.constraints:
        assert fits(c.penalty, objective, kinds), str(c.penalty)


def check_against_enumeration(gen, user, objective, constraints, intermediate, mapping, degrees=None, limit=15):
    """Enumerates the intermediate variables. Grouped by the decoded values of the user's
    variables, the least objective plus weighted penalties (over rows where the kept
    constraints hold) equals the original objective wherever the decoded point is feasible;
    every decoded value lies in its variable's domain; with no Real variable the best feasible
    value of the original model is reached. Returns False when the model is too large."""
    variables = intermediate.get_variables(with_penalty=True)
    if len(variables) > limit:
        return False
    size = max([v.id for v in variables], default=-1) + 1
    points = list(itertools.product(*(domain(v) for v in variables)))
    table = np.array(points, dtype=float).reshape(len(points), len(variables))
    rows = table.shape[0]
    columns = [np.zeros(rows) for _ in range(size)]
    for k, v in enumerate(variables):
        columns[v.id] = table[:, k]

    energy = evaluate(as_poly(intermediate.objective), columns, rows)
    kept = np.ones(rows, dtype=bool)
    for c in kept_constraints(intermediate, degrees) if degrees else []:
        left, op, bound = c.conditional
        kept &= holds(op, bound, evaluate(left, columns, rows))
    for c in intermediate.constraints:
        energy = energy + evaluate(c.penalty, columns, rows)

    decoded = {}
    for key, value in mapping.items():
        decoded[key.id] = evaluate(value, columns, rows)
    values = []
    for v in user:
        if v.id in decoded:
            x = decoded[v.id]
        else:  # neither used nor replaced: any value of its domain
            x = np.full(rows, v.lower_bound if v.type.name == "Real" else domain(v)[0])
        kind = v.type.name
        if kind in ("Binary", "Ising"):
            assert np.all(np.isin(np.round(x, 9), domain(v))), (v, x)
        else:
            assert np.all(x >= v.lower_bound - TOL) and np.all(x <= v.upper_bound + TOL), (v, x)
            if kind == "Integer":
                assert np.all(np.abs(x - np.round(x)) <= TOL), (v, x)
        values.append(x)

    user_columns = {v.id: x for v, x in zip(user, values)}
    original = evaluate(objective, user_columns, rows)
    feasible = np.ones(rows, dtype=bool)
    for c in constraints:
        left, op, bound = c.conditional
        feasible &= holds(op, bound, evaluate(left, user_columns, rows))

    best = {}
    for r in np.flatnonzero(kept):
        point = tuple(round(float(x[r]), 9) for x in values)
        if point not in best or energy[r] < best[point][0]:
            best[point] = (energy[r], original[r], feasible[r])
    for point, (least, value, ok) in best.items():
        if ok:
            assert abs(least - value) <= 1e-6 * (1 + abs(value)), (point, least, value)

    if all(v.type.name != "Real" for v in user):
        # The best feasible value of the original model is reached.
        optimum = math.inf
        for point in itertools.product(*(domain(v) for v in user)):
            columns_at = {v.id: np.array([x]) for v, x in zip(user, point)}
            if all(holds(op, bound, evaluate(left, columns_at, 1))[0]
                   for left, op, bound in (c.conditional for c in constraints)):
                optimum = min(optimum, evaluate(objective, columns_at, 1)[0])
        reached = min((least for least, _, ok in best.values() if ok), default=math.inf)
        assert reached == pytest.approx(optimum, rel=1e-9, abs=1e-9)
    return True


# ---------------------------------------------------------------- random models


def random_variable(rng, gen, kind):
    if kind == "Integer":
        low = rng.randint(-1, 1)
        return gen.scalar("Integer", bounds=(low - 0.4 * rng.random(), low + rng.randint(0, 2) + 0.4 * rng.random()))
    if kind == "Real":
        low = rng.choice([-1.0, 0.0, 0.5])
        return gen.scalar("Real", bounds=(low, low + rng.choice([0.0, 1.0, 2.5])))
    return gen.scalar(kind)


def random_poly(rng, variables, max_degree, coefficients):
    poly = kestrum.Poly(rng.choice([0, 0, 1, -2]))
    for _ in range(rng.randint(1, 4)):
        term = kestrum.Poly(rng.choice(coefficients))
        for _ in range(rng.randint(1, max_degree)):
            term = term * rng.choice(variables)
        poly += term
    return poly


def random_model(rng, matrix, padding=0):
    """`padding` unused Binary variables precede each of the model's own."""
    gen = VariableGenerator()
    user = []
    for _ in range(rng.randint(2, 4)):
        if padding:
            gen.array("Binary", padding)
        user.append(random_variable(rng, gen, rng.choice(TYPES)))
    if matrix:
        kind = rng.choice(["Binary", "Ising", "Integer"])
        bounds = (-1, 1) if kind == "Integer" else (None, None)
        objective = gen.matrix(kind, 2, bounds=bounds)
        objective.quadratic = np.array([[rng.choice([-2, 0, 1]) for _ in range(2)] for _ in range(2)], dtype=float)
        objective.linear = np.array([rng.choice([-1, 0, 3]) for _ in range(2)], dtype=float)
        objective.constant = 0.5
        user = list(objective.variable_array) + user
    else:
        objective = random_poly(rng, user, 4, [-3, -2, -1, -0.5, 1, 2, 3])
    discrete = [v for v in user if v.type.name != "Real"]
    constraints = []
    for _ in range(rng.randint(0, 2) if discrete else 0):
        left = random_poly(rng, discrete, 2, [-2, -1, 1, 2])
        if left.is_number():
            continue
        factory = rng.choice([kestrum.equal_to, kestrum.less_equal, kestrum.greater_equal])
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            constraints.append(factory(left, rng.randint(-1, 2)))
    return gen, user, objective, constraints


CONFIGS = {
    "binary_quadratic": dict(objective={"Binary": "Quadratic"}),
    "ising_quadratic": dict(objective={"Ising": "Quadratic"}),
    "binary_cubic": dict(objective={"Binary": "Cubic"}),
    "binary_native_linear_equalities": dict(objective={"Binary": "Quadratic"},
                                            equality_constraints={"Binary": "Linear"}),
    "binary_integer_quadratic": dict(objective={"Binary": "Quadratic", "Integer": "Quadratic"}),
}
REFUSALS = ("Quadratization of a term other than binary-only or Ising-only is not supported", "Cannot reduce degree")


@pytest.mark.parametrize("quadratization", ["IshikawaKZFD", "Substitute"])
@pytest.mark.parametrize("config", CONFIGS, ids=CONFIGS.keys())
def test_conversion_against_enumeration(config, quadratization):
    degrees = CONFIGS[config]
    rng = random.Random(f"{config}-{quadratization}")
    methods = ["Unary", "Linear", "Binary", "Default"]
    checked = 0
    for trial in range(48):
        gen, user, objective, constraints = random_model(rng, matrix=trial % 4 == 3)
        original = as_poly(objective)  # before the conversion folds a Matrix objective
        model = Model(objective, kestrum.ConstraintList(constraints)) if constraints else Model(objective)
        try:
            intermediate, mapping = convert(model, degrees, integer_encoding_method=methods[trial % 4],
                                            real_encoding_method="Random4", quadratization_method=quadratization)
        except ValueError as error:
            # Terms of degree 3 that keep an Integer variable cannot be reduced.
            assert config == "binary_integer_quadratic" and str(error) in REFUSALS, str(error)
            continue
        check_degrees(intermediate, degrees)
        checked += check_against_enumeration(gen, user, original, constraints, intermediate, mapping, degrees)
    assert checked >= 36


@pytest.mark.parametrize("config", CONFIGS, ids=CONFIGS.keys())
def test_conversion_of_a_small_model_on_a_large_generator(config):
    # The generator dwarfs the model, so the variables are renumbered without a table of its size.
    degrees = CONFIGS[config]
    rng = random.Random(f"large-{config}")
    checked = 0
    for trial in range(12):
        gen, user, objective, constraints = random_model(rng, matrix=trial % 4 == 3, padding=3000)
        original = as_poly(objective)
        model = Model(objective, kestrum.ConstraintList(constraints)) if constraints else Model(objective)
        try:
            intermediate, mapping = convert(model, degrees, real_encoding_method="Random4")
        except ValueError as error:
            assert config == "binary_integer_quadratic" and str(error) in REFUSALS, str(error)
            continue
        checked += check_against_enumeration(gen, user, original, constraints, intermediate, mapping, degrees)
    assert checked >= 6


def test_encoded_names_stay_short():
    # Each encoded Integer variable takes an array prefix: the longest is q''''''''_0, then q'9_0, q'10_0, ...
    script = """
import kestrum
gen = kestrum.VariableGenerator()
x = gen.array("Integer", 20000, bounds=(0, 100))
kestrum.Model(x.sum()).to_intermediate_model(kestrum.AcceptableDegrees(objective={"Binary": "Quadratic"}))
names = [v.name for v in gen.variables]
print(max(map(len, names)), len(set(names)) == len(names), names[20000 + 7 * 9], names[-1])
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["11", "True", "q'9_0", "q'19999_6"]


def test_conversion_memory_follows_the_model_not_the_generator():
    # Each small model sits on a generator whose table is full with 2^19 other variables: what the
    # conversion adds must not copy or move that table, nor make anything per id of it (4 MiB at 8 bytes
    # an id). Peak resident memory (VmHWM, reset before each conversion) grows by what the conversion
    # makes, far below the 36 MiB of the table.
    script = """
import kestrum

def peak_kib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))

def build(gen, kind):
    if kind == "integer":
        x = gen.array("Integer", 200, bounds=(0, 100))
        return lambda: kestrum.Model(x.sum())
    if kind == "ising":
        s = gen.array("Ising", 200)
        return lambda: kestrum.Model((s[:-1] * s[1:]).sum())
    b = gen.array("Binary", (40, 5))

    def make():
        model = kestrum.Model(b.sum())
        for r in range(40):
            model += kestrum.less_equal(b[r].sum(), 2)
        return model

    return make

for kind in ("integer", "ising", "slack"):
    growth = []
    for filler in (0, 1 << 19):
        gen = kestrum.VariableGenerator()
        make = build(gen, kind)
        if filler:
            gen.array("Binary", filler)
        model = make()
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        before = peak_kib()
        result = model.to_intermediate_model(kestrum.AcceptableDegrees(objective={"Binary": "Quadratic"}))
        growth.append(peak_kib() - before)
        del result, model, gen
    print(kind, *growth)
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 3
    for line in lines:
        kind, empty, full = line.split()
        assert int(full) < int(empty) + 2 * 1024, line


def change_apart(target, other, change):
    """Changes `target` in place as `change` says; `other`, which held the same terms, stays as it was."""
    expected = other.as_dict()
    if change == "+= 1.5":
        target += 1.5
    elif change == "*= 2":
        target *= 2
    else:
        target *= target
    assert target.as_dict() != expected
    assert other.as_dict() == expected


@pytest.mark.parametrize("spare", [0, 2], ids=["every variable used", "unused variables after"])
@pytest.mark.parametrize("changed", ["input", "intermediate"])
@pytest.mark.parametrize("change", ["+= 1.5", "*= 2", "*= itself"])
def test_intermediate_model_and_input_change_apart(spare, changed, change):
    # Where ids keep their numbers the two models hold the same terms until one of them changes.
    gen = VariableGenerator()
    x = gen.array("Binary", 4 + spare)
    objective = 3 * x[0] * x[1] - 2 * x[1] * x[2] + x[3]
    model = Model(objective, kestrum.one_hot(x[:4]))
    intermediate, _ = convert(model, {"objective": {"Binary": "Quadratic"}})
    penalty = model.constraints[0].penalty.as_dict()
    if changed == "input":
        change_apart(objective, intermediate.objective, change)
    else:
        change_apart(intermediate.objective, objective, change)
    assert model.constraints[0].penalty.as_dict() == penalty
    assert intermediate.to_unconstrained_poly().as_dict() == (
        intermediate.objective + intermediate.constraints[0].penalty).as_dict()


@pytest.mark.parametrize("changed", ["input", "intermediate"])
@pytest.mark.parametrize("change", ["+= 1.5", "*= 2", "*= itself"])
def test_a_row_left_as_it_is_and_its_input_change_apart(changed, change):
    # The intermediate row reads the input row's left side where it lies until one of the two changes.
    x = VariableGenerator().array("Binary", 3)
    model = Model(x.sum(), kestrum.greater_equal(x[:2] + x[1:], 1, axis=()))
    intermediate, _ = convert(model, {"objective": {"Binary": "Quadratic"}})
    rows = [model.constraints[1], intermediate.constraints[1]]
    before = [str(row) for row in rows]
    change_apart(*[row.conditional[0] for row in (rows if changed == "input" else rows[::-1])], change)
    assert [str(row) for row in rows] == before


@pytest.mark.parametrize("threads", [1, 8])
def test_intermediate_rows_outlive_the_input(restore_threads, threads):
    # Rows read where the input holds them keep that alive: the input's blocks of rows, made on the
    # pool from mappings of the system, are unmapped once nothing holds them.
    kestrum.set_num_threads(threads)
    rng = np.random.default_rng(3)
    m = 20_000
    x = VariableGenerator().array("Binary", m // 5)
    u = rng.integers(0, m // 5, m).tolist()
    v = rng.integers(0, m // 5, m).tolist()
    model = x.sum() + kestrum.greater_equal(x.take(u) + x.take(v), 1, axis=())
    intermediate, _ = convert(model, {"objective": {"Binary": "Quadratic"}})
    # Converted again, its rows read the first input's.
    again, _ = convert(intermediate, {"objective": {"Binary": "Quadratic"}})
    read = lambda converted: ([(str(c), c.conditional[0].as_dict()) for c in converted.constraints],  # noqa: E731
                              converted.to_unconstrained_poly().as_dict())
    expected = read(intermediate)
    assert read(again) == expected
    del model, x
    gc.collect()
    assert read(intermediate) == expected
    del intermediate
    gc.collect()
    assert read(again) == expected


# ---------------------------------------------------------------- Binary and Ising against dimod


def random_quadratic(rng, n):
    linear = {i: rng.uniform(-2, 2) for i in range(n)}
    quadratic = {(i, j): rng.uniform(-2, 2) for i in range(n) for j in range(i + 1, n) if rng.random() < 0.7}
    return linear, quadratic, rng.uniform(-1, 1)


def replacement_variable(mapping, variable):
    """The one intermediate variable of a replacement c·v + d, and (c, d)."""
    terms = mapping[variable].as_dict()
    (ids,) = [k for k in terms if k]
    return ids[0], terms[ids], terms.get((), 0.0)


def assert_same_model(poly, bqm, index):
    """The polynomial's terms equal the BQM's, with BQM variable i at intermediate id index[i]."""
    expected = {(): bqm.offset}
    for i, h in bqm.linear.items():
        expected[(index[i],)] = h
    for (i, j), J in bqm.quadratic.items():
        expected[tuple(sorted((index[i], index[j])))] = J
    expected = {k: v for k, v in expected.items() if abs(v) > 1e-10}
    got = poly.as_dict()
    assert got.keys() == expected.keys()
    for k in got:
        assert got[k] == pytest.approx(expected[k], abs=1e-9)


@pytest.mark.parametrize("source, target, form", [("Binary", "Ising", "poly"), ("Ising", "Binary", "poly"),
                                                   ("Binary", "Ising", "matrix"), ("Ising", "Binary", "matrix")])
def test_binary_ising_substitution_matches_dimod(source, target, form):
    rng = random.Random(f"{source}{form}")
    n = 5
    linear, quadratic, offset = random_quadratic(rng, n)
    gen = VariableGenerator()
    if form == "matrix":
        objective = gen.matrix(source, n)
        q = np.zeros((n, n))
        for (i, j), v in quadratic.items():
            q[j, i] = v  # below the diagonal: folded by the conversion
        objective.quadratic = q
        objective.linear = np.array([linear[i] for i in range(n)])
        objective.constant = offset
        x = list(objective.variable_array)
    else:
        x = gen.array(source, n)
        objective = kestrum.Poly(offset)
        for i, h in linear.items():
            objective += h * x[i]
        for (i, j), v in quadratic.items():
            objective += v * x[i] * x[j]
    intermediate, mapping = convert(Model(objective), dict(objective={target: "Quadratic"}))

    vartype = {"Binary": dimod.BINARY, "Ising": dimod.SPIN}
    bqm = dimod.BinaryQuadraticModel(linear, quadratic, offset, vartype[source]).change_vartype(
        vartype[target], inplace=False)
    index = {}
    for i in range(n):
        index[i], c, d = replacement_variable(mapping, x[i])
        assert (c, d) == ((0.5, 0.5) if source == "Binary" else (2.0, -1.0))
    assert {v.type.name for v in intermediate.get_variables()} == {target}
    assert_same_model(as_poly(intermediate.objective), bqm, index)


# ---------------------------------------------------------------- integer encoding


def subset_sums(coefficients):
    sums = {0}
    for c in coefficients:
        sums |= {s + c for s in sums}
    return sums


def encoding_of(low, high, method):
    gen = VariableGenerator()
    x = gen.scalar("Integer", bounds=(low, high))
    intermediate, mapping = convert(Model(2 * x), dict(objective={"Binary": "Linear"}),
                                    integer_encoding_method=method)
    terms = mapping[x].as_dict()
    constant = terms.pop((), 0.0)
    # Coefficients in the order of the encoding variables' ids.
    return constant, [terms[k] for k in sorted(terms)], len(intermediate.get_variables())


@pytest.mark.parametrize("method", ["Unary", "Linear", "Binary", "Default"])
@pytest.mark.parametrize("width", [0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 16, 23, 31, 64, 100])
def test_integer_encoding_reaches_every_value_once(method, width):
    constant, coefficients, count = encoding_of(-3, -3 + width, method)
    assert constant == -3
    assert count == len(coefficients)
    assert all(c == int(c) and c > 0 for c in coefficients)
    assert sum(coefficients) == width
    assert subset_sums(coefficients) == set(range(width + 1))


@pytest.mark.parametrize("width, coefficients", [
    (0, []), (1, [1]), (2, [1, 1]), (3, [1, 2]), (4, [1, 2, 1]), (6, [1, 2, 3]), (7, [1, 2, 4]), (8, [1, 2, 3, 2]),
    (10, [1, 2, 3, 4]), (11, [1, 2, 4, 4]), (16, [1, 2, 4, 8, 1]), (100, [1, 2, 4, 8, 16, 32, 37])])
def test_default_integer_encoding_choice(width, coefficients):
    assert encoding_of(0, width, "Default")[1] == coefficients


def test_integer_encoding_of_a_wide_range_and_rounded_bounds():
    assert encoding_of(0, 2.0**40, "Binary")[1] == [2.0**i for i in range(40)] + [1]
    constant, coefficients, _ = encoding_of(0.5, 3.7, "Default")
    assert (constant, coefficients) == (1, [1, 1])


def test_square_of_an_integer_variable():
    gen = VariableGenerator()
    x = gen.scalar("Integer", bounds=(0, 3))
    intermediate, mapping = convert(Model(x * x), dict(objective={"Binary": "Quadratic"}))
    b = [v.id for v in intermediate.get_variables()]
    assert intermediate.objective.as_dict() == {(b[0],): 1.0, (b[0], b[1]): 4.0, (b[1],): 4.0}


def expand_bits(terms, replacements):
    """The terms with each variable replaced by its encoding, multiplied out in plain Python: the
    replacements are over Binary variables, so a bit met twice is kept once (x·x = x)."""
    expanded = {}
    for c, factors in terms:
        partial = {(): c}
        for v in factors:
            product = {}
            for ka, ca in partial.items():
                for kb, cb in replacements[v].items():
                    key = tuple(sorted(set(ka + kb)))
                    product[key] = product.get(key, 0.0) + ca * cb
            partial = product
        for key, value in partial.items():
            expanded[key] = expanded.get(key, 0.0) + value
    return {k: v for k, v in expanded.items() if abs(v) > 1e-9}


# Squares and cubes of encoded Integer variables (one bound below zero, so its encoding has a constant),
# beside a kept Binary one: the rewrite of a quadratic polynomial, the general rewrite of a cubic one,
# and the rewrite of a Matrix objective, which keeps a bit's square on its linear part.
@pytest.mark.parametrize("form, degree, terms", [
    ("poly", "Quadratic", [(2.0, [0, 0]), (-1.5, [0, 1]), (0.5, [1, 1]), (3.0, [2, 1])]),
    ("poly", "Cubic", [(1.0, [0, 0, 0]), (-2.0, [0, 1, 1]), (0.5, [2, 0, 0]), (1.0, [1])]),
    ("matrix", "Quadratic", [(2.0, [0, 0]), (-1.5, [0, 1]), (0.5, [1, 1]), (1.0, [1])]),
])
def test_encoded_powers_keep_each_bit_once(form, degree, terms):
    gen = VariableGenerator()
    if form == "matrix":
        objective = gen.matrix("Integer", 2, bounds=(-2, 3))
        q, linear = np.zeros((2, 2)), np.zeros(2)
        for c, factors in terms:
            if len(factors) == 2:
                q[tuple(factors)] += c
            else:
                linear[factors[0]] += c
        objective.quadratic, objective.linear = q, linear
        user = list(objective.variable_array)
    else:
        user = [gen.scalar("Integer", bounds=(-2, 3)), gen.scalar("Integer", bounds=(0, 5)), gen.scalar("Binary")]
        objective = sum((c * math.prod(user[i] for i in factors) for c, factors in terms), kestrum.Poly())
    intermediate, mapping = convert(Model(objective), dict(objective={"Binary": degree}))
    expected = expand_bits(terms, [mapping[v].as_dict() for v in user])
    if form == "matrix":
        matrix = intermediate.objective
        n = len(matrix.linear)
        q, linear = np.zeros((n, n)), np.zeros(n)
        for key, c in expected.items():
            if len(key) == 2:
                q[key] = c
            elif key:
                linear[key[0]] = c
        np.testing.assert_allclose(matrix.quadratic, q, atol=1e-12)
        np.testing.assert_allclose(matrix.linear, linear, atol=1e-12)
        assert matrix.constant == pytest.approx(expected.get((), 0.0))
    else:
        got = intermediate.objective.as_dict()
        assert got.keys() == expected.keys()
        assert [got[k] for k in expected] == pytest.approx(list(expected.values()))


# ---------------------------------------------------------------- real encoding


def test_real_encoding_weights_follow_the_seed():
    def coefficients():
        gen = VariableGenerator()
        r = gen.scalar("Real", bounds=(-1, 1))
        _, mapping = convert(Model(r), dict(objective={"Binary": "Linear"}), real_encoding_method="Random4")
        terms = mapping[r].as_dict()
        return terms.pop(()), [terms[k] for k in sorted(terms)]

    kestrum.set_seed(0)
    constant, first = coefficients()
    draws = [9068, 4785, 5391, 6813]
    assert constant == -1
    assert first == pytest.approx([2 * w / sum(draws) for w in draws], rel=1e-15)
    second = coefficients()[1]
    assert second != first
    kestrum.set_seed(0)
    assert coefficients()[1] == first


def test_real_variable_with_equal_bounds_is_a_constant():
    gen = VariableGenerator()
    r = gen.scalar("Real", bounds=(1.5, 1.5))
    b = gen.scalar("Binary")
    intermediate, mapping = convert(Model(r * b), dict(objective={"Binary": "Quadratic"}))
    assert len(gen.variables) == 2
    assert mapping[r].as_dict() == {(): 1.5}


# ---------------------------------------------------------------- quadratization


@pytest.mark.parametrize("sign", [1, -1])
@pytest.mark.parametrize("kind", ["Binary", "Ising"])
@pytest.mark.parametrize("degree", [3, 4, 5, 6, 7, 8])
def test_ishikawa_kzfd_minimum_is_the_term(kind, degree, sign):
    gen = VariableGenerator()
    x = gen.array(kind, degree)
    term = kestrum.Poly(2.5 * sign)
    for i in range(degree):
        term = term * x[i]
    intermediate, mapping = convert(Model(term), dict(objective={kind: "Quadratic"}))
    auxiliaries = len(intermediate.get_variables()) - degree
    if kind == "Binary":
        expected = (degree - 1) // 2 if sign > 0 else 1
    else:
        form_p = (degree % 2 == 1) == (sign > 0)
        expected = degree // 2 if form_p else (degree - 1) // 2
    assert auxiliaries == expected
    check_against_enumeration(gen, list(x), term, [], intermediate, mapping)


def test_ishikawa_cubic_binary_form():
    gen = VariableGenerator()
    x = gen.array("Binary", 3)
    intermediate, _ = convert(Model(2 * x[0] * x[1] * x[2]), dict(objective={"Binary": "Quadratic"}))
    assert intermediate.objective.as_dict() == {
        (0, 1): 2.0, (0, 2): 2.0, (1, 2): 2.0, (0, 3): -2.0, (1, 3): -2.0, (2, 3): -2.0, (3,): 2.0}
    assert intermediate.get_variables()[3].name == "q'_0"


def test_ishikawa_refuses_a_mixed_cubic_term():
    gen = VariableGenerator()
    x, y = gen.scalar("Binary"), gen.scalar("Binary")
    n = gen.scalar("Integer", bounds=(0, 2))
    with pytest.raises(ValueError, match="^Quadratization of a term other than binary-only or Ising-only"):
        convert(Model(x * y * n), dict(objective={"Binary": "Quadratic", "Integer": "Cubic"}))


def test_substitution_shares_pairs_and_sums_their_weights():
    gen = VariableGenerator()
    x = gen.array("Binary", 6)
    penalised = kestrum.Constraint(x[0] + x[5], eq=1, penalty=4 * x[0] * x[1] * x[4])
    penalised.weight = 0.5
    model = Model(-3 * x[0] * x[1] * x[2] + x[0] * x[1] * x[3], penalised)
    intermediate, _ = convert(model, dict(objective={"Binary": "Quadratic"}), quadratization_method="Substitute",
                              substitution_multiplier=2.0)
    pairs = list(intermediate.constraints)[1:]
    assert len(pairs) == 1
    # |−3| + |1| from the objective, |4 · 0.5| from the penalty, times the multiplier.
    assert pairs[0].weight == 12.0
    left, op, bound = pairs[0].conditional
    assert (op, bound) == ("EQ", 0.0)
    assert str(left) == "q_0 q_1 - q'_0"


def test_substitution_pairs_until_the_target_is_reached():
    # Six Binary ids and target 2: the pairs formed at first are used up at three ids.
    gen = VariableGenerator()
    x = gen.array("Binary", 6)
    term = x[0] * x[1] * x[2] * x[3] * x[4] * x[5]
    intermediate, mapping = convert(Model(term), dict(objective={"Binary": "Quadratic"}),
                                    quadratization_method="Substitute")
    check_degrees(intermediate, dict(objective={"Binary": "Quadratic"}))
    assert check_against_enumeration(gen, list(x), term, [], intermediate, mapping)


def test_substitution_with_native_quadratic_equalities():
    gen = VariableGenerator()
    x = gen.array("Binary", 4)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        constraint = kestrum.equal_to(x[0] * x[1] * x[2] + x[3], 1)
    degrees = dict(objective={"Binary": "Quadratic"}, equality_constraints={"Binary": "Quadratic"})
    intermediate, _ = convert(Model(kestrum.Poly(0), constraint), degrees, quadratization_method="Substitute")
    kept, pair = intermediate.constraints
    assert kept.penalty.is_number() and pair.penalty.is_number()
    assert max(len(k) for k in kept.conditional[0].as_dict()) == 2


def test_substitution_refuses_an_integer_in_a_cubic_term():
    gen = VariableGenerator()
    x, y = gen.scalar("Binary"), gen.scalar("Binary")
    n = gen.scalar("Integer", bounds=(0, 2))
    with pytest.raises(ValueError, match="^Cannot reduce degree$"):
        convert(Model(x * y * n), dict(objective={"Binary": "Quadratic", "Integer": "Cubic"}),
                quadratization_method="Substitute")


# ---------------------------------------------------------------- one renaming for the whole conversion


@pytest.mark.parametrize("target", ["Binary", "Ising"])
def test_ising_variable_shared_by_mixed_objective_and_ising_penalty(target):
    gen = VariableGenerator()
    b = gen.scalar("Binary")
    s = gen.array("Ising", 2)
    objective = b * s[0] * s[1] - s[0]
    constraint = kestrum.equal_to(s[0] + s[1], 0)  # penalty over Ising variables only
    intermediate, mapping = convert(Model(objective, constraint), dict(objective={target: "Quadratic"}))
    (penalty,) = [c.penalty for c in intermediate.constraints]
    used = {i for ids in penalty.as_dict() for i in ids}
    for v in s:
        (ids,) = [k for k in mapping[v].as_dict() if k]
        assert ids[0] in used
    assert check_against_enumeration(gen, [b, *s], objective, [constraint], intermediate, mapping)


# ---------------------------------------------------------------- refused models leave no variable behind


def refused(model_of, degrees, match, **kwargs):
    gen = VariableGenerator()
    model = model_of(gen)
    before = len(gen.variables)
    with pytest.raises(ValueError, match=match):
        convert(model, degrees, **kwargs)
    assert len(gen.variables) == before


BINARY2 = dict(objective={"Binary": "Quadratic"})


@pytest.mark.parametrize("bounds", [(0.2, 0.8), (3.5, 3.6)])
def test_integer_without_an_integer_between_its_bounds(bounds):
    def model(gen):
        b = gen.scalar("Binary")
        return Model(b * gen.scalar("Integer", bounds=bounds) + gen.scalar("Integer", bounds=(0, 3)))
    refused(model, BINARY2, "has no integer between its bounds")


@pytest.mark.parametrize("bounds, method", [((0, 2.0**60), "Binary"), ((0, 2.0**33), "Unary"),
                                            ((-1e300, 1e300), "Default")])
def test_integer_range_too_wide_to_encode(bounds, method):
    def model(gen):
        return Model(gen.scalar("Integer", bounds=(0, 5)) + 2 * gen.scalar("Integer", bounds=bounds))
    refused(model, BINARY2, "range too wide to encode", integer_encoding_method=method)


def test_unbounded_integer_variable():
    refused(lambda gen: Model(gen.scalar("Integer", bounds=(0, None))), BINARY2,
            # pytest matches the note (the variable and its remedy) too, on the next line
            "^The conversion from Integer variables to Binary variables does not support infinite bounds\n")


def test_encoding_expansion_past_the_limit():
    def model(gen):
        term = kestrum.Poly(1)
        for _ in range(5):
            term = term * gen.scalar("Integer", bounds=(0, 20))
        return Model(term)
    refused(model, dict(objective={"Binary": "HighOrder"}), "more than 1048576 terms", integer_encoding_method="Unary")


def encoded_rows_model(rows, seed, strangers=()):
    """`rows` equalities over three of 4000 Integer variables of many widths, met first in no order of
    their ids; `strangers` (row, bounds, slot) put a variable of those bounds in a row's slot."""
    rng = np.random.default_rng(seed)
    gen = VariableGenerator()
    uppers = rng.integers(1, 40, 4000)
    y = [gen.scalar("Integer", bounds=(0, int(u))) for u in uppers]
    extra = {row: (gen.scalar("Integer", bounds=bounds), slot) for row, bounds, slot in strangers}
    model = Model(sum(y[i] for i in rng.permutation(4000)[:50]))
    for r, row in enumerate(rng.integers(0, 4000, (rows, 3)).tolist()):
        terms = [y[i] for i in row]
        if r in extra:
            terms[extra[r][1]] = extra[r][0]
        model += kestrum.equal_to(terms[0] + 2 * terms[1] - terms[2], int(rng.integers(0, 3)), label=f"r{r}")
    return gen, model


@pytest.mark.parametrize("method", ["Binary", "Unary"])
def test_variables_encoded_side_by_side_are_those_of_one_thread(restore_threads, method):
    # Enough rows for the encoding to read them on the pool: the encoded variables come in the order a pass
    # over the rows meets them, whatever the threads.
    results = []
    for threads in (1, 8):
        kestrum.set_num_threads(threads)
        gen, model = encoded_rows_model(6000, 3)
        intermediate, mapping = convert(model, dict(objective={"Binary": "Quadratic"},
                                                    equality_constraints={"Binary": "Quadratic"}),
                                        integer_encoding_method=method)
        variables = [(v.name, v.type, v.lower_bound, v.upper_bound) for v in intermediate.variables]
        constraints = intermediate.constraints
        results.append((variables, str(mapping), [str(constraints[k]) for k in range(0, len(constraints), 97)],
                        intermediate.to_unconstrained_poly().as_dict()))
    assert results[0] == results[1]


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("strangers, match", [
    # the first met of two unbounded variables is the one named, wherever the rows are read
    ([(5100, (0, None), 1), (300, (None, 4), 2)], r"has no lower bound.*\(gen\.variables\[4001\]\)"),
    ([(5999, (None, None), 0)], r"has no bounds.*\(gen\.variables\[4000\]\)"),
    ([(4000, (0.2, 0.8), 2), (4500, (None, 4), 0)], "has no integer between its bounds"),
])
def test_an_encoding_refused_on_many_rows_names_the_first_met(restore_threads, threads, strangers, match):
    kestrum.set_num_threads(threads)
    gen, model = encoded_rows_model(6000, 4, strangers)
    before = len(gen.variables)
    messages = []
    for _ in range(2):
        with pytest.raises(ValueError) as refused_error:
            convert(model, BINARY2)
        messages.append("\n".join([str(refused_error.value), *getattr(refused_error.value, "__notes__", [])]))
    assert messages[0] == messages[1] and re.search(match, messages[0], re.DOTALL)
    assert len(gen.variables) == before


def test_ising_substitution_expansion_past_the_limit():
    def model(gen):
        s = gen.array("Ising", 21)
        term = kestrum.Poly(1)
        for i in range(21):
            term = term * s[i]
        return Model(term)
    refused(model, BINARY2, "more than 1048576 terms", quadratization_method="Substitute")


# ---------------------------------------------------------------- planning and assembly


def test_reduction_below_quadratic_is_refused():
    gen = VariableGenerator()
    x = gen.array("Binary", 3)
    with pytest.raises(ValueError) as error:
        convert(Model(x[0] * x[1] * x[2]), dict(objective={"Binary": "Linear"}))
    assert str(error.value) == ("Model conversion failed: degree reduction to less than quadratic is not "
                                f"supported. For details of model conversion, please see {DOC}")


def test_different_allocators_are_refused_after_planning():
    x = VariableGenerator().scalar("Binary")
    y = VariableGenerator().array("Binary", 2)
    constraint = kestrum.less_equal(y[0] + y[1], 1)
    with pytest.raises(ValueError, match="different variable allocator"):
        convert(Model(x, constraint), BINARY2)
    assert constraint.penalty is not None


def test_empty_matrix_objective_with_constraints():
    gen = VariableGenerator()
    matrix = gen.matrix("Binary", 0)
    x = gen.array("Binary", 3)
    constraint = kestrum.equal_to(x[0] + x[1] + x[2], 1)
    intermediate, mapping = convert(Model(matrix, constraint), BINARY2)
    assert isinstance(intermediate.objective, kestrum.Matrix)
    assert intermediate.objective.quadratic.shape == (3, 3) and not intermediate.objective.quadratic.any()
    assert check_against_enumeration(gen, list(x), kestrum.Poly(0), [constraint], intermediate, mapping)


def test_matrix_objective_is_folded_in_place_and_spans_all_variables():
    gen = VariableGenerator()
    y = gen.array("Binary", 3)
    matrix = gen.matrix("Binary", 3)
    matrix.quadratic = np.array([[1.0, 2.0, 0.0], [3.0, 0.0, 0.0], [4.0, 5.0, 6.0]])
    constraint = kestrum.less_equal(y[0] + y[2], 1)
    intermediate, mapping = convert(Model(matrix, constraint), dict(objective={"Binary": "Quadratic"}))
    np.testing.assert_array_equal(matrix.quadratic, [[1, 5, 4], [0, 0, 5], [0, 0, 6]])
    target = intermediate.objective
    n = len(intermediate.get_variables())
    assert target.quadratic.shape == (n, n)
    block = [replacement_variable(mapping, v)[0] for v in matrix.variable_array]
    np.testing.assert_array_equal(target.quadratic[np.ix_(block, block)], matrix.quadratic)


def test_dropped_and_constant_constraints_leave_the_model():
    gen = VariableGenerator()
    x = gen.array("Binary", 2)
    n = gen.scalar("Integer", bounds=(2, 2))
    always = kestrum.less_equal(x[0] + x[1], 5)
    constant = kestrum.equal_to(n, 2)
    intermediate, mapping = convert(Model(x[0] * x[1], kestrum.ConstraintList([always, constant])), BINARY2)
    assert len(intermediate.constraints) == 0
    assert n not in mapping


def test_nan_and_infinity_are_reported():
    gen = VariableGenerator()
    x = gen.array("Binary", 2)
    with pytest.raises(ValueError, match="^The objective function contains NaN or Inf"):
        convert(Model(x[0] * float("nan") + x[1]), BINARY2)
    good = kestrum.Constraint(x[0], eq=1, penalty=x[0])
    bad = kestrum.Constraint(x[1], eq=1, penalty=float("inf") * x[1])
    with pytest.raises(ValueError, match=r"^The 1th constraint contains NaN or Inf"):
        convert(Model(x[0] + x[1], kestrum.ConstraintList([good, bad])), BINARY2)


@pytest.mark.parametrize("bad", ["weight", "coefficient", "coefficient of a long row", "long row, then weights"])
@pytest.mark.parametrize("threads", [1, 8])
def test_the_first_of_many_bad_rows_is_reported_on_any_number_of_threads(restore_threads, threads, bad):
    # Enough rows for the pool to read them in chunks: the row named is the first bad one, whichever
    # chunk ends first, whether its weight or a coefficient of its left side (a short side is looked at
    # as its row is made, a long one by the check after) is not finite.
    kestrum.set_num_threads(threads)
    rows, width = 20_000, (18 if bad.startswith(("coefficient of a long row", "long row")) else 0)
    x = VariableGenerator().array("Binary", rows + 1 + width)
    coefficients = np.ones(rows)
    if bad == "long row, then weights":
        coefficients[4_500] = np.nan
    elif bad != "weight":
        coefficients[[19_999, 15_000, 7_001, 4_500]] = [np.inf, np.nan, -np.inf, np.nan]
    left = x[:rows] * coefficients + x[1:rows + 1]
    for j in range(width):
        left = left + x[j + 2:rows + j + 2]
    model = x.sum() + kestrum.equal_to(left, 1, axis=())
    if bad in ("weight", "long row, then weights"):
        for k in (19_999, 15_000, 7_001) + ((4_500,) if bad == "weight" else ()):
            model.constraints[k].weight = float("inf")
    with pytest.raises(ValueError, match=r"^The 4500th constraint contains NaN or Inf"):
        convert(model, BINARY2)


@pytest.mark.parametrize("native", [True, False])
def test_a_variable_only_a_penalty_holds_stays_with_that_penalty(native):
    gen = VariableGenerator()
    x = gen.array("Binary", 3)
    constraint = kestrum.Constraint(x[0] + x[1], eq=1, penalty=(x[0] + x[1] - 1) ** 2 + x[2])
    degrees = dict(BINARY2, equality_constraints={"Binary": "Linear"}) if native else BINARY2
    intermediate, mapping = convert(Model(x[0] * x[1], kestrum.ConstraintList([constraint])), degrees)
    assert (x[2] in mapping) is not native
    assert len(intermediate.get_variables(with_penalty=True)) == (2 if native else 3)


def test_each_conversion_adds_its_own_variables():
    gen = VariableGenerator()
    x = gen.array("Binary", 3)
    model = Model(x[0] * x[1] * x[2])
    first, _ = convert(model, BINARY2)
    count = len(gen.variables)
    second, _ = convert(model, BINARY2)
    assert len(gen.variables) == count + 1
    assert [v.name for v in first.get_variables()][3] == "q'_0"
    assert [v.name for v in second.get_variables()][3] == "q'_1"


def road_seconds(rows, repeat=3):
    """Best seconds of the road a QUBO solver's solve takes for `rows` small inequalities over Integers."""
    rng = np.random.default_rng(rows)
    best = math.inf
    for _ in range(repeat):
        y = kestrum.VariableGenerator().array("Integer", rows // 5, bounds=(0, 15))
        index = rng.integers(0, rows // 5, size=(rows, 4))
        left = (y.take(index.ravel().tolist()).reshape(rows, 4) * rng.integers(1, 9, size=(rows, 4))).sum(axis=1)
        model = y.sum() + kestrum.less_equal(left - 40, 0, axis=())
        start = time.perf_counter()
        model.to_intermediate_model(kestrum.AcceptableDegrees(objective={"Binary": "Quadratic"}))
        best = min(best, time.perf_counter() - start)
    return best


def test_encoding_costs_in_proportion_to_the_rows():
    # Each row's slack is one more Integer to encode: a step whose cost per row follows the variables
    # encoded so far turns four times the rows into sixteen times the time.
    assert road_seconds(8000) < 8 * road_seconds(2000)


def many_rows_model(rows, kind):
    """`rows` equalities over Integer(0..3) pairs, cubic ones with no range estimated: every seventh cannot
    hold once encoded ("infeasible"), or every third stays cubic, as the road keeps Integers ("cubic")."""
    gen = VariableGenerator()
    y = gen.array("Integer", 50, bounds=(0, 3))
    model = Model(y.sum())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for i in range(rows):
            a, b = y[i % 50], y[(7 * i + 1) % 50]
            if kind == "infeasible":
                model += kestrum.equal_to(a * a * b + i % 3, 100 if i % 7 == 3 else 2, label=f"r{i}")
            else:
                model += kestrum.equal_to(a * a * b if i % 3 == 0 else a + b, 2, label=f"r{i}")
    return model


ROADS = {"infeasible": dict(objective={"Binary": "Quadratic"}, equality_constraints={"Binary": "Cubic"}),
         "cubic": dict(objective={"Integer": "Linear"}, equality_constraints={"Integer": "HighOrder"})}


@pytest.mark.parametrize("kind", ["infeasible", "cubic"])
def test_rebuilt_rows_warn_in_their_order_on_any_number_of_threads(caught, restore_threads, kind):
    # Enough rows for the pool to make them: each warning comes once, in row order, and the rows are the same.
    rows = 3000
    results = {}
    for threads in (1, 8):
        model = many_rows_model(rows, kind)
        kestrum.set_num_threads(threads)
        caught.clear()
        intermediate, _ = model.to_intermediate_model(AcceptableDegrees(**ROADS[kind]))
        results[threads] = ([str(c) for c in intermediate.constraints], [str(w.message) for w in caught])
    assert results[1] == results[8]
    texts, messages = results[1]
    assert len(texts) == rows and all(f"r{i}" in text for i, text in enumerate(texts))
    if kind == "cubic":
        assert messages == ["estimating min and max value for high-order polynomials of integer or real variables "
                            "is currently NOT supported"] * len(range(0, rows, 3))
    else:
        lefts = [intermediate.constraints[i].conditional[0] for i in range(3, rows, 7)]
        assert [m.split(" == ")[0] for m in messages] == [f"infeasible constraint {left}" for left in lefts]


@pytest.mark.parametrize("threads", [1, 8])
def test_a_rebuilt_constraint_warns_where_its_new_range_shows_it_cannot_hold(caught, restore_threads, threads):
    # The input's cubic Integer left side has no range; its encoded Binary form has one, which 100 exceeds.
    kestrum.set_num_threads(threads)
    gen = VariableGenerator()
    y = gen.array("Integer", 2, bounds=(0, 3))
    model = y.sum() + kestrum.equal_to(y[0] * y[0] * y[1], 100) + kestrum.equal_to(y[0] + y[1], 2)
    caught.clear()
    intermediate, _ = model.to_intermediate_model(AcceptableDegrees(objective={"Binary": "Quadratic"}))
    messages = [str(w.message) for w in caught]
    left = intermediate.constraints[0].conditional[0]
    assert messages == [f"infeasible constraint {left} == 100: The possible left-hand-side value is 0 <= LHS <= 27, "
                        "and the penalty function will be 0 if generated"]


def test_term_vectors_are_found_from_any_hint():
    # The compaction and the finiteness check look each polynomial's terms up from where the last one was
    # found; whatever the hint, the very vector is found, and one never scanned is not.
    g = VariableGenerator()
    x = g.array("Binary", 400)
    scanned = [x[i] + x[(i + 1) % 400] + i for i in range(0, 400, 2)]
    strangers = [x[0] + x[3], x[5] * x[7] + 1]
    hints = [0, 1, 57, 99, 100, 101, 199, 200, 10**6]
    found = kt.term_scan_finds(scanned, strangers, hints)
    columns = len(hints) + 2  # and a hint carried through the queries in order, then in reverse
    assert found[: len(scanned)] == [[i] * columns for i in range(len(scanned))]
    assert found[len(scanned):] == [[-1] * columns] * len(strangers)


def mixed_binary_rows(rows):
    """`rows` small Binary rows whose plans are made in one conversion: most plain, some that warn as they are
    planned, some that take an Integer slack variable, some both."""
    gen = VariableGenerator()
    x = gen.array("Binary", 200)
    model = Model(x.sum())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for i in range(rows):
            a, b, c, d = (x[(i * k + k) % 200] for k in (1, 3, 7, 11))
            if i % 11 == 4:
                model += kestrum.equal_to(a + b, 0.5, label=f"r{i}")  # never integral: warns, penalty 0
            elif i % 13 == 5:
                model += kestrum.less_equal(a + b + c + d, 2, label=f"r{i}")  # an Integer slack
            elif i % 19 == 7:
                model += kestrum.less_equal(0.5 * a + 0.75 * b + c, 1, label=f"r{i}", penalty_formulation="IntegerVariable")
            else:
                model += kestrum.greater_equal(a + b, 1, label=f"r{i}")
    return model


def test_plans_made_in_one_conversion_come_in_row_order_on_any_number_of_threads(caught, restore_threads):
    # Enough rows that their plans are made on the pool: those that warn or take a slack variable are made in
    # row order, so the warnings, the slack variables' names and the QUBO are one thread's.
    results = {}
    for threads in (1, 8):
        model = mixed_binary_rows(6000)
        kestrum.set_num_threads(threads)
        caught.clear()
        intermediate, _ = model.to_intermediate_model(AcceptableDegrees(objective={"Binary": "Quadratic"}))
        qubo = intermediate.to_unconstrained_poly()
        results[threads] = ([str(w.message) for w in caught],
                            [str(v) for v in intermediate.get_variables(with_penalty=True)],
                            [str(c) for c in intermediate.constraints], [(str(k), c) for k, c in qubo])
    assert results[1] == results[8]
    messages, names = results[1][:2]
    kinds = [next((k for k, (m, r) in enumerate([(11, 4), (13, 5), (19, 7)]) if i % m == r), 3) for i in range(6000)]
    assert sum("infeasible constraint" in m for m in messages) == kinds.count(0)
    assert sum("may not be accurately represented by integer" in m for m in messages) == kinds.count(2)
    # Each Integer slack is encoded in Binary variables of its own, named in row order.
    assert len(names) > 200 + kinds.count(1) + kinds.count(2)


def carried_and_own_rows(rows):
    """Small Binary rows over 200 variables, some weighted, some labelled: `>= 1` of two terms and `<= 1` of
    three, whose penalties are planned over the input's terms, and every 11th an equality with a tiny
    coefficient, whose penalty the conversion builds; with the penalty each should have, as a function of
    the variables' values."""
    x = VariableGenerator().array("Binary", 200)
    model = Model(x.sum())
    penalties = []
    for i in range(rows):
        a, b, c = ((i * k + k) % 200 for k in (1, 3, 7))
        if i % 11 == 6:
            row = kestrum.equal_to(x[a] + x[b] + 0.0005 * x[c], 1)
            penalty = lambda v, a=a, b=b, c=c: (v[a] + v[b] + 0.0005 * v[c] - 1) ** 2
        elif i % 5 == 2:
            row = kestrum.less_equal(x[a] + x[b] + x[c], 1, label=f"p{i}")
            penalty = lambda v, a=a, b=b, c=c: v[a] * v[b] + v[a] * v[c] + v[b] * v[c]
        else:
            row = kestrum.greater_equal(x[a] + x[b], 1)
            penalty = lambda v, a=a, b=b: (1 - v[a]) * (1 - v[b])
        if i % 7 == 3:
            row.weight = 2.5
        model += row
        penalties.append((row.weight, penalty))
    return model, penalties


@pytest.mark.parametrize("threads", [1, 8])
def test_rows_carried_from_the_input_are_made_when_read_as_they_were_converted(restore_threads, threads):
    # A row the conversion leaves as it is stays the input row with its plan until it is read: its QUBO
    # before any row is read, the rows read afterwards and their QUBO are those of rows made at once, with
    # the weights and labels of the conversion's time, whatever the input rows became since.
    kestrum.set_num_threads(threads)
    model, penalties = carried_and_own_rows(3000)
    expected = [(str(c), c.weight, c.label) for c in model.constraints]
    intermediate, mapping = convert(model, {"objective": {"Binary": "Quadratic"}})
    qubo = intermediate.to_unconstrained_poly()
    carried = [(str(k), c) for k, c in qubo]
    copy = intermediate + kestrum.Poly()
    for constraint in model.constraints:
        constraint.weight = 3.0
        constraint.label = "changed"
    rows = intermediate.constraints
    assert [(str(c), c.weight, c.label) for c in rows] == expected
    assert all(a == b for a, b in zip(copy.constraints, rows))  # a copy reads the very rows
    assert [(str(k), c) for k, c in intermediate.to_unconstrained_poly()] == carried
    # Against the penalties written out, at random points (the variables keep their ids: all are used).
    values = np.random.default_rng(7).integers(0, 2, (200, 64)).astype(float)
    oracle = values.sum(axis=0) + sum(w * penalty(values) for w, penalty in penalties)
    assert np.allclose(evaluate(qubo, values, 64), oracle)
