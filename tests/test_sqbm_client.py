"""The SQBM+ client: settings, parameters and the query string, the version
query and its cache, acceptable degrees, the exchange with the fake server
and its error answers, the answer records, and solves end to end."""

import base64
import datetime
import itertools
import json
import logging
import math

import numpy as np
import pytest

import kestrum
import kestrum_testing as kt
from tests.fakes import control
from tests.interrupt import interrupt_during_post

TOKEN = "sqbm-secret-token-0123456789"
RELAY_TOKEN = "TWSQBM-" + "x" * 32
NO_FEASIBLE = ('ToshibaSQBM2Client returns an empty resultbecause no feasible solution was found, instead of '
               '"400 Bad Request".')
Solver = kestrum.ToshibaSQBM2Client.Solver


@pytest.fixture
def server(shared_fake):
    """The honest fake (version 2.0.1) on /sqbm expecting TOKEN: (base, client)."""
    base = shared_fake("sqbm_service", "--base", "/sqbm", "--token", TOKEN)
    return base, kestrum.ToshibaSQBM2Client(token=TOKEN, url=base + "/sqbm")


def start(shared_fake, version="2.0.1"):
    base = shared_fake("sqbm_service", "--token", TOKEN, "--version", version)
    return base, kestrum.ToshibaSQBM2Client(token=TOKEN, url=base)


def kestrum_messages(caplog, level=logging.DEBUG):
    return [r.getMessage() for r in caplog.records if r.name == "kestrum" and r.levelno >= level]


def answer_step(body, status=200, path="/sqbm/solver/qubo"):
    return {"method": "POST", "path": path, "status": status, "body": body}


# ------------------------------------------------------------------ settings


def test_defaults_and_text_forms():
    a = kestrum.ToshibaSQBM2Client()
    b = kestrum.ToshibaSQBM2Client(token="", url="", proxy=None)
    assert str(a) == str(b) == '{"token":"","url":"","compression":true,"solver":"Qubo","parameters":{}}'
    assert repr(a) == "ToshibaSQBM2Client(" + str(a) + ")"
    assert (a.token, a.url, a.proxy, a.compression, a.solver) == ("", "", None, True, Solver.Qubo)
    assert a.write_request_data is None and a.write_response_data is None
    assert isinstance(a, kestrum.KestrumClient)
    with pytest.raises(TypeError):
        kestrum.ToshibaSQBM2Client.Parameters()
    with pytest.raises(TypeError):
        kestrum.ToshibaSQBM2Client.Result()


def test_secrets_are_masked_in_text_forms():
    client = kestrum.ToshibaSQBM2Client(token=TOKEN, url="https://user:pass-word@host/x",
                                        proxy="http://me:proxy-secret@proxy:3128")
    for text in (str(client), repr(client)):
        assert TOKEN not in text and "pass-word" not in text and "proxy-secret" not in text
    document = json.loads(str(client))
    assert document["token"] == "****" + TOKEN[-4:]
    assert client.token == TOKEN  # the property itself still gives the value


def test_setting_writes(tmp_path):
    client = kestrum.ToshibaSQBM2Client(url="http://h:1")
    with pytest.raises(ValueError, match="^url is empty$"):
        client.url = ""
    assert client.url == "http://h:1"
    for name in ("qplib", "QPLIB", Solver.Qplib):
        client.solver = Solver.Qubo
        client.solver = name
        assert client.solver == Solver.Qplib
    with pytest.raises(ValueError, match="^conversion from string qplb to enum type ToshibaSQBM2ClientSolver failed$"):
        client.solver = "qplb"
    with pytest.raises(TypeError):
        client.solver = 1.5
    assert client.solver == Solver.Qplib
    assert (str(Solver.Pubo), repr(Solver.Pubo)) == ("Pubo", "ToshibaSQBM2ClientSolver.Pubo")
    client.write_request_data = str(tmp_path / "r.h5")
    client.proxy = "http://proxy:1"
    client.parameters.steps = 3
    document = json.loads(str(client))
    assert list(document) == ["token", "url", "proxy", "compression", "solver", "write_request_data", "parameters"]
    assert document["solver"] == "Qplib" and document["parameters"] == {"steps": 3}
    with pytest.raises(TypeError):
        client.compression = 1


@pytest.mark.parametrize("value", [1, True, 2, 0, False, 1.0, None])
def test_solver_takes_only_members_and_their_names(value):
    client = kestrum.ToshibaSQBM2Client()
    client.solver = "Pubo"
    with pytest.raises(TypeError):
        client.solver = value
    assert client.solver == Solver.Pubo


def test_relay_endpoint():
    client = kestrum.ToshibaSQBM2Client(token=RELAY_TOKEN)
    assert kt.sqbm_effective_url(client) == "https://relay.tarnwell.example/api/sqbmplus"
    client.url = "http://mine:1"
    assert kt.sqbm_effective_url(client) == "http://mine:1"
    for token in (RELAY_TOKEN[:-1], RELAY_TOKEN + "x", "TWSQBX-" + "x" * 32):
        with pytest.raises(ValueError, match="^url is empty$"):
            kestrum.ToshibaSQBM2Client(token=token).version
        with pytest.raises(ValueError, match="^url is empty$"):
            kestrum.ToshibaSQBM2Client(token=token).health_check()


# ------------------------------------------------------------------ parameters


@pytest.mark.parametrize(
    "name, value, message",
    [
        ("steps", -1, "steps must be in [0, 100000000]"),
        ("steps", 100000001, "steps must be in [0, 100000000]"),
        ("loops", -1, "loops must be in [0, 100000000]"),
        ("blocks", 41, "blocks must be an integer between 0 and 40"),
        ("multishot", -1, "multishot must be an integer between 0 and 10"),
        ("HMCweight", 2, "HMCweight must be 1"),
        ("HMCsteps", 9, "HMCsteps must be in [10, 100]"),
        ("HMCsteps", 101, "HMCsteps must be in [10, 100]"),
        ("algo", 16, "algo must be in {15, 151, 154, 155, 20, 201, 204, 205, 25, 251, 254, 255, 30, 301, 304, 305}"),
        ("detail_level", 2, "detail_level must be 0 or 1"),
        ("detail_log", -1, "detail_log must be 0 or 1"),
        ("maxout", 0, "maxout must be >= 1"),
        ("maxwait", 100000000.5, "maxwait must be in (0, 100000000]"),
        ("maxwait", 0, "maxwait must be in (0, 100000000]"),
        ("timeout", 0, "timeout must be > 0"),
        ("timeout", datetime.timedelta(seconds=-1), "timeout must be > 0"),
        ("dt", 1.6, "dt must be in [0, 1.5]"),
        ("C", -0.1, "C must be >= 0"),
        ("phi", 1.01, "phi must be in [0.0, 1.0]"),
        ("phi", math.nan, "phi must be in [0.0, 1.0]"),
    ],
)
def test_parameter_refusals_keep_the_value(name, value, message):
    parameters = kestrum.ToshibaSQBM2Client().parameters
    with pytest.raises(ValueError) as info:
        setattr(parameters, name, value)
    assert str(info.value) == message
    assert getattr(parameters, name) is None


@pytest.mark.parametrize(
    "name, value, read",
    [
        ("steps", 100000000, 100000000),
        ("maxwait", 100000000, datetime.timedelta(seconds=100000000)),
        ("dt", 1.5, 1.5),
        ("phi", 0.0, 0.0),
        ("target", 0.1, 0.10000000149011612),
        ("timeout", 2.5, datetime.timedelta(seconds=2, microseconds=500000)),
        ("timeout", datetime.timedelta(seconds=2, microseconds=500000), datetime.timedelta(seconds=2.5)),
        ("timeout", np.int32(7), datetime.timedelta(seconds=7)),
        ("algo", 305, 305),
        ("algos", "151,154", "151,154"),
        ("PD3Orate", -7, -7),
    ],
)
def test_parameter_values(name, value, read):
    parameters = kestrum.ToshibaSQBM2Client().parameters
    setattr(parameters, name, value)
    assert getattr(parameters, name) == read
    setattr(parameters, name, None)
    assert getattr(parameters, name) is None and str(parameters) == "{}"


def test_parameter_types_and_nan():
    parameters = kestrum.ToshibaSQBM2Client().parameters
    for bad in (1.0, 2**31, "3"):
        with pytest.raises(TypeError):
            parameters.steps = bad
    with pytest.raises(TypeError):
        parameters.dt = "0.5"
    with pytest.raises(ValueError, match="^dt must be a finite number, not nan$"):
        parameters.dt = math.nan  # the text forms could not show it, nor the query carry it
    assert parameters.dt is None and str(parameters) == "{}"


TIMEDELTA = "must be a duration a datetime.timedelta can show, not "


@pytest.mark.parametrize(
    "name, old, value, message",
    [
        ("timeout", 5, math.nan, "timeout " + TIMEDELTA + "nan"),
        ("timeout", 5, math.inf, "timeout " + TIMEDELTA + "inf"),
        ("timeout", 5, 1e300, "timeout " + TIMEDELTA + "1e+300"),
        ("timeout", 5, np.float32("inf"), "timeout " + TIMEDELTA + "inf"),
        # as a number of seconds, timedelta.max rounds beyond itself
        ("timeout", 5, datetime.timedelta.max, "timeout " + TIMEDELTA + "86400000000000"),
        ("maxwait", 5, math.nan, "maxwait " + TIMEDELTA + "nan"),
        ("dt", 0.5, math.nan, "dt must be a finite number, not nan"),
        ("C", 1.0, math.nan, "C must be a finite number, not nan"),
        ("C", 1.0, math.inf, "C must be a finite number, not inf"),
        ("C", 1.0, 1e300, "C must be within the range of a 32-bit float, not 1e+300"),
        ("target", -3.0, math.nan, "target must be a finite number, not nan"),
        ("target", -3.0, -math.inf, "target must be a finite number, not -inf"),
        ("target", -3.0, -1e39, "target must be within the range of a 32-bit float, not -1e+39"),
        ("phi", 0.5, 1e300, "phi must be within the range of a 32-bit float, not 1e+300"),
    ],
)
def test_values_that_cannot_be_read_back_or_sent_are_refused(name, old, value, message):
    """Refused naming the value; the old value, the query and the text forms stay as they were."""
    client = kestrum.ToshibaSQBM2Client()
    setattr(client.parameters, name, old)
    before = (getattr(client.parameters, name), kt.sqbm_query_string(client), str(client.parameters))
    with pytest.raises(ValueError) as info:
        setattr(client.parameters, name, value)
    assert str(info.value) == message
    assert (getattr(client.parameters, name), kt.sqbm_query_string(client), str(client.parameters)) == before


def test_parameter_json_order_and_failed_write():
    parameters = kestrum.ToshibaSQBM2Client().parameters
    parameters.timeout = 10
    parameters.steps = 5
    parameters.blocks = 10
    with pytest.raises(ValueError):
        parameters.blocks = 41
    assert str(parameters) == '{"steps":5,"timeout":10.0,"blocks":10}'
    assert repr(parameters) == 'ToshibaSQBM2Client.Parameters({"steps":5,"timeout":10.0,"blocks":10})'


@pytest.mark.parametrize(
    "settings, query",
    [
        ({}, ""),
        ({"loops": 5}, "?loops=5"),
        ({"steps": 1, "dt": 0.5}, "?steps=1&dt=0.5"),
        ({"timeout": 10}, "?timeout=10"),
        ({"timeout": 2.5, "maxwait": 0.25}, "?timeout=2.5&maxwait=0.25"),
        ({"target": -12345.6789}, "?target=-12345.7"),
        ({"algos": "151,154"}, "?algos=151%2c154"),
        ({"algos": "a b-c.d_e~Z9"}, "?algos=a%20b%2dc%2ed%5fe%7eZ9"),
        ({"HMCsteps": 10, "steps": 2, "phi": 0.5, "C": 3.0}, "?steps=2&C=3&phi=0.5&HMCsteps=10"),
    ],
)
def test_query_string(settings, query):
    client = kestrum.ToshibaSQBM2Client()
    for name, value in settings.items():
        setattr(client.parameters, name, value)
    assert kt.sqbm_query_string(client) == query


def test_copies_validate_into_themselves():
    client = kestrum.ToshibaSQBM2Client()
    client.parameters.steps = 3
    kt.sqbm_set_cached_version(client, "2.0.1")
    assert kt.sqbm_copies(client) == (3, 9, True, "2.0.1")


# ------------------------------------------------------------------ version and degrees


def test_version_cache_and_invalidation(server):
    base, client = server
    versions = lambda: sum(r["path"] == "/sqbm/version" for r in control.requests(base))
    assert client.version == "2.0.1" and client.version == "2.0.1"
    assert versions() == 1
    assert json.loads(str(client))["version"] == "2.0.1"
    client.token = TOKEN
    client.url = base + "/sqbm"
    assert json.loads(str(client))["version"] == "2.0.1"  # same values keep the cache
    client.url = base + "/sqbm/"
    assert "version" not in json.loads(str(client))
    assert client.version == "2.0.1" and versions() == 2
    client.token = TOKEN + "x"
    assert "version" not in json.loads(str(client))
    with pytest.raises(RuntimeError, match="^GET /version failed: 401: Unauthorized$"):
        client.version
    assert control.requests(base)[-1]["headers"]["Authorization"] == f"Bearer {TOKEN}x"


@pytest.mark.parametrize(
    "step, message",
    [
        ({"status": 429, "body": "{}"}, "GET /version failed: 429: Too Many Requests"),
        ({"status": 502, "body": "<html>bad gateway</html>"}, "GET /version failed: 502: Bad Gateway"),
        ({"body": "not json"}, "Failed to parse JSON response: not json"),
        ({"body": "[1]"}, "Failed to parse JSON response: [1]"),
        ({"body": '{"version": 2}'}, 'Failed to parse JSON response: {"version": 2}'),
        ({"body": '{"other": "1"}'}, "JSON object key not found: version"),
    ],
)
def test_version_failures(server, step, message):
    base, client = server
    control.script(base, [dict(step, method="GET", path="/sqbm/version")])
    with pytest.raises((RuntimeError, IndexError)) as info:
        client.version
    assert str(info.value).strip("'") == message
    assert sum(r["path"] == "/sqbm/version" for r in control.requests(base)) == 1  # never retried


def degrees_of(client):
    d = client.acceptable_degrees
    B, R = kestrum.VariableType.Binary, kestrum.VariableType.Real
    return ([d.objective[B], d.objective[R]], [d.equality_constraints[B], d.equality_constraints[R]],
            [d.inequality_constraints[B], d.inequality_constraints[R]])


Z, L, Q, F = (kestrum.Degree.Zero, kestrum.Degree.Linear, kestrum.Degree.Quadratic, kestrum.Degree.Quartic)


@pytest.mark.parametrize(
    "solver, degrees",
    [("Qubo", ([Q, Z], [Z, Z], [Z, Z])), ("Pubo", ([F, F], [Z, Z], [Z, Z]))],
)
def test_degrees_without_the_server(solver, degrees):
    client = kestrum.ToshibaSQBM2Client()
    client.solver = solver
    assert degrees_of(client) == degrees
    assert client.acceptable_degrees is not client.acceptable_degrees


@pytest.mark.parametrize(
    "version, degrees",
    [
        ("2.0.0", ([Q, Z], [L, Z], [L, Z])),
        ("2.0.1-rc.1", ([Q, Z], [L, Z], [L, Z])),
        ("2.0.1", ([Q, Q], [L, L], [L, L])),
        ("3.0.0", ([Q, Q], [L, L], [L, L])),
    ],
)
def test_qplib_degrees_by_server_version(shared_fake, version, degrees):
    base, client = start(shared_fake, version)
    client.solver = "Qplib"
    assert degrees_of(client) == degrees
    degrees_of(client)
    assert sum(r["path"] == "/version" for r in control.requests(base)) == 1


@pytest.mark.parametrize("version", ["v2.0.1", "2.0", "2.0.1-r", "2.0.1-rc.", "2.0.1\n", "2.0.1+b", "2.0.1.4",
                                     "65536.0.0", " 2.0.1"])
def test_qplib_degrees_refuse_other_versions(shared_fake, version):
    _, client = start(shared_fake, version)
    client.solver = "Qplib"
    with pytest.raises(ValueError, match=r"^semver::version::from_string invalid version\.$"):
        client.acceptable_degrees


@pytest.mark.parametrize(
    "a, b, order",
    [
        ("2.0.1-rc.1", "2.0.1", -1), ("2.0.1", "2.0.2", -1), ("2.0.1-alpha", "2.0.1-beta", -1),
        ("2.0.1-beta.9", "2.0.1-rc", -1), ("2.0.1-rc", "2.0.1-rc.0", -1), ("2.0.1-RC.2", "2.0.1-rc.2", 0),
        ("02.00.01", "2.0.1", 0), ("10.0.0", "9.99.99", 1), ("65535.0.0", "2.0.1", 1),
    ],
)
def test_version_order(a, b, order):
    assert kt.sqbm_version_compare(a, b) == order
    assert kt.sqbm_version_compare(b, a) == -order


# ------------------------------------------------------------------ health check


def test_health_check(server, shared_fake, caplog):
    base, client = server
    assert client.health_check() is True
    control.script(base, [{"method": "GET", "path": "/sqbm/healthcheck", "status": 503, "body": "down"}])
    with caplog.at_level(logging.DEBUG, logger="kestrum"):
        assert client.health_check() is False
    assert kestrum_messages(caplog) == ["GET /healthcheck failed: 503: Service Unavailable"]
    assert sum(r["path"] == "/sqbm/healthcheck" for r in control.requests(base)) == 2  # no retry


def test_failing_health_check_sends_no_solve(server, q):
    base, client = server
    control.script(base, [{"method": "GET", "path": "/sqbm/healthcheck", "status": 503, "body": "down"}])
    with pytest.raises(RuntimeError, match="^GET /healthcheck failed: 503: Service Unavailable$"):
        client.solve(q[0] * q[1])
    assert [r["method"] for r in control.requests(base)] == ["GET"]


@pytest.mark.slow
def test_health_check_of_an_unreachable_server(caplog):
    client = kestrum.ToshibaSQBM2Client(url="http://127.0.0.1:9")
    with caplog.at_level(logging.DEBUG, logger="kestrum"):
        assert client.health_check() is False
    assert kestrum_messages(caplog) == [f"Connection failed, retrying after sleep 1 second ({k}/3)" for k in (1, 2, 3)]


ROADS = {
    "health_check": lambda client, q: client.health_check(),
    "version": lambda client, q: client.version,
    "solve": lambda client, q: client.solve(q[0] * q[1]),
    "kestrum.solve": lambda client, q: kestrum.solve(q[0] * q[1], client),
}


@pytest.mark.parametrize(
    "setting, value, message",
    [
        ("token", "secret\n", r"token must not contain a line break \(CR or LF\)"),
        ("token", "a\r\nX-Injected: 1", r"token must not contain a line break \(CR or LF\)"),
        ("token", "abc\0def", "token must not contain a NUL character"),
        ("url", "/sq\0bm", "url must not contain a NUL character"),
        ("proxy", "http://127.0.0.1:9\0x", "proxy must not contain a NUL character"),
    ],
)
def test_texts_a_request_cannot_carry_are_refused_on_every_road(server, q, setting, value, message):
    base, client = server
    setattr(client, setting, base + value if setting == "url" else value)
    for road in ROADS.values():
        with pytest.raises(ValueError, match=f"^{message}$"):
            road(client, q)
    assert control.requests(base) == []


# ------------------------------------------------------------------ the exchange


def test_request_protocol(server, q):
    base, client = server
    client.parameters.steps = 10
    client.parameters.algos = "20,25"
    result = client.solve(q[0] * q[1] - q[2] + 4)
    records = control.requests(base)
    assert [(r["method"], r["path"]) for r in records] == [
        ("GET", "/sqbm/healthcheck"), ("POST", "/sqbm/solver/qubo?steps=10&algos=20%2c25")]
    post = records[1]["headers"]
    assert post["Content-Type"] == "application/octet-stream"
    assert post["Authorization"] == f"Bearer {TOKEN}"
    assert "Accept-Encoding" not in post and "Content-Encoding" not in post
    assert int(post["Content-Length"]) == len(base64.b64decode(records[1]["body"]))
    assert result.value == 3  # the offset 4 added back
    assert result.param.steps == 10 and result.param.algos == "20,25"


def test_dumps(server, q, tmp_path):
    base, client = server
    client.write_request_data = tmp_path / "request.h5"
    client.write_response_data = tmp_path / "response.json"
    client.solve(q[0] * q[1] - q[2])
    sent = base64.b64decode(control.requests(base)[-1]["body"])
    assert (tmp_path / "request.h5").read_bytes() == sent
    assert json.loads((tmp_path / "response.json").read_text())["id"] == "fake-job"


def test_dump_before_url_check(q, tmp_path):
    client = kestrum.ToshibaSQBM2Client()
    client.write_request_data = tmp_path / "request.h5"
    with pytest.raises(ValueError, match="^url is empty$"):
        client.solve(q[0] * q[1])
    assert (tmp_path / "request.h5").read_bytes().startswith(b"\x89HDF")


def test_dry_run(server, q, tmp_path):
    base, client = server
    client.write_request_data = tmp_path / "request.h5"
    assert client.solve(q[0] * q[1], dry_run=True) is None
    assert (tmp_path / "request.h5").exists()
    with pytest.raises(TypeError):
        client.solve(q[0] * q[1], dry_run=1)
    assert control.requests(base) == []


def test_constraint_only_solve(server, q):
    base, client = server
    result = client.solve(kestrum.one_hot(q[0] + q[1]))
    assert sorted(result.result[:2].tolist()) == [0.0, 1.0] and result.value == 0


@pytest.mark.parametrize(
    "status, body, message",
    [
        (500, "internal trouble", "500: Internal Server Error, internal trouble"),
        (502, "<html><body>Bad Gateway</body></html>", "502: Bad Gateway, <html><body>Bad Gateway</body></html>"),
        (400, "invalid file", "400: Bad Request, invalid file"),
        (400, '{"message": "x"}', '400: Bad Request, {"message": "x"}'),
        (200, "not json", "Failed to parse JSON response: not json"),
        (200, '{"others": null}', 'Failed to parse JSON response: {"others": null}'),
        (200, '{"value": "3"}', 'Failed to parse JSON response: {"value": "3"}'),
        (200, '{"param": {"algos": 20}}', 'Failed to parse JSON response: {"param": {"algos": 20}}'),
        (200, "[]", "Failed to parse JSON response: []"),
    ],
)
def test_error_answers(server, q, status, body, message):
    base, client = server
    control.script(base, [answer_step(body, status)])
    with pytest.raises(RuntimeError) as info:
        client.solve(q[0] * q[1])
    assert str(info.value) == message


@pytest.mark.parametrize(
    "body, detail_level, outcome",
    [
        ("no result", None, "empty"),
        ("no result", 1, "empty"),  # the documented answer, whatever was asked
        ('{"message": "no feasible solution", "constraints": 1}', 1, "details"),
        ('{"message": "no feasible solution"}', None, '400: Bad Request, {"message": "no feasible solution"}'),
        ('{"error": "bad qplib file"}', 1, '400: Bad Request, {"error": "bad qplib file"}'),
        ("[1, 2]", 1, "400: Bad Request, [1, 2]"),
        ("broken {", 1, "failed to parse error message: broken {"),
    ],
)
def test_infeasibility_answers(server, q, caplog, body, detail_level, outcome):
    base, client = server
    client.solver = "Qplib"
    client.parameters.detail_level = detail_level
    control.script(base, [answer_step(body, 400, "/sqbm/solver/qplib" + ("?detail_level=1" if detail_level else ""))])
    model = (q[0] * q[1], kestrum.one_hot(q[0] + q[1]))
    if outcome in ("empty", "details"):
        with caplog.at_level(logging.DEBUG, logger="kestrum"):
            result = client.solve(*model)
        assert len(result.result) == 0 and result.others == []
        messages = kestrum_messages(caplog)
        assert messages[0] == NO_FEASIBLE
        if outcome == "details":
            assert messages[1] == ('Details of the execution result are as follows:\n{\n    "message": '
                                   '"no feasible solution",\n    "constraints": 1\n}')
    else:
        with pytest.raises(RuntimeError) as info:
            client.solve(*model)
        assert str(info.value) == outcome


def test_honest_infeasible_model(server, q, caught):
    base, client = server
    client.solver = "Qplib"
    client.parameters.detail_level = 1
    # Infeasible: no assignment of two Binary variables sums to 3.
    constraint = kt.make_constraint(q[0] + q[1], 0, 0, 3, 0)
    result = client.solve(q[0] * q[1], constraint)
    assert len(result.result) == 0


# ------------------------------------------------------------------ records


ANSWER = {
    "id": "job-1", "time": 1.5, "wait": 0.25, "message": "m", "value": -12.5, "result": [1, 0, 1],
    "param": {"steps": 10, "dt": 0.1, "algos": "20", "algo": 15.9, "C": -1, "timeout": 3},
    "count": 3, "runs": 2, "version": "ignored", "Value": 99,
    "others": [{"value": -11.0, "result": [0, 1, 1], "param": {}, "count": 1}],
}


@pytest.fixture
def result(server, q):
    base, client = server
    control.script(base, [answer_step(json.dumps(ANSWER))])
    return client.solve(q[0] * q[1] + 0.5)


def test_result_record(result):
    assert isinstance(result, kestrum.ToshibaSQBM2Client.Solution)
    assert (result.id, result.message, result.count, result.runs) == ("job-1", "m", 3, 2)
    assert result.value == -12.0 and result.others[0].value == -10.5  # the offset 0.5 added
    assert result.time == datetime.timedelta(seconds=1, microseconds=500000)
    assert result.wait == datetime.timedelta(microseconds=250000)
    assert result.result.tolist() == [1, 0, 1] and result.result.dtype == np.float64
    # The server's echo is stored as sent: C -1 would be refused if a user wrote it.
    assert (result.param.steps, result.param.algo, result.param.C, result.param.algos) == (10, 15, -1.0, "20")
    assert result.param.timeout == datetime.timedelta(seconds=3)
    assert list(json.loads(str(result))) == ["id", "time", "wait", "message", "value", "result", "param", "count",
                                             "runs", "others"]
    assert repr(result).startswith('ToshibaSQBM2Client.Result({"id":"job-1",')
    other = result.others[0]
    assert type(other) is kestrum.ToshibaSQBM2Client.Solution and not hasattr(other, "id")
    assert repr(other) == 'ToshibaSQBM2Client.Solution({"value":-10.5,"result":[0.0,1.0,1.0],"param":{},"count":1})'


def test_result_views(result):
    array = result.result
    array[0] = 7.0
    assert result.result[0] == 7.0 and json.loads(str(result))["result"][0] == 7.0
    first, second = result.others, result.others
    first[0].param.steps = 4
    assert second[0].param.steps is None and "steps" not in json.loads(str(result))["others"][0]["param"]
    result.param.steps = 11
    assert json.loads(str(result))["param"]["steps"] == 11
    with pytest.raises(ValueError, match=r"^steps must be in \[0, 100000000\]$"):
        result.param.steps = -1
    with pytest.raises(AttributeError):
        result.value = 1.0
    del result
    import gc

    gc.collect()
    assert array[0] == 7.0  # the array keeps its record alive


def test_repr_pretty_cycle(result):
    class Printer:
        def __init__(self):
            self.out = []

        def text(self, s):
            self.out.append(s)

    p = Printer()
    result._repr_pretty_(p, True)
    assert p.out == ["ToshibaSQBM2Client.Result(...)"]


def test_value_lists():
    body = json.dumps({"result": [1, 0, 1, 1, 1], "others": [{"result": [0]}, {}]})
    lists = kt.sqbm_value_lists(body, 4)
    assert lists[0] == [1, 0, 1, 1]
    assert lists[1][0] == 0 and all(math.isnan(v) for v in lists[1][1:])
    assert all(math.isnan(v) for v in lists[2])
    assert kt.sqbm_value_lists("{}", 4) == []


# ------------------------------------------------------------------ solve


def value_of(poly, x):
    return sum(c * math.prod(x[i] for i in ids) for ids, c in poly.as_dict().items())


SATISFIED = {"EQ": lambda a, r: abs(a - r) <= 1e-9, "LE": lambda a, r: a <= r + 1e-9,
             "GE": lambda a, r: a >= r - 1e-9}


def brute_force(objective, constraints, variables):
    """The optimum over every assignment of the Binary variables (ids 0..n-1)."""
    best = None
    for bits in itertools.product([0, 1], repeat=len(variables)):
        if all(SATISFIED[c.conditional[1]](value_of(c.conditional[0], bits), c.conditional[2]) for c in constraints):
            e = value_of(objective, bits)
            best = e if best is None else min(best, e)
    return best


@pytest.mark.parametrize("solver", ["Qubo", "Qplib", "Pubo"])
def test_solve_finds_the_optimum_of_constrained_models(server, gen, solver):
    base, client = server
    client.solver = solver
    rng = np.random.default_rng(4)
    x = gen.array("Binary", 6)
    objective = sum(float(rng.normal()) * x[i] * x[j] for i in range(6) for j in range(i, 6))
    if solver == "Pubo":
        objective = objective + 1.5 * x[0] * x[1] * x[2]
    constraints = [kestrum.one_hot(x[0] + x[1] + x[2]), kestrum.less_equal(x[3] + 2 * x[4] + x[5], 2)]
    for c in constraints:
        c.weight = 20.0  # penalties that outweigh the objective where they are not native
    result = kestrum.solve(kestrum.Model(objective, kestrum.ConstraintList(constraints)), client)
    assert len(result) >= 1 and result.best.feasible
    assert result.best.objective == pytest.approx(brute_force(objective, constraints, list(x)))
    assert isinstance(result.client_result, kestrum.ToshibaSQBM2Client.Result)
    path = [r["path"] for r in control.requests(base) if r["method"] == "POST"][0]
    assert path == f"/sqbm/solver/{solver.lower()}"


def test_solve_matrix_model(server, gen):
    base, client = server
    m = gen.matrix("Binary", 4)
    m.quadratic = np.array([[1.0, -2.0, 0.0, 0.5], [0.0, 1.0, -1.0, 0.0], [0.0, 0.0, -0.5, 1.0], [0, 0, 0, 0.25]])
    v = m.variable_array
    constraint = kestrum.less_equal(v[0] + v[1] + v[2], 2)
    for solver in ("Qubo", "Qplib"):
        client.solver = solver
        result = kestrum.solve(kestrum.Model(m, constraint), client)
        assert result.best.objective == pytest.approx(brute_force(m.to_poly(), [constraint], list(v)))


@pytest.mark.parametrize("version, text", [("2.0.1", True), ("2.0.0", False)])
def test_solve_with_real_variables(shared_fake, gen, version, text):
    base, client = start(shared_fake, version)
    client.solver = "Qplib"
    x = gen.array("Binary", 3)
    r = gen.scalar("Real", bounds=(0, 2))
    objective = (r - 1) * (r - 1) + x[0] * x[1] - x[2] - r * x[2]
    constraint = kestrum.less_equal(x[0] + x[2], 1)
    # Below 2.0.1 the Real variable is encoded by Binary ones, few of them to keep the fake quick.
    result = kestrum.solve(kestrum.Model(objective, constraint), client, real_encoding_method="Random4")
    bodies = [r_["text"] for r_ in control.requests(base) if r_["method"] == "POST"]
    assert bodies[0].startswith("QPLIB_") is text
    assert result.best.feasible
    if text:
        assert result.best.objective == pytest.approx(-2.25)
        assert result.best.values[r] == pytest.approx(1.5)


def test_more_variables_than_enumeration(server, gen):
    # Beyond 16 variables the fake anneals; a separable objective is found all the same.
    base, client = server
    x = gen.array("Binary", 20)
    objective = sum((1 if i % 2 else -1) * x[i] for i in range(20))
    result = kestrum.solve(objective, client)
    assert result.best.objective == -10


def test_several_outputs_and_failed_solves(server, q, caplog):
    base, client = server
    client.parameters.maxout = 3
    control.script(base, [answer_step("trouble", 500, "/sqbm/solver/qubo?maxout=3")])
    objective = q[0] + 2 * q[1] - 3 * q[2]
    with caplog.at_level(logging.ERROR, logger="kestrum"):
        result = kestrum.solve(objective, client, num_solves=3, filter_solution=False, sort_solution=False)
    assert kestrum_messages(caplog)[0] == "solve 0: RuntimeError: 500: Internal Server Error, trouble"
    assert len(result) == 6  # two answers of three solutions each
    assert result.num_solves == 2 and len(list(result.split)) == 2
    assert result.execution_time == datetime.timedelta(milliseconds=1000)


TIME_ERROR = "the answer's time is not a finite duration within the range of datetime.timedelta"


@pytest.mark.parametrize("seconds", [1e20, -1e20, 1e306])
def test_answer_time_beyond_a_timedelta_is_a_bad_answer(server, q, caplog, seconds):
    from IPython.lib.pretty import pretty

    base, client = server
    bad = answer_step(json.dumps({**ANSWER, "time": seconds}))
    control.script(base, [bad, bad])
    objective = q[0] * q[1] - q[2]
    with pytest.raises(RuntimeError, match=f"^{TIME_ERROR}$"):
        kestrum.solve(objective, client)
    with caplog.at_level(logging.ERROR, logger="kestrum"):
        result = kestrum.solve(objective, client, num_solves=2)  # the second answer is the honest one
    assert kestrum_messages(caplog)[0] == f"solve 0: RuntimeError: {TIME_ERROR}"
    assert result.num_solves == 1 and result.execution_time == datetime.timedelta(milliseconds=500)
    assert result.best.time == datetime.timedelta(milliseconds=500)
    assert str(result) and pretty(result)
    control.script(base, [bad])
    record = client.solve(objective)
    with pytest.raises(OverflowError):
        record.time


def test_more_solutions_than_asked_is_a_bad_answer(server, q, caplog):
    base, client = server
    client.parameters.maxout = 1
    two = json.dumps(ANSWER)  # the result and one of "others"
    control.script(base, [answer_step(two, path="/sqbm/solver/qubo?maxout=1")] * 2)
    message = "the answer holds 2 solutions, more than the 1 the request asked for"
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        client.solve(q[0] * q[1])
    with caplog.at_level(logging.ERROR, logger="kestrum"):
        result = kestrum.solve(q[0] * q[1] - q[2], client, num_solves=2)
    assert kestrum_messages(caplog)[0] == f"solve 0: RuntimeError: {message}"
    assert result.num_solves == 1 and len(result) == 1
    client.parameters.maxout = 2
    control.script(base, [answer_step(two, path="/sqbm/solver/qubo?maxout=2")])
    assert len(client.solve(q[0] * q[1]).others) == 1


def test_trivial_model_sends_nothing(server, q, caplog):
    base, client = server
    with caplog.at_level(logging.WARNING, logger="kestrum"):
        result = kestrum.solve(kestrum.Poly(3.0), client, num_solves=2)
    assert control.requests(base) == []
    assert len(result) == 2
    assert kestrum_messages(caplog)[0].startswith("The given model is trivial")


def test_dry_run_writes_the_request_each_solve(server, q, tmp_path):
    base, client = server
    client.write_request_data = tmp_path / "request.h5"
    kestrum.solve(q[0] * q[1] - q[2], client, dry_run=True, num_solves=2)
    assert (tmp_path / "request.h5").read_bytes().startswith(b"\x89HDF")
    assert control.requests(base) == []


def test_parallel_solve(server, gen):
    base, client = server
    models = []
    for k in range(4):
        x = gen.array("Binary", 4)
        models.append(kestrum.Model(sum(x) - (k + 1) * x[0] * x[1]))
    results = kestrum.parallel_solve(models, client)
    assert [r.best.objective for r in results] == [min(0, 2 - (k + 1)) for k in range(4)]


def test_ctrl_c_during_solve(fake_service, tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))  # the child's payload file goes here
    base = fake_service("sqbm_service")
    control.script(base, [{"method": "POST", "path": "/solver/qubo", "delay": 30}])
    script = f"""
import time, kestrum
client = kestrum.ToshibaSQBM2Client(url={base!r})
x = kestrum.VariableGenerator().array("Binary", 2)
print("ready", flush=True)
try:
    client.solve(x[0] * x[1])
except RuntimeError as e:
    print("error", repr(str(e)), time.monotonic(), flush=True)
"""
    child = interrupt_during_post(base, script)
    child.stdout.close()
    child.wait(timeout=10)
    assert list(tmp_path.iterdir()) == []  # removed before the request was sent


def test_large_timedelta_durations_keep_their_value():
    # The microsecond count of such a timedelta does not fit 64 bits.
    client = kestrum.ToshibaSQBM2Client()
    client.parameters.timeout = datetime.timedelta(days=10**8, seconds=5)
    assert client.parameters.timeout == datetime.timedelta(days=10**8, seconds=5)
