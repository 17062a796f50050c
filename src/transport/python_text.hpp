// Python objects quoted in the module's messages.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <string>

#include "module/formatters.hpp"

namespace libzor {

/// repr(object), at most `limit` characters (an ellipsis marks a cut).
std::string ShortRepr(PyObject* object, std::size_t limit = 40);

/// str() or repr() of a Python object as UTF-8; a Python exception propagates as nanobind::python_error.
std::string PythonText(nanobind::handle object, DisplayMode mode);

/// Quotes a borrowed Python object in a message: "{}" its str, "{:r}" its repr.
struct PyHandleFormatter : PlainDisplayFormatter {
  template <typename Context>
  auto format(nanobind::handle object, Context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", PythonText(object, mode));
  }
};

/// The same for an owned Python object.
struct PyObjectFormatter : PyHandleFormatter {};

}  // namespace libzor

template <>
struct fmt::formatter<nanobind::handle> : libzor::PyHandleFormatter {};
template <>
struct fmt::formatter<nanobind::object> : libzor::PyObjectFormatter {};
