"""`embed`, `to_edges` and EmbeddingMethod, and the dispatcher that picks, falls back
between or races clique and minor embedding (driven with a fake minor step through the
test-only library, whose dispatcher and pool are its own)."""

import datetime
import gc
import itertools
import math
import os
import pathlib
import re
import signal
import subprocess
import sys
import time
import warnings

import networkx as nx
import numpy as np
import pytest
from dwave.embedding import verify_embedding

import kestrum
from kestrum import EmbeddingMethod, Poly, VariableGenerator
from tests.embedding_module import load
from tests.graph_module import from_networkx, king_lattice, load as load_graphs
from tests.interrupt import python_sigint

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)  # dwave_networkx announces its successor
    import dwave_networkx as dnx

native = load()
graphs = load_graphs()
ROOT = str(pathlib.Path(__file__).resolve().parent.parent)

COMPLETE, KINGS, CHIMERA, PEGASUS, ZEPHYR = 0, 1, 2, 3, 4
NOT_FINITE = "^chain_strength must be a finite number$"
MINOR_FAILED = "minor embedding failed: the problem size may be too large to embed in the target graph"
CLIQUE_FAILED = "clique embedding failed: the problem size may be too large to embed in the target graph"
BOTH_FAILED = "both clique and minor embeddings failed: the problem size may be too large to embed in the target graph"
UNSUPPORTED = "not supported graph type for embedding"
TEN_SECONDS = datetime.timedelta(seconds=10)


@pytest.fixture(autouse=True)
def private_minorminer_cache(tmp_path, monkeypatch):
    # busclique keeps a cache of cliques under the user's folders; keep it out of home.
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "data"))


@pytest.fixture
def fake_minor():
    """The test library's dispatcher with a fake minor step: use(chains, error, delay)."""
    yield native.use_fake_minor
    native.use_real_minor()


def kings(rows=4, columns=4):
    return from_networkx(king_lattice(rows, columns), KINGS, [rows, columns])


def complete_graph(n=6):
    return from_networkx(nx.complete_graph(n), COMPLETE, [n])


def clique_poly(n, kind="Binary"):
    x = VariableGenerator().array(kind, n)
    poly = Poly(0.5)
    for i in range(n):
        poly += (i + 1) * x[i]
    for i, j in itertools.combinations(range(n), 2):
        poly += (i - j) * x[i] * x[j]
    return poly


def logical_graph(edges):
    g = nx.Graph()
    g.add_nodes_from(v for e in edges for v in e)
    g.add_edges_from((u, v) for u, v in edges if u != v)
    return g


# ---- registration ------------------------------------------------------------------

def test_enum_members_and_text():
    members = [(m.name, m.value) for m in EmbeddingMethod]
    assert members == [("Default", 0), ("Minor", 1), ("Clique", 2), ("Parallel", 3)]
    assert str(EmbeddingMethod.Parallel) == "Parallel"
    assert repr(EmbeddingMethod.Parallel) == "EmbeddingMethod.Parallel"


def test_signatures():
    method = "typing.Union[typing.Literal['Default', 'Minor', 'Clique', 'Parallel'], kestrum.EmbeddingMethod]"
    line = kestrum.embed.__doc__.splitlines()[0]
    arguments, returns = line.split(" -> ")
    assert arguments == (
        "embed(poly: kestrum.Poly, client_graph: kestrum.Graph, embedding_method: " + method
        + " = EmbeddingMethod.Default, embedding_timeout: datetime.timedelta = datetime.timedelta(seconds=10), "
        "chain_strength: float = 1.0)")
    # The array type as the module writes array types in signatures.
    array = r"numpy\.(ndarray\[dtype=uint32\]|typing\.NDArray\[numpy\.uint32\])"
    assert re.fullmatch(rf"tuple\[kestrum\.Poly, list\[{array}\], list\[tuple\[int, int\]\]\]", returns), returns
    assert kestrum.to_edges.__doc__.splitlines()[0] == "to_edges(poly: kestrum.Poly) -> list[tuple[int, int]]"


# ---- to_edges ----------------------------------------------------------------------

def test_to_edges():
    x = VariableGenerator().array("Binary", 4)
    assert kestrum.to_edges(Poly(1.0) + 2 * x[0] + 5 * x[0] * x[1]) == [(0, 0), (0, 1)]
    assert kestrum.to_edges(3 * x[3] + x[1] * x[2] + 7) == [(3, 3), (1, 2)]
    assert kestrum.to_edges(Poly(2.0)) == []
    with pytest.raises(ValueError, match="^high-order polynomial cannot be converted to graph edges$"):
        kestrum.to_edges(x[0] * x[1] * x[2])
    with pytest.raises(TypeError):
        kestrum.to_edges(None)


# ---- embed: arguments ----------------------------------------------------------------

@pytest.mark.parametrize("method", list(EmbeddingMethod))
def test_constant_polynomial(method):
    """No variables: nothing is embedded and the time-out is never looked at."""
    poly, chains, edges = kestrum.embed(Poly(3.0), complete_graph(), method, datetime.timedelta(0))
    assert poly.as_dict() == {(): 3.0} and chains == [] and edges == []


@pytest.mark.parametrize("method", ["clique", "CLIQUE", "cLiQuE", "Clique", EmbeddingMethod.Clique])
def test_method_names(method):
    expected = kestrum.embed(clique_poly(4), kings(), EmbeddingMethod.Clique)
    got = kestrum.embed(clique_poly(4), kings(), method)
    assert [c.tolist() for c in got[1]] == [c.tolist() for c in expected[1]]


@pytest.mark.parametrize("method", ["minor", "MINOR", EmbeddingMethod.Minor])
def test_minor_names_reach_the_minor_step(method):
    kestrum.set_seed(5)
    expected = kestrum.embed(clique_poly(3), kings(), EmbeddingMethod.Minor)
    kestrum.set_seed(5)
    got = kestrum.embed(clique_poly(3), kings(), method)
    assert [c.tolist() for c in got[1]] == [c.tolist() for c in expected[1]]


@pytest.mark.parametrize("name", ["cliques", "", " clique", "clique ", "Cl1que", "paralel"])
def test_misspelt_method_fails_first(name):
    x = VariableGenerator().array("Binary", 3)
    # Before the edges are listed: a cubic polynomial does not get to fail.
    with pytest.raises(ValueError, match=f"^conversion from string {name} to enum type EmbeddingMethod failed$"):
        kestrum.embed(x[0] * x[1] * x[2], kings(), name)


@pytest.mark.parametrize("timeout", [0.5, np.float64(0.5), datetime.timedelta(milliseconds=1), TEN_SECONDS])
def test_timeout_forms(timeout):
    kestrum.embed(clique_poly(3), kings(), "Clique", timeout)
    kestrum.embed(clique_poly(3), kings(), embedding_timeout=timeout)


@pytest.mark.parametrize("timeout", [1, True, "10", None, np.int64(3)])
def test_timeout_other_types_do_not_match(timeout):
    with pytest.raises(TypeError):
        kestrum.embed(clique_poly(3), kings(), "Clique", timeout)


@pytest.mark.parametrize("method", ["Minor", "Parallel"])
@pytest.mark.parametrize("timeout", [datetime.timedelta(0), datetime.timedelta(seconds=-1), 0.0, -2.5, float("nan")])
def test_timeout_must_be_positive(method, timeout):
    """Minor checks it, and so does Parallel although its clique step succeeds."""
    with pytest.raises(ValueError, match="^timeout must be positive$"):
        kestrum.embed(clique_poly(3), kings(), method, timeout)


@pytest.mark.parametrize("method", ["Clique", "Default"])
def test_timeout_unchecked_when_the_clique_step_succeeds(method):
    kestrum.embed(clique_poly(3), kings(), method, datetime.timedelta(0))


@pytest.mark.parametrize("strength", [math.nan, math.inf, -math.inf, np.float64("nan")])
def test_chain_strength_must_be_finite(fake_minor, strength):
    """Refused before any search (a 40-clique would keep the minor step busy for its whole
    time-out), on the clients' road too; a NaN strength used to make chain couplings NaN."""
    start = time.monotonic()
    with pytest.raises(ValueError, match=NOT_FINITE):
        kestrum.embed(clique_poly(40), kings(20, 20), "Minor", 60.0, strength)
    with pytest.raises(ValueError, match=NOT_FINITE):
        kestrum.embed(clique_poly(3), kings(), "Clique", chain_strength=strength)
    assert time.monotonic() - start < 5
    fake_minor([[0], [1], [2]], None, 0.0)
    with pytest.raises(ValueError, match=NOT_FINITE):
        native.embed_into_graph(clique_poly(3), 3, kings(), EmbeddingMethod.Minor, 1.0, strength)
    assert native.fake_minor_runs() == []
    with pytest.raises(ValueError, match=NOT_FINITE):
        native.embed_polynomial(clique_poly(3), kings(), [[0, 1], [4], [5]], strength, 1.0)


def test_poly_and_graph_are_required():
    with pytest.raises(TypeError):
        kestrum.embed(None, kings())
    with pytest.raises(TypeError):
        kestrum.embed(clique_poly(2), None)


# ---- embed: results ----------------------------------------------------------------

@pytest.mark.parametrize("method", ["Default", "Clique"])
@pytest.mark.parametrize("n", [1, 2, 3, 5])
def test_kings_clique_embedding(method, n):
    poly = clique_poly(n)
    physical, chains, edges = kestrum.embed(poly, kings(5, 5), method)
    assert edges == kestrum.to_edges(poly)
    assert len(chains) == n and all(c.dtype == np.uint32 and c.ndim == 1 for c in chains)
    verify_embedding({v: c.tolist() for v, c in enumerate(chains)}, logical_graph(edges), king_lattice(5, 5))
    assert set(physical.as_dict()) >= {(int(c[0]),) for c in chains}


def test_chain_per_variable_id_up_to_the_largest():
    """x1 occurs in no term: its id still gets a chain (the clique covers every id)."""
    x = VariableGenerator().array("Binary", 3)
    _, chains, edges = kestrum.embed(x[0] + x[2] * x[0], kings(), "Clique")
    assert edges == [(0, 0), (0, 2)] and len(chains) == 3


def test_chains_outlive_the_polynomial():
    result = kestrum.embed(clique_poly(4), kings(), "Clique")
    expected = [c.copy() for c in result[1]]
    chains = result[1]
    del result
    gc.collect()
    assert [c.tolist() for c in chains] == [c.tolist() for c in expected]
    assert all(c.flags.owndata or c.base is not None for c in chains)


@pytest.mark.parametrize("graph_type, nx_graph", [
    (CHIMERA, lambda: (dnx.chimera_graph(2, 2, 4), [2, 2, 4])),
    (PEGASUS, lambda: (dnx.pegasus_graph(2), [2])),
    (ZEPHYR, lambda: (dnx.zephyr_graph(1, 2), [1, 2])),
])
@pytest.mark.parametrize("method", ["Default", "Clique"])
def test_busclique_topologies(graph_type, nx_graph, method):
    target, shape = nx_graph()
    poly = clique_poly(4, "Ising")
    physical, chains, edges = kestrum.embed(poly, from_networkx(target, graph_type, shape), method)
    verify_embedding({v: c.tolist() for v, c in enumerate(chains)}, logical_graph(edges), target)
    assert all(t == "Ising" for t, _ in native.variable_table(physical))


@pytest.mark.parametrize("method", ["Clique", "Default"])
def test_unsupported_topology(method):
    """No minor fallback for Default: the clique step's error is no 'found nothing'."""
    with pytest.raises(RuntimeError, match=f"^{UNSUPPORTED}$"):
        kestrum.embed(clique_poly(3), complete_graph(), method)


def test_clique_finds_nothing():
    with pytest.raises(RuntimeError, match=f"^{CLIQUE_FAILED}$"):
        kestrum.embed(clique_poly(6), kings(3, 3), "Clique")


def test_default_falls_back_to_the_minor_step():
    # No 6-clique fits a 3x3 Kings lattice; a sparse problem still embeds by the minor step.
    x = VariableGenerator().array("Binary", 6)
    poly = sum((x[i] * x[i + 1] for i in range(5)), Poly(0.0))
    _, chains, edges = kestrum.embed(poly, kings(3, 3), "Default")
    verify_embedding({v: c.tolist() for v, c in enumerate(chains)}, logical_graph(edges), king_lattice(3, 3))


def test_failed_import_propagates_without_fallback(monkeypatch):
    monkeypatch.setitem(sys.modules, "dwave_networkx", None)
    target = from_networkx(dnx.chimera_graph(1, 1, 4), CHIMERA, [1, 1, 4])
    with pytest.raises(ImportError):
        kestrum.embed(clique_poly(3), target, "Default")


def test_embedding_method_shared_with_solve():
    """One enum: the members embed takes are those of the solve functions' argument."""
    assert "kestrum.EmbeddingMethod" in kestrum.solve.__doc__
    assert kestrum.EmbeddingMethod.__module__ == "kestrum"


# ---- the dispatcher, with a fake minor step ------------------------------------------

def edges_of(poly):
    return kestrum.to_edges(poly)


def total(chains):
    return sum(len(c) for c in chains)


@pytest.mark.parametrize("minor, winner", [
    ([[0], [4], [5]], "minor"),
    ([[0, 1], [4], [9]], "minor"),      # a tie keeps the minor chains
    ([[0, 1, 2], [4], [5]], "clique"),  # clique chains win only when strictly shorter in total
])
def test_parallel_keeps_the_shorter(fake_minor, minor, winner):
    g, edges = kings(), edges_of(clique_poly(3))
    clique = native.embed_graph(edges, 3, g, EmbeddingMethod.Clique, 1.0)
    assert clique == [[0, 1], [4], [5]]
    fake_minor(minor, None, 0.0)
    assert native.embed_graph(edges, 3, g, EmbeddingMethod.Parallel, 1.0) == (minor if winner == "minor" else clique)
    assert native.fake_minor_runs() == [(True, edges)]  # on a pool worker, given the edges


@pytest.mark.parametrize("method, clique_fits, minor_finds, expected", [
    ("Parallel", False, True, "minor"),
    ("Parallel", True, False, "clique"),
    ("Parallel", False, False, BOTH_FAILED),
    ("Default", False, True, "minor"),
    ("Default", False, False, BOTH_FAILED),
    ("Default", True, True, "clique"),
    ("Minor", True, False, MINOR_FAILED),
    ("Clique", False, True, CLIQUE_FAILED),
])
def test_fallbacks(fake_minor, method, clique_fits, minor_finds, expected):
    n = 3 if clique_fits else 5
    g, edges = kings(3, 3), edges_of(clique_poly(n))
    minor = [[k] for k in range(n)]
    fake_minor(minor if minor_finds else [], None, 0.0)
    if expected in ("minor", "clique"):
        got = native.embed_graph(edges, n, g, getattr(EmbeddingMethod, method), 1.0)
        assert got == (minor if expected == "minor" else graphs.clique_embed_kings(n, g))
    else:
        with pytest.raises(RuntimeError, match=f"^{expected}$"):
            native.embed_graph(edges, n, g, getattr(EmbeddingMethod, method), 1.0)


def test_minor_chains_padded_to_every_variable(fake_minor):
    fake_minor([[4], [5]], None, 0.0)
    assert native.embed_graph([(0, 1)], 4, kings(), EmbeddingMethod.Minor, 1.0) == [[4], [5], [], []]


def test_default_tries_no_minor_step_after_another_error(fake_minor):
    fake_minor([[0], [1], [2]], None, 0.0)
    with pytest.raises(RuntimeError, match=f"^{UNSUPPORTED}$"):
        native.embed_graph(edges_of(clique_poly(3)), 3, complete_graph(), EmbeddingMethod.Default, 1.0)
    assert native.fake_minor_runs() == []


def test_parallel_minor_error_propagates(fake_minor):
    fake_minor([], "search broke", 0.0)
    with pytest.raises(RuntimeError, match="^search broke$"):
        native.embed_graph(edges_of(clique_poly(3)), 3, kings(), EmbeddingMethod.Parallel, 1.0)


def test_parallel_ctrl_c_of_the_minor_step_wins_over_a_clique_error(fake_minor):
    fake_minor([], "KeyboardInterrupt", 0.0)
    with pytest.raises(RuntimeError, match="^KeyboardInterrupt$"):
        native.embed_graph(edges_of(clique_poly(3)), 3, complete_graph(), EmbeddingMethod.Parallel, 1.0)


def test_parallel_waits_for_its_task_after_a_clique_error(fake_minor):
    """The clique step fails at once; the call still returns only after the minor task ended."""
    fake_minor([[0], [1], [2]], None, 0.3)
    with pytest.raises(RuntimeError, match=f"^{UNSUPPORTED}$"):
        native.embed_graph(edges_of(clique_poly(3)), 3, complete_graph(), EmbeddingMethod.Parallel, 1.0)
    assert len(native.fake_minor_runs()) == 1


@pytest.mark.parametrize("graph, expected", [
    ("kings()", "chains [[0, 1], [4], [5]] [(True, [(0, 0), (1, 1), (2, 2), (0, 1), (0, 2), (1, 2)])]"),
    ("complete_graph()", f"error {UNSUPPORTED} []"),
])
def test_parallel_on_a_pool_worker_runs_inline(graph, expected):
    """Called from the only pool worker, the race would wait for a task queued behind
    itself; it runs the minor step inline instead (after a clique error, not at all). In a
    child process, so that a hang fails the test instead of stopping the run."""
    script = f"""
import kestrum_testing
from kestrum import EmbeddingMethod
from tests.test_embed import native, kings, complete_graph, edges_of, clique_poly
kestrum_testing.set_num_threads(1)
native.use_fake_minor([[0, 1, 2], [4], [5]], None, 0.0)
try:
    chains = native.embed_graph_on_worker(edges_of(clique_poly(3)), 3, {graph}, EmbeddingMethod.Parallel, 1.0)
    print("chains", chains, native.fake_minor_runs())
except RuntimeError as e:
    print("error", e, native.fake_minor_runs())
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, cwd=ROOT)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == expected


# ---- the minor step itself (the heuristic comes with the next change) -----------------

def test_minor_embedding_entry():
    graph = complete_graph(2)
    assert native.minor_embedding([], graph, 0, 1.0) == []
    with pytest.raises(ValueError, match="^timeout must be positive$"):
        native.minor_embedding([], graph, 0, 0.0)
    assert sorted(native.minor_embedding([(0, 1)], graph, 2, 1.0)) == [[0], [1]]


def test_minor_results_follow_set_seed():
    graph = kings(5, 5)
    poly = clique_poly(5)
    runs = []
    for threads in (1, 4):
        kestrum.set_num_threads(threads)
        try:
            kestrum.set_seed(11)
            runs.append([c.tolist() for c in kestrum.embed(poly, graph, "Minor")[1]])
        finally:
            kestrum.set_num_threads(0)
    assert runs[0] == runs[1]


@pytest.mark.parametrize("method", ["Minor", "Parallel", "Default"])
def test_minor_embedding_is_valid(method):
    target = king_lattice(6, 6) if method != "Minor" else nx.complete_graph(8)
    graph = kings(6, 6) if method != "Minor" else complete_graph(8)
    poly = clique_poly(5)
    _, chains, edges = kestrum.embed(poly, graph, method)
    verify_embedding({v: c.tolist() for v, c in enumerate(chains)}, logical_graph(edges), target)


def test_minor_finds_nothing():
    with pytest.raises(RuntimeError, match=f"^{MINOR_FAILED}$"):
        kestrum.embed(clique_poly(8), complete_graph(4), "Minor", 0.5)


def test_default_reports_both_failed():
    with pytest.raises(RuntimeError, match=f"^{BOTH_FAILED}$"):
        kestrum.embed(clique_poly(12), kings(3, 3), "Default", 0.5)


# ---- Ctrl+C during a minor-embedding search ---------------------------------------------

INTERRUPTED_SEARCH = """
import sys, time
import kestrum, kestrum_testing
from tests.test_embed import clique_poly, kings
before = kestrum_testing.sigint_handler()
poly, graph = clique_poly(40), kings(20, 20)  # no embedding: the search would run for its whole time-out
print("ready", flush=True)
try:
    kestrum.embed(poly, graph, sys.argv[1], 60.0)
    print("returned", flush=True)
except RuntimeError as error:
    print("caught", repr(str(error)), time.monotonic(), flush=True)
print("restored", kestrum_testing.sigint_handler() == before, flush=True)
# The flag was cleared with the handler: the next search is not cancelled.
print("next", len(kestrum.embed(clique_poly(3), kings(), "Minor", 5.0)[1]), flush=True)
try:
    print("waiting", flush=True)
    time.sleep(30)
except KeyboardInterrupt:
    print("python KeyboardInterrupt", flush=True)
"""


# The thread sanitizer holds a signal back until the thread it lands on calls into the C library;
# the waiting thread of a pool search sleeps in the kernel until the search ends.
@pytest.mark.parametrize("method", ["Minor", pytest.param("Parallel", marks=pytest.mark.skipif(
    "libtsan" in os.environ.get("LD_PRELOAD", ""), reason="the thread sanitizer delays signals"))])
def test_ctrl_c_ends_a_minor_search_within_a_second(method):
    """The calling thread holds the interpreter lock while it searches (Minor) or waits for
    the pool's search (Parallel), so Python's handler cannot run: the search's own stop check
    reads the module's SIGINT flag. Afterwards Python's handler is back."""
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_SEARCH, method], stdout=subprocess.PIPE, text=True,
                             cwd=ROOT, env={**os.environ, "PYTHONPATH": os.pathsep.join([ROOT] + sys.path)},
                             preexec_fn=python_sigint)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline().split()
        assert line[:2] == ["caught", "'KeyboardInterrupt'"]
        assert float(line[2]) - sent < 1.0
        assert child.stdout.readline().split() == ["restored", "True"]
        assert child.stdout.readline().split() == ["next", "3"]
        assert child.stdout.readline().strip() == "waiting"
        child.send_signal(signal.SIGINT)
        assert child.stdout.readline().strip() == "python KeyboardInterrupt"
        assert child.wait(timeout=10) == 0
    finally:
        child.kill()
        child.wait()
        child.stdout.close()
