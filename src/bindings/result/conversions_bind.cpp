// Result.ModelConversion and Result.GraphConversion.
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include "bindings/result/pretty_printer.hpp"
#include "bindings/result/result_bind.hpp"
#include "bindings/transport/record_views.hpp"
#include "core/poly_text.hpp"
#include "model/model_text.hpp"
#include "module/formatters.hpp"
#include "transport/python_text.hpp"

namespace nb = nanobind;

namespace libzor {
namespace {

// A record without a mapping gives the text None, as Python would write it; the pointer must be
// tested before it is dereferenced for either form.
std::string MappingText(const ModelConversion& record, DisplayMode mode) {
  if (!record.mapping) return "None";
  return mode == DisplayMode::Repr ? fmt::format("{:r}", *record.mapping) : fmt::format("{}", *record.mapping);
}

std::string ModelText(const ModelConversion& record, DisplayMode mode) {
  if (!record.model) return "None";
  return mode == DisplayMode::Repr ? fmt::format("{:r}", *record.model) : fmt::format("{}", *record.model);
}

// The doubled braces in the format string are literal ones: a record with neither model nor
// mapping and 3 variables starts with ModelConversion({"model": None, "mapping": None, and ends
// with "num_variables": 3}). Both modes keep the class name, unlike the str form of
// GraphConversion; the mode only changes how the values inside are written.
std::string ModelConversionText(const ModelConversion& record, DisplayMode mode) {
  const bool repr = mode == DisplayMode::Repr;
  return fmt::format("ModelConversion({{\"model\": {}, \"mapping\": {}, \"values_list\": {}, \"num_variables\": {}}})",
                     ModelText(record, mode), MappingText(record, mode),
                     repr ? ValuesListRepr(record.values_list) : ValuesListStr(record.values_list),
                     record.num_variables);
}

// Follows IPython's `_repr_pretty_` protocol: `cycle` is true when the printer meets this object
// again while still printing it, and the short form then ends the recursion. The keys and their
// order repeat those of ModelConversionText, so a new entry has to be added in both places.
void ModelConversionPretty(const ModelConversion& record, const PrettyPrinter& p, bool cycle) {
  if (cycle) {
    p.Text("ModelConversion(...)");
    return;
  }
  nb::object group = p.Open(4, "ModelConversion({", "})");
  p.BreakEmpty();
  p.Text(fmt::format("\"model\": {},", ModelText(record, DisplayMode::Repr)));
  p.Break();
  p.Text("\"mapping\": ");
  if (record.mapping) {
    // The mapping prints itself through its Python method on the same underlying printer, so its
    // line breaks belong to the layout begun here. The temporary Python object lives until the end
    // of this statement, which is long enough for the call.
    nb::cast(IntermediateMapping(*record.mapping)).attr("_repr_pretty_")(p.handle(), false);
  } else {
    p.Text("None");
  }
  p.Text(",");
  p.Break();
  p.Text("\"values_list\": ");
  ValuesListPretty(record.values_list, p, false);
  p.Text(",");
  p.Break();
  p.Text(fmt::format("\"num_variables\": {}", record.num_variables));
  p.BreakEmpty();
  PrettyPrinter::Close(group);
}

// Lets callers loop without a null test: a record without a source graph yields one shared empty
// value. It is static because a reference is returned; a local would be gone by the time the
// caller reads it. Otherwise the reference points into the record and is good only while the
// record lives.
const GraphConversion::Edges& EdgesOf(const GraphConversion& record) {
  static const GraphConversion::Edges none;
  return record.src_graph ? *record.src_graph : none;
}

// Same rule as EdgesOf: missing chains read as no chains, through a reference that stays valid.
const GraphConversion::Chains& ChainsOf(const GraphConversion& record) {
  static const GraphConversion::Chains none;
  return record.chains ? *record.chains : none;
}

// Builds a new list on each call, so changing it in Python does not touch the record. Edges (0, 1)
// and (1, 2) give [(0, 1), (1, 2)]; a missing graph gives [].
nb::list SourceGraph(const GraphConversion& record) {
  nb::list edges;
  for (const auto& [a, b] : EdgesOf(record)) edges.append(nb::make_tuple(a, b));
  return edges;
}

/// One read-only array per chain over the chain's own storage, owned by `self`.
nb::list ChainArrays(nb::handle_t<GraphConversion> self) {
  // The function takes the Python object and not just the record because the arrays need an owner:
  // each one points into a chain's memory, and holding `self` keeps that memory alive after the
  // caller has dropped the record.
  const auto& record = nb::cast<const GraphConversion&>(self);
  nb::list chains;
  for (const auto& chain : ChainsOf(record)) chains.append(nb::cast(ReadOnlyArray(chain.data(), chain.size(), self)));
  return chains;
}

// Used for the texts only: it hands out a copy, and a default Poly where the record has none. The
// `poly` property differs on both points, giving None or a reference into the record.
nb::object PolyObject(const GraphConversion& record) { return nb::cast(record.poly ? Poly(*record.poly) : Poly()); }

/// "{"src_graph": ..., ...}" with every value written by `text` (str or repr).
std::string GraphConversionEntries(nb::handle_t<GraphConversion> self, DisplayMode mode) {
  const auto& record = nb::cast<const GraphConversion&>(self);
  // Must stay in step with `keys` below: entry k of one belongs to entry k of the other. A new
  // entry also changes the loop bound of 7, and the test for k == 4 if it goes in before
  // "values_list".
  const nb::object objects[] = {SourceGraph(record), nb::cast(PhysicalGraphView(record.dst_graph)),
                                ChainArrays(self),   PolyObject(record),
                                nb::cast(FlattenableList<Values>(record.values_list)),
                                nb::cast(FlattenableList<double>(record.chain_break_fractions)),
                                nb::int_(record.num_variables)};
  static constexpr const char* keys[] = {"src_graph",   "dst_graph",             "chains",       "poly",
                                         "values_list", "chain_break_fractions", "num_variables"};
  std::string text;
  for (std::size_t k = 0; k < 7; ++k) {
    if (k != 0) text += ", ";
    // Index 4 is "values_list": its value starts on an indented line of its own, while the other
    // values follow their key after a colon and a space.
    const std::string_view separator = k == 4 ? ":\n                 " : ": ";
    text += fmt::format("\"{}\"{}{}", keys[k], separator, PythonText(objects[k], mode));
  }
  return text;
}

void GraphConversionPretty(nb::handle_t<GraphConversion> self, const PrettyPrinter& p, bool cycle) {
  if (cycle) {
    p.Text("GraphConversion(...)");
    return;
  }
  const auto& record = nb::cast<const GraphConversion&>(self);
  nb::object group = p.Open(4, "GraphConversion({", "})");
  p.BreakEmpty();
  p.Text("\"src_graph\": ");
  // Edges are printed from the record itself, in braces; the repr goes through SourceGraph and so
  // shows a Python list in square brackets.
  const auto& edges = EdgesOf(record);
  p.List(false, "", "{", "}", edges.size(),
         [&](std::size_t k) { p.Text(fmt::format("({}, {})", edges[k].first, edges[k].second)); });
  p.Text(",");
  p.Break();
  p.Text("\"dst_graph\": ");
  nb::cast(PhysicalGraphView(record.dst_graph)).attr("_repr_pretty_")(p.handle(), false);
  p.Text(",");
  p.Break();
  p.Text("\"chains\": ");
  const auto& chains = ChainsOf(record);
  // One inner list per chain, written as plain numbers with no array built. The inner callback
  // borrows `chain` from the outer one, which is still running whenever the inner one is called.
  p.List(false, "", "[", "]", chains.size(), [&](std::size_t k) {
    const auto& chain = chains[k];
    p.List(false, "", "[", "]", chain.size(), [&](std::size_t j) { p.Text(fmt::format("{}", chain[j])); });
  });
  p.Text(",");
  p.Break();
  // A missing polynomial prints as a default Poly, as it does in the repr.
  p.Text(fmt::format("\"poly\": {:r},", record.poly ? *record.poly : Poly()));
  p.Break();
  p.Text("\"values_list\": ");
  ValuesListPretty(record.values_list, p, false);
  p.Text(",");
  p.Break();
  p.Text("\"chain_break_fractions\": ");
  FractionsPretty(record.chain_break_fractions, p, false);
  p.Text(",");
  p.Break();
  p.Text(fmt::format("\"num_variables\": {}", record.num_variables));
  p.BreakEmpty();
  PrettyPrinter::Close(group);
}

}  // namespace

// Adds the members to the two class objects already held in `classes`. Getters that may return
// None, or that need an owner for what they return, take the Python object `self`; the others take
// the record.
void DefineConversionMembers(ResultClasses& classes) {
  classes.model_conversion
      .def_prop_ro("model",
                   [](nb::handle_t<ModelConversion> self) -> nb::object {
                     const auto& record = nb::cast<const ModelConversion&>(self);
                     if (!record.model) return nb::none();
                     // No copy is made: the returned object refers to the model inside the record,
                     // and reference_internal keeps `self` alive as long as it exists. The policy
                     // and the parent are given here because the getter returns a finished
                     // nb::object, to which a policy on the property would not apply.
                     return nb::cast(record.model.get(), nb::rv_policy::reference_internal, self);
                   },
                   nb::sig("def model(self) -> kestrum.Model"))
      .def_prop_ro("mapping",
                   [](nb::handle_t<ModelConversion> self) -> nb::object {
                     const auto& record = nb::cast<const ModelConversion&>(self);
                     if (!record.mapping) return nb::none();
                     // Refers to the record's own mapping and keeps `self` alive, as for `model`.
                     return nb::cast(record.mapping.get(), nb::rv_policy::reference_internal, self);
                   },
                   nb::sig("def mapping(self) -> kestrum.Result.ModelConversion.IntermediateMapping"))
      .def_prop_ro(
          "values_list", [](const ModelConversion& r) -> const FlattenableList<Values>& { return r.values_list; },
          nb::rv_policy::reference_internal)
      .def_prop_ro("num_variables", [](const ModelConversion& r) { return r.num_variables; })
      .def("__repr__", [](const ModelConversion& r) { return ModelConversionText(r, DisplayMode::Repr); })
      .def("__str__", [](const ModelConversion& r) { return ModelConversionText(r, DisplayMode::Text); })
      .def("_repr_pretty_", [](const ModelConversion& r, nb::handle p, bool cycle) {
        ModelConversionPretty(r, PrettyPrinter(p), cycle);
      });

  classes.graph_conversion
      .def_prop_ro("src_graph", [](const GraphConversion& r) { return SourceGraph(r); },
                   nb::sig("def src_graph(self) -> list[tuple[int, int]]"))
      .def_prop_ro(
          "dst_graph", [](const GraphConversion& r) -> const PhysicalGraphView& { return r.dst_graph; },
          nb::rv_policy::reference_internal)
      .def_prop_ro("chains", [](nb::handle_t<GraphConversion> self) { return ChainArrays(self); },
                   nb::sig("def chains(self) -> list[numpy.ndarray[dtype=uint32, writable=False]]"))
      .def_prop_ro("poly",
                   [](nb::handle_t<GraphConversion> self) -> nb::object {
                     const auto& record = nb::cast<const GraphConversion&>(self);
                     // None here tells a missing polynomial apart from an empty one, which the
                     // texts do not.
                     if (!record.poly) return nb::none();
                     return nb::cast(record.poly.get(), nb::rv_policy::reference_internal, self);
                   },
                   nb::sig("def poly(self) -> kestrum.Poly"))
      .def_prop_ro(
          "values_list", [](const GraphConversion& r) -> const FlattenableList<Values>& { return r.values_list; },
          nb::rv_policy::reference_internal)
      .def_prop_ro(
          "chain_break_fractions",
          [](const GraphConversion& r) -> const FlattenableList<double>& { return r.chain_break_fractions; },
          nb::rv_policy::reference_internal)
      .def_prop_ro("num_variables", [](const GraphConversion& r) { return r.num_variables; })
      .def("__repr__",
           [](nb::handle_t<GraphConversion> self) { return "GraphConversion({" + GraphConversionEntries(self, DisplayMode::Repr) + "})"; })
      .def("__str__", [](nb::handle_t<GraphConversion> self) { return "{" + GraphConversionEntries(self, DisplayMode::Text) + "}"; })
      .def("_repr_pretty_",
           [](nb::handle_t<GraphConversion> self, nb::handle p, bool cycle) { GraphConversionPretty(self, PrettyPrinter(p), cycle); });
}

}  // namespace libzor
