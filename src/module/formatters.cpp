/*
 * Renders a Python object as UTF-8 text, passing on any Python error.
 */
#include "module/formatters.hpp"

namespace nb = nanobind;

namespace libzor {

std::string PythonText(nb::handle object, DisplayMode mode) {
  // Latex takes the str branch too.
  nb::object text = nb::steal(mode == DisplayMode::Repr ? PyObject_Repr(object.ptr()) : PyObject_Str(object.ptr()));
  if (!text.is_valid()) throw nb::python_error();
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) throw nb::python_error();
  // `data` belongs to `text`, so the bytes are copied before it is released.
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace libzor
