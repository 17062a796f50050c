// Registration of the products of one Poly with a numpy array on the Poly class.
#pragma once

#include <nanobind/nanobind.h>

#include "core/poly.hpp"

namespace libzor {

/// Registers Poly.__mul__ and Poly.__rmul__ with a numpy array (a PolyArray of the array's shape).
void BindPolyProducts(nanobind::class_<Poly>& cls);

}  // namespace libzor
