"""Penalties generated on the thread pool before a conversion asks for them: whatever the pool
size, the conversion gives the same terms in the same order, the same slack variables, the same
warnings in the same order and the same error."""

import os
import subprocess
import sys
import warnings

import pytest

import kestrum
import kestrum_testing as native

# One-hot constraints over this many variables, about 1,200 penalty terms each: dozens of them are
# past the size below which the pool is not used.
SIDE = 48


def mixed_model(failing=False):
    """Pure penalties (one-hot, equalities) interleaved with ones that append slack variables,
    ones that warn, a weighted one, constraints held twice or by a copy and, when asked, two that
    raise."""
    gen = kestrum.VariableGenerator()
    q = gen.array("Binary", SIDE, SIDE)
    n = gen.array("Integer", 8, bounds=(0, 5))
    s = gen.array("Ising", 4)
    rows = list(kestrum.one_hot(q, axis=1))
    columns = list(kestrum.one_hot(q, axis=0))
    extra = []
    for k in range(SIDE // 3):
        extra.append(kestrum.equal_to(q[k, :12].sum(), 3))
        extra.append(kestrum.less_equal(n[k % 8] + n[(k + 1) % 8] + n[(k + 3) % 8], 7 + k % 4))
        if k % 5 == 0:
            extra.append(kestrum.equal_to(q[k, 0] + q[k, 1], 0.5))  # an integer left side cannot be 0.5
            extra.append(kestrum.less_equal(0.5 * q[k, 2] + q[k, 3], 1, penalty_formulation="IntegerVariable"))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the construction warnings are not what is compared
        unknown = [kestrum.less_equal(q[0, 0] * s[0] * s[1], 1), kestrum.less_equal(q[1, 1] * s[2] * s[3], 0.5)]
    weighted = kestrum.equal_to(q[-1, :20].sum(), 4)
    weighted.weight = 2.5
    if failing:
        extra.insert(len(extra) // 2, unknown[0])
        extra.append(unknown[1])
    twice = [rows[5], extra[1], columns[0] * 3.0]  # one-hot, slack, a weighted copy sharing the penalty
    constraints = rows + columns[: SIDE // 2] + extra + [weighted] + twice + columns[SIDE // 2:]
    return gen, kestrum.Model(q[0, 0] * q[1, 0] + n[0], kestrum.ConstraintList(constraints))


def variable_table(gen):
    return [(v.id, v.name, str(v.type), v.lower_bound, v.upper_bound) for v in gen.variables]


def convert(model, how):
    if how == "poly":
        return list(model.to_unconstrained_poly().as_dict().items())
    if how == "intermediate":
        converted, _ = model.to_intermediate_model(kestrum.AcceptableDegrees(objective={"Binary": "Quadratic"}))
        return [list(p.as_dict().items()) for p in [converted.objective] + [c.penalty for c in converted.constraints]]
    return [v.id for v in model.get_variables(with_penalty=True)]


def run(threads, how, failing=False, filter="always"):
    """What a user sees of one conversion on a pool of `threads`: result or error, the variable
    table afterwards, and the warnings in order."""
    kestrum.set_num_threads(threads)
    gen, model = mixed_model(failing)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter(filter)
        try:
            outcome = convert(model, how)
        except Exception as error:  # noqa: BLE001 -- the error itself is compared
            outcome = (type(error), str(error))
    return outcome, variable_table(gen), [(w.category, str(w.message)) for w in caught]


@pytest.mark.parametrize("how", ["poly", "variables", "intermediate"])
@pytest.mark.parametrize("failing, filter", [(False, "always"), (True, "always"), (False, "error")])
def test_pool_size_changes_nothing_a_user_sees(how, failing, filter, restore_threads):
    serial = run(1, how, failing, filter)
    outcome, table, caught = serial
    if failing:
        assert outcome == (RuntimeError, "failed to generate penalty: cannot estimate the range of possible "
                                         "values for the LHS of the condition")
    elif filter == "error":
        assert outcome[0] is Warning and "integer value" in outcome[1]
    else:
        assert len(caught) == 2 * 4 and any(v[1].startswith("n'_") for v in table)
    for threads in (2, 8):
        assert run(threads, how, failing, filter) == serial


@pytest.fixture
def native_pool():
    """The test module's own pool, which its fill_penalties uses."""
    count = native.thread_count()
    native.set_num_threads(4)
    yield
    native.set_num_threads(count)


def test_pool_keeps_only_generations_without_side_effects(native_pool):
    gen = kestrum.VariableGenerator()
    q = gen.array("Binary", SIDE, SIDE)
    n = gen.array("Integer", 3, bounds=(0, 5))
    s = gen.array("Ising", 2)
    pure = kestrum.one_hot(q, axis=1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        unknown = kestrum.less_equal(q[0, 0] * s[0] * s[1], 1)
    slack = kestrum.less_equal(n.sum(), 7)
    warns = kestrum.equal_to(q[0, 0] + q[0, 1], 0.5)
    copy = pure[3] * 2.0  # shares the penalty of pure[3]
    listed = pure + kestrum.ConstraintList([slack, warns, unknown, pure[3], copy])
    before = variable_table(gen)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        filled = native.fill_penalties(listed)
    assert filled == [True] * SIDE + [False, False, False, True, True]
    assert caught == [] and variable_table(gen) == before
    # The cached penalties are those a serial request generates.
    assert list(pure[0].penalty.as_dict().items()) == list(kestrum.one_hot(q[0]).penalty.as_dict().items())
    assert copy.penalty == 2.0 * pure[3].penalty


def kept_constraints_model():
    """Constraints a solver keeps, enough of them for the pool: high-order Integer left sides (their
    range estimate warns, so it is left to the calling thread) among linear ones, over more
    variables than the pool's share of the renumbering starts from."""
    gen = kestrum.VariableGenerator()
    z = gen.array("Integer", 30, bounds=(0, 3))
    b = gen.array("Binary", 9000)
    constraints = []
    for k in range(150):
        if k % 3 == 0:
            constraints.append(kestrum.less_equal(z[k % 10:k % 10 + 20].sum(), 30))
            continue
        left = sum(z[(k * i) % 30] * z[(k + i) % 30] * z[(3 * i + 1) % 30] for i in range(100))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            constraints.append(kestrum.less_equal(left, 5 + k))
    return gen, kestrum.Model(b.sum() + z.sum(), kestrum.ConstraintList(constraints))


def test_pool_size_changes_nothing_of_the_intermediate_constraints(restore_threads):
    degrees = kestrum.AcceptableDegrees(objective={"Binary": "Linear", "Integer": "HighOrder"},
                                        inequality_constraints={"Integer": "HighOrder"})
    seen = []
    for threads in (1, 8):
        kestrum.set_num_threads(threads)
        gen, model = kept_constraints_model()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            converted, mapping = model.to_intermediate_model(degrees)
        constraints = [(list(c.conditional[0].as_dict().items()), c.conditional[1:]) for c in converted.constraints]
        seen.append((constraints, [(v.id, v.name) for v in converted.get_variables()], str(mapping),
                     [str(w.message) for w in caught]))
    assert seen[0] == seen[1]
    constraints, variables, _, messages = seen[0]
    assert len(constraints) == 150 and len(variables) == 9030
    assert messages == ["estimating min and max value for high-order polynomials of integer or real variables is "
                        "currently NOT supported"] * 100


@pytest.mark.parametrize("how", ["poly", "intermediate"])
def test_penalties_asked_after_a_conversion_that_dropped_them(how, restore_threads):
    # A conversion may drop the penalties it makes instead of keeping them in their constraints: asked
    # afterwards, each is the very penalty a request before the conversion gives, on the slack variable
    # the conversion made, with no new variable and no second warning; the conversion is the same.
    kestrum.set_num_threads(4)
    seen = []
    for ask_first in (True, False):
        gen, model = mixed_model()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            before = [list(c.penalty.as_dict().items()) for c in model.constraints] if ask_first else None
            outcome = convert(model, how)
            table = variable_table(gen)
            after = [list(c.penalty.as_dict().items()) for c in model.constraints]
        assert variable_table(gen) == table and before in (None, after)
        seen.append((outcome, table, after, [str(w.message) for w in caught]))
    assert seen[0] == seen[1]


ROAD = "model.to_intermediate_model(kestrum.AcceptableDegrees(objective={'Binary': 'Quadratic'}))[0]"


@pytest.mark.parametrize("prepare, convert, sum_growth, memory_growth", [
    ("pass", "model.to_unconstrained_poly()", 1.2, 2),
    # Penalties the constraints hold, weighted by a copy: the weighted ones live only while summed.
    ("[c.penalty for c in constraints]; constraints = 2 * constraints", "model.to_unconstrained_poly()", 1.2, 2),
    # The road a QUBO solver's `solve` takes: the slacks encoded, then the sum. The intermediate model
    # keeps no encoded penalty: each is built again as the sum adds it. The encoding bits of each row's
    # slack meet every item, so the sum grows by more; holding every penalty would take four times.
    ("pass", f"{ROAD}.to_unconstrained_poly()", 2.5, 2.5),
], ids=["direct", "weighted", "road"])
def test_unconstrained_sum_holds_a_round_of_penalties_not_every_one(prepare, convert, sum_growth, memory_growth):
    # Knapsack rows over shared items: each penalty is about as large as the sum, yet the sum's peak
    # memory (VmHWM, from a fresh child each) grows with the sum, not with the number of rows.
    script = """
import sys
import numpy as np
import kestrum

def peak_kib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))

kestrum.set_num_threads(2)
rows = int(sys.argv[1])
x = kestrum.VariableGenerator().array("Binary", 400)
w = np.random.default_rng(0).integers(1, 50, (rows, 400)).astype(np.float64)
constraints = kestrum.less_equal(w @ x - np.floor(w.sum(axis=1) / 2), 0, axis=())
PREPARE
model = kestrum.Model(-x.sum(), constraints)
with open("/proc/self/clear_refs", "w") as refs:
    refs.write("5")
before = peak_kib()
result = CONVERT
print(len(result), peak_kib() - before)
""".replace("PREPARE", prepare).replace("CONVERT", convert)
    growth = {}
    # Under the address sanitizer freed blocks wait in a quarantine, which would count as held.
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0:quarantine_size_mb=0:thread_local_quarantine_size_kb=0")
    for rows in (8, 40):
        done = subprocess.run([sys.executable, "-c", script, str(rows)], capture_output=True, text=True, timeout=60,
                              env=env)
        assert done.returncode == 0, done.stderr
        terms, kib = map(int, done.stdout.split())
        growth[rows] = (terms, kib)
    # The sum grows by an eighth (the road's by less than 2.5); every penalty at once would take four to
    # five times the memory.
    assert growth[40][0] < sum_growth * growth[8][0]
    assert growth[40][1] < memory_growth * growth[8][1], growth


def small_rows_model():
    """Thousands of rows of a few terms each, of every form a small penalty takes: squares, slacks,
    shifts, weighted ones (one so small that it drops every term), over Binary, Ising and Integer."""
    gen = kestrum.VariableGenerator()
    x = gen.array("Binary", 400)
    n = gen.array("Integer", 40, bounds=(0, 3))
    s = gen.array("Ising", 40)
    rows = []
    for k in range(3000):
        a, b, c = x[k % 400], x[(7 * k + 1) % 400], x[(13 * k + 5) % 400]
        made = [kestrum.greater_equal(a + b, 1), kestrum.less_equal(a + b + c, 1), kestrum.equal_to(a + 2 * b - c, 1),
                kestrum.less_equal(n[k % 40] + 2 * n[(k + 3) % 40], 5), kestrum.equal_to(s[k % 40] + s[(k + 1) % 40], 0),
                kestrum.greater_equal(a - 0.5 * b, -0.5)][k % 6]
        made.weight = [1.0, 2.5, 1.0, 0.1, 1.0, 1e-13, 3.0][k % 7]
        rows.append(made)
    return kestrum.Model(x.sum() + n.sum(), kestrum.ConstraintList(rows)), rows


@pytest.mark.parametrize("how", ["poly", "intermediate"])
def test_small_penalties_sum_alike_on_any_pool(how, restore_threads):
    def terms(threads):
        kestrum.set_num_threads(threads)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model, rows = small_rows_model()
            if how == "intermediate":
                model, _ = model.to_intermediate_model(kestrum.AcceptableDegrees(objective={"Binary": "Quadratic"}))
            return list(model.to_unconstrained_poly().as_dict().items()), model, rows

    serial, model, rows = terms(1)
    for threads in (2, 8):
        assert terms(threads)[0] == serial
    if how == "poly":
        # Against the penalties taken one by one (each weighted already), summed by polynomial additions.
        expected = model.objective
        for row in rows:
            expected = expected + row.penalty
        want = expected.as_dict()
        assert dict(serial).keys() == want.keys()
        assert all(abs(c - want[key]) <= 1e-9 * max(1.0, abs(c)) for key, c in serial)
