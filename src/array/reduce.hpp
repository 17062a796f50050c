// Reductions of polynomial arrays: sums over all elements or over axes, and
// the positions of the non-zero elements.
#pragma once

#include <cstdint>
#include <vector>

#include "array/poly_array.hpp"
#include "array/poly_or_poly_array.hpp"

namespace libzor {

/// `start` plus every element, added in row-major order.
Poly SumPolyArray(const PolyArray& array, Poly start);
/// Sums along one axis (negative counts from the end) into a fresh array.
PolyArray SumPolyArrayAxis(const PolyArray& array, int32_t axis);
/// Sums over a set of axes into a fresh array; `axes` is normalised and sorted in place.
PolyArray SumPolyArrayAxes(const PolyArray& array, std::vector<int32_t>& axes);
/// The single element of a 0-D array moved out as a Poly; any other array as it is.
PolyOrPolyArray CollapseZeroDim(PolyArray&& array);

/// Whether a polynomial equals the number 0 within the tolerance.
bool IsZeroPoly(const Poly& p);
/// numpy's nonzero: per axis, the indices of the non-zero elements in row-major
/// order; one list (holding 0 or nothing) for a 0-D array.
std::vector<std::vector<uint64_t>> NonzeroPositions(const PolyArray& array);

}  // namespace libzor
