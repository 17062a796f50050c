"""The Digital Annealer clients: settings, parameters, text forms and the QUBO
request document (one-hot groups, inequalities, penalties), built by dry runs."""

import datetime
import json
import pathlib
import re

import numpy as np
import pytest

import kestrum
import kestrum_testing as kt

DA4 = kestrum.FujitsuDA4Client
DA3C = kestrum.FujitsuDA3cClient
CLIENTS = [DA4, DA3C]
DA_URL = "https://api.aispf.global.fujitsu.com/da"
DAI_URL = "https://api.aispf.global.fujitsu.com/dai"
TOKEN = "da-secret-key-0123456789abcdef"


def dump(client, tmp_path, *args):
    """The request document of a dry run of client.solve(*args)."""
    path = tmp_path / "request.json"
    client.write_request_data = path
    assert client.solve(*args, dry_run=True) is None
    return json.loads(path.read_text())


def terms(poly_json):
    return [(t["c"], t["p"]) for t in poly_json["terms"]]


# ------------------------------------------------------------------ settings


@pytest.mark.parametrize("cls, version", [(DA4, "v4"), (DA3C, "v3c")])
def test_defaults(cls, version):
    for client in (cls(), cls(token="", type_id=None, url="", proxy=None)):
        assert (client.url, client.token, client.type_id, client.proxy) == (DA_URL, "", None, None)
        assert client.write_request_data is None and client.write_response_data is None
        switches = (client.set_penalty_binary_polynomial, client.set_one_way_one_hot_groups,
                    client.set_two_way_one_hot_groups, client.set_inequalities)
        assert switches == (True, False, False, True)
        assert client.version == version
        assert isinstance(client, kestrum.KestrumClient) and isinstance(client, DA4)
    assert DA3C.Parameters is DA4.Parameters and DA4.QuboResponse is DA4.Result
    assert DA4.Result.__name__ == "Result"


def test_default_url_rule():
    client = DA4("t", "x")  # the second positional argument is the type id
    assert (client.token, client.type_id, client.url) == ("t", "x", DAI_URL)
    client.type_id = ""
    assert client.url == DA_URL
    client.type_id = "y"
    assert client.url == DAI_URL
    client.type_id = None
    assert client.url == DA_URL
    # an explicit url, also the default one, is set after the type id and kept
    assert DA4(type_id="x", url=DA_URL).url == DA_URL
    own = DA4(url=DA_URL + "/")
    own.type_id = "x"
    assert own.url == DA_URL + "/"


def test_setting_writes():
    client = DA4()
    with pytest.raises(ValueError, match="^url is empty$"):
        client.url = ""
    assert client.url == DA_URL
    for name in ["set_inequalities", "set_penalty_binary_polynomial", "url", "token"]:
        with pytest.raises(TypeError):
            setattr(client, name, 1 if name.startswith("set_") else None)
    client.write_request_data = "a/b.json"
    assert client.write_request_data == pathlib.Path("a/b.json")
    client.write_request_data = None
    assert client.write_request_data is None
    for name in ["parameters", "version", "acceptable_degrees"]:
        with pytest.raises(AttributeError):
            setattr(client, name, getattr(client, name))
    with pytest.raises(AttributeError):
        client.parameters.time_limit = 10
    with pytest.raises(TypeError):
        DA4.Parameters()
    with pytest.raises(TypeError):
        DA4.Result()


def test_acceptable_degrees_follow_set_inequalities():
    client = DA4()
    degrees = client.acceptable_degrees
    assert degrees.objective[kestrum.VariableType.Binary] == kestrum.Degree.Quadratic
    assert degrees.inequality_constraints[kestrum.VariableType.Binary] == kestrum.Degree.Linear
    assert all(d == kestrum.Degree.Zero for d in degrees.equality_constraints.values())
    client.set_inequalities = False
    assert client.acceptable_degrees.inequality_constraints[kestrum.VariableType.Binary] == kestrum.Degree.Zero


def test_text_forms_mask_the_token():
    client = DA3C(token=TOKEN, type_id="", proxy="http://user:pa55word@proxy:3128")
    text = str(client)
    assert TOKEN not in text and "pa55word" not in text
    document = json.loads(text)
    assert document["token"] == "****" + TOKEN[-4:]
    assert list(document) == ["url", "token", "type_id", "proxy", "parameters", "set_penalty_binary_polynomial",
                              "set_one_way_one_hot_groups", "set_two_way_one_hot_groups", "set_inequalities"]
    assert document["type_id"] == "" and document["url"] == DA_URL
    assert repr(client) == f"FujitsuDA3cClient({text})"
    assert client.token == TOKEN  # the property itself still returns it
    assert list(json.loads(str(DA4()))) == ["url", "token", "parameters", "set_penalty_binary_polynomial",
                                            "set_one_way_one_hot_groups", "set_two_way_one_hot_groups",
                                            "set_inequalities"]


def test_repr_pretty():
    from IPython.lib.pretty import pretty

    client = DA4(token=TOKEN)
    client.parameters.num_run = 4
    text = pretty(client)
    assert text.startswith("FujitsuDA4Client({") and TOKEN not in text and '"num_run": 4' in text
    assert pretty(client.parameters).startswith("FujitsuDA4Client.Parameters({")
    with pytest.raises(TypeError):
        client._repr_pretty_(None, 1)


# ------------------------------------------------------------------ parameters

# name, JSON type, lowest accepted, highest accepted (None: no range)
INT_PARAMETERS = [
    ("num_run", 1, 1024),
    ("num_group", 1, 16),
    ("num_output_solution", 1, 1024),
    ("gs_level", 0, 100),
    ("gs_cutoff", 0, 1000000),
    ("one_hot_level", 0, 100),
    ("one_hot_cutoff", 0, 1000000),
    ("internal_penalty", 0, 1),
    ("penalty_auto_mode", 0, 10000),
    ("penalty_coef", 1, 2**63 - 1),
    ("penalty_inc_rate", 100, 200),
    ("max_penalty_coef", 0, 2**63 - 1),
]


@pytest.mark.parametrize("cls", CLIENTS)
@pytest.mark.parametrize("name, low, high", INT_PARAMETERS)
def test_integer_parameter(cls, name, low, high, tmp_path, gen):
    client = cls()
    parameters = client.parameters
    assert getattr(parameters, name) is None
    message = f"^{name} must be in \\[{low}, {high}\\]$"
    for bad in ([low - 1] + ([high + 1] if high < 2**63 - 1 else [])):
        with pytest.raises(ValueError, match=message):
            setattr(parameters, name, bad)
        assert getattr(parameters, name) is None
    for bad in [float(low), "1", 2**63]:
        with pytest.raises(TypeError):
            setattr(parameters, name, bad)
    for good in (low, high):
        setattr(parameters, name, good)
        value = getattr(parameters, name)
        assert value == good and type(value) is int
        assert json.loads(str(parameters)) == {name: good}
        assert dump(client, tmp_path, gen.scalar("Binary"))["fujitsuDA3"] == {name: good}
    setattr(parameters, name, None)
    assert getattr(parameters, name) is None and str(parameters) == "{}"


@pytest.mark.parametrize("cls", CLIENTS)
def test_time_limit_and_target_energy(cls, tmp_path, gen):
    client = cls()
    p = client.parameters
    for value, seconds in [(10, 10), (datetime.timedelta(seconds=90.9), 90), (3600.7, 3600), (1, 1)]:
        p.time_limit_sec = value
        assert p.time_limit_sec == datetime.timedelta(seconds=seconds)
    assert json.loads(str(p)) == {"time_limit_sec": 1}
    for bad in [0.5, datetime.timedelta(hours=2), 0, 2**31 - 1]:
        with pytest.raises(ValueError, match=r"^time_limit_sec must be in \[1, 3600\]$"):
            p.time_limit_sec = bad
    for bad in [2**31, "10"]:
        with pytest.raises(TypeError):
            p.time_limit_sec = bad
    assert p.time_limit_sec == datetime.timedelta(seconds=1)
    p.target_energy = 5
    assert p.target_energy == 5.0 and type(p.target_energy) is float
    document = dump(client, tmp_path, gen.scalar("Binary"))["fujitsuDA3"]
    assert document == {"time_limit_sec": 1, "target_energy": 5.0}
    assert '"target_energy":5.0' in str(p)
    p.target_energy = float("nan")
    with pytest.raises(RuntimeError, match="write JSON error"):
        str(p)


def test_parameter_orders_and_views():
    client = DA4()
    p = client.parameters
    p.internal_penalty = 1
    p.num_run = 16
    p.time_limit_sec = 10
    p.one_hot_level = 3
    p.penalty_coef = 2
    # the printed form keeps the field order; the request puts the one-hot settings last
    assert str(p) == '{"time_limit_sec":10,"num_run":16,"one_hot_level":3,"internal_penalty":1,"penalty_coef":2}'
    assert repr(p) == f"FujitsuDA4Client.Parameters({p})"
    assert json.loads(str(client))["parameters"] == json.loads(str(p))
    del client
    p.num_run = 17  # the view keeps its client alive
    assert p.num_run == 17


def test_request_parameter_order(tmp_path, gen):
    client = DA4()
    p = client.parameters
    for name, low, _ in INT_PARAMETERS:
        setattr(p, name, low)
    p.time_limit_sec = 2
    p.target_energy = -1.5
    document = dump(client, tmp_path, gen.scalar("Binary"))["fujitsuDA3"]
    assert list(document) == ["time_limit_sec", "target_energy", "num_run", "num_group", "num_output_solution",
                              "gs_level", "gs_cutoff", "penalty_auto_mode", "penalty_coef", "penalty_inc_rate",
                              "max_penalty_coef", "one_hot_level", "one_hot_cutoff", "internal_penalty"]


# ------------------------------------------------------------------ request document


def test_document_without_constraints(tmp_path, gen):
    x = gen.array("Binary", 3)
    document = dump(DA4(), tmp_path, 2 * x[0] * x[1] - x[2] + 1.5)
    assert list(document) == ["fujitsuDA3", "binary_polynomial", "inequalities"]
    assert document["fujitsuDA3"] == {} and document["inequalities"] == []
    assert terms(document["binary_polynomial"]) == [(2.0, [0, 1]), (-1.0, [2]), (1.5, [])]
    client = DA4()
    client.set_inequalities = False
    assert list(dump(client, tmp_path, x[0])) == ["fujitsuDA3", "binary_polynomial"]


def test_inequalities_and_penalties(tmp_path, gen):
    x = gen.array("Binary", 3)
    c1 = kestrum.less_equal(x[0] + x[1], 1)
    c1.weight = 0.5
    c2 = kestrum.greater_equal(x[1] + 2 * x[2], 1)
    c2.weight = 2.7e9
    c3 = kestrum.clamp(x[0] + x[2], (1, 2))  # BW: upper first
    c3.weight = 7.9
    c4 = kestrum.less_equal(x[0] * x[1], 0)  # quadratic: a penalty
    c5 = kestrum.equal_to(x[0] + x[2], 1)  # EQ: a penalty
    constraints = c1 + c2 + c3 + c4 + c5
    document = dump(DA4(), tmp_path, x[0], constraints)
    inequalities = [(terms(i), i["lambda"]) for i in document["inequalities"]]
    assert inequalities == [
        ([(1.0, [0]), (1.0, [1]), (-1.0, [])], 1),
        ([(-1.0, [1]), (-2.0, [2]), (1.0, [])], 1000000000),
        ([(1.0, [0]), (1.0, [2]), (-2.0, [])], 7),
        ([(-1.0, [0]), (-1.0, [2]), (1.0, [])], 7),
    ]
    sent = {tuple(p): c for c, p in terms(document["penalty_binary_polynomial"])}
    assert sent == (c4.penalty + c5.penalty).as_dict()
    # without the penalty polynomial the penalty's terms come first in the binary polynomial
    client = DA4()
    client.set_penalty_binary_polynomial = False
    document = dump(client, tmp_path, 3 * x[1], c5)
    assert "penalty_binary_polynomial" not in document
    expected = list(c5.penalty.as_dict().items())
    assert terms(document["binary_polynomial"]) == [(c, list(k)) for k, c in expected] + [(3.0, [1])]


LT, GT = 3, 4


@pytest.mark.parametrize(
    "left, op, right, sent",
    [
        # a strict condition on a left side of integer values becomes the non-strict one a unit inside
        ("x0 + x1", LT, 1, [(1.0, [0]), (1.0, [1])]),
        ("x0 + x1", LT, 1.5, [(1.0, [0]), (1.0, [1]), (-1.0, [])]),
        ("x0 + x1", GT, 0.5, [(-1.0, [0]), (-1.0, [1]), (1.0, [])]),
        ("x0 + x1", GT, 1, [(-1.0, [0]), (-1.0, [1]), (2.0, [])]),
        # within the tolerance of an integer: the feasibility check's own rule decides
        ("x0 + x1", LT, 1 + 1e-12, [(1.0, [0]), (1.0, [1])]),
        ("x0 + x1", GT, 1 - 1e-12, [(-1.0, [0]), (-1.0, [1]), (2.0, [])]),
        ("x0 + 2 x1 + 1", LT, 3, [(1.0, [0]), (2.0, [1]), (-1.0, [])]),
        # a fractional coefficient keeps the bound as given
        ("0.5 x0 + x1", LT, 1, [(0.5, [0]), (1.0, [1]), (-1.0, [])]),
        ("0.5 x0 + x1", GT, 1, [(-0.5, [0]), (-1.0, [1]), (1.0, [])]),
    ],
)
def test_strict_inequalities(gen, left, op, right, sent):
    x = gen.array("Binary", 2)
    polys = {"x0 + x1": x[0] + x[1], "x0 + 2 x1 + 1": x[0] + 2 * x[1] + 1, "0.5 x0 + x1": 0.5 * x[0] + x[1]}
    document = json.loads(kt.da_condition_request(DA4(), x[0], polys[left], op, right))
    assert [terms(i) for i in document["inequalities"]] == [sent]
    # the sent condition holds exactly where the user's does
    for bits in [(0, 0), (0, 1), (1, 0), (1, 1)] if "0.5" not in left else []:
        value = sum(c * all(bits[i] for i in k) for k, c in polys[left].as_dict().items())
        shifted = sum(c * (bits[p[0]] if p else 1) for c, p in sent)
        user = value < right - 1e-10 if op == LT else value > right + 1e-10
        assert (shifted <= 0) == user


# (one-way switch, two-way switch, constraint left sides as id lists = 1, expected groups, group
# variables, whether every constraint is a group member)
GROUPS = [
    (True, False, [[0, 1], [2, 3, 4]], {"one_way_one_hot_groups": {"numbers": [2, 3]}}, 5, True),
    (True, False, [[1, 2]], {}, 0, False),  # the chain starts at id 0
    (True, False, [[0, 1], [3, 4]], {"one_way_one_hot_groups": {"numbers": [2]}}, 2, False),  # gap at id 2
    (True, False, [[0], [1, 2]], {"one_way_one_hot_groups": {"numbers": [1, 2]}}, 3, True),
    (True, False, [[0, 2]], {}, 0, False),  # step 2 is no row
    (False, True, [[0, 1], [2, 3], [0, 2], [1, 3]], {"two_way_one_hot_groups": {"numbers": [4]}}, 4, True),
    (True, True, [[0, 1], [2, 3], [0, 2], [1, 3]], {"two_way_one_hot_groups": {"numbers": [4]}}, 4, True),
    (False, True, [[0, 1], [2, 3]], {}, 0, False),  # rows only
    (True, True, [[0, 1], [2, 3]], {"one_way_one_hot_groups": {"numbers": [2, 2]}}, 4, True),
    (False, False, [[0, 1]], {}, 0, False),
]


@pytest.mark.parametrize("one_way, two_way, rows, groups, count, all_used", GROUPS)
@pytest.mark.parametrize("internal_penalty", [None, 0, 1])
def test_one_hot_groups(tmp_path, gen, one_way, two_way, rows, groups, count, all_used, internal_penalty):
    x = gen.array("Binary", 6)
    constraints = kestrum.ConstraintList()
    for ids in rows:
        constraints += kestrum.one_hot(kestrum.sum([x[i] for i in ids]) if len(ids) > 1 else x[ids[0]])
    client = DA4()
    client.set_one_way_one_hot_groups = one_way
    client.set_two_way_one_hot_groups = two_way
    client.parameters.internal_penalty = internal_penalty
    document = dump(client, tmp_path, x[5], constraints)
    parameters = document["fujitsuDA3"]
    assert {k: v for k, v in parameters.items() if k.endswith("groups")} == groups
    # every group member appears in the binary polynomial, with 0.0 where the objective has none
    assert terms(document["binary_polynomial"]) == [(1.0, [5])] + [(0.0, [i]) for i in range(count) if i != 5]
    # the group constraints leave the penalty only with internal_penalty on
    penalty = document.get("penalty_binary_polynomial")
    if internal_penalty == 1 and all_used:
        assert penalty is None
    else:
        assert penalty is not None


def test_one_hot_test_reads_the_constant(tmp_path, gen):
    x = gen.array("Binary", 3)
    client = DA4()
    client.set_one_way_one_hot_groups = True
    one = kestrum.equal_to(x[0] + x[1] + x[2] + 2, 3)  # d = 1
    two = kestrum.equal_to(x[0] + x[1] + x[2] + 2, 4)  # d = 2
    weighted = kestrum.equal_to(x[0] + 2 * x[1], 1)  # coefficient 2: no binary sum
    assert "one_way_one_hot_groups" in dump(client, tmp_path, x[0], one)["fujitsuDA3"]
    for c in (two, weighted):
        assert "one_way_one_hot_groups" not in dump(client, tmp_path, x[0], c)["fujitsuDA3"]


def test_matrix_objective_and_constraint_only_forms(tmp_path, gen):
    x = gen.array("Binary", 2)
    c = kestrum.less_equal(x[0] + x[1], 1)
    client = DA4()
    alone = dump(client, tmp_path, c)
    listed = dump(client, tmp_path, kestrum.ConstraintList([c]))
    assert alone == listed and terms(alone["binary_polynomial"]) == []
    matrix = gen.matrix("Binary", 2)
    matrix.quadratic = np.array([[1.0, -2.0], [0.0, 3.0]])
    assert terms(dump(client, tmp_path, matrix)["binary_polynomial"]) == [(1.0, [2]), (-2.0, [2, 3]), (3.0, [3])]
    assert client.solve(x[0], True, False, False) is None  # dry_run is the second positional argument


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda g, x: x[0] * x[1] * x[2], "the degree of the objective polynomial is too high to solve"),
        (lambda g, x: g.scalar("Integer", bounds=(0, 3)), "the degree of the objective polynomial is too high"),
        (lambda g, x: (x[0], kestrum.equal_to(kestrum.VariableGenerator().scalar("Binary"), 1)),
         "different variable allocator"),
        (lambda g, x: (x[0], kestrum.equal_to(x[0] * x[1] * x[2], 1)), "the degree of the penalty polynomial"),
    ],
)
def test_request_checks(tmp_path, gen, make, message):
    x = gen.array("Binary", 3)
    args = make(gen, x)
    args = args if isinstance(args, tuple) else (args,)
    client = DA4()
    client.write_request_data = tmp_path / "request.json"
    with pytest.raises(ValueError, match=message):
        client.solve(*args, dry_run=True)
    assert not (tmp_path / "request.json").exists()


@pytest.mark.parametrize("args", [(1,), (0,), (None,)])
def test_overloads_refuse_non_bool_flags(gen, args):
    x = gen.scalar("Binary")
    with pytest.raises(TypeError):
        DA4().solve(x, dry_run=args[0])
    with pytest.raises(TypeError):
        DA4().solve(x, dry_run=True, retry_after_delete=args[0])


def test_async_solve_takes_no_matrix(gen):
    with pytest.raises(TypeError):
        DA4().async_solve(gen.matrix("Binary", 2))


OBJECTIVE = "objective: typing.Union[kestrum.Poly, kestrum.Matrix]"
CONSTRAINT = "constraint: typing.Union[kestrum.Constraint, kestrum.ConstraintList]"
FLAGS = "retry_after_delete: bool = \\{}, delete_after_solve: bool = \\{}"
REAL = "dry_run: typing.Literal[False] = \\0, " + FLAGS.format(1, 2) + ") -> kestrum.FujitsuDA4Client.Result"
DRY = "dry_run: typing.Literal[True], " + FLAGS.format(0, 1) + ") -> None"


@pytest.mark.parametrize(
    "function, lines",
    [
        (DA4.solve, [f"def solve(self, {OBJECTIVE}, {REAL}", f"def solve(self, {CONSTRAINT}, {REAL}",
                     f"def solve(self, {OBJECTIVE}, {CONSTRAINT}, {REAL}", f"def solve(self, {OBJECTIVE}, {DRY}",
                     f"def solve(self, {CONSTRAINT}, {DRY}", f"def solve(self, {OBJECTIVE}, {CONSTRAINT}, {DRY}"]),
        (DA4.async_solve, ["def async_solve(self, objective: kestrum.Poly) -> str",
                           f"def async_solve(self, {CONSTRAINT}) -> str",
                           f"def async_solve(self, objective: kestrum.Poly, {CONSTRAINT}) -> str"]),
        (DA4.health_check, ["def health_check(self) -> typing.Optional[kestrum.FujitsuDA4Client.CommonError]"]),
        (DA4.type_id.fget, ["def type_id(self) -> typing.Optional[str]"]),
        (DA4.write_request_data.fget, ["def write_request_data(self) -> typing.Optional[pathlib.Path]"]),
        (DA4.Parameters.time_limit_sec.fget,
         ["def time_limit_sec(self) -> typing.Optional[datetime.timedelta]"]),
        (DA4.Parameters.target_energy.fget, ["def target_energy(self) -> typing.Optional[float]"]),
        (DA4.Parameters.num_run.fget, ["def num_run(self) -> typing.Optional[int]"]),
        (DA4.Progress.time.fget, ["def time(self) -> datetime.timedelta"]),
        (DA4.SolverTiming.solve_time.fget, ["def solve_time(self) -> datetime.timedelta"]),
        (DA4.QuboSolution.configuration.fget, ["def configuration(self) -> dict[str, bool]"]),
        (DA4.QuboSolutionList.progress.fget, ["def progress(self) -> list[kestrum.FujitsuDA4Client.Progress]"]),
        (DA4.JobStatusInfo.start_time.fget, ["def start_time(self) -> datetime.datetime"]),
    ],
)
def test_registration_texts(function, lines):
    assert [signature for signature, _, _ in function.__nb_signature__] == lines


@pytest.mark.parametrize("cls", [DA4, DA3C, DA4.Parameters, DA4.Progress, DA4.QuboSolution, DA4.SolverTiming,
                                 DA4.QuboSolutionList, DA4.Result, DA4.CommonError, DA4.JobStatusInfo])
def test_repr_pretty_takes_positional_arguments_only(cls):
    (signature,) = [s for s, _, _ in cls._repr_pretty_.__nb_signature__]
    assert signature == "def _repr_pretty_(self, arg0: object, arg1: bool, /) -> None"


def test_union_arguments_refuse_other_objects(gen, tmp_path):
    """None (which a pointer argument would take as null) and other objects match no overload."""
    x = gen.array("Binary", 2)
    matrix = gen.matrix("Binary", 2)
    client = DA4()
    assert "penalty_binary_polynomial" in dump(client, tmp_path, matrix, kestrum.one_hot(x))
    for bad in [None, 1.0, "x"]:
        with pytest.raises(TypeError):
            client.solve(bad, dry_run=True)
        with pytest.raises(TypeError):
            client.solve(x[0], bad, dry_run=True)


def test_solve_driver_dry_run(tmp_path, gen):
    """kestrum.solve converts for the client: an integer variable is encoded, the inequality
    stays native, the equality becomes the penalty."""
    x = gen.array("Binary", 3)
    n = gen.scalar("Integer", bounds=(0, 3))
    model = kestrum.Model(x[0] * x[1] - n, kestrum.one_hot(x) + kestrum.less_equal(x[0] + n, 2))
    client = DA3C()
    client.write_request_data = tmp_path / "request.json"
    result = kestrum.solve(model, client, dry_run=True, num_solves=2)
    assert len(result) == 0 and result.client_result is None
    document = json.loads((tmp_path / "request.json").read_text())
    assert len(document["inequalities"]) == 1 and "penalty_binary_polynomial" in document


def test_copies_bind_their_own_settings():
    source, moved = kt.da_copies("T")
    assert source == ("v3c", DA_URL, None, 5)
    assert moved == ("v3c", DAI_URL, "T", 9)


# ------------------------------------------------------------------ answers


def answer(*solutions, progress=(), solve_time="12.5"):
    return json.dumps({
        "qubo_solution": {
            "progress": [{"energy": e, "penalty_energy": p, "time": t} for e, p, t in progress],
            "result_status": True,
            "solutions": [{"energy": e, "penalty_energy": p, "frequency": 1, "configuration": c}
                          for e, p, c in solutions],
            "timing": {"solve_time": solve_time, "total_elapsed_time": "20"},
        },
        "status": "Done",
    })


def test_value_lists():
    nan = float("nan")
    (values,) = kt.da_value_lists(answer((1.0, 0.0, {"3": True, "0": False})), 5, [0, 3])
    assert values[0] == 0.0 and values[3] == 1.0 and all(v != v for v in [values[1], values[2], values[4]])
    assert kt.da_value_lists(answer(), 5, [0, 3]) == [] and nan != nan


NO_VARIABLE = "^the answer's label \"{}\" names no variable of the request$"


@pytest.mark.parametrize("configuration, message", [
    ({"x1": True}, "^invalid variable index: x1$"),
    ({"": True}, "^invalid variable index: $"),
    ({"99999999999999999999": True}, "^variable index out of range: 99999999999999999999$"),
    ({" 3": True, "0": True}, "^invalid variable index:  3$"),
    ({"+3": True, "0": True}, "^invalid variable index: \\+3$"),
    # Only the canonical decimal spelling of a variable of the request names it.
    *[({"0": True, key: True}, NO_VARIABLE.format(re.escape(key)))
      for key in ("03", "3.0", "3a", "1", "7", "99", "4294967296", "4294967299")],
    ({"0": True}, "^the answer gives no value for the variable 3$"),
    ({"3": True}, "^the answer gives no value for the variable 0$"),
    ('{"0": true, "3": true, "3": false}', "^the answer gives the variable 3 more than one value$"),
])
def test_a_configuration_names_each_variable_of_the_request_once(configuration, message):
    """The job's request held variables 0 and 3 of five."""
    if isinstance(configuration, str):
        body = answer((1.0, 0.0, {})).replace('"configuration": {}', f'"configuration": {configuration}')
    else:
        body = answer((1.0, 0.0, configuration))
    with pytest.raises(RuntimeError, match=message):
        kt.da_value_lists(body, 5, [0, 3])


def test_solution_times():
    body = answer((1.0, 0.0, {}), (2.0, 0.0, {}), (3.0, 1.0, {}), progress=[(2.0, 0.0, 1.5), (1.0, 5.0, 0.5)],
                  solve_time="7")
    # no match yet: solve_time; a match: its time; later misses keep the last match
    assert kt.da_solution_times(body) == [7.0, 1500.0, 1500.0]


@pytest.mark.parametrize(
    "body, message",
    [
        ('{"status": "done"}', "JSON string, done, is not convertible to FujitsuDA4ClientJobStatusEnum"),
        ('{"status": 1}', "std::basic_string_view<char> is not constructible from JSON integer"),
        ('{"qubo_solution": {"timing": []}}', "FujitsuDA4ClientSolverTiming is not constructible from JSON"),
        ('{"qubo_solution": {"timing": {"solve_time": 12.5}}}', "Bad optional access"),
        ('{"qubo_solution": {"solutions": [{"frequency": "2"}]}}', "int is not constructible from JSON string"),
        # a flag is only ever a JSON boolean; a list only a JSON array
        ('{"qubo_solution": {"result_status": "false"}}', "bool is not constructible from JSON string"),
        ('{"qubo_solution": {"result_status": null}}', "bool is not constructible from JSON null"),
        ('{"qubo_solution": {"progress": 3}}', "is not constructible from JSON"),
        ('{"qubo_solution": {"solutions": [{"configuration": {"0": 1}}]}}', "bool is not constructible"),
        # a solution is only ever an object: a bare value would be a solution without values
        ('{"qubo_solution": {"solutions": [0, 0]}}', "QuboSolution is not constructible from JSON integer"),
        ('{"qubo_solution": {"solutions": [1.5]}}', "QuboSolution is not constructible from JSON number"),
        ('{"qubo_solution": {"solutions": [true]}}', "QuboSolution is not constructible from JSON bool"),
        ('{"message": null}', "is not constructible from JSON null"),
        ("[]", "libzor::FujitsuDA4ClientQuboResponse is not constructible from JSON array"),
        ("not json", "Read JSON error"),
    ],
)
def test_result_reader_refusals(body, message):
    with pytest.raises(RuntimeError, match=message.replace("[", r"\[")):
        kt.da_read_result(body)


@pytest.mark.parametrize(
    "record, body, kind",
    [
        ("FujitsuDA4ClientJobStatusList", "[]", "JSON array"),
        ("FujitsuDA4ClientJobStatus", '"Canceled"', "JSON string"),
        ("FujitsuDA4ClientQuboSolutionList", "3", "JSON integer"),
        ("FujitsuDA4ClientQuboResponse", "null", "JSON null"),
        ("FujitsuDA4ClientMessage", "2.5", "JSON number"),
        ("FujitsuDA4ClientCommonError", "true", "JSON bool"),
    ],
)
def test_object_only_records_name_the_kind(record, body, kind):
    with pytest.raises(RuntimeError, match=f"^libzor::{record} is not constructible from {kind}$"):
        kt.da_read_record(record, body)
    kt.da_read_record(record, "{}")


def test_result_reader_forms():
    document = json.loads(kt.da_read_result("{}"))
    assert document == {"qubo_solution": {"progress": [], "result_status": False, "solutions": [],
                                          "timing": {"solve_time": 0.0, "total_elapsed_time": 0.0}},
                        "status": "Done", "message": ""}
    timings = {"12.5": 12.5, "1e3": 1000.0, "12.5ms": 12.5, "abc": 0.0, " 12": 0.0, "+12": 0.0, "-3": -3.0}
    for text, ms in timings.items():
        body = json.dumps({"qubo_solution": {"timing": {"solve_time": text}}})
        assert json.loads(kt.da_read_result(body))["qubo_solution"]["timing"]["solve_time"] == ms
    body = ('{"status": "Error", "status": "Deleted", "qubo_solution": {"solutions": '
            '[{"frequency": 2.9, "configuration": {"1": true, "1": false}}]}}')
    document = json.loads(kt.da_read_result(body))
    assert document["status"] == "Deleted"
    assert document["qubo_solution"]["solutions"][0]["frequency"] == 2
    assert document["qubo_solution"]["solutions"][0]["configuration"] == {"1": True}


@pytest.mark.parametrize(
    "status, body, detail",
    [
        (400, {"message": [{"message": "T"}]}, "T"),
        (400, {"message": [], "error": {"message": "E"}}, "E"),
        (400, {"message": []}, ""),
        (500, {"error": {"code": 500, "title": "t", "message": "boom"}}, "boom"),
        # bodies that are not the JSON expected are shown as they came
        (502, "<html><body>Bad Gateway</body></html>", "<html><body>Bad Gateway</body></html>"),
        (500, "", ""),
        (500, [1, 2], "[1, 2]"),
        (400, [1], "[1]"),
        (400, {"message": "plain"}, '{"message": "plain"}'),
    ],
)
def test_error_texts(status, body, detail):
    from http import HTTPStatus

    raw = body if isinstance(body, str) else json.dumps(body)
    reason = HTTPStatus(status).phrase
    assert kt.da_error_text("POST", "/v4/async/qubo/solve", status, reason, raw) == (
        f"POST /v4/async/qubo/solve failed: {status}: {reason}, {detail}")
