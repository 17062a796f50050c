// Python text forms shared by the bindings of every client, parameter and
// result class: __str__ the compact JSON, __repr__ the qualified class name
// around it, _repr_pretty_ the indented JSON through IPython's printer.
#pragma once

#include <nanobind/nanobind.h>
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace libzor {

/// Writes the indented JSON text of an object named `name` to IPython's pretty printer `p`:
/// a group opened by "name({" and closed by "})", one breakable line per member.
void ReprPretty(nanobind::handle p, bool cycle, std::string_view json_text, int width, std::string_view name);

/// Defines __str__, __repr__ and _repr_pretty_ of a class whose type has a JSON record formatter.
template <typename T, typename Class>
void DefineJsonTextForms(Class& cls, const char* name) {
  using namespace nanobind::literals;
  cls.def("__str__", [](const T& self) { return fmt::format("{}", self); })
      .def("__repr__", [name](const T& self) { return fmt::format("{}({})", name, self); })
      .def(
          "_repr_pretty_",
          [name](const T& self, nanobind::handle p, bool cycle) {
            ReprPretty(p, cycle, fmt::format("{:p}", self), 4, name);
          },
          "p"_a, "cycle"_a);
}

}  // namespace libzor
