"""The embedding part of the test-only module: coupler map, physical polynomial,
unembedding, the GraphConversion record and the method dispatcher with a fake minor step."""

import kestrum  # registers Poly, Graph, EmbeddingMethod and Result.GraphConversion
import kestrum_testing


def load():
    return kestrum_testing.embedding
