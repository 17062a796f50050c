"""The hosted-service client: settings, parameters, text forms, request
documents, solves on the fake service, answers and their failures."""

import datetime
import itertools
import json
import logging
import pathlib
import signal
import textwrap
import urllib.request

import numpy as np
import pytest

import kestrum
import kestrum_testing as kt
from tests import hostile
from tests.fakes import control
from tests.interrupt import interrupt_during_post
from tests.threads import steps_during

TOKEN = "tw-secret-token-0123456789abcd"


@pytest.fixture
def service(shared_fake):
    """The honest fake on /api, expecting TOKEN; returns (url, client)."""
    url = shared_fake("tarnwell_service", "--base", "/api", "--token", TOKEN) + "/api"
    return url, kestrum.TarnwellClient(token=TOKEN, url=url)


def base_of(url):
    return url.rsplit("/api", 1)[0]


# ------------------------------------------------------------------ settings


def test_defaults_and_constructors():
    a = kestrum.TarnwellClient()
    b = kestrum.TarnwellClient(token="", url="", proxy=None)
    assert str(a) == str(b)
    assert a.url == "https://api.tarnwell.example"
    assert (a.token, a.proxy, a.compression) == ("", None, True)
    assert a.write_request_data is None and a.write_response_data is None
    assert isinstance(a, kestrum.KestrumClient)
    c = kestrum.TarnwellClient(token="t", url="http://h:1/p", proxy="http://proxy:3128")
    assert (c.token, c.url, c.proxy) == ("t", "http://h:1/p", "http://proxy:3128")


def test_client_base_and_type_variable():
    with pytest.raises(TypeError):
        kestrum.KestrumClient()
    assert kestrum.KestrumClient.__doc__ == "Base class of all clients in the Kestrum SDK"
    var = kestrum._KestrumClient
    assert type(var).__module__ == "typing" and var.__name__ == "_KestrumClient"
    assert var.__bound__ is kestrum.KestrumClient


def test_setting_writes():
    client = kestrum.TarnwellClient()
    with pytest.raises(ValueError, match="^url is empty$"):
        client.url = ""
    assert client.url == "https://api.tarnwell.example"
    client.proxy = "http://proxy:3128"
    assert '"proxy"' in str(client)
    client.proxy = None
    assert client.proxy is None and '"proxy"' not in str(client)
    with pytest.raises(TypeError):
        client.compression = 1
    assert client.compression is True
    client.write_request_data = "relative/request.json"
    assert client.write_request_data == pathlib.Path("relative/request.json")
    assert isinstance(client.write_request_data, pathlib.Path)
    client.write_response_data = pathlib.Path("/tmp/x")
    client.write_response_data = None
    assert client.write_response_data is None
    with pytest.raises(AttributeError):
        client.parameters = client.parameters


def test_acceptable_degrees():
    client = kestrum.TarnwellClient()
    a, b = client.acceptable_degrees, client.acceptable_degrees
    assert a is not b
    assert a.objective == b.objective
    assert a.objective[kestrum.VariableType.Binary] == kestrum.Degree.Quadratic
    assert all(d == kestrum.Degree.Zero for t, d in a.objective.items() if t != kestrum.VariableType.Binary)
    assert all(d == kestrum.Degree.Zero for d in a.equality_constraints.values())
    assert all(d == kestrum.Degree.Zero for d in a.inequality_constraints.values())


# ------------------------------------------------------------------ parameters


def test_parameters_start_unset():
    parameters = kestrum.TarnwellClient().parameters
    assert str(parameters) == '{"outputs":{}}'
    assert repr(parameters) == 'TarnwellClient.Parameters({"outputs":{}})'
    assert str(parameters.outputs) == "{}"
    assert repr(parameters.outputs) == "TarnwellClient.Parameters.Outputs({})"
    assert parameters.timeout is None and parameters.num_gpus is None and parameters.penalty_calibration is None
    for name in ("spins", "energies", "sort", "duplicate", "feasibilities", "num_outputs"):
        assert getattr(parameters.outputs, name) is None
    with pytest.raises(TypeError):
        kestrum.TarnwellClient.Parameters()
    with pytest.raises(TypeError):
        kestrum.TarnwellClient.Parameters.Outputs()


@pytest.mark.parametrize(
    "value, milliseconds",
    [
        (0, 0),
        (1500, 1500),
        (2**31 - 1, 2**31 - 1),
        (1.5, 1500),
        (datetime.timedelta(seconds=2), 2000),
        (datetime.timedelta(microseconds=1500), 1),
        (datetime.timedelta(microseconds=-500), 0),
        (datetime.timedelta(milliseconds=2**31), 2**31),
        (datetime.timedelta(microseconds=2**63 - 1), (2**63 - 1) // 1000),
        (np.int32(7), 7),
    ],
)
def test_timeout_forms(value, milliseconds):
    parameters = kestrum.TarnwellClient().parameters
    parameters.timeout = value
    assert parameters.timeout == datetime.timedelta(milliseconds=milliseconds)
    assert json.loads(str(parameters))["timeout"] == milliseconds


# The longest timedelta whose microseconds fit a signed 64-bit count.
TIMEDELTA_LIMIT = datetime.timedelta(microseconds=2**63 - 1)


@pytest.mark.parametrize(
    "value, error, message",
    [
        (-1, ValueError, "timeout must be >= 0"),
        (datetime.timedelta(seconds=-1), ValueError, "timeout must be >= 0"),
        (-0.5, ValueError, "timeout must be >= 0"),
        (datetime.timedelta.min, ValueError, "timeout must be >= 0"),
        (datetime.timedelta(microseconds=2**63), OverflowError, f"timeout is too large: at most {TIMEDELTA_LIMIT}"),
        (datetime.timedelta.max, OverflowError, f"timeout is too large: at most {TIMEDELTA_LIMIT}"),
        (2**31, TypeError, None),
        ("10", TypeError, None),
        (float("nan"), TypeError, None),
        (float("inf"), TypeError, None),
    ],
)
def test_timeout_refused(value, error, message):
    parameters = kestrum.TarnwellClient().parameters
    parameters.timeout = 5
    with pytest.raises(error) as info:
        parameters.timeout = value
    if message:
        assert str(info.value) == message
    assert parameters.timeout == datetime.timedelta(milliseconds=5)


def test_parameter_setters():
    parameters = kestrum.TarnwellClient().parameters
    with pytest.raises(ValueError, match="^num_gpus must be >= 0$"):
        parameters.num_gpus = -1
    parameters.num_gpus = 2
    parameters.outputs.num_outputs = -1
    with pytest.raises(TypeError):
        parameters.outputs.spins = 1
    parameters.outputs.spins = True
    parameters.outputs.spins = None
    assert parameters.outputs.spins is None
    parameters.timeout = None
    assert parameters.timeout is None


def test_parameter_json_order():
    parameters = kestrum.TarnwellClient().parameters
    parameters.penalty_calibration = False
    parameters.timeout = 100
    parameters.outputs.num_outputs = 3
    parameters.outputs.sort = False
    parameters.outputs.spins = True
    parameters.num_gpus = 1
    assert str(parameters) == (
        '{"outputs":{"spins":true,"sort":false,"num_outputs":3},"timeout":100,"num_gpus":1,'
        '"penalty_calibration":false}'
    )


def test_parameter_views_are_live():
    client = kestrum.TarnwellClient()
    parameters = client.parameters
    client.parameters.outputs.sort = False
    assert parameters.outputs.sort is False
    assert json.loads(str(client))["parameters"]["outputs"] == {"sort": False}
    outputs = client.parameters.outputs
    del client, parameters
    outputs.sort = True  # the view keeps its client alive
    assert outputs.sort is True


# ------------------------------------------------------------------ text forms and secrets


def test_text_forms_mask_secrets():
    client = kestrum.TarnwellClient(
        token=TOKEN, url="https://user:hunter2-long-password@host/api", proxy="http://px:proxy-secret-99@proxy:3128"
    )
    texts = [str(client), repr(client), f"{client!r}"]
    from IPython.lib.pretty import pretty

    texts.append(pretty(client))
    for text in texts:
        assert TOKEN not in text and "hunter2" not in text and "proxy-secret" not in text
    document = json.loads(str(client))
    assert document["token"] == "****" + TOKEN[-4:]
    assert document["url"] == "https://user:****word@host/api"
    assert document["proxy"] == "http://px:****t-99@proxy:3128"
    assert client.token == TOKEN  # the property itself still gives the value
    assert repr(client) == f"TarnwellClient({client})"


@pytest.mark.parametrize(
    "token, shown",
    [
        ("", ""),
        ("12345678", "****"),
        ("123456789", "****6789"),
        # characters are counted, not bytes
        ("pässwörd", "****"),
        ("€" * 10, "****€€€€"),
        ("ab\U0001d11ecdefgh€", "****fgh€"),
    ],
)
def test_token_mask_lengths(token, shown):
    client = kestrum.TarnwellClient(token=token)
    assert json.loads(str(client))["token"] == shown
    assert json.loads(repr(client)[len("TarnwellClient("):-1])["token"] == shown


def masked(secret):
    return "" if not secret else "****" if len(secret) <= 8 else "****" + secret[-4:]


@pytest.mark.parametrize(
    "url",
    [
        "https://user:hunter2/long/pass@host/api",
        "http://px:a/b@proxy:3128",
        "http://u:short/@h:1/p",
        "https://user:pässwörd-€€€€@host",
        "ab:///@e",  # no scheme: the password is "///"
        "http://u:pa/ss:word@h",  # no valid URL, still masked
    ],
)
def test_url_passwords_are_masked_as_the_parser_reads_them(url):
    from IPython.lib.pretty import pretty

    colon = url.index(":", url.index("://") + 3) if not url.startswith("ab:") else 2
    password = url[colon + 1:url.index("@")]
    if "/ss:" not in url:
        assert kt.parse_url(url)[5] == password
    client = kestrum.TarnwellClient(url=url, proxy=url)
    document = json.loads(str(client))
    assert document["url"] == document["proxy"] == url.replace(f":{password}@", f":{masked(password)}@")
    for text in (str(client), repr(client), pretty(client)):
        assert password not in text


@pytest.mark.parametrize("token", ["secret\n", "secret\r\n", "a\rb", "x\r\nX-Injected: 1"])
def test_tokens_with_line_breaks_are_refused(token):
    message = r"^token must not contain a line break \(CR or LF\)$"
    with pytest.raises(ValueError, match=message):
        kestrum.TarnwellClient(token=token)
    client = kestrum.TarnwellClient(token="good")
    with pytest.raises(ValueError, match=message):
        client.token = token
    assert client.token == "good"


@pytest.mark.parametrize(
    "setting, value, message",
    [
        ("token", "abc\0def", "token must not contain a NUL character"),
        ("url", "/a\0pi", "url must not contain a NUL character"),
        ("proxy", "http://127.0.0.1:9\0x", "proxy must not contain a NUL character"),
    ],
)
def test_texts_cut_at_a_nul_are_refused_on_every_road(service, q, setting, value, message):
    url, client = service
    setattr(client, setting, url + value if setting == "url" else value)
    for road in CALLS.values():
        with pytest.raises(ValueError, match=f"^{message}$"):
            road(client, q)
    assert control.requests(base_of(url)) == []


def test_repr_pretty():
    from IPython.lib.pretty import pretty

    client = kestrum.TarnwellClient(url="http://h")
    client.parameters.timeout = 10
    text = pretty(client)
    assert text.startswith("TarnwellClient({") and text.endswith("})")
    assert '"url": "http://h"' in text
    assert pretty(client.parameters.outputs) == "TarnwellClient.Parameters.Outputs({})"
    narrow = pretty(client.parameters, max_width=20)
    assert narrow.splitlines()[0] == "TarnwellClient.Parameters({"
    assert '    "timeout": 10' in narrow.splitlines()
    with pytest.raises(TypeError):
        client._repr_pretty_(None, 1)


# ------------------------------------------------------------------ request documents


def dry_run(tmp_path, *args, client=None):
    client = client or kestrum.TarnwellClient()
    path = tmp_path / "request.json"
    if path.exists():
        path.unlink()
    client.write_request_data = path
    assert client.solve(*args, dry_run=True) is None
    return json.loads(path.read_text())


def test_polynomial_document(tmp_path, q):
    objective = 2 * q[0] * q[1] - q[2] + 3
    client = kestrum.TarnwellClient()
    client.parameters.timeout = 50
    document = dry_run(tmp_path, objective, client=client)
    assert list(document) == ["outputs", "timeout", "polynomial"]
    assert document["polynomial"] == [[0, 1, 2.0], [2, -1.0], [3.0]]


def cubic_constraint(q, weight=1.0):
    """A left side the service cannot take (three variables in a term) with a Binary quadratic penalty."""
    c = kestrum.Constraint(q[0] * q[1] * q[2], eq=0.0, penalty=q[0] * q[1] + q[2])
    c.weight = weight
    return c


def test_constraint_entries(tmp_path, q):
    constraints = kestrum.one_hot(q[0] + q[1] + q[2])
    constraints += kestrum.clamp(q[0] + q[3], (1, 2))
    constraints += cubic_constraint(q, 3.0)
    constraints[0] *= 2.5
    objective = q[0] * q[1] - q[3]
    document = dry_run(tmp_path, objective, constraints)
    entries = document["constraints"]
    assert list(document) == ["outputs", "constraints", "polynomial"]
    assert [e["condition"]["op"] for e in entries] == ["EQ", "GE", "LE"]
    assert [e["condition"]["right"] for e in entries] == [1.0, 1.0, 2.0]
    assert [e["multiplier"] for e in entries] == [2.5, 1.0, 1.0]
    assert [list(e) for e in entries] == [["penalty", "multiplier", "condition"]] * 3
    assert entries[0]["condition"]["left"] == [[0, 1.0], [1, 1.0], [2, 1.0]]
    assert terms_of(entries[0]["penalty"]) == terms_of_poly(constraints[0].penalty / 2.5)
    # a range goes out twice, each with half of its penalty and the full weight
    assert entries[1]["penalty"] == entries[2]["penalty"]
    assert terms_of(entries[1]["penalty"]) == terms_of_poly(constraints[1].penalty / 2)
    # the cubic constraint is folded: its weighted penalty comes first, the objective's new terms after
    assert document["polynomial"] == [[0, 1, 4.0], [2, 3.0], [3, -1.0]]


def test_all_constraints_folded_still_send_the_list(tmp_path, q):
    document = dry_run(tmp_path, q[3], cubic_constraint(q))
    assert document["constraints"] == []
    assert document["polynomial"] == [[0, 1, 1.0], [2, 1.0], [3, 1.0]]


def test_integer_constraint_is_folded_by_the_driver(gen, q):
    n = gen.scalar("Integer", bounds=(0, 3))
    constraints = kestrum.ConstraintList()
    constraints += kestrum.less_equal(n + q[1], 2)
    client = kestrum.TarnwellClient()
    document = json.loads(kt.tarnwell_poly_request(client, q[0], constraints, True))
    assert document["constraints"] == []
    assert terms_of(document["polynomial"]) == terms_of_poly(constraints[0].penalty + q[0])
    with pytest.raises(ValueError, match="^the degree of the penalty polynomial is too high to solve$"):
        kt.tarnwell_poly_request(client, q[0], constraints, False)


def terms_of(array):
    return {tuple(t[:-1]): t[-1] for t in array}


def terms_of_poly(poly):
    return {tuple(key): c for key, c in poly.as_dict().items()}


def matrix_of(gen, values, first_offset=0):
    for _ in range(first_offset):
        gen.scalar("Binary")
    m = gen.matrix("Binary", len(values))
    m.quadratic = np.array(values, dtype=float)
    return m


def test_matrix_document(tmp_path, gen, caught):
    m = matrix_of(gen, [[1.0, 1.0, 0.0], [2.0, -1.0, 0.0], [0.0, 0.0, 0.5]], first_offset=2)
    m.linear = np.array([0.5, 0.0, -2.0])
    m.constant = 4.0
    document = dry_run(tmp_path, m)
    rows = document["matrix"]
    assert [len(r) for r in rows] == [5, 4, 3, 2, 1]
    assert rows[0] == [0.0] * 5 and rows[1] == [0.0] * 4
    assert rows[2] == [1.5, 3.0, 0.0]  # Q[0][1] + Q[1][0] with the checks on
    assert rows[3] == [-1.0, 0.0] and rows[4] == [-1.5]
    assert document["constant"] == 4.0
    assert [str(w.message) for w in caught] == [
        "the first variable id in the matrix is not 0, which may cause an inefficiency in the solver."
    ]
    # the driver's matrices come folded: the upper triangle alone is sent
    text = kt.tarnwell_matrix_request(kestrum.TarnwellClient(), m, kestrum.ConstraintList(), True)
    assert json.loads(text)["matrix"][2] == [1.5, 1.0, 0.0]


def test_matrix_with_native_and_folded_constraints(tmp_path, gen):
    m = matrix_of(gen, [[1.0, 0.0], [0.0, 2.0]])
    m.constant = 1.0
    x = gen.array("Binary", 3)  # ids 2, 3, 4
    constraints = kestrum.ConstraintList()
    constraints += kestrum.equal_to(x[0] + x[1], 1)  # native, reaches id 3
    folded = kestrum.Constraint(x[0] * x[1] * x[2], eq=0.0, penalty=x[0] * x[2] + 2 * x[2] - 0.5)
    constraints += folded
    document = dry_run(tmp_path, m, constraints)
    rows = document["matrix"]
    assert [len(r) for r in rows] == [5, 4, 3, 2, 1]  # grown to the largest id, 4, of the folded penalty
    assert rows[0] == [1.0, 0.0, 0.0, 0.0, 0.0] and rows[1] == [2.0, 0.0, 0.0, 0.0]
    assert rows[2] == [0.0, 0.0, 1.0] and rows[4] == [2.0]
    assert document["constant"] == 0.5
    assert [e["condition"]["op"] for e in document["constraints"]] == ["EQ"]
    # without folded terms and within its own ids the matrix goes out as it is
    document = dry_run(tmp_path, m, kestrum.equal_to(m.variable_array.sum(), 1))
    assert [len(r) for r in document["matrix"]] == [2, 1] and document["constant"] == 1.0


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda gen, q: (kestrum.Poly(3.0),), "TarnwellClient cannot treat models with no variables"),
        (lambda gen, q: (q[0] * q[1] * q[2],), "the degree of the objective polynomial is too high to solve. "
         "The binary quadratic polynomial or binary matrix is required."),
        (lambda gen, q: (gen.scalar("Ising"),), "the degree of the objective polynomial is too high to solve. "
         "The binary quadratic polynomial or binary matrix is required."),
        (lambda gen, q: (gen.matrix("Ising", 2),), "the degree of the matrix is too high to solve. "
         "A binary matrix is required."),
        (lambda gen, q: (q[0], kestrum.equal_to(kestrum.VariableGenerator().scalar("Binary"), 1)),
         "arithmetic operation between polynomials with different variable allocator is invalid"),
        (lambda gen, q: (q[0], kestrum.equal_to(q[0] * q[1] * q[2], 1)),
         "the degree of the penalty polynomial is too high to solve"),
    ],
)
def test_request_checks(tmp_path, gen, q, make, message):
    client = kestrum.TarnwellClient()
    client.write_request_data = tmp_path / "never.json"
    with pytest.raises(ValueError) as info:
        client.solve(*make(gen, q), dry_run=True)
    assert str(info.value) == message
    assert not (tmp_path / "never.json").exists()


def test_checks_off_and_trivial_edges(tmp_path, q):
    client = kestrum.TarnwellClient()
    # with the checks off a constant goes out as one term
    assert json.loads(kt.tarnwell_poly_request(client, kestrum.Poly(3.0), kestrum.ConstraintList(), True))[
        "polynomial"
    ] == [[3.0]]
    # a constant objective with a real constraint is no trivial model, and an empty objective passes
    document = dry_run(tmp_path, kestrum.Poly(3.0), kestrum.equal_to(q[0] + q[1], 1))
    assert document["polynomial"] == [[3.0]]
    document = dry_run(tmp_path, kestrum.equal_to(q[0] + q[1], 1))
    assert document["polynomial"] == []


@pytest.mark.parametrize("args", [(1,), (True,)])
def test_solve_overload_selection(q, args):
    client = kestrum.TarnwellClient()
    if args == (1,):
        with pytest.raises(TypeError):
            client.solve(q[0], 1)
    else:
        assert client.solve(q[0], True) is None  # a dry run: nothing is contacted


def test_dry_run_with_empty_path_writes_nothing(tmp_path, q, monkeypatch):
    monkeypatch.chdir(tmp_path)
    client = kestrum.TarnwellClient()
    client.write_request_data = ""
    assert client.solve(q[0], dry_run=True) is None
    assert list(tmp_path.iterdir()) == []
    client.write_request_data = tmp_path / "missing" / "request.json"
    with pytest.raises(RuntimeError, match="^Failed to write file to "):
        client.solve(q[0], dry_run=True)


# ------------------------------------------------------------------ solves on the fake


def energy(poly, bits):
    total = 0.0
    for key, c in poly.as_dict().items():
        term = c
        for v in key:
            term *= bits[v]
        total += term
    return total


def test_solve_polynomial_on_fake(service, gen, tmp_path, caplog):
    caplog.set_level(logging.DEBUG, logger="kestrum")
    url, client = service
    x = gen.array("Binary", 6)
    objective = 3 * x[0] * x[1] - 2 * x[1] * x[2] + x[3] - 4 * x[4] * x[5] + 2 * x[5] - x[0]
    client.parameters.outputs.num_outputs = 3
    client.write_request_data = tmp_path / "request.json"
    client.write_response_data = tmp_path / "response.json"
    result = client.solve(objective)
    assert isinstance(result, kestrum.TarnwellClient.Result)
    energies = sorted(energy(objective, bits) for bits in itertools.product((0, 1), repeat=6))
    assert list(result.energies) == pytest.approx(energies[:3])
    best = result.spins[0]
    assert best.dtype == np.int8 and energy(objective, best) == pytest.approx(energies[0])
    # the dumps hold exactly what went out and came back
    records = [r for r in control.requests(base_of(url)) if r["method"] == "POST"]
    assert (tmp_path / "request.json").read_text() == records[0]["body"]
    assert records[0]["gzip"] is True
    # no secret in either dump or in any log record
    for text in [(tmp_path / "request.json").read_text(), (tmp_path / "response.json").read_text(), caplog.text]:
        assert TOKEN not in text and TOKEN[-12:] not in text
    response = json.loads((tmp_path / "response.json").read_text())
    assert response["energies"] == list(result.energies)
    assert json.loads(str(result)) == {k: response[k] for k in json.loads(str(result))}


def test_solve_matrix_and_constraints_on_fake(service, gen):
    url, client = service
    client.compression = False
    m = matrix_of(gen, [[-1.0, 2.0, 0.0], [0.0, -1.0, 2.0], [0.0, 0.0, -1.0]])
    result = client.solve(m)
    assert [list(s) for s in result.spins] == [[1, 0, 1]]
    assert result.energies[0] == pytest.approx(-2.0)
    records = [r for r in control.requests(base_of(url)) if r["method"] == "POST"]
    assert records[-1]["gzip"] is False
    # a one-hot over all three makes the best feasible point a single 1
    result = client.solve(m, kestrum.one_hot(m.variable_array.sum()))
    assert sum(result.spins[0]) == 1 and list(result.feasibilities) == [True]


def test_every_request_carries_the_protocol(service, q):
    url, client = service
    client.solve(q[0] - q[1])
    records = control.requests(base_of(url))
    assert [(r["method"], r["path"]) for r in records] == [("GET", "/api/health"), ("POST", "/api/solve")]
    for record in records:
        assert record["headers"]["User-Agent"] == "TarnwellKestrum/1.3.1"
        assert record["headers"]["Authorization"] == f"Bearer {TOKEN}"
    assert records[1]["headers"]["Content-Type"] == "application/json"


def test_solve_over_tls_through_a_proxy(https_service, connect_proxy, test_ca, monkeypatch, q):
    monkeypatch.setenv("SSL_CERT_FILE", test_ca.ca_pem_path)
    url = https_service("tarnwell_service", "--token", TOKEN)
    proxy = connect_proxy("user", "proxy-password-123")
    client = kestrum.TarnwellClient(token=TOKEN, url=url, proxy=proxy.replace("://", "://user:proxy-password-123@"))
    result = client.solve(q[0] - 2 * q[1])
    assert [list(s) for s in result.spins] == [[0, 1]]
    with urllib.request.urlopen(proxy + "/_stats") as answer:
        assert json.load(answer)["tunnels"] >= 1
    for record in control.requests(url, cafile=test_ca.ca_pem_path):
        assert "Proxy-Authorization" not in record["headers"]
    client.proxy = proxy.replace("://", "://user:wrong@")
    with pytest.raises(RuntimeError, match="407"):
        client.solve(q[0])
    monkeypatch.delenv("SSL_CERT_FILE")
    client.proxy = None
    with pytest.raises(RuntimeError, match="^SSL certificate verification failed$"):
        client.solve(q[0])


def test_copies_bind_their_own_validators():
    # (source, copy, move of the copy, empty url refused on the move, moved-from copy)
    assert kt.tarnwell_copies("http://source") == ("http://source", "http://copy", "http://moved", True, "")


def test_dry_run_contacts_nothing(service, q):
    url, client = service
    assert client.solve(q[0], dry_run=True) is None
    assert control.requests(base_of(url)) == []


def test_version(service):
    url, client = service
    assert client.version == "fake-1.0"


@pytest.mark.parametrize(
    "body, expected",
    [
        ('{"version": "2.1", "status": "ok"}', "2.1"),
        ('{"status": "ok", "other": 1}', ""),
        ('{"version": "1", "version": "2"}', "2"),
    ],
)
def test_version_replies(shared_fake, body, expected):
    base = shared_fake("tarnwell_service")
    control.script(base, [{"method": "GET", "path": "/health", "status": 200, "body": body}])
    assert kestrum.TarnwellClient(url=base).version == expected


@pytest.mark.parametrize("body", ['{"version": 2}', '["version"]', "not json", '{"status": 1}'])
def test_version_bad_replies(shared_fake, body):
    base = shared_fake("tarnwell_service")
    control.script(base, [{"method": "GET", "path": "/health", "status": 200, "body": body}])
    with pytest.raises(RuntimeError) as info:
        kestrum.TarnwellClient(url=base).version
    assert str(info.value) == f"Failed to parse JSON response: {body}"


def test_refusals(service, q):
    url, client = service
    client.token = "wrong"
    # the health check refuses first, with the raw body; the solve's own refusal reads its "error"
    with pytest.raises(RuntimeError, match='^401: Unauthorized, {"error": "invalid token"}$'):
        client.solve(q[0])
    client.token = TOKEN
    control.script(base_of(url), [{"method": "POST", "path": "/api/solve", "status": 401, "body": '{"error": "expired"}'}])
    with pytest.raises(RuntimeError, match="^401: Unauthorized, expired$"):
        client.solve(q[0])


def test_failing_health_check_sends_no_solve(shared_fake, q):
    base = shared_fake("tarnwell_service")
    control.script(base, [{"method": "GET", "path": "/health", "status": 503, "body": "down"}])
    with pytest.raises(RuntimeError, match="^503: Service Unavailable, down$"):
        kestrum.TarnwellClient(url=base).solve(q[0])
    assert [r["method"] for r in control.requests(base)] == ["GET"]


def test_answer_message_is_logged(shared_fake, q, caplog):
    base = shared_fake("tarnwell_service")
    control.script(base, [{"method": "POST", "path": "/solve", "status": 200, "body": '{"message": "slow down"}'}])
    with caplog.at_level(logging.WARNING, logger="kestrum"):
        result = kestrum.TarnwellClient(url=base).solve(q[0])
    assert result.message == "slow down"
    assert [r.getMessage() for r in caplog.records if r.name == "kestrum"] == ["slow down"]


CALLS = {
    "solve": lambda client, q: client.solve(q[0]),
    "version": lambda client, q: client.version,
    "kestrum.solve": lambda client, q: kestrum.solve(q[0], client),
}

LATIN1_PAGE = "<h1>Passerelle indisponible, réessayez à midi</h1>"
SHOWN_PAGE = LATIN1_PAGE.encode("latin-1").decode("utf-8", "replace")


@pytest.mark.parametrize(
    "call, method, path, status, message",
    [
        ("solve", "POST", "/solve", 502, f"502: Bad Gateway\n{SHOWN_PAGE}"),
        ("solve", "POST", "/solve", 200, f"Failed to parse JSON response: {SHOWN_PAGE}"),
        ("kestrum.solve", "POST", "/solve", 502, f"502: Bad Gateway\n{SHOWN_PAGE}"),
        ("kestrum.solve", "POST", "/solve", 200, f"Failed to parse JSON response: {SHOWN_PAGE}"),
        ("version", "GET", "/health", 502, f"502: Bad Gateway, {SHOWN_PAGE}"),
        ("version", "GET", "/health", 200, f"Failed to parse JSON response: {SHOWN_PAGE}"),
    ],
)
def test_answers_not_in_utf8(shared_fake, q, call, method, path, status, message):
    base = shared_fake("tarnwell_service")
    control.script(base, [{"method": method, "path": path, "status": status, "body": LATIN1_PAGE,
                           "encoding": "latin-1"}])
    with pytest.raises(RuntimeError) as info:
        CALLS[call](kestrum.TarnwellClient(url=base), q)
    assert str(info.value) == message


@pytest.mark.parametrize("call", CALLS)
def test_other_threads_run_during_a_request(fake_service, q, call):
    base = fake_service("tarnwell_service")
    control.script(base, [{"method": "GET", "path": "/health", "status": 200, "delay": 0.4,
                           "body": '{"version": "2.1", "status": "ok"}'}])
    result, steps = steps_during(lambda: CALLS[call](kestrum.TarnwellClient(url=base), q))
    assert steps > 100
    if call == "version":
        assert result == "2.1"
    elif call == "solve":
        assert len(result.spins) == 1
    else:
        assert result.best.objective == 0


HOSTILE = [
    "not json",
    "",
    '{"spins": [[0, 1]',
    '{"spins": 3}',
    '{"spins": [3]}',
    '{"spins": [[300]]}',
    '{"spins": [[0.5e300]]}',
    '{"energies": true}',
    '{"energies": 100000000000}',
    '{"feasibilities": [1, 0]}',
    '{"execution_time": 5}',
    '{"execution_time": {"time_stamps": 3}}',
    '{"execution_parameters": {"timeout": 1e300}}',
    '{"execution_parameters": {"num_gpus": 4294967296}}',
    '{"execution_time": {"time_stamps": [1' + "0" * 400 + "]}}",  # an integer beyond a double
    '{"message": null}',
    "[" * 100000,
    '{"spins": [[' + "0," * 100000 + "]]}",
]


@pytest.mark.parametrize("body", HOSTILE, ids=range(len(HOSTILE)))
def test_hostile_answers(shared_fake, q, body):
    base = shared_fake("tarnwell_service")
    control.script(base, [{"method": "POST", "path": "/solve", "status": 200, "body": body}])
    with pytest.raises(RuntimeError) as info:
        kestrum.TarnwellClient(url=base).solve(q[0])
    assert str(info.value) == f"Failed to parse JSON response: {body}"


TIME_ERROR = "the answer's time is not a finite duration within the range of datetime.timedelta"


@pytest.mark.parametrize(
    "times, read",
    [
        ({"time_stamps": [2**63]}, lambda t: t.time_stamps),
        ({"time_stamps": [2**64 + 1]}, lambda t: t.time_stamps),
        ({"time_stamps": [-(2**63) - 1]}, lambda t: t.time_stamps),
        ({"annealing_time": 1e17}, lambda t: t.annealing_time),
    ],
)
def test_answer_time_beyond_a_timedelta_is_a_bad_answer(shared_fake, q, caplog, times, read):
    from IPython.lib.pretty import pretty

    base = shared_fake("tarnwell_service")
    client = kestrum.TarnwellClient(url=base)
    bad = {"method": "POST", "path": "/solve", "status": 200,
           "body": json.dumps({"spins": [[1, 0]], "execution_time": times})}
    control.script(base, [bad, bad])
    objective = q[0] * q[1] - q[0]
    with pytest.raises(RuntimeError, match=f"^{TIME_ERROR}$"):
        kestrum.solve(objective, client)
    with caplog.at_level(logging.ERROR, logger="kestrum"):
        result = kestrum.solve(objective, client, num_solves=2)  # the second answer is the honest one
    assert [r.getMessage() for r in caplog.records][0] == f"solve 0: RuntimeError: {TIME_ERROR}"
    assert result.num_solves == 1 and result.best.objective == -1
    assert isinstance(result.execution_time, datetime.timedelta) and isinstance(result.best.time, datetime.timedelta)
    assert str(result) and pretty(result)
    control.script(base, [bad])
    record = client.solve(objective)
    with pytest.raises(OverflowError):
        read(record.execution_time)


@pytest.mark.parametrize("outputs", [{"spins": [[1, 0], [0, 0]]}, {"energies": [-1.0, 0.0]},
                                     {"feasibilities": [True, True]}])
def test_more_outputs_than_asked_is_a_bad_answer(shared_fake, q, caplog, outputs):
    base = shared_fake("tarnwell_service")
    client = kestrum.TarnwellClient(url=base)
    client.parameters.outputs.num_outputs = 1
    bad = {"method": "POST", "path": "/solve", "status": 200, "body": json.dumps({"spins": [[1, 0]], **outputs})}
    control.script(base, [bad, bad])
    message = "the answer holds 2 outputs, more than the 1 the request asked for"
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        client.solve(q[0] * q[1] - q[0])
    with caplog.at_level(logging.ERROR, logger="kestrum"):
        result = kestrum.solve(q[0] * q[1] - q[0], client, num_solves=2)
    assert [r.getMessage() for r in caplog.records][0] == f"solve 0: RuntimeError: {message}"
    assert result.num_solves == 1 and result.best.objective == -1
    client.parameters.outputs.num_outputs = 2
    control.script(base, [bad])
    assert len(client.solve(q[0] * q[1] - q[0]).spins) == len(outputs.get("spins", [[1, 0]]))


@hostile.unsanitized
def test_a_long_answer_costs_a_few_times_its_text(fake_service):
    # 300,000 outputs of 16 spins (19 MB): the parse of the whole answer at once took 12.9 times the text.
    data = hostile.many_outputs(300_000, 16)
    grown = hostile.memory_of_reading(fake_service("echo_service"), "TarnwellClient", b'{"version": "2.0"}', data, 16)
    assert grown < 6 * len(data)


# ------------------------------------------------------------------ result records


ANSWER = {
    "execution_time": {"annealing_time": 12, "queue_time": 1.0005, "cpu_time": 0.0, "time_stamps": [1.5, 2.5, 3.5]},
    "energies": [-1.0, 0.0, 2.0],
    "spins": [[1, 0, 1], [0, 0], [1]],
    "feasibilities": [True, False, True],
    "execution_parameters": {
        "num_gpus": 2,
        "timeout": 90061001,
        "num_iterations": 7,
        "penalty_calibration": True,
        "penalty_multipliers": [1.0, 0.5],
        "version": "v9",
        "extra": "ignored",
    },
    "message": "",
    "status": "ignored",
}


@pytest.fixture
def answer(shared_fake, q):
    base = shared_fake("tarnwell_service")
    control.script(base, [{"method": "POST", "path": "/solve", "status": 200, "body": json.dumps(ANSWER)}])
    return kestrum.TarnwellClient(url=base).solve(q[0])


def test_result_record(answer):
    time_ = answer.execution_time
    assert time_.annealing_time == datetime.timedelta(milliseconds=12)
    assert time_.queue_time == datetime.timedelta(microseconds=1000)
    assert time_.time_stamps == [datetime.timedelta(microseconds=x) for x in (1500, 2500, 3500)]
    parameters = answer.execution_parameters
    assert (parameters.num_gpus, parameters.num_iterations, parameters.penalty_calibration) == (2, 7, True)
    assert parameters.timeout == datetime.timedelta(days=1, hours=1, minutes=1, seconds=1, milliseconds=1)
    assert parameters.version == "v9"
    assert list(parameters.penalty_multipliers) == [1.0, 0.5]
    assert [list(s) for s in answer.spins] == [[1, 0, 1], [0, 0], [1]]
    assert answer.feasibilities.dtype == np.bool_ and list(answer.feasibilities) == [True, False, True]
    for array in [answer.energies, answer.feasibilities, parameters.penalty_multipliers, *answer.spins]:
        with pytest.raises(ValueError, match="read-only"):
            array[0] = 0
    text = json.loads(str(answer))
    assert list(text) == ["execution_time", "energies", "spins", "feasibilities", "execution_parameters", "message"]
    assert list(text["execution_parameters"]) == [
        "num_gpus", "timeout", "num_iterations", "penalty_calibration", "penalty_multipliers", "version"
    ]
    assert repr(time_).startswith("TarnwellClient.Result.ExecutionTime({")
    with pytest.raises(TypeError):
        kestrum.TarnwellClient.Result()


def test_result_views_keep_the_record_alive(answer):
    time_, energies, spins = answer.execution_time, answer.energies, answer.spins
    del answer
    import gc

    gc.collect()
    assert time_.time_stamps[-1] == datetime.timedelta(microseconds=3500)
    assert list(energies) == [-1.0, 0.0, 2.0] and list(spins[2]) == [1]


def test_empty_answer(shared_fake, q):
    base = shared_fake("tarnwell_service")
    control.script(base, [{"method": "POST", "path": "/solve", "status": 200, "body": "{}"}])
    result = kestrum.TarnwellClient(url=base).solve(q[0])
    assert len(result.energies) == 0 and result.spins == [] and result.message == ""
    assert result.execution_parameters.timeout == datetime.timedelta(0)
    assert json.loads(str(result))["execution_time"] == {
        "annealing_time": 0.0, "queue_time": 0.0, "cpu_time": 0.0, "time_stamps": []
    }


def test_value_lists():
    body = json.dumps({"spins": [[1, 0, 1], [0], []]})
    nan = float("nan")
    lists = kt.tarnwell_value_lists(body, 4)
    assert np.array_equal(lists, [[1, 0, 1, nan], [0, nan, nan, nan], [nan] * 4], equal_nan=True)
    assert kt.tarnwell_value_lists("{}", 4) == []
    with pytest.raises(RuntimeError) as info:
        kt.tarnwell_value_lists(json.dumps({"spins": [[0] * 5]}), 4)
    assert str(info.value) == "the length of spin array in response too large; expected length is <=4, actual 5"


@pytest.mark.parametrize(
    "stamps, count, sort, times",
    [
        ([1, 2, 3], 3, True, [3, 2, 1]),
        ([1, 2, 3], 3, False, [1, 2, 3]),
        ([1, 2, 3, 4, 5], 2, False, [4, 5]),
        ([1, 2, 3, 4, 5], 2, True, [5, 4]),
        ([7], 3, True, [7, 0, 0]),  # fewer time stamps than solutions: the rest get 0
        ([7, 8], 3, False, [7, 8, 0]),
        ([], 2, True, [0, 0]),
    ],
)
def test_solution_times(stamps, count, sort, times):
    body = json.dumps({"spins": [[0]] * count, "execution_time": {"time_stamps": stamps}})
    assert kt.tarnwell_solution_times(body, sort) == times


# ------------------------------------------------------------------ Ctrl+C


def test_ctrl_c_during_version(fake_service):
    base = fake_service("tarnwell_service")
    control.script(base, [{"method": "GET", "path": "/health", "status": 200, "body": "{}", "delay": 30}])
    script = textwrap.dedent(
        f"""
        import time, kestrum
        client = kestrum.TarnwellClient(url={base!r})
        print("ready", flush=True)
        try:
            client.version
        except RuntimeError as e:
            print("error", repr(str(e)), time.monotonic(), flush=True)
        """
    )
    child = interrupt_during_post(base, script, method="GET")
    try:
        assert child.wait(timeout=10) == 0
    finally:
        child.kill()
        child.stdout.close()


def test_ctrl_c_during_solve(fake_service):
    base = fake_service("tarnwell_service")
    control.script(base, [{"method": "POST", "path": "/solve", "status": 200, "body": "{}", "delay": 30}])
    script = textwrap.dedent(
        f"""
        import sys, time, kestrum
        gen = kestrum.VariableGenerator()
        client = kestrum.TarnwellClient(url={base!r})
        print("ready", flush=True)
        try:
            client.solve(gen.scalar("Binary"))
        except RuntimeError as e:
            print("error", repr(str(e)), time.monotonic(), flush=True)
        try:
            print("waiting", flush=True)
            time.sleep(30)
        except KeyboardInterrupt:
            print("python", flush=True)
        """
    )
    child = interrupt_during_post(base, script)
    try:
        # Sent once the child is inside the guarded wait, never while it still prints.
        assert child.stdout.readline().strip() == "waiting"
        child.send_signal(signal.SIGINT)  # Python's own handler is back
        assert child.stdout.readline().strip() == "python"
        assert child.wait(timeout=10) == 0
    finally:
        child.kill()
        child.stdout.close()
