#include "embedding/builtin_graphs.hpp"

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "embedding/builtin_graph_data.hpp"

namespace libzor {
namespace {

PhysicalGraph BuildGraph(const BuiltinGraphData& data) {
  PhysicalGraph graph;
  graph.graph_type = static_cast<int32_t>(data.type);
  graph.shape.assign(data.shape.begin(), data.shape.end());
  graph.nodes.assign(data.nodes.begin(), data.nodes.end());
  graph.edges.reserve(data.edges.size() / 2);
  std::vector<std::vector<uint32_t>> adjacency(data.id_count);
  // Edges are sorted (smaller, larger) pairs, so each entry fills in ascending order:
  // first the smaller neighbours (edges ending at q), then the larger (edges from q).
  for (std::size_t k = 0; k + 1 < data.edges.size(); k += 2) {
    const uint32_t u = data.edges[k], v = data.edges[k + 1];
    graph.edges.emplace_back(u, v);
    adjacency.at(u).push_back(v);
    adjacency.at(v).push_back(u);
  }
  graph.adjacency = QubitAdjacency(adjacency);
  return graph;
}

using Table = std::vector<std::pair<std::string_view, PhysicalGraphView>>;

const Table& BuiltinSolverGraphs() {
  // Built on first use under the static-initialisation guard; solvers of one machine
  // family and size share one graph.
  static const Table table = [] {
    std::vector<std::shared_ptr<const PhysicalGraph>> graphs;
    for (const BuiltinGraphData& data : BuiltinGraphDataTable())
      graphs.push_back(std::make_shared<const PhysicalGraph>(BuildGraph(data)));
    Table entries;
    for (const BuiltinSolverEntry& entry : BuiltinSolverTable())
      entries.emplace_back(entry.name, PhysicalGraphView{graphs.at(entry.graph)});
    return entries;
  }();
  return table;
}

}  // namespace

std::optional<PhysicalGraphView> FindBuiltinSolverGraph(std::string_view name) {
  for (const auto& [solver, view] : BuiltinSolverGraphs())
    if (solver == name) return view;
  return std::nullopt;
}

}  // namespace libzor
