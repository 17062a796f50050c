// Registration of a polynomial combined with a numpy array.
#pragma once

#include <nanobind/nanobind.h>

#include "core/poly.hpp"

namespace libzor {

/// +, -, / of a Poly with a numpy array and the reflected +, -: a PolyArray of the array's shape
/// (the products are registered by the array-product unit).
void BindPolyWithNdarray(nanobind::class_<Poly>& cls);

}  // namespace libzor
