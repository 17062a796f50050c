// Registration of the matrix product operators of PolyArray, and the bound
// bodies that the module functions matmul and dot share with them.
#pragma once

#include <nanobind/nanobind.h>

#include "array/poly_array.hpp"
#include "array/poly_or_poly_array.hpp"

namespace libzor {

/// a @ b with b a PolyArray or a numpy array; any other b declines the overload (NotImplemented for `@`).
PolyOrPolyArray MatMulOperands(const PolyArray& a, nanobind::handle b);
/// dot(a, b) with b a PolyArray or a numpy array; any other b declines the overload.
PolyOrPolyArray DotOperands(const PolyArray& a, nanobind::handle b);

/// Registers __matmul__ and __rmatmul__ on the PolyArray class, at the operator place.
void BindPolyArrayMatmul(nanobind::class_<PolyArray>& cls);

}  // namespace libzor
