#include "embedding/coupler_map.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace libzor {

ChainCouplerMap MapChainCouplers(const Chains& chains, const PhysicalGraphView& graph) {
  const auto& adjacency = graph.data().adjacency;
  constexpr uint32_t kNoChain = std::numeric_limits<uint32_t>::max();

  // Node -> chain, sized by the largest node a chain names (never by the graph's id range,
  // which a sampler may claim far beyond what it lists); a node beyond the graph is refused
  // below before anything reads it.
  uint64_t top = 0;
  for (const auto& chain : chains)
    for (const uint32_t q : chain)
      if (q < adjacency.size()) top = std::max<uint64_t>(top, uint64_t{q} + 1);
  std::vector<uint32_t> chain_of(top, kNoChain);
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
