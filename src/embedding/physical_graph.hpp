// Owning record of one hardware graph, as cached process-wide by name.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace libzor {

/// One hardware graph: type, shape, nodes, edges and adjacency lists.
struct PhysicalGraph {
  int32_t graph_type = 0;                                ///< kind of lattice
  std::vector<uint32_t> shape;                           ///< lattice dimensions
  std::vector<uint32_t> nodes;                           ///< working qubits
  std::vector<std::pair<uint32_t, uint32_t>> edges;      ///< couplers
  std::vector<std::vector<uint32_t>> adjacency;          ///< neighbours per node
};

}  // namespace libzor
