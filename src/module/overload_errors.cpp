#include "module/overload_errors.hpp"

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

std::string ShortRepr(PyObject* object, std::size_t limit) {
  nb::object text = nb::steal(PyObject_Repr(object));
  const bool cut = text.is_valid() && static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr())) > limit;
  if (cut) text = nb::steal(PyUnicode_Substring(text.ptr(), 0, static_cast<Py_ssize_t>(limit)));
  Py_ssize_t size = 0;
  const char* data = text.is_valid() ? PyUnicode_AsUTF8AndSize(text.ptr(), &size) : nullptr;
  if (data == nullptr) throw nb::python_error();
  std::string result(data, static_cast<std::size_t>(size));
  if (cut) result += "...";
  return result;
}

}  // namespace libzor
