// The `axis` argument of the array sums as Python passes it (None, an int or
// a tuple of ints), shared by PolyArray.sum, the module function sum and the
// constraint factories that take arrays.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <variant>

#include "array/poly_array.hpp"
#include "array/poly_or_poly_array.hpp"

namespace libzor {

/// None, an int, or a tuple whose items are read by SumOverAxisArgument.
using AxisArgument = std::variant<std::nullptr_t, int32_t, nanobind::tuple>;

/// The items of an axis tuple as 32-bit ints; TypeError "argument {} cannot be interpreted as axes".
std::vector<int32_t> AxesFromTuple(const nanobind::tuple& axes);

/// An int or a tuple of ints, None refused: the `axis` of the sums over axes.
using AxesArgument = std::variant<int32_t, nanobind::tuple>;

/// None: the sum of all elements; an int or a tuple: the sum over those axes,
/// collapsed to a Poly when no axis remains.
PolyOrPolyArray SumOverAxisArgument(const PolyArray& array, const AxisArgument& axis);

/// The sum over an int axis or a tuple of axes, a Poly when no axis remains:
/// the body of PolyArray.sum(axis) and of the module function sum(array, axis).
PolyOrPolyArray SumOverAxes(const PolyArray& array, const AxesArgument& axis);

}  // namespace libzor
