"""The minor-embedding heuristic, driven through the test module (kestrum_testing.minor):
valid chains on Chimera, Pegasus, Zephyr and Kings targets (checked by dwave.embedding),
failure without hanging, results fixed by the seed for every thread count, the
parameters of a run, and the mended faults: the cost table clamps instead of
overflowing, a chain holding a reserved qubit is charged within bounds, a worker error
reaches the caller after every job has ended."""

import math
import time
import warnings

import pytest

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import dwave_networkx as dnx
import networkx as nx
from dwave.embedding import verify_embedding

import kestrum_testing

minor = kestrum_testing.minor

MAX_COST = 2**63 - 1
SEED = (12345, 67890)


def kings(rows, cols):
    """A Kings lattice: grid neighbours and diagonals, node r * cols + c."""
    graph = nx.grid_2d_graph(rows, cols)
    graph.add_edges_from(((r, c), (r + 1, c + dc)) for r in range(rows - 1) for c in range(cols)
                         for dc in (-1, 1) if 0 <= c + dc < cols)
    return nx.relabel_nodes(graph, {(r, c): r * cols + c for r, c in graph.nodes})


def edge_list(graph):
    return [(int(a), int(b)) for a, b in graph.edges]


def embed(source, target, timeout=20.0, threads=2, seed=SEED, parallel_work=None):
    edges = edge_list(source)
    n = max(max(e) for e in edges) + 1
    return minor.embed(edges, n, edge_list(target), timeout, threads, seed, parallel_work)


def assert_valid(chains, source, target):
    assert chains, "no embedding found"
    assert verify_embedding(dict(enumerate(chains)), edge_list(source), target)


TARGETS = {
    "chimera": (lambda: dnx.chimera_graph(4), lambda: dnx.chimera_graph(6)),
    "pegasus": (lambda: dnx.pegasus_graph(3), lambda: dnx.pegasus_graph(4)),
    "zephyr": (lambda: dnx.zephyr_graph(2), lambda: dnx.zephyr_graph(3)),
    "kings": (lambda: kings(12, 12), lambda: kings(18, 18)),
}

# (name, source graph, needs the larger target)
SOURCES = [
    ("path5", nx.path_graph(5), False),
    ("clique8", nx.complete_graph(8), False),
    ("dense12", nx.gnp_random_graph(12, 0.6, seed=3), False),
    ("sparse30", nx.random_regular_graph(3, 30, seed=4), False),
    ("sparse60", nx.random_regular_graph(3, 60, seed=5), True),
    ("random40", nx.gnp_random_graph(40, 0.1, seed=6), True),
]


@pytest.mark.parametrize("family", sorted(TARGETS))
@pytest.mark.parametrize("name,source,large", SOURCES, ids=[s[0] for s in SOURCES])
def test_chains_form_a_valid_embedding(family, name, source, large):
    target = TARGETS[family][1 if large else 0]()
    start = time.monotonic()
    chains = embed(source, target)
    assert time.monotonic() - start < 20.0
    assert_valid(chains, source, target)


@pytest.mark.parametrize("source,target,timeout", [
    (nx.complete_graph(30), dnx.chimera_graph(2), 5.0),  # far too large: the trials give up
    (nx.complete_graph(40), dnx.chimera_graph(8), 0.5),  # the deadline ends the search first
    (nx.complete_graph(120), dnx.chimera_graph(16), 0.2),  # even the first pass takes longer
])
def test_graph_that_cannot_fit_gives_no_chains_in_time(source, target, timeout):
    start = time.monotonic()
    assert embed(source, target, timeout=timeout) == []
    # The deadline is checked before each variable is placed, not only after a pass.
    assert time.monotonic() - start < timeout + 1.0


@pytest.mark.parametrize("source,target", [
    (nx.complete_graph(10), dnx.chimera_graph(4)),
    (nx.random_regular_graph(3, 30, seed=7), dnx.pegasus_graph(3)),
    (nx.gnp_random_graph(25, 0.2, seed=8), kings(10, 10)),
])
def test_seed_fixes_chains_for_every_thread_count(source, target):
    # parallel_work=0 makes the jobs take part even on these small graphs.
    results = [embed(source, target, threads=threads, parallel_work=0) for threads in (1, 2, 4, 8)]
    assert_valid(results[0], source, target)
    assert all(r == results[0] for r in results[1:])
    assert embed(source, target, threads=4) == results[0]  # whether the jobs run or not
    assert embed(source, target, threads=2, seed=(1, 1), parallel_work=0) != results[0]


@pytest.mark.parametrize("timeout", [0.0, -1.0, math.nan])
def test_timeout_must_be_positive(timeout):
    with pytest.raises(ValueError, match="timeout must be positive"):
        minor.embed([(0, 1)], 2, [(0, 1)], timeout, 1, SEED)


def test_edge_cases_of_the_entry():
    target = edge_list(dnx.chimera_graph(2))
    assert minor.embed([], 3, target, 1.0, 1, SEED) == []
    # Linear terms only: one qubit each, distinct; variables beyond the edges get no chain.
    chains = minor.embed([(0, 0), (2, 2)], 4, target, 1.0, 1, SEED)
    assert [len(c) for c in chains] == [1, 1, 1, 0]
    assert len({c[0] for c in chains[:3]}) == 3
    with pytest.raises(ValueError):
        minor.embed([(0, 5)], 3, target, 1.0, 1, SEED)
    with pytest.raises(RuntimeError, match="problem has too few nodes or edges"):
        minor.embed([(0, 1)], 2, [], 1.0, 1, SEED)


def test_only_the_largest_target_component_is_used():
    small = [(1000, 1001), (1001, 1002)]
    chains = minor.embed(edge_list(nx.complete_graph(4)), 4, small + edge_list(dnx.chimera_graph(2)), 5.0, 1, SEED)
    assert chains and all(q < 32 for c in chains for q in c)


def run(source, target, **options):
    options.setdefault("seed", SEED)
    options.setdefault("timeout", 20.0)
    return minor.run(edge_list(source), source.number_of_nodes(), edge_list(target), max(target.nodes) + 1,
                     **options)


@pytest.mark.parametrize("options", [
    {"fixed_chains": {0: [0, 4]}},
    {"fixed_chains": {0: [0, 4]}, "restrict_chains": {1: list(range(8, 40))}, "threads": 4},
    {"initial_chains": {0: [0, 4], 1: [8, 12]}},
])
def test_chain_maps_give_valid_embeddings(options):
    source, target = nx.complete_graph(6), dnx.chimera_graph(3)
    result, chains, _ = run(source, target, **options)
    assert result == 1
    if "fixed_chains" in options:
        assert sorted(chains[0]) == [0, 4]
    assert verify_embedding(dict(enumerate(chains)), edge_list(source), target)


def test_bootstrap_needs_linked_initial_chains():
    path, target = nx.path_graph(3), dnx.chimera_graph(2)
    result, chains, _ = run(path, target, initial_chains={0: [0], 1: [4], 2: [1]}, skip_initialization=True)
    assert result == 1 and verify_embedding(dict(enumerate(chains)), edge_list(path), target)
    with pytest.raises(RuntimeError, match="cannot bootstrap from initial embedding"):
        run(nx.complete_graph(3), target, initial_chains={0: [0], 1: [4]}, skip_initialization=True)


def test_return_on_failure_gives_the_best_overlapping_chains():
    source, target = nx.complete_graph(12), dnx.chimera_graph(1)
    assert run(source, target, trials=1, timeout=2.0)[:2] == (0, [])
    result, chains, _ = run(source, target, trials=1, timeout=2.0, return_on_failure=True)
    assert result == 0 and len(chains) == 12 and all(chains)


@pytest.mark.parametrize("options", [
    {"fixed_chains": {9: [0]}},
    {"initial_chains": {0: [500]}},
    {"restrict_chains": {0: [1000]}},  # a node of the smaller component
])
def test_corrupted_chain_maps_are_refused(options):
    target = edge_list(dnx.chimera_graph(2)) + [(1000, 1001)]
    with pytest.raises(RuntimeError, match="chain inputs are corrupted"):
        minor.run(edge_list(nx.complete_graph(3)), 3, target, 1002, seed=SEED, **options)


def test_messages_follow_verbosity():
    source, target = nx.complete_graph(5), dnx.chimera_graph(2)
    _, _, quiet = run(source, target)
    _, _, messages = run(source, target, verbose=1)
    assert quiet == []
    assert messages[0] == (1, "initialized\n") and (1, "embedding found.\n") in messages
    assert {level for level, _ in messages} == {1}
    with pytest.raises(RuntimeError, match=r"only supports verbose=0, 1, 2 or 3\.  build with CPPDEBUG=1"):
        run(source, target, verbose=4)


def test_cancellation_propagates_unless_quiet():
    source, target = nx.complete_graph(8), dnx.chimera_graph(4)
    with pytest.raises(RuntimeError, match="embedding cancelled by keyboard interrupt"):
        run(source, target, cancel_after=0)
    # Quietly, a stop at any check ends the search like a time-out: with the best valid
    # embedding found so far, or with none.
    outcomes = set()
    for cancel_after in range(0, 40, 3):
        result, chains, _ = run(source, target, cancel_after=cancel_after, cancel_quietly=True)
        outcomes.add(result)
        if result == 1:
            assert verify_embedding(dict(enumerate(chains)), edge_list(source), target)
        else:
            assert chains == []
    assert outcomes == {0, 1}


def test_cost_table_clamps_instead_of_overflowing():
    # One free qubit and no variable neighbours: 2 to the power 63 would be the second weight.
    table, fill_limit = minor.cost_table(1, 0, 1, math.inf)
    assert table[:2] == [1, MAX_COST - 1] and set(table[2:]) == {MAX_COST}
    assert fill_limit == 63
    table, _ = minor.cost_table(1, 0, 70, math.inf)
    assert all(0 <= w < MAX_COST for w in table)
    # The usual case: powers of the base, the loads above the largest unreachable.
    table, _ = minor.cost_table(1024, 7, 2, 10.0)
    assert table[:3] == [1, 10, 100] and set(table[3:]) == {MAX_COST}


def test_chain_on_a_reserved_qubit_is_charged_within_bounds():
    # Variable 1's initial chain holds qubit 0, which fixed variable 2's chain reserves.
    source = [(0, 1), (1, 2), (0, 2)]
    target = [(q, q + 1) for q in range(7)]
    costs, _ = minor.root_costs(source, 3, target, 8, 0, seed=SEED, fixed_chains={2: [0]},
                                initial_chains={1: [0, 1, 2]})
    assert sorted(q for q, _ in costs) == list(range(1, 8))
    assert all(0 <= c <= MAX_COST for _, c in costs)


@pytest.mark.parametrize("initial", [{1: [3, 4]}, {}])
def test_root_costs_do_not_depend_on_the_thread_count(initial):
    # Without placed neighbours (initial {}) every qubit costs its weight on every thread count.
    source = [(0, 1)]
    target = edge_list(dnx.chimera_graph(2))
    costs = [minor.root_costs(source, 2, target, 32, 0, seed=SEED, threads=t, initial_chains=initial)[0]
             for t in (1, 4)]
    assert costs[0] == costs[1]
    if not initial:
        assert {c for _, c in costs[0]} == {1}


def test_worker_error_reaches_caller_after_all_jobs_end():
    source = edge_list(nx.complete_graph(10))
    error, started, finished, running = minor.worker_error(source, 10, edge_list(dnx.chimera_graph(4)), 4, 30)
    assert error == "injected search failure"
    assert started >= 30 and finished == started - 1 and running == 0


@pytest.mark.parametrize("s0,s1,output,state", [
    (1, 2, 0x800045, (2, 0x800043)),
])
def test_xorshift128plus(s0, s1, output, state):
    outputs, a, b = minor.xorshift(s0, s1, 1)
    assert outputs == [output] and (a, b) == state
    assert minor.seeded_state(0) != minor.seeded_state(1)
