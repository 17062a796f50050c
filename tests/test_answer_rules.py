"""What every client takes from an answer into a Result: every time and duration it carries, in
any field of any record, is one a datetime.timedelta can show, and every value it gives a
Binary or Ising variable is one of that variable's two values. Anything else is a bad answer:
the only solve raises, and one bad answer of three is logged and skipped. Whatever a Result
keeps can be read and shown down to every property of its records; a record read straight
from an answer shows every time in its text forms, though its property may refuse it.
The Digital Annealer's job flow waits for real, so its cases run side by side in threads."""

import concurrent.futures
import copy
import datetime
import decimal
import fractions
import inspect
import itertools
import json
import logging
import math
import re
import types
from pathlib import Path

import dimod
import numpy as np
import pytest
from IPython.lib.pretty import pretty

import kestrum
from tests.fakes import control, dwave_samplers
from tests.fakes.gurobi import FAKE, needs_fake

FAKES = Path(__file__).resolve().parent / "fakes"
TIME_ERROR = "the answer's time is not a finite duration within the range of datetime.timedelta"
PARSE_ERROR = "(?:(?i:failed to parse JSON response: )|Read JSON error: )"
# NaN, both infinities, beyond a timedelta either way, and a count of 2^63.
VALUES = [math.nan, math.inf, -math.inf, 1e308, -1e300, 2**63]


def showable(milliseconds):
    """Whether a timedelta takes the time (the oracle of the rule)."""
    try:
        datetime.timedelta(milliseconds=milliseconds)
        return True
    except (OverflowError, ValueError):
        return False


# What a Result holds that no answer gave (a lattice graph is large): left alone.
MODELLING = (kestrum.Poly, kestrum.Matrix, kestrum.Model, kestrum.Constraint, kestrum.ConstraintList,
             kestrum.Variable, kestrum.PolyArray, kestrum.Graph)


def holds_a_graph(obj):
    return type(obj).__name__ == "GraphConversion" or getattr(type(obj), "embedding", None) is not None and \
        obj.embedding is not None


def read_all(obj, depth=0):
    """Every text form and every property of `obj`, and so on down what they give. A text
    that holds a hardware graph is made once, without the pretty form: a lattice's takes
    seconds and megabytes."""
    if isinstance(obj, MODELLING):
        return
    if not holds_a_graph(obj):
        str(obj), repr(obj)
        if hasattr(type(obj), "_repr_pretty_"):
            pretty(obj)
    elif depth == 0:
        str(obj), repr(obj)
    if isinstance(obj, (list, tuple)):
        for item in obj[:3]:
            read_all(item, depth + 1)
        return
    if depth >= 5 or type(obj).__module__ != "kestrum":
        return
    for name in dir(type(obj)):
        if not name.startswith("_") and isinstance(inspect.getattr_static(type(obj), name), property):
            read_all(getattr(obj, name), depth + 1)
    if type(obj).__name__ in ("SplitView", "SolutionList", "ValuesList"):
        for item in list(obj)[:3]:
            read_all(item, depth + 1)


def failed_solves(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "kestrum" and r.getMessage().startswith("solve ")]


# ------------------------------------------------------------------ the roads of the clients


class Road:
    """One client with a model: `queue(answer, n)` makes the next n answers `answer`, the
    rest honest; `direct()` is the client's own call that returns the record of one answer."""

    def __init__(self, client, model, queue, direct=None, kind="Binary"):
        self.client, self.model, self.queue, self.direct, self.kind = client, model, queue, direct, kind

    def solve(self, num_solves=1):
        return kestrum.solve(self.model, self.client, num_solves=num_solves)


def json_service(fake, cls, path, kind="Binary"):
    """The road of a client of a JSON service: its fake answers honestly unless told."""

    def road(ctx):
        base = ctx.fake_service(fake)
        x = ctx.gen.array(kind, 2)
        objective = x[0] * x[1] - x[0]
        client = cls(url=base)

        def queue(body, count):
            control.script(base, [{"method": "POST", "path": path, "status": 200, "body": body}] * count)

        return Road(client, kestrum.Model(objective), queue, lambda: client.solve(objective), kind)

    return road


hosted = json_service("tarnwell_service", kestrum.TarnwellClient, "/solve")
sqbm = json_service("sqbm_service", kestrum.ToshibaSQBM2Client, "/solver/qubo")
nec = json_service("nec_service", kestrum.NECVA2Client, "/solve")
hitachi = json_service("hitachi_service", kestrum.HitachiClient, "/solve", "Ising")


def das(ctx, kind="Binary"):
    ctx.monkeypatch.syspath_prepend(str(FAKES))
    from pysoan import control as soan

    soan.reset()
    ctx.request.addfinalizer(soan.reset)
    pending = {}

    def queue(answer, count):
        # An answer here is (behaviour key, what GetQubits or GetTime gives).
        key, value = answer
        pending[key] = [value] * count
        soan.behaviour[key] = lambda k: pending[key].pop(0) if pending[key] else None

    x = ctx.gen.array(kind, 3)
    objective = x[0] * x[1] - x[2] if kind == "Binary" else x[0] * x[1] + x[2]
    client = kestrum.DASClient()
    return Road(client, kestrum.Model(objective), queue, lambda: client.solve(objective), kind)


def dwave(cls):
    def road(ctx):
        recorder = dwave_samplers.install(ctx.monkeypatch)

        def queue(step, count):
            recorder.script = [step] * count

        x = ctx.gen.array("Binary", 2)
        objective = x[0] * x[1] - x[0]
        client = cls(solver="mock_chimera") if cls is kestrum.DWaveSamplerClient else cls()
        client.parameters.num_reads = 4
        # The client's own solve returns the sampler's sample set itself: nothing of ours to read.
        return Road(client, kestrum.Model(objective), queue)

    return road


def gurobi(ctx):
    ctx.monkeypatch.setenv("FAKE_GUROBI_LOG", str(ctx.tmp_path / "calls.jsonl"))

    tags = iter(range(1000))

    def queue(seconds, count):
        # The next solve's Runtime alone, or every solve's. The fake counts the queries afresh
        # whenever the setting changes, so each setting carries a tag of its own after "@1".
        ctx.monkeypatch.setenv("FAKE_GUROBI_RUNTIME", repr(float(seconds)) + (f"@1#{next(tags)}" if count == 1 else ""))

    x = ctx.gen.array("Binary", 2)
    objective = x[0] * x[1] - x[0]
    client = kestrum.GurobiClient(str(FAKE))
    return Road(client, kestrum.Model(objective), queue, lambda: client.solve(objective))


@pytest.fixture
def ctx(shared_fake, gen, monkeypatch, tmp_path, request):
    """What the roads are built from."""
    return types.SimpleNamespace(fake_service=shared_fake, gen=gen, monkeypatch=monkeypatch, tmp_path=tmp_path,
                                 request=request)


# ------------------------------------------------------------------ every time of every record


def body(**fields):
    return json.dumps(fields)


def hosted_answer(execution_time=None, execution_parameters=None):
    fields = {"spins": [[1, 0]], "energies": [-1.0], "execution_time": execution_time or {}}
    if execution_parameters:
        fields["execution_parameters"] = execution_parameters
    return json.dumps(fields)


SQBM = {"id": "j", "time": 0.5, "wait": 0.25, "message": "", "value": -1.0, "result": [1, 0], "param": {},
        "count": 1, "runs": 1, "others": [{"value": 0.0, "result": [0, 0], "param": {}, "count": 1}]}


def sqbm_answer(top=None, param=None, other_param=None):
    answer = {**SQBM, **(top or {}), "param": param or {}}
    answer["others"] = [{**SQBM["others"][0], "param": other_param or {}}]
    return json.dumps(answer)


def nec_answer(timing=None, time=0.1):
    return json.dumps({"result": [{"spin": {"0": 1, "1": 0}, "energy": -1.0, "time": time}],
                       "timing": {"execution_time": 0.25, **(timing or {})}})


def dwave_time(key, timing):
    """A sampler answer whose info (info["timing"] with `timing`) holds `key` = value."""

    def make(value):
        def answer(sample_set):
            (sample_set.info["timing"] if timing else sample_set.info)[key] = value
            return sample_set

        return answer

    return make


# field: (road, make the answer from the value, the record's reading, milliseconds of the value,
# how the answer carries it: "real" and "int" in JSON, "python" as the package gives it)
TIME_FIELDS = {
    "hosted annealing_time": (hosted, lambda v: hosted_answer({"annealing_time": v}),
                              lambda r: r.execution_time.annealing_time, 1, "real"),
    "hosted queue_time": (hosted, lambda v: hosted_answer({"queue_time": v}),
                          lambda r: r.execution_time.queue_time, 1, "real"),
    "hosted cpu_time": (hosted, lambda v: hosted_answer({"cpu_time": v}), lambda r: r.execution_time.cpu_time, 1,
                        "real"),
    "hosted time stamp no solution takes": (hosted, lambda v: hosted_answer({"time_stamps": [v, 1.0]}),
                                            lambda r: r.execution_time.time_stamps, 1, "real"),
    "hosted timeout": (hosted, lambda v: hosted_answer(execution_parameters={"timeout": v}),
                       lambda r: r.execution_parameters.timeout, 1, "int"),
    "sqbm time": (sqbm, lambda v: sqbm_answer({"time": v}), lambda r: r.time, 1000, "real"),
    "sqbm wait": (sqbm, lambda v: sqbm_answer({"wait": v}), lambda r: r.wait, 1000, "real"),
    "sqbm param timeout": (sqbm, lambda v: sqbm_answer(param={"timeout": v}), lambda r: r.param.timeout, 1000,
                           "real"),
    "sqbm param maxwait": (sqbm, lambda v: sqbm_answer(param={"maxwait": v}), lambda r: r.param.maxwait, 1000,
                           "real"),
    "sqbm other's param timeout": (sqbm, lambda v: sqbm_answer(other_param={"timeout": v}),
                                   lambda r: r.others[0].param.timeout, 1000, "real"),
    "nec execution_time": (nec, lambda v: nec_answer({"execution_time": v}), lambda r: r.timing.execution_time,
                           1000, "real"),
    "nec solve_qubo_time": (nec, lambda v: nec_answer({"solve_qubo_time": v}), lambda r: r.timing.solve_qubo_time,
                            1000, "real"),
    "nec queue_time": (nec, lambda v: nec_answer({"queue_time": v}), lambda r: r.timing.queue_time, 1000, "real"),
    "nec result time": (nec, lambda v: nec_answer(time=v), lambda r: r.result[0].time, 1000, "real"),
    "hitachi execution_time": (hitachi, lambda v: body(status=0, result={"execution_time": v,
                                                                         "spins": [[[0, 0, 1], [1, 0, 1]]]}),
                               lambda r: r.result.execution_time, 1e-6, "int"),
    "das execution_time": (das, lambda v: ("time", float(v)), lambda r: r.execution_time, 1000, "python"),
    "qpu timing entry": (dwave(kestrum.DWaveSamplerClient), dwave_time("qpu_programming_time", True), None, 1e-3,
                         "python"),
    "qpu access time": (dwave(kestrum.DWaveSamplerClient), dwave_time("qpu_access_time", True), None, 1e-3,
                        "python"),
    "hybrid charge_time": (dwave(kestrum.LeapHybridSamplerClient), dwave_time("charge_time", False), None, 1e-3,
                           "python"),
    "hybrid run_time": (dwave(kestrum.LeapHybridSamplerClient), dwave_time("run_time", False), None, 1e-3, "python"),
    "cqm charge_time": (dwave(kestrum.LeapHybridCQMSamplerClient), dwave_time("charge_time", False), None, 1e-3,
                        "python"),
    "gurobi runtime": (gurobi, lambda v: v, lambda r: r.runtime, 1000, "python"),
}


# Numbers of other types than int and float, as a package may give them: the answer carries them
# as they are, and each is read as the number it is.
ODD_NUMBERS = {"float32 inf": np.float32("inf"), "float32 max": np.finfo(np.float32).max,
               "Decimal Infinity": decimal.Decimal("Infinity"), "Decimal -1e300": decimal.Decimal("-1e300"),
               "Decimal NaN": decimal.Decimal("NaN"), "Fraction 10**400/3": fractions.Fraction(10**400, 3),
               "Fraction -10**400": fractions.Fraction(-10**400), "10**400": 10**400,
               "float32 2.5": np.float32(2.5), "Decimal 2.5": decimal.Decimal("2.5"),
               "Fraction 5/2": fractions.Fraction(5, 2)}


def as_float(value):
    """The float nearest a number: infinite beyond a float's range."""
    try:
        return float(value)
    except OverflowError:
        return math.inf if value > 0 else -math.inf


def expected_error(kind, value, milliseconds):
    """The message of a bad answer, or None for an answer the rule keeps."""
    if kind in ("real", "int") and not math.isfinite(value):
        return PARSE_ERROR  # JSON has no such number
    if kind == "int" and not -(2**63) <= math.trunc(value) < 2**63:
        return PARSE_ERROR
    return None if showable(milliseconds) else re.escape(TIME_ERROR)


def time_cases():
    for field, (make_road, _, _, _, kind) in TIME_FIELDS.items():
        marks = [needs_fake] if make_road is gurobi else []
        # A whole number of milliseconds JSON reads but a timedelta cannot show.
        values = VALUES + ([2**62] if kind == "int" else [])
        for value in values:
            yield pytest.param(field, value, marks=marks, id=f"{field}-{value!r}")
        if make_road not in (das, gurobi) and kind == "python":  # the package's own object, as it is
            for name, value in ODD_NUMBERS.items():
                yield pytest.param(field, value, id=f"{field}-{name}")


@pytest.mark.parametrize("field, value", time_cases())
def test_every_time_an_answer_carries(ctx, caplog, field, value):
    make_road, make_answer, read, scale, kind = TIME_FIELDS[field]
    road = make_road(ctx)
    answer = make_answer(value)
    error = expected_error(kind, value, as_float(value) * scale)
    caplog.set_level(logging.ERROR, logger="kestrum")

    # The only solve.
    road.queue(answer, 1)
    if error is None:
        read_all(road.solve())
    else:
        with pytest.raises(RuntimeError, match=f"^{error}"):
            road.solve()
    # One bad answer of three.
    caplog.clear()
    road.queue(answer, 1)
    result = road.solve(3)
    assert result.num_solves == (3 if error is None else 2)
    if error is not None:
        assert len(failed_solves(caplog)) == 1 and re.match(f"solve 0: RuntimeError: {error}", failed_solves(caplog)[0])
    read_all(result)
    for one in result.split:
        read_all(one.client_result)
    # The record read straight from the answer: its text forms show the time; its property
    # refuses a time a timedelta cannot show.
    if road.direct is None:
        return
    road.queue(answer, 1)
    if error == PARSE_ERROR:
        with pytest.raises(RuntimeError, match=error):
            road.direct()
        return
    record = road.direct()
    str(record), repr(record), pretty(record)
    if read is not None:
        if showable(value * scale):
            read(record)
        else:
            with pytest.raises(OverflowError):
                read(record)


@pytest.mark.parametrize("field, key", [("das execution_time", "execution_time"),
                                        pytest.param("gurobi runtime", "runtime", marks=needs_fake)])
@pytest.mark.parametrize("seconds", [math.nan, math.inf, -math.inf, 1e308])
def test_records_show_the_numbers_json_cannot_hold(ctx, field, key, seconds):
    """The package's and the library's own non-finite times appear bare in the text forms, as
    a Solution shows a NaN objective."""
    make_road, make_answer = TIME_FIELDS[field][:2]
    road = make_road(ctx)
    road.queue(make_answer(seconds), 2)
    record = road.direct()
    text = repr(float(seconds))
    assert f'"{key}":{text},' in str(record) and f'"{key}": {text},' in pretty(record)
    assert repr(record).endswith(f"({record})")


# ------------------------------------------------------------------ values outside a variable's two values


def scaled(factor):
    """A sampler answer whose values are all multiplied by `factor`."""

    def answer(s):
        return dimod.SampleSet.from_samples((s.record.sample * factor, list(s.variables)), s.vartype,
                                            energy=s.record.energy, info=s.info)

    return answer


def columns(keep):
    """A sampler answer that holds only the columns `keep(number of columns)` picks."""

    def answer(s):
        picked = keep(len(s.variables))
        return dimod.SampleSet.from_samples((s.record.sample[:, picked], [s.variables[k] for k in picked]),
                                            s.vartype, energy=s.record.energy, info=s.info)

    return answer


def column(label, value):
    """A sampler answer that gives the variable `label` the value `value` in every sample."""

    def answer(s):
        sample = s.record.sample.astype(float)
        sample[:, list(s.variables).index(label)] = value
        return dimod.SampleSet.from_samples((sample, list(s.variables)), s.vartype, energy=s.record.energy,
                                            info=s.info)

    return answer


def two_values(kind, value):
    pair = "0 or 1" if kind == "Binary" else "-1 or 1"
    return f"the answer gives the {kind} variable \\S+ the value {value}, which is not {pair}$"


LEFT_OUT = "the answer gives no value for the variable \\S+$"
TWICE = "the answer gives the variable \\S+ more than one value$"
NO_VARIABLE = 'the answer\'s label "{}" names no variable of the request$'
TOO_MANY = "the answer gives {} values, more than the {} variables of the request$"
NODE_VALUE = "the answer gives the lattice node \\(0, 0\\) the value {}, which is not -1 or 1$"
CHAIN_LEFT_OUT = "the answer gives no value for the variable \\S+: none of the nodes of its chain is in the answer$"

OUT_OF_DOMAIN = {
    "hosted 7": (hosted, hosted_answer().replace("[[1, 0]]", "[[7, 0]]"), two_values("Binary", 7)),
    "hosted -1": (hosted, hosted_answer().replace("[[1, 0]]", "[[-1, 0]]"), two_values("Binary", -1)),
    "hosted 2": (hosted, hosted_answer().replace("[[1, 0]]", "[[1, 2]]"), two_values("Binary", 2)),
    "sqbm 7": (sqbm, sqbm_answer({"result": [7, 0]}), two_values("Binary", 7)),
    "sqbm other's 0.5": (sqbm, json.dumps({**SQBM, "others": [{**SQBM["others"][0], "result": [0.5, 1]}]}),
                         two_values("Binary", 0.5)),
    "nec 7": (nec, json.dumps({"result": [{"spin": {"0": 7, "1": 0}}]}), two_values("Binary", 7)),
    "nec -1": (nec, json.dumps({"result": [{"spin": {"0": 1, "1": -1}}]}), two_values("Binary", -1)),
    # A lattice node is named by its coordinates, never as a variable of the user's.
    "hitachi 0": (hitachi, body(status=0, result={"spins": [[[0, 0, 0], [1, 0, 1]]]}), NODE_VALUE.format(0)),
    "hitachi 7": (hitachi, body(status=0, result={"spins": [[[0, 0, 7], [1, 0, 1]]]}), NODE_VALUE.format(7)),
    "das 7": (das, ("qubits", [7, 0, 1]), two_values("Binary", 7)),
    "das -1": (das, ("qubits", [1, -1, 1]), two_values("Binary", -1)),
    "das Ising 0": (lambda ctx: das(ctx, "Ising"), ("qubits", [1, 0, -1]), two_values("Ising", 0)),
    "qpu 7": (dwave(kestrum.DWaveSamplerClient), scaled(7), two_values("Binary", 7)),
    "hybrid 7": (dwave(kestrum.LeapHybridSamplerClient), scaled(7), two_values("Binary", 7)),
    "cqm -1": (dwave(kestrum.LeapHybridCQMSamplerClient), scaled(-1), two_values("Binary", -1)),
    # NaN is no value of a variable: given by an answer, it is no "no value" either.
    "qpu NaN": (dwave(kestrum.DWaveSamplerClient), scaled(math.nan), two_values("Binary", "nan")),
    "hybrid NaN": (dwave(kestrum.LeapHybridSamplerClient), scaled(math.nan), two_values("Binary", "nan")),
    "cqm NaN": (dwave(kestrum.LeapHybridCQMSamplerClient), scaled(math.nan), two_values("Binary", "nan")),
    # A variable of the request the answer leaves out: a chain none of whose qubits it holds.
    "qpu chain without qubits": (dwave(kestrum.DWaveSamplerClient), columns(lambda n: [n - 1]),
                                 "the answer gives no value for the variable \\S+: none of the qubits of its chain "
                                 "is in the sample set$"),
    "hybrid left out": (dwave(kestrum.LeapHybridSamplerClient), columns(lambda n: [1]),
                        "the answer gives no value for the variable \\S+$"),
    "cqm left out": (dwave(kestrum.LeapHybridCQMSamplerClient), columns(lambda n: [0]),
                     "the answer gives no value for the variable \\S+$"),
    # A spin map names each variable of the request once, in its canonical decimal spelling.
    "nec left out": (nec, json.dumps({"result": [{"spin": {"1": 0}}]}), LEFT_OUT),
    "nec twice": (nec, '{"result": [{"spin": {"0": 1, "1": 0, "0": 0}}]}', TWICE),
    **{f"nec {key}": (nec, json.dumps({"result": [{"spin": {"0": 1, key: 0}}]}), NO_VARIABLE.format(re.escape(key)))
       for key in ("01", "1.0", "1a", "2", "4294967296")},
    # A list by position gives one value to each variable of the request, and no more.
    "hosted short": (hosted, hosted_answer().replace("[[1, 0]]", "[[1]]"), LEFT_OUT),
    "sqbm short": (sqbm, sqbm_answer({"result": [1]}), LEFT_OUT),
    "sqbm long": (sqbm, sqbm_answer({"result": [1, 0, 1]}), TOO_MANY.format(3, 2)),
    "sqbm other's short": (sqbm, json.dumps({**SQBM, "others": [{**SQBM["others"][0], "result": [0]}]}), LEFT_OUT),
    "das short": (das, ("qubits", [1, 0]), LEFT_OUT),
    # Each lattice node the request sent at most once; each chain with one of its nodes.
    "hitachi left out": (hitachi, body(status=0, result={"spins": [[[0, 0, 1]]]}), CHAIN_LEFT_OUT),
    "hitachi twice": (hitachi, body(status=0, result={"spins": [[[0, 0, 1], [0, 0, -1]]]}),
                      "the answer gives the lattice node \\(0, 0\\) more than one value$"),
}


@pytest.mark.parametrize("case", OUT_OF_DOMAIN)
def test_a_value_outside_its_variables_two_values_or_none_is_a_bad_answer(ctx, caplog, case):
    make_road, answer, message = OUT_OF_DOMAIN[case]
    road = make_road(ctx)
    caplog.set_level(logging.ERROR, logger="kestrum")
    road.queue(answer, 1)
    with pytest.raises(RuntimeError, match=message[:-1]):
        road.solve()
    caplog.clear()
    road.queue(answer, 1)
    result = road.solve(3)
    assert result.num_solves == 2
    assert len(failed_solves(caplog)) == 1 and re.match(f"solve 0: RuntimeError: {message}", failed_solves(caplog)[0])
    values = [s.values for one in result.split for s in one.solutions]
    assert values and all(v in ((0.0, 1.0) if road.kind == "Binary" else (-1.0, 1.0))
                          for vs in values for v in vs.values())
    read_all(result)


def integer_and_real(ctx):
    """The CQM client on n0² + (n1 - 1)² + r: n Integer in [0, 3], r Real in [0, 1] (labels 0, 1, 2)."""
    road = dwave(kestrum.LeapHybridCQMSamplerClient)(ctx)
    n = ctx.gen.array("Integer", 2, bounds=(0, 3))
    r = ctx.gen.scalar("Real", bounds=(0, 1))
    road.model = kestrum.Model(n[0] ** 2 + (n[1] - 1) ** 2 + r)
    return road


def integer_value(value):
    return f"the answer gives the Integer variable \\S+ the value {value}, which is not an integer within \\[0, 3\\]$"


@pytest.mark.parametrize("label, value, message", [
    *[(0, v, integer_value(v)) for v in ("nan", "inf", "-inf", "0.5", "7", "-1")],
    (1, 2.0000001, integer_value("2.0000001")),
    *[(2, v, f"the answer gives the Real variable \\S+ the value {v}, which is not finite$") for v in ("nan", "inf")],
])
def test_an_integer_outside_its_bounds_or_a_real_not_finite_is_a_bad_answer(ctx, caplog, label, value, message):
    road = integer_and_real(ctx)
    honest = road.solve().best  # the fake's answer to a Real variable: every lower bound
    caplog.set_level(logging.ERROR, logger="kestrum")
    road.queue(column(label, float(value)), 1)
    with pytest.raises(RuntimeError, match=message[:-1]):
        road.solve()
    caplog.clear()
    road.queue(column(label, float(value)), 1)
    result = road.solve(3)
    assert result.num_solves == 2
    assert len(failed_solves(caplog)) == 1 and re.match(f"solve 0: RuntimeError: {message}", failed_solves(caplog)[0])
    assert result.best.objective == honest.objective and result.best.feasible
    assert all(math.isfinite(v) for one in result.split for s in one.solutions for v in s.values.values())


@needs_fake
@pytest.mark.filterwarnings("ignore:Substituting variable")
@pytest.mark.parametrize("one, kept", [("0.99995", 1.0), ("0.5", 0.5)])
def test_gurobi_keeps_its_own_tolerance(ctx, caplog, one, kept):
    """Gurobi's values are real numbers its decoder snaps within its tolerance; a Binary value
    beyond it is logged and kept, never a bad answer."""
    road = gurobi(ctx)
    ctx.monkeypatch.setenv("FAKE_GUROBI_ONE", one)
    caplog.set_level(logging.ERROR, logger="kestrum")
    result = road.solve(3)  # x[0] * x[1] - x[0]: the optimum sets x[0] alone
    assert result.num_solves == 3 and sorted(result.best.values.values()) == [0.0, kept]
    errors = {r.getMessage() for r in caplog.records if r.name == "kestrum" and r.levelno >= logging.ERROR}
    assert errors == ({"the returned variable value is out of range"} if kept == 0.5 else set())


# ------------------------------------------------------------------ the Digital Annealer's records

DA_SOLUTION = {"energy": -1.0, "penalty_energy": 0.0, "frequency": 1, "configuration": {"0": False, "1": True}}


def da_answer(timing=None, progress=(), configuration=None):
    """A finished job's answer: the best solution of x[0] - x[1], with `timing` and `progress`."""
    solution = dict(DA_SOLUTION, configuration=configuration or DA_SOLUTION["configuration"])
    return {"status": "Deleted", "message": "", "qubo_solution": {
        "result_status": True, "solutions": [solution], "progress": list(progress),
        "timing": {"solve_time": "12.5", "total_elapsed_time": "20", **(timing or {})}}}


def da_text(value):
    """How the service writes a time of its timing: a decimal text."""
    return str(value) if isinstance(value, int) else repr(value)


# field: (the answer of the value, the record's reading, milliseconds of the value, whether JSON
# can carry it at all)
DA_FIELDS = {
    "solve_time": (lambda v: da_answer({"solve_time": da_text(v)}), lambda r: r.qubo_solution.timing.solve_time,
                   lambda v: v, lambda v: True),
    "total_elapsed_time": (lambda v: da_answer({"total_elapsed_time": da_text(v)}),
                           lambda r: r.qubo_solution.timing.total_elapsed_time, lambda v: v, lambda v: True),
    "progress time of the solution": (
        lambda v: da_answer(progress=[{"energy": -1.0, "penalty_energy": 0.0, "time": v}]),
        lambda r: r.qubo_solution.progress[0].time, lambda v: v * 1000, math.isfinite),
    "progress time of no solution": (
        lambda v: da_answer(progress=[{"energy": -1.0, "penalty_energy": 0.0, "time": 0.5},
                                      {"energy": 3.0, "penalty_energy": 0.0, "time": v}]),
        lambda r: r.qubo_solution.progress[1].time, lambda v: v * 1000, math.isfinite),
}
DA_CLASSES = {"FujitsuDA4Client": (kestrum.FujitsuDA4Client, "/v4"), "FujitsuDA3cClient": (kestrum.FujitsuDA3cClient,
                                                                                          "/v3c")}


@pytest.fixture
def da_service(shared_fake):
    """The honest Digital Annealer fake on /da, any key: (root, url)."""
    root = shared_fake("digital_annealer_service")
    return root, root + "/da"


def da_record_cases():
    for cls in DA_CLASSES:
        for field, (_, _, _, carried) in DA_FIELDS.items():
            for value in VALUES:
                if carried(value):  # else the answer cannot be read at all
                    yield pytest.param(cls, field, value, id=f"{cls}-{field}-{value!r}")


@pytest.mark.parametrize("cls, field, value", da_record_cases())
def test_digital_annealer_job_records_show_every_time(da_service, cls, field, value):
    """get_job_result reads a job's answer as it is: every time shows in the text forms (bare
    when JSON has no number for it), and a property refuses what a timedelta cannot show."""
    make, read, milliseconds, _ = DA_FIELDS[field]
    root, url = da_service
    client_class, prefix = DA_CLASSES[cls]
    control.script(root, [{"method": "GET", "path": f"/da{prefix}/async/jobs/result/j", "body": make(value)}])
    record = client_class(url=url).get_job_result("j")
    # The time as the service wrote it, read: bare where JSON has no number for it.
    shown = repr(float(da_text(value)))
    entry = f'"time":{shown}' if field.startswith("progress") else f'"{field}":{shown}'
    assert entry in str(record) and entry in repr(record) and entry.replace(":", ": ") in pretty(record)
    assert entry in str(record.qubo_solution) and entry.replace(":", ": ") in pretty(record.qubo_solution)
    if showable(milliseconds(value)):
        read(record)
    else:
        with pytest.raises(OverflowError):
            read(record)


@pytest.mark.parametrize("method, verb", [("get_job_result", "GET"), ("delete_job_result", "DELETE")])
@pytest.mark.parametrize("count", [16384, 16385, 10**5])
def test_a_job_result_holds_no_more_solutions_than_any_request_can_ask_for(da_service, method, verb, count):
    """A job's request is not known to its result: 1,024 solutions of 16 groups are the most any can ask for."""
    root, url = da_service
    answer = da_answer()
    answer["qubo_solution"]["solutions"] *= count
    control.script(root, [{"method": verb, "path": "/da/v4/async/jobs/result/j", "body": answer}])
    read = getattr(kestrum.FujitsuDA4Client(url=url), method)
    if count <= 16384:
        assert len(read("j").qubo_solution.solutions) == count
    else:
        with pytest.raises(RuntimeError, match=f"^the answer holds {count} solutions, more than the 16384 any request "
                                               "can ask for$"):
            read("j")


@pytest.mark.slow
def test_digital_annealer_answers_with_every_time_and_value(da_service, caplog):
    """Both Digital Annealer clients, every time of a job's answer with every value, and a
    configuration value that is no bit: a bad answer fails the only solve and is one failed
    solve of three. The jobs wait for real, so every case runs at once in its own thread,
    each client with its own key to which the fake hands the bad answer."""
    root, url = da_service
    cases = [(cls, f"{field} {value!r}", make(value), TIME_ERROR if carried(value) else None,
              showable(milliseconds(value)) and carried(value))
             for cls in DA_CLASSES for field, (make, _, milliseconds, carried) in DA_FIELDS.items()
             for value in VALUES]
    cases += [(cls, "configuration 7", da_answer(configuration={"0": 7, "1": True}), None, False)
              for cls in DA_CLASSES]
    # Each variable of the request once, under its canonical decimal label.
    left_out = "the answer gives no value for the variable {}"
    no_variable = 'the answer\'s label "{}" names no variable of the request'
    repeated = json.dumps(da_answer()).replace('"1": true', '"1": true, "1": false')
    for configuration, message in [({"1": True}, left_out.format("q_0")),
                                   *[({"0": False, "1": True, key: True}, no_variable.format(key))
                                     for key in ("99", "4294967296", "2")],
                                   *[({"0": False, key: True}, no_variable.format(key)) for key in ("01", "1.0")],
                                   *[({"0": False, key: True}, f"invalid variable index: {key}") for key in (" 1", "+1")],
                                   (repeated, "the answer gives the variable q_1 more than one value")]:
        answer = configuration if isinstance(configuration, str) else da_answer(configuration=configuration)
        cases.append(("FujitsuDA4Client", f"configuration {configuration}", answer, message, False))
    # A solution is an object; an answer never holds more solutions than the request can have
    # (num_output_solution of at most 1024 per group, num_group of at most 16), refused before
    # any is read: the first of these cannot be read at all.
    unreadable = dict(DA_SOLUTION, frequency="1")

    def solutions(count, first=DA_SOLUTION):
        answer = da_answer()
        answer["qubo_solution"]["solutions"] = [first] + [DA_SOLUTION] * (count - 1)
        return answer

    numbers = da_answer()
    numbers["qubo_solution"]["solutions"] = [0] * 1000
    for cls in DA_CLASSES:
        cases += [
            (cls, "solutions that are numbers", numbers,
             "libzor::FujitsuDA4ClientQuboSolution is not constructible from JSON integer", False),
            (cls, "1025 solutions of 1 group", solutions(1025, unreadable),
             "the answer holds 1025 solutions, more than the 1024 the request asked for", False, {"num_group": 1}),
            (cls, "1024 solutions of 1 group", solutions(1024), None, True, {"num_group": 1}),
        ]
    cases.append(("FujitsuDA4Client", "16385 solutions", solutions(16385, unreadable),
                  "the answer holds 16385 solutions, more than the 16384 the request asked for", False))
    runs = [(case, num_solves, f"key-{k}-{num_solves}") for k, case in enumerate(cases) for num_solves in (1, 3)]
    control._call(root, "POST", "/_config", {"outcomes_by_key": {key: [case[2]] for case, _, key in runs}})

    def run(case, num_solves, key):
        client = DA_CLASSES[case[0]][0](token=key, url=url)
        client.parameters.time_limit_sec = 1
        for name, value in (case[5] if len(case) > 5 else {}).items():
            setattr(client.parameters, name, value)
        x = kestrum.VariableGenerator().array("Binary", 2)
        try:
            return kestrum.solve(kestrum.Model(x[0] - x[1]), client, num_solves=num_solves)
        except RuntimeError as error:
            return error

    caplog.set_level(logging.ERROR, logger="kestrum")
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(runs)) as pool:
        outcomes = list(pool.map(lambda run_args: run(*run_args), runs))

    for ((cls, name, _, message, kept, *_), num_solves, _), outcome in zip(runs, outcomes):
        where = f"{cls} {name}, {num_solves} solves"
        if kept:
            assert isinstance(outcome, kestrum.Result) and outcome.num_solves == num_solves, where
        elif num_solves == 1:
            assert isinstance(outcome, RuntimeError), where
            assert message is None or str(outcome) == message, where
        else:
            assert isinstance(outcome, kestrum.Result) and outcome.num_solves == 2, where
        if isinstance(outcome, kestrum.Result):
            read_all(outcome)
            assert outcome.best.objective == -1.0, where
    bad_of_three = [case for case, num_solves, _ in runs if num_solves == 3 and not case[4]]
    failed = failed_solves(caplog)
    assert len(failed) == len(bad_of_three) and all(m.startswith("solve 0: RuntimeError: ") for m in failed)
    assert sum(m.endswith(TIME_ERROR) for m in failed) == sum(case[3] == TIME_ERROR for case in bad_of_three)


# ------------------------------------------------------------------ every variable of a request, each value as given


def brute_force(domains, objective, feasible=lambda v: True):
    """The least objective over every feasible assignment, and the assignments that reach it."""
    best, argmins = math.inf, []
    for values in itertools.product(*domains):
        if feasible(values):
            energy = objective(values)
            if energy < best - 1e-9:
                best, argmins = energy, []
            if energy <= best + 1e-9:
                argmins.append(values)
    return best, argmins


class Table(types.SimpleNamespace):
    """A road of the table: `middle(answer)` makes the next three answers the honest one, `answer`
    (or what it makes of a copy of the honest one), the honest one; `oracle` is brute_force's
    optimum of the model."""


def json_table(fake, cls, path, model, oracle):
    def road(ctx):
        base = ctx.fake_service(fake)
        client = cls(url=base)
        objective, constraints = model(ctx.gen)
        table = Table(client=client, model=kestrum.Model(objective, constraints), oracle=oracle)
        # The fake's own answer, read from the response dump of one honest solve.
        client.write_response_data = str(ctx.tmp_path / "honest.json")
        kestrum.solve(table.model, client)
        honest = json.loads((ctx.tmp_path / "honest.json").read_text())

        def middle(answer):
            made = answer(copy.deepcopy(honest)) if callable(answer) else answer
            control.script(base, [{"method": "POST", "path": path, "status": 200, "body": body}
                                  for body in (honest, made, honest)])

        table.middle = middle
        return table

    return road


def binary2(gen):
    x = gen.array("Binary", 2)
    return x[0] * x[1] - x[0], kestrum.ConstraintList()


def binary2_fixed(gen):
    """x1 = 0 goes as "fixed", without its penalty."""
    x = gen.array("Binary", 2)
    return x[0] * x[1] - x[0], kestrum.equal_to(x[1], 0)


def binary3_onehot(gen):
    """x2 = 1 as a one-hot hint: its penalty 1 - x2 cancels the objective's x2, so x2 is in no QUBO term."""
    x = gen.array("Binary", 3)
    return x[0] * x[1] - x[0] + x[2], kestrum.equal_to(x[2], 1)


def triangle(gen):
    """s0 gets the chain of nodes (0, 0) and (1, 0), s1 and s2 one node each."""
    s = gen.array("Ising", 3)
    return s[0] * s[1] + s[1] * s[2] + s[0] * s[2] - s[0], kestrum.ConstraintList()


BINARY2 = brute_force([(0, 1)] * 2, lambda v: v[0] * v[1] - v[0])
table_hosted = json_table("tarnwell_service", kestrum.TarnwellClient, "/solve", binary2, BINARY2)
table_nec = json_table("nec_service", kestrum.NECVA2Client, "/solve", binary2, BINARY2)
table_nec_fixed = json_table("nec_service", kestrum.NECVA2Client, "/solve", binary2_fixed,
                             brute_force([(0, 1)] * 2, lambda v: v[0] * v[1] - v[0], lambda v: v[1] == 0))
table_nec_onehot = json_table("nec_service", kestrum.NECVA2Client, "/solve", binary3_onehot,
                              brute_force([(0, 1)] * 3, lambda v: v[0] * v[1] - v[0] + v[2], lambda v: v[2] == 1))
table_hitachi = json_table("hitachi_service", kestrum.HitachiClient, "/solve", triangle,
                           brute_force([(-1, 1)] * 3, lambda v: v[0] * v[1] + v[1] * v[2] + v[0] * v[2] - v[0]))


def table_das(ctx):
    road = das(ctx)

    def middle(answer):
        from pysoan import control as soan

        pending = [None, answer]  # None: the package's own answer
        soan.behaviour["qubits"] = lambda k: pending.pop(0) if pending else None

    return Table(client=road.client, model=road.model, middle=middle,
                 oracle=brute_force([(0, 1)] * 3, lambda v: v[0] * v[1] - v[2]))


def table_hybrid(ctx):
    road = dwave(kestrum.LeapHybridSamplerClient)(ctx)
    x = ctx.gen.array("Binary", 2)
    road.model = kestrum.Model(x[0] * x[1] - x[0] + 3)  # the constant goes onto the energies

    def middle(answer):
        dwave_samplers.Recorder.script = [lambda s: s, answer, lambda s: s]

    return Table(client=road.client, model=road.model, middle=middle,
                 oracle=brute_force([(0, 1)] * 2, lambda v: v[0] * v[1] - v[0] + 3))


def table_cqm(ctx):
    road = dwave(kestrum.LeapHybridCQMSamplerClient)(ctx)
    n = ctx.gen.array("Integer", 2, bounds=(-3, 3))
    road.model = kestrum.Model((n[0] + 2) ** 2 + (n[1] - 1) ** 2)
    road.client.parameters.num_reads = 49  # every state

    def middle(answer):
        dwave_samplers.Recorder.script = [lambda s: s, answer, lambda s: s]

    return Table(client=road.client, model=road.model, middle=middle,
                 oracle=brute_force([range(-3, 4)] * 2, lambda v: (v[0] + 2) ** 2 + (v[1] - 1) ** 2))


def table_da(ctx):
    """x2 stands only in the inequality, which is sent natively."""
    root = ctx.fake_service("digital_annealer_service")
    client = kestrum.FujitsuDA4Client(url=root + "/da")
    client.set_inequalities = True
    client.parameters.time_limit_sec = 1
    x = ctx.gen.array("Binary", 3)
    return Table(client=client, model=kestrum.Model(-x[0] - x[1], kestrum.less_equal(x[0] + x[2], 1)),
                 middle=lambda answer: None,
                 oracle=brute_force([(0, 1)] * 3, lambda v: -v[0] - v[1], lambda v: v[0] + v[2] <= 1))


def set_parameter(owner, name, value):
    def setup(table):
        target = table.client.parameters
        for part in owner:
            target = getattr(target, part)
        setattr(target, name, value)

    return setup


def nec_spins(edit):
    def answer(honest):
        for entry in honest["result"]:
            edit(entry["spin"])
        return honest

    return answer


def hitachi_nodes(keep):
    """The honest outputs with only the nodes (x, y) that `keep` keeps."""

    def answer(honest):
        honest["result"]["spins"] = [[s for s in output if keep(s[0], s[1])] for output in honest["result"]["spins"]]
        return honest

    return answer


def hitachi_value(node, value):
    def answer(honest):
        for output in honest["result"]["spins"]:
            for s in output:
                if (s[0], s[1]) == node:
                    s[2] = value
        return honest

    return answer


class Recorded:
    """A sampler answer rebuilt by `make`; the vendor's object and a copy of its energies are kept."""

    def __init__(self, make):
        self.make, self.made = make, []

    def __call__(self, s):
        made = self.make(s)
        self.made.append((made, made.record.energy.copy(), made.record.energy.dtype))
        return made


def read_only(s):
    s.record.flags.writeable = False
    return s


def integer_energies(s):
    return dimod.SampleSet.from_samples((s.record.sample, list(s.variables)), s.vartype,
                                        energy=s.record.energy.astype(np.int64), info=s.info, sort_labels=False)


NO_NODE_VALUE = "the answer gives the lattice node \\({}, {}\\) the value {}, which is not -1 or 1$"
# case: (road, what the middle answer is, its error (None: a legitimate answer), a setting made first)
TABLE = {
    # A value is read as given: one that is no whole number is no value of a Binary or Ising variable.
    "hosted 1.5": (table_hosted, hosted_answer().replace("[[1, 0]]", "[[1.5, 0]]"), two_values("Binary", 1.5), None),
    "nec 1.9": (table_nec, json.dumps({"result": [{"spin": {"0": 1.9, "1": 0}}]}), two_values("Binary", 1.9), None),
    "hitachi -1.5": (table_hitachi, hitachi_value((0, 1), -1.5), NO_NODE_VALUE.format(0, 1, -1.5), None),
    "das 0.5": (table_das, [1.0, 0.5, 1.0], "bad cast$", None),
    "cqm 2.4": (table_cqm, column(0, 2.4), integer_value("2.4").replace("0, 3", "-3, 3"), None),
    "cqm -2.000001": (table_cqm, column(0, -2.000001), integer_value("-2.000001").replace("0, 3", "-3, 3"), None),
    # Any integral number of any numeric kind is its value; an Integer's value within 1e-9 of an integer is it.
    "das numpy bools": (table_das, np.array([True, False, True]), None, None),
    "das float list": (table_das, [1.0, 0.0, 1.0], None, None),
    "das (1, n) array": (table_das, np.array([[1, 0, 1]]), None, None),
    "das (1, n) float array": (table_das, np.array([[1.0, 0.0, 1.0]]), None, None),
    "cqm -2.0000000000000004": (table_cqm, column(0, -2.0000000000000004), None, None),
    "cqm 0.9999999999": (table_cqm, column(1, 0.9999999999), None, None),
    # A count of 0 or below bounds nothing.
    "hosted num_outputs 0": (table_hosted, lambda honest: honest, None, set_parameter(["outputs"], "num_outputs", 0)),
    "hosted num_outputs -1": (table_hosted, lambda honest: honest, None,
                              set_parameter(["outputs"], "num_outputs", -1)),
    "nec num_results 0": (table_nec, lambda honest: honest, None, set_parameter([], "num_results", 0)),
    "nec num_results -1": (table_nec, lambda honest: honest, None, set_parameter([], "num_results", -1)),
    # The variables of a request are all it names; a fixed one left out takes its fixed value.
    "nec fixed left out": (table_nec_fixed, nec_spins(lambda spin: spin.pop("1")), None, None),
    "nec fixed given": (table_nec_fixed, lambda honest: honest, None, None),
    "nec onehot only answered": (table_nec_onehot, lambda honest: honest, None,
                                 lambda table: setattr(table.client, "set_fixed", False)),
    "nec onehot only left out": (table_nec_onehot, nec_spins(lambda spin: spin.pop("2")), LEFT_OUT,
                                 lambda table: setattr(table.client, "set_fixed", False)),
    "da inequality only answered": (pytest.param(table_da, marks=pytest.mark.slow), None, None, None),
    # A chain is answered when one of its nodes is; one without any leaves its variable out.
    "hitachi partial chain": (table_hitachi, hitachi_nodes(lambda x, y: (x, y) != (1, 0)), None, None),
    "hitachi empty chain": (table_hitachi, hitachi_nodes(lambda x, y: y != 0), CHAIN_LEFT_OUT, None),
    # The offset goes onto a copy of the vendor's energies.
    "hybrid read-only record": (table_hybrid, Recorded(read_only), None, None),
    "hybrid integer energies": (table_hybrid, Recorded(integer_energies), None, None),
}


def table_cases():
    for name, (road, *rest) in TABLE.items():
        if isinstance(road, type(pytest.param(None))):
            yield pytest.param(name, road.values[0], *rest, marks=road.marks, id=name)
        else:
            yield pytest.param(name, road, *rest, id=name)


@pytest.mark.parametrize("name, make_road, answer, error, setup", table_cases())
def test_each_variable_of_the_request_gets_its_value_as_given(ctx, caplog, name, make_road, answer, error, setup):
    """Three solves, the middle one answered so: a bad answer costs that solve alone; with a
    legitimate one every solve is kept, and each solve's best is the enumerated optimum."""
    table = make_road(ctx)
    if setup:
        setup(table)
    caplog.set_level(logging.ERROR, logger="kestrum")
    caplog.clear()
    table.middle(answer)
    result = kestrum.solve(table.model, table.client, num_solves=3)
    failed = failed_solves(caplog)
    if error is None:
        assert result.num_solves == 3 and failed == []
    else:
        assert result.num_solves == 2 and len(failed) == 1
        assert re.match(f"solve 1: RuntimeError: {error}", failed[0]), failed[0]
    optimum, argmins = table.oracle
    for one in result.split:
        best = one.best
        assert best.feasible and best.objective == pytest.approx(optimum, abs=1e-9)
        assert tuple(best.values.values()) in argmins
    read_all(result)
    if isinstance(answer, Recorded):
        # The vendor's object is as the sampler returned it; the record carries the constant.
        ((made, energies, dtype),) = answer.made
        assert made.record.energy.dtype == dtype and (made.record.energy == energies).all()
        assert result.split[1].client_result is not made
        assert (result.split[1].client_result.record.energy == energies + 3).all()
