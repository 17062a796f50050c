"""The solve driver: `solve` and `parallel_solve` on the fake hosted service,
their failure policy, Ctrl+C, the pool they use, and the decoding of answers."""

import collections.abc
import datetime
import itertools
import json
import logging
import math
import os
import threading
import time
import warnings

import numpy as np
import pytest

import kestrum
import kestrum_testing as kt
from tests.fakes import control
from tests.interrupt import interrupt_during_post

TOKEN = "tw-solve-token-0123456789"
TRIVIAL = ("The given model is trivial and cannot be handled by the solver. All of the solutions will be the "
           "default value and client_result will be None.")


@pytest.fixture
def service(fake_service):
    """The honest fake on /api: (base, client) with eight outputs per solve."""
    base = fake_service("tarnwell_service", "--base", "/api", "--token", TOKEN)
    return base, make_client(base)


def make_client(base, token=TOKEN, outputs=8):
    client = kestrum.TarnwellClient(token=token, url=base + "/api")
    client.parameters.outputs.num_outputs = outputs
    return client


def kestrum_messages(caplog, level=logging.DEBUG):
    return [r.getMessage() for r in caplog.records if r.name == "kestrum" and r.levelno >= level]


def process_threads(settle=False):
    # The module's pool is not the test module's: count the process's threads instead.
    # With `settle`, first let threads that earlier tests left to finish alone end.
    count = len(os.listdir("/proc/self/task"))
    if settle:
        deadline, steady = time.monotonic() + 3, 0
        while steady < 3 and time.monotonic() < deadline:
            time.sleep(0.05)
            now = len(os.listdir("/proc/self/task"))
            steady, count = (steady + 1 if now == count else 0), now
    return count


def answer(*spins):
    """A scripted answer of the service with these spin arrays."""
    return json.dumps({"spins": [list(s) for s in spins], "execution_time": {"time_stamps": [1.0] * len(spins)}})


# ------------------------------------------------------------------ models and their own evaluation
#
# A case takes a generator and returns (variables, domains, objective, constraints):
# `objective(values)` and each `constraint(values)` take the user's variable values as plain
# numbers, so the same functions build the Polys and evaluate them independently.


def mixed_case(gen):
    x = gen.array("Binary", 2)
    s = gen.scalar("Ising")
    n = gen.scalar("Integer", bounds=(-1, 2))
    r = gen.scalar("Real", bounds=(0, 1))

    def objective(v):
        x0, x1, s, n, r = v
        return 2 * x0 - 3 * x1 * s + (n - 1) * (n - 1) + 0.5 * s + r + x0 * n

    constraints = [
        (lambda v: v[0] + v[1], "EQ", 1),
        (lambda v: v[3] + 2 * v[1], "LE", 2),
    ]
    variables = [x[0], x[1], s, n, r]
    # The objective grows with r, so the best real value is its lower bound.
    domains = [(0, 1), (0, 1), (-1, 1), (-1, 0, 1, 2), (0.0,)]
    return variables, domains, objective, constraints


def ising_case(gen):
    s = gen.array("Ising", 4)

    def objective(v):
        return v[0] * v[1] - 2 * v[1] * v[2] + v[2] * v[3] - 0.5 * v[0] + 0.25 * v[3]

    constraints = [(lambda v: v[0] + v[1] + v[2] + v[3], "GE", 0)]
    return list(s), [(-1, 1)] * 4, objective, constraints


def integer_case(gen):
    a = gen.scalar("Integer", bounds=(0, 3))
    b = gen.scalar("Integer", bounds=(-2, 1))

    def objective(v):
        return (v[0] - 2) * (v[0] - 2) + 3 * v[1] + v[0] * v[1]

    constraints = [(lambda v: v[0] + v[1], "EQ", 1)]
    return [a, b], [range(0, 4), range(-2, 2)], objective, constraints


FACTORIES = {"EQ": kestrum.equal_to, "LE": kestrum.less_equal, "GE": kestrum.greater_equal}
HOLDS = {"EQ": lambda v, r: abs(v - r) <= 1e-10, "LE": lambda v, r: v <= r + 1e-10,
         "GE": lambda v, r: v >= r - 1e-10}


def build(case, gen, weight=20.0):
    variables, domains, objective, constraints = case(gen)
    made = []
    for left, op, right in constraints:
        c = FACTORIES[op](left(variables), right)
        c.weight = weight
        made.append(c)
    model = kestrum.Model(objective(variables), kestrum.ConstraintList(made)) if made else kestrum.Model(
        objective(variables))
    return model, variables, domains, objective, constraints


def feasible(constraints, values):
    return all(HOLDS[op](left(values), right) for left, op, right in constraints)


def enumerate_best(domains, objective, constraints):
    best = None
    for values in itertools.product(*domains):
        if feasible(constraints, values) and (best is None or objective(values) < best[0] - 1e-9):
            best = (objective(values), values)
    return best


def values_of(solution, variables):
    return tuple(solution.values[v] for v in variables)


# ------------------------------------------------------------------ end to end on the honest fake


@pytest.mark.parametrize("case", [mixed_case, ising_case, integer_case])
def test_best_solution_is_the_enumerated_optimum(service, gen, case):
    _, client = service
    model, variables, domains, objective, constraints = build(case, gen)
    result = kestrum.solve(model, client, num_solves=2, real_encoding_method="Random4")
    expected_objective, expected_values = enumerate_best(domains, objective, constraints)
    assert result.num_solves == 2
    assert result.best.feasible
    assert result.best.objective == pytest.approx(expected_objective, abs=1e-9)
    assert values_of(result.best, variables) == pytest.approx(expected_values)


@pytest.mark.parametrize("case", [mixed_case, ising_case, integer_case])
def test_every_solution_agrees_with_own_evaluation(service, gen, case):
    base, _ = service
    client = make_client(base, outputs=64)
    model, variables, _, objective, constraints = build(case, gen, weight=0.5)  # weak: infeasible ones come back
    result = kestrum.solve(model, client, real_encoding_method="Random4", filter_solution=False, sort_solution=False)
    assert len(result) >= 16
    seen_feasibility = set()
    for solution in result.solutions:
        values = values_of(solution, variables)
        assert solution.objective == pytest.approx(objective(values), abs=1e-9)
        assert solution.feasible == feasible(constraints, values)
        seen_feasibility.add(solution.feasible)
    assert seen_feasibility == {True, False}


def test_matrix_objective_with_constraint(service, gen):
    _, client = service
    m = gen.matrix("Binary", 4)
    q = np.array([[0, 2, -1, 0], [0, 0, 3, -2], [0, 0, 0, 1], [0, 0, 0, 0]], dtype=float)
    m.quadratic[:, :] = q
    m.linear[:] = [1.0, -2.0, 0.5, -1.0]
    m.constant = 0.25
    x = m.variable_array
    c = kestrum.equal_to(x[0] + x[1] + x[2] + x[3], 2)
    c.weight = 20
    result = kestrum.solve(m + c, client, filter_solution=False)

    def objective(v):
        v = np.array(v, dtype=float)
        return float(v @ q @ v + np.dot([1.0, -2.0, 0.5, -1.0], v) + 0.25)

    constraints = [(lambda v: sum(v), "EQ", 2)]
    best_objective, best_values = enumerate_best([(0, 1)] * 4, objective, constraints)
    assert result.best.objective == pytest.approx(best_objective)
    assert values_of(result.best, list(x)) == best_values
    for solution in result.solutions:
        values = values_of(solution, list(x))
        assert solution.objective == pytest.approx(objective(values))
        assert solution.feasible == feasible(constraints, values)


def test_solutions_cover_only_the_user_variables(service, gen):
    _, client = service
    model, variables, *_ = build(integer_case, gen)
    before = len(model.get_variables())
    result = kestrum.solve(model, client)
    # The conversion added encoding variables to the allocator; no solution mentions them.
    assert len(result.best.values) == before == 2
    assert result.intermediate.num_variables > 2


def test_solve_times_and_client_results(service, gen):
    _, client = service
    model, *_ = build(integer_case, gen)
    result = kestrum.solve(model, client, num_solves=3)
    parts = list(result.split)
    assert len(parts) == 3
    assert all(p.client_result is not None for p in parts)
    assert all(datetime.timedelta(0) < p.total_time <= result.total_time for p in parts)
    # The honest fake stamps solution k with 10 (k + 1) ms and sorts the best first.
    assert max(s.time for s in result.solutions) <= datetime.timedelta(milliseconds=80)


def test_missing_time_stamps_give_zero(service, gen):
    base, client = service
    x = gen.array("Binary", 2)
    body = json.dumps({"spins": [[0, 0], [1, 0], [0, 1]], "execution_time": {"time_stamps": [7.0]}})
    control.script(base, [{"method": "POST", "path": "/api/solve", "status": 200, "body": body}])
    result = kestrum.solve(x[0] - x[1], client, filter_solution=False, sort_solution=False)
    # Sorted outputs: the last stamp belongs to the first solution; the others have none.
    assert [s.time for s in result.solutions] == [datetime.timedelta(milliseconds=7)] + [datetime.timedelta(0)] * 2
    assert [s.objective for s in result.solutions] == [0.0, 1.0, -1.0]


def test_dry_run_writes_the_request_and_contacts_nothing(service, gen, tmp_path):
    base, client = service
    model, *_ = build(mixed_case, gen)
    client.write_request_data = tmp_path / "request.json"
    result = kestrum.solve(model, client, dry_run=True, num_solves=3)
    assert result.num_solves == 3 and len(result) == 0
    assert control.requests(base) == []
    document = json.loads((tmp_path / "request.json").read_text())
    assert "polynomial" in document and len(document["constraints"]) == 2


def test_trivial_model_contacts_nothing(service, gen, caplog):
    base, client = service
    x = gen.array("Binary", 2)
    caplog.set_level(logging.DEBUG, logger="kestrum")
    always = kestrum.less_equal(x[0] - x[0] + 1, 5)
    result = kestrum.solve(kestrum.Model(x[1] - x[1] + 3, always), client, num_solves=3)
    assert kestrum_messages(caplog) == [TRIVIAL] * 3
    assert control.requests(base) == []
    assert result.num_solves == 3 and result.client_result is None
    assert all(len(v) == 0 for v in result.intermediate.values_list)
    for solution in result.solutions:
        assert len(solution.values) == 0  # both user variables without value
        assert solution.objective == 3.0 and solution.feasible


def test_num_solves_zero_is_an_empty_result(service, gen, caplog):
    base, client = service
    caplog.set_level(logging.DEBUG, logger="kestrum")
    result = kestrum.solve(gen.scalar("Binary"), client, num_solves=0)
    assert result.num_solves == 0 and kestrum_messages(caplog) == [] and control.requests(base) == []


# ------------------------------------------------------------------ failure policy

BOOM = {"method": "POST", "path": "/api/solve", "status": 500, "body": '{"error": "boom"}'}
LONG_SPINS = {"method": "POST", "path": "/api/solve", "status": 200, "body": answer([0] * 20)}
BOOM_TEXT = "500: Internal Server Error, boom"
LONG_TEXT = "the length of spin array in response too large; expected length is <=2, actual 20"

FAILURES = [
    # num_solves, scripted steps, error of the call, kept solves, error logs
    (3, [BOOM], None, 2, [f"solve 0: RuntimeError: {BOOM_TEXT}", "1 cases out of 3 solves failed"]),
    (3, [LONG_SPINS], None, 2, [f"solve 0: RuntimeError: {LONG_TEXT}", "1 cases out of 3 solves failed"]),
    (2, [BOOM, LONG_SPINS], "all solves failed", 0,
     [f"solve 0: RuntimeError: {BOOM_TEXT}", f"solve 1: RuntimeError: {LONG_TEXT}"]),
    (1, [BOOM], BOOM_TEXT, 0, []),
    (1, [LONG_SPINS], LONG_TEXT, 0, []),
]


@pytest.mark.parametrize("num_solves, steps, error, kept, logs", FAILURES, ids=range(len(FAILURES)))
def test_failure_policy(service, gen, caplog, num_solves, steps, error, kept, logs):
    base, client = service
    x = gen.array("Binary", 2)
    control.script(base, steps)
    caplog.set_level(logging.DEBUG, logger="kestrum")
    if error is None:
        result = kestrum.solve(x[0] - x[1], client, num_solves=num_solves)
        assert result.num_solves == kept
        assert len(list(result.split)) == kept and len(result.intermediate.values_list) > 0
    else:
        with pytest.raises(RuntimeError) as info:
            kestrum.solve(x[0] - x[1], client, num_solves=num_solves)
        assert str(info.value) == error
    assert kestrum_messages(caplog, logging.ERROR) == logs


CTRL_C_CHILD = """
import os, sys, time, kestrum
client = kestrum.TarnwellClient(url={url!r})
gen = kestrum.VariableGenerator()
x = gen.array("Binary", 2)
call = {call}
call()  # warm-up: the first answer comes at once
threads = len(os.listdir("/proc/self/task"))
print("ready", flush=True)
try:
    call()
except RuntimeError as e:
    print("error", repr(str(e)), time.monotonic(), flush=True)
# A runner cancelled on a busy machine may take longer than the call's grace to end, and a
# joined thread leaves /proc a moment after its join: wait a while, far short of the 30 s
# a runner still waiting for the answer would stay.
deadline = time.monotonic() + 5
while len(os.listdir("/proc/self/task")) != threads and time.monotonic() < deadline:
    time.sleep(0.05)
print("threads", threads, len(os.listdir("/proc/self/task")), flush=True)
"""

CALLS = {
    # the call, and the number of requests it sends
    "solve": ("lambda: kestrum.solve(x[0] - x[1], client, num_solves=3)", 3),
    "parallel_solve": ("lambda: kestrum.parallel_solve([x[0] - x[1], x[0] + x[1]], client, num_solves=2)", 4),
}


@pytest.mark.parametrize("call", CALLS)
def test_ctrl_c_ends_the_call(fake_service, call):
    base = fake_service("tarnwell_service")
    text, posts = CALLS[call]
    quick = {"method": "POST", "path": "/solve", "status": 200, "body": answer([0, 1])}
    control.script(base, [quick] * posts + [dict(quick, delay=30)] * posts)
    child = interrupt_during_post(base, CTRL_C_CHILD.format(url=base, call=text), posts)
    try:
        _, before, after = child.stdout.readline().split()
        assert before == after  # no runner left behind, the pool at its size
        assert child.wait(timeout=10) == 0
    finally:
        child.kill()
        child.stdout.close()


@pytest.mark.parametrize("parallel", [False, True])
def test_changes_while_the_call_waits_change_nothing_of_it(service, gen, tmp_path, parallel):
    # Another thread runs while the call waits (the health checks are slow) and changes the
    # solved model in place, its objective object and the client; the results are those
    # of the model and client as they were at the call.
    base, client = service
    x, models = linear_models(gen, 2)
    objectives = [m.objective for m in models]
    health = {"method": "GET", "path": "/api/health", "status": 200, "delay": 0.4,
              "body": '{"version": "2.1", "status": "ok"}'}
    control.script(base, [health] * 2)
    dump = tmp_path / "answer.json"

    def meddle():
        time.sleep(0.1)
        for model, objective in zip(models, objectives):
            objective += 100 * x[0]
            model += 50 * x[1]
            model += kestrum.equal_to(x[2], 1)
        client.parameters.outputs.sort = False
        client.write_response_data = dump

    meddler = threading.Thread(target=meddle)
    meddler.start()
    try:
        if parallel:
            results = kestrum.parallel_solve(models, client)
        else:
            results = [kestrum.solve(models[0], client)]
    finally:
        meddler.join()
    assert len(models[0].constraints) == 2 and "100" in str(objectives[0])  # the changes took place
    for k, result in enumerate(results):
        assert result.best.objective == k
        assert values_of(result.best, list(x)) == tuple(int(i == k % 3) for i in range(3))
        assert [s.feasible for s in result] == [sum(values_of(s, list(x))) == 1 for s in result]
        for solution in result:
            values = values_of(solution, list(x))
            assert solution.objective == sum((0 if i == k % 3 else 1 + i) * values[i] for i in range(3)) + k
    assert not dump.exists()


# ------------------------------------------------------------------ parallel_solve


def linear_models(gen, count):
    """Model k: minimise sum of x_i * c_i with a one-hot constraint; its optimum picks x_{k % 3}."""
    x = gen.array("Binary", 3)
    models = []
    for k in range(count):
        objective = sum((0 if i == k % 3 else 1 + i) * x[i] for i in range(3)) + k
        c = kestrum.one_hot(x)
        c.weight = 10
        models.append(kestrum.Model(objective, c))
    return x, models


def test_parallel_results_in_task_order(service, gen, caplog):
    base, good = service
    bad = make_client(base, token="wrong-token")
    x, models = linear_models(gen, 6)
    caplog.set_level(logging.DEBUG, logger="kestrum")
    results = kestrum.parallel_solve(models, [good, bad] * 3, num_solves=2)
    assert len(results) == 6
    for k, result in enumerate(results):
        if k % 2:
            assert result is None
            continue
        assert result.num_solves == 2
        assert result.best.objective == k
        assert values_of(result.best, list(x)) == tuple(int(i == k % 3) for i in range(3))
    errors = kestrum_messages(caplog, logging.ERROR)
    for k in (1, 3, 5):
        assert f"parallel {k}: all solves failed. None will be put in the result." in errors
    assert sum(m.startswith("solve ") and "401" in m for m in errors) == 6


def test_parallel_partial_failure_is_reported(service, gen, caplog):
    base, client = service
    control.script(base, [BOOM])
    caplog.set_level(logging.DEBUG, logger="kestrum")
    (result,) = kestrum.parallel_solve(gen.scalar("Binary"), client, num_solves=3)
    assert result.num_solves == 2
    assert kestrum_messages(caplog, logging.ERROR) == [
        f"solve 0: RuntimeError: {BOOM_TEXT}", "parallel 0: 1 cases out of 3 tries failed"]


@pytest.mark.parametrize("concurrency, tasks, expected", [(2, 6, 2), (0, 5, 5)])
def test_parallel_concurrency_bounds_requests_in_flight(service, gen, concurrency, tasks, expected):
    base, client = service
    kestrum.set_num_threads(3)
    try:
        before = process_threads(settle=True)
        slow = {"method": "POST", "path": "/api/solve", "status": 200, "body": answer([1]), "delay": 0.4}
        control.script(base, [slow] * tasks)
        q = gen.scalar("Binary")
        results = kestrum.parallel_solve([q] * tasks, client, concurrency=concurrency)
        assert all(r is not None for r in results)
        in_flight = [r["in_flight"] for r in control.requests(base)]
        assert max(in_flight) == expected
        assert process_threads() == before  # the size set_num_threads gave, again
    finally:
        kestrum.set_num_threads(0)


def test_parallel_concurrency_is_capped_by_the_pool_limit(gen, tmp_path):
    """A huge concurrency (or task count) asks for no more workers than the pool allows."""
    client = kestrum.TarnwellClient(token="t", url="http://127.0.0.1:9")
    before = process_threads(settle=True)
    q = gen.scalar("Binary")
    results = kestrum.parallel_solve([q] * 3, client, dry_run=True, concurrency=2**31 - 1)
    assert len(results) == 3
    assert process_threads(settle=True) == before


def test_overlapping_parallel_solves_leave_the_pool_as_they_found_it(service, gen):
    """Calls from two threads overlap (their waits release the interpreter lock): the
    last one to leave restores the size the first one found."""
    base, client = service
    q = gen.scalar("Binary")
    slow = {"method": "POST", "path": "/api/solve", "status": 200, "body": answer([1]), "delay": 0.3}
    control.script(base, [slow] * 8)
    kestrum.set_num_threads(2)
    try:
        before = process_threads(settle=True)
        results, errors = [], []

        def run(tasks, concurrency):
            try:
                results.extend(kestrum.parallel_solve([q] * tasks, client, concurrency=concurrency))
            except BaseException as error:  # reported below
                errors.append(error)

        first = threading.Thread(target=run, args=(3, 3))
        first.start()
        time.sleep(0.1)
        run(5, 5)
        first.join()
        assert not errors and len(results) == 8 and all(r is not None for r in results)
        assert process_threads(settle=True) == before
    finally:
        kestrum.set_num_threads(0)


def slow_conversion(gen):
    """A model cheap to build whose conversion takes tens of milliseconds."""
    n = gen.array("Integer", 80, bounds=(0, 100))
    total = kestrum.sum(n)
    return total * total


@pytest.mark.parametrize("kind", ["task raises", "conversion fails"])
def test_parallel_failure_waits_for_every_task_and_restores_the_pool(service, gen, tmp_path, kind):
    base, client = service
    q = gen.array("Binary", 2)
    slow = {"method": "POST", "path": "/api/solve", "status": 200, "body": answer([1, 0]), "delay": 0.5}
    control.script(base, [slow])
    # The middle task, a dry run whose conversion takes a while, lets the slow task start
    # before the failure is seen.
    if kind == "task raises":
        # a dry run whose dump cannot be written raises in its pool task
        failing = make_client(base)
        failing.write_request_data = tmp_path / "missing" / "request.json"
        models, clients = [q[0], q[0] - q[1], slow_conversion(gen)], [failing, client, client]
        dry_run = [True, False, True]
    else:
        # the last model cannot be converted
        models, clients = [q[0] - q[1], slow_conversion(gen), kestrum.Model(q[0] * math.nan)], client
        dry_run = [False, True, True]
    kestrum.set_num_threads(2)
    try:
        before = process_threads(settle=True)
        start = time.monotonic()
        with pytest.raises((RuntimeError, ValueError)):
            kestrum.parallel_solve(models, clients, dry_run=dry_run, concurrency=4)
        assert time.monotonic() - start >= 0.45  # the slow request was waited for
        assert process_threads() == before
        assert [r["method"] for r in control.requests(base)] == ["GET", "POST"]
    finally:
        kestrum.set_num_threads(0)


def test_parallel_dry_run_and_trivial_tasks(service, gen, caplog):
    base, client = service
    q = gen.scalar("Binary")
    caplog.set_level(logging.DEBUG, logger="kestrum")
    dry, trivial, none = kestrum.parallel_solve([q, q - q + 1, q], client, dry_run=(True, False, False),
                                                num_solves=[2, 1, 0])
    assert dry.num_solves == 2 and len(dry) == 0
    assert trivial.num_solves == 1 and trivial.best.objective == 1.0
    assert none is None
    assert control.requests(base) == []
    assert kestrum_messages(caplog) == [TRIVIAL, "parallel 2: all solves failed. None will be put in the result."]


# ------------------------------------------------------------------ arguments


@pytest.fixture
def dry():
    """A client nothing is sent to: the calls below run dry or fail before any request."""
    return kestrum.TarnwellClient(url="http://127.0.0.1:9")


def test_model_argument_kinds(dry, gen):
    x = gen.array("Binary", 2)
    c = kestrum.equal_to(x[0] + x[1], 1)
    for model in [kestrum.Model(x[0]), x[0] + x[1], gen.matrix("Binary", 2), c, kestrum.ConstraintList([c, c])]:
        assert kestrum.solve(model, dry, dry_run=True).num_solves == 1
    constraint_only = kestrum.solve(c, dry, dry_run=True)
    assert str(constraint_only.intermediate.model).startswith("minimize:\n  0")
    assert len(kestrum.solve(kestrum.ConstraintList([c, c]), dry, dry_run=True).intermediate.model.constraints) == 2


SOLVE_REFUSALS = [
    (lambda m, c: kestrum.solve(m, c, True), TypeError, None),
    (lambda m, c: kestrum.solve(m, c, dry_run=1), TypeError, None),
    (lambda m, c: kestrum.solve(m, c, dry_run=np.bool_(True)), TypeError, None),
    (lambda m, c: kestrum.solve(m, c, dry_run=True, num_solves=2.0), TypeError, None),
    (lambda m, c: kestrum.solve(m, c, dry_run=True, filter_solution=1), TypeError, None),
    (lambda m, c: kestrum.solve(m, object(), dry_run=True), TypeError, None),
    (lambda m, c: kestrum.solve(m, "TarnwellClient", dry_run=True), TypeError, None),
    (lambda m, c: kestrum.solve(3, c, dry_run=True), TypeError, None),
    (lambda m, c: kestrum.solve(m, c, dry_run=True, num_solves=-1, integer_encoding_method="nope"), ValueError,
     "^num_solves must be greater than or equal to 0$"),
    (lambda m, c: kestrum.solve(m, c, num_solves=-1), ValueError, "^num_solves must be greater than or equal to 0$"),
    (lambda m, c: kestrum.solve(m, c, dry_run=True, embedding_method="nope", integer_encoding_method="nope"),
     ValueError, "^conversion from string nope to enum type EmbeddingMethod failed$"),
    (lambda m, c: kestrum.solve(m, c, dry_run=True, quadratization_method="nope"), ValueError,
     "^conversion from string nope to enum type QuadratizationMethod failed$"),
]


@pytest.mark.parametrize("call, error, message", SOLVE_REFUSALS, ids=range(len(SOLVE_REFUSALS)))
def test_solve_refusals(dry, gen, call, error, message):
    with pytest.raises(error, match=message):
        call(gen.scalar("Binary"), dry)


@pytest.mark.parametrize("kwargs", [
    dict(integer_encoding_method="unary", real_encoding_method="random8", quadratization_method="substitute"),
    dict(integer_encoding_method=3, embedding_method=kestrum.EmbeddingMethod.Clique),
    dict(embedding_timeout=10, chain_strength=2, substitution_multiplier=3),
    dict(embedding_timeout=datetime.timedelta(milliseconds=1500), embedding_method="PARALLEL"),
    dict(embedding_timeout=datetime.timedelta.max),
])
def test_solve_accepted_arguments(dry, gen, kwargs):
    model = kestrum.Model(gen.scalar("Integer", bounds=(0, 3)) * gen.scalar("Real", bounds=(0, 1)))
    assert kestrum.solve(model, dry, dry_run=True, **kwargs).num_solves == 1


PARALLEL_REFUSALS = [
    (dict(concurrency=-1, num_solves=[1, 2, 3]), ValueError, "^concurrency must be greater than or equal to 0$"),
    (dict(models=2, clients=3), ValueError, "^model and client must have the same length$"),
    (dict(models=0, clients=1), ValueError, "^model and client must have the same length$"),
    (dict(models=1, clients=0), ValueError, "^model and client must have the same length$"),
    (dict(models=0, clients=0), ValueError, "^at least one of model, client must be specified$"),
    (dict(models=2, num_solves=[1, 1, 1], filter_solution=[True] * 3), ValueError,
     "^num_solves must have the same length as that of the model or client$"),
    (dict(models=2, clients=3, integer_encoding_method=["Unary", "nope"]), ValueError,
     "^conversion from string nope to enum type IntegerEncodingMethod failed$"),
    (dict(models=2, num_solves=[1, -1]), ValueError, "^num_solves must be greater than or equal to 0$"),
    (dict(concurrency=[1]), TypeError, None),
    (dict(real_encoding_method="Random4"), TypeError, None),
    (dict(dry_run=[True, 1]), TypeError, None),
]


@pytest.mark.parametrize("kwargs, error, message", PARALLEL_REFUSALS, ids=range(len(PARALLEL_REFUSALS)))
def test_parallel_refusals(dry, gen, kwargs, error, message):
    q = gen.scalar("Binary")
    kwargs = dict(kwargs)
    models = [q] * kwargs.pop("models", 1)
    clients = [dry] * kwargs.pop("clients", 1)
    kwargs.setdefault("dry_run", True)
    threads = process_threads(settle=True)
    with pytest.raises(error, match=message):
        kestrum.parallel_solve(models, clients, **kwargs)
    assert process_threads() == threads


def test_parallel_broadcasting(dry, gen):
    x = gen.array("Binary", 2)
    c = kestrum.equal_to(x[0] + x[1], 1)
    one = kestrum.Model(x[0])
    results = kestrum.parallel_solve(
        (one, x[0] + x[1], kestrum.ConstraintList([c]), one), [dry], dry_run=True, num_solves=(1, 2, 3, 1),
        integer_encoding_method=["Unary", kestrum.IntegerEncodingMethod.Binary, "default", 3],
        embedding_timeout=[1.0, datetime.timedelta(seconds=2), 3, 4.0], filter_solution=[False],
    )
    assert [r.num_solves for r in results] == [1, 2, 3, 1]
    assert [r.filter_solution for r in results] == [False] * 4
    assert kestrum.parallel_solve([one], dry, dry_run=True)[0].num_solves == 1

    class Fresh(collections.abc.Sequence):
        """Makes a new Model at every access: only the call keeps them alive."""

        def __len__(self):
            return 2

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError(i)
            return kestrum.Model(x[0] + (i + 1) * x[1])

    results = kestrum.parallel_solve(Fresh(), dry, dry_run=True, num_solves=range(1, 3))
    assert [r.num_solves for r in results] == [1, 2]
    assert [str(r.intermediate.model.objective) for r in results] == ["q_0 + q_1", "q_0 + 2 q_1"]
    assert kestrum.parallel_solve(c, dry, dry_run=True)[0].num_solves == 1  # a ConstraintList-like: one model


# ------------------------------------------------------------------ pool hand-over


def test_parallel_work_from_a_pool_worker_runs_inline():
    # On the only worker of a pool a hand-over would wait for itself: it runs inline.
    assert kt.parallel_for_threads(20, 4, True, 1) == (1, True)
    assert kt.parallel_for_threads(20, 4, True, 4) == (1, True)
    count, caller_only = kt.parallel_for_threads(40, 3, False, 4)
    assert count > 1 and not caller_only
    here, there = kt.parallel_helpers_on_worker(1000, 1000)
    assert here > 0 and there == 0
    kt.set_num_threads(0)


@pytest.mark.parametrize(
    "case, count, helpers, fail_at, join, on_worker",
    [
        ("helpers work while the caller does", 40, 3, -1, True, False),
        ("the caller runs what is left", 400, 1, -1, True, False),
        ("an error comes at the join", 40, 3, 5, True, False),
        ("dropped unjoined, it still ends", 40, 3, -1, False, False),
        ("on a worker it runs whole in the join", 20, 3, -1, True, True),
        ("nothing to run", 0, 3, -1, True, False),
    ],
)
def test_parallel_run_overlaps_the_callers_work(case, count, helpers, fail_at, join, on_worker):
    before, times, error = kt.parallel_run(count, helpers, 100, fail_at, join, on_worker, 4)
    kt.set_num_threads(0)
    if fail_at >= 0:
        assert error == f"item {fail_at}"
        assert all(t <= 1 for t in times) and times[fail_at] == 0
        return
    assert error == "" and times == [1] * count
    if on_worker or count == 0:
        assert before == 0  # nothing ran before the join: no helper was asked for
    elif case == "the caller runs what is left":
        assert 0 < before < count
    else:
        assert before > 0


# ------------------------------------------------------------------ decoding


def decode(model, mapping, lists, num_variables, prepared, caught):
    start = len(caught)
    decoded = kt.decode_lists(model, mapping, lists, num_variables, prepared)
    return decoded, [str(w.message) for w in caught[start:]]


def same_value(a, b):
    return a == b or (math.isnan(a) and math.isnan(b))


def assert_same_solutions(fast, plain):
    """Bit for bit, NaN matching NaN."""
    assert len(fast) == len(plain)
    for (fast_values, fast_objective, fast_feasible), (values, objective, feasible) in zip(fast, plain):
        assert len(fast_values) == len(values) and all(map(same_value, fast_values, values))
        assert same_value(fast_objective, objective) and fast_feasible == feasible


@pytest.mark.parametrize("seed", range(4))
def test_prepared_decoder_agrees_with_the_plain_one(gen, caught, seed):
    rng = np.random.default_rng(seed)
    x = gen.array("Binary", 3)
    n = gen.scalar("Integer", bounds=(-2, 3))
    s = gen.scalar("Ising")
    r = gen.scalar("Real", bounds=(-1, 1))
    objective = 1.5 * x[0] * n - x[1] * s + 0.25 * r * x[2] + n * n - 3
    constraints = [kestrum.equal_to(x[0] + x[1] + x[2], 1), kestrum.less_equal(n + r, 2),
                   kestrum.greater_equal(2 * s + x[0], -1)]
    model = kestrum.Model(objective, kestrum.ConstraintList(constraints))
    count = len(model.get_variables())
    inter, mapping = model.to_intermediate_model(kestrum.TarnwellClient().acceptable_degrees,
                                                 real_encoding_method="Random4")
    width = len(inter.get_variables(True))
    lists = rng.integers(0, 2, size=(30, width)).astype(float).tolist()
    lists[0][0] = math.nan  # a missing value
    lists[1][1] = 0.5       # out of its domain: warnings
    lists[2] = lists[2][:1]  # a short list
    fast, fast_warnings = decode(model, mapping, lists, count, True, caught)
    plain, plain_warnings = decode(model, mapping, lists, count, False, caught)
    assert fast_warnings == plain_warnings and plain_warnings
    assert_same_solutions(fast, plain)


def test_prepared_decoder_agrees_on_a_matrix(gen, caught):
    m = gen.matrix("Binary", 3)
    m.quadratic[:, :] = [[1, 2, 0], [-1, 0, 3], [0.5, 0, -2]]
    m.linear[:] = [0.5, -1, 2]
    x = m.variable_array
    model = m + kestrum.equal_to(x[0] + x[2], 1)
    inter, mapping = model.to_intermediate_model(kestrum.TarnwellClient().acceptable_degrees)
    lists = [list(v) for v in itertools.product([0.0, 1.0, math.nan], repeat=3)]
    fast, fast_warnings = decode(model, mapping, lists, 3, True, caught)
    plain, plain_warnings = decode(model, mapping, lists, 3, False, caught)
    assert_same_solutions(fast, plain)
    assert fast_warnings == plain_warnings
    values, objective, _ = plain[lists.index([1.0, 0.0, 1.0])]
    assert objective == 1 + 0 + 0.5 - 2 + 0.5 + 2  # both triangles and the linear part
    with pytest.raises(ValueError, match="^list size must not be less than number of variables$"):
        kt.decode_lists(model, mapping, lists[:1], 2, True)


def test_prepared_decoder_agrees_on_binary_variables_only(gen, caught):
    # Every variable Binary on both sides: values checked and copied in one pass unless one
    # is missing or out of its domain.
    x = gen.array("Binary", 6)
    objective = kestrum.sum(x[i] * x[(i + 1) % 6] * (i - 2.5) for i in range(6)) + 0.5 * x[0] - 1
    model = kestrum.Model(objective, kestrum.ConstraintList([kestrum.less_equal(x[0] + x[3] + x[5], 1)]))
    inter, mapping = model.to_intermediate_model(kestrum.TarnwellClient().acceptable_degrees)
    rng = np.random.default_rng(0)
    lists = rng.integers(0, 2, size=(23, 6)).astype(float).tolist()  # not a whole number of lanes
    lists[5][2] = math.nan
    lists[9][4] = 0.5
    lists[10][1] = -0.0
    lists[13] = lists[13][:4]
    fast, fast_warnings = decode(model, mapping, lists, 6, True, caught)
    plain, plain_warnings = decode(model, mapping, lists, 6, False, caught)
    assert_same_solutions(fast, plain)
    assert fast_warnings == plain_warnings and plain_warnings
    assert math.copysign(1.0, fast[10][0][1]) == math.copysign(1.0, plain[10][0][1])


TOLERANCE_CASES = [
    # op index (EQ LE GE LT GT BW), lower, right, feasible at left side 1
    (3, 0, 1 + 5e-11, False),
    (3, 0, 1 + 2e-10, True),
    (1, 0, 1 - 5e-11, True),
    (1, 0, 1 - 2e-10, False),
    (4, 0, 1 - 5e-11, False),
    (2, 0, 1 + 5e-11, True),
    (0, 0, 1 + 5e-11, True),
    (5, 1 + 5e-11, 1 + 1e-9, True),
    (5, 1 + 2e-10, 2, False),
]


@pytest.mark.parametrize("op, lower, right, expected", TOLERANCE_CASES)
def test_feasibility_tolerance(gen, caught, op, lower, right, expected):
    x = gen.array("Binary", 2)
    base = kestrum.Model(x[0] + x[1])
    _, mapping = base.to_intermediate_model(kestrum.TarnwellClient().acceptable_degrees)
    constraint = kt.make_constraint(x[0] + 0 * x[1], op, lower, right, 0)
    model = kestrum.Model(x[0] + x[1], constraint)
    for prepared in (True, False):
        ((_, _, feasible),) = kt.decode_lists(model, mapping, [[1.0, 0.0]], 2, prepared)
        assert feasible == expected


def test_unmapped_variables_stay_without_value(gen):
    x = gen.array("Binary", 3)
    base = kestrum.Model(x[0] + x[1])
    _, mapping = base.to_intermediate_model(kestrum.TarnwellClient().acceptable_degrees)
    model = kestrum.Model(x[0] + x[1] + 2 * x[2] + 1)  # x[2] takes its default 0
    for prepared in (True, False):
        ((values, objective, feasible),) = kt.decode_lists(model, mapping, [[1.0, 1.0]], 3, prepared)
        assert values[:2] == [1.0, 1.0] and math.isnan(values[2])
        assert objective == 3.0 and feasible
        ((values, _, _),) = kt.decode_lists(model, mapping, [[1.0, 1.0]], 0, prepared)
        assert values == []


def test_parallel_decoding_delivers_its_warnings(gen, caught):
    x = gen.array("Binary", 40)
    model = kestrum.Model(kestrum.sum(x))
    _, mapping = model.to_intermediate_model(kestrum.TarnwellClient().acceptable_degrees)
    rows = np.zeros((3000, 40))
    # Out of its domain in the last rows only, which pool workers are likely to decode:
    # one warning from the mapping, one from the objective.
    rows[-50:, 0] = 2.0
    seconds, objectives, feasible = kt.decode_rows(model, mapping, rows, 40)
    assert objectives == [0.0] * 2950 + [2.0] * 50 and all(feasible)
    assert kt.backlog_sizes() == (0, 0)
    messages = [str(w.message) for w in caught]
    assert len(messages) == 100 and set(messages) == {"Substituting variable q_0 with 2 is out of bounds."}


def test_decoding_warnings_come_in_solution_order_on_any_pool(gen):
    # Rows spread over every chunk warn with their own value; on a pool the later rows often
    # finished first. With warnings as errors, the first row's warning is the one raised.
    x = gen.array("Binary", 40)
    model = kestrum.Model(kestrum.sum(x))
    _, mapping = model.to_intermediate_model(kestrum.TarnwellClient().acceptable_degrees)
    rows = np.zeros((6000, 40))
    rows[::-97, 0] = 2.0 + np.arange(len(rows[::-97]))  # each warning names its row
    first = f"Substituting variable q_0 with {rows[rows[:, 0] > 0][0, 0]:g} is out of bounds."
    heard = []
    try:
        for threads in (1, 8):
            kestrum.set_num_threads(threads)
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                kt.decode_rows(model, mapping, rows, 40)
            heard.append([str(w.message) for w in caught])
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                with pytest.raises(Warning) as raised:
                    kt.decode_rows(model, mapping, rows, 40)
            assert str(raised.value) == first
            assert kt.backlog_sizes() == (0, 0)
    finally:
        kestrum.set_num_threads(0)
    assert heard[0] == heard[1] and len(heard[0]) == 2 * 62 and heard[0][:2] == [first] * 2


def test_decoding_costs_what_the_model_reads_not_what_the_generator_holds(service):
    # 2,000 answers of a 9-variable model (an Integer among them) whose generator holds 10^6 other
    # variables first: spread over the whole table, the answers took about 0.9 s more.
    base, _ = service
    client = make_client(base, outputs=2000)
    rows = np.random.default_rng(3).integers(0, 2, size=(2000, 20))
    found = []
    for unused in (0, 1_000_000):
        gen = kestrum.VariableGenerator()
        if unused:
            gen.array("Binary", unused)
        x = gen.array("Binary", 8)
        k = gen.scalar("Integer", bounds=(0, 7))
        c = kestrum.less_equal(x[0] + x[1] + k, 4)
        model = kestrum.Model(kestrum.einsum("i,i->", x, x) - 2 * x[2] * x[3] + k, kestrum.ConstraintList([c]))
        width = len(model.to_intermediate_model(client.acceptable_degrees)[0].get_variables(True))
        body = answer(*rows[:, :width].tolist())
        control.script(base, [{"method": "POST", "path": "/api/solve", "status": 200, "body": body}])
        start = time.perf_counter()
        result = kestrum.solve(model, client, filter_solution=False, sort_solution=False)
        seconds = time.perf_counter() - start
        found.append(([(values_of(s, [*x, k]), s.objective, s.feasible) for s in result.solutions], seconds))
    assert len(found[0][0]) == 2000 and found[1][0] == found[0][0]
    assert found[1][1] < found[0][1] + 0.25
