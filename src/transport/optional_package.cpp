#include "transport/optional_package.hpp"

#include <string>

#include "transport/python_calls.hpp"

namespace nb = nanobind;

namespace libzor {
namespace {

struct PackageSource {
  std::string_view module;   // the package's top module, or a dotted prefix of its modules
  std::string_view package;  // the name pip knows it by
  std::string_view where;    // how to get it: the README's pip line where pip has it
};

// The first prefix that matches wins.
constexpr PackageSource kSources[] = {
    {"minorminer", "minorminer", "install it with: pip install minorminer dwave-networkx"},
    {"dwave_networkx", "dwave-networkx", "install it with: pip install minorminer dwave-networkx"},
    {"dwave.system", "dwave-system", "install it with: pip install dwave-system dwave-networkx"},
    {"dwave.cloud", "dwave-cloud-client", "install it with: pip install dwave-cloud-client"},
    {"dimod", "dimod", "install it with: pip install dimod"},
    {"pysoan", "pysoan", "it comes from the solver's vendor, not from pip"},
};

bool StartsModule(std::string_view name, std::string_view prefix) {
  return name.substr(0, prefix.size()) == prefix && (name.size() == prefix.size() || name[prefix.size()] == '.');
}

std::string Message(std::string_view module, std::string_view needed_by, const nb::python_error& error) {
  PackageSource source{module, module, ""};
  for (const PackageSource& known : kSources) {
    if (StartsModule(module, known.module)) {
      source = known;
      break;
    }
  }
  std::string text(needed_by);
  text.append(" needs the package ").append(source.package);
  nb::str original = nb::str(error.value());
  text.append(" (").append(original.c_str()).append(")");
  if (!source.where.empty()) text.append("; ").append(source.where);
  return text;
}

}  // namespace

nb::module_ ImportOptional(const char* module, std::string_view needed_by) {
  try {
    return ImportQuietly(module);
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_ModuleNotFoundError)) throw;
    nb::object name = nb::getattr(error.value(), "name", nb::none());
    const std::string text = Message(module, needed_by, error);
    nb::object replacement =
        nb::handle(PyExc_ModuleNotFoundError)(nb::str(text.data(), text.size()), nb::arg("name") = name);
    PyException_SetCause(replacement.ptr(), error.value().inc_ref().ptr());
    PyErr_SetObject(PyExc_ModuleNotFoundError, replacement.ptr());
    throw nb::python_error();
  }
}

}  // namespace libzor
