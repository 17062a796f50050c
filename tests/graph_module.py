"""The graph part of the test-only module: hardware graphs and clique embeddings."""

import itertools

import networkx as nx

import kestrum  # registers the class Graph, which the module's functions return
import kestrum_testing


def load():
    return kestrum_testing.graph


def from_networkx(graph, graph_type, shape, bound=None):
    """A Graph with the nodes and edges of a networkx graph, nodes ascending, edges sorted
    with the smaller id first; adjacency over ids 0 .. bound - 1 (largest node + 1)."""
    nodes = sorted(graph.nodes)
    edges = sorted((min(u, v), max(u, v)) for u, v in graph.edges)
    size = bound if bound is not None else (nodes[-1] + 1 if nodes else 0)
    adjacency = [sorted(graph.adj[q]) if q in graph else [] for q in range(size)]
    return load().make_graph(graph_type, list(shape), nodes, edges, adjacency)



def king_lattice(rows, columns):
    """rows x columns positions, id = row * columns + column, each touching its up to
    eight neighbours."""
    lattice = nx.Graph()
    lattice.add_nodes_from(range(rows * columns))
    for r, c in itertools.product(range(rows), range(columns)):
        for dr, dc in [(0, 1), (1, -1), (1, 0), (1, 1)]:
            if 0 <= r + dr < rows and 0 <= c + dc < columns:
                lattice.add_edge(r * columns + c, (r + dr) * columns + c + dc)
    return lattice
