// The `bounds` argument of clamp and Constraint: a sequence of two items, each
// a real number or None. The items are read from a snapshot of the sequence,
// since converting one runs Python code that may change a list.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>

#include "bindings/core/real_number.hpp"

namespace libzor {

/// Lower and upper bound; an absent one is no bound.
struct RealBounds {
  std::optional<double> lower;
  std::optional<double> upper;
};

/// A str or bytes is no sequence of bounds; a complex item does not convert.
bool ConvertRealBounds(nanobind::handle source, uint8_t flags, RealBounds& value) noexcept;

}  // namespace libzor

namespace nanobind::detail {

template <>
struct type_caster<libzor::RealBounds> {
  static constexpr auto Bound = optional_name(make_caster<libzor::RealArgument>::Name);
  NB_TYPE_CASTER(libzor::RealBounds, const_name(NB_TYPING_TUPLE "[") + concat(Bound, Bound) + const_name("]"))

  bool from_python(handle source, uint8_t flags, cleanup_list*) noexcept {
    return libzor::ConvertRealBounds(source, flags, value);
  }

  static handle from_cpp(const libzor::RealBounds& bounds, rv_policy, cleanup_list*) noexcept {
    auto item = [](const std::optional<double>& bound) {
      return bound ? PyFloat_FromDouble(*bound) : (Py_INCREF(Py_None), Py_None);
    };
    PyObject* lower = item(bounds.lower);
    PyObject* upper = item(bounds.upper);
    PyObject* tuple = lower && upper ? PyTuple_Pack(2, lower, upper) : nullptr;
    Py_XDECREF(lower);
    Py_XDECREF(upper);
    return tuple;
  }
};

}  // namespace nanobind::detail
