// The machine graph of the Hitachi client: a side x side Kings lattice, node
// x + side * y at column x and row y, built once per side and kept in the
// process-wide graph cache.
#include <fmt/format.h>

#include "clients/hitachi/hitachi_client.hpp"
#include "embedding/graph_cache.hpp"

namespace libzor {
namespace {

PhysicalGraph BuildKingsLattice(uint32_t side) {
  PhysicalGraph graph;
  graph.graph_type = static_cast<int32_t>(GraphType::Kings);
  graph.shape = {side, side};
  const uint32_t count = side * side;
  graph.nodes.resize(count);
  for (uint32_t n = 0; n < count; ++n) graph.nodes[n] = n;
  std::vector<std::vector<uint32_t>> adjacency(count);
  graph.edges.reserve(2 * std::size_t{side - 1} * (2 * std::size_t{side} - 1));
  // Each link once, from the node visited first, in the offset order up, right-up, right,
  // right-down.
  constexpr int offsets[4][2] = {{0, -1}, {1, -1}, {1, 0}, {1, 1}};
  for (uint32_t u = 0; u < count; ++u) {
    const int64_t x = u % side, y = u / side;
    for (const auto& [dx, dy] : offsets) {
      const int64_t nx = x + dx, ny = y + dy;
      if (nx < 0 || ny < 0 || nx >= side || ny >= side) continue;
      const auto v = static_cast<uint32_t>(nx + ny * side);
      graph.edges.emplace_back(u, v);
      adjacency[u].push_back(v);
      adjacency[v].push_back(u);
    }
  }
  graph.adjacency = QubitAdjacency(adjacency);
  return graph;
}

}  // namespace

PhysicalGraphView HitachiClient::graph() const {
  const uint32_t side = LatticeSide(parameters.type.Get());
  // Look-up, build and insertion are one step of the cache: concurrent solves get one graph.
  return PhysicalGraphView{
      PhysicalGraphCache.FindOrInsert(fmt::format("hitachi_solver_{}", side), [side] { return BuildKingsLattice(side); })};
}

}  // namespace libzor
