// The embedding operations of the clients that sample on a hardware graph: a logical
// polynomial into chains and a physical polynomial, and a physical sample back.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/poly.hpp"
#include "embedding/embed.hpp"
#include "embedding/embedding_method.hpp"

namespace libzor {

/// The embedding of one logical polynomial, owning its parts.
struct GraphEmbedding {
  Edges edges;    ///< logical edges, as to_edges gives them
  Chains chains;  ///< chain i: the hardware nodes of logical variable i
  Poly poly;      ///< the physical polynomial, variable k is node k
};

/// Chains for `num_variables` logical variables (none, and no embedding run, when 0) and
/// the physical polynomial with minimum chain strength 1.0; every error propagates.
GraphEmbedding EmbedIntoGraph(const Poly& poly, uint32_t num_variables, const PhysicalGraphView& graph,
                              const GraphEmbeddingParameters& parameters);

/// The logical value of every chain by a vote of its nodes' values (NaN for an empty chain)
/// and the fraction of broken chains; std::invalid_argument "invalid embedding map" when a
/// chain names a node without a value.
std::pair<std::vector<double>, double> Unembed(const std::vector<double>& values, const Chains& chains);

}  // namespace libzor
