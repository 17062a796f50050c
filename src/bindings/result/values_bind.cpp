// Values and its key, value and item views.
#include <nanobind/stl/string.h>

#include <stdexcept>

#include "bindings/result/result_bind.hpp"
#include "core/poly_text.hpp"

namespace nb = nanobind;

namespace libzor {
namespace {

// Makes a view that only points at the values. Each binding that returns one therefore carries
// keep_alive<0, 1>, without which the view could outlive them.
template <ValuesViewKind Kind>
ValuesView<Kind> ViewAtStart(const Values& values) {
  return {0, &values};
}

// One step of an iteration, shared by the three kinds. For an entry (id, 1.0), Keys yields the
// polynomial of id, Values yields 1.0 and Items yields the tuple of both.
template <ValuesViewKind Kind>
nb::object NextOf(ValuesView<Kind>& view) {
  // Looked up at each step rather than stored in the view, so the end check below uses the current
  // number of entries.
  const auto& entries = view.values->LookupIndex();
  if (view.position >= entries.size()) throw nb::stop_iteration();
  // The pair is copied and the position advanced before any Python object is built; if building
  // one fails, the next call goes on with the following entry.
  const auto [id, value] = entries[view.position++];
  if constexpr (Kind == ValuesViewKind::Keys) {
    return nb::cast(view.values->KeyPoly(id));
  } else if constexpr (Kind == ValuesViewKind::Values) {
    return nb::float_(value);
  } else {
    return nb::make_tuple(view.values->KeyPoly(id), value);
  }
}

// NextOf returns a plain nb::object for every kind, which would hide the element type from static
// checkers, so the signature is spelled out. It has to stay in step with the branches of NextOf.
template <ValuesViewKind Kind>
constexpr const char* kNextSignature = Kind == ValuesViewKind::Keys     ? "def __next__(self) -> kestrum.Poly"
                                       : Kind == ValuesViewKind::Values ? "def __next__(self) -> float"
                                                                        : "def __next__(self) -> tuple[kestrum.Poly, float]";

template <ValuesViewKind Kind>
void DefineViewMembers(nb::class_<ValuesView<Kind>>& cls) {
  using View = ValuesView<Kind>;
  // Only the key view tests membership through the lookup of Values. The second overload takes
  // whatever the Poly one doesn't, None included, so `in` answers False for a foreign type and
  // doesn't raise TypeError.
  if constexpr (Kind == ValuesViewKind::Keys) {
    cls.def("__contains__", [](const View& view, const Poly& key) { return view.values->Contains(key); })
        .def("__contains__", [](const View&, nb::handle) { return false; }, nb::arg().none());
  }
  // The length counts all entries, not those left to yield, so it doesn't drop as __next__
  // advances. __iter__ returns a fresh view at position 0, so a partly consumed view can be looped
  // over again in full.
  cls.def("__len__", [](const View& view) { return view.values->LookupIndex().size(); })
      .def("__bool__", [](const View& view) { return !view.values->LookupIndex().empty(); })
      .def(
          "__iter__", [](const View& view) { return ViewAtStart<Kind>(*view.values); }, nb::keep_alive<0, 1>())
      .def("__next__", [](View& view) { return NextOf<Kind>(view); }, nb::sig(kNextSignature<Kind>));
}

}  // namespace

// In the format string the outer brace pairs are literal and the inner pair is the placeholder, so
// the items end up inside `Values({` and `})`.
std::string ValuesRepr(const Values& values) {
  return fmt::format("Values({{{}}})", FormatValuesItems(values, DisplayMode::Repr));
}

std::string ValuesStr(const Values& values) {
  return fmt::format("{{{}}}", FormatValuesItems(values, DisplayMode::Text));
}

void ValuesPretty(const Values& values, const PrettyPrinter& p, bool cycle) {
  const auto& entries = values.LookupIndex();
  p.List(cycle, "Values", "Values({", "})", entries.size(), [&](std::size_t k) {
    // Key and value are written as one text without a breakable, so an entry is never split across
    // lines; wrapping happens between entries.
    p.Text(fmt::format("{:r}: {}", values.KeyPoly(entries[k].first), entries[k].second));
  });
}

void DefineValuesMembers(ResultClasses& classes) {
  classes.values.def("__len__", [](const Values& v) { return v.LookupIndex().size(); })
      .def("__bool__", [](const Values& v) { return !v.LookupIndex().empty(); })
      .def("__repr__", &ValuesRepr)
      .def("__str__", &ValuesStr)
      .def("_repr_pretty_",
           [](const Values& v, nb::handle p, bool cycle) { ValuesPretty(v, PrettyPrinter(p), cycle); })
      .def("__contains__", [](const Values& v, const Poly& key) { return v.Contains(key); })
      .def("__contains__", [](const Values&, nb::handle) { return false; }, nb::arg().none())
      .def(
          "__iter__", [](const Values& v) { return ViewAtStart<ValuesViewKind::Keys>(v); }, nb::keep_alive<0, 1>())
      .def("__getitem__",
           [](const Values& v, const Poly& key) {
             // nanobind would turn std::invalid_argument into ValueError. It is rethrown as
             // KeyError, which Python code expects from a failed mapping lookup, with the message
             // kept.
             try {
               return v.At(key);
             } catch (const std::invalid_argument& e) {
               throw nb::key_error(e.what());
             }
           })
      .def(
          "keys", [](const Values& v) { return ViewAtStart<ValuesViewKind::Keys>(v); }, nb::keep_alive<0, 1>())
      .def(
          "values", [](const Values& v) { return ViewAtStart<ValuesViewKind::Values>(v); }, nb::keep_alive<0, 1>())
      .def(
          "items", [](const Values& v) { return ViewAtStart<ValuesViewKind::Items>(v); }, nb::keep_alive<0, 1>());
  DefineViewMembers(classes.values_keys);
  DefineViewMembers(classes.values_values);
  DefineViewMembers(classes.values_items);
}

}  // namespace libzor
