// Export of polynomial arrays to plain Python and numpy values.
#pragma once

#include <nanobind/nanobind.h>

#include "array/poly_array.hpp"

namespace libzor {

/// Nested lists of Poly copies, one level per axis; a 0-D array gives its Poly.
nanobind::object PolyArrayToList(const PolyArray& array);
/// A float64 numpy array of the constant values; std::bad_cast at the first non-constant element.
nanobind::object PolyArrayToNumpy(const PolyArray& array);
/// numpy's nonzero: a tuple of uint64 index arrays, one per axis (one for a 0-D array).
nanobind::tuple PolyArrayNonzero(const PolyArray& array);
/// A new tuple of Python objects; std::invalid_argument when it cannot be allocated.
nanobind::tuple NewTuple(std::size_t size);

}  // namespace libzor
