// New shapes and axis orders over the same elements: reshape, transposes,
// swapped axes and plain views.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "array/poly_array.hpp"

namespace libzor {

/// `source` with a new shape of the same element count, in row-major order:
/// a view over the same buffer when the strides allow it, otherwise a copy
/// (logged as a warning) or, without `copy_allowed`, std::runtime_error.
PolyArray ReshapePolyArray(const PolyArray& source, const ArrayShape& shape, bool copy_allowed);
/// The same with copies allowed (flattening callers).
PolyArray ReshapePolyArray(const PolyArray& source, std::initializer_list<uint64_t> shape);
/// The same with already resolved, non-negative 32-bit lengths.
PolyArray ReshapePolyArray(const PolyArray& source, const std::vector<int32_t>& shape, bool copy_allowed);

/// Resolves the one unknown (negative) length of a requested shape against
/// `size` elements; ValueError texts as numpy's reshape.
ArrayShape ResolveShape(uint64_t size, const std::vector<int32_t>& lengths);

/// Gives `array` itself a new shape (one unknown length allowed) without
/// copying; std::runtime_error when its strides allow no such view.
void SetPolyArrayShape(PolyArray& array, const std::vector<int32_t>& lengths);

/// A view with the axes in reverse order.
PolyArray TransposedView(const PolyArray& array);
/// A view whose axis i is source axis axes[i] (negative axes count from the end).
PolyArray TransposedView(const PolyArray& array, const std::vector<int64_t>& axes);
/// A view with two axes exchanged.
PolyArray SwapAxesView(const PolyArray& array, int64_t axis1, int64_t axis2);
/// A view with the same shape and strides.
PolyArray PlainView(const PolyArray& array);

}  // namespace libzor
