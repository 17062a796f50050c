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

/// The neighbour lists of ids asked for in ascending order, each found by stepping on
/// from the last rather than by a search.
class AdjacencyCursor {
 public:
  explicit AdjacencyCursor(const QubitAdjacency& adjacency) : adjacency_(adjacency) {}

  /// The neighbours of `id`, empty for an id without any; no id below the last asked.
  std::span<const uint32_t> operator()(uint64_t id) {
    while (k_ < adjacency_.entry_count() && adjacency_.entry_id(k_) < id) ++k_;
    if (k_ < adjacency_.entry_count() && adjacency_.entry_id(k_) == id) return adjacency_.entry(k_);
    return {};
  }

 private:
  const QubitAdjacency& adjacency_;
  std::size_t k_ = 0;
};

/// Calls f(id, neighbours) for every id of the adjacency in order, empty lists included.
template <typename F>
void ForEachAdjacencyList(const QubitAdjacency& adjacency, F&& f) {
  AdjacencyCursor at(adjacency);
  for (uint64_t id = 0; id < adjacency.size(); ++id) f(id, at(id));
}

/// "{"type": T, "shape": [...], "nodes": [...], "edges": [(a, b), ...], "adjacency": [[...], ...]}".
std::string GraphText(const PhysicalGraphView& view);

}  // namespace libzor
