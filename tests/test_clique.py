"""Clique embeddings: our own construction on Kings lattices, and the Chimera, Pegasus
and Zephyr cliques found by minorminer.busclique on graphs rebuilt with dwave_networkx."""

import itertools
import sys
import warnings

import networkx as nx
import numpy as np
import pytest

from tests.graph_module import from_networkx, king_lattice, load

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)  # dwave_networkx announces its successor
    import dwave_networkx as dnx
import minorminer.busclique as busclique
from dwave.embedding import verify_embedding

graphs = load()
KINGS, CHIMERA, PEGASUS, ZEPHYR = 1, 2, 3, 4
UINT32_MAX = 2**32 - 1


@pytest.fixture(autouse=True)
def private_busclique_cache(tmp_path, monkeypatch):
    # busclique keeps its clique cache under the user's data folder, looked up on every
    # call; keep it out of the user's home.
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "data"))
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))


def kings_graph(rows, columns):
    return from_networkx(king_lattice(rows, columns), KINGS, [rows, columns])


def kings_fits(n, rows, columns):
    if n == 1:
        return rows >= 1 and columns >= 1
    if n == 2:
        return rows >= 1 and columns >= 2
    return rows >= n - 1 and columns >= n - 1


def kings_oracle(n, d):
    """The construction in closed form: row 0 for chain 0; chain k starts in column k - 1
    of row 1 and moves one column per row (right for odd k, left for even k), reflected
    at columns 0 and n - 2 with the end column repeated."""
    if n <= 2:
        return [[k] for k in range(n)]
    width = n - 1
    chains = [list(range(width))]
    for k in range(1, n):
        step = 1 if k % 2 else -1
        chain = []
        for row in range(1, n - 1):
            x = (k - 1 + step * (row - 1)) % (2 * width)
            chain.append(row * d + (x if x < width else 2 * width - 1 - x))
        chains.append(chain)
    return chains


def assert_clique(chains, target):
    verify_embedding(dict(enumerate(chains)), nx.complete_graph(len(chains)), target)


def test_kings_examples():
    d = 10
    assert graphs.clique_embed_kings(4, kings_graph(3, d)) == [[0, 1, 2], [10, 21], [11, 20], [12, 22]]
    six = graphs.clique_embed_kings(6, kings_graph(5, d))
    assert six[0] == [0, 1, 2, 3, 4] and six[5] == [14, 24, 33, 42]
    for d in [4, 7]:
        g = kings_graph(4, d)
        assert graphs.clique_embed_kings(1, g) == [[0]] and graphs.clique_embed_kings(2, g) == [[0], [1]]
        assert graphs.clique_embed_kings(3, g) == [[0, 1], [d], [d + 1]]
        assert graphs.clique_embed_kings(4, g) == [[0, 1, 2], [d, 2 * d + 1], [d + 1, 2 * d], [d + 2, 2 * d + 2]]
    d = 4
    assert graphs.clique_embed_kings(5, kings_graph(4, d)) == [
        [0, 1, 2, 3], [d, 2 * d + 1, 3 * d + 2], [d + 1, 2 * d, 3 * d], [d + 2, 2 * d + 3, 3 * d + 3],
        [d + 3, 2 * d + 2, 3 * d + 1]]


@pytest.mark.parametrize("rows, columns", [(1, 1), (1, 2), (2, 1), (1, 5), (5, 1), (2, 2), (3, 3), (4, 7),
                                           (7, 4), (6, 6), (12, 16)])
def test_kings_every_clique_size(rows, columns):
    """Every n up to past the largest that fits: the construction where it can be placed,
    a valid clique inside the lattice, and nothing where it cannot."""
    g, lattice = kings_graph(rows, columns), king_lattice(rows, columns)
    for n in range(1, max(rows, columns) + 3):
        chains = graphs.clique_embed_kings(n, g)
        if not kings_fits(n, rows, columns):
            assert chains == [], n
            continue
        assert chains == kings_oracle(n, columns), n
        assert all(q < rows * columns for chain in chains for q in chain)
        assert_clique(chains, lattice)


def is_clique(chains, target):
    try:
        return assert_clique(chains, target) is None
    except Exception:
        return False


@pytest.mark.parametrize("n, rows, columns", [(1, 1, 2), (2, 1, 3), (3, 3, 3), (4, 3, 4), (5, 4, 4)])
def test_kings_chains_only_on_the_listed_couplers(n, rows, columns):
    """The lattice less each coupler, less each qubit in turn: the construction exactly where
    it is still a clique of the graph, nothing elsewhere."""
    lattice = king_lattice(rows, columns)
    construction = kings_oracle(n, columns)
    damaged = [nx.restricted_view(lattice, [], [e]) for e in lattice.edges]
    damaged += [nx.restricted_view(lattice, [q], []) for q in lattice]
    kept = 0
    for target in damaged:
        expected = construction if is_clique(construction, target) else []
        kept += expected != []
        assert graphs.clique_embed_kings(n, from_networkx(target, KINGS, [rows, columns], rows * columns)) == expected
    assert 0 < kept < len(damaged)


@pytest.mark.parametrize("n, shape", [
    (3, [UINT32_MAX, UINT32_MAX]),  # row 1 starts past the 32-bit ids
    (3, [2, UINT32_MAX]),
    (0, [4, 4]),
])
def test_kings_nothing_outside_32_bit_ids(n, shape):
    assert graphs.clique_embed_kings(n, graphs.make_graph(KINGS, shape, [], [], [])) == []


def test_kings_largest_32_bit_lattice_row():
    # The last id of row 1 is the largest 32-bit id.
    d = 2**31
    nodes = [0, 1, d, d + 1]
    chains = graphs.clique_embed_kings(3, graphs.make_graph(KINGS, [2, d], nodes, list(itertools.combinations(nodes, 2))))
    assert chains == [[0, 1], [d], [d + 1]] and d + 1 <= UINT32_MAX


@pytest.mark.parametrize("embed, shape", [
    ("kings", []), ("kings", [5]), ("chimera", []), ("chimera", [4, 4]), ("pegasus", []),
    ("zephyr", []), ("zephyr", [3]),
])
def test_shape_too_short_is_refused(embed, shape, monkeypatch):
    monkeypatch.setattr(busclique, "find_clique_embedding", lambda *a: pytest.fail("called with a short shape"))
    with pytest.raises(ValueError, match=f"needs .* shape values, the graph has {len(shape)}"):
        getattr(graphs, f"clique_embed_{embed}")(3, graphs.make_graph(KINGS, shape, [0], [], [[]]))


def dropped(graph, every):
    """A copy without every `every`-th node (in ascending order)."""
    g = graph.copy()
    g.remove_nodes_from(sorted(g.nodes)[::every])
    return g


BUSCLIQUE_CASES = [
    # embed, type, shape, networkx graph, clique sizes
    ("chimera", CHIMERA, [4, 4, 4], dnx.chimera_graph(4, 4, 4), [1, 5, 16, 17]),
    ("chimera", CHIMERA, [3, 5, 2], dropped(dnx.chimera_graph(3, 5, 2), 7), [1, 3, 6, 40]),
    ("pegasus", PEGASUS, [4], dnx.pegasus_graph(4), [1, 12, 36, 37]),
    ("pegasus", PEGASUS, [4], dropped(dnx.pegasus_graph(4), 5), [2, 20, 200]),
    ("zephyr", ZEPHYR, [3, 2], dnx.zephyr_graph(3, 2), [1, 9, 20, 21]),
    ("zephyr", ZEPHYR, [3, 2], dropped(dnx.zephyr_graph(3, 2), 6), [4, 16, 100]),
]


@pytest.mark.parametrize("embed, graph_type, shape, nx_graph, sizes", BUSCLIQUE_CASES,
                         ids=["chimera", "chimera-dropped", "pegasus", "pegasus-dropped", "zephyr",
                              "zephyr-dropped"])
def test_busclique_agrees_with_minorminer(embed, graph_type, shape, nx_graph, sizes):
    g = from_networkx(nx_graph, graph_type, shape)
    outcomes = set()
    for n in sizes:
        chains = getattr(graphs, f"clique_embed_{embed}")(n, g)
        expected = busclique.find_clique_embedding(n, nx_graph)
        assert chains == ([list(expected[k]) for k in range(n)] if expected else []), n
        if chains:
            assert_clique(chains, nx_graph)
        outcomes.add(bool(chains))
    assert outcomes == {True, False}  # each table reaches past the largest clique


def test_busclique_on_builtin_zephyr_graph():
    g = graphs.builtin_solver_graph("Advantage2_prototype2.5")
    chains = graphs.clique_embed_zephyr(40, g)
    expected = busclique.find_clique_embedding(40, dnx.zephyr_graph(6, 4))
    assert chains == [list(expected[k]) for k in range(40)]


@pytest.mark.parametrize("embed, graph_type, shape, nx_graph", [t[:4] for t in BUSCLIQUE_CASES[::2]],
                         ids=["chimera", "pegasus", "zephyr"])
def test_busclique_without_couplers_finds_nothing(embed, graph_type, shape, nx_graph):
    # The package ends the process on a graph without couplers, its nodes those of the fabric.
    lone = nx.Graph()
    lone.add_nodes_from(nx_graph.nodes)
    for g in (from_networkx(lone, graph_type, shape), graphs.make_graph(graph_type, shape, [], [], [])):
        assert getattr(graphs, f"clique_embed_{embed}")(1, g) == []


@pytest.fixture
def recorded(monkeypatch):
    """find_clique_embedding replaced by a fake returning `answer[0]`; calls are recorded."""
    calls, answer = [], [{}]

    def fake(*args, **kwargs):
        calls.append((args, kwargs))
        return answer[0]

    monkeypatch.setattr(busclique, "find_clique_embedding", fake)
    return calls, answer


TARGETS = [
    ("chimera", CHIMERA, [2, 3, 4], dnx.chimera_graph(2, 3, 4), "chimera", {"rows": 2, "columns": 3, "tile": 4}),
    ("pegasus", PEGASUS, [3], dnx.pegasus_graph(3), "pegasus", {"rows": 3}),
    ("zephyr", ZEPHYR, [2, 3], dnx.zephyr_graph(2, 3), "zephyr", {"rows": 2, "tile": 3}),
]


@pytest.mark.parametrize("embed, graph_type, shape, nx_graph, family, attributes", TARGETS,
                         ids=[t[0] for t in TARGETS])
def test_busclique_call(recorded, embed, graph_type, shape, nx_graph, family, attributes):
    calls, answer = recorded
    target = dropped(nx_graph, 4)
    answer[0] = {1: [7], 0: (5, 6)}
    assert getattr(graphs, f"clique_embed_{embed}")(3, from_networkx(target, graph_type, shape)) == [[5, 6], [7], []]
    [(args, kwargs)] = calls
    assert kwargs == {} and len(args) == 2 and args[0] == 3 and type(args[0]) is int
    built = args[1]
    assert built.graph["family"] == family and all(built.graph[k] == v for k, v in attributes.items())
    assert sorted(built.nodes) == sorted(target.nodes)
    assert {frozenset(e) for e in built.edges} == {frozenset(e) for e in target.edges}


@pytest.mark.parametrize("answer, n, expected", [
    ({0: [3], 2: [5, 6]}, 3, [[3], [], [5, 6]]),
    ({}, 3, []),
    ({1: (2,), 0: [1]}, 2, [[1], [2]]),
    ({np.int64(1): np.array([4, UINT32_MAX], dtype=np.uint32)}, 2, [[], [4, UINT32_MAX]]),
    ({0: []}, 1, [[]]),
])
def test_busclique_result_forms(recorded, answer, n, expected):
    recorded[1][0] = answer
    assert graphs.clique_embed_pegasus(n, from_networkx(dnx.pegasus_graph(2), PEGASUS, [2])) == expected


class Emptying:
    """An id whose conversion to int empties `container` (the chain or the answer holding it)."""

    def __init__(self, value, container):
        self.value, self.container = value, container

    def __index__(self):
        self.container.clear()
        return self.value

    def __hash__(self):
        return hash(self.value)


def test_busclique_result_changed_while_read(recorded):
    # Reading the answer runs the ids' own Python code; the chain and the answer read are
    # the ones returned, whatever that code does to them.
    chain = [None, 5]
    chain[0] = Emptying(1, chain)
    recorded[1][0] = {0: chain}
    g = from_networkx(dnx.pegasus_graph(2), PEGASUS, [2])
    assert graphs.clique_embed_pegasus(1, g) == [[1, 5]]
    answer = {}
    answer[Emptying(0, answer)] = [3, 4]
    recorded[1][0] = answer
    assert graphs.clique_embed_pegasus(1, g) == [[3, 4]]


@pytest.mark.parametrize("answer, n, message", [
    ({3: [1]}, 3, "minorminer.busclique.find_clique_embedding returns invalid chain map"),
    ({0: [1], 5: [2]}, 3, "minorminer.busclique.find_clique_embedding returns invalid chain map"),
    ([[1], [2]], 2, "bad cast"),
    ([], 2, "bad cast"),
    (None, 2, "bad cast"),
    ({"0": [1]}, 2, "bad cast"),
    ({0.0: [1]}, 2, "bad cast"),
    ({-1: [1]}, 2, "bad cast"),
    ({2**32: [1]}, 2, "bad cast"),
    ({0: 5}, 2, "bad cast"),
    ({0: "12"}, 2, "bad cast"),
    ({0: {1, 2}}, 2, "bad cast"),
    ({0: [1.5]}, 2, "bad cast"),
    ({0: ["1"]}, 2, "bad cast"),
    ({0: [-1]}, 2, "bad cast"),
    ({0: [2**32]}, 2, "bad cast"),
])
def test_busclique_bad_results(recorded, answer, n, message):
    recorded[1][0] = answer
    with pytest.raises(RuntimeError) as error:
        graphs.clique_embed_zephyr(n, from_networkx(dnx.zephyr_graph(1, 2), ZEPHYR, [1, 2]))
    assert str(error.value) == message


def test_python_errors_propagate(monkeypatch):
    g = from_networkx(dnx.chimera_graph(1, 1, 2), CHIMERA, [1, 1, 2])

    class Failure(Exception):
        pass

    def fail(*args, **kwargs):
        raise Failure("from the package")

    with monkeypatch.context() as m:
        m.setattr(busclique, "find_clique_embedding", fail)
        with pytest.raises(Failure, match="from the package"):
            graphs.clique_embed_chimera(2, g)
    with monkeypatch.context() as m:
        m.setattr(dnx, "chimera_graph", fail)
        with pytest.raises(Failure, match="from the package"):
            graphs.clique_embed_chimera(2, g)


@pytest.mark.parametrize("module", ["minorminer.busclique", "dwave_networkx"])
def test_failed_import_propagates(monkeypatch, module):
    monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(ImportError):
        graphs.clique_embed_zephyr(2, from_networkx(dnx.zephyr_graph(1, 2), ZEPHYR, [1, 2]))


def test_append_uint_to_list():
    values = [1]
    graphs.append_uint_to_list(values, 0)
    graphs.append_uint_to_list(values, UINT32_MAX)
    assert values == [1, 0, UINT32_MAX] and all(type(v) is int for v in values)
