// Calls that no overload of a function takes: a function may give its own short message
// (what to write instead); the others keep the binding's list of every overload.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <string>

namespace libzor {

/// The message of a call that no overload takes: `args` holds the `nargs` positional
/// arguments (self first for a method), then the values of the keywords `kwnames` (or null).
using OverloadErrorMessage = std::string (*)(PyObject* const* args, std::size_t nargs, PyObject* kwnames);

/// Makes `message` the TypeError text of calls of `function` (a function object that lives
/// as long as the module) that no overload takes.
void SetOverloadErrorMessage(nanobind::handle function, OverloadErrorMessage message);

}  // namespace libzor
