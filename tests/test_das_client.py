"""DASClient on the stub of the `pysoan` package (tests/fakes/pysoan): its settings and
text forms, the model and parameter dictionaries handed to the package, one run of the
package and its failures, the request and response dumps, and end-to-end solves through
`solve` and `parallel_solve` checked against enumeration and dimod."""

import datetime
import itertools
import json
import logging
import math
import os
import re
import signal
import subprocess
import sys
import textwrap
import time
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

import dimod
import pytest

import kestrum
from tests.interrupt import python_sigint
from tests.printer import Recorder
from tests.test_solve import build, enumerate_best, feasible, integer_case, ising_case, mixed_case, values_of

FAKES = Path(__file__).resolve().parent / "fakes"
ROOT = FAKES.parent.parent
TRIVIAL = ("The given model is trivial and cannot be handled by the solver. All of the solutions will be the "
           "default value and client_result will be None.")
DEGREE = ("the degree of the objective polynomial is too high to solve. The binary/Ising quadratic polynomial or "
          "binary/Ising matrix is required.")


@pytest.fixture
def soan(monkeypatch):
    """The stub package importable as `pysoan`; returns its control module, reset."""
    monkeypatch.syspath_prepend(str(FAKES))
    from pysoan import control

    control.reset()
    yield control
    control.reset()


@pytest.fixture
def no_soan(monkeypatch):
    """No `pysoan` anywhere: neither imported nor importable."""
    for name in [n for n in sys.modules if n == "pysoan" or n.startswith("pysoan.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setattr(sys, "path", [p for p in sys.path if Path(p or ".").resolve() != FAKES])


def messages(caplog, level=logging.DEBUG):
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "kestrum" and r.levelno >= level]


def calls(control, name):
    return [argument for n, argument in control.calls if n == name]


# ------------------------------------------------------------------ settings and text forms


def test_new_client_and_its_classes():
    client = kestrum.DASClient()
    assert isinstance(client, kestrum.KestrumClient)
    assert str(client) == '{"parameters":{"schedule":{}}}'
    assert repr(client) == 'DASClient({"parameters":{"schedule":{}}})'
    assert repr(client.parameters) == 'DASClient.Parameters({"schedule":{}})'
    assert repr(client.parameters.schedule) == "DASClient.Parameters.Schedule({})"
    assert client.write_request_data is None and client.write_response_data is None
    for cls in (kestrum.DASClient.Parameters, kestrum.DASClient.Parameters.Schedule, kestrum.DASClient.Result):
        with pytest.raises(TypeError):
            cls()
    import enum

    for cls in (kestrum.DASClient.Algorithm, kestrum.DASClient.ScheduleType, kestrum.DASClient.Proc):
        assert issubclass(cls, enum.Enum) and not issubclass(cls, int)
    assert [m.name for m in kestrum.DASClient.Algorithm] == ["ALL", "SA", "QMC", "PT"]
    assert (str(kestrum.DASClient.Algorithm.SA), repr(kestrum.DASClient.Proc.GPU),
            repr(kestrum.DASClient.ScheduleType.Linear)) == ("SA", "DASClientProc.GPU",
                                                              "DASClientScheduleType.Linear")


def test_json_form_keeps_table_order_whatever_the_assignments():
    client = kestrum.DASClient()
    p = client.parameters
    p.pt_factor = 0.5
    p.schedule.gamma = [2]
    p.schedule.algorithm = "pt"
    p.schedule_type = "EXPO"
    p.proc = "gpu"
    p.repetition = 3
    p.anneal_time = 10
    p.trotter = -5
    p.algorithm = kestrum.DASClient.Algorithm.SA
    p.auto = True
    p.sa_temper = 3
    p.qmc_gamma, p.qmc_temper, p.decrease_factor, p.pt_temper = 1.5, 2, 0.25, 7
    p.schedule.anneal_time = 4
    p.schedule.temper = (1, 2.5)
    client.write_response_data = "out.json"
    client.write_request_data = ""
    assert json.loads(str(client), object_pairs_hook=list) == [
        ("write_request_data", ""),
        ("write_response_data", "out.json"),
        ("parameters", [
            ("is_auto", True), ("algorithm", "SA"), ("trotter", -5), ("anneal_time", 10), ("repetition", 3),
            ("proc", "GPU"), ("schedule_type", "Expo"), ("sa_temper", 3.0), ("qmc_gamma", 1.5),
            ("qmc_temper", 2.0), ("decrease_factor", 0.25), ("pt_temper", 7.0), ("pt_factor", 0.5),
            ("schedule", [("algorithm", "PT"), ("anneal_time", 4), ("temper", [1.0, 2.5]), ("gamma", [2.0])]),
        ]),
    ]
    assert '"sa_temper":3.0' in str(p)
    for name in ["auto", "algorithm", "trotter", "sa_temper", "proc"]:
        setattr(p, name, None)
        assert getattr(p, name) is None
    assert str(p).startswith('{"anneal_time":10,"repetition":3,"schedule_type":"Expo"')


@pytest.mark.parametrize("attribute, text, member", [
    ("algorithm", "qmc", "QMC"), ("algorithm", "QMC", "QMC"), ("algorithm", "qMc", "QMC"), ("algorithm", "all", "ALL"),
    ("proc", "gpu", "GPU"), ("proc", "Cpu", "CPU"),
    ("schedule_type", "EXPO", "Expo"), ("schedule_type", "linear", "Linear"), ("schedule_type", "pOWER", "Power"),
])
def test_enum_settings_take_names_in_any_case(attribute, text, member):
    p = kestrum.DASClient().parameters
    setattr(p, attribute, text)
    value = getattr(p, attribute)
    assert value.name == member and type(value).__qualname__.startswith("DASClient.")


@pytest.mark.parametrize("owner, attribute, text, type_name", [
    ("parameters", "algorithm", "q", "DASClientAlgorithm"),
    ("parameters", "algorithm", "qmc ", "DASClientAlgorithm"),
    ("parameters", "algorithm", "quantum", "DASClientAlgorithm"),
    ("schedule", "algorithm", "S A", "DASClientAlgorithm"),
    ("parameters", "schedule_type", "exp", "DASClientScheduleType"),
    ("parameters", "proc", "tpu", "DASClientProc"),
])
def test_enum_names_that_are_no_member(owner, attribute, text, type_name):
    client = kestrum.DASClient()
    target = client.parameters if owner == "parameters" else client.parameters.schedule
    setattr(target, attribute, kestrum.DASClient.Algorithm.PT if attribute == "algorithm" else None)
    before = getattr(target, attribute)
    with pytest.raises(ValueError, match=f"^conversion from string {text} to enum type {type_name} failed$"):
        setattr(target, attribute, text)
    assert getattr(target, attribute) == before


@pytest.mark.parametrize("attribute, value", [
    ("auto", 1), ("auto", "yes"), ("trotter", 2**31), ("trotter", 2.0), ("anneal_time", -(2**31) - 1),
    ("sa_temper", "1.5"), ("proc", 1.5), ("algorithm", object()), ("repetition", "1.5"), ("trotter", "2**4"),
    ("anneal_time", Decimal(2**31)),
])
def test_setters_refuse_other_types(attribute, value):
    p = kestrum.DASClient().parameters
    with pytest.raises(TypeError):
        setattr(p, attribute, value)
    assert getattr(p, attribute) is None


def test_setters_take_their_types():
    p = kestrum.DASClient().parameters
    p.trotter = 2**31 - 1
    p.repetition = -5
    p.sa_temper = 3
    p.auto = False
    assert (p.trotter, p.repetition, p.sa_temper, p.auto) == (2**31 - 1, -5, 3.0, False)
    assert type(p.sa_temper) is float
    schedule = p.schedule
    schedule.temper = (1, 2.5)
    first = schedule.temper
    assert first == [1.0, 2.5] and all(type(t) is float for t in first)
    first.append(9.0)
    assert schedule.temper == [1.0, 2.5] and schedule.temper is not schedule.temper
    schedule.gamma = []
    assert schedule.gamma == [] and '"gamma":[]' in str(schedule)
    schedule.gamma = None
    assert schedule.gamma is None


class IntLike:
    def __int__(self):
        return 7


@pytest.mark.parametrize("value, expected", [
    ("12", 12), (" -3 ", -3), (Decimal(9), 9), (Fraction(4, 1), 4), (IntLike(), 7), (True, 1),
])
@pytest.mark.parametrize("owner, attribute", [
    ("parameters", "trotter"), ("parameters", "anneal_time"), ("parameters", "repetition"), ("schedule", "anneal_time"),
])
def test_integer_settings_take_what_int_converts(soan, gen, owner, attribute, value, expected):
    client = kestrum.DASClient()
    target = client.parameters if owner == "parameters" else client.parameters.schedule
    setattr(target, attribute, value)
    assert getattr(target, attribute) == expected == int(value) and type(getattr(target, attribute)) is int
    client.solve(gen.scalar("Binary"))
    (sent,) = calls(soan, "set_param")
    assert (sent if owner == "parameters" else sent["schedule"])[attribute] == expected


def test_views_are_live_and_keep_the_client_alive():
    client = kestrum.DASClient()
    schedule = client.parameters.schedule
    schedule.gamma = [0.5]
    assert client.parameters.schedule.gamma == [0.5]
    del client
    schedule.temper = [1.0]
    assert str(schedule) == '{"temper":[1.0],"gamma":[0.5]}'


def test_paths_round_trip(tmp_path):
    client = kestrum.DASClient()
    client.write_request_data = tmp_path / "r\u00e9q.json"
    client.write_response_data = str(tmp_path / "resp.json")
    assert client.write_request_data == tmp_path / "r\u00e9q.json"
    assert isinstance(client.write_response_data, Path)
    assert json.loads(str(client))["write_request_data"] == str(tmp_path / "r\u00e9q.json")
    client.write_request_data = None
    assert client.write_request_data is None and "write_request_data" not in str(client)
    with pytest.raises(TypeError):
        client.write_response_data = 3


def test_repr_pretty_calls():
    client = kestrum.DASClient()
    client.parameters.trotter = 4
    p = Recorder()
    client.parameters._repr_pretty_(p, False)
    assert p.calls == [
        ("group", 4, "DASClient.Parameters({", "})"), ("enter",), ("breakable", ""), ("text", '"trotter": 4,'),
        ("breakable",), ("text", '"schedule": {}'), ("breakable", ""), ("exit", None, None, None),
    ]
    p = Recorder()
    client._repr_pretty_(p, True)
    assert p.calls == [("text", "DASClient(...)")]
    with pytest.raises(TypeError):
        client._repr_pretty_(Recorder(), 1)
    from IPython.lib.pretty import pretty

    assert pretty(client.parameters.schedule) == "DASClient.Parameters.Schedule({})"
    assert pretty(client, max_width=20).splitlines()[:2] == ["DASClient({", "    \"parameters\": {"]


def test_acceptable_degrees():
    client = kestrum.DASClient()
    degrees = client.acceptable_degrees
    assert degrees is not client.acceptable_degrees
    q, z = kestrum.Degree.Quadratic, kestrum.Degree.Zero
    assert list(degrees.objective.values()) == [q, q, z, z]
    assert list(degrees.equality_constraints.values()) == [z] * 4
    assert list(degrees.inequality_constraints.values()) == [z] * 4


def test_library_path_and_version(soan, monkeypatch):
    client = kestrum.DASClient()
    path = client.library_path
    assert path == str(FAKES / "pysoan" / "__init__.py")
    assert client.version == "2.4.0-stub"
    # Fixed by the first read: later reads import nothing.
    monkeypatch.delitem(sys.modules, "pysoan")
    monkeypatch.setattr(sys, "path", [])
    assert client.library_path == path
    with pytest.raises(ModuleNotFoundError):
        client.version


def test_copies_bind_their_own_storage(soan, monkeypatch):
    import kestrum_testing as kt

    client = kestrum.DASClient()
    client.parameters.trotter = 1
    client.parameters.schedule.temper = [0.5]
    path = client.library_path
    monkeypatch.delitem(sys.modules, "pysoan")
    monkeypatch.setattr(sys, "path", [])
    source, moved, moved_path = kt.das_copies(client)
    assert source == str(client) == '{"parameters":{"trotter":1,"schedule":{"temper":[0.5]}}}'
    assert moved == ('{"write_request_data":"copy.json","parameters":{"trotter":7,"repetition":2,'
                     '"schedule":{"temper":[9.0],"gamma":[1.0]}}}')
    assert moved_path == path


def test_library_path_without_the_package(no_soan):
    client = kestrum.DASClient()
    for _ in range(2):
        with pytest.raises(ModuleNotFoundError, match="pysoan"):
            client.library_path
    with pytest.raises(ModuleNotFoundError):
        client.version


# ------------------------------------------------------------------ the model dictionary


def solve_and_get_model(control, objective):
    kestrum.DASClient().solve(objective)
    (model,) = calls(control, "set_model")
    return model


def test_model_dictionary_key_by_key(soan, gen):
    x = gen.array("Binary", 2)
    model = solve_and_get_model(soan, 2 * x[0] * x[1] - x[1] + 3)
    assert list(model.items()) == [
        ("model_type", "qubo"), ("size", 2), ("const", 3.0), ("term_1", [1]), ("coef_1", [-1.0]),
        ("term_2", [(0, 1)]), ("coef_2", [2.0]),
    ]
    assert type(model["const"]) is float and type(model["term_2"][0]) is tuple
    assert all(type(c) is float for c in model["coef_1"] + model["coef_2"])


def test_model_type_and_size(soan, gen):
    s = gen.array("Ising", 2)
    assert solve_and_get_model(soan, 2 * s[0] * s[1] - s[1] + 3)["model_type"] == "ising"
    soan.reset()
    b = gen.scalar("Binary")
    assert solve_and_get_model(soan, s[0] * b + b)["model_type"] == "qubo"
    soan.reset()
    late = gen.array("Binary", 8)[7]
    model = solve_and_get_model(soan, 2 * late - 1)
    assert (model["size"], model["term_1"], model["const"]) == (late.id + 1, [late.id], -1.0)


@pytest.mark.parametrize("make, error, message", [
    (lambda g: kestrum.Poly(), ValueError, "DASClient cannot treat models with no variables"),
    (lambda g: kestrum.Poly(5), ValueError, "DASClient cannot treat models with no variables"),
    (lambda g: g.scalar("Binary") * g.scalar("Binary") * g.scalar("Ising"), ValueError, DEGREE),
    (lambda g: g.scalar("Integer", bounds=(0, 3)) + g.scalar("Binary"), ValueError, DEGREE),
    (lambda g: 2 * g.scalar("Real", bounds=(0, 1)), ValueError, DEGREE),
])
def test_checks_of_the_own_solve(soan, gen, make, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        kestrum.DASClient().solve(make(gen))
    assert soan.calls == []


def test_matrix_objective(soan, gen):
    m = gen.matrix("Binary", 3)
    m.quadratic[0, 1] = 2
    m.quadratic[1, 0] = 1
    m.linear[:] = [1.0, -2.0, 0.0]
    m.constant = 0.5
    result = kestrum.DASClient().solve(m)
    (model,) = calls(soan, "set_model")
    bqm = to_bqm(model)
    assert bqm.energy(result.spins) == pytest.approx(result.energy)
    assert result.energy == min(bqm.energies(list(itertools.product((0, 1), repeat=model["size"]))))
    assert dict(zip(model["term_2"], model["coef_2"])) == {(0, 1): 3.0}


# ------------------------------------------------------------------ parameters and the package call


def test_set_param_only_for_set_parameters(soan, gen):
    client = kestrum.DASClient()
    x = gen.scalar("Binary")
    client.solve(x)
    assert soan.names() == ["SoanSolver", "set_model", "solve", "GetQubits", "GetEnergy", "GetTime", "free"]
    soan.reset()
    client.parameters.schedule.temper = [1.0]
    client.solve(x)
    assert calls(soan, "set_param") == [{"schedule": {"temper": [1.0]}}]
    soan.reset()
    p = client.parameters
    p.schedule_type, p.proc, p.auto, p.qmc_gamma, p.trotter = "expo", "GPU", False, 2, 8
    p.schedule.algorithm, p.schedule.anneal_time, p.schedule.gamma = "sa", 3, [0.5]
    client.solve(x)
    (kwargs,) = calls(soan, "set_param")
    assert list(kwargs.items()) == [
        ("auto", False), ("trotter", 8), ("proc", "GPU"), ("schedule_type", "Expo"), ("qmc_gamma", 2.0),
        ("schedule", {"algorithm": "SA", "anneal_time": 3, "temper": [1.0], "gamma": [0.5]}),
    ]
    assert list(kwargs["schedule"]) == ["algorithm", "anneal_time", "temper", "gamma"]


@pytest.mark.parametrize("answer, seconds", [(0.25, 0.25), (datetime.timedelta(seconds=1, microseconds=500000), 1.5),
                                             (datetime.timedelta(days=1, seconds=3661, microseconds=500000),
                                              90061.5)])
def test_time_forms(soan, gen, answer, seconds):
    soan.behaviour["time"] = answer
    result = kestrum.DASClient().solve(gen.scalar("Binary"))
    assert result.execution_time == datetime.timedelta(seconds=seconds)
    assert json.loads(str(result))["execution_time"] == seconds


@pytest.mark.parametrize("key, value", [("time", 1), ("time", "0.5"), ("qubits", [0, 300]), ("qubits", 5),
                                        ("qubits", [0.5]), ("qubits", ["1"]), ("qubits", [[0], [1]]),
                                        ("energy", "low")])
def test_answers_that_do_not_convert(soan, gen, key, value):
    soan.behaviour[key] = value
    with pytest.raises(RuntimeError, match="^bad cast$"):
        kestrum.DASClient().solve(gen.scalar("Binary"))
    assert soan.names()[-1] == "free"


def test_numpy_answers(soan, gen):
    import numpy as np

    soan.behaviour.update(qubits=np.array([1, -1], dtype=np.int8), energy=np.float32(-1.5), time=np.float64(0.5))
    result = kestrum.DASClient().solve(gen.scalar("Ising") + gen.scalar("Ising"))
    assert (result.spins, result.energy, result.execution_time) == ([1, -1], -1.5, datetime.timedelta(seconds=0.5))


def test_result_record(soan, gen):
    soan.behaviour.update(qubits=(-1, 1), energy=-3)
    result = kestrum.DASClient().solve(gen.scalar("Ising") * gen.scalar("Ising"))
    assert result.spins == [-1, 1] and result.energy == -3.0 and type(result.energy) is float
    assert str(result) == '{"execution_time":0.25,"energy":-3.0,"spins":[-1,1]}'
    assert repr(result) == f"DASClient.Result({result})"


@pytest.mark.parametrize("behaviour, prefix", [
    ({"solve_errors": [ValueError("no")]}, "error occurred in pysoan module: "),
    ({"init_error": OSError("no device")}, "failed to instantiate SoanSolver object: "),
])
def test_package_errors(soan, gen, behaviour, prefix):
    soan.behaviour.update(behaviour)
    with pytest.raises(RuntimeError) as caught:
        kestrum.DASClient().solve(gen.scalar("Binary"))
    assert str(caught.value).startswith(prefix) and "no" in str(caught.value)
    if "solve_errors" in behaviour:
        assert soan.names()[-1] == "free"


def test_set_param_error(soan, gen):
    client = kestrum.DASClient()
    client.parameters.trotter = 2
    from pysoan.solver import soan_solver

    def refuse(self, **kwargs):
        raise TypeError("unexpected keyword")

    soan_solver.SoanSolver.set_param, saved = refuse, soan_solver.SoanSolver.set_param
    try:
        with pytest.raises(RuntimeError, match="(?s)^error occurred in pysoan module: .*unexpected keyword"):
            client.solve(gen.scalar("Binary"))
    finally:
        soan_solver.SoanSolver.set_param = saved
    assert soan.names()[-1] == "free"


def test_failing_free_is_logged(soan, gen, caplog):
    soan.behaviour["free_error"] = RuntimeError("busy")
    caplog.set_level(logging.DEBUG, logger="kestrum")
    result = kestrum.DASClient().solve(gen.scalar("Binary"))
    assert result.spins == [0]
    ((level, text),) = messages(caplog)
    assert level == logging.ERROR and text.startswith("failed to free SoanSolver object: ") and "busy" in text


def test_missing_package(no_soan, gen, tmp_path):
    client = kestrum.DASClient()
    client.write_request_data = tmp_path / "request.json"
    with pytest.raises(RuntimeError, match="^failed to instantiate SoanSolver object: .*pysoan"):
        client.solve(gen.scalar("Binary"))
    assert (tmp_path / "request.json").exists()


# ------------------------------------------------------------------ dumps


def test_request_and_response_dumps(soan, gen, tmp_path):
    x = gen.array("Binary", 2)
    client = kestrum.DASClient()
    client.write_request_data = tmp_path / "request.json"
    client.write_response_data = tmp_path / "response.json"
    client.parameters.auto = False
    client.parameters.proc = "gpu"
    result = client.solve(2 * x[0] * x[1] - x[1] + 3)
    assert (tmp_path / "request.json").read_text() == (
        '{"model":{"model_type":"qubo","const":3.0,"term_1":[1],"coef_1":[-1.0],"term_2":[[0,1]],"coef_2":[2.0]},'
        '"param":{"is_auto":false,"proc":"GPU"}}')
    assert (tmp_path / "response.json").read_text() == str(result)
    client.parameters.schedule.gamma = [1.0]
    client.solve(x[0], dry_run=True)
    assert json.loads((tmp_path / "request.json").read_text())["param"] == {
        "is_auto": False, "proc": "GPU", "schedule": {"gamma": [1.0]}}


def test_dry_runs_of_the_own_solve(soan, gen, tmp_path):
    client = kestrum.DASClient()
    assert client.solve(kestrum.Poly(), dry_run=True) is None  # no dump asked: nothing checked
    client.write_request_data = ""
    x = gen.array("Binary", 3)
    assert client.solve(x[0] * x[1] * x[2], dry_run=True) is None
    assert not any(tmp_path.iterdir())
    client.write_request_data = tmp_path / "request.json"
    with pytest.raises(ValueError, match="no variables"):
        client.solve(kestrum.Poly(), dry_run=True)
    m = gen.matrix("Binary", 2)
    m.linear[:] = [1.0, -1.0]
    client.solve(m, dry_run=True)
    assert json.loads((tmp_path / "request.json").read_text()) == {
        "model": {"model_type": "qubo", "const": 0.0, "term_1": [m.variable_array[0].id, m.variable_array[1].id],
                  "coef_1": [1.0, -1.0], "term_2": [], "coef_2": []},
        "param": {}}
    assert soan.calls == []
    with pytest.raises(TypeError):
        client.solve(m, dry_run=1)
    with pytest.raises(TypeError):
        client.solve(3)


def test_unwritable_dump(soan, gen, tmp_path):
    client = kestrum.DASClient()
    client.write_request_data = tmp_path / "missing" / "request.json"
    with pytest.raises(RuntimeError):
        client.solve(gen.scalar("Binary"))
    assert soan.calls == []


# ------------------------------------------------------------------ through the solve driver


def to_bqm(model):
    vartype = "BINARY" if model["model_type"] == "qubo" else "SPIN"
    bqm = dimod.BinaryQuadraticModel(vartype)
    bqm.add_variables_from((i, 0.0) for i in range(model["size"]))
    bqm.add_linear_from(zip(model["term_1"], model["coef_1"]))
    bqm.add_quadratic_from((i, j, c) for (i, j), c in zip(model["term_2"], model["coef_2"]))
    bqm.offset = model["const"]
    return bqm


@pytest.mark.parametrize("case", [mixed_case, ising_case, integer_case])
def test_solve_finds_the_enumerated_optimum(soan, gen, case):
    model, variables, domains, objective, constraints = build(case, gen)
    result = kestrum.solve(model, kestrum.DASClient(), num_solves=3, real_encoding_method="Random4")
    expected_objective, expected_values = enumerate_best(domains, objective, constraints)
    assert result.num_solves == 3 and result.best.feasible
    assert result.best.objective == pytest.approx(expected_objective, abs=1e-9)
    assert values_of(result.best, variables) == pytest.approx(expected_values)
    for solution in result.solutions:
        values = values_of(solution, variables)
        assert solution.objective == pytest.approx(objective(values), abs=1e-9)
        assert solution.feasible == feasible(constraints, values)
    # The package's energies agree with dimod on the dictionaries it was given.
    models = calls(soan, "set_model")
    assert len(models) == 3
    for sent, part in zip(models, result.split):
        types = {v.type for v in result.intermediate.model.get_variables()}
        assert sent["model_type"] == ("qubo" if kestrum.VariableType.Binary in types else "ising")
        assert sent["size"] == result.intermediate.num_variables
        record = part.client_result
        assert to_bqm(sent).energy(record.spins) == pytest.approx(record.energy)
        assert part.execution_time == datetime.timedelta(milliseconds=250)
        assert [s.time for s in part.solutions] == [datetime.timedelta(milliseconds=250)] * len(part)


def test_short_and_long_spin_arrays(soan, gen, caplog):
    x = gen.array("Binary", 3)
    objective = x[0] - x[1] + x[2]
    soan.behaviour["qubits"] = [1, 0]
    with pytest.raises(RuntimeError, match="^the answer gives no value for the variable q_2$"):
        kestrum.solve(objective, kestrum.DASClient())
    soan.behaviour["qubits"] = [1, 0, 1, 1]
    with pytest.raises(RuntimeError,
                       match=r"^the length of spin array in response too large; expected length is <=3, actual 4$"):
        kestrum.solve(objective, kestrum.DASClient())


def test_failure_policy(soan, gen, caplog):
    x = gen.scalar("Binary")
    soan.behaviour["solve_errors"] = [ValueError("first only")]
    caplog.set_level(logging.DEBUG, logger="kestrum")
    result = kestrum.solve(x, kestrum.DASClient(), num_solves=2)
    assert result.num_solves == 1 and len(result.intermediate.values_list) == 1
    logged = messages(caplog, logging.ERROR)
    assert logged[0][1].startswith("solve 0: RuntimeError: error occurred in pysoan module: ")
    assert logged[-1][1] == "1 cases out of 2 solves failed"
    soan.reset()
    soan.behaviour["solve_errors"] = [ValueError("single")]
    with pytest.raises(RuntimeError, match="^error occurred in pysoan module: "):
        kestrum.solve(x, kestrum.DASClient())


def test_one_bad_answer_loses_only_its_solve(soan, gen, caplog):
    caplog.set_level(logging.DEBUG, logger="kestrum")
    soan.behaviour["qubits"] = lambda k: [0, 200] if k == 0 else None
    result = kestrum.solve(gen.scalar("Binary"), kestrum.DASClient(), num_solves=2)
    assert result.num_solves == 1
    assert messages(caplog, logging.ERROR)[0] == (logging.ERROR, "solve 0: RuntimeError: bad cast")


def raising(error, only=None):
    """A behaviour entry that raises `error` on call k == `only` (every call for None)."""

    def answer(k):
        if only is None or k == only:
            raise error

    return answer


@pytest.mark.parametrize("key, error", [
    ("qubits", KeyError("spins")), ("energy", LookupError("no energy")), ("time", ValueError("no clock")),
])
def test_result_module_errors_cost_only_their_solve(soan, gen, caplog, key, error):
    caplog.set_level(logging.DEBUG, logger="kestrum")
    soan.behaviour[key] = raising(error, only=1)
    result = kestrum.solve(gen.scalar("Binary"), kestrum.DASClient(), num_solves=3)
    assert result.num_solves == 2 and len(result.split) == 2
    assert messages(caplog, logging.ERROR)[0] == (logging.ERROR, f"solve 1: RuntimeError: {type(error).__name__}: {error}")
    assert soan.names().count("solve") == 3 and soan.names().count("free") == 3
    # The only solve, and the client's own solve: the package's exception itself.
    soan.behaviour[key] = raising(error)
    for call in (lambda x: kestrum.solve(x, kestrum.DASClient()), lambda x: kestrum.DASClient().solve(x)):
        with pytest.raises(type(error)) as caught:
            call(gen.scalar("Binary"))
        assert caught.value is error and soan.names()[-1] == "free"


UNSHOWABLE = {math.nan: "nan", math.inf: "inf", -math.inf: "-inf", 1e300: "1e+300", -1e300: "-1e+300"}


@pytest.mark.parametrize("seconds", UNSHOWABLE)
def test_times_a_timedelta_cannot_show_make_a_bad_answer(soan, gen, caplog, seconds):
    caplog.set_level(logging.DEBUG, logger="kestrum")
    x = gen.scalar("Binary")
    soan.behaviour["time"] = lambda k: seconds if k == 1 else None
    result = kestrum.solve(x, kestrum.DASClient(), num_solves=3)
    assert result.num_solves == 2 and result.execution_time == datetime.timedelta(milliseconds=500)
    assert str(result) and messages(caplog, logging.ERROR)[0][1].startswith("solve 1: RuntimeError: the answer's time")
    # The record read straight from the package keeps the time: its property refuses it, its
    # text shows it.
    soan.behaviour["time"] = seconds
    record = kestrum.DASClient().solve(x)
    with pytest.raises(OverflowError):
        record.execution_time
    assert str(record) == f'{{"execution_time":{UNSHOWABLE[seconds]},"energy":0.0,"spins":[0]}}'


@pytest.mark.parametrize("energy", [math.nan, math.inf, -math.inf])
def test_energies_json_cannot_hold_are_kept_and_shown(soan, gen, tmp_path, energy):
    from IPython.lib.pretty import pretty

    soan.behaviour["energy"] = energy
    client = kestrum.DASClient()
    client.write_response_data = tmp_path / "response.json"
    result = kestrum.solve(gen.scalar("Binary"), client)
    record = result.client_result
    assert str(record.energy) == str(energy)
    text = f'{{"execution_time":0.25,"energy":{energy},"spins":[0]}}'
    assert str(record) == (tmp_path / "response.json").read_text() == text
    assert text in str(result) and f'"energy": {energy},' in pretty(record)


def test_without_the_package(no_soan, gen, tmp_path):
    client = kestrum.DASClient()
    client.write_request_data = tmp_path / "request.json"
    with pytest.raises(RuntimeError, match="^all solves failed$"):
        kestrum.solve(gen.scalar("Binary"), client, num_solves=2)
    assert (tmp_path / "request.json").exists()


def test_nothing_imported_for_zero_solves_and_trivial_models(no_soan, gen, caplog):
    caplog.set_level(logging.DEBUG, logger="kestrum")
    result = kestrum.solve(gen.scalar("Binary"), kestrum.DASClient(), num_solves=0)
    assert result.num_solves == 0
    result = kestrum.solve(kestrum.Poly(3), kestrum.DASClient(), num_solves=2)
    assert result.num_solves == 2 and result.client_result is None
    assert result.execution_time == datetime.timedelta(0) and result.response_time == datetime.timedelta(0)
    assert [m for m in messages(caplog) if m[1] == TRIVIAL] == [(logging.WARNING, TRIVIAL)] * 2
    assert "pysoan" not in sys.modules


def test_dry_run_through_the_driver(soan, gen, tmp_path):
    x = gen.array("Binary", 2)
    c = kestrum.one_hot(x)
    client = kestrum.DASClient()
    assert kestrum.solve(kestrum.Model(x[0] - x[1], c), client, dry_run=True, num_solves=2).num_solves == 2
    client.write_request_data = tmp_path / "request.json"
    result = kestrum.solve(kestrum.Model(x[0] - x[1], c), client, dry_run=True, num_solves=2)
    assert result.num_solves == 2 and len(result) == 0 and result.client_result is None
    sent = json.loads((tmp_path / "request.json").read_text())["model"]
    assert sent["model_type"] == "qubo" and sent["term_2"] == [[0, 1]]
    assert soan.calls == []


def test_response_dump_holds_the_last_solve(soan, gen, tmp_path):
    client = kestrum.DASClient()
    client.write_response_data = tmp_path / "response.json"
    soan.behaviour["time"] = 0.5
    result = kestrum.solve(gen.scalar("Binary"), client, num_solves=2)
    assert (tmp_path / "response.json").read_text() == str(result.client_result)


def test_parallel_solve(soan, gen):
    x, s = gen.array("Binary", 3), gen.array("Ising", 2)
    c = kestrum.one_hot(x)
    c.weight = 10
    models = [kestrum.Model(x[0] + 2 * x[1] - x[2], c), kestrum.Model(s[0] * s[1] + s[0])]
    results = kestrum.parallel_solve(models, kestrum.DASClient(), num_solves=2)
    assert [r.num_solves for r in results] == [2, 2]
    assert values_of(results[0].best, list(x)) == (0, 0, 1)
    assert values_of(results[1].best, list(s)) == (-1, 1) and results[1].best.objective == -2
    assert [m["model_type"] for m in calls(soan, "set_model")] == ["qubo"] * 2 + ["ising"] * 2


# ------------------------------------------------------------------ Ctrl+C


CTRL_C_CHILD = """
import sys, time
sys.path.insert(0, {fakes!r})
import kestrum
from pysoan import control
gen = kestrum.VariableGenerator()
x = gen.array("Binary", 2)
client = kestrum.DASClient()
call = {call}
call()  # warm-up: imports done, answers at once
control.behaviour["block"] = {block!r}
runs = control.names().count("solve")
print("ready", flush=True)
try:
    call()
except RuntimeError as e:
    print("error", repr(str(e)), time.monotonic(), flush=True)
print("calls", ",".join(control.names()[-3:]), flush=True)
print("runs", control.names().count("solve") - runs, flush=True)
"""

CTRL_C_CALLS = {
    "solve": "lambda: kestrum.solve(x[0] - x[1], client, num_solves=3)",
    "parallel_solve": "lambda: kestrum.parallel_solve([x[0] - x[1], x[0] + x[1]], client, num_solves=2)",
    "own solve": "lambda: client.solve(x[0] - x[1])",
}


def run_interrupted(script):
    """Runs `script` in a child, sends it Ctrl+C once it is inside the package call, checks
    that the call ended at once with KeyboardInterrupt and returns the child's further lines."""
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True, cwd=ROOT,
                             env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}, preexec_fn=python_sigint)
    try:
        assert child.stdout.readline().strip() == "ready"
        assert child.stdout.readline().strip() == "solving"
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        words = child.stdout.readline().split()
        assert words[:2] == ["error", "'KeyboardInterrupt'"]
        assert float(words[2]) - sent < 0.5
        rest = child.stdout.read().splitlines()
        assert child.wait(timeout=10) == 0
        return [line.split() for line in rest]
    finally:
        child.kill()
        child.stdout.close()


@pytest.mark.parametrize("call", CTRL_C_CALLS)
def test_ctrl_c_during_the_package_call(call):
    script = textwrap.dedent(CTRL_C_CHILD.format(fakes=str(FAKES), call=CTRL_C_CALLS[call], block=True))
    # The interrupted run freed its solver object and no further run started.
    assert run_interrupted(script)[0] == ["calls", "set_model,solve,free"]


def test_ctrl_c_that_the_package_swallows_still_ends_parallel_solve():
    # The package catches the KeyboardInterrupt it is handed and answers: the call still ends
    # at once, and no further run of the package starts.
    script = textwrap.dedent(CTRL_C_CHILD.format(fakes=str(FAKES), call=CTRL_C_CALLS["parallel_solve"],
                                                 block="swallow"))
    assert run_interrupted(script)[:2] == [["calls", "GetEnergy,GetTime,free"], ["runs", "1"]]
