"""The D-Wave clients: settings, the cached sampler and the relay rule, the
parameter object, queries and text forms, the hardware graph, the direct solve
methods and solves through `solve` and `parallel_solve` on the vendor's mock
QPU and exact stand-ins for the hybrid solvers."""

import copy
import hashlib
import itertools
import json
import logging
import math
import os
import pathlib
import re
import signal
import subprocess
import sys
import time
import types
import warnings

import dimod
import networkx as nx
import numpy as np
import pytest
from dwave.embedding import verify_embedding
from dwave.system.testing import MockDWaveSampler

import kestrum
from tests.fakes import dwave_samplers
from tests.graph_module import king_lattice
from tests.interrupt import python_sigint
from tests.printer import Recorder as Printer

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)  # dwave_networkx announces its successor
    import dwave_networkx as dnx

CLASSES = [kestrum.DWaveSamplerClient, kestrum.LeapHybridSamplerClient, kestrum.LeapHybridCQMSamplerClient]
SAMPLERS = {kestrum.DWaveSamplerClient: "DWaveSampler", kestrum.LeapHybridSamplerClient: "LeapHybridSampler",
            kestrum.LeapHybridCQMSamplerClient: "LeapHybridCQMSampler"}
DEFAULT_URL = "https://cloud.dwavesys.com/sapi"
RELAY_URL = "https://relay.tarnwell.example/api/dwave"
RELAY_PREFIX = "11ee1298cc39716101fa8911b75398919f325f4559a98994f5c80bb2dc1a4f0f"
TRIVIAL = ("The given model is trivial and cannot be handled by the solver. All of the solutions will be the "
           "default value and client_result will be None.")


@pytest.fixture
def fakes(monkeypatch):
    """The stand-ins in place of the vendor classes; returns their call recorder."""
    return dwave_samplers.install(monkeypatch)


def kestrum_messages(caplog, level=logging.DEBUG):
    return [r.getMessage() for r in caplog.records if r.name == "kestrum" and r.levelno >= level]


def energy_of(poly_dict, values):
    """A polynomial's value from its as_dict form (id tuples) at values by id."""
    return sum(c * np.prod([values[i] for i in key]) for key, c in poly_dict.items())


# ------------------------------------------------------------------ settings and the sampler cache


@pytest.mark.parametrize("cls", CLASSES)
def test_settings(cls):
    a, b = cls(), cls(token="", solver="", url="", proxy=None)
    assert str(a) == str(b)
    assert (a.url, a.token, a.proxy) == (DEFAULT_URL, "", None)
    assert a.compress_qpu_problem_data is None and a.write_request_data is None and a.write_response_data is None
    assert isinstance(a, kestrum.KestrumClient)
    c = cls("tok", "Advantage_system4.1", "https://h/sapi", "http://proxy:3128")
    assert (c.token, c.solver, c.url, c.proxy) == ("tok", "Advantage_system4.1", "https://h/sapi", "http://proxy:3128")
    with pytest.raises(ValueError, match="^url is empty$"):
        c.url = ""
    assert c.url == "https://h/sapi"
    for bad in (1, 0.5, "yes"):
        with pytest.raises(TypeError):
            c.compress_qpu_problem_data = bad
    c.compress_qpu_problem_data = False
    assert c.compress_qpu_problem_data is False
    c.compress_qpu_problem_data = None
    assert c.compress_qpu_problem_data is None
    c.proxy = None
    assert c.proxy is None
    with pytest.raises(TypeError):
        c.token = None
    c.write_request_data = "relative/request.txt"
    assert c.write_request_data == pathlib.Path("relative/request.txt")
    c.write_response_data = None
    assert c.write_response_data is None
    with pytest.raises(AttributeError):
        c.parameters = c.parameters
    assert ("graph" in dir(cls)) == (cls is kestrum.DWaveSamplerClient)


@pytest.mark.parametrize("cls", CLASSES)
def test_sampler_is_cached_until_a_connection_setting_changes(fakes, cls):
    client = cls(token="secret-token-1234")
    name = SAMPLERS[cls]
    first = client.properties
    assert client.properties is first and len(fakes.made(name)) == 1
    client.write_request_data = "x"
    client.write_response_data = "y"
    client.parameters.num_reads = 5
    assert client.properties is first and len(fakes.made(name)) == 1
    for setting, value in [("url", DEFAULT_URL), ("token", "secret-token-1234"), ("solver", ""),
                           ("proxy", None), ("compress_qpu_problem_data", None)]:
        setattr(client, setting, value)  # even the value it already has
        assert client.properties is not first, setting
        first = client.properties
    assert len(fakes.made(name)) == 6


@pytest.mark.parametrize("cls", CLASSES)
def test_sampler_keywords(fakes, cls):
    cls(token="t", url="https://h/sapi").properties
    assert fakes.made()[-1][2] == {"token": "t", "endpoint": "https://h/sapi", "proxy": None, "solver": None}
    client = cls(token="t", solver="S1", proxy="")
    client.compress_qpu_problem_data = True
    client.properties
    assert fakes.made()[-1][2] == {"token": "t", "endpoint": DEFAULT_URL, "proxy": "", "solver": "S1",
                                   "compress_qpu_problem_data": True}


def test_solver_resolution(fakes):
    client = kestrum.DWaveSamplerClient(solver="chosen")
    assert client.solver == "chosen" and fakes.made() == []
    client = kestrum.DWaveSamplerClient()
    assert client.solver == "mock_chimera" and len(fakes.made()) == 1
    assert client.solver == "mock_chimera" and len(fakes.made()) == 1
    for setting, value in [("proxy", "http://p:1"), ("compress_qpu_problem_data", True), ("solver", "")]:
        setattr(client, setting, value)
        assert client.solver == "mock_chimera" and len(fakes.made()) == 1  # the earlier name, no sampler made
    for setting, value in [("token", "other"), ("url", DEFAULT_URL)]:
        count = len(fakes.made())
        setattr(client, setting, value)
        assert client.solver == "mock_chimera" and len(fakes.made()) == count + 1


def test_sampler_failure_leaves_the_cache_empty(fakes, monkeypatch):
    import dwave.system.samplers

    def refuse(**kwargs):
        raise ConnectionError("no service")

    monkeypatch.setattr(dwave.system.samplers, "DWaveSampler", refuse)
    client = kestrum.DWaveSamplerClient(token="abcdefghijkl")
    with pytest.raises(ConnectionError, match="no service"):
        client.properties
    # The text forms do without a solver name.
    assert json.loads(str(client))["solver"] == ""
    monkeypatch.setattr(dwave.system.samplers, "DWaveSampler", dwave_samplers.MockQpu)
    assert client.solver == "mock_chimera"


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("setting, value, message", [
    ("token", "abc\r\nX-Injected: 1", "token must not contain a line break (CR or LF)"),
    ("token", "abc\n", "token must not contain a line break (CR or LF)"),
    ("token", "ab\0cd", "token must not contain a NUL character"),
    ("solver", "abc\0def", "solver must not contain a NUL character"),
])
def test_texts_the_service_would_misread_are_refused(fakes, cls, setting, value, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        cls(**{setting: value})
    client = cls(token="kept", solver="kept")
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        setattr(client, setting, value)
    assert (client.token, client.solver) == ("kept", "kept") and fakes.made() == []


@pytest.mark.parametrize("cls", CLASSES)
def test_solve_builds_the_sampler_once_per_client(fakes, cls):
    g = kestrum.VariableGenerator()
    x = g.array("Binary", 2)
    model = kestrum.Model(x[0] * x[1] - x[0])
    client = cls(solver="mock_chimera") if cls is kestrum.DWaveSamplerClient else cls()
    for _ in range(3):
        assert kestrum.solve(model, client).best.objective == -1
    name = SAMPLERS[cls]
    assert len(fakes.made(name)) == 1 and len(fakes.sampled()) == 3
    client.properties  # the sampler the solves cached
    assert len(fakes.made(name)) == 1
    client.token = "another-token"
    kestrum.solve(model, client)
    assert len(fakes.made(name)) == 2


# ------------------------------------------------------------------ relay


def relay_token(length=38, prefix="TWDWV-"):
    return (prefix + "0123456789abcdefghijklmnopqrstuvwxyzABCDEF")[:length]


@pytest.mark.parametrize("token, url, endpoint, relayed", [
    (relay_token(), DEFAULT_URL, RELAY_URL, True),
    (relay_token(), "https://other.example/sapi", "https://other.example/sapi", True),
    (relay_token(), DEFAULT_URL + "/", DEFAULT_URL + "/", True),
    (relay_token(), DEFAULT_URL.upper().replace("HTTPS", "https"), DEFAULT_URL.upper().replace("HTTPS", "https"),
     True),
    (relay_token(37), DEFAULT_URL, DEFAULT_URL, False),
    (relay_token(39), DEFAULT_URL, DEFAULT_URL, False),
    (relay_token(prefix="TWDWX-"), DEFAULT_URL, DEFAULT_URL, False),
])
def test_relay_rule(fakes, token, url, endpoint, relayed):
    client = kestrum.LeapHybridSamplerClient(token=token, url=url)
    client.properties
    sent = fakes.made()[-1][2]
    expected = hashlib.sha256((RELAY_PREFIX + token).encode()).hexdigest() if relayed else token
    assert (sent["token"], sent["endpoint"]) == (expected, endpoint)
    assert client.token == token  # the property still gives the user's token


def test_relay_digest_prefix_setting_and_solver_names(fakes, monkeypatch):
    monkeypatch.setenv("KESTRUM_RELAY_DIGEST_PREFIX", "")
    client = kestrum.DWaveSamplerClient(token=relay_token())
    client.solver_names
    assert fakes.made("Client")[-1][2] == {"token": hashlib.sha256(relay_token().encode()).hexdigest(),
                                           "endpoint": RELAY_URL, "proxy": None}


# ------------------------------------------------------------------ parameters


def test_parameters_object():
    p = kestrum.DWaveClientParameters()
    assert str(p) == "{}" and repr(p) == "DWaveClientParameters({})"
    with pytest.raises(TypeError):
        kestrum.DWaveClientParameters(1)
    p.num_reads = 100
    p.label = "run"
    p.num_reads = 200
    assert p.num_reads == 200
    assert str(p) == '{"num_reads":200, "label":"run"}'
    with pytest.raises(KeyError):
        p.missing
    with pytest.raises(KeyError):
        getattr(p, "missing", 0)
    with pytest.raises(TypeError):
        p.other = None
    assert str(p) == '{"num_reads":200, "label":"run"}'

    class Mine(kestrum.DWaveClientParameters):
        pass

    assert repr(Mine()) == "Mine({})"
    printer = Printer()
    p._repr_pretty_(printer, False)
    assert printer.calls == [("group", 4, "DWaveClientParameters({", "})"), ("enter",), ("breakable", ""),
                             ("text", '"num_reads": 200,'), ("breakable",), ("text", '"label": "run"'),
                             ("breakable", ""), ("exit", None, None, None)]
    printer = Printer()
    p._repr_pretty_(printer, True)
    assert printer.calls == [("text", "DWaveClientParameters(...)")]
    with pytest.raises(TypeError):
        p._repr_pretty_(Printer(), 1)
    p.tags = {1, 2}
    assert p.tags == {1, 2}
    for form in (str, repr):
        with pytest.raises(TypeError):
            form(p)


def test_client_parameters_are_shared_and_passed(fakes):
    client = kestrum.DWaveSamplerClient(solver="mock_chimera")
    g = kestrum.VariableGenerator()
    x = g.array("Binary", 5)  # qubits 0 and 4 are coupled
    client.parameters.num_reads = 7
    assert '"num_reads":7' in str(client.parameters) and '"num_reads":7' in str(client)
    client.solve(x[0] * x[4] - x[0])
    client.parameters.answer_mode = "raw"
    client.solve(x[0] * x[4] - x[0])
    assert [c[3] for c in fakes.sampled()] == [{"num_reads": 7}, {"num_reads": 7, "answer_mode": "raw"}]


# ------------------------------------------------------------------ queries and text forms


@pytest.mark.parametrize("cls, keywords", [
    (kestrum.DWaveSamplerClient, {"online": True}),
    (kestrum.LeapHybridSamplerClient, {"online": True, "supported_problem_types__contains": "bqm"}),
    (kestrum.LeapHybridCQMSamplerClient, {"online": True, "supported_problem_types__contains": "cqm"}),
])
def test_solver_names(fakes, monkeypatch, cls, keywords):
    client = cls(token="tok", proxy="http://p:1")
    assert client.solver_names == ["Advantage_system4.1", "Advantage2_prototype2.5"]
    assert fakes.made("Client")[-1][2] == {"token": "tok", "endpoint": DEFAULT_URL, "proxy": "http://p:1"}
    assert fakes.calls[-1] == ("get_solvers", "Client", keywords)
    assert client.solver_names == client.solver_names and len(fakes.made("Client")) == 3  # never cached
    assert fakes.made(SAMPLERS[cls]) == []
    monkeypatch.setattr(dwave_samplers.CloudClient, "solvers", [])
    assert client.solver_names == []
    monkeypatch.setattr(dwave_samplers.CloudClient, "solvers", ("a",))
    with pytest.raises(RuntimeError, match="bad cast"):
        client.solver_names


def test_properties_version_and_degrees(fakes):
    qpu = kestrum.DWaveSamplerClient()
    assert qpu.properties["topology"] == {"type": "chimera", "shape": [4, 4, 4]}
    assert qpu.version == "mock-1.0"
    cqm = kestrum.LeapHybridCQMSamplerClient()
    assert cqm.version == "hybrid_constrained_quadratic_model_version1"  # no "version": the solver name
    assert kestrum.LeapHybridSamplerClient().version == "2.2"
    def names(table):
        return {str(k).split(".")[-1]: str(v).split(".")[-1] for k, v in table.items()}

    degrees = cqm.acceptable_degrees
    wide = {"Binary": "Quadratic", "Ising": "Quadratic", "Integer": "Quadratic", "Real": "Linear"}
    assert [names(t) for t in (degrees.objective, degrees.equality_constraints, degrees.inequality_constraints)] == [
        wide] * 3
    narrow = {"Binary": "Quadratic", "Ising": "Quadratic", "Integer": "Zero", "Real": "Zero"}
    none = dict.fromkeys(narrow, "Zero")
    for client in (qpu, kestrum.LeapHybridSamplerClient()):
        degrees = client.acceptable_degrees
        assert [names(t) for t in (degrees.objective, degrees.equality_constraints,
                                   degrees.inequality_constraints)] == [narrow, none, none]


TOKEN = "dw-secret-token-0123456789abcdef"


@pytest.mark.parametrize("cls", CLASSES)
def test_text_forms_mask_the_token(fakes, cls):
    client = cls(token=TOKEN, solver="S", proxy="http://user:proxy-password@p:1")
    client.parameters.num_reads = 10
    text = str(client)
    assert json.loads(text) == {"url": DEFAULT_URL, "token": "****cdef", "solver": "S",
                                "proxy": "http://user:****word@p:1", "parameters": {"num_reads": 10},
                                "compress_qpu_problem_data": None}
    assert text.startswith('{"url":"https://cloud.dwavesys.com/sapi", "token":"****cdef"')
    assert repr(client) == f"{cls.__name__}({text})"
    printer = Printer()
    client._repr_pretty_(printer, False)
    assert printer.calls == [
        ("group", 4, f"{cls.__name__}({{", "})"), ("enter",),
        ("breakable", ""), ("text", f'"url": {DEFAULT_URL},'),
        ("breakable", ""), ("text", '"token": ****cdef,'),
        ("breakable", ""), ("text", '"solver": S,'),
        ("breakable", ""), ("text", '"proxy": http://user:****word@p:1,'),
        ("breakable", ""), ("text", '"compress_qpu_problem_data": None,'),
        ("breakable",), ("text", '"parameters": '),
        ("group", 4, "{", "}"), ("enter",), ("breakable", ""), ("text", '"num_reads": 10'), ("breakable", ""),
        ("exit", None, None, None),
        ("breakable", ""), ("exit", None, None, None)]
    every_text = text + repr(client) + "".join(str(c) for c in printer.calls)
    assert TOKEN not in every_text and "proxy-password" not in every_text
    assert fakes.made() == []  # a chosen solver needs no sampler

    class Sub(cls):
        pass

    printer = Printer()
    Sub()._repr_pretty_(printer, True)
    assert printer.calls == [("text", "Sub(...)")] and repr(Sub(solver="S")).startswith("Sub({")
    with pytest.raises(TypeError):
        client._repr_pretty_(Printer(), 1)


# ------------------------------------------------------------------ hardware graph


def test_graph_sources(fakes):
    builtin = kestrum.DWaveSamplerClient(solver="Advantage_system4.1").graph
    assert str(builtin.type) in ("Pegasus", "GraphType.Pegasus") or "Pegasus" in str(builtin)
    assert fakes.made() == []
    # Only the exact name is built in; this one is read from the sampler, at every read.
    client = kestrum.DWaveSamplerClient(solver="advantage_system4.1 pegasus")
    graph = client.graph
    expected = dnx.pegasus_graph(2)
    assert set(graph.nodes) == set(expected.nodes)
    assert {tuple(sorted(e)) for e in graph.edges} == {tuple(sorted(e)) for e in expected.edges}
    adjacency = graph.adjacency
    for node in expected.nodes:
        assert sorted(adjacency[node]) == sorted(expected.adj[node])
    assert len(fakes.made()) == 1
    again = kestrum.DWaveSamplerClient(solver="advantage_system4.1 pegasus").graph
    assert len(fakes.made()) == 2 and again.edges == graph.edges


def test_graph_from_the_sampler_with_its_own_names(fakes, monkeypatch):
    class Odd(dwave_samplers.MockQpu):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            self.properties["topology"] = {"type": "PeGaSuS", "shape": (2,)}

    import dwave.system.samplers

    monkeypatch.setattr(dwave.system.samplers, "DWaveSampler", Odd)
    graph = kestrum.DWaveSamplerClient(solver="odd_named_pegasus_solver").graph
    assert "Pegasus" in str(graph.type) and list(graph.shape) == [2]

    class Broken(dwave_samplers.MockQpu):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            self.properties["topology"] = {"type": 3, "shape": [1]}

    monkeypatch.setattr(dwave.system.samplers, "DWaveSampler", Broken)
    with pytest.raises(TypeError, match="^solver topology type 3 is not a str$"):
        kestrum.DWaveSamplerClient(solver="broken_solver").graph


class Lookups(dict):
    """Properties whose every lookup fails."""

    def __getitem__(self, key):
        raise LookupError(f"no {key} today")


class Emptying:
    """A neighbour set that empties the adjacency it belongs to while it is read."""

    def __init__(self, adjacency, neighbours):
        self.adjacency, self.neighbours = adjacency, neighbours

    def __iter__(self):
        self.adjacency.clear()
        return iter(self.neighbours)


def bare_sampler(properties, adjacency=None, nodelist=None, edgelist=None):
    """A sampler class whose graph attributes are exactly these; the nodelist and edgelist
    are the adjacency's unless given."""
    adjacency = adjacency if adjacency is not None else {0: {1}, 1: {0}}
    if nodelist is None:
        nodelist = sorted(adjacency)
    if edgelist is None:
        edgelist = sorted({tuple(sorted((u, v))) for u in adjacency for v in adjacency[u]})

    class Bare:
        def __init__(self, **kwargs):
            self.solver = type("Solver", (), {"id": kwargs["solver"]})
            self.properties = properties
            self.adjacency = adjacency
            self.nodelist = nodelist
            self.edgelist = edgelist

    return Bare


@pytest.mark.parametrize("properties, error, match", [
    ({"topology": {"type": "pegasus", "shape": [2]}}, KeyError, "num_qubits"),
    (Lookups(num_qubits=2), LookupError, "no num_qubits today"),
    ({"num_qubits": 2, "topology": {"shape": [2]}}, KeyError, "type"),
    ({"num_qubits": 2, "topology": {"type": "chimera"}}, KeyError, "shape"),
])
def test_graph_read_errors_reach_the_caller(fakes, monkeypatch, properties, error, match):
    import dwave.system.samplers

    name = f"bare_{type(properties).__name__}_{len(str(properties))}"
    monkeypatch.setattr(dwave.system.samplers, "DWaveSampler", bare_sampler(properties))
    with pytest.raises(error, match=match):
        kestrum.DWaveSamplerClient(solver=name).graph
    # Nothing was cached: a sampler that describes its graph is asked next time.
    good = {"num_qubits": 2, "topology": {"type": "chimera", "shape": [1, 1, 1]}}
    monkeypatch.setattr(dwave.system.samplers, "DWaveSampler", bare_sampler(good))
    assert kestrum.DWaveSamplerClient(solver=name).graph.adjacency == [[1], [0]]


PAIR = {0: {1}, 1: {0}}
WIDE = {k: set() for k in range(40000)}  # many listed qubits: counts beyond the floor fit
SPARSE = {0: {1}, 1: {0}, 100000: set()}  # a large qubit among few


@pytest.mark.parametrize("num_qubits, adjacency, error", [
    (2**40, PAIR, "solver num_qubits 1099511627776 is out of range: its largest qubit is 1, so at most 65536 qubits"),
    (2**64 - 1, PAIR, f"solver num_qubits {2**64 - 1} is out of range: its largest qubit is 1, so at most 65536 qubits"),
    (2**64, PAIR, f"solver num_qubits {2**64} is out of range: its largest qubit is 1, so at most 65536 qubits"),
    (-1, PAIR, "solver num_qubits -1 is out of range: its largest qubit is 1, so at most 65536 qubits"),
    (2**16 + 1, PAIR, "solver num_qubits 65537 is out of range: its largest qubit is 1, so at most 65536 qubits"),
    (80000, WIDE, "solver num_qubits 80000 is out of range: its largest qubit is 39999, so at most 79998 qubits"),
    (200001, SPARSE, "solver num_qubits 200001 is out of range: its largest qubit is 100000, so at most 200000 qubits"),
    (2**16 + 1, {}, "solver num_qubits 65537 is out of range: it lists no qubit, so at most 65536 qubits"),
    (1, PAIR, "solver adjacency names qubit 1 but the solver has 1 qubits"),
    (2, PAIR, None),
    (np.int64(5760), PAIR, None),  # a fabric whose sampler lists few of its qubits
    (2**16, PAIR, None),
    (79998, WIDE, None),
    (150000, SPARSE, None),
], ids=["2**40", "2**64-1", "2**64", "-1", "past the floor", "past twice the largest", "past twice a sparse largest",
        "no qubits", "below a listed qubit", "exact", "fabric", "at the floor", "twice the largest", "sparse"])
def test_graph_qubit_count_is_bounded_by_the_largest_qubit(fakes, monkeypatch, num_qubits, adjacency, error):
    # Refused before anything is sized by it: never an allocation failure or a C++ library text.
    import dwave.system.samplers

    properties = {"num_qubits": num_qubits, "topology": {"type": "unknown", "shape": []}}
    monkeypatch.setattr(dwave.system.samplers, "DWaveSampler", bare_sampler(properties, adjacency))
    client = kestrum.DWaveSamplerClient(solver=f"count_{num_qubits}_{len(adjacency)}")
    if error is not None:
        with pytest.raises(ValueError, match=f"^{re.escape(error)}$"):
            client.graph
        return
    adjacency_read = client.graph.adjacency
    assert len(adjacency_read) == num_qubits
    assert adjacency_read[:2] == [sorted(adjacency[0]), sorted(adjacency[1])]


@pytest.mark.parametrize("num_qubits, error", [
    (1.5, TypeError("solver num_qubits 1.5 is not an integer")),
    ("100", TypeError("solver num_qubits '100' is not an integer")),
    (True, TypeError("solver num_qubits True is not an integer")),
    (None, TypeError("solver num_qubits None is not an integer")),
    (np.float64(2.0), TypeError("solver num_qubits np.float64(2.0) is not an integer")),
], ids=["float", "str", "bool", "None", "numpy float"])
def test_graph_qubit_count_of_another_type_is_named(fakes, monkeypatch, num_qubits, error):
    import dwave.system.samplers

    properties = {"num_qubits": num_qubits, "topology": {"type": "unknown", "shape": []}}
    monkeypatch.setattr(dwave.system.samplers, "DWaveSampler", bare_sampler(properties))
    with pytest.raises(type(error), match=f"^{re.escape(str(error))}$"):
        kestrum.DWaveSamplerClient(solver=f"count_of_type_{type(num_qubits).__name__}").graph


def ring(qubits):
    qubits = list(qubits)
    return {q: {qubits[k - 1], qubits[(k + 1) % len(qubits)]} for k, q in enumerate(qubits)}


def fabric(family, *shape):
    return getattr(dnx, f"{family}_graph")(*shape)


def adjacency_of(graph, *extra):
    adjacency = {q: set(graph.adj[q]) for q in graph}
    adjacency.update({q: set() for q in extra})
    return adjacency


PEGASUS_8 = fabric("pegasus", 8)
PEGASUS_RING = ring(sorted(PEGASUS_8)[:8])  # qubits of the fabric, couplers that are not


def disagreeing_cases():
    """(id, num_qubits, topology, adjacency, nodelist or None, edgelist or None, error); a
    None list is the adjacency's own. Under a fabric num_qubits bounds nothing: the fabric
    check names the qubit."""
    chimera_16 = fabric("chimera", 16, 16, 4)
    chimera_1 = ring(range(4))
    return [
        ("count below the fabric", 4, ("chimera", [1, 1, 4]), chimera_1, [0, 1, 2, 3, 4_000_000], None,
         "solver nodelist names qubit 4000000, which its Chimera [1, 1, 4] topology does not have"),
        ("nodelist past the count", 8, ("chimera", [1, 1, 4]), chimera_1, [0, 1, 2, 3, 4_000_000], None,
         "solver nodelist names qubit 4000000, which its Chimera [1, 1, 4] topology does not have"),
        ("count past twice the largest", 80000, ("chimera", [1, 1, 4]), ring(range(40000)), None, None,
         "solver nodelist names qubit 8, which its Chimera [1, 1, 4] topology does not have"),
        ("ring past the fabric", 79998, ("chimera", [1, 1, 4]), ring(range(40000)), None, None,
         "solver nodelist names qubit 8, which its Chimera [1, 1, 4] topology does not have"),
        ("stray qubit in a full fabric", 65536, ("chimera", [16, 16, 4]), adjacency_of(chimera_16, 5000), None, None,
         "solver nodelist names qubit 5000, which its Chimera [16, 16, 4] topology does not have"),
        ("stray qubit only in the adjacency", 65536, ("chimera", [16, 16, 4]), adjacency_of(chimera_16, 5000),
         sorted(chimera_16), None, "solver adjacency names qubit 5000, which its nodelist does not list"),
        ("pegasus ring, count of the ring", 8, ("pegasus", [8]), ring(range(8)), None, None,
         "solver nodelist names qubit 0, which its Pegasus [8] topology does not have"),
        ("pegasus ring off the fabric", 1344, ("pegasus", [8]), ring(range(8)), None, None,
         "solver nodelist names qubit 0, which its Pegasus [8] topology does not have"),
        ("pegasus ring on fabric qubits", 1344, ("pegasus", [8]), PEGASUS_RING, None, None,
         "solver edgelist names coupler (20, 21), which its Pegasus [8] topology does not have"),
        ("zephyr qubit past the fabric", 200, ("zephyr", [1, 2]), adjacency_of(fabric("zephyr", 1, 2), 24), None,
         None, "solver nodelist names qubit 24, which its Zephyr [1, 2] topology does not have"),
        ("edgelist qubit not listed", 8, ("chimera", [1, 1, 4]), chimera_1, [0, 1, 2], None,
         "solver adjacency names qubit 3, which its nodelist does not list"),
        ("edgelist coupler not adjacent", 8, ("chimera", [1, 1, 4]), chimera_1, None, [(0, 1), (0, 5)],
         "solver edgelist names qubit 5, which its nodelist does not list"),
        ("edgelist beyond the adjacency", 8, ("chimera", [1, 1, 4]), chimera_1, None,
         [(0, 1), (1, 2), (2, 3), (0, 3), (0, 2)],
         "solver edgelist names coupler (0, 2), which its adjacency does not list"),
        ("adjacency beyond the edgelist", 8, ("chimera", [1, 1, 4]), chimera_1, None, [(0, 1), (1, 2), (2, 3)],
         "solver adjacency names coupler (0, 3), which its edgelist does not list"),
    ] + [
        # Agreeing: a whole fabric, and one with every other qubit inactive.
        (f"{family} {part}", count, (family, shape), adjacency_of(g if part == "whole" else g.subgraph(sorted(g)[::2])),
         None, None, None)
        for family, shape, count in [("chimera", [2, 2, 4], 32), ("pegasus", [3], 144), ("zephyr", [2, 2], 80)]
        for g in [fabric(family, *shape)]
        for part in ("whole", "half")
    ]


DISAGREEING = disagreeing_cases()


def structured_mock(num_qubits, topology, adjacency, nodelist, edgelist):
    """A MockDWaveSampler subclass reporting these properties, as users build one; a None list
    is the adjacency's own."""
    links = adjacency
    nodes = sorted(set(adjacency) | {v for n in adjacency.values() for v in n}) if nodelist is None else nodelist
    edges = sorted({tuple(sorted((u, v))) for u in adjacency for v in adjacency[u]}) if edgelist is None else edgelist
    reports = {"num_qubits": num_qubits, "topology": {"type": topology[0], "shape": topology[1]}}

    def reported(attribute, value, fresh=False):
        # The mock's constructor builds and writes its own; ours are reported once it is built.
        def get(self):
            if self.__dict__.get("built"):
                return copy.deepcopy(value) if fresh else value
            if attribute in self.__dict__:
                return self.__dict__[attribute]
            own = getattr(dwave_samplers.MockQpu, attribute)
            return own.fget(self) if isinstance(own, property) else own

        return property(get, lambda self, own: self.__dict__.__setitem__(attribute, own))

    class Reporting(dwave_samplers.MockQpu):
        properties = reported("properties", reports, True)
        nodelist, edgelist = reported("nodelist", nodes), reported("edgelist", edges)
        adjacency = reported("adjacency", links)

        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            self.built = True

    return Reporting


@pytest.mark.parametrize("case", DISAGREEING, ids=[c[0] for c in DISAGREEING])
def test_sampler_properties_must_agree(fakes, monkeypatch, case):
    # Every qubit the properties name is checked before the graph is built or handed to the
    # clique embedding, whose package ends the process on a qubit or coupler outside its fabric.
    import dwave.system.samplers

    name, num_qubits, topology, adjacency, nodelist, edgelist, error = case
    monkeypatch.setattr(dwave.system.samplers, "DWaveSampler",
                        structured_mock(num_qubits, topology, adjacency, nodelist, edgelist))
    g = kestrum.VariableGenerator()
    x = g.array("Binary", 4)
    model = kestrum.Model(sum(x[i] * x[j] for i in range(4) for j in range(i + 1, 4)) - x.sum())
    client = kestrum.DWaveSamplerClient(solver=f"reporting {name}")
    if error is None:
        target = nx.Graph([(u, v) for u in adjacency for v in adjacency[u]])
        # The package that builds the fabric takes it too.
        getattr(dnx, f"{topology[0]}_graph")(*topology[1], node_list=list(target), edge_list=list(target.edges),
                                             check_node_list=True, check_edge_list=True)
        for method in ("Clique", "Minor", "Default"):
            result = kestrum.solve(model, client, dry_run=True, embedding_method=method)
            verify_embedding(dict(enumerate(result.embedding.chains)), nx.complete_graph(4), target)
        assert sorted(client.graph.nodes) == sorted(target)
        return
    for method in ("Clique", "Minor", "Default"):
        with pytest.raises(ValueError, match=f"^{re.escape(error)}$"):
            kestrum.solve(model, client, dry_run=True, embedding_method=method)
    with pytest.raises(ValueError, match=f"^{re.escape(error)}$"):
        client.graph


def test_graph_adjacency_is_read_as_it_was(fakes, monkeypatch):
    import dwave.system.samplers

    adjacency = {}
    adjacency.update({0: Emptying(adjacency, [1]), 1: [0]})
    properties = {"num_qubits": 2, "topology": {"type": "chimera", "shape": [1, 1, 1]}}
    monkeypatch.setattr(dwave.system.samplers, "DWaveSampler", bare_sampler(properties, adjacency, [0, 1], [(0, 1)]))
    graph = kestrum.DWaveSamplerClient(solver="emptying_adjacency").graph
    assert graph.adjacency == [[1], [0]] and adjacency == {}


GRAPH_BASE = {"num_qubits": 2, "topology": {"type": "unknown", "shape": []}}


@pytest.mark.parametrize("change, error", [
    ({"nodelist": [0, 1.5]}, TypeError("solver nodelist value 1.5 is not an integer")),
    ({"nodelist": [0, 2**64]}, ValueError(f"solver nodelist value {2**64} is out of range: 0 to 4294967295")),
    ({"shape": [-1, 2, 4]}, ValueError("solver topology shape value -1 is out of range: 0 to 4294967295")),
    ({"shape": "124"}, TypeError("solver topology shape '124' is not a sequence of integers")),
    ({"type": 3}, TypeError("solver topology type 3 is not a str")),
    ({"edgelist": [(0, 1, 2)]}, TypeError("solver edgelist item (0, 1, 2) is not a pair of integers")),
    ({"edgelist": [(0, np.float64(1))]}, TypeError("solver edgelist value np.float64(1.0) is not an integer")),
    ({"adjacency": {0: {1}, 1: {0.0}}}, TypeError("solver adjacency value 0.0 is not an integer")),
    ({"adjacency": {0: {1}, 1: {0}, -1: set()}},
     ValueError("solver adjacency value -1 is out of range: 0 to 4294967295")),
    ({"adjacency": {0: {1}, 1: set()}},
     ValueError("solver adjacency names coupler (0, 1), which it lists from qubit 0 only")),
    ({"adjacency": {0: set(), 1: {0}}},
     ValueError("solver adjacency names coupler (1, 0), which it lists from qubit 1 only")),
], ids=["float qubit", "qubit 2**64", "negative shape", "text shape", "numeric type", "edge triple", "float in an edge",
        "float neighbour", "negative key", "one-sided coupler", "one-sided the other way"])
def test_graph_properties_of_another_type_are_named(fakes, monkeypatch, change, error):
    import dwave.system.samplers

    properties = copy.deepcopy(GRAPH_BASE)
    properties["topology"].update({k: change.pop(k) for k in ("type", "shape") if k in change})
    lists = {"adjacency": {0: {1}, 1: {0}}, "nodelist": [0, 1], "edgelist": [(0, 1)], **change}
    monkeypatch.setattr(dwave.system.samplers, "DWaveSampler", bare_sampler(properties, **lists))
    with pytest.raises(type(error), match=f"^{re.escape(str(error))}$"):
        kestrum.DWaveSamplerClient(solver=f"another type {sorted(change)} {error}").graph


@pytest.mark.parametrize("family, shape, ids", [
    ("chimera", [1, 1, 4], 8), ("chimera", [2, 3, 2], 48), ("chimera", [3, 2, 3], 72),
    ("pegasus", [2], 48), ("pegasus", [3], 144),
    ("zephyr", [1, 2], 24), ("zephyr", [2, 1], 40), ("zephyr", [2, 2], 80),
    ("kings", [3, 3], 9), ("kings", [2, 4], 8), ("kings", [4, 1], 4),
])
def test_fabric_qubits_and_couplers_are_those_of_the_topology(fakes, monkeypatch, family, shape, ids):
    # Every pair of ids as a two-qubit graph with one coupler, and every id as a lone qubit:
    # taken exactly when the fabric dwave_networkx builds (a king lattice for Kings) has it.
    import dwave.system.samplers

    fabric_graph = king_lattice(*shape) if family == "kings" else getattr(dnx, f"{family}_graph")(*shape)
    listed = {}

    class Listed:
        def __init__(self, **kwargs):
            self.properties = {"num_qubits": ids + 2, "topology": {"type": family, "shape": shape}}
            self.adjacency = {q: {v for e in listed["edges"] for v in e if v != q} for q in listed["nodes"]}
            self.nodelist, self.edgelist = listed["nodes"], listed["edges"]

    monkeypatch.setattr(dwave.system.samplers, "DWaveSampler", Listed)

    def taken(nodes, edges):
        listed.update(nodes=nodes, edges=edges)
        try:
            kestrum.DWaveSamplerClient(solver=f"fabric {family} {shape} {nodes} {edges}").graph
            return True
        except ValueError as error:
            assert "topology does not have" in str(error)
            return False

    assert {q for q in range(ids + 2) if taken([q], [])} == set(fabric_graph)
    qubits = sorted(fabric_graph)
    couplers = {(a, b) for a, b in itertools.combinations(qubits, 2) if taken([a, b], [(a, b)])}
    assert couplers == {tuple(sorted(e)) for e in fabric_graph.edges}


KINGS_3 = king_lattice(3, 3)


def without(graph, edges=(), nodes=()):
    g = graph.copy()
    g.remove_edges_from(edges)
    g.remove_nodes_from(nodes)
    return g


@pytest.mark.parametrize("target", [
    KINGS_3, without(KINGS_3, edges=[(0, 1)]), without(KINGS_3, edges=[(3, 4)]), without(KINGS_3, edges=[(1, 3)]),
    without(KINGS_3, nodes=[4]), without(KINGS_3, edges=[(0, 1), (1, 4), (3, 4), (0, 4)]),
], ids=["whole", "less (0, 1)", "less (3, 4)", "less (1, 3)", "less qubit 4", "less four"])
def test_kings_clique_follows_the_listed_couplers(fakes, monkeypatch, target):
    # The lattice construction counts only where the graph's own couplers make it a clique;
    # otherwise Clique fails and Default takes the minor embedding.
    import dwave.system.samplers

    adjacency = {q: set(target.adj[q]) for q in target}
    monkeypatch.setattr(dwave.system.samplers, "DWaveSampler",
                        structured_mock(9, ("kings", [3, 3]), adjacency, sorted(target), None))
    x = kestrum.VariableGenerator().array("Binary", 3)
    model = kestrum.Model(x[0] * x[1] + x[1] * x[2] + x[0] * x[2] - x.sum())
    client = kestrum.DWaveSamplerClient(solver=f"kings less {sorted(target.edges)}")
    construction = {0: [0, 1], 1: [3], 2: [4]}
    try:
        clique_fits = verify_embedding(construction, nx.complete_graph(3), target)
    except Exception:
        clique_fits = False
    if clique_fits:
        chains = kestrum.solve(model, client, dry_run=True, embedding_method="Clique").embedding.chains
        assert [list(c) for c in chains] == list(construction.values())
    else:
        with pytest.raises(RuntimeError, match="^clique embedding failed"):
            kestrum.solve(model, client, dry_run=True, embedding_method="Clique")
    chains = kestrum.solve(model, client, dry_run=True, embedding_method="Default").embedding.chains
    verify_embedding(dict(enumerate(chains)), nx.complete_graph(3), target)


# A graph read in a child, whose time and peak memory are measured around it: the sampler
# claims a large fabric (or qubit count) and lists two or three qubits.
CLAIMED_FABRIC = r"""
import json, os, resource, sys, time, warnings
warnings.simplefilter("ignore")
import dwave.system.samplers
import kestrum

case = json.loads(sys.argv[1])
if "libasan" not in os.environ.get("LD_PRELOAD", ""):
    # A claim that did cost its size would end here rather than take the machine's memory.
    size = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 30), resource.RLIM_INFINITY))


class Claiming:
    def __init__(self, **kwargs):
        self.properties = {"num_qubits": case["num_qubits"], "topology": {"type": case["type"], "shape": case["shape"]}}
        edges = [tuple(e) for e in case["edges"]]
        self.adjacency = {q: {v for e in edges if q in e for v in e if v != q} for q in case["nodes"]}
        self.nodelist, self.edgelist = case["nodes"], edges


dwave.system.samplers.DWaveSampler = Claiming
client = kestrum.DWaveSamplerClient(solver="claiming")
x = kestrum.VariableGenerator().array("Binary", 2)
model = kestrum.Model(x[0] * x[1] - x[0])
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
graph = client.graph
chains = None
if case["edges"]:
    chains = [[int(q) for q in c] for c in kestrum.solve(model, client, dry_run=True).embedding.chains]
elapsed = time.perf_counter() - start
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print(json.dumps({"seconds": elapsed, "grown_kb": grown, "nodes": graph.nodes, "chains": chains}))
"""


def run_child(script, *args):
    """`script` run by a child interpreter with these arguments; it must exit normally."""
    done = subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True, timeout=300,
                          cwd=pathlib.Path(__file__).resolve().parent.parent,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr[-2000:]
    return done


def chimera_claim(m, edges=()):
    size = m * m * 8
    nodes = sorted({0, size // 2, *itertools.chain(*edges)})
    return {"type": "chimera", "shape": [m, m, 4], "num_qubits": size, "nodes": nodes, "edges": [list(e) for e in edges]}


@pytest.mark.parametrize("case", [
    chimera_claim(700), chimera_claim(1000), chimera_claim(1000, edges=[(0, 4)]),
    {"type": "unknown", "shape": [], "num_qubits": 100_000_000, "nodes": [0, 50_000_000], "edges": []},
    {"type": "unknown", "shape": [], "num_qubits": 2 * 4_074_475_768, "nodes": [0, 4_074_475_768], "edges": []},
], ids=["chimera 700", "chimera 1000", "chimera 1000 with a coupler, solved", "qubit 50,000,000",
        "qubit 4,074,475,768"])
def test_graph_cost_follows_the_listed_qubits(case):
    done = run_child(CLAIMED_FABRIC, json.dumps(case))
    measured = json.loads(done.stdout.splitlines()[-1])
    assert measured["nodes"] == case["nodes"]
    assert measured["seconds"] < 5 and measured["grown_kb"] < 64 * 1024, measured
    if case["edges"]:
        # No clique on a fabric listing three of its qubits: Default takes the minor embedding.
        assert sorted(measured["chains"]) == [[0], [4]]


# Solves in a child whose clique cache lives in `place`: Clique and Default in turn, each on
# a graph of its own (one qubit broken), the same graphs in every child.
CLIQUE_CACHE = r"""
import os, sys, warnings
warnings.simplefilter("ignore")
from minorminer import busclique
import dwave.system.samplers
from tests.fakes import dwave_samplers
import kestrum

place, how, solves = sys.argv[1], sys.argv[2], int(sys.argv[3])
busclique.busgraph_cache.cache_rootdir = classmethod(lambda cls, version=None: place)
if how == "moved away":
    # As when another process has just moved the file away.
    def gone(source, target, *args, **kwargs):
        raise FileNotFoundError(2, "No such file or directory", os.fspath(source), None, os.fspath(target))
    os.rename = os.replace = gone


class Broken(dwave_samplers.MockQpu):
    def __init__(self, **kwargs):
        super().__init__(broken_nodes=[int(kwargs["solver"].rsplit("_", 1)[1])], **kwargs)


dwave.system.samplers.DWaveSampler = Broken
x = kestrum.VariableGenerator().array("Binary", 5)
model = kestrum.Model(sum(x[i] * x[j] for i in range(5) for j in range(i + 1, 5)) - x.sum())
for k in range(solves):
    method = ("Clique", "Default")[k % 2]
    try:
        result = kestrum.solve(model, kestrum.DWaveSamplerClient(solver=f"cache_{k}"), embedding_method=method)
        print(method, result.best.objective, flush=True)
    except Exception as error:
        print("lost", method, repr(error), flush=True)
"""


@pytest.mark.parametrize("how, processes, solves", [
    ("beneath a file", 1, 4), ("moved away", 1, 4), ("shared", 8, 12),
])
def test_clique_cache_failures_never_lose_a_solve(tmp_path, how, processes, solves):
    place = tmp_path / "cache"
    if how == "beneath a file":
        (tmp_path / "file").write_text("")
        place = tmp_path / "file" / "cache"  # no process can make it, root's neither
    children = [subprocess.Popen([sys.executable, "-c", CLIQUE_CACHE, str(place), how, str(solves)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 cwd=pathlib.Path(__file__).resolve().parent.parent,
                                 env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
                for _ in range(processes)]
    outputs = [child.communicate(timeout=600) for child in children]
    assert [child.returncode for child in children] == [0] * processes, [err[-2000:] for _, err in outputs]
    lines = [line.split(maxsplit=2) for out, _ in outputs for line in out.splitlines()]
    # Default always solves; Clique fails only on a cache that failed twice running, named so.
    lost = [words for words in lines if words[0] == "lost"]
    assert all(words[1] == "Clique" and "the clique cache of minorminer failed" in words[2] for words in lost), lost
    solved = [words for words in lines if words[0] != "lost"]
    assert all(words[1] == "-1.0" for words in solved)
    assert len(lines) == processes * solves
    assert sorted(words[0] for words in solved if words[0] == "Default") == ["Default"] * (processes * solves // 2)
    if how != "shared":
        assert len(lost) == processes * solves // 2
    if how == "shared":
        assert any(place.rglob("*"))  # the cache was there to share


# ------------------------------------------------------------------ the road on real machines


def machine(topology, shape, broken=(), nodelist=None, edgelist=None):
    """dwave-system's mock of a machine of this topology with `broken` qubits inactive, or
    with the working graph `nodelist`/`edgelist` (its num_qubits then counts the listed)."""

    class Machine(dwave_samplers.MockQpu):
        def __init__(self, token=None, endpoint=None, proxy=None, solver=None, **kwargs):
            kwargs.pop("compress_qpu_problem_data", None)
            lists = {} if nodelist is None else {"nodelist": nodelist, "edgelist": edgelist}
            MockDWaveSampler.__init__(self, topology_type=topology, topology_shape=shape, broken_nodes=list(broken),
                                      **lists, **kwargs)
            self.solver = types.SimpleNamespace(id=solver)

    return Machine


def clique_qubo(g, n=5):
    """A QUBO over n Binary variables, every pair coupled, and its brute-force optimum."""
    x = g.array("Binary", n)
    linear = [(-1) ** i * (i + 1) for i in range(n)]
    quadratic = {(i, j): (-1) ** (i + j) * (1 + (i * 7 + j * 3) % 3) for i in range(n) for j in range(i + 1, n)}

    def energy(v):
        return sum(h * a for h, a in zip(linear, v)) + sum(c * v[i] * v[j] for (i, j), c in quadratic.items())

    objective = sum(h * x[i] for i, h in enumerate(linear)) + sum(c * x[i] * x[j] for (i, j), c in quadratic.items())
    return kestrum.Model(objective), min(energy(v) for v in itertools.product((0, 1), repeat=n))


def check_solved(result, optimum, target, n=5):
    """The best solution is the optimum and the chains are a clique embedding in `target`."""
    assert result.best.objective == pytest.approx(optimum)
    chains = {i: [int(q) for q in c] for i, c in enumerate(result.embedding.chains)}
    verify_embedding(chains, nx.complete_graph(n), target)
    return chains


@pytest.mark.parametrize("name, topology, shape", [
    ("Advantage_system4.1", "pegasus", [16]), ("Advantage_system6.4", "pegasus", [16]),
    ("Advantage2_prototype2.5", "zephyr", [6, 4]),
])
def test_named_machines_solve_on_the_lists_of_each_solve(fakes, monkeypatch, name, topology, shape):
    import dwave.system.samplers

    model, optimum = clique_qubo(kestrum.VariableGenerator())
    # A dry run embeds into the built-in ideal graph and makes no sampler.
    kestrum.set_seed(11)
    ideal = kestrum.solve(model, kestrum.DWaveSamplerClient(solver=name), dry_run=True, embedding_method="Minor")
    assert fakes.made() == []
    # The machine lacks a qubit of every chain that embedding chose: a real solve with the
    # same seed embeds into what the machine lists instead.
    broken = {int(c[0]) for c in ideal.embedding.chains}
    for _ in range(2):
        sampler = machine(topology, shape, broken)
        monkeypatch.setattr(dwave.system.samplers, "DWaveSampler", sampler)
        kestrum.set_seed(11)
        client = kestrum.DWaveSamplerClient(solver=name)
        client.parameters.num_reads = 50
        result = kestrum.solve(model, client, embedding_method="Minor")
        working = sampler(solver=name).to_networkx_graph()
        chains = check_solved(result, optimum, working)
        assert not broken & {q for c in chains.values() for q in c}
        # The lists change: the qubits this solve used go inactive, and a new client of the
        # same name embeds around them.
        broken |= {c[0] for c in chains.values()}


SHORT = [("chimera", [4], [4, 4, 4]), ("chimera", [4, 4], [4, 4, 4]), ("chimera", [2, 3], [2, 3, 4]),
         ("zephyr", [2], [2, 4])]


def every_other(graph, step=7):
    """The graph with every `step`-th qubit inactive: (nodelist, edgelist)."""
    kept = sorted(graph)[1::step] + [q for k, q in enumerate(sorted(graph)) if k % step not in (0, 1)]
    working = graph.subgraph(kept)
    return sorted(working), sorted(tuple(sorted(e)) for e in working.edges)


@pytest.mark.parametrize("topology, shape, full, lists", [
    *[(t, s, f, "whole") for t, s, f in SHORT],
    *[(t, s, f, "working") for t, s, f in SHORT],
    *[(t, s, s, "working") for t, s in [("chimera", [4, 4, 4]), ("chimera", [3, 2, 4]), ("pegasus", [3]),
                                        ("pegasus", [6]), ("zephyr", [2, 4]), ("zephyr", [3, 2])]],
], ids=lambda v: str(v) if isinstance(v, str) else "-".join(map(str, v)))
def test_short_shapes_and_working_graph_mocks(fakes, monkeypatch, topology, shape, full, lists):
    # A short shape names the fabric of its full form (t = 4); dwave-system's mock given a
    # working graph reports the listed count as num_qubits, which bounds nothing here.
    import dwave.system.samplers

    fabric_graph = getattr(dnx, f"{topology}_graph")(*full)
    nodes, edges = every_other(fabric_graph) if lists == "working" else (None, None)
    sampler = machine(topology, shape, nodelist=nodes, edgelist=edges)
    monkeypatch.setattr(dwave.system.samplers, "DWaveSampler", sampler)
    target = sampler(solver="x").to_networkx_graph()
    model, optimum = clique_qubo(kestrum.VariableGenerator(), 4)
    client = kestrum.DWaveSamplerClient(solver=f"short {topology} {shape} {lists}")
    assert sorted(client.graph.nodes) == sorted(target)
    for method in ("Default", "Clique", "Minor", "Parallel"):
        check_solved(kestrum.solve(model, client, embedding_method=method), optimum, target, 4)


@pytest.mark.parametrize("topology, shape, full", SHORT, ids=lambda v: "-".join(map(str, v)))
def test_short_shapes_refuse_what_their_fabric_lacks(fakes, monkeypatch, topology, shape, full):
    import dwave.system.samplers

    fabric_graph = getattr(dnx, f"{topology}_graph")(*full)
    last = max(fabric_graph)
    assert not fabric_graph.has_edge(0, last)
    for given in (shape, full):
        properties = {"num_qubits": last + 1, "topology": {"type": topology, "shape": given}}
        monkeypatch.setattr(dwave.system.samplers, "DWaveSampler", bare_sampler(properties, {0: {last}, last: {0}}))
        topology_text = f"{topology.capitalize()} [{', '.join(map(str, given))}]"
        with pytest.raises(ValueError, match=re.escape(f"names coupler (0, {last}), which its {topology_text}")):
            kestrum.DWaveSamplerClient(solver=f"foreign {topology} {given}").graph


def test_long_values_are_quoted_short_and_repeats_are_kept_once(fakes, monkeypatch):
    import dwave.system.samplers

    chimera = dnx.chimera_graph(4)
    properties = {"num_qubits": 128, "topology": {"type": "chimera", "shape": [4, 4, 4]}}
    adjacency = {q: set(chimera.adj[q]) for q in chimera}
    for change in ({"nodelist": dict.fromkeys(range(128)).keys()}, {"edgelist": set(chimera.edges)}):
        monkeypatch.setattr(dwave.system.samplers, "DWaveSampler", bare_sampler(properties, adjacency, **change))
        with pytest.raises(TypeError, match=r"^solver (nodelist|edgelist) .{200}\.\.\. is not a sequence") as error:
            kestrum.DWaveSamplerClient(solver=f"long {sorted(change)}").graph
        assert len(str(error.value)) < 260
    both_ways = [e for u, v in chimera.edges for e in ((u, v), (v, u))]
    monkeypatch.setattr(dwave.system.samplers, "DWaveSampler",
                        bare_sampler(properties, adjacency, sorted(chimera) * 2, both_ways))
    graph = kestrum.DWaveSamplerClient(solver="listed twice").graph
    assert graph.nodes == sorted(chimera)
    assert len(graph.edges) == 352 and {tuple(sorted(e)) for e in graph.edges} == {tuple(sorted(e)) for e in chimera.edges}


# A real solve in a child, its peak memory measured around the solve alone (the peak is reset
# first, so that what the set-up freed does not hide it), and the qubits that its chains, its
# physical polynomial and its physical values name. With "table", the physical polynomial of the
# same chains is built alone instead, measured likewise.
ROAD_MEMORY = r"""
import gc, json, re, sys, types, warnings
warnings.simplefilter("ignore")
import dimod
import dwave.system.samplers
import numpy as np
from dwave.system.testing import MockDWaveSampler
import kestrum

case = json.loads(sys.argv[1])


def peak_kb():
    return int(re.search(r"VmHWM:\s+(\d+)", open("/proc/self/status").read()).group(1))


def fresh_peak_kb():
    gc.collect()
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
    except OSError:
        pass
    return peak_kb()


if case.get("table"):
    from tests.embedding_module import load
    from tests.graph_module import load as load_graphs

    a, b = case["ids"]
    graph = load_graphs().make_graph(-1, [], [a, b], [(a, b)])
    x = kestrum.VariableGenerator().array("Binary", 2)
    before = fresh_peak_kb()
    physical = load().embed_polynomial(x[0] * x[1] - x[0], graph, [[a], [b]], 1.0, 1.0)
    print(json.dumps({"grown_kb": peak_kb() - before}))
    sys.exit(0)


class Pair:
    # Two coupled qubits at ids near 10**7 of a graph without a fabric.
    def __init__(self, **kwargs):
        a, b = case["ids"]
        self.solver = types.SimpleNamespace(id=kwargs["solver"])
        self.properties = {"num_qubits": b + 1, "topology": {"type": "unknown", "shape": []}}
        self.adjacency, self.nodelist, self.edgelist = {a: {b}, b: {a}}, [a, b], [(a, b)]

    def sample_qubo(self, Q, **kwargs):
        answer = dimod.ExactSolver().sample_qubo(Q)
        answer.info["timing"] = {"qpu_access_time": 10.0}
        return answer


class HighPegasus(MockDWaveSampler):
    # Pegasus 16 with only the last columns and rows of qubits active: the chains lie at high ids.
    def __init__(self, **kwargs):
        super().__init__(topology_type="pegasus", topology_shape=[16],
                         broken_nodes=[q for q in range(5760) if q % 2880 < 2000])
        self.solver = types.SimpleNamespace(id=kwargs["solver"])

    def sample_qubo(self, Q, **kwargs):
        # Every read a row of its own, as the machine answers (the mock merges equal ones).
        best = super().sample_qubo(Q, **kwargs).first.sample
        labels = sorted(best)
        rows = np.tile([best[q] for q in labels], (kwargs["num_reads"], 1))
        answer = dimod.SampleSet.from_samples_bqm((rows, labels), dimod.BinaryQuadraticModel.from_qubo(Q))
        answer.info["timing"] = {"qpu_access_time": 10.0}
        return answer


dwave.system.samplers.DWaveSampler = Pair if case["kind"] == "pair" else HighPegasus
x = kestrum.VariableGenerator().array("Binary", case["n"])
model = kestrum.Model(sum(x[i] * x[j] for i in range(case["n"]) for j in range(i + 1, case["n"])) - x.sum())
client = kestrum.DWaveSamplerClient(solver="measured")
client.parameters.num_reads = case["reads"]
client.graph
before = fresh_peak_kb()
result = kestrum.solve(model, client, embedding_method="Minor", sort_solution=False, filter_solution=False)
grown = peak_kb() - before
embedding = result.embedding
qubits = sorted({int(q) for c in embedding.chains for q in c})
rows = len(embedding.chain_break_fractions)
poly_ids = sorted({i for ids in embedding.poly.as_dict() for i in ids})
# The physical values of a sample: each key names its qubit, its value the sample's at that qubit.
answer = result.client_result
sampled = [dict(zip(answer.variables, map(float, row))) for row in answer.record.sample]
values = []
for k in (0, rows - 1):
    physical = embedding.values_list[k]
    values.append({"keys": sorted(i for key in physical.keys() for (i,) in key.as_dict()),
                   "same": all(physical[key] == sampled[k].get(key.as_dict().popitem()[0][0]) for key in physical.keys())})
print(json.dumps({"grown_kb": grown, "objective": result.best.objective, "qubits": qubits, "rows": rows,
                  "poly_ids": poly_ids, "values": values}))
"""


@pytest.mark.parametrize("case, lowest, highest", [
    ({"kind": "pair", "ids": [10**7 - 1, 10**7], "n": 2, "reads": 4}, 10**7 - 1, 10**7),
    ({"kind": "pegasus", "n": 5, "reads": 10000}, 2000, 4880),
], ids=["ids near 10**7", "Pegasus 16, 10000 reads"])
def test_solve_memory_follows_the_qubits_used(case, lowest, highest):
    done = run_child(ROAD_MEMORY, json.dumps(case))
    measured = json.loads(done.stdout.splitlines()[-1])
    assert measured["objective"] == -1.0
    qubits = measured["qubits"]
    assert min(qubits) >= lowest and max(qubits) >= highest
    assert measured["rows"] == case["reads"]
    # The chains, the physical polynomial and every sample's physical values name the same qubits.
    assert measured["poly_ids"] == qubits
    assert measured["values"] == [{"keys": qubits, "same": True}] * 2
    if case["kind"] == "pair":
        # One physical variable per id up to the largest qubit, as the polynomial alone costs;
        # the sample rows and the embedding's tables add nothing by the ids.
        table = json.loads(run_child(ROAD_MEMORY, json.dumps({**case, "table": True})).stdout.splitlines()[-1])
        assert table["grown_kb"] > 500 * 1024
        assert measured["grown_kb"] < table["grown_kb"] + 16 * 1024, (measured, table)
    else:
        # A few MB above the model (more under a sanitizer's shadow memory, red zones and
        # quarantine): rows by the ids would cost 390 MB.
        sanitized = any(name in os.environ.get("LD_PRELOAD", "") for name in ("libasan", "libtsan"))
        limit_mb = 96 if sanitized else 16
        assert measured["grown_kb"] < limit_mb * 1024, measured


# Default on a Chimera 16 machine in a child whose clique cache always fails: the search
# without the cache would abort the process.
CACHE_ALWAYS_FAILS = r"""
import sys, warnings
warnings.simplefilter("ignore")
from minorminer import busclique
import dwave.system.samplers
from tests.fakes import dwave_samplers
import kestrum

place = sys.argv[1]
busclique.busgraph_cache.cache_rootdir = classmethod(lambda cls, version=None: place)
real = busclique.find_clique_embedding
calls = []


def recorded(*args, **kwargs):
    calls.append(kwargs)
    return real(*args, **kwargs)


busclique.find_clique_embedding = recorded


class Chimera16(dwave_samplers.MockQpu):
    def __init__(self, **kwargs):
        dwave_samplers.MockDWaveSampler.__init__(self, topology_type="chimera", topology_shape=[16, 16, 4])
        self.solver = dwave_samplers.types.SimpleNamespace(id=kwargs["solver"])


dwave.system.samplers.DWaveSampler = Chimera16
x = kestrum.VariableGenerator().array("Binary", 3)
model = kestrum.Model(x[0] * x[1] + x[1] * x[2] + x[0] * x[2] - x.sum())
result = kestrum.solve(model, kestrum.DWaveSamplerClient(solver="chimera 16"))
print("Default", result.best.objective, flush=True)
try:
    kestrum.solve(model, kestrum.DWaveSamplerClient(solver="chimera 16"), embedding_method="Clique")
except RuntimeError as error:
    print("Clique", error, flush=True)
print("calls", sorted({str(sorted(kw)) for kw in calls}), len(calls), flush=True)
"""


def test_a_failing_clique_cache_never_ends_the_process(tmp_path):
    (tmp_path / "file").write_text("")
    done = run_child(CACHE_ALWAYS_FAILS, str(tmp_path / "file" / "cache"))
    lines = done.stdout.splitlines()
    assert lines[0] == "Default -1.0"
    assert lines[1].startswith("Clique clique embedding failed: the clique cache of minorminer failed: ")
    # Only ever with its cache, each solve trying it twice.
    assert lines[2] == "calls ['[]'] 4"


# ------------------------------------------------------------------ direct solve methods


def test_qpu_direct_solve_requests_and_offsets(fakes, tmp_path):
    g = kestrum.VariableGenerator()
    x = g.array("Binary", 2)
    client = kestrum.DWaveSamplerClient(solver="mock_chimera")
    client.write_request_data = tmp_path / "request.txt"
    client.write_response_data = tmp_path / "response.txt"
    # Variables 0 and 4 are coupled on a Chimera cell.
    y = g.array("Binary", 5)
    answer = client.solve(2 * y[0] * y[4] - y[0] + 3)
    assert fakes.sampled()[-1][2] == {(2, 6): 2.0, (2, 2): -1.0}
    assert (tmp_path / "request.txt").read_text() == "{(2, 6): 2.0, (2, 2): -1.0}"
    assert isinstance(answer, dimod.SampleSet)
    response = (tmp_path / "response.txt").read_text()
    assert response.startswith("SampleSet(") or "rec.array" in response or "SampleSet" in response
    for sample, energy in answer.data(["sample", "energy"]):
        assert energy == pytest.approx(2 * sample[2] * sample[6] - sample[2] + 3)
    s = kestrum.VariableGenerator().array("Ising", 5)
    answer = client.solve(2 * s[0] * s[4] - s[0] + 3)
    assert fakes.sampled()[-1][2] == ({0: -1.0}, {(0, 4): 2.0})
    assert (tmp_path / "request.txt").read_text() == "{'h': {0: -1.0}, 'J': {(0, 4): 2.0}}"
    assert min(answer.record.energy) == pytest.approx(0.0)


@pytest.mark.parametrize("cls, objective, error, message", [
    (kestrum.DWaveSamplerClient, "constant", ValueError, "^DWaveSamplerClient cannot treat a polynomial with no variables$"),
    (kestrum.DWaveSamplerClient, "empty", ValueError, "^DWaveSamplerClient cannot treat a polynomial with no variables$"),
    (kestrum.DWaveSamplerClient, "cubic", ValueError,
     "^the degree of the objective polynomial is too high to solve. A binary quadratic polynomial is required.$"),
    (kestrum.DWaveSamplerClient, "integer", ValueError,
     "^the degree of the objective polynomial is too high to solve. A binary quadratic polynomial is required.$"),
    (kestrum.DWaveSamplerClient, "mixed", ValueError,
     "^polynomials that contain both binary and Ising variables is not allowed$"),
    (kestrum.LeapHybridSamplerClient, "constant", ValueError,
     "^LeapHybridSamplerClient cannot treat a polynomial with no variables$"),
    (kestrum.LeapHybridSamplerClient, "cubic", ValueError,
     "^unsupported variable type is detected. The binary quadratic polynomial is required.$"),
    (kestrum.LeapHybridSamplerClient, "real", ValueError,
     "^unsupported variable type is detected. The binary quadratic polynomial is required.$"),
    (kestrum.LeapHybridSamplerClient, "mixed", ValueError,
     "^polynomials that contain both binary and Ising variables is not allowed$"),
    (kestrum.LeapHybridSamplerClient, "zero matrix", ValueError,
     "^LeapHybridSamplerClient cannot treat a matrix with no variables$"),
    (kestrum.LeapHybridCQMSamplerClient, "constant", ValueError,
     "^LeapHybridCQMSamplerClient cannot treat a polynomial with no variables$"),
    (kestrum.LeapHybridCQMSamplerClient, "real product", ValueError,
     "^unsupported variable type is detected. The binary quaratic polynomial is required.$"),
    (kestrum.LeapHybridCQMSamplerClient, "zero matrix", ValueError,
     "^LeapHybridCQMSamplerClient cannot treat a matrix with no variables$"),
])
@pytest.mark.parametrize("dry", [False, True])
def test_direct_solve_refusals(fakes, tmp_path, cls, objective, error, message, dry):
    g = kestrum.VariableGenerator()
    x, s = g.array("Binary", 3), g.array("Ising", 2)
    n, r = g.scalar("Integer", bounds=(0, 3)), g.scalar("Real", bounds=(0, 1))
    objectives = {
        "constant": x[0] - x[0] + 2, "empty": x[0] - x[0], "cubic": x[0] * x[1] * x[2], "integer": n + x[0],
        "mixed": x[0] * s[0], "real": x[0] + r, "real product": r * x[0], "zero matrix": g.matrix("Binary", 3),
    }
    client = cls(solver="mock_chimera")
    client.write_request_data = tmp_path / "request.txt"
    with pytest.raises(error, match=message):
        client.solve(objectives[objective], dry_run=dry)
    assert fakes.made() == [] and not (tmp_path / "request.txt").exists()


@pytest.mark.parametrize("cls", CLASSES)
def test_direct_dry_run_and_overload_selection(fakes, tmp_path, cls):
    g = kestrum.VariableGenerator()
    x = g.array("Binary", 5)  # qubits 0 and 4 are coupled
    client = cls(solver="mock_chimera")
    client.write_request_data = tmp_path / "request.txt"
    assert client.solve(x[0] * x[4] - x[0], True) is None
    assert client.solve(objective=x[0] * x[4] - x[0], dry_run=True) is None
    assert (tmp_path / "request.txt").exists() and fakes.made() == []
    for bad in (None, 1, 0):
        with pytest.raises(TypeError):
            client.solve(x[0] * x[4] - x[0], dry_run=bad)
    assert isinstance(client.solve(x[0] * x[4] - x[0], False), dimod.SampleSet)
    if cls is not kestrum.LeapHybridCQMSamplerClient:
        with pytest.raises(TypeError):
            client.solve(kestrum.equal_to(x[0] + x[1], 1))
    if cls is kestrum.DWaveSamplerClient:
        with pytest.raises(TypeError):
            client.solve(g.matrix("Binary", 2))


def test_hybrid_direct_matrix_objective(fakes):
    g = kestrum.VariableGenerator()
    m = g.matrix("Binary", 2)
    m.quadratic[0, 1] = 2.0
    m.linear[0] = -1.0
    m.constant = 3.0
    answer = kestrum.LeapHybridSamplerClient().solve(m)
    assert fakes.sampled()[-1][2] == {(0, 1): 2.0, (0, 0): -1.0}
    assert answer.first.energy == pytest.approx(2.0)
    assert answer.info["run_time"] == dwave_samplers.RUN_TIME


def test_cqm_direct_solve_overloads(fakes, tmp_path):
    g = kestrum.VariableGenerator()
    x = g.array("Binary", 2)
    n = g.scalar("Integer", bounds=(0, 3))
    s = g.scalar("Ising")
    client = kestrum.LeapHybridCQMSamplerClient()
    client.write_request_data = tmp_path / "request.txt"
    client.write_response_data = tmp_path / "response.txt"
    violable = kestrum.equal_to(x[0] + x[1], 1)
    always = kestrum.less_equal(x[0] + x[1], 5)
    # Integer squares and a Binary-Ising mix pass on this road.
    answer = client.solve(n * n + x[0] * s)
    assert isinstance(answer, dimod.SampleSet)
    assert (tmp_path / "request.txt").read_text() == str(fakes.sampled()[-1][2])
    assert (tmp_path / "response.txt").read_text() == repr(answer)
    feasible = client.solve(violable).filter(lambda d: d.is_feasible)
    assert sorted(tuple(sample.values()) for sample in feasible.samples()) == [(0, 1), (1, 0)]
    client.solve(x[0], kestrum.ConstraintList([violable]))
    client.solve(g.matrix("Binary", 2), violable)  # a constant objective with a violable constraint
    for call in (lambda dry: client.solve(always, dry_run=dry),
                 lambda dry: client.solve(kestrum.ConstraintList(), dry_run=dry),
                 lambda dry: client.solve(g.matrix("Binary", 2), always, dry_run=dry)):
        for dry in (False, True):
            with pytest.raises(ValueError, match="^LeapHybridCQMSamplerClient cannot treat a model with no variables$"):
                call(dry)
    # A left side that does not fit goes in as its penalty, which must itself be quadratic.
    with pytest.raises(ValueError, match="^Input polynomial must be quadratic$"):
        y = g.array("Binary", 3)
        client.solve(x[0], kestrum.equal_to(y[0] * y[1] * y[2], 1))
    other = kestrum.VariableGenerator().array("Binary", 2)
    with pytest.raises(ValueError, match="different variable allocator"):
        client.solve(x[0], kestrum.equal_to(other.sum(), 1))
    assert len(fakes.sampled()) == 4


# ------------------------------------------------------------------ the CQM sent equals the user's model


def test_cqm_model_term_by_term(fakes):
    g = kestrum.VariableGenerator()
    x = g.array("Binary", 3)
    n = g.scalar("Integer", bounds=(-2, 4))
    m = g.scalar("Integer")
    r = g.scalar("Real", bounds=(0.5, 2.0))
    s = g.scalar("Ising")
    objective = 2 * x[0] * x[1] - 3 * n * n + n * x[2] + 0.5 * r - s * x[0] + 7
    # A Real variable in a product does not fit: its own (linear) penalty joins the objective.
    unfit = kestrum.Constraint(r * x[0], eq=1.0, penalty=x[0] + 2 * r - 1)
    unfit.weight = 3.0
    constraints = kestrum.ConstraintList([
        kestrum.equal_to(x[0] + 2 * n, 3),
        kestrum.less_equal(n * x[1] + r, 4),
        kestrum.greater_equal(x[2] - m, -1),
        kestrum.clamp(x[0] + x[1] + n, (1, 2)),
        unfit,
    ])
    kestrum.LeapHybridCQMSamplerClient().solve(objective, constraints)
    sent = fakes.sampled()[-1][2]

    expected = dimod.ConstrainedQuadraticModel()
    qm = {}

    def variables(model):
        model.add_variable("BINARY", 0)
        model.add_variable("BINARY", 1)
        model.add_variable("BINARY", 2)
        model.add_variable("INTEGER", 3, lower_bound=-2, upper_bound=4)
        model.add_variable("INTEGER", 4, lower_bound=-9007199254740991)
        model.add_variable("REAL", 5, lower_bound=0.5, upper_bound=2.0)
        model.add_variable("SPIN", 6)
        return model

    def model(linear, quadratic, offset=0.0):
        made = variables(dimod.QuadraticModel())
        made.add_linear_from(linear)
        made.add_quadratic_from(quadratic)
        made.offset = offset
        return made

    folded = {}
    for key, c in itertools.chain({(0,): 3.0, (5,): 6.0, (): -3.0}.items(), {(0, 1): 2.0, (3, 3): -3.0, (2, 3): 1.0, (5,): 0.5,
                                                    (0, 6): -1.0, (): 7.0}.items()):
        folded[key] = folded.get(key, 0.0) + c
    objective_model = model({k[0]: c for k, c in folded.items() if len(k) == 1},
                            {k: c for k, c in folded.items() if len(k) == 2}, folded.get((), 0.0))
    def terms(qm):
        linear = {v: b for v, b in qm.iter_linear() if b}
        quadratic = {frozenset((u, v)): b for u, v, b in qm.iter_quadratic()}
        return linear, quadratic, qm.offset

    assert terms(sent.objective) == terms(objective_model)
    expected_constraints = [
        (model({0: 1, 3: 2}, {}), "==", 3.0),
        (model({5: 1}, {(1, 3): 1}), "<=", 4.0),
        (model({2: 1, 4: -1}, {}), ">=", -1.0),
        (model({0: 1, 1: 1, 3: 1}, {}), ">=", 1.0),
        (model({0: 1, 1: 1, 3: 1}, {}), "<=", 2.0),
    ]
    assert len(sent.constraints) == len(expected_constraints)
    for constraint, (lhs, sense, rhs) in zip(sent.constraints.values(), expected_constraints):
        assert terms(constraint.lhs) == terms(lhs)
        assert (constraint.sense.value, constraint.rhs) == (sense, rhs)
    assert {v: sent.vartype(v).name for v in sent.variables} == {
        0: "BINARY", 1: "BINARY", 2: "BINARY", 3: "INTEGER", 4: "INTEGER", 5: "REAL", 6: "SPIN"}
    for v, (lower, upper) in {3: (-2, 4), 4: (-9007199254740991, 9007199254740991), 5: (0.5, 2.0)}.items():
        assert (sent.lower_bound(v), sent.upper_bound(v)) == (lower, upper)


# ------------------------------------------------------------------ solve with the mock QPU


def constrained_cases():
    def binary(g):
        x = g.array("Binary", 4)
        weights = [3, -1, 2, -2]

        def objective(v):
            return sum(w * a for w, a in zip(weights, v)) + 2 * v[0] * v[3] - v[1] * v[2]

        return list(x), [(0, 1)] * 4, objective, [(lambda v: v[0] + v[1] + v[2] + v[3], "EQ", 2)]

    def ising(g):
        s = g.array("Ising", 3)

        def objective(v):
            return v[0] * v[1] - 2 * v[1] * v[2] + 0.5 * v[0]

        return list(s), [(-1, 1)] * 3, objective, [(lambda v: v[0] + v[1] + v[2], "EQ", 1)]

    def integer(g):
        a = g.scalar("Integer", bounds=(0, 3))
        b = g.scalar("Integer", bounds=(-1, 2))

        def objective(v):
            return (v[0] - 2) * (v[0] - 2) + 3 * v[1] + v[0] * v[1]

        return [a, b], [range(0, 4), range(-1, 3)], objective, [(lambda v: v[0] + v[1], "EQ", 2)]

    return {"binary": binary, "ising": ising, "integer": integer}


FACTORIES = {"EQ": kestrum.equal_to, "LE": kestrum.less_equal, "GE": kestrum.greater_equal}


def build(case, g, weight=10.0):
    variables, domains, objective, constraints = case(g)
    made = []
    for left, op, right in constraints:
        c = FACTORIES[op](left(variables), right)
        c.weight = weight
        made.append(c)
    return kestrum.Model(objective(variables), kestrum.ConstraintList(made)), variables, domains, objective, constraints


def enumerate_best(domains, objective, constraints):
    feasible = [v for v in itertools.product(*domains)
                if all(abs(left(v) - right) <= 1e-9 for left, _, right in constraints)]
    best = min(objective(v) for v in feasible)
    return best, [v for v in feasible if abs(objective(v) - best) <= 1e-9]


@pytest.mark.parametrize("name", ["binary", "ising", "integer"])
def test_qpu_solve_end_to_end(fakes, name):
    g = kestrum.VariableGenerator()
    model, variables, domains, objective, constraints = build(constrained_cases()[name], g)
    client = kestrum.DWaveSamplerClient(solver="mock_chimera")
    client.parameters.num_reads = 200
    result = kestrum.solve(model, client, num_solves=2, filter_solution=False, sort_solution=False)
    best, optima = enumerate_best(domains, objective, constraints)
    assert result.num_solves == 2 and result.best.feasible
    assert result.best.objective == pytest.approx(best)
    assert tuple(result.best.values[v] for v in variables) in optima

    embedding = result.embedding
    chains = {i: list(chain) for i, chain in enumerate(embedding.chains)}
    source = [tuple(e) for e in embedding.src_graph if e[0] != e[1]]
    target = dnx.chimera_graph(4, 4, 4)
    verify_embedding(chains, source, target)
    assert embedding.num_variables == sum(len(c) for c in chains.values())

    answers = [fakes.sampled()[-2], fakes.sampled()[-1]]
    for solve, answer in enumerate(result.split):
        sample_set = answer.client_result
        assert isinstance(sample_set, dimod.SampleSet)
        fractions = list(answer.embedding.chain_break_fractions)
        rows = sample_set.record.sample
        labels = list(sample_set.variables)
        # Physical values and chain breaks counted here, row by row.
        assert len(fractions) == len(rows)
        for row, fraction in zip(rows, fractions):
            by_node = dict(zip(labels, row))
            broken = sum(len({by_node[q] for q in chain}) > 1 for chain in chains.values())
            assert fraction == pytest.approx(broken / len(chains))
        assert answer.execution_time.total_seconds() * 1e6 == pytest.approx(dwave_samplers.MockQpu.QPU_ACCESS_TIME, abs=1)
    assert result.execution_time.total_seconds() * 1e6 == pytest.approx(2 * dwave_samplers.MockQpu.QPU_ACCESS_TIME, abs=1)
    assert len(answers) == 2


def test_qpu_solve_chain_breaks_and_offsets(fakes):
    g = kestrum.VariableGenerator()
    x = g.array("Binary", 4)
    model = kestrum.Model(x[0] * x[1] + x[1] * x[2] + x[2] * x[3] + x[0] * x[3] + x[0] * x[2] - x.sum() + 5)

    def break_a_chain(sample_set):
        # Flip the first qubit of every sample: its chain breaks when it is longer than one qubit.
        sample_set.record.sample[:, 0] = 1 - sample_set.record.sample[:, 0]
        return sample_set

    fakes.script = [break_a_chain]
    result = kestrum.solve(model, kestrum.DWaveSamplerClient(solver="mock_chimera"), filter_solution=False,
                           sort_solution=False)
    chains = list(result.embedding.chains)
    labels = list(result.client_result.variables)
    fractions = list(result.embedding.chain_break_fractions)
    assert len(fractions) == len(result.client_result)
    for row, fraction in zip(result.client_result.record.sample, fractions):
        by_node = dict(zip(labels, row))
        assert fraction == pytest.approx(sum(len({by_node[q] for q in c}) > 1 for c in chains) / len(chains))
    assert max(fractions) > 0 and max(len(c) for c in chains) > 1
    # Physical values are the sample set's rows; energies carry the constant.
    physical = result.embedding.values_list
    assert len(physical) == len(fractions)
    assert min(result.client_result.record.energy) >= 0.0


def test_qpu_physical_ids_name_the_chains_qubits(fakes):
    # The chains, the physical polynomial's variable ids and the keys of every sample's physical
    # values name the same qubits; a qubit the answer leaves out has no value (its chain is
    # voted by its other qubits).
    x = kestrum.VariableGenerator().array("Binary", 5)
    model = kestrum.Model(sum(x[i] * x[j] for i, j in itertools.combinations(range(5), 2)) - x.sum())
    client = kestrum.DWaveSamplerClient(solver="mock_chimera")
    dry = kestrum.solve(model, client, dry_run=True, embedding_method="Clique")
    chains = [[int(q) for q in c] for c in dry.embedding.chains]
    qubits = sorted(q for c in chains for q in c)
    dropped = max(q for c in chains if len(c) > 1 for q in c)

    def leave_out(sample_set):
        keep = [v for v in sample_set.variables if v != dropped]
        columns = [sample_set.variables.index(v) for v in keep]
        return dimod.SampleSet.from_samples((sample_set.record.sample[:, columns], keep), sample_set.vartype,
                                            sample_set.record.energy, info=sample_set.info)

    fakes.script = [leave_out]
    result = kestrum.solve(model, client, embedding_method="Clique", sort_solution=False, filter_solution=False)
    embedding = result.embedding
    assert [[int(q) for q in c] for c in embedding.chains] == chains
    assert sorted({i for ids in embedding.poly.as_dict() for i in ids}) == qubits
    answer = result.client_result
    assert dropped not in answer.variables and len(embedding.values_list) == len(answer) > 0
    for values, row in zip(embedding.values_list, answer.record.sample):
        by_id = {key.as_dict().popitem()[0][0]: value for key, value in values.items()}
        assert by_id == dict(zip(answer.variables, map(float, row)))


def test_qpu_dry_run_trivial_and_failures(fakes, tmp_path, caplog):
    g = kestrum.VariableGenerator()
    x = g.array("Binary", 3)
    model = kestrum.Model(x[0] * x[1] - x[2], kestrum.equal_to(x.sum(), 1))
    client = kestrum.DWaveSamplerClient(solver="mock_chimera")
    client.write_request_data = tmp_path / "request.txt"
    result = kestrum.solve(model, client, dry_run=True, num_solves=3)
    assert (tmp_path / "request.txt").exists() and fakes.sampled() == []
    assert result.embedding is not None and len(result) == 0

    empty = kestrum.solve(model, client, num_solves=0)
    assert empty.num_solves == 0 and empty.embedding is not None and fakes.sampled() == []

    trivial = kestrum.solve(kestrum.Model(x[0] - x[0] + 1), client, num_solves=2)
    assert kestrum_messages(caplog, logging.WARNING).count(TRIVIAL) == 2
    assert trivial.client_result is None and fakes.sampled() == []

    caplog.clear()
    client.write_request_data = tmp_path / "missing" / "request.txt"
    with pytest.raises(RuntimeError, match="all solves failed"):
        kestrum.solve(model, client, num_solves=3)
    assert [m.split(":")[0] for m in kestrum_messages(caplog, logging.ERROR)] == ["solve 0", "solve 1", "solve 2"]
    with pytest.raises(Exception) as single:
        kestrum.solve(model, client, num_solves=1)
    assert "all solves failed" not in str(single.value)

    # A Python error of the sampler ends the whole call.
    client.write_request_data = None
    fakes.script = [lambda s: s, "raise"]
    with pytest.raises(RuntimeError, match="sampler refused the problem"):
        kestrum.solve(model, client, num_solves=3)


def test_sample_set_labels_are_bound_checked(fakes):
    g = kestrum.VariableGenerator()
    x = g.array("Binary", 2)
    model = kestrum.Model(x[0] * x[1] - x[0])

    def relabel(sample_set):
        return sample_set.relabel_variables({v: 10**6 + i for i, v in enumerate(sample_set.variables)}, inplace=False)

    for client in (kestrum.DWaveSamplerClient(solver="mock_chimera"), kestrum.LeapHybridSamplerClient(),
                   kestrum.LeapHybridCQMSamplerClient()):
        fakes.script = [relabel]
        with pytest.raises(ValueError, match="sample set variable 100000[01] is out of range"):
            kestrum.solve(model, client)


def set_time(cls, value):
    """An answer whose time (the QPU access time, else the run time) is `value`; None drops it."""

    def answer(sample_set):
        info = sample_set.info["timing"] if cls is kestrum.DWaveSamplerClient else sample_set.info
        key = "qpu_access_time" if cls is kestrum.DWaveSamplerClient else "run_time"
        if value is None:
            info.pop(key)
        else:
            info[key] = value
        return sample_set

    return answer


def relabelled(cls):
    return lambda s: s.relabel_variables({v: 10**6 + i for i, v in enumerate(s.variables)}, inplace=False)


def repeated(cls):
    def answer(s):
        return dimod.SampleSet.from_samples((np.repeat(s.record.sample, 5, axis=0), list(s.variables)), s.vartype,
                                            energy=np.repeat(s.record.energy, 5), info=s.info)

    return answer


TIME_TEXT = "the answer's time is not a finite duration within the range of datetime.timedelta"
BAD_ANSWERS = {
    "labels beyond the problem": (relabelled, ValueError, r"sample set variable 100000\d is out of range"),
    "more samples than asked": (repeated, ValueError, r"the sample set holds \d+ samples, more than the 4 asked for"),
    "no time": (lambda cls: set_time(cls, None), KeyError, "(qpu_access_time|run_time)"),
    "time not a number": (lambda cls: set_time(cls, "soon"), RuntimeError, "bad cast"),
    "NaN time": (lambda cls: set_time(cls, math.nan), RuntimeError, TIME_TEXT),
    "infinite time": (lambda cls: set_time(cls, math.inf), RuntimeError, TIME_TEXT),
    "time beyond timedelta": (lambda cls: set_time(cls, 1e300), RuntimeError, TIME_TEXT),
    "not a sample set": (lambda cls: (lambda s: None), AttributeError, "NoneType"),
}


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("kind", BAD_ANSWERS)
def test_one_bad_answer_costs_only_its_solve(fakes, caplog, cls, kind):
    make, error, text = BAD_ANSWERS[kind]
    g = kestrum.VariableGenerator()
    x = g.array("Binary", 2)
    model = kestrum.Model(x[0] * x[1] - x[0])
    client = cls(solver="mock_chimera") if cls is kestrum.DWaveSamplerClient else cls()
    client.parameters.num_reads = 4  # every state of the model at most once
    fakes.script = [lambda s: s, make(cls), lambda s: s]
    result = kestrum.solve(model, client, num_solves=3)
    assert result.num_solves == 2 and len(fakes.sampled()) == 3
    assert str(result) and result.execution_time.total_seconds() >= 0
    failed = [m for m in kestrum_messages(caplog, logging.ERROR) if m.startswith("solve ")]
    assert len(failed) == 1 and re.match(f"solve 1: RuntimeError: .*{text}", failed[0])
    # The only solve: its own error, of its own type.
    fakes.script = [make(cls)]
    with pytest.raises(error, match=text):
        kestrum.solve(model, client)


# ------------------------------------------------------------------ hybrid solves


def test_hybrid_bqm_equals_the_unconstrained_objective(fakes):
    g = kestrum.VariableGenerator()
    x = g.array("Binary", 5)
    m = g.matrix("Binary", 3)
    m.quadratic[0, 2] = 1.5
    m.linear[1] = -2.0
    m.constant = 0.25
    rng = np.random.default_rng(7)
    for objective in (2 * x[0] * x[1] - x[2] * x[3] + 0.5 * x[4] - 1, m):
        constraint = kestrum.equal_to(x[0] + x[1] + x[2], 1)
        constraint.weight = 4.0
        model = kestrum.Model(objective, constraint)
        result = kestrum.solve(model, kestrum.LeapHybridSamplerClient())
        bqm = dimod.BinaryQuadraticModel.from_qubo(fakes.sampled()[-1][2])
        # The conversion may renumber variables: compare with the model the client was given.
        unconstrained = result.intermediate.model.to_unconstrained_poly().as_dict()
        ids = sorted({i for key in unconstrained for i in key})
        for _ in range(20):
            point = {i: int(rng.integers(0, 2)) for i in ids}
            energy = bqm.energy({v: point[v] for v in bqm.variables}) if len(bqm.variables) else 0.0
            assert energy + unconstrained.get((), 0.0) == pytest.approx(energy_of(unconstrained, point))
        assert result.best.feasible
        assert result.execution_time.total_seconds() * 1e6 == pytest.approx(dwave_samplers.RUN_TIME)
        # The sample set carries the constant in its energies.
        assert result.client_result.first.energy == pytest.approx(result.best.objective, abs=1e-9)


@pytest.mark.parametrize("name", ["binary", "integer"])
def test_hybrid_cqm_solve_end_to_end(fakes, name):
    g = kestrum.VariableGenerator()
    model, variables, domains, objective, constraints = build(constrained_cases()[name], g)
    result = kestrum.solve(model, kestrum.LeapHybridCQMSamplerClient(), num_solves=2)
    best, optima = enumerate_best(domains, objective, constraints)
    assert result.best.feasible and result.best.objective == pytest.approx(best)
    assert tuple(result.best.values[v] for v in variables) in optima
    cqm = fakes.sampled()[-1][2]
    assert len(cqm.constraints) == 1  # sent natively, not folded
    assert result.execution_time.total_seconds() * 1e6 == pytest.approx(2 * dwave_samplers.RUN_TIME)
    assert result.embedding is None


def test_hybrid_trivial_and_dry_run(fakes, tmp_path, caplog):
    g = kestrum.VariableGenerator()
    x = g.array("Binary", 2)
    for cls in (kestrum.LeapHybridSamplerClient, kestrum.LeapHybridCQMSamplerClient):
        client = cls()
        client.write_request_data = tmp_path / f"{cls.__name__}.txt"
        kestrum.solve(kestrum.Model(x[0] * x[1] - x[1], kestrum.equal_to(x.sum(), 1)), client, dry_run=True,
                      num_solves=2)
        assert (tmp_path / f"{cls.__name__}.txt").exists()
        caplog.clear()
        result = kestrum.solve(kestrum.Model(x[0] - x[0] + 3), client, num_solves=2)
        assert kestrum_messages(caplog, logging.WARNING).count(TRIVIAL) == 2
        assert result.client_result is None
    assert fakes.made() == [] and fakes.sampled() == []


# ------------------------------------------------------------------ parallel_solve, Ctrl+C


def test_parallel_solve_over_dwave_tasks(fakes):
    g = kestrum.VariableGenerator()
    cases = constrained_cases()
    built = [build(cases["binary"], g), build(cases["integer"], g)]
    qpu = kestrum.DWaveSamplerClient(solver="mock_chimera")
    qpu.parameters.num_reads = 200
    clients = [qpu, kestrum.LeapHybridSamplerClient(), kestrum.LeapHybridCQMSamplerClient()]
    models = [b[0] for b in built for _ in clients]
    results = kestrum.parallel_solve(models, clients * 2)
    assert len(results) == 6
    for k, result in enumerate(results):
        _, variables, domains, objective, constraints = built[k // 3]
        best, optima = enumerate_best(domains, objective, constraints)
        assert result.best.feasible and result.best.objective == pytest.approx(best), k
        assert isinstance(result.client_result, dimod.SampleSet)
    assert len(fakes.sampled()) == 6


CTRL_C = """
import time
import dwave.system.samplers
import kestrum
from tests.fakes import dwave_samplers

class Slow(dwave_samplers.HybridBqm):
    def sample_qubo(self, Q, **kwargs):
        print("ready", flush=True)
        time.sleep(30)

dwave.system.samplers.LeapHybridSampler = Slow
g = kestrum.VariableGenerator()
x = g.array("Binary", 2)
try:
    kestrum.solve(kestrum.Model(x[0] * x[1] - x[0]), kestrum.LeapHybridSamplerClient())
except BaseException as error:
    print("error", type(error).__name__, time.monotonic(), flush=True)
"""


def run_interrupted(script):
    """Runs `script` in a child, sends it Ctrl+C once its sampler call runs and returns the
    child's "error" line (checked to come within a second) and its further lines."""
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True,
                             cwd=pathlib.Path(__file__).resolve().parent.parent,
                             env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}, preexec_fn=python_sigint)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.1)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        words = child.stdout.readline().split()
        assert words[0] == "error" and float(words[2]) - sent < 1.0
        rest = child.stdout.read().splitlines()
        assert child.wait(timeout=10) == 0
        return words[1], [line.split() for line in rest]
    finally:
        child.kill()
        child.wait()
        child.stdout.close()


def test_ctrl_c_during_a_sampler_call():
    assert run_interrupted(CTRL_C)[0] == "KeyboardInterrupt"


CTRL_C_PARALLEL = """
import time
import dwave.system.samplers
import kestrum
from tests.fakes import dwave_samplers

calls = 0

class Slow(dwave_samplers.HybridBqm):
    def sample_qubo(self, Q, **kwargs):
        global calls
        calls += 1
        try:
            print("ready", flush=True)
            time.sleep(30)
        except KeyboardInterrupt:
            if not {swallow}:
                raise
        return super().sample_qubo(Q, **kwargs)

dwave.system.samplers.LeapHybridSampler = Slow
g = kestrum.VariableGenerator()
x = g.array("Binary", 2)
models = [kestrum.Model(x[0] * x[1] - x[0]), kestrum.Model(x[0] + x[1])]
try:
    kestrum.parallel_solve(models, kestrum.LeapHybridSamplerClient(), num_solves=2)
except BaseException as error:
    interrupted = type(error).__name__ == "KeyboardInterrupt" or str(error) == "KeyboardInterrupt"
    print("error", interrupted, time.monotonic(), flush=True)
print("calls", calls, flush=True)
"""


@pytest.mark.parametrize("swallow", [False, True])
def test_ctrl_c_during_parallel_solve_over_sampler_calls(swallow):
    # The sampler raises KeyboardInterrupt, or catches it and answers: either way the call
    # ends at once and no further sampler call starts.
    interrupted, rest = run_interrupted(CTRL_C_PARALLEL.format(swallow=swallow))
    assert interrupted == "True"
    assert rest[0] == ["calls", "1"]


QUIET_IMPORTS = """
import sys, warnings
import dwave.system.samplers
import kestrum
from tests.fakes import dwave_samplers

dwave.system.samplers.DWaveSampler = dwave_samplers.MockQpu
g = kestrum.VariableGenerator()
x = g.array("Binary", 3)
model = kestrum.Model(x[0] * x[1] + x[1] * x[2] - x[0])
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    filters = list(warnings.filters)
    kestrum.solve(model, kestrum.DWaveSamplerClient(solver="mock_chimera"), embedding_method="Clique")
    same = warnings.filters == filters
    warnings.warn("the user's own", DeprecationWarning)
print("dwave_networkx" in sys.modules, same, [str(w.message) for w in caught])
"""


def test_the_vendor_packages_deprecation_notices_stay_out_of_the_users_warnings():
    # A fresh interpreter: the packages are imported by the solve itself, with the user's
    # filter showing every warning; the user's own warnings and filters are untouched.
    done = subprocess.run([sys.executable, "-c", QUIET_IMPORTS], capture_output=True, text=True, timeout=120,
                          cwd=pathlib.Path(__file__).resolve().parent.parent,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[0] == "True True [\"the user's own\"]"
