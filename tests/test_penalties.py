"""Penalty polynomials of constraints, checked by enumerating every assignment
of small left sides (the slack variable minimised over), and the range
estimate of left sides against the exact enumerated range."""

import itertools
import math
import random
import re
import warnings

import pytest

import kestrum
import kestrum_testing as native
from kestrum import PenaltyFormulation as PF, VariableGenerator

TOL = 1e-10
OPS = ["EQ", "LE", "GE", "LT", "GT", "BW"]
FORMULATIONS = list(PF.__members__.values())
RELAXATIONS = {PF.Relaxation, PF.LinearRelaxation, PF.QuadraticRelaxation}
RANGE_TEXT = re.compile(r"The possible left-hand-side value is (\S+) <= LHS <= (\S+),")


# ---------------------------------------------------------------- independent oracle


def value(terms, assignment):
    """The value of a polynomial given as {ids: coefficient} at {id: value}."""
    return sum(c * math.prod(assignment[i] for i in ids) for ids, c in terms.items())


def satisfied(op, lower, right, x):
    return {
        "EQ": abs(x - right) <= TOL,
        "LE": x <= right + TOL,
        "GE": x >= right - TOL,
        "LT": x < right - TOL,
        "GT": x > right + TOL,
        "BW": lower - TOL <= x <= right + TOL,
    }[op]


def distance(op, lower, right, x):
    """How far x lies from the values that satisfy the condition."""
    low, high = {"EQ": (right, right), "LE": (-math.inf, right), "GE": (right, math.inf),
                 "LT": (-math.inf, right), "GT": (right, math.inf), "BW": (lower, right)}[op]
    return max(low - x, x - high, 0.0)


def domain(variable):
    kind = variable.type.name
    if kind == "Binary":
        return [0, 1]
    if kind == "Ising":
        return [-1, 1]
    return list(range(math.ceil(variable.lower_bound), math.floor(variable.upper_bound) + 1))


def minimum_over_slack(terms, assignment, slack):
    """The least value of the penalty over the slack variable's domain: an Integer
    slack is enumerated, a Real slack minimises the quadratic in s exactly."""
    if slack is None:
        return value(terms, assignment)
    sid = slack.id
    coefficients = [0.0, 0.0, 0.0]  # by power of s
    for ids, c in terms.items():
        power = ids.count(sid)
        coefficients[power] += c * math.prod(assignment[i] for i in ids if i != sid)
    c0, c1, c2 = coefficients
    lo = -1e300 if slack.lower_bound is None else slack.lower_bound
    hi = 1e300 if slack.upper_bound is None else slack.upper_bound
    if slack.type.name == "Integer":
        candidates = range(math.ceil(lo - TOL), math.floor(hi + TOL) + 1)
    else:
        vertex = -c1 / (2 * c2) if c2 > 0 else lo
        candidates = [lo, hi, min(max(vertex, lo), hi)]
    return min(c0 + c1 * s + c2 * s * s for s in candidates)


# ---------------------------------------------------------------- random left sides


def random_left_side(rng, kinds):
    gen = VariableGenerator()
    variables = []
    for _ in range(rng.randint(1, 3)):
        kind = rng.choice(kinds)
        if kind == "Integer":
            low = rng.randint(-2, 2)
            variables.append(gen.scalar("Integer", bounds=(low - rng.random() * 0.5, low + rng.randint(0, 3))))
        else:
            variables.append(gen.scalar(kind))
    half = rng.random() < 0.25
    left = kestrum.Poly(rng.randint(-2, 2))
    while left.is_number():
        for _ in range(rng.randint(1, 3)):
            term = kestrum.Poly(rng.choice([-3, -2, -1, 1, 2, 3]) + (0.5 if half else 0.0))
            for _ in range(rng.randint(1, 2)):
                term = term * rng.choice(variables)
            left += term
    return gen, left


def attained_values(gen, left):
    variables = gen.variables
    terms = left.as_dict()
    return [value(terms, {v.id: x for v, x in zip(variables, values)})
            for values in itertools.product(*(domain(v) for v in variables))]


def random_condition(rng, values):
    """An operator and right-hand values around the values the left side attains."""
    op = rng.choice(OPS)
    right = rng.choice(values) + rng.choice([-1, 0, 0, 0, 0.5, 1])
    lower = right - rng.choice([0, 0.5, 1, 2, 3])
    return op, lower, right


def make(left, op, lower, right, formulation):
    """A generated-penalty constraint of any operator (the factories state only EQ, LE, GE and BW)."""
    return native.make_constraint(left, OPS.index(op), lower, right, int(formulation.value))


def integer_valued(left, gen):
    real = {v.id for v in gen.variables if v.type.name == "Real"}
    terms = left.as_dict()
    return all(abs(c - round(c)) <= TOL for c in terms.values()) and not any(real & set(ids) for ids in terms)


KINDS = {
    "binary": ["Binary"],
    "ising": ["Ising"],
    "integer": ["Integer"],
    "mixed": ["Binary", "Ising", "Integer"],
}


def check_penalty(gen, left, op, lower, right, constraint, formulation):
    """Enumerates every assignment of the left side's variables and checks the
    penalty there; returns the number of assignments checked."""
    before = len(gen.variables)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        penalty = constraint.penalty
    messages = [str(w.message) for w in caught]
    added = gen.variables[before:]
    assert len(added) <= 1
    slack = added[0] if added else None
    terms = penalty.as_dict()
    variables = [v for v in gen.variables[:before]]
    points = []
    for values in itertools.product(*(domain(v) for v in variables)):
        assignment = {v.id: x for v, x in zip(variables, values)}
        x = value(left.as_dict(), assignment)
        points.append((x, minimum_over_slack(terms, assignment, slack)))
    holds = [satisfied(op, lower, right, x) for x, _ in points]

    if not terms:
        # The zero penalty: the condition always holds, can never hold, or (IntegerVariable on a
        # non-integer left side) a warning says the target has no integer.
        if formulation == PF.IntegerVariable and not integer_valued(left, gen):
            return len(points)
        assert all(holds) or not any(holds), (str(constraint), messages)
        return len(points)

    integer = integer_valued(left, gen) and formulation in (PF.Default, PF.IntegerVariable)
    if formulation == PF.IntegerVariable and not integer:
        return len(points)  # documented as inexact
    relaxed = formulation in RELAXATIONS and op != "EQ"
    for (x, p), ok in zip(points, holds):
        if relaxed:
            # Relaxations: at most 1 where the condition holds, positive where it does not.
            if ok:
                assert -1e-9 <= p <= 1 + 1e-9, (str(constraint), x, p)
            elif distance(op, lower, right, x) > 1e-6:
                assert p > 1e-9, (str(constraint), x, p)
        elif ok:
            assert abs(p) <= 1e-8, (str(constraint), x, p)
        else:
            d = distance(op, lower, right, x)
            if integer:
                assert p >= 1 - 1e-9, (str(constraint), x, p)
            elif d > 1e-6:
                assert p >= min(d, d * d) * (1 - 1e-9), (str(constraint), x, p)
    return len(points)


@pytest.mark.parametrize("formulation", FORMULATIONS, ids=str)
@pytest.mark.parametrize("kinds", KINDS.values(), ids=KINDS.keys())
def test_penalty_against_enumeration(kinds, formulation):
    rng = random.Random(f"{kinds}-{formulation}")
    checked = 0
    for _ in range(80):
        gen, left = random_left_side(rng, kinds)
        op, lower, right = random_condition(rng, attained_values(gen, left))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            constraint = make(left, op, lower, right, formulation)
        checked += check_penalty(gen, left, op, lower, right, constraint, formulation)
    assert checked > 0


# ---------------------------------------------------------------- worked examples

INFEASIBLE_INTEGER = ("infeasible constraint {}: The LHS always takes an integer value, but the constraint requires "
                      "to take a non-integer value. The penalty function will be 0")
INTEGER_INACCURATE = ("Inequality constraints for real coefficients polynomials or for real value may not be "
                      "accurately represented by integer. Relaxation methods or real value encoding may be useful.")
LINEAR_FALLBACK = ("the linear relaxation method cannot be used in the penalty creation. The quadratic relaxation "
                   "method will be used instead")
RELAXATION_UNKNOWN = ("penalty function will be generated using relaxation method, but the penalty function will "
                      "probably be inaccurate")
CANNOT_ESTIMATE = ("failed to generate penalty: cannot estimate the range of possible values for the LHS of the "
                   "condition")
HIGH_ORDER = ("estimating min and max value for high-order polynomials of integer or real variables is currently NOT "
              "supported")


def texts(records):
    return [str(r.message) for r in records]


@pytest.mark.parametrize(
    "op, right, expected",
    [
        ("EQ", 1, lambda a, b: 2 * a * b - a - b + 1),  # target inside the range
        ("EQ", 0, lambda a, b: a + b),  # point target at the range's min
        ("EQ", 2, lambda a, b: 2 - a - b),  # ... and at its max
        ("GE", 2, lambda a, b: 2 - a - b),
    ],
)
def test_point_targets(q, op, right, expected):
    c = make(q[0] + q[1], op, 0, right, PF.Default)
    assert c.penalty == expected(q[0], q[1])


@pytest.mark.parametrize("op, right", [("LE", 1), ("LT", 2)])
def test_width_one_target_is_a_product(q, op, right):
    c = make(q[0] + q[1] + q[2], op, 0, right, PF.Default)
    assert c.penalty == q[0] * q[1] + q[0] * q[2] + q[1] * q[2]


def test_integer_slack_is_created_once(gen, q):
    left = q[0] + q[1] + q[2]
    c = kestrum.less_equal(left, 2)
    first = c.penalty
    slack = gen.variables[-1]
    assert len(gen.variables) == 5
    assert (slack.type, slack.lower_bound, slack.upper_bound) == (kestrum.VariableType.Integer, 0, 2)
    s = kestrum.Poly(slack)
    assert first == (left - s) * (left - s)
    assert c.penalty == first
    assert len(gen.variables) == 5


def test_integer_target_is_rounded(gen):
    x = gen.scalar("Integer", bounds=(0, 5))
    kestrum.less_equal(x, 2.5).penalty
    slack = gen.variables[-1]
    assert (slack.type, slack.lower_bound, slack.upper_bound) == (kestrum.VariableType.Integer, 0, 2)


def test_fractional_left_side(gen, q, caught):
    left = 0.5 * q[0] + q[1]
    kestrum.less_equal(left, 1).penalty
    slack = gen.variables[-1]
    assert (slack.type, slack.lower_bound, slack.upper_bound) == (kestrum.VariableType.Real, 0, 1)
    assert caught == []
    p = kestrum.less_equal(left, 1, penalty_formulation="IntegerVariable").penalty
    assert p == 0.5 * left * (left - 1)
    assert texts(caught) == [INTEGER_INACCURATE]


def test_integer_left_side_with_fractional_target(q, caught):
    c = kestrum.equal_to(q[0] + q[1], 0.5)
    assert caught == []
    assert c.penalty.as_dict() == {}
    assert texts(caught) == [INFEASIBLE_INTEGER.format("q_0 + q_1 == 0.5")]


def test_relaxations(q, caught):
    a, b, c, d = q
    left = 2 * a + 3 * b
    assert kestrum.less_equal(left, 4, penalty_formulation="Relaxation").penalty == (left - 2) * (left - 2) / 4
    left = a * b + c
    assert kestrum.less_equal(left, 1, penalty_formulation="Relaxation").penalty == left
    assert caught == []
    left = a + b + c + d
    p = kestrum.clamp(left, (1, 2), penalty_formulation="LinearRelaxation").penalty
    assert p == (left - 1.5) * (left - 1.5) / 0.25
    assert texts(caught) == [LINEAR_FALLBACK]


def test_unknown_range(gen, q, caught):
    s = [gen.scalar("Ising") for _ in range(2)]
    left = q[0] * s[0] * s[1]
    c = kestrum.less_equal(left, 1)
    assert texts(caught) == [HIGH_ORDER]
    for _ in range(2):  # nothing is cached: each request fails again
        with pytest.raises(RuntimeError, match=f"^{re.escape(CANNOT_ESTIMATE)}$"):
            c.penalty
    caught.clear()
    assert kestrum.less_equal(left, 1, penalty_formulation="Relaxation").penalty == left
    assert kestrum.greater_equal(left, 1, penalty_formulation="Relaxation").penalty == -left
    assert kestrum.clamp(left, (0, 1), penalty_formulation="Relaxation").penalty == (left - 0.5) * (left - 0.5)
    assert texts(caught) == [HIGH_ORDER, RELAXATION_UNKNOWN] * 3
    for formulation in FORMULATIONS:
        c = make(left, "EQ", 0, 1, formulation)
        assert c.penalty == (left - 1) * (left - 1)


def test_weighted_penalty(q):
    c = kestrum.equal_to(q[0] + q[1], 1)
    unweighted = c.penalty
    c.weight = 3
    assert c.penalty == 3 * unweighted
    c.weight = 0
    assert c.penalty.as_dict() == {}


@pytest.mark.parametrize("bound", [{"bounds": (0, 1)}, {"eq": 5}, {"le": 1}, {"ge": 0}], ids=str)
def test_explicit_penalty_is_kept(q, bound):
    # Whatever the condition (eq=5 is infeasible), the given polynomial is the penalty.
    given = 7 * q[2] + 1
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        c = kestrum.Constraint(q[0] + q[1], penalty=given, **bound)
    assert c.penalty == given
    c.weight = 2
    assert c.penalty == 2 * given


# ---------------------------------------------------------------- range estimate

MAX = 1.7976931348623157e308


def test_range_examples(gen, caught):
    q = [gen.scalar("Binary") for _ in range(3)]
    s = [gen.scalar("Ising") for _ in range(2)]
    x = gen.scalar("Integer", bounds=(0.5, 3.7))
    y = gen.scalar("Real")
    n = gen.scalar("Integer", bounds=(-2, 3))
    m = gen.scalar("Integer", bounds=(1, 3))
    cases = [
        (kestrum.Poly(), (0, 0)),
        (kestrum.Poly(5), (5, 5)),
        (2 * q[0] - 3 * q[1] + 1, (-2, 3)),
        (s[0] * s[1] - 2 * s[0] + 1, (-2, 4)),
        (x + y, (-MAX, MAX)),
        (2 * y, (-math.inf, math.inf)),
        (n * n, (-6, 9)),
        (m * m, (1, 9)),
        (q[0] * q[1] * q[2], (0, 1)),
        (q[0] + q[1] - 3 * q[0] * q[1], (-1, 1)),
    ]
    for poly, expected in cases:
        assert native.estimate_poly_range(poly) == expected, str(poly)
    assert caught == []
    assert native.estimate_poly_range(q[0] * s[0] * s[1]) is None
    assert texts(caught) == [HIGH_ORDER]


@pytest.mark.parametrize("kinds", KINDS.values(), ids=KINDS.keys())
def test_range_contains_exact_range(kinds):
    rng = random.Random(str(kinds))
    for _ in range(300):
        gen, left = random_left_side(rng, kinds)
        values = attained_values(gen, left)
        low, high = native.estimate_poly_range(left)
        assert low <= min(values) + 1e-9 and max(values) <= high + 1e-9, str(left)
        if kinds == ["Binary"]:
            assert (low, high) == pytest.approx((min(values), max(values)))


def test_range_from_a_table_of_domains(caught):
    # Readers estimate many left sides with each variable's domain read once: the same ranges and
    # warnings, over polynomials of several allocators in turn.
    rng = random.Random(3)
    polys = [kestrum.Poly(), kestrum.Poly(5)]
    for kinds in list(KINDS.values()) * 40:
        polys.append(random_left_side(rng, kinds)[1])
    gen = VariableGenerator()
    q, s = gen.scalar("Binary"), gen.scalar("Ising")
    y, n = gen.scalar("Real"), gen.scalar("Integer", bounds=(-2.5, 3.5))
    polys += [y + n, 2 * y, n * n, 2 * y * q, y * n - 3 * n + q, -0.5 * y * y, q * s * s * y, q * s * n, s * q + 1]
    single = [native.estimate_poly_range(p) for p in polys]
    single_warnings = texts(caught)
    caught.clear()
    assert native.estimate_poly_ranges(polys) == single
    assert texts(caught) == single_warnings and single_warnings
    assert None in single and (-math.inf, math.inf) in single


def reference_binary_search(poly, maximum, width=10):
    """The bounded search over Binary assignments with whole sets and a stable sort."""
    terms = list(poly.as_dict().items())
    states, b = [(0.0, frozenset())], 0.0
    for key, c in terms:
        if not key:
            b = c
            continue
        states = states + [(v + c, ones | set(key)) for v, ones in states]
        states.sort(key=lambda state: -state[0] if maximum else state[0])
        states = states[:width]
    estimate = 0.0
    for v, ones in states:
        estimate = v + b
        exact = 0.0
        for key, c in terms:
            exact += c if all(i in ones for i in key) else c * 0.0
        if math.isnan(exact):
            return exact
        if estimate + 1e-10 >= exact and estimate <= exact + 1e-10:
            return estimate
    return estimate


@pytest.mark.parametrize("seed", range(40))
def test_binary_range_is_the_bounded_search(seed):
    # Long sums with tied values, products of Binary variables, large and tiny coefficients: the
    # kept states, their order and the state whose estimate is accepted are the search's.
    rng = random.Random(seed)
    gen = VariableGenerator()
    x = gen.array("Binary", 12)
    left = kestrum.Poly(rng.choice([0, 0, 3, -2]))
    for _ in range(rng.randint(1, 45)):
        term = kestrum.Poly(rng.choice([1, 1, -1, 2, -3, 0.5, 1e12, -1e-9, 1e300, -1e300, math.inf]))
        for _ in range(rng.choice([1, 1, 1, 2, 3])):
            term = term * x[rng.randrange(12)]
        left += term
    if left.is_number():
        return
    expected = (reference_binary_search(left, False), reference_binary_search(left, True))
    assert native.estimate_poly_range(left) == (None if any(map(math.isnan, expected)) else expected)


def test_range_of_a_large_one_hot(gen, caught):
    # Building the constraint runs the Binary search over every term once.
    x = gen.array("Binary", 10000)
    c = kestrum.one_hot(x)
    assert caught == []
    assert native.estimate_poly_range(c.conditional[0]) == (0, 10000)


def test_warning_turned_error_leaves_no_penalty(gen, q):
    c = kestrum.less_equal(0.5 * q[0] + q[1], 1, penalty_formulation="IntegerVariable")
    count = len(gen.variables)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(Warning, match="^Inequality constraints"):
            c.penalty
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert c.penalty == -0.125 * q[0] + 0.5 * q[0] * q[1]
    assert len(gen.variables) == count
