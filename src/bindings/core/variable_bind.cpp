/*
 * Exposes decision variables to Python as light handles, together with the enum of their types,
 * and lays out a variable for IPython's pretty printer. A handle carries an id and its allocator;
 * the other properties look the record up on each access, so nothing read earlier is cached in the
 * handle. Setters go through the writable record instead. The pretty-printing hook copies the
 * record first and passes it to the layout function, which drives the Python printer call by call.
 */
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include "bindings/core/real_number.hpp"
#include "bindings/module/registrars.hpp"
#include "bindings/result/pretty_printer.hpp"
#include "core/variable.hpp"

namespace nb = nanobind;

namespace libzor {

void BindVariable(nb::module_& m) {
  nb::enum_<VariableType>(m, "VariableType")
      .value("Binary", VariableType::Binary)
      .value("Ising", VariableType::Ising)
      .value("Integer", VariableType::Integer)
      .value("Real", VariableType::Real)
      .def("__str__", [](VariableType type) { return fmt::format("{}", type); })
      .def("__repr__", [](VariableType type) { return fmt::format("{:r}", type); });

  // For the bounds, None arrives as nullopt and a number as a double, so `v.lower_bound = 3`
  // passes 3.0, while a complex number is refused by RealArgument.
  nb::class_<VariableWrapper>(m, "Variable")
      .def_prop_ro("id", [](const VariableWrapper& v) { return v.id; })
      .def_prop_ro("type", [](const VariableWrapper& v) { return v.record().type; })
      .def_prop_rw(
          "name", [](const VariableWrapper& v) { return v.record().name; },
          [](VariableWrapper& v, std::string name) { v.writable_record().name = std::move(name); })
      .def_prop_rw(
          "lower_bound", [](const VariableWrapper& v) -> std::optional<double> { return v.record().lower_bound; },
          [](VariableWrapper& v, std::optional<RealArgument> bound) { v.writable_record().SetLowerBound(OptionalValue(bound)); },
          nb::arg("value").none())
      .def_prop_rw(
          "upper_bound", [](const VariableWrapper& v) -> std::optional<double> { return v.record().upper_bound; },
          [](VariableWrapper& v, std::optional<RealArgument> bound) { v.writable_record().SetUpperBound(OptionalValue(bound)); },
          nb::arg("value").none())
      .def(
          "__eq__", [](const VariableWrapper& a, const VariableWrapper& b) { return a == b; }, nb::is_operator(),
          nb::sig("def __eq__(self, arg: object, /) -> bool"))
      .def(
          "__ne__", [](const VariableWrapper& a, const VariableWrapper& b) { return !(a == b); }, nb::is_operator(),
          nb::sig("def __ne__(self, arg: object, /) -> bool"))
      // Hashable consistently with ==, so handles can key dicts and sets.
      .def("__hash__", [](const VariableWrapper& v) { return HashVariable(v); })
      .def("__str__", [](const VariableWrapper& v) { return fmt::format("{}", v.record()); })
      .def("__repr__", [](const VariableWrapper& v) { return fmt::format("{:r}", v.record()); })
      .def("_repr_pretty_", [](const VariableWrapper& v, nb::object printer, bool cycle) {
        // A copy: the printer is Python code, which may add variables and so move the records.
        const VariableRecord record = v.record();
        ReprPrettyVariable(printer, cycle, record);
      });
}

void ReprPrettyVariable(nb::handle printer, bool cycle, const VariableRecord& record) {
  // IPython sets `cycle` when the object is already being printed further up; returning before the
  // group opens leaves no group to close.
  if (cycle) {
    printer.attr("text")("Variable(...)");
    return;
  }
  // The group is a Python context manager entered by hand: entering writes the opening text and
  // indents by 4, leaving writes the closing text.
  nb::object group = printer.attr("group")(4, "Variable({", "})");
  group.attr("__enter__")();
  // Values are inserted as given, without quotes: name x and id 3 give `"name": x,` and `"id":
  // 3,`. The view is used up within the call, so a temporary string or a reused buffer may back
  // it.
  const auto field = [&](const char* key, std::string_view value, bool first) {
    if (first) {
      printer.attr("breakable")("");
    } else {
      printer.attr("breakable")();
    }
    printer.attr("text")(fmt::format("\"{}\": {},", key, value));
  };
  field("name", record.name, true);
  field("id", fmt::format("{}", record.id), false);
  field("type", VariableTypeName(record.type), false);
  if (HasBounds(record.type)) {
    fmt::memory_buffer bound;
    FormatBound(bound, record.lower_bound, true);
    field("lower_bound", std::string_view(bound.data(), bound.size()), false);
    // The buffer is shared by both bounds and must be emptied between them; texts 0 and 5 would
    // otherwise give 05 for the upper one.
    bound.clear();
    FormatBound(bound, record.upper_bound, false);
    field("upper_bound", std::string_view(bound.data(), bound.size()), false);
  }
  // This break must come before `__exit__`, which writes the closing `})`. Its empty separator
  // adds no space when everything fits on one line.
  printer.attr("breakable")("");
  group.attr("__exit__")(nb::none(), nb::none(), nb::none());
}

}  // namespace libzor
