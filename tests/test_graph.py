"""Hardware graphs: the built-in solver graphs against dwave_networkx's graphs of the
same topology, and the Python class Graph (properties and text forms)."""

import warnings

import numpy as np
import pytest

import kestrum
from tests.graph_module import load
from tests.printer import Recorder

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)  # dwave_networkx announces its successor
    import dwave_networkx as dnx

graphs = load()

SOLVERS = [
    # name, type, shape, ideal graph, adjacency length (ids of the complete topology)
    ("Advantage_system6.4", "Pegasus", [16], lambda: dnx.pegasus_graph(16), 24 * 16 * 15),
    ("Advantage2_prototype2.5", "Zephyr", [6, 4], lambda: dnx.zephyr_graph(6, 4), 4 * 4 * 6 * 13),
    ("Advantage_system4.1", "Pegasus", [16], lambda: dnx.pegasus_graph(16), 24 * 16 * 15),
]


def text_oracle(g):
    """The text form written with Python's own list and tuple printing."""
    return '{"type": %s, "shape": %s, "nodes": %s, "edges": %s, "adjacency": %s}' % (
        g.type, g.shape, g.nodes, g.edges, g.adjacency)


@pytest.fixture(scope="module")
def builtin():
    return {name: graphs.builtin_solver_graph(name) for name, *_ in SOLVERS}


@pytest.mark.parametrize("name, graph_type, shape, ideal, bound", SOLVERS, ids=[s[0] for s in SOLVERS])
def test_builtin_graph_matches_dwave_networkx(builtin, name, graph_type, shape, ideal, bound):
    g, nx_graph = builtin[name], ideal()
    assert isinstance(g, kestrum.Graph)
    assert (g.type, g.shape) == (graph_type, shape)
    assert g.nodes == sorted(nx_graph.nodes)
    assert g.edges == sorted((min(u, v), max(u, v)) for u, v in nx_graph.edges)
    adjacency = g.adjacency
    assert len(adjacency) == bound
    assert adjacency == [sorted(nx_graph.adj[q]) if q in nx_graph else [] for q in range(bound)]
    assert str(g) == text_oracle(g) and repr(g) == "Graph(" + str(g) + ")"


def test_builtin_graph_telling_rows(builtin):
    for name in ["Advantage_system6.4", "Advantage_system4.1"]:
        g = builtin[name]
        assert g.edges[:4] == [(30, 31), (30, 45), (30, 2940), (30, 2955)] and g.edges[-1] == (5728, 5729)
        assert g.adjacency[30] == [31, 45, 2940, 2955, 2970, 2985] and g.adjacency[:30] == [[]] * 30
        assert str(g).startswith('{"type": Pegasus, "shape": [16], "nodes": [30, 31, ')
    z = builtin["Advantage2_prototype2.5"]
    assert z.edges[:4] == [(0, 1), (0, 6), (0, 624), (0, 636)] and z.edges[-1] == (1246, 1247)
    assert z.adjacency[0] == [1, 6, 624, 636, 648, 660, 672, 684, 696, 708]


def test_builtin_table():
    assert graphs.builtin_solver_names() == [name for name, *_ in SOLVERS]
    first = graphs.builtin_solver_graph("Advantage_system6.4")
    # Every look-up views the one graph built for the table.
    assert graphs.same_record(first, graphs.builtin_solver_graph("Advantage_system6.4"))


@pytest.mark.parametrize("name", ["advantage_system6.4", "Advantage_system6.4 ", "Advantage_system6", "",
                                  "Advantage_system6.4\0", "Advantage2_prototype2.6"])
def test_builtin_lookup_is_exact(name):
    assert graphs.builtin_solver_graph(name) is None


SMALL = dict(type=1, shape=[2, 2], nodes=[0, 1, 3], edges=[(0, 1), (1, 3)], adjacency=[[1], [0, 3], [], [1]])


def small_graph():
    return graphs.make_graph(SMALL["type"], SMALL["shape"], SMALL["nodes"], SMALL["edges"], SMALL["adjacency"])


def test_graph_properties():
    g = small_graph()
    assert (g.type, g.shape, g.nodes, g.edges, g.adjacency) == (
        "Kings", [2, 2], [0, 1, 3], [(0, 1), (1, 3)], [[1], [0, 3], [], [1]])
    # A new Python object on every access: changing one changes nothing else.
    nodes = g.nodes
    nodes.append(7)
    assert g.nodes == [0, 1, 3] and g.adjacency is not g.adjacency
    for name in ["type", "shape", "nodes", "edges", "adjacency"]:
        with pytest.raises(AttributeError):
            setattr(g, name, None)
    with pytest.raises(TypeError, match="no constructor"):
        kestrum.Graph()


@pytest.mark.parametrize("graph_type, name", [(-1, "Unknown"), (0, "Complete"), (1, "Kings"), (2, "Chimera"),
                                               (3, "Pegasus"), (4, "Zephyr"), (5, ""), (-2, "")])
def test_type_names(graph_type, name):
    g = graphs.make_graph(graph_type, [], [], [], [])
    assert g.type == name
    assert str(g) == '{"type": %s, "shape": [], "nodes": [], "edges": [], "adjacency": []}' % name


def test_text_forms():
    g = small_graph()
    text = '{"type": Kings, "shape": [2, 2], "nodes": [0, 1, 3], "edges": [(0, 1), (1, 3)], ' \
           '"adjacency": [[1], [0, 3], [], [1]]}'
    assert str(g) == text == text_oracle(g) and repr(g) == "Graph(" + text + ")"
    # A view of no graph at all prints as an empty graph of unknown type.
    assert str(graphs.null_graph()) == '{"type": Unknown, "shape": [], "nodes": [], "edges": [], "adjacency": []}'


def list_group(items):
    calls = [("group", 4, "[", "]"), ("enter",), ("breakable", "")]
    for k, item in enumerate(items):
        if k:
            calls += [("text", ","), ("breakable",)]
        calls += item
    return calls + [("breakable", ""), ("exit", None, None, None)]


def numbers(values):
    return list_group([[("text", str(v))] for v in values])


def test_repr_pretty_calls():
    p = Recorder()
    small_graph()._repr_pretty_(p, False)
    expected = [("group", 4, "Graph({", "})"), ("enter",), ("breakable", ""),
                ("text", '"type": Kings,'), ("breakable",),
                ("text", '"shape": ')] + numbers([2, 2]) + [("text", ","), ("breakable",),
                ("text", '"nodes": ')] + numbers([0, 1, 3]) + [("text", ","), ("breakable",),
                ("text", '"edges": ')] + list_group([[("text", "(0, 1)")], [("text", "(1, 3)")]]) + [
                ("text", ","), ("breakable",),
                ("text", '"adjacency": ')] + list_group([numbers([1]), numbers([0, 3]), numbers([]), numbers([1])]) + [
                ("breakable", ""), ("exit", None, None, None)]
    assert p.calls == expected


def test_repr_pretty_cycle_and_flag():
    p = Recorder()
    small_graph()._repr_pretty_(p, True)
    assert p.calls == [("text", "Graph(...)")]
    for flag in [1, 0, None, np.bool_(True)]:
        with pytest.raises(TypeError):
            small_graph()._repr_pretty_(Recorder(), flag)


@pytest.mark.parametrize("make", [small_graph, lambda: graphs.make_graph(-1, [], [], [], []),
                                  lambda: graphs.builtin_solver_graph("Advantage2_prototype2.5")],
                         ids=["small", "empty", "zephyr"])
def test_ipython_wide_printer_reads_like_repr(make):
    from IPython.lib.pretty import pretty
    g = make()
    assert pretty(g, max_width=10**9) == repr(g)

