#include "bindings/module/overload_errors.hpp"

#include <cxxabi.h>
#include <utility>
#include <vector>

#include "module/call_state.hpp"

namespace nb = nanobind;

namespace libzor {
namespace {

// Borrowed function objects: they live as long as the module, and nothing here releases
// a Python object at exit.
std::vector<std::pair<PyObject*, OverloadErrorMessage>>& Messages() {
  static std::vector<std::pair<PyObject*, OverloadErrorMessage>> messages;
  return messages;
}

PyObject* OverloadError(PyObject* function, PyObject* const* args, std::size_t nargs, PyObject* kwnames) {
  for (const auto& [known, message] : Messages()) {
    if (known != function) continue;
    try {
      const std::string text = message(args, nargs, kwnames);
      return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    } catch (abi::__forced_unwind&) {
      ParkEndedThread();
    } catch (...) {
      // The binding's own message then.
      PyErr_Clear();
      return nullptr;
    }
  }
  return nullptr;
}

}  // namespace

void SetOverloadErrorMessage(nb::handle function, OverloadErrorMessage message) {
  nb::detail::set_overload_error(&OverloadError);
  Messages().emplace_back(function.ptr(), message);
}

}  // namespace libzor
