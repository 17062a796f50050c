"""GurobiClient's settings and its 182 solver parameters: their names by their own rule,
their kinds against gurobipy, their conversions and text forms, and what reaches the
library (the record of the fake library of tests/fakes/gurobi)."""

import datetime
import enum
import json
import math
import os
import pathlib
import re

import numpy as np
import pytest

import kestrum
from tests.fakes.gurobi import FAKE, calls, client, needs_fake  # noqa: F401 (fixtures)

pytestmark = needs_fake


def params(calls):
    """(setter, name, value) of every parameter passed, in order."""
    return [(r["call"], r["name"], r["value"]) for r in calls() if r["call"].startswith("GRBset") and
            r["call"].endswith("param")]


# ------------------------------------------------------------------ the parameter table, by its own rule

GUROBI_NAMES = """
LogToConsole AggFill Aggregate BarConvTol BarCorrectors BarHomogeneous BarIterLimit BarOrder BarQCPConvTol
BestBdStop BestObjStop BQPCuts BranchDir CliqueCuts CloudAccessID CloudHost CloudPool CloudSecretKey
ComputeServer ConcurrentJobs ConcurrentMethod ConcurrentMIP CoverCuts Crossover CrossoverBasis CSAppName
CSAuthToken CSBatchMode CSClientLog CSGroup CSIdleTimeout CSManager CSPriority CSQueueTimeout CSRouter
CSAPIAccessID CSAPISecret CSTLSInsecure CutAggPasses CutPasses Cutoff Cuts DegenMoves Disconnected
DisplayInterval DistributedMIPJobs DualReductions FeasRelaxBigM FeasibilityTol FlowCoverCuts FlowPathCuts
FuncMaxVal FuncNonlinear FuncPieceError FuncPieceLength FuncPieceRatio FuncPieces GomoryPasses GUBCoverCuts
Heuristics IgnoreNames IISMethod ImpliedCuts ImproveStartGap ImproveStartNodes ImproveStartTime InfProofCuts
InfUnbdInfo IntFeasTol IntegralityFocus IterationLimit JobID JSONSolDetail LazyConstraints LicenseID
LiftProjectCuts LogFile LPWarmStart MarkowitzTol MemLimit Method MinRelNodes MIPFocus MIPGap MIPGapAbs
MIPSepCuts MIQCPMethod MIRCuts MixingCuts ModKCuts MultiObjMethod MultiObjPre NetworkAlg NetworkCuts NLPHeur
NoRelHeurTime NoRelHeurWork NoRelHeuristic NodeLimit NodeMethod NodefileDir NodefileStart NonConvex NormAdjust
NumericFocus OBBT ObjNumber ObjScale OptimalityTol OutputFlag PartitionPlace PerturbValue PoolGap PoolGapAbs
PoolSearchMode PoolSolutions PreCrush PreDepRow PreDual PreMIQCPForm PrePasses PreQLinearize PreSparsify
Presolve ProjImpliedCuts PSDCuts PSDTol PumpPasses QCPDual Quad Record RelaxLiftCuts ResultFile RINS RLTCuts
ScaleFlag ScenarioNumber Seed ServerPassword ServerTimeout SiftMethod Sifting SimplexPricing SoftMemLimit
SolFiles SolutionLimit SolutionNumber SolutionTarget StartNodeLimit StartNumber StrongCGCuts SubMIPCuts
SubMIPNodes Symmetry Threads TimeLimit TokenServer TSPort TuneCleanup TuneCriterion TuneDynamicJobs TuneJobs
TuneMetric TuneOutput TuneResults TuneTargetMIPGap TuneTargetTime TuneTimeLimit TuneTrials UpdateMode Username
VarBranch WLSAccessID WLSSecret WLSToken WLSTokenDuration WLSTokenRefresh WorkLimit WorkerPassword WorkerPool
ZeroHalfCuts ZeroObjNodes""".split()

FLOATS = set("""bar_conv_tol bar_qcp_conv_tol best_bd_stop best_obj_stop cs_queue_timeout cutoff feas_relax_big_m
feasibility_tol func_max_val func_piece_error func_piece_length func_piece_ratio heuristics improve_start_gap
improve_start_nodes improve_start_time int_feas_tol iteration_limit markowitz_tol mem_limit mip_gap mip_gap_abs
no_rel_heur_time no_rel_heur_work node_limit nodefile_start obj_scale optimality_tol perturb_value pool_gap
pool_gap_abs psd_tol soft_mem_limit tune_cleanup tune_target_mip_gap tune_target_time wls_token_refresh
work_limit""".split())
STRINGS = set("""cloud_access_id cloud_host cloud_pool cloud_secret_key compute_server cs_app_name cs_auth_token
cs_group cs_manager cs_router csapi_access_id csapi_secret job_id server_password sol_files token_server username
wls_access_id wls_secret wls_token worker_password worker_pool""".split())
SECRETS = {"cloud_secret_key", "cs_auth_token", "csapi_secret", "server_password", "wls_secret", "wls_token",
           "worker_password"}
PATHS = {"log_file", "nodefile_dir", "result_file"}
DURATIONS = {"time_limit", "tune_time_limit"}


def snake(name):
    name = re.sub(r"([a-z0-9])([A-Z])", r"\1_\2", name)
    return re.sub(r"([A-Z]+)([A-Z][a-z])", r"\1_\2", name).lower()


PYTHON_NAMES = [snake(n) for n in GUROBI_NAMES]


def kind(name):
    if name == "log_to_console":
        return "bool"
    for group, label in [(FLOATS, "float"), (STRINGS, "str"), (PATHS, "path"), (DURATIONS, "duration")]:
        if name in group:
            return label
    return "int"


def sample(name, k):
    """A value of the parameter's kind, distinct per row, and what the library receives."""
    return {
        "bool": (True, ("GRBsetintparam", 1)),
        "int": (k - 90, ("GRBsetintparam", k - 90)),
        "float": (k / 8, ("GRBsetdblparam", k / 8)),
        "duration": (datetime.timedelta(seconds=k, microseconds=500000), ("GRBsetdblparam", k + 0.5)),
        "str": (f"text {k} \"é\"", ("GRBsetstrparam", f"text {k} \"é\"")),
        "path": (pathlib.Path(f"/tmp/dir {k}/fïle"), ("GRBsetstrparam", f"/tmp/dir {k}/fïle")),
    }[kind(name)]


def test_parameter_table_order_and_names():
    assert len(GUROBI_NAMES) == len(set(GUROBI_NAMES)) == 182
    assert PYTHON_NAMES[0] == "log_to_console"
    assert PYTHON_NAMES[1:] == sorted(PYTHON_NAMES[1:], key=lambda n: n.encode())
    properties = [n for n, v in vars(kestrum.GurobiClient.Parameters).items() if isinstance(v, property)]
    assert properties == PYTHON_NAMES
    assert sum(kind(n) == "int" for n in PYTHON_NAMES) == 116


def test_every_parameter_reaches_the_library_by_name_and_setter(client, calls, gen):
    parameters = client.parameters
    expected = []
    for k, (name, gurobi_name) in enumerate(zip(PYTHON_NAMES, GUROBI_NAMES)):
        value, (setter, passed) = sample(name, k)
        setattr(parameters, name, value)
        got = getattr(parameters, name)
        assert got == value, name
        expected.append((setter, gurobi_name, passed))
    x = gen.array("Binary", 2)
    client.solve(x[0] + x[1], dry_run=True)
    assert params(calls) == expected
    # None unsets every one of them; only the two rows with a value of their own remain.
    for name in PYTHON_NAMES:
        setattr(parameters, name, None)
        assert getattr(parameters, name) is None
    client.solve(x[0] + x[1], dry_run=True)
    passed = params(calls)[len(expected):]
    assert [p[:2] for p in passed] == [("GRBsetintparam", "LogToConsole"), ("GRBsetintparam", "Seed")]
    assert passed[0][2] == 0 and 0 <= passed[1][2] <= 2_000_000_000


def test_parameter_kinds_agree_with_gurobipy():
    gp = pytest.importorskip("gurobipy")
    env = gp.Env(params={"OutputFlag": 0})
    model = gp.Model(env=env)
    known = 0
    for name, gurobi_name in zip(PYTHON_NAMES, GUROBI_NAMES):
        info = model.getParamInfo(gurobi_name)
        if info is None:
            continue  # a parameter this release no longer has
        known += 1
        expected = {"bool": int, "int": int, "float": float, "duration": float, "str": str, "path": str}[kind(name)]
        assert info[1] is expected, gurobi_name
    model.dispose()
    env.dispose()
    assert known > 150


def test_parameters_pass_in_table_order_with_a_fresh_seed(client, calls, gen):
    x = gen.array("Binary", 2)
    client.parameters.threads = 3
    client.parameters.agg_fill = 1
    for _ in range(2):
        client.solve(x[0] + x[1], dry_run=True)
    passed = params(calls)
    assert [p[1] for p in passed] == ["LogToConsole", "AggFill", "Seed", "Threads"] * 2
    assert passed[0][2] == 0 and passed[3][2] == 3
    client.parameters.seed = 0
    client.parameters.log_to_console = False
    client.solve(x[0] + x[1], dry_run=True)
    assert params(calls)[-4:] == [("GRBsetintparam", "LogToConsole", 0), ("GRBsetintparam", "AggFill", 1),
                                  ("GRBsetintparam", "Seed", 0), ("GRBsetintparam", "Threads", 3)]


def test_refused_parameter_stops_the_walk(client, calls, gen, monkeypatch):
    monkeypatch.setenv("FAKE_GUROBI_FAIL", "GRBsetintparam:Threads:10007")
    client.parameters.threads = 1000
    client.parameters.zero_obj_nodes = 5
    x = gen.array("Binary", 2)
    with pytest.raises(RuntimeError) as error:
        client.solve(x[0] + x[1])
    assert str(error.value) == ("failed to call Gurobi C API GRBsetintparam(env_, name.c_str(), value):10007: "
                                "fake: unknown parameter Threads")
    assert "ZeroObjNodes" not in [p[1] for p in params(calls)]
    assert not calls("GRBoptimize")
    assert len(calls("GRBfreemodel")) == len(calls("GRBnewmodel")) == 1
    assert len(calls("GRBfreeenv")) == len(calls("GRBloadenv")) == 1


@pytest.mark.parametrize("name, value", [
    ("log_to_console", 1), ("log_to_console", "True"), ("log_to_console", np.bool_(True)),
    ("threads", 3.0), ("threads", 2**31), ("threads", "x"), ("mip_gap", "1.5"), ("wls_secret", b"k"),
    ("time_limit", "90"), ("log_file", 3),
])
def test_parameter_setters_refuse_other_kinds(name, value):
    parameters = kestrum.GurobiClient().parameters
    with pytest.raises(TypeError):
        setattr(parameters, name, value)
    assert getattr(parameters, name) is None


@pytest.mark.parametrize("name, value, stored", [
    ("threads", 2147483647, 2147483647), ("threads", -2147483648, -2147483648), ("threads", True, 1),
    ("threads", "4", 4), ("threads", np.int16(7), 7), ("mip_gap", 1, 1.0), ("mip_gap", np.float32(0.5), 0.5),
    ("mip_gap", math.inf, math.inf), ("username", "", ""),
    ("time_limit", 90, datetime.timedelta(seconds=90)),
    ("time_limit", 1.5, datetime.timedelta(seconds=1, microseconds=500000)),
    ("time_limit", datetime.timedelta(minutes=2), datetime.timedelta(seconds=120)),
    ("time_limit", -1.5, datetime.timedelta(seconds=-1.5)),
    ("tune_time_limit", datetime.timedelta(microseconds=249), datetime.timedelta(microseconds=248)),
])
def test_parameter_setters_convert(name, value, stored):
    parameters = kestrum.GurobiClient().parameters
    setattr(parameters, name, value)
    assert getattr(parameters, name) == stored


def test_parameter_odd_cases():
    parameters = kestrum.GurobiClient().parameters
    parameters.time_limit = 1e20  # accepted as seconds, beyond timedelta
    with pytest.raises(OverflowError):
        parameters.time_limit
    parameters.time_limit = math.nan
    with pytest.raises(OverflowError):
        parameters.time_limit
    with pytest.raises(AttributeError):
        parameters.thread = 4  # misspelt
    with pytest.raises(AttributeError):
        del parameters.threads
    with pytest.raises(TypeError):
        kestrum.GurobiClient.Parameters()


def test_parameters_text_forms():
    client = kestrum.GurobiClient()
    parameters = client.parameters
    assert str(parameters) == "{}" and repr(parameters) == "GurobiClient.Parameters({})"
    parameters.zero_obj_nodes = 2
    parameters.agg_fill = -1
    parameters.log_to_console = False
    parameters.time_limit = datetime.timedelta(minutes=1.5)
    parameters.log_file = "/tmp/dïr/a.log"
    parameters.username = 'a"b\\c'
    parameters.wls_secret = "0123456789abcdef"
    parameters.server_password = "short"
    parameters.wls_access_id = "access-id-is-not-secret"
    text = str(parameters)
    assert json.loads(text) == {
        "log_to_console": False, "agg_fill": -1, "log_file": "/tmp/dïr/a.log", "server_password": "****",
        "time_limit": 90.0, "username": 'a"b\\c', "wls_access_id": "access-id-is-not-secret",
        "wls_secret": "****cdef", "zero_obj_nodes": 2}
    assert list(json.loads(text)) == ["log_to_console", "agg_fill", "log_file", "server_password", "time_limit",
                                      "username", "wls_access_id", "wls_secret", "zero_obj_nodes"]
    assert "dïr" in text and " " not in text.replace("dïr", "")
    # Secrets never reach a text form, the client's included; the property itself still gives the value.
    for form in [str(parameters), repr(parameters), str(client), repr(client)]:
        assert "0123456789abcdef" not in form and "short" not in form
    assert parameters.wls_secret == "0123456789abcdef"
    parameters.mip_gap = math.nan
    with pytest.raises(RuntimeError, match="nan or inf number is not allowed$"):
        str(parameters)
    parameters.mip_gap = None
    assert json.loads(repr(parameters)[len("GurobiClient.Parameters("):-1])["agg_fill"] == -1


# ------------------------------------------------------------------ the client's settings

def test_client_settings():
    client = kestrum.GurobiClient()
    assert (client.library_path, client.write_request_data, client.write_response_data) == (None, None, None)
    assert json.loads(str(client)) == {"parameters": {}}
    assert repr(client) == 'GurobiClient({"parameters":{}})'
    with pytest.raises(ValueError, match="^library_path must not be empty$"):
        kestrum.GurobiClient("")
    with pytest.raises(TypeError):
        kestrum.GurobiClient(None)
    client.library_path = "/nowhere/libgurobi.so"
    with pytest.raises(ValueError, match="^library_path must not be empty$"):
        client.library_path = ""
    assert client.library_path == "/nowhere/libgurobi.so"
    client.write_request_data = ""
    assert json.loads(str(client)) == {"write_request_data": "", "library_path": "/nowhere/libgurobi.so",
                                       "parameters": {}}
    view = client.parameters
    view.threads = 2
    assert client.parameters.threads == 2 and json.loads(str(client))["parameters"] == {"threads": 2}
    del client
    assert view.threads == 2  # the view keeps its client alive
    degrees = kestrum.GurobiClient().acceptable_degrees
    assert degrees is not kestrum.GurobiClient().acceptable_degrees


@pytest.mark.parametrize("setting, value", [("library_path", "/opt/lib\0gurobi.so"),
                                            ("write_request_data", "model\0.lp"),
                                            ("write_response_data", "a\0b.sol")])
def test_settings_read_as_c_strings_refuse_a_nul(setting, value):
    """The library and the loader read these as C strings: a NUL would cut the name. They are
    paths held as str: refused as every path argument of the module is, and as open refuses it."""
    client = kestrum.GurobiClient()
    with pytest.raises(ValueError, match="^embedded null byte$"):
        setattr(client, setting, value)
    with pytest.raises(ValueError, match="^embedded null byte$"):
        open(value)
    assert getattr(client, setting) is None
    if setting == "library_path":
        with pytest.raises(ValueError, match="^embedded null byte$"):
            kestrum.GurobiClient(value)


@pytest.mark.parametrize(
    "name, value, message",
    [
        ("wls_secret", "abc\r\nX-Other: 1", "wls_secret must not contain a line break"),
        ("cs_auth_token", "abc\n", "cs_auth_token must not contain a line break"),
        ("server_password", "pass\0word", "server_password must not contain a NUL character"),
        ("compute_server", "host\0:61000", "compute_server must not contain a NUL character"),
    ],
)
@pytest.mark.parametrize(
    "road",
    [
        lambda client, x: client.solve(x[0] + x[1]),
        lambda client, x: client.solve(x[0] + x[1], dry_run=True),
        lambda client, x: client.tune(x[0] + x[1]),
        lambda client, x: kestrum.solve(x[0] + x[1], client, num_solves=2),
    ],
)
def test_texts_the_library_would_cut_or_send_are_refused(client, calls, gen, name, value, message, road):
    """Before anything reaches the library: no environment is made, no parameter passed."""
    setattr(client.parameters, name, value)
    with pytest.raises(ValueError, match=message):
        road(client, gen.array("Binary", 2))
    assert [c for c in calls() if c["call"] in ("GRBloadenv", "GRBsetstrparam", "GRBoptimize")] == []
    assert getattr(client.parameters, name) == value  # kept as given


class FsPath:
    """An os.PathLike giving `value`."""

    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        return self.value


PATH_FORMS = {"str": str, "bytes": os.fsencode, "pathlib.Path": pathlib.Path, "os.PathLike": FsPath,
              "os.PathLike of bytes": lambda p: FsPath(os.fsencode(p))}
FILE_NAMES = {"library_path": ".so", "write_request_data": ".lp", "write_response_data": ".sol",
              "parameters.sol_files": ""}


@pytest.mark.parametrize("form", PATH_FORMS.values(), ids=PATH_FORMS)
@pytest.mark.parametrize("setting", FILE_NAMES)
def test_file_names_take_every_path_form(tmp_path, setting, form):
    """As every path argument of the module takes them, a name that is not UTF-8 (as os.listdir
    gives it) included; read back as the str os.fsdecode gives, shown with replacement characters."""
    client = kestrum.GurobiClient()
    owner = client.parameters if setting.startswith("parameters.") else client
    attribute = setting.rpartition(".")[2]
    path = tmp_path / f"d\xfcmp \udcff{FILE_NAMES[setting]}"
    setattr(owner, attribute, form(str(path)))
    assert getattr(owner, attribute) == str(path)
    assert json.dumps(str(path).replace("\udcff", "\ufffd"))[1:-1] in json.dumps(json.loads(str(client)))
    setattr(owner, attribute, None)
    assert getattr(owner, attribute) is None
    if setting == "library_path":
        assert kestrum.GurobiClient(form(str(path))).library_path == str(path)


@pytest.mark.parametrize("form", PATH_FORMS.values(), ids=PATH_FORMS)
def test_the_library_and_the_files_at_every_path_form(calls, gen, tmp_path, form):
    client = kestrum.GurobiClient(form(str(FAKE)))
    folder = tmp_path / "dumps"
    folder.mkdir()
    request, response = folder / "m\udcff.lp", folder / "r\udcff.sol"
    client.write_request_data, client.write_response_data = form(str(request)), form(str(response))
    client.parameters.sol_files = form("/tmp/s\xf6l")
    x = gen.array("Binary", 2)
    client.solve(x[0] + x[1])
    assert sorted(os.listdir(os.fsencode(folder))) == [b"m\xff.lp", b"r\xff.sol"]
    assert ("GRBsetstrparam", "SolFiles", "/tmp/s\xf6l") in params(calls)


MODEL_MESSAGE = ("invalid file extension {} for saving the model. Valid extensions are .mps, .rew, .lp, or .rlp for "
                 "writing the model itself, .dua or .dlp for writing the dualized model (only pure LP).")
SOLUTION_MESSAGE = "invalid file extension {} for saving the solution. Valid extensions are .sol or .json."


@pytest.mark.parametrize("setting, name, refused", [
    ("write_request_data", "m.lp", None), ("write_request_data", "m.dua", None), ("write_request_data", "m.rlp.7z", None),
    ("write_request_data", "dir.x/m.mps.gz", None), ("write_request_data", "m.MPS", ".MPS"),
    ("write_request_data", "m.txt", ".txt"), ("write_request_data", "m.tar.gz", ".tar"),
    ("write_request_data", "model", ""), ("write_request_data", ".gz", ""), ("write_request_data", "dir.lp/m", ""),
    ("write_response_data", "r.sol", None), ("write_response_data", "r.json.zip", None),
    ("write_response_data", "r.json.bz2", None), ("write_response_data", "r.mps", ".mps"),
    ("write_response_data", "r.lp", ".lp"),
])
def test_file_name_checks(setting, name, refused):
    client = kestrum.GurobiClient()
    setattr(client, setting, "before.lp" if setting == "write_request_data" else "before.sol")
    before = getattr(client, setting)
    if refused is None:
        setattr(client, setting, name)
        assert getattr(client, setting) == name
        return
    message = (MODEL_MESSAGE if setting == "write_request_data" else SOLUTION_MESSAGE).format(refused)
    with pytest.raises(ValueError) as error:
        setattr(client, setting, name)
    assert str(error.value) == message
    assert getattr(client, setting) == before


def test_status_enum():
    codes = kestrum.GurobiClient.Result.OptimizationStatusCode
    assert [m.name for m in codes] == ["Unknown", "Loaded", "Optimal", "Infeasible", "InfOrUnbd", "Unbounded",
                                       "Cutoff", "IterationLimit", "NodeLimit", "TimeLimit", "SolutionLimit",
                                       "Interrupted", "Numeric", "Suboptimal", "Inprogress", "UserObjLimit",
                                       "WorkLimit", "MemLimit"]
    assert [m.value for m in codes] == list(range(18))
    assert issubclass(codes, enum.Enum) and not issubclass(codes, int)
    assert str(codes.Optimal) == "Optimal" and repr(codes.Optimal) == "OptimizationStatusCode.Optimal"
    with pytest.raises(TypeError):
        kestrum.GurobiClient.Result()
