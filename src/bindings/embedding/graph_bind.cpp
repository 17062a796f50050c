/*
 * Gives Python a read-only Graph class over a physical graph. The properties build new Python
 * lists from the graph's data on each access, while repr and str share one text function. The
 * IPython pretty printer walks the same data and writes it piece by piece, so that long graphs can
 * wrap. Registration ends with the embedding functions, which take a Graph as an argument.
 */
#include <nanobind/stl/string.h>

#include "bindings/embedding/embed_bind.hpp"
#include "bindings/module/registrars.hpp"
#include "bindings/result/pretty_printer.hpp"
#include "result/graph_view.hpp"

namespace nb = nanobind;

namespace libzor {
namespace {

// Copies the numbers, so changing the returned list in Python leaves the graph as it was.
template <typename Numbers>
nb::list NumberList(const Numbers& numbers) {
  nb::list list;
  for (const auto x : numbers) list.append(x);
  return list;
}

void NumberGroup(const PrettyPrinter& p, std::span<const uint32_t> numbers) {
  p.List(false, "", "[", "]", numbers.size(), [&](std::size_t k) { p.Text(fmt::format("{}", numbers[k])); });
}

// cycle is set when the printer is already inside this same object; the short form ends the
// recursion.
void GraphPretty(const PhysicalGraphView& view, const PrettyPrinter& p, bool cycle) {
  if (cycle) {
    p.Text("Graph(...)");
    return;
  }
  const PhysicalGraph& g = view.data();
  // The group stays open across all the fields and is closed by hand at the end, so an added field
  // belongs before the last BreakEmpty.
  nb::object group = p.Open(4, "Graph({", "})");
  p.BreakEmpty();
  p.Text(fmt::format("\"type\": {},", GraphTypeName(g.graph_type)));
  p.Break();
  p.Text("\"shape\": ");
  NumberGroup(p, g.shape);
  p.Text(",");
  p.Break();
  p.Text("\"nodes\": ");
  NumberGroup(p, g.nodes);
  p.Text(",");
  p.Break();
  p.Text("\"edges\": ");
  p.List(false, "", "[", "]", g.edges.size(),
         [&](std::size_t k) { p.Text(fmt::format("({}, {})", g.edges[k].first, g.edges[k].second)); });
  p.Text(",");
  p.Break();
  p.Text("\"adjacency\": ");
  // One cursor serves the whole list and is captured by reference, so it can carry its place from
  // one id to the next.
  AdjacencyCursor at(g.adjacency);  // List asks for the ids in ascending order
  p.List(false, "", "[", "]", g.adjacency.size(), [&](std::size_t k) { NumberGroup(p, at(k)); });
  p.BreakEmpty();
  PrettyPrinter::Close(group);
}

}  // namespace

// The explicit signatures supply element types: the getters return a plain nb::list, which would
// show up as a bare list.
void BindGraph(nb::module_& m) {
  nb::class_<PhysicalGraphView>(m, "Graph")
      .def_prop_ro("type", [](const PhysicalGraphView& v) { return std::string(GraphTypeName(v.data().graph_type)); })
      .def_prop_ro("shape", [](const PhysicalGraphView& v) { return NumberList(v.data().shape); },
                   nb::sig("def shape(self) -> list[int]"))
      .def_prop_ro("nodes", [](const PhysicalGraphView& v) { return NumberList(v.data().nodes); },
                   nb::sig("def nodes(self) -> list[int]"))
      .def_prop_ro("edges",
                   [](const PhysicalGraphView& v) {
                     nb::list edges;
                     for (const auto& [a, b] : v.data().edges) edges.append(nb::make_tuple(a, b));
                     return edges;
                   },
                   nb::sig("def edges(self) -> list[tuple[int, int]]"))
      .def_prop_ro("adjacency",
                   [](const PhysicalGraphView& v) {
                     nb::list adjacency;
                     ForEachAdjacencyList(v.data().adjacency, [&](uint64_t, std::span<const uint32_t> entry) {
                       adjacency.append(NumberList(entry));
                     });
                     return adjacency;
                   },
                   nb::sig("def adjacency(self) -> list[list[int]]"))
      .def("__repr__", [](const PhysicalGraphView& v) { return "Graph(" + GraphText(v) + ")"; })
      .def("__str__", [](const PhysicalGraphView& v) { return GraphText(v); })
      .def("_repr_pretty_",
           [](const PhysicalGraphView& v, nb::handle p, bool cycle) { GraphPretty(v, PrettyPrinter(p), cycle); });
  // Runs after the class above so that the signature of embed can show Graph by its Python name.
  RegisterEmbedFunctions(m);
}

}  // namespace libzor
