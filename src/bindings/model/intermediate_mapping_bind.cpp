/*
 * Builds the Python side of a dict-like, read-only mapping from polynomials to polynomials.
 * Iterating the mapping, or calling keys, values or items, creates a view that holds an iterator
 * and a bare pointer to the mapping, and keep_alive ties the mapping's lifetime to that view. Each
 * step of a view rebuilds the key from its stored id and copies the value. Setup has two phases:
 * the class objects are declared first, and their members are defined in a later call.
 */
#include "bindings/model/intermediate_mapping_bind.hpp"

#include <nanobind/stl/string.h>

#include <stdexcept>

#include "core/poly_text.hpp"

namespace nb = nanobind;

namespace libzor {
namespace {

// The view borrows the mapping, so a binding that returns one needs keep_alive<0, 1>, or the
// pointer could outlive its target.
template <MappingViewKind Kind>
IntermediateMappingView<Kind> ViewAtStart(const IntermediateMapping& mapping) {
  return {mapping.mapping.begin(), &mapping};
}

template <MappingViewKind Kind>
nb::object NextOf(IntermediateMappingView<Kind>& view) {
  // The position does not move here, so an exhausted view raises StopIteration again on each
  // further call.
  if (view.position == view.mapping->mapping.end()) throw nb::stop_iteration();
  // A carried variable's polynomial lives in the position until it is read again: taken before it moves.
  const auto& [id, value] = *view.position;
  nb::object next;
  if constexpr (Kind == MappingViewKind::Keys) {
    next = nb::cast(view.mapping->KeyPoly(id));
  } else if constexpr (Kind == MappingViewKind::Values) {
    // Copied into a Poly of its own, because the reference may not survive the increment below.
    next = nb::cast(Poly(value));
  } else {
    next = nb::make_tuple(view.mapping->KeyPoly(id), Poly(value));
  }
  // Moves only after the result is complete; if building it throws, the view still stands at the
  // same entry.
  ++view.position;
  return next;
}

// Written out because NextOf returns nb::object, which would hide the real type from type
// checkers.
template <MappingViewKind Kind>
constexpr const char* kNextSignature = Kind == MappingViewKind::Keys     ? "def __next__(self) -> kestrum.Poly"
                                       : Kind == MappingViewKind::Values ? "def __next__(self) -> kestrum.Poly"
                                                                         : "def __next__(self) -> tuple[kestrum.Poly, kestrum.Poly]";

template <MappingViewKind Kind>
void DefineViewMembers(nb::class_<IntermediateMappingView<Kind>>& cls) {
  using View = IntermediateMappingView<Kind>;
  // Only the keys view gets its own membership test; on the other two, Python's "in" falls back to
  // iteration and so advances through a new view.
  if constexpr (Kind == MappingViewKind::Keys) {
    // The Poly overload has to come first. The second one takes whatever is left, None included,
    // and answers False where a TypeError would otherwise be raised.
    cls.def("__contains__", [](const View& view, const Poly& key) { return view.mapping->Contains(key); })
        .def("__contains__", [](const View&, nb::handle) { return false; }, nb::arg().none());
  }
  // Length and truth describe the whole mapping, not what is left: after two steps through five
  // entries, len is still 5. Likewise __iter__ returns a new view at the first entry, so a for
  // loop over a half-used view starts again from the beginning.
  cls.def("__len__", [](const View& view) { return view.mapping->mapping.size(); })
      .def("__bool__", [](const View& view) { return !view.mapping->mapping.empty(); })
      .def(
          "__iter__", [](const View& view) { return ViewAtStart<Kind>(*view.mapping); }, nb::keep_alive<0, 1>())
      .def("__next__", [](View& view) { return NextOf<Kind>(view); }, nb::sig(kNextSignature<Kind>));
}

// Follows the IPython printer protocol, with entries indented by 4 when the group breaks. The
// empty breakables print nothing on one line, so an empty mapping reads IntermediateMapping({}).
void ReprPrettyMapping(const IntermediateMapping& mapping, nb::handle printer, bool cycle) {
  if (cycle) {
    printer.attr("text")(fmt::format("{}(...)", "IntermediateMapping"));
    return;
  }
  nb::object group = printer.attr("group")(4, fmt::format("{}({{", "IntermediateMapping"), "})");
  group.attr("__enter__")();
  printer.attr("breakable")("");
  bool first = true;
  for (const auto& [id, value] : mapping.mapping) {
    // The separator goes before each entry but the first, which leaves no trailing comma.
    if (!first) {
      printer.attr("text")(",");
      printer.attr("breakable")();
    }
    first = false;
    printer.attr("text")(fmt::format("{:r}: {:r}", mapping.KeyPoly(id), value));
  }
  printer.attr("breakable")("");
  group.attr("__exit__")(nb::none(), nb::none(), nb::none());
}

}  // namespace

// The mapping class must exist before the views, since it is the scope they are nested in.
IntermediateMappingClasses DeclareIntermediateMappingClasses(nb::handle scope) {
  nb::class_<IntermediateMapping> mapping(scope, "IntermediateMapping");
  nb::class_<IntermediateMappingKeysView> keys(mapping, "KeysView");
  nb::class_<IntermediateMappingValuesView> values(mapping, "ValuesView");
  nb::class_<IntermediateMappingItemsView> items(mapping, "ItemsView");
  return {std::move(mapping), std::move(keys), std::move(values), std::move(items)};
}

// Expects the classes from DeclareIntermediateMappingClasses; by then the view types are
// registered, so signatures of keys, values and items can name them.
void DefineIntermediateMappingMembers(IntermediateMappingClasses& classes) {
  using Map = IntermediateMapping;
  classes.mapping.def("__len__", [](const Map& m) { return m.mapping.size(); })
      .def("__bool__", [](const Map& m) { return !m.mapping.empty(); })
      .def("__repr__", [](const Map& m) {
        return fmt::format("IntermediateMapping({{{}}})", FormatMappingItems(m, DisplayMode::Repr));
      })
      .def("__str__", [](const Map& m) { return fmt::format("{{{}}}", FormatMappingItems(m, DisplayMode::Text)); })
      .def("_repr_pretty_",
           [](const Map& m, nb::handle printer, bool cycle) { ReprPrettyMapping(m, printer, cycle); })
      .def("__contains__", [](const Map& m, const Poly& key) { return m.Contains(key); })
      .def("__contains__", [](const Map&, nb::handle) { return false; }, nb::arg().none())
      .def(
          "__iter__", [](const Map& m) { return ViewAtStart<MappingViewKind::Keys>(m); }, nb::keep_alive<0, 1>())
      .def("__getitem__",
           [](const Map& m, const Poly& key) {
             // Python expects KeyError for a missing key, so invalid_argument from At is
             // translated with its message kept; other exceptions pass through unchanged.
             try {
               return m.At(key);
             } catch (const std::invalid_argument& e) {
               throw nb::key_error(e.what());
             }
           })
      .def(
          "keys", [](const Map& m) { return ViewAtStart<MappingViewKind::Keys>(m); }, nb::keep_alive<0, 1>())
      .def(
          "values", [](const Map& m) { return ViewAtStart<MappingViewKind::Values>(m); }, nb::keep_alive<0, 1>())
      .def(
          "items", [](const Map& m) { return ViewAtStart<MappingViewKind::Items>(m); }, nb::keep_alive<0, 1>());
  DefineViewMembers(classes.keys);
  DefineViewMembers(classes.values);
  DefineViewMembers(classes.items);
}

}  // namespace libzor
