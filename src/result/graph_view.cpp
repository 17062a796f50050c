#include "result/graph_view.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace libzor {

const char* GraphTypeName(int32_t type) {
  switch (type) {
    case -1: return "Unknown";
    case 0: return "Complete";
    case 1: return "Kings";
    case 2: return "Chimera";
    case 3: return "Pegasus";
    case 4: return "Zephyr";
    default: return "";
  }
}

const PhysicalGraph& PhysicalGraphView::data() const {
  static const PhysicalGraph empty;
  return graph ? *graph : empty;
}

std::string GraphText(const PhysicalGraphView& view) {
  const PhysicalGraph& g = view.data();
  fmt::memory_buffer out;
  auto it = std::back_inserter(out);
  fmt::format_to(it, "{{\"type\": {}, \"shape\": [{}], \"nodes\": [{}], \"edges\": [", GraphTypeName(g.graph_type),
                 fmt::join(g.shape, ", "), fmt::join(g.nodes, ", "));
  for (std::size_t k = 0; k < g.edges.size(); ++k) {
    fmt::format_to(it, "{}({}, {})", k ? ", " : "", g.edges[k].first, g.edges[k].second);
  }
  fmt::format_to(it, "], \"adjacency\": [");
  ForEachAdjacencyList(g.adjacency, [&](uint64_t id, std::span<const uint32_t> neighbours) {
    fmt::format_to(it, "{}[{}]", id ? ", " : "", fmt::join(neighbours, ", "));
  });
  fmt::format_to(it, "]}}");
  return fmt::to_string(out);
}

}  // namespace libzor
