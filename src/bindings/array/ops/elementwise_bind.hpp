// Registration of the element-wise operators of PolyArray.
#pragma once

#include <nanobind/nanobind.h>

#include "array/poly_array.hpp"

namespace libzor {

/// +, -, *, / with their reflected and in-place forms, == and !=, unary + and -, &, |, ^ with their
/// reflected and in-place forms, and `copy`, in the class's registration order.
void BindPolyArrayElementwise(nanobind::class_<PolyArray>& cls);

}  // namespace libzor
