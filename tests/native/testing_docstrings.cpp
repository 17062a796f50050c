// Signature and docstring rendering: the text functions, and a few bound shapes whose
// documentation the module itself does not have (records with every section, hints).
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "bindings/module/docstrings.hpp"
#include "testing_parts.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace libzor;

namespace {

// A one-field type bound under `d` as a carrier for documentation shapes: constructors, properties
// with and without a summary, a self hint and an alias.
struct Sample {
  int value = 0;
};
// Bound with three constructors, so that its `__init__` has a whole overload set to document.
struct Many {
  int value = 0;
};

// Fills each section with text that has a shape of its own, such as line breaks inside the
// description, the second argument, the return details and the note. The record is moved into
// KeepDocstring, and the pointer that comes back is what the binding of `full` takes as an extra.
const DocstringRecord* FullRecord() {
  DocstringRecord r;
  r.summary = "Scale a value.";
  r.description = "Multiplies the value by a factor\nand returns it.";
  r.args = {"the value", "the factor\nwhich may be negative"};
  r.returns = "the product";
  r.returns_details = "Never rounded.\nExact for integers.";
  // Three shapes of an entry: type and text, text without a type, and type without text.
  r.raises = {{"ValueError", "when the factor is NaN"}, {"", "ignored"}, {"OverflowError", ""}};
  r.note = "A note\non two lines.";
  r.example = ">>> scale(2.0, 3.0)\n6.0";
  r.epilogue = "See also: the other one.";
  return KeepDocstring(std::move(r));
}

}  // namespace

void BindTestingDocstrings(nb::module_& m) {
  nb::module_ d = m.def_submodule("docstrings");
  d.def("normalize_type_text", [](std::string_view s) { return NormalizeTypeText(s); });
  d.def("render_signature", [](std::string_view s) { return RenderSignature(s); });
  // The parsed parameters are flattened to (name, type, default text) tuples, because
  // ParsedSignature itself is not bound here and Python could not receive it.
  d.def("parse_signature_line", [](std::string_view s) {
    ParsedSignature p = ParseSignatureLine(s);
    std::vector<std::tuple<std::string, std::string, std::string>> params;
    for (auto& q : p.parameters) params.emplace_back(q.name, q.type, q.default_text);
    return std::make_tuple(p.name, params, p.returns);
  });

  d.def("with_default", [](double x) { return x; }, "x"_a = 1.0);
  d.def("optional_none", [](std::nullptr_t) {}, "x"_a.none());
  // The lambda takes plain objects, so the types in the signature come from the hints alone; the
  // hints change the text and convert or check nothing.
  d.def("hinted", [](nb::object, nb::object) { return 0; }, "a"_a.hint("kestrum.PolyArray[Dim]"),
        "b"_a.hint("int").none(), nb::return_hint("typing.Union[kestrum.Poly, kestrum.PolyArray[Dim]]"));
  d.def("full", [](double value, double factor) { return value * factor; }, "value"_a, "factor"_a = 2.0,
        FullRecord());
  // Two overload pairs: here both carry an equal summary, while those of `two_summaries` differ.
  d.def("same_summary", [](int) {}, Summary("Shared."));
  d.def("same_summary", [](std::string) {}, Summary("Shared."));
  d.def("two_summaries", [](int) {}, Summary("First."));
  d.def("two_summaries", [](std::string) {}, Summary("Second."));

  nb::class_<Sample>(d, "Sample")
      .def(nb::init<>())
      .def("__init__", [](Sample* s, int v) { new (s) Sample{v}; }, "value"_a)
      .def_prop_ro("value", [](const Sample& s) { return s.value; })
      .def_prop_ro("described", [](const Sample& s) { return s.value; }, Summary("The value, described."))
      .def("method", [](const Sample& s, int k) { return s.value * k; }, "k"_a, nb::self_hint("kestrum.Sample"))
      .def("alias", [](const Sample& s) { return s.value; }, Summary("alias of :meth:`~kestrum.Sample.method`"));

  // Overloads are tried in the order of their definition, so the catch-all `*args` must come last.
  // Many() holds 0, Many(5) holds 5 through the int overload, and Many(1, 2) holds 2, the number
  // of arguments.
  nb::class_<Many>(d, "Many")
      .def(nb::init<>())
      .def("__init__", [](Many* s, int v) { new (s) Many{v}; }, "value"_a)
      .def("__init__", [](Many* s, nb::args args) { new (s) Many{static_cast<int>(args.size())}; }, "args"_a);
}
