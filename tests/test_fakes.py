"""Self-tests of the fake services the transport and client tests rely on."""

import base64
import gzip
import http.client
import itertools
import json
import ssl
import subprocess
import sys
import threading
import time
from urllib.parse import urlsplit

import pytest

from tests.fakes import control

AGENT = "TarnwellKestrum/1.3.1"


def call(url, method, path, body=None, headers=None, cafile=None, timeout=30):
    """(status, headers, body) of one request; `body` may be a dict (JSON)."""
    parts = urlsplit(url)
    if parts.scheme == "https":
        connection = http.client.HTTPSConnection(
            parts.hostname, parts.port, timeout=timeout, context=ssl.create_default_context(cafile=cafile)
        )
    else:
        connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=timeout)
    if isinstance(body, dict):
        body = json.dumps(body).encode()
    sent = {"User-Agent": AGENT, "Content-Type": "application/json", **(headers or {})}
    try:
        connection.request(method, parts.path + path, body=body, headers={k: v for k, v in sent.items() if v is not None})
        response = connection.getresponse()
        return response.status, response.headers, response.read()
    finally:
        connection.close()


def solve(url, request, **kwargs):
    status, _, body = call(url, "POST", "/solve", request, **kwargs)
    assert status == 200, body
    return json.loads(body)


def energies_by_enumeration(terms, size, constraints):
    """{assignment tuple: (energy, feasible)} by plain enumeration."""
    ops = {
        "EQ": lambda a, b: abs(a - b) <= 1e-10,
        "LE": lambda a, b: a <= b + 1e-10,
        "GE": lambda a, b: a + 1e-10 >= b,
        "LT": lambda a, b: a + 1e-10 < b,
        "GT": lambda a, b: a > b + 1e-10,
    }

    def value(poly, x):
        return sum(t[-1] * all(x[i] for i in t[:-1]) for t in poly)

    table = {}
    for bits in itertools.product((0, 1), repeat=size):
        x = bits[::-1]  # x_0 varies fastest
        energy = value(terms, x) + sum(c["multiplier"] * value(c["penalty"], x) for c in constraints)
        feasible = all(ops[c["condition"]["op"]](value(c["condition"]["left"], x), c["condition"]["right"]) for c in constraints)
        table[x] = (energy, feasible)
    return table


CONSTRAINTS = [
    # x0 + x1 + x2 == 1, one-hot penalty (x0 + x1 + x2 - 1)^2 in Binary form
    {
        "penalty": [[0, 1, 2.0], [0, 2, 2.0], [1, 2, 2.0], [0, -1.0], [1, -1.0], [2, -1.0], [1.0]],
        "multiplier": 3.0,
        "condition": {"left": [[0, 1.0], [1, 1.0], [2, 1.0]], "op": "EQ", "right": 1.0},
    },
    {"penalty": [[2, 3, 1.0]], "multiplier": 0.5, "condition": {"left": [[2, 3, 1.0]], "op": "LT", "right": 1.0}},
]


@pytest.mark.parametrize("sort", [True, False])
def test_honest_solve_matches_enumeration(fake_service, sort):
    url = fake_service("tarnwell_service", "--base", "/api", "--token", "secret") + "/api"
    objective = [[0, 1, -1.5], [2, 3, 2.0], [3, -1.0], [1, 1, 0.25], [4.0]]
    request = {
        "outputs": {"num_outputs": 5, "sort": sort},
        "num_gpus": 2,
        "constraints": CONSTRAINTS,
        "polynomial": objective,
    }
    result = solve(url, request, headers={"Authorization": "Bearer secret"})

    table = energies_by_enumeration(objective, 4, CONSTRAINTS)
    best = sorted(table, key=lambda x: (round(table[x][0], 9), sum(v << i for i, v in enumerate(x))))[:5]
    if not sort:
        best.reverse()
    assert [tuple(s) for s in result["spins"]] == best
    assert result["energies"] == pytest.approx([table[x][0] for x in best])
    assert result["feasibilities"] == [table[x][1] for x in best]
    # Measured: every assignment is found when the enumeration ends, within the request.
    times = result["execution_time"]
    assert len(set(times["time_stamps"])) == 1 and 0.0 <= times["time_stamps"][0] <= times["cpu_time"]
    assert result["execution_parameters"] == {
        "num_gpus": 2,
        "timeout": 10000,
        "num_iterations": 100,
        "penalty_calibration": False,
        "penalty_multipliers": [3.0, 0.5],
        "version": "fake-1.0",
    }


def test_matrix_form_and_constant_model(fake_service):
    url = fake_service("tarnwell_service")
    # E = 1 + x0 - 3 x0 x1 + 2 x1 - 2 x2 + x1 x2
    result = solve(url, {"outputs": {"num_outputs": 2}, "matrix": [[1, -3, 0], [2, 1], [-2]], "constant": 1.0})
    assert result["spins"] == [[0, 0, 1], [1, 0, 1]]
    assert result["energies"] == [-1.0, 0.0]

    result = solve(url, {"polynomial": [[2.5]]})
    assert result["spins"] == [[]]
    assert result["energies"] == [2.5]


# method, path, body, headers, status, error (the stand-in refuses alike: tests/test_standin.py)
REQUEST_CHECKS = [
    ("GET", "/health", None, {}, 200, None),
    ("GET", "/health", None, {"User-Agent": "curl/8"}, 400, "bad user agent"),
    ("GET", "/health", None, {"Authorization": None}, 401, "invalid token"),
    ("POST", "/solve", {"polynomial": []}, {"Authorization": "Bearer other"}, 401, "invalid token"),
    ("POST", "/solve", {"polynomial": []}, {"Content-Type": "text/plain"}, 415, "unsupported content type"),
    ("POST", "/solve", b"\x1f\x8b garbage", {"Content-Encoding": "gzip"}, 400, "bad gzip"),
    ("POST", "/solve", b"[1, 2]", {}, 400, "invalid json"),
    ("POST", "/solve", b"{\"polynomial\": ", {}, 400, "invalid json"),
    ("POST", "/solve", {"polynomial": [], "matrix": []}, {}, 400, "invalid request"),
    ("POST", "/solve", {"polynomial": [[-1, 1.0]]}, {}, 400, "invalid request"),
    ("POST", "/solve", {"polynomial": [[0, True]]}, {}, 400, "invalid request"),
    ("POST", "/solve", {"polynomial": [], "outputs": []}, {}, 400, "invalid request"),
    ("POST", "/solve", {"polynomial": [], "constraints": [{"penalty": [], "multiplier": 1.0,
                                                           "condition": {"left": [], "op": "NE", "right": 0}}]},
     {}, 400, "invalid request"),
    ("POST", "/solve", {"polynomial": [[4096, 1.0]]}, {}, 400, "too many variables"),
    ("POST", "/solve", {"matrix": [[]] * 4097}, {}, 400, "too many variables"),
    ("POST", "/solve", {"polynomial": [[0, 1.0]], "timeout": -1}, {}, 400, "invalid request"),
    ("POST", "/solve", {"polynomial": [[0, 1.0]], "timeout": 1.5}, {}, 400, "invalid request"),
    ("POST", "/solve", {"polynomial": [[0, 1.0]], "outputs": {"num_outputs": True}}, {}, 400, "invalid request"),
    # Beyond enumeration the sampler takes quadratic terms only; x*x*y is quadratic.
    ("POST", "/solve", {"polynomial": [[0, 1, 2, 1.0], [16, 1.0]]}, {}, 400, "degree too high"),
    ("POST", "/solve", {"polynomial": [[0, 1, 2, 1.0], [15, 1.0]]}, {}, 200, None),
    ("POST", "/solve", {"polynomial": [[0, 0, 1, 1.0], [16, 1.0]]}, {}, 200, None),
]


@pytest.mark.parametrize("method, path, body, headers, status, error", REQUEST_CHECKS)
def test_request_checks(fake_service, method, path, body, headers, status, error):
    url = fake_service("tarnwell_service", "--token", "T")
    got, _, answer = call(url, method, path, body, {"Authorization": "Bearer T", **headers})
    assert got == status
    if error is not None:
        assert json.loads(answer) == {"error": error}


def test_script_then_honest_and_records(fake_service):
    url = fake_service("tarnwell_service")
    control.script(url, [
        {"method": "POST", "path": "/solve", "status": 429, "body": "slow down", "headers": {"Retry-After": "1"}},
        {"method": "GET", "path": "/health", "delay": 0.6, "body": "{}"},
    ])
    status, headers, body = call(url, "POST", "/solve", {"polynomial": [[0, -1.0]]})
    assert (status, headers["Retry-After"], body) == (429, "1", b"slow down")
    assert solve(url, {"polynomial": [[0, -1.0]]})["spins"] == [[1]]

    # The delayed health check is still in flight when the gzip solve arrives.
    slow = threading.Thread(target=call, args=(url, "GET", "/health"))
    slow.start()
    time.sleep(0.3)
    assert control.requests(url)[-1]["path"] == "/health"  # answers during the delay
    packed = gzip.compress(b'{"polynomial": [[0, 1.0]]}')
    assert solve(url, packed, headers={"Content-Encoding": "gzip"})["spins"] == [[0]]
    slow.join()

    records = control.requests(url)
    assert [(r["method"], r["path"], r["in_flight"], r["gzip"]) for r in records] == [
        ("POST", "/solve", 1, False),
        ("POST", "/solve", 1, False),
        ("GET", "/health", 1, False),
        ("POST", "/solve", 2, True),
    ]
    assert records[3]["body"] == '{"polynomial": [[0, 1.0]]}'
    assert records[3]["headers"]["content-encoding"] == "gzip"
    assert records[0]["time"] <= records[1]["time"] <= records[2]["time"] < records[3]["time"]

    control.reset(url)
    assert control.requests(url) == []


def test_scripted_faults(fake_service):
    url = fake_service("tarnwell_service")
    parts = urlsplit(url)
    control.script(url, [
        {"method": "GET", "path": "/a", "close": True},
        {"method": "GET", "path": "/b", "huge_length": True},
        {"method": "GET", "path": "/c", "endless": True},
        {"method": "GET", "path": "/d", "status": 307, "redirect": "/health"},
    ])
    with pytest.raises(http.client.RemoteDisconnected):
        call(url, "GET", "/a")
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=10)
    connection.request("GET", "/b")
    response = connection.getresponse()
    assert response.headers["Content-Length"] == str(10**15)
    assert response.read(100) == b'{"energies": ['
    assert response.read(100) == b""
    connection.close()

    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=10)
    connection.request("GET", "/c")
    response = connection.getresponse()
    assert response.status == 200 and response.headers["Transfer-Encoding"] == "chunked"
    assert len(response.read(1 << 20)) == 1 << 20
    connection.close()

    status, headers, _ = call(url, "GET", "/d")
    assert (status, headers["Location"]) == (307, "/health")


def test_terminate_during_delay():
    process = subprocess.Popen([sys.executable, "-m", "tests.fakes.tarnwell_service"], stdout=subprocess.PIPE, text=True)
    try:
        url = f"http://127.0.0.1:{int(process.stdout.readline().split()[1])}"
        control.script(url, [{"method": "GET", "path": "/health", "delay": 60}])
        def waiting():
            with pytest.raises(OSError):
                call(url, "GET", "/health", timeout=90)

        threading.Thread(target=waiting, daemon=True).start()
        time.sleep(0.3)
        process.terminate()
        assert process.wait(timeout=5) == 0
    finally:
        process.kill()
        process.wait()
        process.stdout.close()


def test_https_with_the_test_ca(https_service, test_ca):
    url = https_service("tarnwell_service", "--base", "/api")
    assert url.startswith("https://localhost:")
    assert call(url + "/api", "GET", "/health", cafile=test_ca.ca_pem_path)[0] == 200
    control.script(url, [{"method": "GET", "path": "/api/health", "status": 503}], cafile=test_ca.ca_pem_path)
    assert call(url + "/api", "GET", "/health", cafile=test_ca.ca_pem_path)[0] == 503
    with pytest.raises(ssl.SSLCertVerificationError):
        call(url + "/api", "GET", "/health")  # the system store does not know the test CA


def test_proxy_tunnels_forwards_and_refuses(fake_service, https_service, connect_proxy, test_ca):
    plain = fake_service("tarnwell_service")
    secure = https_service()
    proxy = urlsplit(connect_proxy("user", "pa:ss"))
    auth = {"Proxy-Authorization": "Basic " + base64.b64encode(b"user:pa:ss").decode()}

    tunnel = http.client.HTTPSConnection(proxy.hostname, proxy.port, timeout=10, context=ssl.create_default_context(cafile=test_ca.ca_pem_path))
    tunnel.set_tunnel("localhost", urlsplit(secure).port, headers=auth)
    tunnel.request("GET", "/health", headers={"User-Agent": AGENT})
    assert tunnel.getresponse().status == 200
    tunnel.close()

    assert call(proxy.geturl(), "POST", plain + "/solve", {"polynomial": [[0, -1.0]]}, auth)[0] == 200
    status, headers, _ = call(proxy.geturl(), "GET", plain + "/health")
    assert (status, headers["Proxy-Authenticate"]) == (407, 'Basic realm="fake"')

    refused = http.client.HTTPConnection(proxy.hostname, proxy.port, timeout=10)
    refused.set_tunnel("localhost", urlsplit(secure).port)
    with pytest.raises(OSError, match="407"):
        refused.connect()
    refused.close()

    stats = json.loads(call(proxy.geturl(), "GET", "/_stats")[2])
    assert stats == {"tunnels": 1, "forwarded": 1, "refused": 2}
    assert [r["path"] for r in control.requests(plain)] == ["/solve"]
