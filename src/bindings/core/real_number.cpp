#include "bindings/core/real_number.hpp"

#include <cmath>
#include <cstring>
#include <cxxabi.h>

#include "module/call_state.hpp"

namespace nb = nanobind;

namespace libzor {
namespace {

// numpy's scalar base, complex scalar and array types. Strong references kept for the life of the
// process and never released (no Python object is released in static destructors).
struct NumpyTypes {
  PyTypeObject* generic = nullptr;
  PyTypeObject* complexfloating = nullptr;
  PyTypeObject* ndarray = nullptr;
};

PyTypeObject* TypeAttribute(PyObject* module, const char* name) {
  PyObject* type = PyObject_GetAttrString(module, name);
  if (type == nullptr || !PyType_Check(type)) {
    Py_XDECREF(type);
    PyErr_Clear();
    return nullptr;
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

// Null while numpy has not been imported: until then no numpy object exists.
const NumpyTypes* Numpy() {
  static NumpyTypes types;
  if (types.ndarray != nullptr) return &types;
  PyObject* numpy = PyDict_GetItemString(PyImport_GetModuleDict(), "numpy");
  if (numpy == nullptr) return nullptr;
  NumpyTypes found{TypeAttribute(numpy, "generic"), TypeAttribute(numpy, "complexfloating"),
                   TypeAttribute(numpy, "ndarray")};
  if (found.generic == nullptr || found.complexfloating == nullptr || found.ndarray == nullptr) {
    Py_XDECREF(found.generic);
    Py_XDECREF(found.complexfloating);
    Py_XDECREF(found.ndarray);
    return nullptr;
  }
  types = found;
  return &types;
}

// The kind letter of an array's dtype ('c' for complex); 0 when it cannot be read.
char DtypeKind(PyObject* array) {
  nb::object dtype = nb::steal(PyObject_GetAttrString(array, "dtype"));
  if (!dtype.is_valid()) {
    PyErr_Clear();
    return 0;
  }
  nb::object kind = nb::steal(PyObject_GetAttrString(dtype.ptr(), "kind"));
  const char* text = kind.is_valid() && PyUnicode_Check(kind.ptr()) ? PyUnicode_AsUTF8(kind.ptr()) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return 0;
  }
  return std::strlen(text) == 1 ? text[0] : 0;
}

// Objects whose float conversion is known not to warn: the module's own classes and numpy's real scalars.
bool ConvertsWithoutWarning(PyObject* o) {
  if (nb::detail::nb_type_check(reinterpret_cast<PyObject*>(Py_TYPE(o)))) return true;
  const NumpyTypes* numpy = Numpy();
  return numpy != nullptr && PyObject_TypeCheck(o, numpy->generic);
}

// The conversions themselves; they clear their own errors.
std::optional<double> Convert(PyObject* o, IntegerFallback fallback) {
  const double x = PyFloat_AsDouble(o);
  if (!(x == -1.0 && PyErr_Occurred())) return x;
  PyErr_Clear();
  const auto convert = static_cast<uint8_t>(nb::detail::cast_flags::convert);
  switch (fallback) {
    case IntegerFallback::None: break;
    case IntegerFallback::Int32: {
      int32_t i = 0;
      if (nb::detail::load_i32(o, convert, &i)) return static_cast<double>(i);
      break;
    }
    case IntegerFallback::Int64: {
      if (PyFloat_Check(o)) break;
      // Integers by nature only: no numeric strings, no objects with just __int__.
      PyObject* integer = PyNumber_Index(o);
      if (integer == nullptr) {
        PyErr_Clear();
        break;
      }
      int overflow = 0;
      const long long i = PyLong_AsLongLongAndOverflow(integer, &overflow);
      Py_DECREF(integer);
      if (overflow == 0 && !(i == -1 && PyErr_Occurred())) return static_cast<double>(i);
      PyErr_Clear();
      break;
    }
  }
  return std::nullopt;
}

void ExitIgnoringErrors(const nb::object& recorder) {
  PyObject* result = PyObject_CallMethod(recorder.ptr(), "__exit__", "OOO", Py_None, Py_None, Py_None);
  if (result == nullptr) PyErr_Clear();
  Py_XDECREF(result);
}

// Convert under warnings.catch_warnings(record=True) with every warning recorded; a recorded one refuses.
std::optional<double> ConvertRecordingWarnings(PyObject* o, IntegerFallback fallback) {
  nb::module_ warnings = nb::module_::import_("warnings");
  nb::object recorder = warnings.attr("catch_warnings")(nb::arg("record") = true);
  nb::object log = recorder.attr("__enter__")();
  std::optional<double> value;
  try {
    warnings.attr("simplefilter")("always");
    value = Convert(o, fallback);
  } catch (abi::__forced_unwind&) {
    ParkEndedThread();
  } catch (...) {
    // The filters are restored whatever happened; the error travels in the exception, not pending.
    ExitIgnoringErrors(recorder);
    throw;
  }
  recorder.attr("__exit__")(nb::none(), nb::none(), nb::none());
  if (nb::len(log) != 0) return std::nullopt;
  return value;
}

}  // namespace

bool IsComplexScalar(nb::handle object) {
  PyObject* o = object.ptr();
  if (PyComplex_Check(o)) return true;
  const NumpyTypes* numpy = Numpy();
  return numpy != nullptr && PyObject_TypeCheck(o, numpy->complexfloating);
}

bool IsComplexNumber(nb::handle object) {
  if (IsComplexScalar(object)) return true;
  const NumpyTypes* numpy = Numpy();
  PyObject* o = object.ptr();
  return numpy != nullptr && PyObject_TypeCheck(o, numpy->ndarray) && DtypeKind(o) == 'c';
}

std::optional<double> RealNumberValue(nb::handle object, IntegerFallback fallback) {
  PyObject* o = object.ptr();
  // Floats (subclasses too) and plain ints run no Python code.
  if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
  if (PyLong_CheckExact(o) || PyBool_Check(o)) {
    const double x = PyLong_AsDouble(o);
    if (!(x == -1.0 && PyErr_Occurred())) return x;
    // Beyond the range of a double, and so of every integer fallback.
    PyErr_Clear();
    return std::nullopt;
  }
  if (IsComplexNumber(object)) return std::nullopt;
  if (ConvertsWithoutWarning(o)) return Convert(o, fallback);
  return ConvertRecordingWarnings(o, fallback);
}

bool ConvertRealArgument(nb::handle source, uint8_t flags, double& value) noexcept {
  if (PyFloat_CheckExact(source.ptr())) {
    value = PyFloat_AS_DOUBLE(source.ptr());
    return true;
  }
  if (!(flags & static_cast<uint8_t>(nb::detail::cast_flags::convert))) return false;
  try {
    if (const std::optional<double> x = RealNumberValue(source)) {
      value = *x;
      return true;
    }
  } catch (abi::__forced_unwind&) {
    ParkEndedThread();
  } catch (...) {
    // A Python error is held (and dropped) by the exception: nothing is left pending.
  }
  return false;
}

nb::object IndexValue(double value, const char* message) {
  if (!std::isfinite(value) || std::trunc(value) != value) throw nb::type_error(message);
  PyObject* integer = PyLong_FromDouble(value);
  if (integer == nullptr) throw nb::python_error();
  return nb::steal(integer);
}

}  // namespace libzor
