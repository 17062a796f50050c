"""The Hitachi annealing client: settings, parameters, text forms, the Kings
lattice, request documents, exchanges and solves on the fake service, answers
and their failures."""

import datetime
import itertools
import json
import logging
import os
import subprocess
import sys
import textwrap
import threading
import time

import networkx as nx
import numpy as np
import pytest

import kestrum
from tests.fakes import control
from tests.interrupt import check_ctrl_c_during_solve

TOKEN = "hitachi-secret-token-0123456789"


@pytest.fixture
def service(shared_fake):
    """The honest fake on /api/v2, expecting TOKEN; returns (base, client)."""
    base = shared_fake("hitachi_service", "--base", "/api/v2", "--token", TOKEN)
    return base, kestrum.HitachiClient(token=TOKEN, url=base + "/api/v2")


def request_of(client, tmp_path, poly):
    client.write_request_data = tmp_path / "request.json"
    assert client.solve(poly, dry_run=True) is None
    return json.loads((tmp_path / "request.json").read_text())


def members(text):
    return [k for k, _ in json.loads(text, object_pairs_hook=lambda pairs: pairs)]


# ------------------------------------------------------------------ settings


def test_defaults_and_text_forms():
    a = kestrum.HitachiClient()
    b = kestrum.HitachiClient(token="", url="", proxy=None)
    text = '{"token":"","url":"https://annealing-cloud.com/api/v2","parameters":{"outputs":{},"parameters":{},"type":4}}'
    assert str(a) == str(b) == text
    assert repr(a) == f"HitachiClient({text})"
    assert (a.token, a.proxy, a.write_request_data, a.write_response_data) == ("", None, None, None)
    assert a.url.endswith("/api/v2") and a.version == "v2"
    assert isinstance(a, kestrum.KestrumClient)


def test_setting_writes(tmp_path):
    client = kestrum.HitachiClient(token="t", url="http://h:1/p", proxy="http://proxy:1")
    with pytest.raises(ValueError, match="^url is empty$"):
        client.url = ""
    assert client.url == "http://h:1/p"
    client.token = ""
    client.write_response_data = tmp_path / "a"
    client.write_request_data = str(tmp_path / "b")
    assert members(str(client)) == ["token", "url", "proxy", "write_request_data", "write_response_data", "parameters"]
    client.proxy = client.write_request_data = client.write_response_data = None
    assert members(str(client)) == ["token", "url", "parameters"]
    with pytest.raises(TypeError):
        client.token = None
    with pytest.raises(AttributeError):
        client.parameters = client.parameters


def test_token_is_masked_in_text_forms():
    client = kestrum.HitachiClient(token=TOKEN)
    assert TOKEN not in str(client) and TOKEN not in repr(client)
    assert json.loads(str(client))["token"] == "****" + TOKEN[-4:]
    assert client.token == TOKEN


def test_acceptable_degrees():
    a = kestrum.HitachiClient().acceptable_degrees
    assert a is not kestrum.HitachiClient().acceptable_degrees
    assert a.objective[kestrum.VariableType.Ising] == kestrum.Degree.Quadratic
    assert all(d == kestrum.Degree.Zero for t, d in a.objective.items() if t != kestrum.VariableType.Ising)
    assert all(d == kestrum.Degree.Zero for d in a.equality_constraints.values())
    assert all(d == kestrum.Degree.Zero for d in a.inequality_constraints.values())


# ------------------------------------------------------------------ parameters


def test_parameters_text_and_type():
    parameters = kestrum.HitachiClient().parameters
    assert str(parameters) == '{"outputs":{},"parameters":{},"type":4}'
    assert repr(parameters.outputs) == "HitachiClient.Parameters.Outputs({})"
    assert repr(parameters.parameters) == "HitachiClient.Parameters.Parameters({})"
    for bad in (2, 6):
        with pytest.raises(ValueError, match=f"^type {bad} is not supported.$"):
            parameters.type = bad
    assert parameters.type == 4
    parameters.type = 5
    assert json.loads(str(parameters))["type"] == 5
    for cls in (kestrum.HitachiClient.Parameters, kestrum.HitachiClient.Parameters.Outputs,
                kestrum.HitachiClient.Parameters.TemperatureParameters, kestrum.HitachiClient.Result):
        with pytest.raises(TypeError):
            cls()


def test_parameter_fields():
    parameters = kestrum.HitachiClient().parameters
    outputs, temperature = parameters.outputs, parameters.parameters
    outputs.averaged_energy = False
    outputs.num_outputs = 0
    outputs.energies = True
    parameters.num_executions = 0
    temperature.temperature_initial = 1
    temperature.temperature_num_steps = -3
    assert str(outputs) == '{"energies":true,"num_outputs":0,"averaged_energy":false}'
    assert str(temperature) == '{"temperature_num_steps":-3,"temperature_initial":1.0}'
    assert members(str(parameters)) == ["outputs", "parameters", "type", "num_executions"]
    parameters.num_executions = outputs.num_outputs = None
    assert "num_executions" not in str(parameters) and "num_outputs" not in str(outputs)
    for obj, name, value in [(temperature, "temperature_num_steps", 1.5), (outputs, "energies", 1),
                             (outputs, "num_outputs", 2**31), (parameters, "num_executions", "1")]:
        with pytest.raises(TypeError):
            setattr(obj, name, value)


def test_nested_parameters_keep_their_client():
    client = kestrum.HitachiClient()
    outputs = client.parameters.outputs
    outputs.spins = True
    assert json.loads(str(client))["parameters"]["outputs"] == {"spins": True}
    del client
    assert outputs.spins is True


# ------------------------------------------------------------------ lattice


@pytest.mark.parametrize("kind, side", [(4, 512), (5, 384)])
def test_lattice_is_the_strong_product_of_two_paths(kind, side):
    client = kestrum.HitachiClient()
    client.parameters.type = kind
    graph = client.graph
    assert (graph.type, graph.shape) == ("Kings", [side, side])
    assert graph.nodes == list(range(side * side))
    oracle = nx.strong_product(nx.path_graph(side), nx.path_graph(side))
    pairs = np.array(list(oracle.edges()))  # ((row, column), (row, column)) per edge
    ids = pairs[:, :, 0] * side + pairs[:, :, 1]

    def canonical(edges):
        edges = np.sort(edges, axis=1)
        return edges[np.lexsort((edges[:, 1], edges[:, 0]))]

    edges = np.array(graph.edges)
    assert len(edges) == oracle.number_of_edges() == 2 * (side - 1) * (2 * side - 1)
    assert np.array_equal(canonical(edges), canonical(ids))


def test_lattice_order_and_cache():
    client = kestrum.HitachiClient()
    graph = client.graph
    assert graph.edges[:5] == [(0, 1), (0, 513), (1, 2), (1, 514), (2, 3)]
    adjacency = graph.adjacency
    assert adjacency[0] == [1, 513, 512]
    assert adjacency[511] == [510, 1022, 1023]
    assert len(adjacency[513]) == 8
    client.parameters.type = 3
    assert client.graph.shape == [512, 512]
    client.parameters.type = 5
    assert client.graph.shape == [384, 384]


# ------------------------------------------------------------------ request document


def test_request_document_and_rules(gen, tmp_path, caught):
    s = gen.array("Ising", 262145)
    client = kestrum.HitachiClient()
    assert request_of(client, tmp_path, 0.3 * s[0] * s[513] + 2) == {
        "outputs": {}, "parameters": {}, "type": 4, "model": [[0, 0, 1, 1, 0.3]]}
    client.parameters.num_executions = 2
    assert members((tmp_path / "request.json").read_text()) == ["outputs", "parameters", "type", "model"]
    request_of(client, tmp_path, s[0])
    assert members((tmp_path / "request.json").read_text()) == ["outputs", "parameters", "type", "num_executions", "model"]
    assert not caught

    client.parameters.type = 3
    document = request_of(client, tmp_path, 2.0 * s[0] * s[513] - 0.5 * s[5] + 2.00000000005 * s[6] + s[262143]
                          + 3 * s[0] * s[1000])
    assert document["model"] == [[0, 0, 1, 1, 2.0], [5, 0, 5, 0, -1.0], [6, 0, 6, 0, 2.0], [511, 511, 511, 511, 1.0],
                                 [0, 0, 488, 1, 3.0]]
    assert [str(w.message) for w in caught] == [
        "Coefficient must be an integer for type 3. The coefficient will be rounded up."]
    assert request_of(client, tmp_path, -2147483648 * s[1])["model"] == [[1, 0, 1, 0, -2147483648.0]]

    client.parameters.type = 5
    assert request_of(client, tmp_path, 6.99999999999 * s[384])["model"] == [[0, 1, 0, 1, 7.0]]


@pytest.mark.filterwarnings("ignore:Coefficient must be an integer")
@pytest.mark.parametrize(
    "kind, make, text",
    [
        (3, lambda s: s[262144], "too many variables for Hitachi CMOS annealing machine (type 3)"),
        (5, lambda s: s[147456], "too many variables for Hitachi CMOS annealing machine (type 5)"),
        (3, lambda s: -2147483649 * s[0], "coefficient is out of the acceptable range for type 3 (possibly due to chain constraints)"),
        (4, lambda s: 1e39 * s[0], "coefficient is out of the acceptable range for type 4 (possibly due to chain constraints)"),
        (5, lambda s: 7.4 * s[0], "coefficient is out of the acceptable range for type 5 (possibly due to chain constraints)"),
        (4, lambda s: s[0] * 0 + 3, "HitachiClient cannot treat models with no variables"),
        (4, lambda s: s[0] * s[1] * s[2],
         "the degree of the objective polynomial is too high to solve. The ising quadratic polynomial or ising matrix is required."),
    ],
)
def test_request_refusals(gen, tmp_path, kind, make, text):
    s = gen.array("Ising", 262145)
    client = kestrum.HitachiClient(url="http://127.0.0.1:9")  # never reached
    client.parameters.type = kind
    client.write_request_data = tmp_path / "request.json"
    for dry_run in (True, False):
        with pytest.raises(ValueError) as info:
            client.solve(make(s), dry_run=dry_run)
        assert str(info.value) == text
    assert not (tmp_path / "request.json").exists()


def test_binary_objective_and_dry_run_flags(gen):
    client = kestrum.HitachiClient()
    with pytest.raises(ValueError, match="ising quadratic polynomial"):
        client.solve(gen.scalar("Binary"), dry_run=True)
    s = gen.scalar("Ising")
    for bad in (0, 1):
        with pytest.raises(TypeError):
            client.solve(s, dry_run=bad)
    assert client.solve(s, dry_run=True) is None  # no dump path: nothing written, nothing sent


# ------------------------------------------------------------------ exchange


def ising_energy(poly, spins_by_id):
    total = 0.0
    for key, c in poly.as_dict().items():
        for i in key:
            c *= spins_by_id[i]
        total += c
    return total


def test_solve_on_fake_with_dumps(service, gen, tmp_path):
    base, client = service
    s = gen.array("Ising", 1026)
    poly = 2 * s[0] * s[1] - s[1] * s[513] + 3 * s[512] * s[513] - s[0] + 2 * s[1025] * s[513]
    client.parameters.outputs.num_outputs = 2
    client.write_request_data = tmp_path / "request.json"
    client.write_response_data = tmp_path / "response.json"
    result = client.solve(poly)
    assert isinstance(result, kestrum.HitachiClient.Result)
    assert (result.status, result.message, result.job_id) == (0, None, "fake-job")
    ids = [0, 1, 512, 513, 1025]
    energies = sorted(ising_energy(poly, dict(zip(ids, bits))) for bits in itertools.product((-1, 1), repeat=5))
    assert list(result.result.energies) == pytest.approx(energies[:2])
    best = {x + 512 * y: v for x, y, v in result.result.spins[0]}
    assert ising_energy(poly, best) == pytest.approx(energies[0])
    records = control.requests(base)
    assert [(r["method"], r["path"]) for r in records] == [("POST", "/api/v2/solve")]
    assert records[0]["headers"]["Authorization"] == f"Bearer {TOKEN}"
    assert "Accept-Encoding" not in records[0]["headers"]
    assert (tmp_path / "request.json").read_text() == records[0]["body"]
    assert json.loads(str(result)) == json.loads((tmp_path / "response.json").read_text())
    assert TOKEN not in (tmp_path / "request.json").read_text()


def test_no_token_no_authorization_and_no_base_path(shared_fake, gen):
    base = shared_fake("hitachi_service")
    kestrum.HitachiClient(url=base).solve(gen.scalar("Ising"))
    (record,) = control.requests(base)
    assert record["path"] == "/solve" and "Authorization" not in record["headers"]


@pytest.mark.parametrize(
    "status, body, text",
    [
        (200, '{"status": 2, "message": "busy"}', "HitachiClient API error\nstatus: 2\nreason: busy"),
        (200, '{"status": 2}', "HitachiClient API error\nstatus: 2"),
        (200, '{"status": 3, "message": ""}', "HitachiClient API error\nstatus: 3\nreason: "),
        (400, "", "400: Bad Request"),
        (400, " \t", "400: Bad Request"),
        (400, '{"status": 1}', '400: Bad Request\n{"status": 1}'),
        (500, "oops", "500: Internal Server Error\noops"),
        (200, "[]", "Failed to parse JSON response: []"),
        (200, '{"result": {"spins": 2}}', 'Failed to parse JSON response: {"result": {"spins": 2}}'),
        (200, '{"result": {"spins": [[[1, 2, 3, 4]]]}}', 'Failed to parse JSON response: {"result": {"spins": [[[1, 2, 3, 4]]]}}'),
        (200, '{"result": {"spins": [[[1, 2]]]}}', 'Failed to parse JSON response: {"result": {"spins": [[[1, 2]]]}}'),
        (200, '{"status": "0"}', 'Failed to parse JSON response: {"status": "0"}'),
        (200, '{"result": {"spins": [[[1, 2, 300]]]}}', 'Failed to parse JSON response: {"result": {"spins": [[[1, 2, 300]]]}}'),
        (200, '{"result": {"averaged_spins": [[1, 2, 1e39]]}}',
         'Failed to parse JSON response: {"result": {"averaged_spins": [[1, 2, 1e39]]}}'),
    ],
)
def test_error_answers(shared_fake, gen, tmp_path, status, body, text):
    base = shared_fake("hitachi_service")
    control.script(base, [{"method": "POST", "path": "/solve", "status": status, "body": body}])
    client = kestrum.HitachiClient(url=base)
    client.write_response_data = tmp_path / "response.json"
    with pytest.raises(RuntimeError) as info:
        client.solve(gen.scalar("Ising"))
    assert str(info.value) == text
    assert (tmp_path / "response.json").exists() == (status == 200)


def test_html_answer_gives_the_reader_error(shared_fake, gen):
    base = shared_fake("hitachi_service")
    control.script(base, [{"method": "POST", "path": "/solve", "status": 200, "body": "<html>"}])
    with pytest.raises(RuntimeError, match="^Read JSON error: "):
        kestrum.HitachiClient(url=base).solve(gen.scalar("Ising"))


@pytest.mark.parametrize(
    "body, check",
    [
        ("{}", lambda r: (r.status, r.message, r.job_id, r.result.spins, r.result.averaged_spins,
                          r.result.averaged_energy, r.result.execution_time) == (0, None, "", [], None, None,
                                                                                 datetime.timedelta(0))),
        ('{"stamp": 1, "result": {"spins": [[[1, 2, -1], [3, 4, 1]], []]}}',
         lambda r: r.result.spins == [[(1, 2, -1), (3, 4, 1)], []] and "stamp" not in str(r)),
        ('{"result": {"averaged_spins": [], "averaged_energy": 1}}',
         lambda r: r.result.averaged_spins == [] and r.result.averaged_energy == 1.0
         and '"averaged_spins":[]' in str(r.result)),
        ('{"result": {"averaged_spins": [[1, 2, 0.5]]}}', lambda r: r.result.averaged_spins == [(1, 2, 0.5)]),
        ('{"result": {"execution_time": 1500000}}',
         lambda r: r.result.execution_time == datetime.timedelta(microseconds=1500)),
        ('{"result": {"execution_time": 1999}}', lambda r: r.result.execution_time == datetime.timedelta(microseconds=1)),
        ('{"job_id": "a", "message": "m", "status": 0}',
         lambda r: members(str(r)) == ["status", "message", "job_id", "result"] and r.message == "m"),
    ],
)
def test_answer_readings(shared_fake, gen, body, check):
    base = shared_fake("hitachi_service")
    control.script(base, [{"method": "POST", "path": "/solve", "status": 200, "body": body}])
    assert check(kestrum.HitachiClient(url=base).solve(gen.scalar("Ising")))


def test_energies_view_is_read_only_and_keeps_its_record(shared_fake, gen):
    base = shared_fake("hitachi_service")
    control.script(base, [{"method": "POST", "path": "/solve", "status": 200, "body": '{"result": {"energies": [1.5, 2]}}'}])
    energies = kestrum.HitachiClient(url=base).solve(gen.scalar("Ising")).result.energies
    with pytest.raises(ValueError):
        energies[0] = 3.0
    assert list(energies) == [1.5, 2.0]


# ------------------------------------------------------------------ kestrum.solve


def enumerate_ising(poly, variables):
    best = None
    for bits in itertools.product((-1, 1), repeat=len(variables)):
        value = ising_energy(poly, {v.id: b for v, b in zip(variables, bits)})
        if best is None or value < best[0] - 1e-9:
            best = (value, bits)
    return best


def random_ising(gen, n, rng):
    s = gen.array("Ising", n)
    poly = kestrum.Poly()
    for i in range(n):
        poly += float(rng.choice([-3, -2, -1, 1, 2, 3])) * s[i]
        for j in range(i + 1, n):
            if rng.random() < 0.7:
                poly += float(rng.integers(-3, 4)) * s[i] * s[j]
    return s, poly


@pytest.mark.parametrize("seed, n", [(1, 3), (2, 4), (3, 5), (4, 6)])
def test_embed_solve_unembed_finds_the_optimum(service, gen, seed, n):
    _, client = service
    s, poly = random_ising(gen, n, np.random.default_rng(seed))
    result = kestrum.solve(poly, client, num_solves=2)
    expected, _ = enumerate_ising(poly, list(s))
    assert result.num_solves == 2
    assert result.best.objective == pytest.approx(expected)
    values = {v.id: result.best.values[v] for v in s}
    assert ising_energy(poly, values) == pytest.approx(expected)
    embedding = result.embedding
    assert len(embedding.chains) == n and all(len(c) > 0 for c in embedding.chains)
    assert embedding.dst_graph.shape == [client.graph.shape[0]] * 2
    assert list(embedding.chain_break_fractions) == [0.0, 0.0]
    assert result.client_result.result.execution_time == datetime.timedelta(microseconds=1500)


@pytest.mark.parametrize("kind", [3, 5])
def test_whole_coefficient_types_round_the_physical_model(service, gen, kind, caught):
    # Chain couplings and split linear terms are not whole: each solve warns and sends them rounded.
    _, client = service
    client.parameters.type = kind
    s, poly = random_ising(gen, 4, np.random.default_rng(7))
    result = kestrum.solve(poly, client, num_solves=2)
    assert result.num_solves == 2
    sent = [json.loads(r["body"]) for r in control.requests(service[0])]
    assert all(entry[4] == int(entry[4]) for body in sent for entry in body["model"])
    rounding = [w for w in caught if "Coefficient must be an integer" in str(w.message)]
    assert rounding and all(f"type {kind}." in str(w.message) for w in rounding)


def test_binary_model_with_constraint(service, gen):
    _, client = service
    x = gen.array("Binary", 3)
    objective = 2 * x[0] * x[1] - 3 * x[2] + x[0] - x[1] * x[2]
    one_hot = kestrum.one_hot(x[0] + x[1] + x[2])
    one_hot.weight = 5.0
    result = kestrum.solve(kestrum.Model(objective) + one_hot, client)
    best = min((2 * a * b - 3 * c + a - b * c, (a, b, c))
               for a, b, c in itertools.product((0, 1), repeat=3) if a + b + c == 1)
    assert result.best.feasible and result.best.objective == pytest.approx(best[0])


def test_bad_answers_lose_only_their_solve(shared_fake, gen, caplog):
    base = shared_fake("hitachi_service")
    s = gen.array("Ising", 2)
    bad = [
        {"status": 0, "result": {"spins": [[[512, 0, 1]]]}},
        {"status": 0, "result": {"spins": [[[0, 511, 1]]]}},
        {"status": 0, "result": {"spins": [[[0, 0, 1]] * 100]}},
        {"status": 5, "message": "busy"},
    ]
    control.script(base, [{"method": "POST", "path": "/solve", "status": 200, "body": json.dumps(b)} for b in bad])
    with caplog.at_level(logging.ERROR, logger="kestrum"):
        result = kestrum.solve(s[0] * s[1], kestrum.HitachiClient(url=base), num_solves=5)
    assert result.num_solves == 1
    text = "\n".join(r.getMessage() for r in caplog.records)
    assert "one of the spin exceeded client limit; expected spin is 0 <= x < 512, 0 <= y < 512, actual x: 512 y: 0" in text
    assert "converted index is out of range;expected range : 0<= index < " in text and "actual 261632" in text
    assert "the length of spin array in response too large; expected length is <=" in text and "actual 100" in text
    assert "HitachiClient API error\nstatus: 5\nreason: busy" in text
    assert result.best.objective == -1.0
    assert len(result.embedding.values_list) == 1


@pytest.mark.parametrize(
    "executions, outputs, answered, kept",
    [(None, None, 2, False), (None, None, 1, True), (3, None, 3, True), (3, None, 4, False), (2, 5, 5, True),
     (3, 0, 3, True)],
)
def test_more_outputs_than_asked_is_a_bad_answer(shared_fake, gen, caplog, executions, outputs, answered, kept):
    """Each execution gives at most one output; num_outputs selects among them. An answer with
    more outputs than either asks for costs its own solve only."""
    base = shared_fake("hitachi_service")
    s = gen.array("Ising", 3)
    client = kestrum.HitachiClient(url=base)
    client.parameters.num_executions = executions
    client.parameters.outputs.num_outputs = outputs
    model = s[0] * s[1] + s[1] * s[2]
    # An output gives each node the request sends (those of the chains) a spin.
    nodes = sorted(int(n) for chain in kestrum.solve(model, client, dry_run=True).embedding.chains for n in chain)
    body = json.dumps({"status": 0, "result": {"spins": [[[n % 512, n // 512, 1] for n in nodes]] * answered}})
    control.script(base, [{"method": "POST", "path": "/solve", "body": body}])  # then the honest answer
    with caplog.at_level(logging.ERROR, logger="kestrum"):
        result = kestrum.solve(model, client, num_solves=2)
    assert result.num_solves == (2 if kept else 1)
    asked = max(1, executions or 1, outputs or 1)
    assert (f"solve 0: RuntimeError: the answer holds {answered} outputs, more than the {asked} the request asked for"
            in caplog.text) != kept


def test_many_outputs_cost_no_memory(shared_fake):
    """400,000 empty outputs to a request for one: refused before any is decoded, so the peak
    memory of the process hardly grows (each would have been a vector over the lattice nodes)."""
    base = shared_fake("hitachi_service")
    body = json.dumps({"status": 0, "result": {"spins": [[]] * 400000}})
    control.script(base, [{"method": "POST", "path": "/solve", "body": body}])
    script = textwrap.dedent(f"""
        import resource, kestrum
        s = kestrum.VariableGenerator().array("Ising", 3)
        model = s[0] * s[1] + s[1] * s[2]
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        try:
            kestrum.solve(model, kestrum.HitachiClient(url={base!r}))
        except RuntimeError as error:
            print(error)
        print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    message, growth = done.stdout.splitlines()
    assert message == "the answer holds 400000 outputs, more than the 1 the request asked for"
    assert int(growth) < 150  # MiB; before: gigabytes


def test_single_bad_answer_raises(shared_fake, gen):
    base = shared_fake("hitachi_service")
    control.script(base, [{"method": "POST", "path": "/solve", "status": 200,
                           "body": '{"result": {"spins": [[[0, 384, 1]]]}}'}])
    client = kestrum.HitachiClient(url=base)
    client.parameters.type = 5
    with pytest.raises(RuntimeError, match="expected spin is 0 <= x < 384, 0 <= y < 384, actual x: 0 y: 384$"):
        kestrum.solve(gen.scalar("Ising"), client)


def test_trivial_model_and_dry_run(shared_fake, gen, tmp_path, caplog):
    base = shared_fake("hitachi_service")
    client = kestrum.HitachiClient(url=base)
    s = gen.scalar("Ising")
    with caplog.at_level(logging.WARNING, logger="kestrum"):
        result = kestrum.solve(kestrum.Model(s * 0 + 2), client, num_solves=3)
    assert result.num_solves == 3 and result.client_result is None
    assert sum("trivial" in r.getMessage() for r in caplog.records) == 3
    client.write_request_data = tmp_path / "request.json"
    result = kestrum.solve(s * s + s, client, num_solves=2, dry_run=True)
    assert json.loads((tmp_path / "request.json").read_text())["model"]
    assert result.embedding is not None and control.requests(base) == []


def test_concurrent_solves_share_one_lattice(service, gen):
    _, client = service
    models = []
    for k in range(4):
        s = gen.array("Ising", 3)
        models.append(s[0] * s[1] - s[1] * s[2] + (k - 1.5) * s[2])
    results = kestrum.parallel_solve(models, client)
    assert all(r.best.objective <= -2.0 for r in results)
    # Fresh clients of other types reading the graph from many threads get equal lattices.
    shapes = []

    def read(kind):
        c = kestrum.HitachiClient()
        c.parameters.type = kind
        shapes.append(tuple(c.graph.shape))

    threads = [threading.Thread(target=read, args=(k,)) for k in (3, 4, 5, 5)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(shapes) == [(384, 384)] * 2 + [(512, 512)] * 2


@pytest.mark.parametrize("method", ["Minor", "Parallel"])
def test_parallel_solve_embeds_as_solve_does(service, gen, method):
    # The minor step's seed is drawn on the calling thread, as solve draws it: same seed,
    # same chains, though parallel_solve embeds on a pool worker.
    _, client = service
    s, poly = random_ising(gen, 5, np.random.default_rng(5))
    expected, _ = enumerate_ising(poly, list(s))
    kestrum.set_seed(3)
    alone = kestrum.solve(poly, client, embedding_method=method)
    kestrum.set_seed(3)
    together = kestrum.parallel_solve([poly, poly], client, embedding_method=method)
    for result in [alone, *together]:
        assert result.best.objective == pytest.approx(expected)
    if method == "Minor":
        assert [list(c) for c in together[0].embedding.chains] == [list(c) for c in alone.embedding.chains]


def test_ctrl_c_during_solve(fake_service, tmp_path):
    check_ctrl_c_during_solve(fake_service("hitachi_service"), "HitachiClient", "Ising", tmp_path / "response.json")


@pytest.mark.parametrize("kind, side", [(4, 512), (3, 512), (5, 384)])
def test_model_larger_than_the_lattice_is_refused_at_once(gen, kind, side):
    client = kestrum.HitachiClient()
    client.parameters.type = kind
    model = kestrum.sum(gen.array("Ising", side * side + 1))
    started = time.monotonic()
    with pytest.raises(ValueError, match=f"^the model has {side * side + 1} variables, more than the {side * side} "
                                         f"spins of the lattice of type {kind}$"):
        kestrum.solve(model, client, dry_run=True)
    assert time.monotonic() - started < 5.0


@pytest.mark.slow
def test_a_thousand_spins_embed_within_the_lattice_memory():
    """1,000 spins without couplings: every spin gets a chain of its own (minor embedding, beyond
    the clique), and the embedding's memory no longer grows by a lattice's worth (1 MiB) per
    variable. The time-out leaves room for a slow (sanitized) build to find the embedding."""
    script = textwrap.dedent("""
        import resource, kestrum
        s = kestrum.VariableGenerator().array("Ising", 1000)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        result = kestrum.solve(kestrum.sum(s), kestrum.HitachiClient(), dry_run=True, embedding_timeout=120.0)
        chains = result.embedding.chains
        nodes = [q for chain in chains for q in chain]
        print(len(chains), min(map(len, chains)), len(set(nodes)) == len(nodes))
        print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=900,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    shape, growth = done.stdout.splitlines()
    assert shape == "1000 1 True"
    assert int(growth) < 500  # MiB; before: 1 GiB


def test_texts_that_cannot_be_sent_are_refused(shared_fake, gen, tmp_path):
    """Before anything is sent, on both roads: a line break would end the Authorization header
    early, a NUL would cut it, the host name or the request line."""
    base = shared_fake("hitachi_service")
    s = gen.array("Ising", 2)
    cases = [("token", "t\r\nX-Other: 1", "token must not contain a line break"),
             ("token", "t\0u", "token must not contain a NUL character"),
             ("url", base + "/a\0b", "url must not contain a NUL character"),
             ("proxy", "http://127.0.0.1\0.example:1", "proxy must not contain a NUL character")]
    for setting, value, message in cases:
        client = kestrum.HitachiClient(url=base)
        setattr(client, setting, value)
        with pytest.raises(ValueError, match=message):
            client.solve(s[0] * s[1])
        with pytest.raises(ValueError, match=message):
            kestrum.solve(s[0] * s[1], client)
    assert control.requests(base) == []


def test_refused_physical_model_ends_the_call(shared_fake, gen):
    # A builder refusal is no failed solve: it ends the call before anything is sent.
    base = shared_fake("hitachi_service")
    client = kestrum.HitachiClient(url=base)
    client.parameters.type = 5
    s = gen.array("Ising", 2)
    with pytest.raises(ValueError, match=r"^coefficient is out of the acceptable range for type 5 \(possibly due to chain constraints\)$"):
        kestrum.solve(20 * s[0] * s[1], client, num_solves=2)
    assert control.requests(base) == []
