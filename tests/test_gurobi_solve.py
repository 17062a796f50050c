"""Models through GurobiClient and kestrum.solve: what reaches the library (the fake
library's record), the optimum (our own enumeration and gurobipy as oracles), the
model files read back by gurobipy, the result records, the library's location and
the real library's licence refusal, Ctrl+C and tuning."""

import datetime
import itertools
import json
import logging
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import kestrum
from tests.fakes.gurobi import FAKE, FAKE_WITHOUT_TUNE, ROOT, calls, client, needs_fake  # noqa: F401 (fixtures)
from tests.interrupt import python_sigint

pytestmark = needs_fake


def gurobipy_library():
    gp = pytest.importorskip("gurobipy")
    found = sorted((pathlib.Path(gp.__file__).parent / ".libs").glob("libgurobi*.so"))
    if not found:
        pytest.skip("gurobipy's wheel carries no library here")
    return found[0]


# ------------------------------------------------------------------ what the model becomes

def test_constraints_and_objective_reach_the_library(client, calls, gen):
    x, y = gen.array("Binary", 2)
    n = gen.scalar("Integer", bounds=(-3, 4))
    r = gen.scalar("Real")
    constraints = kestrum.ConstraintList([
        kestrum.less_equal(2 * x + 3, 10),
        kestrum.Constraint(x + y + 2, bounds=(1, 4), penalty=x),
        kestrum.greater_equal(x * n + r - 1, -2),
        kestrum.equal_to(2 * y, 2),
    ])
    client.solve(3 + 2 * x + 4 * x * y - r, constraints, dry_run=True)
    assert calls("GRBaddvars") == [{
        "call": "GRBaddvars", "numvars": 4, "numnz": 0, "obj_null": True, "names_null": True,
        "lb": [-1e300, -1e300, -3, -1e300], "ub": [1e300, 1e300, 4, 1e300], "vtype": ["B", "B", "I", "C"]}]
    linear = [(c["ind"], c["val"], c["sense"], c["rhs"], c["name"]) for c in calls("GRBaddconstr")]
    assert linear == [([0], [2], "<", 7, ""), ([0, 1], [1, 1], "<", 2, ""), ([0, 1], [1, 1], ">", -1, ""),
                      ([1], [2], "=", 2, "")]
    [quadratic] = calls("GRBaddqconstr")
    assert (quadratic["lind"], quadratic["qrow"], quadratic["qcol"], quadratic["qval"], quadratic["sense"],
            quadratic["rhs"]) == ([3], [0], [2], [1], ">", -1)
    set_terms = [(c["name"], c.get("element"), c["value"]) for c in calls() if c["call"].startswith("GRBsetdblattr")]
    assert sorted(set_terms, key=repr) == [("Obj", 0, 2), ("Obj", 3, -1), ("ObjCon", None, 3)]
    assert [(c["qrow"], c["qcol"], c["qval"]) for c in calls("GRBaddqpterms")] == [([0], [1], [4])]
    # The model is built after the parameters and released with its environment.
    order = [c["call"] for c in calls()]
    assert order.index("GRBsetintparam") < order.index("GRBaddvars") < order.index("GRBaddconstr")
    assert order[-2:] == ["GRBfreemodel", "GRBfreeenv"]
    assert "GRBoptimize" not in order


@pytest.mark.parametrize("version, senses", [
    ("9.5.0", ["="]), ("10.0.1", ["="]), ("11.0.0", ["="]), ("9.1.2", ["<", ">"]), ("8.1.1", ["<", ">"]),
])
def test_quadratic_equality_by_library_version(client, calls, gen, monkeypatch, version, senses):
    monkeypatch.setenv("FAKE_GUROBI_VERSION", version)
    x, y = gen.array("Binary", 2)
    client.solve(x + y, kestrum.equal_to(x * y, 1), dry_run=True)
    assert [(c["sense"], c["rhs"]) for c in calls("GRBaddqconstr")] == [(s, 1) for s in senses]
    assert client.version == version


def test_variables_up_to_the_largest_used(client, calls, gen):
    v = gen.array("Integer", 10, bounds=(0, 9))
    client.solve(2 * v[7], dry_run=True)
    [added] = calls("GRBaddvars")
    assert added["numvars"] == 8 and added["vtype"] == ["I"] * 8
    # A constant objective adds no variables; the driver's road adds every variable of the converted model.
    client.solve(kestrum.Poly(3.0), dry_run=True)
    assert [c["numvars"] for c in calls("GRBaddvars")] == [8]
    assert calls("GRBsetdblattr")[-1]["value"] == 3
    kestrum.solve(kestrum.Model(2 * v[7]), client, dry_run=True)
    assert [c["numvars"] for c in calls("GRBaddvars")] == [8, 1]  # the converted model has one variable


@pytest.mark.parametrize("make, message", [
    (lambda g: g.scalar("Binary") * g.scalar("Binary") * g.scalar("Binary"),
     "the degree of the objective polynomial is too high to solve"),
    (lambda g: 2 * g.scalar("Ising"), "the degree of the objective polynomial is too high to solve"),
    (lambda g: g.matrix("Ising", 2), "the degree of the penalty polynomial is too high to solve"),
])
def test_objective_checks_come_before_the_library(client, calls, gen, make, message):
    objective = make(gen)
    for run in [lambda: client.solve(objective), lambda: client.solve(objective, dry_run=True),
                lambda: client.tune(objective)]:
        with pytest.raises(ValueError) as error:
            run()
        assert str(error.value) == message
    assert not calls("GRBloadenv")


def test_constraint_penalties_and_their_checks(client, calls, gen):
    x = gen.array("Binary", 3)
    s = gen.scalar("Ising")
    cubic = kestrum.equal_to(x[0] * x[1] * x[2], 1)
    with pytest.raises(ValueError, match="^the degree of the penalty polynomial is too high to solve$"):
        client.solve(x[0] + x[1], cubic, dry_run=True)
    with pytest.raises(ValueError, match="^the degree of the objective polynomial is too high to solve$"):
        client.solve(gen.matrix("Ising", 2), kestrum.equal_to(x[0] + x[1], 1))
    other = kestrum.VariableGenerator().scalar("Binary")
    with pytest.raises(ValueError, match="different variable allocator"):
        client.solve(x[0], kestrum.equal_to(other, 1), dry_run=True)
    with pytest.raises(ValueError, match="^the degree of the penalty polynomial is too high to solve$"):
        client.solve(x[0], kestrum.less_equal(s + x[1], 1), dry_run=True)


# ------------------------------------------------------------------ the optimum, against two oracles

def mixed_model(gen):
    """Binary, Integer and Real variables, linear and quadratic constraints; the optimum of the
    real variable lies on the fake's grid of halves. Returns (variables, model parts as functions)."""
    x0, x1 = gen.array("Binary", 2)
    n = gen.scalar("Integer", bounds=(-2, 2))
    r = gen.scalar("Real", bounds=(-1, 1.5))
    variables = [x0, x1, n, r]
    types = ["B", "B", "I", "C"]
    bounds = [(0, 1), (0, 1), (-2, 2), (-1, 1.5)]

    def objective(v):
        x0, x1, n, r = v
        return 3 * x0 - 2 * x1 + n * n - 2 * n + 1 + x0 * n + r * r - r + 2 * r * x1 + 0.25

    constraints = [
        (lambda v: v[0] + v[1] + v[2], "<=", 2),
        (lambda v: v[0] * v[2] + v[3], ">=", -1),
        (lambda v: v[1] * v[2], "==", 0),
        (lambda v: v[0] + v[1], ">=", 1),
    ]
    return variables, types, bounds, objective, constraints


FACTORY = {"<=": kestrum.less_equal, ">=": kestrum.greater_equal, "==": kestrum.equal_to}
HOLDS = {"<=": lambda a, b: a <= b + 1e-9, ">=": lambda a, b: a >= b - 1e-9, "==": lambda a, b: abs(a - b) <= 1e-9}


def kestrum_model(gen):
    variables, types, bounds, objective, constraints = mixed_model(gen)
    made = kestrum.ConstraintList([FACTORY[op](left(variables), right) for left, op, right in constraints])
    return variables, objective(variables), made, (types, bounds, objective, constraints)


def enumerate_best(types, bounds, objective, constraints):
    domains = [np.arange(lo, hi + 1e-9, 1.0 if t != "C" else 0.5) for t, (lo, hi) in zip(types, bounds)]
    best = None
    for values in itertools.product(*domains):
        if all(HOLDS[op](left(values), right) for left, op, right in constraints):
            if best is None or objective(values) < best[0] - 1e-12:
                best = (objective(values), values)
    return best


def gurobipy_model(gp, env, types, bounds, objective, constraints):
    model = gp.Model(env=env)
    v = [model.addVar(lb=lo, ub=hi, vtype=t) for t, (lo, hi) in zip(types, bounds)]
    model.setObjective(objective(v))
    for left, op, right in constraints:
        expression = left(v)
        sense = {"<=": "<", ">=": ">", "==": "="}[op]
        if isinstance(expression, gp.QuadExpr):
            model.addQConstr(expression, sense, right)
        else:
            model.addLConstr(expression, sense, right)
    model.update()
    return model


@pytest.fixture
def gp_env():
    gp = pytest.importorskip("gurobipy")
    env = gp.Env(params={"OutputFlag": 0})
    yield gp, env
    env.dispose()


def test_solve_finds_the_optimum_of_both_oracles(client, calls, gen, gp_env):
    gp, env = gp_env
    variables, objective, constraints, spec = kestrum_model(gen)
    expected, expected_values = enumerate_best(*spec)
    reference = gurobipy_model(gp, env, *spec)
    reference.optimize()
    assert reference.ObjVal == pytest.approx(expected, abs=1e-6)

    result = kestrum.solve(kestrum.Model(objective, constraints), client, num_solves=2)
    assert result.best.objective == pytest.approx(expected, abs=1e-9)
    assert result.best.feasible
    assert [result.best.values[v] for v in variables] == pytest.approx(list(expected_values))
    assert len(result.split) == 2
    record = result.split[0].client_result
    assert isinstance(record, kestrum.GurobiClient.Result) and record.status.name == "Optimal"
    assert record.obj_val == pytest.approx(expected)
    assert len(calls("GRBoptimize")) == 2

    direct = client.solve(objective, constraints)
    assert direct.obj_val == pytest.approx(reference.ObjVal, abs=1e-6)
    assert list(direct.x) == pytest.approx(list(expected_values))
    assert direct.var_names == ["C0", "C1", "C2", "C3"]


def canonical(model, gp):
    """The model as plain data: variables, objective terms and constraints, keyed by column."""
    names = [v.VarName for v in model.getVars()]
    fixed = {i for i, name in enumerate(names) if name == "Constant"}

    def terms(expression):
        out = {}
        quadratic = expression if isinstance(expression, gp.QuadExpr) else None
        linear = expression.getLinExpr() if quadratic is not None else expression
        for k in range(linear.size()):
            i = linear.getVar(k).index
            key = () if i in fixed else (i,)
            out[key] = out.get(key, 0.0) + linear.getCoeff(k)
        out[()] = out.get((), 0.0) + linear.getConstant()
        if quadratic is not None:
            for k in range(quadratic.size()):
                key = tuple(sorted((quadratic.getVar1(k).index, quadratic.getVar2(k).index)))
                out[key] = out.get(key, 0.0) + quadratic.getCoeff(k)
        return {k: round(c, 12) for k, c in out.items() if c != 0}

    variables = [(v.VType, v.LB, v.UB) for i, v in enumerate(model.getVars()) if i not in fixed]
    rows = [(terms(model.getRow(c)), c.Sense, c.RHS) for c in model.getConstrs()]
    rows += [(terms(model.getQCRow(c)), c.QCSense, c.QCRHS) for c in model.getQConstrs()]
    return variables, terms(model.getObjective()), sorted(rows, key=repr)


def test_model_file_reads_back_as_the_same_model(client, gen, gp_env, tmp_path):
    gp, env = gp_env
    _, objective, constraints, spec = kestrum_model(gen)
    path = tmp_path / "model.lp"
    client.write_request_data = str(path)
    client.solve(objective, constraints, dry_run=True)
    written = gp.read(str(path), env=env)
    assert canonical(written, gp) == canonical(gurobipy_model(gp, env, *spec), gp)
    # The solution file is written after the optimisation.
    client.write_response_data = str(tmp_path / "answer.sol")
    result = client.solve(objective, constraints)
    lines = (tmp_path / "answer.sol").read_text().splitlines()
    assert lines[0] == f"# Objective value = {result.obj_val:.17g}"
    assert [float(line.split()[1]) for line in lines[1:]] == list(result.x)


def test_driver_dry_run_and_trivial_models(client, calls, gen, tmp_path, caplog):
    _, objective, constraints, _ = kestrum_model(gen)
    client.write_request_data = str(tmp_path / "m.lp")
    result = kestrum.solve(kestrum.Model(objective, constraints), client, num_solves=2, dry_run=True)
    assert result is None or len(result.solutions) == 0
    assert len(calls("GRBwrite")) == 2 and not calls("GRBoptimize")
    assert (tmp_path / "m.lp").exists()
    client.write_request_data = ""
    client.solve(objective, constraints, dry_run=True)
    assert len(calls("GRBwrite")) == 2
    with caplog.at_level(logging.WARNING, logger="kestrum"):
        trivial = kestrum.solve(kestrum.Model(kestrum.Poly(2.0)), client, num_solves=3)
    assert len(calls("GRBoptimize")) == 0
    assert [s.client_result for s in trivial.split] == [None, None, None]
    assert sum("The given model is trivial" in r.getMessage() for r in caplog.records) == 3


def test_failed_optimisation_reaches_the_caller(client, calls, gen, monkeypatch):
    x = gen.array("Binary", 2)
    monkeypatch.setenv("FAKE_GUROBI_FAIL", "GRBoptimize:*:10001")
    message = "failed to call Gurobi C API GRBoptimize(model_.get()):10001: fake: optimisation failed"
    with pytest.raises(RuntimeError) as error:
        client.solve(x[0] - x[1])
    assert str(error.value) == message
    with pytest.raises(RuntimeError) as error:
        kestrum.solve(kestrum.Model(x[0] - x[1]), client)
    assert str(error.value) == message
    # Every model and environment was released on the way out.
    assert len(calls("GRBfreemodel")) == len(calls("GRBnewmodel")) == 2
    assert len(calls("GRBfreeenv")) == 2


def test_one_failed_solve_of_several_is_logged_and_skipped(client, calls, gen, monkeypatch, caplog):
    x = gen.array("Binary", 2)
    monkeypatch.setenv("FAKE_GUROBI_FAIL", "GRBoptimize:*:10001@2")
    with caplog.at_level(logging.ERROR, logger="kestrum"):
        result = kestrum.solve(kestrum.Model(x[0] - x[1]), client, num_solves=3)
    assert len(result.split) == 2 and result.best.objective == -1
    assert [r.getMessage() for r in caplog.records if "RuntimeError" in r.getMessage()] == [
        "solve 1: RuntimeError: failed to call Gurobi C API GRBoptimize(model_.get()):10001: fake: optimisation failed"]


def test_more_solutions_than_the_pool_holds_is_a_bad_answer(client, calls, gen, monkeypatch, caplog):
    """A library reporting more pool solutions than PoolSolutions allows: that solve fails alone,
    before its pool is read; without a stated pool size the count is read as given."""
    x = gen.array("Binary", 2)
    client.parameters.pool_solutions = 2
    monkeypatch.setenv("FAKE_GUROBI_SOLCOUNT", "2000000000@2")
    with caplog.at_level(logging.ERROR, logger="kestrum"):
        result = kestrum.solve(kestrum.Model(x[0] - x[1]), client, num_solves=3)
    assert len(result.split) == 2 and result.best.objective == -1
    assert [r.getMessage() for r in caplog.records if "RuntimeError" in r.getMessage()] == [
        "solve 1: RuntimeError: the result holds 2000000000 solutions, more than the 2 the request asked for"]
    with pytest.raises(RuntimeError, match="more than the 2 the request asked for"):
        monkeypatch.setenv("FAKE_GUROBI_SOLCOUNT", "3")
        client.solve(x[0] - x[1])
    client.parameters.pool_solutions = None
    assert client.solve(x[0] - x[1]).sol_count == 3


# ------------------------------------------------------------------ the result record

def test_result_record_and_time_stamps(client, calls, gen, monkeypatch):
    x = gen.array("Binary", 3)
    # The phases report 10, 12, 9, 9, 8 (and a message-phase call) before the search, whose
    # values (100 and more) improve on none of them.
    monkeypatch.setenv("FAKE_GUROBI_PROGRESS", "3:10,2:12,5:9,7:9,4:8,6:1")
    result = client.solve(100 + x[0] + 2 * x[1] - 3 * x[2])
    assert [v for v, _ in result.time_stamps] == [10, 9, 8]
    times = [t for _, t in result.time_stamps]
    assert all(isinstance(t, datetime.timedelta) for t in times) and times == sorted(times)
    assert result.status == kestrum.GurobiClient.Result.OptimizationStatusCode.Optimal
    assert isinstance(result.runtime, datetime.timedelta)
    assert result.obj_val == 97 and result.sol_count == 8 and result.bar_iter_count == 0
    assert result.farkas_proof is None
    assert list(result.pool_obj_val) == sorted(result.pool_obj_val) and len(result.xn) == 8
    assert list(result.xn[0]) == list(result.x) == [0, 0, 1]
    with pytest.raises(ValueError):
        result.x[0] = 5
    assert result.x is not result.x and np.shares_memory(result.x, result.x)
    text = json.loads(str(result))
    assert list(text) == ["status", "runtime", "x", "obj_val", "obj_bound", "obj_bound_c", "mip_gap", "int_vio",
                          "bound_vio", "constr_vio", "iter_count", "bar_iter_count", "node_count", "sol_count",
                          "pool_obj_bound", "pool_obj_val", "xn", "var_names"]
    assert text["status"] == "Optimal" and text["sol_count"] == 8 and '"iter_count":0.0' in str(result)
    assert repr(result) == f"GurobiClient.Result({result})"
    # Reading stops at the tolerated codes only, and the pool is read solution by solution.
    numbers = [c["value"] for c in calls("GRBsetintparam") if c["name"] == "SolutionNumber"]
    assert numbers == list(range(8))


@pytest.mark.parametrize("setting, check", [
    ({"FAKE_GUROBI_MISSING": "X"}, lambda r: r.x is None and r.xn is not None and r.obj_val == -3),
    ({"FAKE_GUROBI_MISSING": "PoolObjVal@1"}, lambda r: r.pool_obj_val is None and len(r.xn) == r.sol_count),
    ({"FAKE_GUROBI_MISSING": "SolCount"},
     lambda r: r.sol_count is None and r.pool_obj_bound is None and r.pool_obj_val is None and r.xn is None),
    ({"FAKE_GUROBI_STATUS": "18"}, lambda r: r.status.name == "Unknown"),
    ({"FAKE_GUROBI_STATUS": "-1"}, lambda r: r.status.name == "Unknown"),
])
def test_result_attributes_the_library_does_not_give(client, gen, monkeypatch, caplog, setting, check):
    for name, value in setting.items():
        monkeypatch.setenv(name, value)
    x = gen.array("Binary", 2)
    with caplog.at_level(logging.DEBUG, logger="kestrum"):
        result = client.solve(x[0] - 3 * x[1])
    assert check(result)
    if "FAKE_GUROBI_MISSING" in setting:
        assert any(r.getMessage().startswith("failed to query model attribute") for r in caplog.records)


def test_infeasible_model_and_refused_attribute(client, gen, monkeypatch):
    x = gen.array("Binary", 2)
    # Each constraint alone can hold; together they cannot.
    infeasible = kestrum.ConstraintList([kestrum.equal_to(x[0] + x[1], 1), kestrum.equal_to(x[0] - x[1], 0)])
    result = client.solve(x[0], infeasible)
    assert result.status.name == "Infeasible"
    assert (result.obj_val, result.x, result.sol_count) == (None, None, 0)
    assert list(result.pool_obj_val) == [] and result.xn == []
    text = json.loads(str(result))
    assert text["pool_obj_val"] == [] and text["xn"] == [] and "obj_val" not in text and "x" not in text
    assert len(kestrum.solve(kestrum.Model(x[0], infeasible), client)) == 0
    monkeypatch.setenv("FAKE_GUROBI_FAIL", "GRBgetdblattr:MIPGap:10001")
    with pytest.raises(RuntimeError, match=r'GRBgetdblattr\(model_.get\(\), "MIPGap", &value\):10001'):
        client.solve(x[0] - x[1])


# ------------------------------------------------------------------ finding and loading the library

def library_home(tmp_path, name):
    home = tmp_path / "gurobi_home"
    (home / "lib").mkdir(parents=True)
    shutil.copy(FAKE, home / "lib" / name)
    return home


def loads(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "kestrum"]


def test_search_follows_gurobi_home_then_the_default_folders(calls, tmp_path, monkeypatch, caplog):
    home = library_home(tmp_path, "libgurobi90.so")
    monkeypatch.setenv("GUROBI_HOME", str(home) + "/")
    with caplog.at_level(logging.DEBUG, logger="kestrum"):
        assert kestrum.GurobiClient().version == "10.0.3"
    tried = [f"failed to load library: {home}/lib/libgurobi{v}.so" for v in (100, 95, 91)]
    assert loads(caplog) == tried + [f"Gurobi library loaded: {home}/lib/libgurobi90.so"]

    caplog.clear()
    monkeypatch.delenv("GUROBI_HOME")
    client = kestrum.GurobiClient()
    with caplog.at_level(logging.DEBUG, logger="kestrum"):
        with pytest.raises(RuntimeError, match="^library is not loaded$"):
            client.version
    messages = loads(caplog)
    assert messages[0] == "failed to load library: /opt/gurobi1002/linux64/lib/libgurobi100.so"
    assert messages[-2:] == ["failed to load library: /opt/gurobi750/linux64/lib/libgurobi75.so",
                             "Gurobi library not found"]
    assert len(messages) == 21
    with pytest.raises(RuntimeError, match="^could not find the Gurobi library$"):
        client.solve(kestrum.Poly(1.0))


def test_user_path_is_loaded_as_given(calls, tmp_path, monkeypatch, caplog):
    home = library_home(tmp_path, "libgurobi100.so")
    monkeypatch.setenv("GUROBI_HOME", str(home))
    client = kestrum.GurobiClient(str(FAKE) + "/")
    with caplog.at_level(logging.DEBUG, logger="kestrum"):
        assert client.version == "10.0.3"
    assert loads(caplog) == [f"Gurobi library loaded: {FAKE}"]
    # A folder does not load: the warning, then the default search.
    caplog.clear()
    client.library_path = str(tmp_path)
    with caplog.at_level(logging.DEBUG, logger="kestrum"):
        assert client.version == "10.0.3"
    assert loads(caplog) == [
        f"failed to load library: {tmp_path}",
        f"could not find the Gurobi library in the specified path: {tmp_path}. Trying to find the library in "
        "default paths",
        f"Gurobi library loaded: {home}/lib/libgurobi100.so"]
    # The library stays loaded until library_path is written again.
    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger="kestrum"):
        client.version
        assert loads(caplog) == []
        client.library_path = None
        client.version
    assert loads(caplog) == [f"Gurobi library loaded: {home}/lib/libgurobi100.so"]


def test_bare_file_name_is_not_looked_up_by_the_loader(calls, tmp_path, monkeypatch, caplog):
    monkeypatch.delenv("GUROBI_HOME", raising=False)
    monkeypatch.chdir(tmp_path)
    # A library of the system folders is not found by its bare name: only the working folder counts.
    client = kestrum.GurobiClient("libm.so.6")
    with caplog.at_level(logging.DEBUG, logger="kestrum"):
        with pytest.raises(RuntimeError, match="^library is not loaded$"):
            client.version
    assert loads(caplog)[:2] == [
        "failed to load library: ./libm.so.6",
        "could not find the Gurobi library in the specified path: libm.so.6. Trying to find the library in "
        "default paths"]
    shutil.copy(FAKE, tmp_path / "libgurobi_here.so")
    assert kestrum.GurobiClient("libgurobi_here.so").version == "10.0.3"


def test_missing_function_fails_only_where_needed(calls, gen):
    client = kestrum.GurobiClient(str(FAKE_WITHOUT_TUNE))
    x = gen.array("Binary", 2)
    assert client.solve(x[0] - x[1]).obj_val == -1
    for _ in range(2):
        with pytest.raises(RuntimeError) as error:
            client.tune(x[0] - x[1])
        assert str(error.value) == f"could not find dynamic loading function GRBtunemodel in {FAKE_WITHOUT_TUNE}"


def test_real_library_is_found_and_its_licence_refusal_reaches_the_user(tmp_path, monkeypatch, gen):
    real = gurobipy_library()
    home = tmp_path / "gurobi_home"
    (home / "lib").mkdir(parents=True)
    (home / "lib" / "libgurobi100.so").symlink_to(real)
    monkeypatch.setenv("GUROBI_HOME", str(home))
    x = gen.array("Binary", 2)
    for client in [kestrum.GurobiClient(), kestrum.GurobiClient(str(real))]:
        assert client.version.count(".") == 2  # GRBversion needs no licence
        with pytest.raises(RuntimeError, match="^PIP license can only be used from gurobipy interface$"):
            client.solve(x[0] + x[1])


# ------------------------------------------------------------------ tuning

def test_tune(client, calls, gen, monkeypatch, tmp_path):
    x = gen.array("Binary", 2)
    client.write_request_data = str(tmp_path / "m.lp")
    client.write_response_data = str(tmp_path / "m.sol")
    client.parameters.tune_time_limit = 5
    client.tune(x[0] - x[1], kestrum.equal_to(x[0] + x[1], 1))
    order = [c["call"] for c in calls() if c["call"] in ("GRBtunemodel", "GRBgettuneresult", "GRBoptimize",
                                                          "GRBwrite", "GRBsetcallbackfunc")]
    assert order == ["GRBtunemodel", "GRBgettuneresult"] and calls("GRBgettuneresult")[0]["n"] == 0
    assert ("GRBsetdblparam", "TuneTimeLimit", 5.0) in [(c["call"], c["name"], c["value"]) for c in calls()
                                                        if "name" in c and "value" in c]
    assert client.parameters.tune_time_limit == datetime.timedelta(seconds=5)
    monkeypatch.setenv("FAKE_GUROBI_TUNE_COUNT", "0")
    client.tune(kestrum.equal_to(x[0] + x[1], 1))
    assert len(calls("GRBgettuneresult")) == 1
    with pytest.raises(TypeError):
        client.tune(x[0], dry_run=True)
    with pytest.raises(TypeError):
        client.solve(x[0], dry_run=0)
    assert not (tmp_path / "m.lp").exists() and not (tmp_path / "m.sol").exists()


# ------------------------------------------------------------------ Ctrl+C

INTERRUPTED = """
import os, sys, time, kestrum
client = kestrum.GurobiClient(sys.argv[1])
client.write_response_data = sys.argv[2]
x = kestrum.VariableGenerator().array("Binary", 2)
print("ready", flush=True)
try:
    getattr(client, sys.argv[3])(x[0] - x[1])
    print("returned", flush=True)
except RuntimeError as error:
    print("error", repr(str(error)), time.monotonic(), flush=True)
os.environ.pop("FAKE_GUROBI_SLOW")
print("after", client.solve(x[0] - x[1]).obj_val, flush=True)
"""


@pytest.mark.parametrize("method", ["solve", "tune"])
def test_ctrl_c_terminates_the_run_and_joins_it(calls, tmp_path, monkeypatch, method):
    monkeypatch.setenv("FAKE_GUROBI_SLOW", "1")
    solution = tmp_path / "answer.sol"
    child = subprocess.Popen(
        [sys.executable, "-c", INTERRUPTED, str(FAKE), str(solution), method], stdout=subprocess.PIPE, text=True,
        cwd=ROOT, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}, preexec_fn=python_sigint)
    try:
        assert child.stdout.readline().strip() == "ready"
        started = "GRBoptimize" if method == "solve" else "GRBtunemodel"
        deadline = time.monotonic() + 20
        while not calls(started):
            assert time.monotonic() < deadline
            time.sleep(0.02)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        words = child.stdout.readline().split()
        assert words[:2] == ["error", "'KeyboardInterrupt'"]
        assert float(words[2]) - sent < 0.5
        # Ctrl+C reaches Python as usual again, and the next solve runs normally.
        assert child.stdout.readline().split() == ["after", "-1.0"]
        assert child.wait(timeout=20) == 0
    finally:
        if child.poll() is None:
            child.kill()
        child.stdout.close()
    # The run was asked to stop through the library and returned; then the model was freed.
    names = [c["call"] for c in calls()]
    first_free = names.index("GRBfreemodel")
    assert names.index("GRBterminate") < first_free
    if method == "solve":
        assert names.index("GRBoptimize returned") < first_free
    # Only the later solve wrote its solution file.
    assert names.count("GRBwrite") == 1 and names.index("GRBwrite") > len(names) - 1 - names[::-1].index("GRBoptimize")


# ------------------------------------------------------------------ decoding and solution times

kt = pytest.importorskip("kestrum_testing")
NAN = float("nan")


@pytest.mark.parametrize("types, solution, count, expected, out_of_range", [
    ("BBB", [0.99995, 0.00005, 0.5], 3, [1, 0, 0.5], 1),
    ("II", [3.00004, 2.5], 2, [3, 2.5], 1),
    ("CIB", [0.3, -1.99999, 1], 5, [0.3, -2, 1, NAN, NAN], 0),
    ("B", [NAN], 1, [NAN], 1),
])
def test_decoding_snaps_binary_and_integer_values(caplog, types, solution, count, expected, out_of_range):
    with caplog.at_level(logging.ERROR, logger="kestrum"):
        assert kt.gurobi_decode(types, solution, count) == pytest.approx(expected, nan_ok=True)
    assert [r.getMessage() for r in caplog.records] == ["the returned variable value is out of range"] * out_of_range


@pytest.mark.parametrize("types, solution, count, message", [
    ("CCC", [1, 2, 3], 2, "length of solution is more than number of intermediate variables"),
    ("CX", [1, 2], 2, "unknown variable type"),
])
def test_decoding_failures(types, solution, count, message):
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        kt.gurobi_decode(types, solution, count)


@pytest.mark.parametrize("op, lower, right, expected", [
    (3, 0, 5, [("<", 3 - 1e-10)]), (4, 0, 3, [(">", 1 + 1e-10)]), (5, 1, 4, [("<", 2), (">", -1)]),
])
def test_strict_and_between_constraints(client, calls, gen, op, lower, right, expected):
    x, y = gen.array("Binary", 2)
    kt.gurobi_dry_run_constraint(client, x + y + 2, op, lower, right)
    assert [(c["sense"], c["rhs"]) for c in calls("GRBaddconstr")] == expected
    assert all(c["ind"] == [0, 1] for c in calls("GRBaddconstr"))


def test_pool_solutions_and_their_times():
    stamps = [(8, 2.0), (6, 3.5), (5, 4.0)]
    pool = [[0.0, 1.0], [1.0, 1.0], [1.0, 0.0]]
    lists, times = kt.gurobi_lists_and_times([0.0, 1.0], 3, pool, 5, [5, 6, 9], stamps, 0.25, 2)
    assert lists == pool and times == [4.0, 3.5, 2.0]
    assert kt.gurobi_lists_and_times([0.0, 1.0], 3, pool, 5, [5, 6, 9], [], 0.25, 2)[1] == [250.0] * 3
    # Without the pool's vectors only x is decoded; without x nothing is.
    assert kt.gurobi_lists_and_times([0.0, 1.0], 3, None, 5, None, stamps, 0.25, 2) == ([[0.0, 1.0]], [4.0, 250, 250])
    assert kt.gurobi_lists_and_times(None, 0, [], None, [], [], 0.25, 2) == ([], [250.0])


def test_parallel_solve_and_pretty_forms(client, calls, gen):
    from tests.printer import Recorder

    _, objective, constraints, spec = kestrum_model(gen)
    expected, _ = enumerate_best(*spec)
    other = kestrum.GurobiClient(str(FAKE))
    other.parameters.threads = 2
    results = kestrum.parallel_solve([kestrum.Model(objective, constraints)] * 4, [client, other] * 2, num_solves=2)
    assert [r.best.objective for r in results] == pytest.approx([expected] * 4)
    assert len(calls("GRBoptimize")) == 8
    assert sorted(c["threads"] for c in calls("GRBoptimize")) == [-1] * 4 + [2] * 4
    record = results[0].split[0].client_result
    for value, name in [(other, "GurobiClient"), (other.parameters, "GurobiClient.Parameters"),
                        (record, "GurobiClient.Result")]:
        printer = Recorder()
        value._repr_pretty_(printer, True)
        assert printer.calls == [("text", f"{name}(...)")]
        printer = Recorder()
        value._repr_pretty_(printer, False)
        assert printer.calls[0] == ("group", 4, f"{name}({{", "})")
        assert printer.calls[-1] == ("exit", None, None, None)
        with pytest.raises(TypeError):
            value._repr_pretty_(printer, 1)
