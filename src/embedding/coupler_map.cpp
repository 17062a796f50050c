#include "embedding/coupler_map.hpp"

#include <limits>
#include <stdexcept>

namespace libzor {

ChainCouplerMap MapChainCouplers(const Chains& chains, const PhysicalGraphView& graph) {
  const auto& adjacency = graph.data().adjacency;
  constexpr uint32_t kNoChain = std::numeric_limits<uint32_t>::max();

  // Node -> chain, sized by the graph rather than by the largest id a chain names: a node
  // beyond the table is refused below before anything reads it.
  std::vector<uint32_t> chain_of(adjacency.size(), kNoChain);
  for (uint32_t j = 0; j < chains.size(); ++j) {
    for (const uint32_t q : chains[j]) {
      if (q < chain_of.size()) chain_of[q] = j;
    }
  }

  ChainCouplerMap map;
  for (uint32_t j = 0; j < chains.size(); ++j) {
    for (const uint32_t q : chains[j]) {
      if (q >= adjacency.size()) {
        throw std::invalid_argument("map does not have a valid mapping for the input polynomial");
      }
      for (const uint32_t f : adjacency[q]) {
        // A node listed as its own neighbour is no coupler; taking it would give a term
        // with one variable twice.
        if (f == q || f >= chain_of.size() || chain_of[f] == kNoChain) continue;
        map[{j, chain_of[f]}].emplace_back(q, f);
      }
    }
  }
  return map;
}

}  // namespace libzor
