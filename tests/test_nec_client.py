"""The Vector Annealing client: settings, parameters, text forms, constraint
hints, request documents, exchanges and solves on the fake service, answers
and their failures."""

import datetime
import itertools
import json
import logging
import pathlib
import random

import numpy as np
import pytest

import kestrum
from tests import hostile
from tests.fakes import control
from tests.interrupt import check_ctrl_c_during_solve

TOKEN = "va-secret-token-0123456789abcdef"
RELAY_TOKEN = "TNEC" + "r" * 32  # the relay form: prefix and 36 characters


@pytest.fixture
def service(shared_fake):
    """The honest fake on /va, expecting TOKEN; returns (base, client)."""
    base = shared_fake("nec_service", "--base", "/va", "--token", TOKEN)
    return base, kestrum.NECVA2Client(token=TOKEN, url=base + "/va")


def pairs_hook(pairs):
    """Objects as lists of members, so order and repeated names show."""
    return pairs


def request_of(client, tmp_path, *args):
    """The document a dry run of client.solve(*args) writes, as member lists."""
    client.write_request_data = tmp_path / "request.json"
    assert client.solve(*args, dry_run=True) is None
    return json.loads((tmp_path / "request.json").read_text(), object_pairs_hook=pairs_hook)


def hints_of(document):
    return [(key, value) for key, value in document if key not in ("solve_param", "offset", "qubo")]


def value_of(document, key):
    return next(value for k, value in document if k == key)


# ------------------------------------------------------------------ settings


def test_defaults_and_text_forms():
    a = kestrum.NECVA2Client()
    b = kestrum.NECVA2Client(token="", url="", proxy=None)
    flags = ",".join(f'"set_{n}":true' for n in ("onehot", "fixed", "andzero", "orone", "supplement", "maxone", "minmaxone"))
    text = '{"url":"","token":"","parameters":{},' + flags + "}"
    assert str(a) == str(b) == text
    assert repr(a) == f"NECVA2Client({text})"
    assert isinstance(a, kestrum.KestrumClient)
    assert (a.url, a.token, a.proxy, a.write_request_data, a.write_response_data) == ("", "", None, None, None)
    with pytest.raises(TypeError):
        kestrum.NECVA2Client(token=None)


def test_setting_writes(tmp_path):
    client = kestrum.NECVA2Client(url="http://h:1")
    with pytest.raises(ValueError, match="^url is empty$"):
        client.url = ""
    assert client.url == "http://h:1"
    client.proxy = "http://proxy:3128"
    client.write_request_data = str(tmp_path / "r.json")
    members = list(json.loads(str(client), object_pairs_hook=pairs_hook))
    assert [k for k, _ in members][:5] == ["url", "token", "proxy", "write_request_data", "parameters"]
    assert isinstance(client.write_request_data, pathlib.Path)
    client.proxy = client.write_request_data = None
    assert '"proxy"' not in str(client) and "write_request_data" not in str(client)
    with pytest.raises(TypeError):
        client.set_fixed = 1
    client.set_fixed = False
    text = json.loads(str(client))
    assert text["set_fixed"] is False and all(v for k, v in text.items() if k.startswith("set_") and k != "set_fixed")
    with pytest.raises(AttributeError):
        client.parameters = client.parameters


def test_secrets_are_masked_in_text_forms():
    client = kestrum.NECVA2Client(token=TOKEN, url="http://user:url-password-42@h/p", proxy="http://u:proxy-pw-9876@p:1")
    for text in (str(client), repr(client)):
        assert TOKEN not in text and "url-password-42" not in text and "proxy-pw-9876" not in text
        assert "****cdef" in text
    assert client.token == TOKEN  # the property still gives the value


def test_acceptable_degrees():
    client = kestrum.NECVA2Client()
    a, b = client.acceptable_degrees, client.acceptable_degrees
    assert a is not b
    assert a.objective[kestrum.VariableType.Binary] == kestrum.Degree.Quadratic
    assert all(d == kestrum.Degree.Zero for t, d in a.objective.items() if t != kestrum.VariableType.Binary)
    assert all(d == kestrum.Degree.Zero for d in a.equality_constraints.values())
    assert all(d == kestrum.Degree.Zero for d in a.inequality_constraints.values())


# ------------------------------------------------------------------ parameters


def test_parameters_start_unset_and_keep_their_client():
    parameters = kestrum.NECVA2Client().parameters
    assert str(parameters) == "{}" and repr(parameters) == "NECVA2Client.Parameters({})"
    for name in ("num_reads", "num_results", "num_sweeps", "beta_range", "beta_list", "dense", "vector_mode",
                 "timeout", "ve_num"):
        assert getattr(parameters, name) is None
    with pytest.raises(TypeError):
        kestrum.NECVA2Client.Parameters()
    client = kestrum.NECVA2Client()
    kept = client.parameters
    kept.num_reads = 5
    assert json.loads(str(client))["parameters"] == {"num_reads": 5}
    del client
    assert kept.num_reads == 5


def test_parameters_json_in_fixed_order():
    parameters = kestrum.NECVA2Client().parameters
    parameters.ve_num = 2
    parameters.timeout = 90
    parameters.vector_mode = "SpEeD"
    parameters.dense = False
    parameters.beta_list = [0.5, 1]
    parameters.beta_range = [1, 2, 3]
    parameters.num_sweeps = -1
    parameters.num_results = 0
    parameters.num_reads = 10
    assert str(parameters) == (
        '{"num_reads":10,"num_results":0,"num_sweeps":-1,"beta_range":[1.0,2.0,3],"beta_list":[0.5,1.0],'
        '"dense":false,"vector_mode":"speed","timeout":90,"ve_num":2}'
    )
    assert parameters.beta_range == (1.0, 2.0, 3)
    assert parameters.vector_mode == kestrum.NECVA2Client.VectorMode.Speed
    listed = parameters.beta_list
    listed.append(7.0)
    assert parameters.beta_list == [0.5, 1.0]
    parameters.num_reads = None
    assert "num_reads" not in str(parameters)


@pytest.mark.parametrize(
    "value, seconds",
    [(90, 90), (datetime.timedelta(seconds=1.9), 1), (2.7, 2), (datetime.timedelta(seconds=-1.5), -1), (-3, -3),
     (datetime.timedelta.max, datetime.timedelta.max.days * 86400 + 86399)],
)
def test_timeout_forms(value, seconds):
    parameters = kestrum.NECVA2Client().parameters
    parameters.timeout = value
    assert parameters.timeout == datetime.timedelta(seconds=seconds)
    assert json.loads(str(parameters))["timeout"] == seconds


@pytest.mark.parametrize(
    "name, value",
    [("dense", 0), ("dense", 1), ("num_reads", "3"), ("num_reads", 2**31), ("num_reads", 1.0),
     ("beta_range", (1, 2)), ("beta_range", (1, 2, 3.5)), ("timeout", 2**31), ("timeout", "1")],
)
def test_parameter_type_errors(name, value):
    parameters = kestrum.NECVA2Client().parameters
    with pytest.raises(TypeError):
        setattr(parameters, name, value)
    assert getattr(parameters, name) is None


def test_vector_mode_forms():
    mode = kestrum.NECVA2Client.VectorMode
    parameters = kestrum.NECVA2Client().parameters
    for value, expected in [("ACCURACY", mode.Accuracy), ("speed", mode.Speed), (0, mode.Accuracy), (mode.Speed, mode.Speed)]:
        parameters.vector_mode = value
        assert parameters.vector_mode == expected
    with pytest.raises(ValueError, match="^conversion from string fast to enum type NECVA2ClientVectorMode failed$"):
        parameters.vector_mode = "fast"
    assert parameters.vector_mode == mode.Speed
    assert (str(mode.Accuracy), repr(mode.Accuracy)) == ("Accuracy", "NECVA2ClientVectorMode.Accuracy")


# ------------------------------------------------------------------ constraint hints


def build(gen):
    x = gen.array("Binary", 6)
    n = gen.scalar("Integer", bounds=(0, 3))
    return x, n


def custom(left, penalty=None, **bound):
    """A constraint with a small Binary penalty, so that any left side can be sent."""
    return kestrum.Constraint(left, penalty=left if penalty is None else penalty, **bound)


HAND_MADE = [
    # (name, constraint builder, flags set False, expected hint members)
    ("onehot", lambda x, n: kestrum.one_hot(x[0] + x[1] + x[2]), (), [("onehot", [["0", "1", "2"]])]),
    ("onehot off", lambda x, n: kestrum.one_hot(x[0] + x[1] + x[2]), ("onehot",), []),
    ("fixed 1", lambda x, n: kestrum.equal_to(x[3], 1), (), [("fixed", [("3", 1)])]),
    ("fixed 0", lambda x, n: custom(x[3] + 0.5, eq=0.5), (), [("fixed", [("3", 0)])]),
    ("fixed off", lambda x, n: kestrum.equal_to(x[3], 1), ("fixed",), [("onehot", [["3"]])]),
    ("fixed other value", lambda x, n: custom(x[3], eq=0.5), (), []),
    ("andzero", lambda x, n: custom(x[0] + x[1] + x[2], le=2), (), [("andzero", [["0", "1", "2"]])]),
    ("maxone", lambda x, n: custom(x[0] + x[1] + x[2], le=2), ("andzero",), [("maxone", [[2, ["0", "1", "2"]]])]),
    ("le not integral", lambda x, n: custom(x[0] + x[1] + x[2], le=1.5), (), []),
    ("minmaxone", lambda x, n: custom(x[0] + x[1] + x[2], bounds=(1, 2)), (), [("minmaxone", [[1, 2, ["0", "1", "2"]]])]),
    ("orone sum", lambda x, n: custom(x[0] + x[1] + x[2], ge=1), (), [("orone", [["0", "1", "2"]])]),
    ("andzero pair", lambda x, n: custom(x[0] * x[1], eq=0), (), [("andzero", [["0", "1"]])]),
    ("supplement", lambda x, n: custom(x[0] * x[1] - x[2], eq=0, penalty=x[0] * x[1]), (),
     [("supplement", [["2", "0", "1"]])]),
    ("orone pair", lambda x, n: custom(x[0] * x[1] - x[0] - x[1] + 1, eq=0, penalty=x[0] * x[1]), (),
     [("orone", [["0", "1"]])]),
    ("integer variable", lambda x, n: custom(x[0] + n, eq=1, penalty=x[0]), (), []),
    ("coefficient 2", lambda x, n: custom(x[0] + 2 * x[1], eq=1), (), []),
]


@pytest.mark.parametrize("name, make, off, expected", HAND_MADE, ids=[c[0] for c in HAND_MADE])
def test_hint_detectors_on_hand_made_shapes(gen, tmp_path, name, make, off, expected):
    x, n = build(gen)
    client = kestrum.NECVA2Client()
    for flag in off:
        setattr(client, "set_" + flag, False)
    constraint = make(x, n)
    document = request_of(client, tmp_path, x[5], constraint)
    assert [k for k, _ in document][0] == "solve_param" and [k for k, _ in document][-2:] == ["offset", "qubo"]
    assert hints_of(document) == [(k, v) for k, v in expected]
    # The penalty goes into "qubo" unless the constraint went out as "fixed".
    qubo_ids = {i for triple in value_of(document, "qubo") for i in triple[:2]}
    assert (qubo_ids == {"5"}) == (bool(expected) and expected[0][0] == "fixed")


def test_repeated_fixed_and_member_order(gen, tmp_path):
    x, _ = build(gen)
    constraints = (kestrum.ConstraintList() + custom(x[0] + x[1], le=1) + kestrum.equal_to(x[3], 1)
                   + kestrum.one_hot(x[0] + x[1] + x[2]) + kestrum.equal_to(x[3], 1) + custom(x[4] + x[5], le=1))
    document = request_of(kestrum.NECVA2Client(), tmp_path, x[0], constraints)
    assert hints_of(document) == [
        ("andzero", [["0", "1"], ["4", "5"]]),
        ("fixed", [("3", 1), ("3", 1)]),
        ("onehot", [["0", "1", "2"]]),
    ]


# An independent reading of the hint table for random left sides a constant plus weighted
# Binary (or Integer) variables, and for random two-variable shapes.

def near(d, e):
    return d <= e + 1e-10 and d + 1e-10 >= e


def integral(d):
    import math
    f = math.floor(d)
    return d <= f + 1e-10 or d + 1e-10 >= f + 1


def round_half_away(d):
    import math
    return int(math.floor(abs(d) + 0.5)) * (1 if d >= 0 else -1)


def expected_sum_hint(flags, terms, constant, op, lower, right, integer):
    """terms: [(id, coefficient)]; the hint member and its entry, or None."""
    if op == "BW" and lower == right:
        op = "EQ"  # equal bounds make an equality
    ids = sorted(i for i, _ in terms)
    valid = not integer and all(c == 1 for _, c in terms)
    if (flags["fixed"] and op == "EQ" and len(terms) == 1 and not integer and terms[0][1] == 1):
        d = right - constant
        if near(d, 1) or near(d, 0):
            return ("fixed", (str(ids[0]), 1 if near(d, 1) else 0))
    r = right - constant
    sids = [str(i) for i in ids]
    if flags["onehot"] and valid and op == "EQ" and near(r, 1):
        return ("onehot", sids)
    if flags["orone"] and valid and op == "GE" and near(r, 1):
        return ("orone", sids)
    at_most = valid and op == "LE" and integral(r) and round_half_away(r) >= 0
    b = round_half_away(r) if at_most else 0
    if flags["andzero"] and at_most and len(ids) == b + 1:
        return ("andzero", sids)
    if flags["maxone"] and at_most and len(ids) >= b:
        return ("maxone", [b, sids])
    if (flags["minmaxone"] and valid and op == "BW" and integral(r) and integral(lower - constant)):
        m, big_m = round_half_away(lower - constant), round_half_away(r)
        if m >= 0 and 0 <= big_m <= len(ids):
            return ("minmaxone", [m, big_m, sids])
    return None


def expected_pair_hint(flags, shape, q, right, x, y, z):
    if shape == "or" and flags["orone"] and near(right, 0):
        return ("orone", [str(x), str(y)])
    if shape == "and" and flags["andzero"] and near(right, 0):
        return ("andzero", [str(x), str(y)])
    if shape == "product" and flags["supplement"] and near(right, 0):
        return ("supplement", [str(z), str(x), str(y)])
    return None


FLAGS = ("onehot", "fixed", "andzero", "orone", "supplement", "maxone", "minmaxone")


@pytest.mark.filterwarnings("ignore:infeasible constraint")
def test_hint_detectors_on_random_shapes(gen, tmp_path):
    rng = random.Random(25)
    x, n = build(gen)
    for trial in range(60):
        flags = {f: rng.random() < 0.8 for f in FLAGS}
        client = kestrum.NECVA2Client()
        for f, on in flags.items():
            setattr(client, "set_" + f, on)
        constraints = kestrum.ConstraintList()
        expected = {}
        for _ in range(rng.randint(1, 4)):
            if rng.random() < 0.6:
                chosen = rng.sample(range(6), rng.randint(1, 4))
                terms = [(i, rng.choice([1, 1, 1, 2])) for i in chosen]
                integer = rng.random() < 0.1
                constant = rng.choice([0, 0, 1, -1, 0.5])
                op = rng.choice(["EQ", "LE", "GE", "BW"])
                right = rng.choice([0, 1, 2, 3, 1.5, -1])
                lower = min(right, rng.choice([-1, 0, 1, 2]))
                left = sum((c * x[i] for i, c in terms), kestrum.Poly()) + constant + (n if integer else 0)
                bound = {"EQ": {"eq": right}, "LE": {"le": right}, "GE": {"ge": right}, "BW": {"bounds": (lower, right)}}[op]
                penalty = sum((x[i] for i, _ in terms), kestrum.Poly())
                constraints += kestrum.Constraint(left, penalty=penalty, **bound)
                hint = expected_sum_hint(flags, terms, constant, op, lower, right, integer)
            else:
                a, b, c = rng.sample(range(6), 3)
                lo, hi = min(a, b), max(a, b)
                q = rng.choice([1, 2, -1])
                shape = rng.choice(["or", "and", "product"])
                right = rng.choice([0, 0, 0, 0.5])
                left = {"or": q * (1 - x[lo]) * (1 - x[hi]), "and": q * x[lo] * x[hi],
                        "product": q * (x[lo] * x[hi] - x[c])}[shape]
                constraints += kestrum.Constraint(left, eq=right, penalty=x[lo] * x[hi])
                hint = expected_pair_hint(flags, shape, q, right, lo, hi, c)
            if hint is not None:
                expected.setdefault(hint[0], []).append(hint[1])
        document = request_of(client, tmp_path, x[0] * x[1], constraints)
        got = {k: ([tuple(p) for p in v] if k == "fixed" else v) for k, v in hints_of(document)}
        assert got == expected, (trial, str(constraints))


def test_request_document_without_constraints(gen, tmp_path):
    x = gen.array("Binary", 2)
    client = kestrum.NECVA2Client()
    client.parameters.num_reads = 3
    document = request_of(client, tmp_path, x[0] + 2 * x[0] * x[1] + 3)
    assert document == [("solve_param", [("num_reads", 3)]), ("offset", 3.0),
                        ("qubo", [["0", "0", 1.0], ["0", "1", 2.0]])]


def test_qubo_sums_penalties_then_objective(gen, tmp_path):
    x = gen.array("Binary", 3)
    c = kestrum.one_hot(x[0] + x[1])
    document = request_of(kestrum.NECVA2Client(), tmp_path, 5 * x[2] + x[0], c)
    # (x0 + x1 - 1)^2 = 2 x0 x1 - x0 - x1 + 1, then the objective's own terms
    assert value_of(document, "offset") == 1.0
    qubo = value_of(document, "qubo")
    # x0's penalty term -1 and its objective term +1 cancel
    assert {tuple(t[:2]): t[2] for t in qubo} == {("0", "1"): 2.0, ("1", "1"): -1.0, ("2", "2"): 5.0}


@pytest.mark.parametrize(
    "make, error, text",
    [
        (lambda g, x: (g.scalar("Binary") * 0 + 4,), ValueError, "NECVA2Client cannot treat models with no variables"),
        (lambda g, x: (kestrum.Constraint(x[0] + 1, ge=0, penalty=x[0]),), ValueError,
         "NECVA2Client cannot treat models with no variables"),
        (lambda g, x: (g.scalar("Ising"),), ValueError,
         "the degree of the objective polynomial is too high to solve. The binary quadratic polynomial or binary "
         "matrix is required."),
        (lambda g, x: (x[0] * x[1] * x[2],), ValueError,
         "the degree of the objective polynomial is too high to solve. The binary quadratic polynomial or binary "
         "matrix is required."),
        (lambda g, x: (x[0], kestrum.one_hot(kestrum.VariableGenerator().array("Binary", 2).sum())), ValueError,
         "arithmetic operation between polynomials with different variable allocator is invalid"),
        (lambda g, x: (x[0], kestrum.Constraint(x[0] + x[1], eq=1, penalty=x[0] * x[1] * x[2])), ValueError,
         "the degree of the penalty polynomial in constraints is too high to solve"),
    ],
)
def test_input_checks(gen, tmp_path, make, error, text):
    x = gen.array("Binary", 3)
    client = kestrum.NECVA2Client(url="http://127.0.0.1:9")  # never reached
    client.write_request_data = tmp_path / "request.json"
    args = make(gen, x)
    for dry_run in (False, True):
        with pytest.raises(error) as info:
            client.solve(*args, dry_run=dry_run)
        assert str(info.value) == text
    assert not (tmp_path / "request.json").exists()


def test_solve_overloads_refuse_non_bool_dry_run(gen):
    x = gen.scalar("Binary")
    client = kestrum.NECVA2Client()
    for bad in (0, 1, None):
        with pytest.raises(TypeError):
            client.solve(x, dry_run=bad)
    with pytest.raises(TypeError):
        client.solve(x, 1)


def test_matrix_objective_dry_run_and_ising_matrix(gen, tmp_path):
    m = gen.matrix("Binary", 2)
    m.quadratic = np.array([[1.0, 2.0], [0.0, -1.0]])
    document = request_of(kestrum.NECVA2Client(), tmp_path, m)
    assert sorted(map(tuple, value_of(document, "qubo"))) == [("0", "0", 1.0), ("0", "1", 2.0), ("1", "1", -1.0)]
    ising = gen.matrix("Ising", 2)
    ising.quadratic = np.array([[0.0, 1.0], [0.0, 0.0]])
    with pytest.raises(ValueError, match="binary quadratic polynomial or binary matrix"):
        kestrum.NECVA2Client().solve(ising, dry_run=True)


# ------------------------------------------------------------------ exchange


def test_solve_on_fake_with_dumps(service, gen, tmp_path):
    base, client = service
    x = gen.array("Binary", 5)
    objective = 3 * x[0] * x[1] - 2 * x[1] * x[2] + x[3] - 4 * x[3] * x[4] + 2
    client.parameters.num_results = 2
    client.write_request_data = tmp_path / "request.json"
    client.write_response_data = tmp_path / "response.json"
    result = client.solve(objective)
    assert isinstance(result, kestrum.NECVA2Client.Result)
    energies = sorted(objective_value(objective, x, bits) for bits in itertools.product((0, 1), repeat=5))
    assert [r.energy for r in result.result] == pytest.approx(energies[:2])
    best = result.result[0]
    assert objective_value(objective, x, [best.spin[str(i)] for i in range(5)]) == pytest.approx(energies[0])
    assert isinstance(best.constraint, bool) and best.time == datetime.timedelta(seconds=0.5)
    assert result.timing.execution_time == datetime.timedelta(seconds=0.25)
    records = control.requests(base)
    assert [(r["method"], r["path"]) for r in records] == [("GET", "/va/health"), ("POST", "/va/solve")]
    for record in records:
        assert record["headers"]["Authorization"] == f"Bearer {TOKEN}"
        assert "Accept-Encoding" not in record["headers"]
    assert records[1]["headers"]["Content-Type"] == "application/json"
    assert (tmp_path / "request.json").read_text() == records[1]["body"]
    response = json.loads((tmp_path / "response.json").read_text())
    assert json.loads(str(result)) == response
    for text in ((tmp_path / "request.json").read_text(), (tmp_path / "response.json").read_text()):
        assert TOKEN not in text


def objective_value(poly, variables, bits):
    """The polynomial at the values `bits` of `variables`, by its terms."""
    by_id = {v.id: b for v, b in zip(variables, bits)}
    total = 0.0
    for key, c in poly.as_dict().items():
        for i in key:
            c *= by_id[i]
        total += c
    return total


def test_result_records(service, gen):
    _, client = service
    x = gen.array("Binary", 2)
    result = client.solve(x[0] - x[1])
    items = result.result
    assert items is not result.result and str(items[0]) == str(result.result[0])
    assert repr(result.timing) == f"NECVA2Client.Result.Timing({result.timing})"
    assert str(result.timing) == '{"execution_time":0.25,"solve_qubo_time":0.125,"queue_time":0.0625}'
    assert repr(items[0]).startswith("NECVA2Client.Result.Result(")
    assert items[0].spin == {"0": 0, "1": 1}
    with pytest.raises(TypeError):
        kestrum.NECVA2Client.Result()
    del result
    assert items[0].energy == -1.0  # the items keep their result alive


def test_empty_token_sends_no_authorization(shared_fake, gen):
    base = shared_fake("nec_service")
    kestrum.NECVA2Client(url=base).solve(gen.scalar("Binary"))
    records = control.requests(base)
    assert [r["path"] for r in records] == ["/health", "/solve"]
    assert all("Authorization" not in r["headers"] for r in records)


ERROR_BODIES = [
    (400, '{"type": "ValidationError", "message": "bad qubo"}', "400: Bad Request, ValidationError: bad qubo"),
    (400, '{"message": "only"}', '400: Bad Request\n{"message": "only"}'),
    (400, '{"type": 1, "message": "m"}', '400: Bad Request\n{"type": 1, "message": "m"}'),
    (400, "", "400: Bad Request"),
    (400, "  \n", "400: Bad Request"),
    (502, "<html>bad gateway</html>", "502: Bad Gateway\n<html>bad gateway</html>"),
    (400, '"text"', '400: Bad Request\n"text"'),
    (404, "[1, 2]", "404: Not Found\n[1, 2]"),
]


@pytest.mark.parametrize("status, body, text", ERROR_BODIES)
def test_error_answers(shared_fake, gen, tmp_path, status, body, text):
    base = shared_fake("nec_service")
    control.script(base, [{"method": "POST", "path": "/solve", "status": status, "body": body,
                           "headers": {"Content-Type": "text/html"}}])
    client = kestrum.NECVA2Client(url=base)
    client.write_request_data = tmp_path / "request.json"
    client.write_response_data = tmp_path / "response.json"
    with pytest.raises(RuntimeError) as info:
        client.solve(gen.scalar("Binary"))
    assert str(info.value) == text
    assert (tmp_path / "request.json").exists() and not (tmp_path / "response.json").exists()


@pytest.mark.parametrize(
    "body",
    ["<html>ok</html>", "[]", '{"timing": "x"}', '{"result": 2}', '{"result": [{"constraint": 1}]}',
     '{"result": [{"spin": [1]}]}', '{"result": [{"spin": {"0": "1"}}]}', '{"result": [{"energy": null}]}',
     '{"result": [{"spin": {"0": 1}}], "result": 2}', '{"result": [{"spin": {"0": "1"}}, {"spin": {"0": 1}}], "x": }'],
)
def test_unreadable_answers(shared_fake, gen, tmp_path, body):
    base = shared_fake("nec_service")
    control.script(base, [{"method": "POST", "path": "/solve", "status": 200, "body": body}])
    client = kestrum.NECVA2Client(url=base)
    client.write_response_data = tmp_path / "response.json"
    with pytest.raises(RuntimeError) as info:
        client.solve(gen.scalar("Binary"))
    assert str(info.value) == f"failed to parse JSON response: {body}"
    assert (tmp_path / "response.json").read_text() == body


@pytest.mark.parametrize(
    "body, check",
    [
        ("{}", lambda r: r.result == [] and str(r.timing) == '{"execution_time":0.0,"solve_qubo_time":0.0,"queue_time":0.0}'),
        ('{"result": [{"spin": {"0": 1, "0": 0}, "other": 1}], "extra": []}', lambda r: r.result[0].spin == {"0": 1}),
        ('{"result": [{"spin": {"0": 1}, "spin": {"1": 0}}]}', lambda r: r.result[0].spin == {"1": 0}),
        ('{"result": [{"spin": {"0": 1}}], "result": []}', lambda r: r.result == []),
        ('{"result": [], "result": [{"spin": {"1": 0, "0": 1, "1": 1}}, {}]}',
         lambda r: [list(e.spin.items()) for e in r.result] == [[("1", 0), ("0", 1)], []]),
        ('{"timing": {"execution_time": 0.0000004}}', lambda r: r.timing.execution_time == datetime.timedelta(0)),
        ('{"result": [{"time": 1.5, "constraint": true}]}',
         lambda r: r.result[0].time == datetime.timedelta(seconds=1.5) and r.result[0].constraint is True),
    ],
)
def test_answer_readings(shared_fake, gen, body, check):
    base = shared_fake("nec_service")
    control.script(base, [{"method": "POST", "path": "/solve", "status": 200, "body": body}])
    assert check(kestrum.NECVA2Client(url=base).solve(gen.scalar("Binary")))


def test_failing_health_check_sends_no_solve(shared_fake, gen):
    base = shared_fake("nec_service")
    control.script(base, [{"method": "GET", "path": "/health", "status": 503, "body": "down"}])
    with pytest.raises(RuntimeError, match="503"):
        kestrum.NECVA2Client(url=base).solve(gen.scalar("Binary"))
    assert [r["method"] for r in control.requests(base)] == ["GET"]


@pytest.mark.parametrize(
    "token",
    [RELAY_TOKEN[:-1], RELAY_TOKEN + "x", "TNEc" + RELAY_TOKEN[4:], "XNEC" + RELAY_TOKEN[4:], TOKEN],
)
def test_non_relay_tokens_need_a_url(gen, tmp_path, token):
    client = kestrum.NECVA2Client(token=token)
    client.write_request_data = tmp_path / "request.json"
    with pytest.raises(ValueError, match="^API token or url is empty$"):
        client.solve(gen.scalar("Binary"))
    assert (tmp_path / "request.json").exists()
    with pytest.raises(ValueError, match="^API token or url is empty$"):
        client.version


def test_relay_token_goes_to_the_relay(shared_fake, gen):
    # The fake stands in as the proxy: the tunnel it is asked for names the relay host.
    base = shared_fake("nec_service")
    client = kestrum.NECVA2Client(token=RELAY_TOKEN, proxy=base)
    with pytest.raises(RuntimeError):
        client.solve(gen.scalar("Binary"))
    records = control.requests(base)
    assert records and all((r["method"], r["path"]) == ("CONNECT", "relay.tarnwell.example:443") for r in records)
    # A url of the user's own wins over the relay.
    control.reset(base)
    client = kestrum.NECVA2Client(token=RELAY_TOKEN, url=base + "/own")
    with pytest.raises(RuntimeError, match="404"):
        client.solve(gen.scalar("Binary"))
    assert control.requests(base)[0]["path"] == "/own/health"


ROADS = {
    "version": lambda client, x: client.version,
    "solve": lambda client, x: client.solve(x[0] - x[1]),
    "kestrum.solve": lambda client, x: kestrum.solve(x[0] - x[1], client),
}


@pytest.mark.parametrize(
    "setting, value, message",
    [
        ("token", "secret\n", r"token must not contain a line break \(CR or LF\)"),
        ("token", "a\r\nX-Injected: 1", r"token must not contain a line break \(CR or LF\)"),
        ("token", "abc\0def", "token must not contain a NUL character"),
        ("url", "/v\0a", "url must not contain a NUL character"),
        ("proxy", "http://127.0.0.1:9\0x", "proxy must not contain a NUL character"),
    ],
)
def test_texts_a_request_cannot_carry_are_refused_on_every_road(service, gen, setting, value, message):
    base, client = service
    setattr(client, setting, base + value if setting == "url" else value)
    x = gen.array("Binary", 2)
    for road in ROADS.values():
        with pytest.raises(ValueError, match=f"^{message}$"):
            road(client, x)
    assert control.requests(base) == []


def test_version(service, fake_service):
    base, client = service
    assert client.version == "va-fake-2.0"
    assert client.version == "va-fake-2.0"
    assert [r["method"] for r in control.requests(base)] == ["GET", "GET"]
    other = fake_service("nec_service")
    control.script(other, [{"method": "GET", "path": "/health", "status": 200, "body": '{"status": "ok"}'}])
    with pytest.raises(IndexError, match="^JSON object key not found: version$"):
        kestrum.NECVA2Client(url=other).version


# ------------------------------------------------------------------ kestrum.solve


def enumerate_best(variables, objective, feasible):
    best = None
    for bits in itertools.product((0, 1), repeat=len(variables)):
        if not feasible(bits):
            continue
        value = objective_value(objective, variables, bits)
        if best is None or value < best[0] - 1e-9:
            best = (value, bits)
    return best


def test_solve_model_with_every_constraint_hinted(service, gen, tmp_path):
    _, client = service
    x = gen.array("Binary", 8)
    objective = (3 * x[0] * x[4] - 2 * x[1] * x[2] + x[3] - 4 * x[4] * x[5] + 2 * x[5] - x[0] - 3 * x[6]
                 + 2 * x[6] * x[7] - x[7])
    constraints = [
        kestrum.one_hot(x[0] + x[1] + x[2]),
        kestrum.equal_to(x[3], 1),
        kestrum.clamp(x[4] + x[5] + x[6], (1, 2)),
        kestrum.less_equal(x[6] + x[7], 1),
    ]
    model = kestrum.Model(objective)
    for c in constraints:
        model += c
    client.write_request_data = tmp_path / "request.json"
    result = kestrum.solve(model, client)
    sent = json.loads((tmp_path / "request.json").read_text())
    assert {"onehot", "fixed", "minmaxone", "andzero"} <= set(sent)
    expected, bits = enumerate_best(
        list(x), objective,
        lambda b: b[0] + b[1] + b[2] == 1 and b[3] == 1 and 1 <= b[4] + b[5] + b[6] <= 2 and b[6] + b[7] <= 1)
    assert result.best.feasible
    assert result.best.objective == pytest.approx(expected)
    assert tuple(result.best.values[v] for v in x) == bits
    assert isinstance(result.client_result, kestrum.NECVA2Client.Result)


def test_solve_with_conversion(service, gen):
    _, client = service
    x = gen.array("Binary", 3)
    n = gen.scalar("Integer", bounds=(0, 3))
    objective = (n - 2) ** 2 + x[0] - 2 * x[1] * x[2]
    model = kestrum.Model(objective) + kestrum.less_equal(x[0] + x[1] + n, 3)
    client.parameters.num_results = 4
    result = kestrum.solve(model, client, num_solves=2)
    assert result.num_solves == 2
    best = min(
        ((n_ - 2) ** 2 + a - 2 * b * c, (a, b, c, n_))
        for a, b, c, n_ in itertools.product((0, 1), (0, 1), (0, 1), range(4)) if a + b + n_ <= 3
    )
    assert result.best.objective == pytest.approx(best[0])
    parts = list(result.split)
    assert len(parts) == 2 and all(p.client_result.timing.execution_time == datetime.timedelta(seconds=0.25)
                                   for p in parts)
    # the sums over the solves: measured exchanges, and the service's execution times
    assert result.response_time > datetime.timedelta(0)
    assert result.execution_time == datetime.timedelta(seconds=0.5)


def test_one_failed_and_one_unreadable_solve_lose_only_themselves(shared_fake, gen, caplog):
    base = shared_fake("nec_service")
    x = gen.array("Binary", 2)
    control.script(base, [
        {"method": "POST", "path": "/solve", "status": 500, "body": "boom"},
        {"method": "POST", "path": "/solve", "status": 200, "body": '{"result": [{"spin": {"x1": 1}}]}'},
    ])
    with caplog.at_level(logging.ERROR, logger="kestrum"):
        result = kestrum.solve(x[0] - x[1], kestrum.NECVA2Client(url=base), num_solves=4)
    assert result.num_solves == 2
    messages = [r.getMessage() for r in caplog.records if r.name == "kestrum"]
    assert "solve 0: RuntimeError: 500: Internal Server Error\nboom" in messages
    assert "solve 1: RuntimeError: invalid variable index: x1" in messages
    assert result.best.objective == -1.0


TIME_ERROR = "the answer's time is not a finite duration within the range of datetime.timedelta"


@pytest.mark.parametrize("seconds", [1e14, 1e308, -1e300])
def test_answer_time_beyond_a_timedelta_is_a_bad_answer(shared_fake, gen, caplog, seconds):
    from IPython.lib.pretty import pretty

    base = shared_fake("nec_service")
    client = kestrum.NECVA2Client(url=base)
    x = gen.array("Binary", 2)
    body = {"result": [{"spin": {"0": 1, "1": 0}}], "timing": {"execution_time": seconds}}
    bad = {"method": "POST", "path": "/solve", "status": 200, "body": json.dumps(body)}
    control.script(base, [bad, bad])
    with pytest.raises(RuntimeError, match=f"^{TIME_ERROR}$"):
        kestrum.solve(x[0] - x[1], client)
    with caplog.at_level(logging.ERROR, logger="kestrum"):
        result = kestrum.solve(x[0] - x[1], client, num_solves=2)  # the second answer is the honest one
    assert [r.getMessage() for r in caplog.records][0] == f"solve 0: RuntimeError: {TIME_ERROR}"
    assert result.num_solves == 1 and result.execution_time == datetime.timedelta(milliseconds=250)
    assert result.best.time == datetime.timedelta(milliseconds=250)
    assert str(result) and pretty(result)
    control.script(base, [bad])
    record = client.solve(x[0] - x[1])
    with pytest.raises(OverflowError):
        record.timing.execution_time


def test_more_results_than_asked_is_a_bad_answer(shared_fake, gen, caplog):
    base = shared_fake("nec_service")
    client = kestrum.NECVA2Client(url=base)
    client.parameters.num_results = 1
    x = gen.array("Binary", 2)
    body = {"result": [{"spin": {"0": 1, "1": 0}}, {"spin": {"0": 0, "1": 1}}]}
    bad = {"method": "POST", "path": "/solve", "status": 200, "body": json.dumps(body)}
    control.script(base, [bad, bad])
    message = "the answer holds 2 results, more than the 1 the request asked for"
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        client.solve(x[0] - x[1])
    with caplog.at_level(logging.ERROR, logger="kestrum"):
        result = kestrum.solve(x[0] - x[1], client, num_solves=2)
    assert [r.getMessage() for r in caplog.records][0] == f"solve 0: RuntimeError: {message}"
    assert result.num_solves == 1 and result.best.objective == -1.0
    client.parameters.num_results = 2
    control.script(base, [bad])
    assert len(client.solve(x[0] - x[1]).result) == 2


@hostile.unsanitized
def test_a_long_answer_costs_a_few_times_its_text(fake_service):
    # An answer of 300,000 results (38 MB): its parse and its records took 10.7 times the text,
    # a hash table per result and the parse of the whole list at once.
    data = hostile.many_nec_results(300_000, 8)
    grown = hostile.memory_of_reading(fake_service("echo_service"), "NECVA2Client", b'{"version": "2.0"}', data, 8)
    assert grown < 6 * len(data)


@pytest.mark.parametrize(
    "key, text",
    [("-1", "invalid variable index: -1"), ("", "invalid variable index: "),
     ("18446744073709551616", "variable index out of range: 18446744073709551616")],
)
def test_bad_spin_keys_of_a_single_solve(shared_fake, gen, key, text):
    base = shared_fake("nec_service")
    control.script(base, [{"method": "POST", "path": "/solve", "status": 200,
                           "body": json.dumps({"result": [{"spin": {key: 1}}]})}])
    with pytest.raises(RuntimeError) as info:
        kestrum.solve(gen.scalar("Binary") * 2, kestrum.NECVA2Client(url=base))
    assert str(info.value) == text


@pytest.mark.filterwarnings("ignore:Substituting variable")
def test_spin_keys_name_the_variables_of_the_request(shared_fake, gen):
    """Not by their leading digits: "2abc" names no variable, nor does 7 of three."""
    base = shared_fake("nec_service")
    x = gen.array("Binary", 3)
    body = {"result": [{"spin": {"0": 1, "2abc": 0, "7": 1}}]}
    control.script(base, [{"method": "POST", "path": "/solve", "status": 200, "body": json.dumps(body)}])
    with pytest.raises(RuntimeError, match='^the answer\'s label "(2abc|7)" names no variable of the request$'):
        kestrum.solve(x[0] + x[1] + x[2], kestrum.NECVA2Client(url=base))


def test_trivial_model_and_dry_run(shared_fake, gen, tmp_path, caplog):
    base = shared_fake("nec_service")
    client = kestrum.NECVA2Client(url=base)
    x = gen.scalar("Binary")
    with caplog.at_level(logging.WARNING, logger="kestrum"):
        result = kestrum.solve(kestrum.Model(x * 0 + 3), client, num_solves=3)
    assert result.num_solves == 3 and result.client_result is None
    assert sum("trivial" in r.getMessage() for r in caplog.records) == 3
    client.write_request_data = tmp_path / "request.json"
    result = kestrum.solve(x - 1, client, num_solves=2, dry_run=True)
    assert (tmp_path / "request.json").exists()
    assert control.requests(base) == []


def test_parallel_solve(service, gen):
    _, client = service
    x = gen.array("Binary", 3)
    models = [x[0] - x[1] + k * x[2] for k in (-1, 1)]
    results = kestrum.parallel_solve(models, client)
    assert [r.best.objective for r in results] == [-2.0, -1.0]


def test_ctrl_c_during_solve(fake_service, tmp_path):
    check_ctrl_c_during_solve(fake_service("nec_service"), "NECVA2Client", "Binary", tmp_path / "response.json")
