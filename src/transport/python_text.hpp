// Python objects quoted in the module's messages.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <string>

namespace libzor {

/// repr(object), at most `limit` characters (an ellipsis marks a cut).
std::string ShortRepr(PyObject* object, std::size_t limit = 40);

}  // namespace libzor
