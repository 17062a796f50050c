#include "transport/python_text.hpp"

namespace nb = nanobind;

namespace libzor {

std::string PythonText(nb::handle object, DisplayMode mode) {
  nb::object text = nb::steal(mode == DisplayMode::Repr ? PyObject_Repr(object.ptr()) : PyObject_Str(object.ptr()));
  if (!text.is_valid()) throw nb::python_error();
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) throw nb::python_error();
  return std::string(data, static_cast<std::size_t>(size));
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
