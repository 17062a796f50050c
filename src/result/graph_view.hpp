// The view of a hardware graph that results carry and clients hand to Python as `Graph`.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "result/physical_graph.hpp"

namespace libzor {

/// A read-only view of one hardware graph. It shares ownership of the graph record,
/// so a view (and a Python `Graph` holding one) never outlives its data.
struct PhysicalGraphView {
  std::shared_ptr<const PhysicalGraph> graph;  ///< null views an empty graph

  /// The viewed graph; an empty one for a null view.
  const PhysicalGraph& data() const;
};

/// Display name of a graph type: "Unknown", "Complete", "Kings", "Chimera", "Pegasus",
/// "Zephyr"; empty for any other value.
const char* GraphTypeName(int32_t type);

/// Calls f(id, neighbours) for every id of the adjacency in order, empty lists included.
template <typename F>
void ForEachAdjacencyList(const QubitAdjacency& adjacency, F&& f) {
  std::size_t k = 0;
  for (uint64_t id = 0; id < adjacency.size(); ++id) {
    if (k < adjacency.entry_count() && adjacency.entry_id(k) == id) {
      f(id, adjacency.entry(k++));
    } else {
      f(id, std::span<const uint32_t>{});
    }
  }
}

/// "{"type": T, "shape": [...], "nodes": [...], "edges": [(a, b), ...], "adjacency": [[...], ...]}".
std::string GraphText(const PhysicalGraphView& view);

}  // namespace libzor
