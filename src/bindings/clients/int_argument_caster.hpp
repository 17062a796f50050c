// The integer settings of the solver parameter classes: they take what Python's int()
// turns into a 32-bit integer, as the solvers' own Python interfaces do.
#pragma once

#include <nanobind/nanobind.h>

#include <climits>
#include <cstdint>

namespace libzor {

/// A 32-bit integer setting's value: anything but a float that int() turns into a 32-bit
/// integer (bool, numpy integers, __index__ or __int__, Decimal and Fraction, a str holding
/// an integer literal). Shown as "int".
struct Int32Argument {
  int32_t value = 0;
};

/// The conversion of Int32Argument; false (no Python error left set) for anything else.
inline bool ReadInt32Argument(nanobind::handle src, int32_t& out) noexcept {
  if (PyFloat_Check(src.ptr())) return false;
  nanobind::object number = nanobind::steal(PyNumber_Long(src.ptr()));
  if (!number.is_valid()) {
    PyErr_Clear();
    return false;
  }
  int overflow = 0;
  const long long x = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (overflow != 0 || x < INT32_MIN || x > INT32_MAX) {
    PyErr_Clear();
    return false;
  }
  out = static_cast<int32_t>(x);
  return true;
}

}  // namespace libzor

namespace nanobind::detail {

template <>
struct type_caster<libzor::Int32Argument> {
  NB_TYPE_CASTER(libzor::Int32Argument, const_name("int"))

  bool from_python(handle src, uint8_t, cleanup_list*) noexcept { return libzor::ReadInt32Argument(src, value.value); }
  static handle from_cpp(const libzor::Int32Argument& argument, rv_policy, cleanup_list*) noexcept {
    return PyLong_FromLong(argument.value);
  }
};

}  // namespace nanobind::detail
