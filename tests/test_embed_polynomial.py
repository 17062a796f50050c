"""The physical polynomial: logical terms spread over chains and couplers, chain
couplings, and the coupler map behind both. The oracle is the energy of the physical
polynomial computed here from the chains and the graph alone."""

import itertools
import math
import random

import pytest

from kestrum import Poly, VariableGenerator
from tests.embedding_module import load
from tests.graph_module import load as load_graphs

native = load()
graphs = load_graphs()

COMPLETE, KINGS = 0, 1
NO_MAPPING = "map does not have a valid mapping for the input polynomial"
NOT_QUADRATIC = "poly must be a quadratic polynomial only in binary or Ising variables"


def graph(edges, node_count=None, graph_type=COMPLETE):
    """A graph over nodes 0 .. node_count - 1 (default: up to the largest endpoint)."""
    if node_count is None:
        node_count = max((max(e) for e in edges), default=-1) + 1
    adjacency = [[] for _ in range(node_count)]
    for u, v in edges:
        adjacency[u].append(v)
        adjacency[v].append(u)
    return graphs.make_graph(graph_type, [node_count], list(range(node_count)), list(edges), adjacency)


def complete(node_count):
    return graph(list(itertools.combinations(range(node_count), 2)), node_count)


def energy(poly, assignment):
    """Energy from the exported terms; assignment maps id -> value."""
    return sum(c * math.prod(assignment[i] for i in ids) for ids, c in poly.as_dict().items())


def adjacent(g, q, f):
    return f in g.adjacency[q]


def chain_strength(logical, chain_count, strength, minimum):
    squares = sum(c * c for ids, c in logical.as_dict().items() if len(ids) == 2)
    return max(minimum, strength * math.sqrt(squares / chain_count))


def intra_couplers(g, chains):
    return [(u, v) for chain in chains for u, v in itertools.combinations(chain, 2) if adjacent(g, u, v)]


def spread_energy(logical, g, chains, y):
    """The logical terms spread over the physical values y: each linear term as the mean
    of its chain, each quadratic term as the mean over the couplers joining its chains."""
    total = 0.0
    for ids, c in logical.as_dict().items():
        if len(ids) == 0:
            total += c
        elif len(ids) == 1:
            total += c * sum(y[q] for q in chains[ids[0]]) / len(chains[ids[0]])
        else:
            couplers = [(q, f) for q in chains[ids[0]] for f in chains[ids[1]] if adjacent(g, q, f)]
            total += c * sum(y[q] * y[f] for q, f in couplers) / len(couplers)
    return total


def random_case(rng, kind, n, spare_nodes=2):
    """A random quadratic polynomial over n variables of `kind`, random chains partitioning
    shuffled nodes (some left over) and a complete graph over them."""
    x = VariableGenerator().array(kind, n)
    poly = rng.uniform(-3, 3) + sum(rng.choice([-2.5, -1, 0.5, 2]) * x[i] for i in range(n) if rng.random() < 0.8)
    for i, j in itertools.combinations(range(n), 2):
        if rng.random() < 0.6:
            poly += rng.uniform(-4, 4) * x[i] * x[j]
    sizes = [rng.randint(1, 3) for _ in range(n)]
    nodes = list(range(sum(sizes) + spare_nodes))
    rng.shuffle(nodes)
    chains, start = [], 0
    for size in sizes:
        chains.append(nodes[start:start + size])
        start += size
    return poly, chains, complete(len(nodes))


@pytest.mark.parametrize("kind, low, high", [("Binary", 0, 1), ("Ising", -1, 1)])
@pytest.mark.parametrize("strength, minimum", [(1.0, 1.0), (3.0, 1.0), (0.5, 1.0), (0.0, 1.0), (-2.0, 1.0),
                                               (1.0, 0.25), (2.0, 40.0)])
@pytest.mark.parametrize("seed", range(4))
def test_physical_energy(kind, low, high, strength, minimum, seed):
    """Intact chains: the logical energy plus the chain constant (0 for Binary, -s per
    coupler inside a chain for Ising); every broken coupler inside a chain adds 2s."""
    rng = random.Random(seed)
    poly, chains, g = random_case(rng, kind, n=rng.randint(2, 5))
    physical = native.embed_polynomial(poly, g, chains, strength, minimum)
    s = chain_strength(poly, len(chains), strength, minimum)
    inside = intra_couplers(g, chains)
    constant = 0.0 if kind == "Binary" else -s * len(inside)
    for _ in range(6):
        logical = [rng.choice([low, high]) for _ in chains]
        y = {q: logical[i] for i, chain in enumerate(chains) for q in chain}
        assert energy(physical, y) == pytest.approx(energy(poly, logical) + constant, rel=1e-9, abs=1e-9)
        # Flip some nodes: the spread terms follow the nodes, the chain couplings cost 2s per break.
        for q in rng.sample(sorted(y), k=rng.randint(1, len(y))):
            y[q] = low + high - y[q]
        broken = sum(y[u] != y[v] for u, v in inside)
        expected = spread_energy(poly, g, chains, y) + constant + 2 * s * broken
        assert energy(physical, y) == pytest.approx(expected, rel=1e-9, abs=1e-9)


def test_worked_example_term_by_term():
    x = VariableGenerator().array("Binary", 2)
    g = graph([(0, 1), (0, 2), (1, 2)])
    logical = Poly(1.0) + 3 * x[0] + 4 * x[0] * x[1]
    assert list(logical.as_dict()) == [(), (0,), (0, 1)]
    physical = native.embed_polynomial(logical, g, [[0, 1], [2]], 1.0, 1.0)
    s = math.sqrt(8)
    expected = [((), 1.0), ((0,), 1.5 + 2 * s), ((1,), 1.5 + 2 * s), ((0, 2), 2.0), ((1, 2), 2.0), ((0, 1), -4 * s)]
    got = list(physical.as_dict().items())
    assert [ids for ids, _ in got] == [ids for ids, _ in expected]
    assert [c for _, c in got] == pytest.approx([c for _, c in expected], rel=1e-12)
    assert native.variable_table(physical) == [("Binary", f"q_{k}") for k in range(3)]


@pytest.mark.parametrize("strength", [1.0, 0.0, -3.0])
def test_ising_chain_coupling(strength):
    """Both listed ends of the coupler add -0.5 s; without quadratic terms s is 1.0."""
    s = VariableGenerator().array("Ising", 1)
    physical = native.embed_polynomial(2 * s[0], graph([(0, 1)]), [[0, 1]], strength, 1.0)
    assert physical.as_dict() == {(0,): 1.0, (1,): 1.0, (0, 1): -1.0}
    assert native.variable_table(physical) == [("Ising", "s_0"), ("Ising", "s_1")]


def test_sums_that_vanish_are_removed():
    """-4 x0 spread as -2 per node meets the chain coupling's +2 per node: both linear
    terms vanish and only the coupler stays."""
    x = VariableGenerator().array("Binary", 1)
    assert native.embed_polynomial(-4 * x[0], graph([(0, 1)]), [[0, 1]], 1.0, 1.0).as_dict() == {(0, 1): -4.0}


@pytest.mark.parametrize("chains, expected", [
    ([[0, 1], [2]], {(2,): 1.0}),        # 2e-10 split in two: each share is at most 1e-10
    ([[0], [1, 2]], {(0,): 2e-10, (1,): 0.5, (2,): 0.5}),
])
def test_tiny_shares_are_not_added(chains, expected):
    x = VariableGenerator().array("Binary", 2)
    physical = native.embed_polynomial(2e-10 * x[0] + x[1], complete(3), chains, 1.0, 0.0)
    assert {ids: c for ids, c in physical.as_dict().items() if len(ids) < 2} == expected


def test_constant_only_and_unused_nodes():
    assert native.embed_polynomial(Poly(7.0), complete(2), [], 1.0, 1.0).as_dict() == {(): 7.0}
    # Variables exist for every id up to the largest chain node; those of no chain carry nothing.
    x = VariableGenerator().array("Binary", 1)
    physical = native.embed_polynomial(x[0] + 2, complete(6), [[5]], 1.0, 1.0)
    assert physical.as_dict() == {(): 2.0, (5,): 1.0}
    assert len(native.variable_table(physical)) == 6


def added_as_poly_adds(steps):
    """The terms (key, coefficient) that adding `steps` one by one gives, as a polynomial adds:
    shares within 1e-10 of zero skipped, new keys appended, a sum within 1e-10 of zero erased
    with the last term moved into its place."""
    terms, at = [], {}
    for key, c in steps:
        if abs(c) <= 1e-10:
            continue
        if key not in at:
            at[key] = len(terms)
            terms.append((key, c))
            continue
        k = at[key]
        total = terms[k][1] + c
        if abs(total) > 1e-10:
            terms[k] = (key, total)
            continue
        del at[key]
        last = terms.pop()
        if k < len(terms):
            terms[k] = last
            at[last[0]] = k
    return terms


def physical_steps(logical, g, chains, s, ising):
    """The additions that make the physical polynomial over node ids: each logical term
    spread over its chain or its couplers (as the coupler map lists them), then the chain
    couplings."""
    couplers = native.map_chain_couplers(chains, g)
    for ids, c in logical.as_dict().items():
        if len(ids) == 0:
            yield (), c
        elif len(ids) == 1:
            yield from (((q,), c / len(chains[ids[0]])) for q in chains[ids[0]])
        else:
            found = couplers[ids]
            yield from ((tuple(sorted(e)), c / len(found)) for e in found)
    for i in range(len(chains)):
        for u, v in couplers.get((i, i), []):
            if ising:
                yield (min(u, v), max(u, v)), -0.5 * s
            else:
                yield from (((u,), s), ((v,), s), ((min(u, v), max(u, v)), -2 * s))


@pytest.mark.parametrize("kind", ["Binary", "Ising"])
@pytest.mark.parametrize("seed", range(6))
def test_variables_are_node_ids_and_terms_come_in_order(kind, seed):
    # Chains over shuffled nodes with some left out: ids have gaps, and each variable id is
    # its node's id, one variable per id up to the largest node a chain uses; the terms come
    # in the order the additions give.
    rng = random.Random(seed)
    poly, chains, g = random_case(rng, kind, n=rng.randint(2, 5), spare_nodes=6)
    strength = rng.choice([1.0, 0.0, 2.5])
    physical, qubits = native.embed_polynomial_on_qubits(poly, g, chains, strength, 1.0)
    assert qubits == sorted({q for chain in chains for q in chain})
    s = chain_strength(poly, len(chains), strength, 1.0)
    expected = added_as_poly_adds(physical_steps(poly, g, chains, s, kind == "Ising"))
    got = list(physical.as_dict().items())
    assert [ids for ids, _ in got] == [ids for ids, _ in expected]
    assert [c for _, c in got] == pytest.approx([c for _, c in expected], rel=1e-12, abs=1e-12)
    letter = "q" if kind == "Binary" else "s"
    assert native.variable_table(physical) == [(kind, f"{letter}_{k}" if k < 10 else f"{letter}_{{{k}}}")
                                               for k in range(max(qubits) + 1)]


def test_far_node_ids_are_variable_ids():
    x = VariableGenerator().array("Binary", 2)
    far = 200_000
    g = graphs.make_graph(COMPLETE, [far + 2], [far, far + 1], [(far, far + 1)])
    physical, qubits = native.embed_polynomial_on_qubits(x[0] * x[1] - x[0], g, [[far + 1], [far]], 1.0, 1.0)
    assert qubits == [far, far + 1] and physical.as_dict() == {(far, far + 1): 1.0, (far + 1,): -1.0}
    table = native.variable_table(physical)
    assert len(table) == far + 2 and table[far:] == [("Binary", f"q_{{{far}}}"), ("Binary", f"q_{{{far + 1}}}")]


def binary(n):
    return VariableGenerator().array("Binary", n)


def mixed():
    g = VariableGenerator()
    return g.scalar("Binary") + g.scalar("Ising")


@pytest.mark.parametrize("make, chains, edges, message", [
    (lambda: (lambda x: x[0] * x[1])(binary(2)), [[0], [1]], [(0, 2), (1, 2)], NO_MAPPING),  # no coupler joins them
    (lambda: (lambda x: x[0] + x[1])(binary(2)), [[0]], [(0, 1)], NO_MAPPING),        # variable beyond the chains
    (lambda: (lambda x: x[0] + x[1])(binary(2)), [[0], []], [(0, 1)], NO_MAPPING),    # empty chain
    (lambda: binary(1)[0], [[7]], [(0, 6)], NO_MAPPING),                               # adjacency of 7 entries
    (lambda: (lambda x: x[0] * x[1] * x[2])(binary(3)), [[0], [1], [2]], [(0, 1), (1, 2), (0, 2)], NOT_QUADRATIC),
    (mixed, [[0], [1]], [(0, 1)], NOT_QUADRATIC),
    (lambda: VariableGenerator().scalar("Integer", bounds=(0, 3)), [[0]], [(0, 1)], NOT_QUADRATIC),
])
def test_refusals(make, chains, edges, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        native.embed_polynomial(make(), graph(edges), chains, 1.0, 1.0)


def test_huge_node_id_is_refused_before_any_variable_is_made():
    x = VariableGenerator().array("Binary", 1)
    with pytest.raises(ValueError, match=f"^{NO_MAPPING}$"):
        native.embed_polynomial(x[0], complete(3), [[2**32 - 2]], 1.0, 1.0)


def test_node_listed_as_its_own_neighbour_is_no_coupler():
    x = VariableGenerator().array("Binary", 1)
    g = graphs.make_graph(COMPLETE, [2], [0, 1], [(0, 1)], [[0, 1], [0]])
    assert native.map_chain_couplers([[0, 1]], g) == {(0, 0): [(0, 1), (1, 0)]}
    assert native.embed_polynomial(x[0], g, [[0]], 1.0, 1.0).as_dict() == {(0,): 1.0}


@pytest.mark.parametrize("chains, adjacency, expected", [
    ([[0], [1]], [[1], [0]], {(0, 1): [(0, 1)], (1, 0): [(1, 0)]}),
    ([[0, 1]], [[1], [0]], {(0, 0): [(0, 1), (1, 0)]}),
    ([[0], [1]], [[2], [2], [0, 1]], {}),                       # node 2 belongs to no chain
    ([[0], [2]], [[1], [0], []], {}),                           # chain 1's node touches nothing
    ([[0], [0, 1]], [[1], [0]], {(0, 1): [(0, 1)], (1, 1): [(0, 1), (1, 0)]}),  # node 0 counts for the last chain
])
def test_coupler_map_cases(chains, adjacency, expected):
    g = graphs.make_graph(COMPLETE, [len(adjacency)], list(range(len(adjacency))), [], adjacency)
    assert native.map_chain_couplers(chains, g) == expected


def test_coupler_map_node_beyond_adjacency():
    g = graphs.make_graph(COMPLETE, [7], list(range(7)), [], [[] for _ in range(7)])
    with pytest.raises(ValueError, match=f"^{NO_MAPPING}$"):
        native.map_chain_couplers([[0], [7]], g)


@pytest.mark.parametrize("seed", range(3))
def test_coupler_map_lists_each_coupler_from_both_ends(seed):
    rng = random.Random(seed)
    node_count = 12
    edges = [e for e in itertools.combinations(range(node_count), 2) if rng.random() < 0.4]
    nodes = list(range(node_count))
    rng.shuffle(nodes)
    chains = [nodes[0:3], nodes[3:4], nodes[4:8], nodes[8:10]]
    chain_of = {q: j for j, chain in enumerate(chains) for q in chain}
    got = native.map_chain_couplers(chains, graph(edges, node_count))
    listed = sorted((key, coupler) for key, couplers in got.items() for coupler in couplers)
    expected = sorted(((chain_of[a], chain_of[b]), (a, b)) for u, v in edges for a, b in [(u, v), (v, u)]
                      if u in chain_of and v in chain_of)
    assert listed == expected
    for (j, _), couplers in got.items():
        positions = [chains[j].index(q) for q, _ in couplers]
        assert positions == sorted(positions)
