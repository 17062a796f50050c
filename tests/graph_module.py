"""The graph part of the test-only module: hardware graphs and clique embeddings."""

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

