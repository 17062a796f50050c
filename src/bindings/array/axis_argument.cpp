/*
 * Reads Python's axis argument and runs the matching array sum. None goes straight to the sum of
 * all elements; an int or a tuple goes through SumOverAxes, where AxesFromTuple first turns a
 * tuple into 32-bit ints.
 */
#include "bindings/array/axis_argument.hpp"

#include <fmt/format.h>

#include "array/reduce.hpp"
#include "module/formatters.hpp"
#include "transport/python_text.hpp"

namespace nb = nanobind;

namespace libzor {

std::vector<int32_t> AxesFromTuple(const nb::tuple& axes) {
  std::vector<int32_t> result;
  result.reserve(axes.size());
  for (nb::handle item : axes) {
    int32_t axis = 0;
    // An item that does not convert, such as "x" in (0, "x"), is reported with the whole tuple in
    // the message.
    if (!nb::try_cast(item, axis, true)) {
      throw nb::type_error(fmt::format("argument {} cannot be interpreted as axes", nb::handle(axes)).c_str());
    }
    result.push_back(axis);
  }
  return result;
}

PolyOrPolyArray SumOverAxes(const PolyArray& array, const AxesArgument& axis) {
  if (const auto* single = std::get_if<int32_t>(&axis)) return CollapseZeroDim(SumPolyArrayAxis(array, *single));
  // With the int ruled out, the variant can only hold the tuple.
  std::vector<int32_t> axes = AxesFromTuple(std::get<nb::tuple>(axis));
  return CollapseZeroDim(SumPolyArrayAxes(array, axes));
}

PolyOrPolyArray SumOverAxisArgument(const PolyArray& array, const AxisArgument& axis) {
  if (const auto* single = std::get_if<int32_t>(&axis)) return SumOverAxes(array, *single);
  if (const auto* tuple = std::get_if<nb::tuple>(&axis)) return SumOverAxes(array, *tuple);
  return SumPolyArray(array, Poly());
}

}  // namespace libzor
