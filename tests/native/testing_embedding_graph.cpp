// Hardware graphs and clique embeddings: the built-in solver graphs, graphs made from
// plain lists, and the four clique constructions called directly.
//
// Loaded from the kestrum_testing library under its own module name (one library may
// hold several modules, PEP 489): importlib's ExtensionFileLoader with the name
// "kestrum_testing_graph" and the path of kestrum_testing. `import kestrum` first, so
// that the class Graph is registered.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <map>

#include "embedding/builtin_graph_data.hpp"
#include "embedding/builtin_graphs.hpp"
#include "embedding/clique.hpp"

namespace nb = nanobind;
using namespace libzor;

namespace {

using Edges = std::vector<std::pair<uint32_t, uint32_t>>;
using Adjacency = std::vector<std::vector<uint32_t>>;

/// A graph of the given parts; without an adjacency, one is derived from the edges over
/// the ids up to the largest node.
PhysicalGraphView MakeGraph(int32_t type, std::vector<uint32_t> shape, std::vector<uint32_t> nodes, Edges edges,
                            std::optional<Adjacency> adjacency) {
  auto graph = std::make_shared<PhysicalGraph>();
  graph->graph_type = type;
  if (adjacency) {
    graph->adjacency = QubitAdjacency(*adjacency);
  } else {
    std::map<uint32_t, std::vector<uint32_t>> lists;
    for (const auto& [u, v] : edges) {
      lists[u].push_back(v);
      lists[v].push_back(u);
    }
    const uint64_t size = nodes.empty() ? 0 : *std::max_element(nodes.begin(), nodes.end()) + uint64_t{1};
    graph->adjacency = QubitAdjacency(size, {lists.begin(), lists.end()});
  }
  graph->shape = std::move(shape);
  graph->nodes = std::move(nodes);
  graph->edges = std::move(edges);
  return PhysicalGraphView{std::move(graph)};
}

}  // namespace

void BindTestingEmbeddingGraph(nb::module_& m) {
  m.def("builtin_solver_graph", [](std::string_view name) { return FindBuiltinSolverGraph(name); });
  m.def("builtin_solver_names", [] {
    std::vector<std::string> names;
    for (const BuiltinSolverEntry& entry : BuiltinSolverTable()) names.emplace_back(entry.name);
    return names;
  });
  // Whether two views share one graph record.
  m.def("same_record", [](const PhysicalGraphView& a, const PhysicalGraphView& b) { return a.graph == b.graph; });
  m.def("make_graph", &MakeGraph, nb::arg("type"), nb::arg("shape"), nb::arg("nodes"), nb::arg("edges"),
        nb::arg("adjacency") = nb::none());
  m.def("null_graph", [] { return PhysicalGraphView{}; });
  m.def("clique_embed_kings", &CliqueEmbedKings);
  m.def("clique_embed_chimera", &CliqueEmbedChimera);
  m.def("clique_embed_pegasus", &CliqueEmbedPegasus);
  m.def("clique_embed_zephyr", &CliqueEmbedZephyr);
  m.def("append_uint_to_list", [](nb::list list, uint32_t value) { AppendUIntToList(list, value); });
}

