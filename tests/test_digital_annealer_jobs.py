"""The Digital Annealer clients against the fake service: the job methods, the
submission of async_solve, the job flow of solve (sequence, spacing, job-limit
recovery, failures, Ctrl+C) and end-to-end solves checked by enumeration."""

import datetime
import itertools
import json
import logging
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import kestrum
import kestrum_testing as kt
from tests.fakes import control
from tests.interrupt import python_sigint

DA4 = kestrum.FujitsuDA4Client
DA3C = kestrum.FujitsuDA3cClient
TOKEN = "da-secret-key-0123456789abcdef"
RELAY_TOKEN = "TDA" + "r" * 32
DA_URL = "https://api.aispf.global.fujitsu.com/da"
DAI_URL = "https://api.aispf.global.fujitsu.com/dai"
JobStatus = DA4.JobStatus


@pytest.fixture
def service(shared_fake):
    """The honest fake on /da, expecting TOKEN; returns (root, url)."""
    root = shared_fake("digital_annealer_service", "--token", TOKEN)
    return root, root + "/da"


@pytest.fixture
def own_service(fake_service):
    """As service, a fake of the test's own: the Ctrl+C tests leave an answer pending."""
    root = fake_service("digital_annealer_service", "--token", TOKEN)
    return root, root + "/da"


def configure(root, **settings):
    control._call(root, "POST", "/_config", settings)


def add_jobs(root, *jobs):
    control._call(root, "POST", "/_jobs", [
        {"job_id": job_id, "job_status": status, "start_time": start} for job_id, status, start in jobs])


def calls(root):
    return [(r["method"], r["path"]) for r in control.requests(root)]


def kestrum_messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "kestrum"]


# ------------------------------------------------------------------ paths and headers


@pytest.mark.parametrize(
    "make, endpoint, expected",
    [
        (lambda: DA4(token=RELAY_TOKEN), "/async/qubo/solve",
         ("https://relay.tarnwell.example/api/da", "/v4/async/qubo/solve", "/v1/healthcheck")),
        (lambda: DA4(token=RELAY_TOKEN, type_id="T"), "/async/jobs",
         (DAI_URL, "/v1/T/async/jobs", "/v1/T/healthcheck")),
        (lambda: DA4(token=RELAY_TOKEN[:-1]), "/x", (DA_URL, "/v4/x", "/v1/healthcheck")),
        (lambda: DA4(token=RELAY_TOKEN + "r"), "/x", (DA_URL, "/v4/x", "/v1/healthcheck")),
        (lambda: DA4(token=RELAY_TOKEN, url="http://own/da"), "/x", ("http://own/da", "/v4/x", "/v1/healthcheck")),
        (lambda: DA3C(type_id=""), "/async/jobs", (DA_URL, "/v3c/async/jobs", "/v1/healthcheck")),
        # a type id is one path segment: nothing in it can change the path
        (lambda: DA4(type_id="a/../b?c#d"), "/x", (DAI_URL, "/v1/a%2F..%2Fb%3Fc%23d/x",
                                                    "/v1/a%2F..%2Fb%3Fc%23d/healthcheck")),
    ],
)
def test_request_targets(make, endpoint, expected):
    assert kt.da_connection(make(), endpoint) == expected


def test_every_request_carries_the_api_key(service):
    root, url = service
    add_jobs(root, ("j1", "Done", "2026-01-01T00:00:00+00:00"))
    client = DA4(token=TOKEN, url=url)
    client.get_jobs()
    client.get_job_result("j1")
    client.cancel_job("j1")
    records = control.requests(root)
    assert len(records) == 6
    for record in records:
        headers = record["headers"]
        assert headers["Accept"] == "application/json" and headers["X-Api-Key"] == TOKEN
        assert "Authorization" not in headers and "Accept-Encoding" not in headers
        assert headers["User-Agent"] == "TarnwellKestrum/1.3.1"
    assert json.loads(records[-1]["body"]) == {"job_id": "j1"}
    assert records[-1]["headers"]["Content-Type"] == "application/json"


# ------------------------------------------------------------------ job methods


@pytest.mark.parametrize("cls, prefix", [(DA4, "/v4"), (DA3C, "/v3c")])
def test_job_methods(service, cls, prefix):
    root, url = service
    add_jobs(root, ("late", "Running", "2026-01-02T00:00:00+00:00"), ("early", "Done", "2026-01-01T00:00:00+09:00"),
             ("empty", "Canceled", ""))
    client = cls(token=TOKEN, url=url)
    jobs = client.get_jobs()
    assert [j.job_id for j in jobs] == ["empty", "early", "late"]
    assert [j.job_status for j in jobs] == [JobStatus.Canceled, JobStatus.Done, JobStatus.Running]
    assert jobs[1].start_time.utcoffset().total_seconds() == 9 * 3600
    with pytest.raises(ValueError):
        jobs[0].start_time
    assert json.loads(str(jobs[1])) == {"job_id": "early", "job_status": "Done",
                                        "start_time": "2026-01-01T00:00:00+09:00"}
    assert calls(root) == [("GET", "/da/v1/healthcheck"), ("GET", f"/da{prefix}/async/jobs")]

    control.reset(root)
    add_jobs(root, ("j/1?", "Done", "2026"))
    result = client.get_job_result("j/1?")
    assert isinstance(result, DA4.Result) and result.status == JobStatus.Done
    assert client.cancel_job("j/1?") == JobStatus.Canceled
    assert client.delete_job_result("j/1?").status == JobStatus.Canceled
    encoded = f"/da{prefix}/async/jobs/result/j%2F1%3F"
    assert calls(root) == [
        ("GET", "/da/v1/healthcheck"), ("GET", encoded),
        ("GET", "/da/v1/healthcheck"), ("POST", f"/da{prefix}/async/jobs/cancel"),
        ("GET", "/da/v1/healthcheck"), ("DELETE", encoded),
    ]


def test_job_method_refusals(service):
    root, url = service
    relay = DA4(token=RELAY_TOKEN, url=url)
    for method in ("get_job_result", "delete_job_result", "cancel_job"):
        with pytest.raises(ValueError, match="^job_id is empty$"):
            getattr(relay, method)("")
    with pytest.raises(RuntimeError, match="^delete job result is prohibited$"):
        relay.delete_job_result("j")
    with pytest.raises(RuntimeError, match="^cancel job is prohibited$"):
        relay.cancel_job("j")
    # the transport is built first: a bad url wins over an empty job id
    with pytest.raises(ValueError, match="Invalid URL"):
        DA4(url="::bad::").get_job_result("")
    assert calls(root) == []


@pytest.mark.parametrize(
    "status, body, expected",
    [
        (200, {}, None),
        (500, {"error": {"code": 500, "title": "t", "message": "down"}}, (500, "t", "down")),
        (200, {"other": 1}, (0, "", "")),
        (503, {"error": 42}, (42, "", "")),
        (200, [], "GET {} failed: response is not JSON"),
        (502, "<html>proxy</html>", "GET {} failed: response is not JSON"),
        (200, {"error": "down"}, "GET {} failed: response is unknown JSON object"),
    ],
)
@pytest.mark.parametrize("type_id", [None, "T"])
def test_health_check(service, status, body, expected, type_id):
    root, url = service
    path = "/v1/healthcheck" if type_id is None else f"/v1/{type_id}/healthcheck"
    control.script(root, [{"method": "GET", "path": "/da" + path, "status": status, "body": body}])
    client = DA4(token=TOKEN, url=url, type_id=type_id)
    if isinstance(expected, str):
        with pytest.raises(RuntimeError, match="^" + expected.format(path) + "$"):
            client.health_check()
        return
    answer = client.health_check()
    if expected is None:
        assert answer is None
    else:
        assert isinstance(answer, DA4.CommonError) and (answer.code, answer.title, answer.message) == expected
        assert json.loads(str(answer)) == dict(zip(["code", "title", "message"], expected))
        assert repr(answer).startswith('FujitsuDA4Client.CommonError({"error":{')


@pytest.mark.parametrize(
    "status, body, detail",
    [
        (400, {"message": [{"message": "bad id"}]}, "bad id"),
        (404, {"error": {"code": 404, "title": "t", "message": "no such job"}}, "no such job"),
        (502, "<html>Bad Gateway</html>", "<html>Bad Gateway</html>"),
        (500, "", ""),
    ],
)
def test_error_answers(service, status, body, detail):
    from http import HTTPStatus

    root, url = service
    control.script(root, [{"method": "GET", "path": "/da/v4/async/jobs/result/j", "status": status, "body": body}])
    with pytest.raises(RuntimeError) as caught:
        DA4(token=TOKEN, url=url).get_job_result("j")
    assert str(caught.value) == f"GET /v4/async/jobs/result/j failed: {status}: {HTTPStatus(status).phrase}, {detail}"
    assert calls(root)[-1] == ("GET", "/da/v4/async/jobs/result/j")  # not retried


# ------------------------------------------------------------------ async_solve


def test_async_solve(service, gen):
    root, url = service
    x = gen.array("Binary", 3)
    client = DA3C(token=TOKEN, url=url)
    client.write_request_data = "never-written.json"
    client.set_one_way_one_hot_groups = True
    job_id = client.async_solve(x[0] * x[1] - x[2], kestrum.one_hot(x))
    assert job_id == "job-1" and not os.path.exists("never-written.json")
    records = control.requests(root)
    assert [(r["method"], r["path"]) for r in records] == [("GET", "/da/v1/healthcheck"),
                                                           ("POST", "/da/v3c/async/qubo/solve")]
    document = json.loads(records[1]["body"])
    assert document["fujitsuDA3"] == {"one_way_one_hot_groups": {"numbers": [3]}}
    client.type_id = "X"
    client.url = url
    control.reset(root)
    assert client.async_solve(kestrum.one_hot(x)) == "job-1"
    assert calls(root) == [("GET", "/da/v1/X/healthcheck"), ("POST", "/da/v1/X/async/qubo/solve")]
    # the request is checked before anything is sent
    control.reset(root)
    with pytest.raises(ValueError, match="degree of the objective"):
        client.async_solve(x[0] * x[1] * x[2])
    control.script(root, [{"method": "GET", "path": "/da/v1/X/healthcheck", "status": 500, "body": ""}])
    with pytest.raises(RuntimeError, match="^GET /v1/X/healthcheck failed: 500: Internal Server Error, $"):
        client.async_solve(x[0])
    assert calls(root) == [("GET", "/da/v1/X/healthcheck")]


def test_empty_job_id_fails_at_once(service, gen):
    """A submission answered without a job id is a failed solve (RuntimeError), reported without
    the wait for a job that does not exist."""
    root, url = service
    control.script(root, [{"method": "POST", "path": "/da/v4/async/qubo/solve", "body": {"job_id": ""}}])
    client = DA4(token=TOKEN, url=url)
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="^job_id is empty$"):
        client.solve(gen.scalar("Binary"))
    assert time.monotonic() - started < 2.0
    assert calls(root) == [("GET", "/da/v1/healthcheck"), ("POST", "/da/v4/async/qubo/solve")]


CRLF = ("token", TOKEN + "\r\nX-Other: 1", "token must not contain a line break")
LF = ("token", TOKEN + "\n", "token must not contain a line break")
NUL_TOKEN = ("token", "abc\0" + TOKEN, "token must not contain a NUL character")
NUL_URL = ("url", "{url}\0/x", "url must not contain a NUL character")
NUL_PROXY = ("proxy", "http://127.0.0.1\0.example:1", "proxy must not contain a NUL character")


@pytest.mark.parametrize(
    "road, setting, value, message",
    [
        (lambda client, x: client.health_check(), *NUL_TOKEN),
        (lambda client, x: client.get_jobs(), *CRLF),
        (lambda client, x: client.get_job_result("j"), *NUL_URL),
        (lambda client, x: client.delete_job_result("j"), *NUL_PROXY),
        (lambda client, x: client.cancel_job("j"), *LF),
        (lambda client, x: client.async_solve(x), *NUL_TOKEN),
        (lambda client, x: client.solve(x), *NUL_PROXY),
        (lambda client, x: kestrum.solve(kestrum.Model(x), client, num_solves=2), *NUL_TOKEN),
        (lambda client, x: kestrum.solve(kestrum.Model(x), client), *CRLF),
    ],
)
def test_texts_that_cannot_be_sent_are_refused(service, gen, road, setting, value, message):
    """On every road, before anything is sent: a line break would end a header early, and a NUL
    would cut a header, a host name or the request line."""
    root, url = service
    client = DA4(token=TOKEN, url=url)
    setattr(client, setting, value.format(url=url))
    with pytest.raises(ValueError, match=message):
        road(client, gen.scalar("Binary"))
    assert calls(root) == []


LIMIT_BODY = {"message": [{"message": "Exceed limit of number of requests", "method": "POST",
                           "time": "2026-01-02T03:04:05+09:00", "detail": ""}]}


def test_limit_refusal_without_recovery(service, gen, tmp_path):
    root, url = service
    configure(root, limit=0)
    x = gen.scalar("Binary")
    client = DA4(token=TOKEN, url=url)
    client.write_request_data = tmp_path / "request.json"
    client.write_response_data = tmp_path / "response.json"
    expected = ("^POST /v4/async/qubo/solve failed: 429: Too Many Requests, "
                "Exceed limit of number of requests$")
    with pytest.raises(RuntimeError, match=expected):
        client.async_solve(x)
    with pytest.raises(RuntimeError, match=expected):
        client.solve(x, retry_after_delete=False)
    assert [c for c in calls(root) if c[0] == "POST"] == [("POST", "/da/v4/async/qubo/solve")] * 2
    # the request is dumped before it is sent, the answer only for a job that succeeded
    assert (tmp_path / "request.json").exists() and not (tmp_path / "response.json").exists()


def test_trivial_model_contacts_nothing(service, gen, tmp_path, caplog):
    caplog.set_level(logging.WARNING, logger="kestrum")
    root, url = service
    client = DA4(token=TOKEN, url=url)
    client.write_request_data = tmp_path / "request.json"
    result = kestrum.solve(kestrum.Model(kestrum.Poly(3)), client, num_solves=2)
    assert [s.objective for s in result] == [3.0, 3.0] and result.client_result is None
    assert kestrum_messages(caplog) == ["The given model is trivial and cannot be handled by the solver. All of the "
                                        "solutions will be the default value and client_result will be None."] * 2
    assert calls(root) == [] and not (tmp_path / "request.json").exists()


# ------------------------------------------------------------------ the job flow (real waits)


def brute_force(objective_dict, constraints, variables):
    """The best feasible objective of a model over Binary variables, by enumeration."""
    best = None
    for bits in itertools.product((0, 1), repeat=variables):
        if not all(check(bits) for check in constraints):
            continue
        value = sum(c * all(bits[i] for i in k) for k, c in objective_dict.items())
        best = value if best is None else min(best, value)
    return best


@pytest.mark.slow
def test_end_to_end_solves(service, gen):
    """Models with one-hot groups and inequalities, solved in parallel through kestrum's solve
    driver; each best solution is the enumerated optimum of the user's model."""
    root, url = service
    x = gen.array("Binary", 6)
    models = [
        # one-hot rows sent as groups, an inequality sent natively
        (x[0] * x[4] - 2 * x[1] * x[3] + x[2] - x[5] + 3 * x[3] * x[5],
         kestrum.one_hot(x[0:3]) + kestrum.one_hot(x[3:6]) + kestrum.less_equal(x[1] + x[4] + x[5], 1)),
        # a strict inequality and a range
        (-x[0] - x[1] - x[2] + 2 * x[0] * x[1], kestrum.greater_equal(x[0] + 2 * x[1] + x[2], 2)
         + kestrum.clamp(x[3] + x[4] + x[5], (1, 2)) + kestrum.equal_to(x[0] + x[3], 1)),
        # an equality that is no one-hot: a penalty
        (x[0] * x[1] + x[2] * x[3] - x[4], kestrum.equal_to(x[0] + x[1] + x[2] + x[3], 2)),
    ]
    client = DA4(token=TOKEN, url=url)
    client.set_one_way_one_hot_groups = True
    client.parameters.time_limit_sec = 1
    client.parameters.internal_penalty = 1
    results = kestrum.parallel_solve([kestrum.Model(o, c) for o, c in models], client)
    for (objective, constraints), result in zip(models, results):
        checks = []
        for constraint in constraints if isinstance(constraints, kestrum.ConstraintList) else [constraints]:
            checks.append(lambda bits, c=constraint: c.is_satisfied({x[i]: float(b) for i, b in enumerate(bits)}))
        best = brute_force(objective.as_dict(), checks, 6)
        assert result.best.feasible and result.best.objective == pytest.approx(best)
        assert result.client_result.status == JobStatus.Deleted
    bodies = [json.loads(r["body"]) for r in control.requests(root) if r["method"] == "POST"]
    assert any(b["fujitsuDA3"].get("one_way_one_hot_groups") == {"numbers": [3, 3]} and len(b["inequalities"]) == 1
               and "penalty_binary_polynomial" not in b for b in bodies)
    assert any(len(b["inequalities"]) == 3 for b in bodies)


@pytest.mark.slow
def test_flow_sequence_and_spacing(service, gen, tmp_path, caplog):
    caplog.set_level(logging.DEBUG, logger="kestrum")
    root, url = service
    configure(root, statuses=["Waiting", "Running"])
    client = DA4(token=TOKEN, url=url)
    client.parameters.time_limit_sec = 1
    client.write_request_data = tmp_path / "request.json"
    client.write_response_data = tmp_path / "response.json"
    x = gen.array("Binary", 2)
    result = client.solve(x[0] - x[1], delete_after_solve=True)
    assert result.status == JobStatus.Deleted and result.qubo_solution.result_status
    best = result.qubo_solution.solutions[0]
    assert best.energy == -1.0 and best.configuration == {"0": False, "1": True}
    records = control.requests(root)
    assert [(r["method"], r["path"]) for r in records] == [
        ("GET", "/da/v1/healthcheck"), ("POST", "/da/v4/async/qubo/solve")] + [
        ("DELETE", "/da/v4/async/jobs/result/job-1")] * 3
    times = [r["time"] for r in records]
    # W = time_limit_sec + 2 after the submission and after Waiting; 1 s after Running
    assert 3.0 <= times[2] - times[1] < 3.8
    assert 3.0 <= times[3] - times[2] < 3.8
    assert 1.0 <= times[4] - times[3] < 1.8
    assert (tmp_path / "request.json").read_text() == records[1]["body"]
    assert json.loads((tmp_path / "response.json").read_text())["status"] == "Deleted"
    messages = kestrum_messages(caplog)
    assert "jobid job-1 is waiting to run" in messages
    assert "jobid job-1 is running and estimated remaining time is 1 seconds" in messages
    assert TOKEN not in caplog.text


@pytest.mark.slow
def test_limit_recovery(service, gen, caplog):
    caplog.set_level(logging.WARNING, logger="kestrum")
    root, url = service
    configure(root, limit=2)
    add_jobs(root, ("running", "Running", "2026-01-01T00:00:00+00:00"),
             ("finished", "Done", "2026-01-01T00:00:05+00:00"))
    client = DA4(token=TOKEN, url=url)
    client.parameters.time_limit_sec = 1
    x = gen.scalar("Binary")
    result = client.solve(-x, delete_after_solve=False)
    assert result.status == JobStatus.Done
    records = control.requests(root)
    assert [(r["method"], r["path"]) for r in records] == [
        ("GET", "/da/v1/healthcheck"), ("POST", "/da/v4/async/qubo/solve"),
        ("GET", "/da/v1/healthcheck"), ("GET", "/da/v4/async/jobs"),
        ("DELETE", "/da/v4/async/jobs/result/finished"),
        ("POST", "/da/v4/async/qubo/solve"),  # no health check before the resubmission
        ("GET", "/da/v4/async/jobs/result/job-1"),
    ]
    assert records[5]["time"] - records[4]["time"] >= 1.0
    assert kestrum_messages(caplog) == [
        "exceed limit of number of requests at 2026-01-02T03:04:05+09:00",
        'try to delete finished result: {"job_id":"finished","job_status":"Done",'
        '"start_time":"2026-01-01T00:00:05+00:00"}',
    ]


@pytest.mark.slow
def test_limit_recovery_gives_up(service, gen):
    """At most 10 submissions, a pause of at least 1 s between them, then the service's refusal."""
    root, url = service
    configure(root, limit=1)
    add_jobs(root, ("stuck", "Done", "2026"))
    control.script(root, [{"method": "DELETE", "path": "/da/v4/async/jobs/result/stuck", "status": 404,
                           "body": {"error": {"code": 404, "message": "gone"}}}] * 10)
    client = DA4(token=TOKEN, url=url)
    with pytest.raises(RuntimeError, match="429: Too Many Requests, Exceed limit of number of requests$"):
        client.solve(gen.scalar("Binary"))
    posts = [r["time"] for r in control.requests(root) if r["method"] == "POST"]
    assert len(posts) == 10
    assert all(b - a >= 1.0 for a, b in zip(posts, posts[1:]))


@pytest.mark.slow
def test_failed_jobs_are_failed_solves(service, gen, caplog):
    """Every ending of a job that is no usable result fails that solve alone; a bad answer of
    one job does not lose the others."""
    caplog.set_level(logging.WARNING, logger="kestrum")
    root, url = service
    good = None  # the honest answer
    configure(root, outcomes=[
        {"status": "Done", "qubo_solution": {"result_status": True}},  # not deleted: logged, still a result
        {"status": "Error", "message": "boom"},
        {"status": "Canceled"},
        {"status": "Deleted", "message": "no result", "qubo_solution": {"result_status": False}},
        {"status": "Finished"},
        {"status": "Deleted", "qubo_solution": {"result_status": True, "solutions": [
            {"energy": 0.0, "configuration": {"x1": True}}]}},
        good,
    ])
    client = DA4(token=TOKEN, url=url)
    client.parameters.time_limit_sec = 1
    x = gen.array("Binary", 2)
    results = kestrum.parallel_solve([kestrum.Model(x[0] - x[1])] * 4, client, num_solves=2)
    results = [r for r in results if r is not None]
    records = [one.client_result for r in results for one in r.split]
    assert sorted(r.status.name for r in records) == ["Deleted", "Deleted", "Done"]
    assert sorted(len(r.qubo_solution.solutions) for r in records) == [0, 2, 2]  # honest jobs: two solutions
    assert sum(m.endswith("completed but not deleted for unknown reason") for m in kestrum_messages(caplog)) == 1
    errors = sorted(m.split(": RuntimeError: ", 1)[1] for m in kestrum_messages(caplog) if "RuntimeError" in m)
    assert sorted(e.split(" failed: ")[-1] if e.startswith("jobid") else e for e in errors) == sorted([
        "boom", "canceled", "no result",
        "JSON string, Finished, is not convertible to FujitsuDA4ClientJobStatusEnum",
        "invalid variable index: x1",
    ])


@pytest.mark.slow
def test_one_bad_answer_costs_only_its_own_solve(service, gen, caplog):
    """A failed submission, a count beyond 32 bits, a time a timedelta cannot show (solver time,
    or the progress time a solution takes) and more solutions than asked for: each is that
    solve's failure alone; the accepted jobs are still fetched and deleted."""
    caplog.set_level(logging.WARNING, logger="kestrum")
    root, url = service
    x = gen.array("Binary", 2)
    solution = {"energy": -1.0, "penalty_energy": 0.0, "frequency": 1, "configuration": {"0": False, "1": True}}

    def deleted(solutions=(solution,), progress=(), solve_time="12.5"):
        return {"status": "Deleted", "message": "", "qubo_solution": {
            "result_status": True, "solutions": list(solutions), "progress": list(progress),
            "timing": {"solve_time": solve_time, "total_elapsed_time": "20"}}}

    control.script(root, [{"method": "POST", "path": "/da/v4/async/qubo/solve", "body": {"job_id": ""}}])
    configure(root, outcomes=[
        None,  # the honest answer
        deleted([dict(solution, frequency=2**32)]),
        deleted(solve_time="inf"),
        deleted(progress=[{"energy": -1.0, "penalty_energy": 0.0, "time": 1e308}]),
        deleted([solution, solution]),
    ])
    client = DA4(token=TOKEN, url=url)
    client.parameters.time_limit_sec = 1
    client.parameters.num_output_solution = 1
    client.parameters.num_group = 1
    result = kestrum.solve(kestrum.Model(x[0] - x[1]), client, num_solves=6)
    assert len(result.split) == 1 and result.best.objective == -1.0
    str(result), result.execution_time, result.best.time  # everything kept can be shown
    # failures of the reading step are logged after the last solve
    errors = sorted(m for m in kestrum_messages(caplog) if ": RuntimeError: " in m)
    assert [m.split(": RuntimeError: ")[0] for m in errors] == [f"solve {i}" for i in (0, 2, 3, 4, 5)]
    assert errors[0].endswith("job_id is empty")
    assert "int cannot hold the JSON number 4294967296" in errors[1]
    assert all("not a finite duration" in m for m in errors[2:4])
    assert errors[4].endswith("the answer holds 2 solutions, more than the 1 the request asked for")
    assert [c for c in calls(root) if c[0] == "DELETE"] == [
        ("DELETE", f"/da/v4/async/jobs/result/job-{n}") for n in range(1, 6)]


@pytest.mark.slow
def test_unreachable_service_health_check(caplog):
    caplog.set_level(logging.WARNING, logger="kestrum")
    with pytest.raises(RuntimeError, match="^maximum retries exceeded: Connection failed\nurl: http://127.0.0.1:1$"):
        DA4(url="http://127.0.0.1:1/da").health_check()
    assert kestrum_messages(caplog) == [f"Connection failed, retrying after sleep 1 second ({k}/3)" for k in (1, 2, 3)]


CHILD = """
import os, sys, time, kestrum
client = kestrum.FujitsuDA4Client(token={token!r}, url={url!r})
client.parameters.time_limit_sec = {limit}
x = kestrum.VariableGenerator().scalar("Binary")
threads = len(os.listdir("/proc/self/task"))
print("ready", flush=True)
try:
    client.solve(x)
except RuntimeError as e:
    print("error", repr(str(e)), time.monotonic(), flush=True)
time.sleep(0.5)
print("threads", len(os.listdir("/proc/self/task")) - threads, flush=True)
"""


def run_child(root, url, limit, until):
    """Runs a solve in a child, sends SIGINT once `until(records)` holds; returns how it ended."""
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD.format(token=TOKEN, url=url, limit=limit)], stdout=subprocess.PIPE, text=True,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}, preexec_fn=python_sigint)
    try:
        assert child.stdout.readline().strip() == "ready"
        deadline = time.monotonic() + 20
        while not until(control.requests(root)):
            assert time.monotonic() < deadline
            time.sleep(0.05)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        words = child.stdout.readline().split()
        threads = child.stdout.readline().split()
        child.wait(timeout=10)
        return words, sent, threads
    finally:
        child.kill()
        child.stdout.close()


def test_ctrl_c_during_the_wait(own_service):
    root, url = own_service
    words, sent, threads = run_child(root, url, 60, lambda records: any(r["method"] == "POST" for r in records))
    assert words[:2] == ["error", "'KeyboardInterrupt'"] and float(words[2]) - sent < 0.5
    assert threads == ["threads", "0"]
    assert [c[0] for c in calls(root)] == ["GET", "POST"]  # nothing fetched, nothing deleted


def test_ctrl_c_during_limit_recovery(own_service):
    """Ctrl+C while a finished job is being deleted ends the recovery: nothing more is deleted
    or submitted."""
    root, url = own_service
    configure(root, limit=1)
    add_jobs(root, ("old", "Done", "2026"))
    control.script(root, [{"method": "DELETE", "path": "/da/v4/async/jobs/result/old", "delay": 30}])
    words, sent, threads = run_child(root, url, 1, lambda records: any(r["method"] == "DELETE" for r in records))
    assert words[:2] == ["error", "'KeyboardInterrupt'"] and float(words[2]) - sent < 0.5
    assert threads == ["threads", "0"]
    assert [c[0] for c in calls(root)] == ["GET", "POST", "GET", "GET", "DELETE"]


# ------------------------------------------------------------------ records in Python


def test_result_record_classes(service):
    root, url = service
    body = {
        "qubo_solution": {
            "progress": [{"energy": -1.0, "penalty_energy": 0.0, "time": 0.25}, 3.5],
            "result_status": True,
            "solutions": [{"energy": -1.0, "penalty_energy": 0.0, "frequency": 2,
                           "configuration": {"0": True, "1": False}}, {"energy": 0.0}],
            "timing": {"solve_time": "1000.5", "total_elapsed_time": "2e3"},
        },
        "status": "Running",
        "message": "m",
    }
    control.script(root, [{"method": "GET", "path": "/da/v4/async/jobs/result/j", "body": body}])
    result = DA4(token=TOKEN, url=url).get_job_result("j")
    assert result.status == JobStatus.Running and result.message == "m"
    assert str(JobStatus.Running) == "Running" and repr(JobStatus.Running) == "FujitsuDA4ClientJobStatusEnum.Running"
    assert JobStatus.Done.value == 0 and JobStatus.Deleted.value == 5 and JobStatus.Done != 0
    solutions = result.qubo_solution.solutions
    progress = result.qubo_solution.progress
    timing = result.qubo_solution.timing
    del result  # the views keep the record alive
    assert [(p.energy, p.time) for p in progress] == [(-1.0, datetime.timedelta(microseconds=250000)),
                                                     (3.5, datetime.timedelta(0))]
    assert solutions[0].configuration == {"0": True, "1": False} and solutions[0].frequency == 2
    assert solutions[1].configuration == {} and '"configuration":{}' in str(solutions[1])
    assert timing.solve_time == datetime.timedelta(seconds=1, microseconds=500)
    assert timing.total_elapsed_time == datetime.timedelta(seconds=2)
    assert json.loads(str(timing)) == {"solve_time": 1000.5, "total_elapsed_time": 2000.0}
    assert repr(progress[0]) == 'FujitsuDA4Client.Progress({"energy":-1.0,"penalty_energy":0.0,"time":0.25})'
    for record in (progress[0], solutions[0], timing):
        with pytest.raises(AttributeError):
            record.energy = 1.0
    with pytest.raises(TypeError):
        DA4.Progress()


@pytest.mark.parametrize(
    "qubo_solution, read",
    [
        ({"timing": {"solve_time": "inf"}}, lambda r: r.qubo_solution.timing.solve_time),
        ({"timing": {"solve_time": "nan"}}, lambda r: r.qubo_solution.timing.solve_time),
        ({"timing": {"solve_time": "-1e400"}}, lambda r: r.qubo_solution.timing.solve_time),
        ({"timing": {"total_elapsed_time": "1e17"}}, lambda r: r.qubo_solution.timing.total_elapsed_time),
        ({"progress": [{"time": 1e308}]}, lambda r: r.qubo_solution.progress[0].time),
        ({"progress": [{"time": -1e14}]}, lambda r: r.qubo_solution.progress[0].time),
    ],
)
def test_times_a_timedelta_cannot_show(service, qubo_solution, read):
    root, url = service
    control.script(root, [{"method": "GET", "path": "/da/v4/async/jobs/result/j",
                           "body": {"qubo_solution": qubo_solution, "status": "Done"}}])
    result = DA4(token=TOKEN, url=url).get_job_result("j")
    with pytest.raises(OverflowError):
        read(result)


def test_fake_solver_beyond_enumeration():
    """The fake's annealing finds the enumerated optimum of an 18-variable model with groups and
    an inequality (the fake must be honest for the end-to-end tests to mean anything)."""
    import numpy as np

    from tests.fakes import digital_annealer_service as fake

    rng = np.random.default_rng(1)
    n = 18
    terms = [{"c": float(rng.uniform(-1, 1)), "p": [i, j]} for i in range(n) for j in range(i + 1, n)
             if rng.random() < 0.3]
    terms += [{"c": float(rng.uniform(-1, 1)), "p": [i]} for i in range(n)]
    request = {"fujitsuDA3": {"one_way_one_hot_groups": {"numbers": [4, 4]}}, "binary_polynomial": {"terms": terms},
               "inequalities": [{"terms": [{"c": 1.0, "p": [10]}, {"c": 1.0, "p": [11]}, {"c": -1.0, "p": []}],
                                 "lambda": 1}]}
    best = fake.solve(request)["solutions"][0]
    x = ((np.arange(1 << n)[:, None] >> np.arange(n)) & 1).astype(np.float64)
    _, objective, penalty, inequalities = fake._conditions(request)
    energy, _, violation = fake._energies(x, objective, penalty, inequalities, fake._groups(request["fujitsuDA3"], n))
    assert best["penalty_energy"] == 0.0 and best["energy"] == pytest.approx(energy[violation <= 1e-10].min())
