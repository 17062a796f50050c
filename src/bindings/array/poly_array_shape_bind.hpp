// Registration of the shape methods of PolyArray, called by BindPolyArray at
// their place in the class's registration order.
#pragma once

#include <nanobind/nanobind.h>

#include "array/poly_array.hpp"

namespace libzor {

/// Registers the shape properties and methods (size, ndim, shape, ..., to_list, to_numpy) on the class.
void BindPolyArrayShape(nanobind::class_<PolyArray>& cls);

}  // namespace libzor
