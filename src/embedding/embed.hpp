// Embedding of a logical problem graph into a hardware graph: the logical edges of a
// polynomial, the minor-embedding step, and the dispatcher that picks, falls back
// between or races clique and minor embedding.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/poly.hpp"
#include "embedding/clique.hpp"
#include "embedding/embedding_method.hpp"
#include "embedding/graph_view.hpp"

namespace libzor {

/// A logical edge (i, j) between variable ids; (i, i) stands for a linear term.
using Edge = std::pair<uint32_t, uint32_t>;
using Edges = std::vector<Edge>;

/// (i, i) per linear term and (i, j) per quadratic term in term order, the constant
/// skipped; std::invalid_argument "high-order polynomial cannot be converted to graph
/// edges" for a term of more than two variables.
Edges to_edges(const Poly& poly);

/// One chain per source node of `edges` on the hardware graph of `target_edges`, or no
/// chains when nothing was found; std::invalid_argument "timeout must be positive" for a
/// time-out that is not above 0. Runs without the interpreter lock on any thread.
Chains MinorEmbedding(const Edges& edges, const std::span<const Edge>& target_edges,
                      std::chrono::duration<double> timeout);

namespace detail {

/// A clique embedding that found nothing.
struct CliqueEmbeddingError : std::runtime_error {
  explicit CliqueEmbeddingError(const std::string& message) : std::runtime_error(message) {}
};

/// A minor embedding that found nothing.
struct MinorEmbeddingError : std::runtime_error {
  explicit MinorEmbeddingError(const std::string& message) : std::runtime_error(message) {}
};

/// The signature of MinorEmbedding; tests of the dispatcher put a fake in its place.
using MinorEmbeddingFunction = Chains (*)(const Edges&, const std::span<const Edge>&, std::chrono::duration<double>);
/// The minor step's implementation, MinorEmbedding unless a test swapped it.
extern MinorEmbeddingFunction MinorEmbeddingImpl;

/// Exactly `num_nodes` chains for the logical `edges` on `graph` by `method`. Clique
/// embeddings on Chimera, Pegasus and Zephyr graphs call Python: the caller holds the
/// interpreter lock (it keeps it while a Parallel race waits for its pool task).
template <typename ChainsType>
ChainsType EmbedGraph(const Edges& edges, uint32_t num_nodes, PhysicalGraphView graph, EmbeddingMethod method,
                      std::chrono::duration<double> timeout);

extern template Chains EmbedGraph<Chains>(const Edges&, uint32_t, PhysicalGraphView, EmbeddingMethod,
                                          std::chrono::duration<double>);

}  // namespace detail
}  // namespace libzor
