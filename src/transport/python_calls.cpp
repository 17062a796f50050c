#include "transport/python_calls.hpp"

#include <cxxabi.h>
#include <exception>
#include <string_view>

#include "module/errors.hpp"
#include "module/interruptible.hpp"

namespace nb = nanobind;

namespace libzor {
namespace {

/// The UTF-8 text of str(object); false (nothing left set) when str() or the text fails.
bool AppendStr(PyObject* object, std::string& out) {
  PyObject* text = PyObject_Str(object);
  Py_ssize_t size = 0;
  const char* data = text != nullptr ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
  if (data == nullptr) {
    Py_XDECREF(text);
    PyErr_Clear();
    return false;
  }
  out.append(data, static_cast<std::size_t>(size));
  Py_DECREF(text);
  return true;
}

/// "Type: message", as the last line of Python's own report; "Type" alone for an empty message.
std::string Describe(const nb::python_error& error) {
  (void)error.what();  // normalises the error first on interpreters before 3.12
  std::string text;
  PyObject* name = PyObject_GetAttrString(error.type().ptr(), "__name__");
  if (name == nullptr || !AppendStr(name, text)) {
    PyErr_Clear();
    text = "Exception";
  }
  Py_XDECREF(name);
  std::string message;
  if (error.value().is_valid() && AppendStr(error.value().ptr(), message) && !message.empty()) {
    text.append(": ").append(message);
  }
  return text;
}

}  // namespace

void ThrowIfKeyboardInterrupt(const nanobind::python_error& error) {
  if (error.matches(PyExc_KeyboardInterrupt)) throw KeyboardInterrupt();
}

void ThrowIfInterruptRequested() {
  if (detail::InterruptRequested()) throw KeyboardInterrupt();
}

nb::module_ ImportQuietly(const char* name) {
  // Whatever imports a package goes on to run its code.
  EnterPython();
  // Imported before: no module code runs, so there is nothing to silence. Anything else in
  // sys.modules (None blocks the import) is left to the import itself.
  nb::str key(name);
  nb::object loaded = nb::steal(PyImport_GetModule(key.ptr()));
  if (!loaded.is_valid() && PyErr_Occurred()) throw nb::python_error();
  if (loaded.is_valid() && PyModule_Check(loaded.ptr())) return nb::borrow<nb::module_>(loaded);

  nb::module_ warnings = nb::module_::import_("warnings");
  nb::object silenced = warnings.attr("catch_warnings")();
  silenced.attr("__enter__")();
  nb::object module;
  try {
    nb::object simplefilter = warnings.attr("simplefilter");
    simplefilter("ignore", nb::handle(PyExc_DeprecationWarning));
    simplefilter("ignore", nb::handle(PyExc_PendingDeprecationWarning));
    module = nb::module_::import_(name);
  } catch (abi::__forced_unwind&) {
    ParkEndedThread();
  } catch (...) {
    silenced.attr("__exit__")(nb::none(), nb::none(), nb::none());
    throw;
  }
  silenced.attr("__exit__")(nb::none(), nb::none(), nb::none());
  return nb::borrow<nb::module_>(module);
}

AnswerPythonError::AnswerPythonError(const nb::python_error& error)
    : std::runtime_error(Describe(error)), error_(error) {}

void ThrowAnswerBadCast() {
  if (PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    PyErr_Clear();
  }
  throw std::runtime_error("bad cast");
}

void RegisterPythonCallTranslators() {
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const AnswerPythonError& error) {
      nb::python_error original(error.error());
      original.restore();
    }
  });
}

}  // namespace libzor
