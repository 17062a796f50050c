// Element selections and rearrangements into fresh arrays: diagonal, roll,
// repeat and take, plus filling an array in place.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "array/poly_array.hpp"
#include "array/poly_or_poly_array.hpp"

namespace libzor {

/// Copies of the diagonal over axis1 and axis2 (numpy's offset), as the last axis after the other axes.
PolyArray DiagonalPolyArray(const PolyArray& array, int32_t offset, int32_t axis1, int32_t axis2);

/// Copy-assigns `value` to every element (views write through to their parent).
void FillPolyArray(PolyArray& array, const Poly& value);

/// A copy cyclically shifted by `shift` in row-major order, or along `axis`.
PolyArray RollPolyArray(const PolyArray& array, int32_t shift, std::optional<int32_t> axis);

/// One count for every element or slice, or one count each.
using RepeatCounts = std::variant<int64_t, std::vector<int64_t>>;
/// Throws numpy's ValueError for a negative count.
void CheckRepeatCount(int64_t count);
/// Without an axis: the row-major elements repeated into one axis; with one: the slices along it.
PolyArray RepeatPolyArray(const PolyArray& array, const RepeatCounts& repeats, std::optional<int64_t> axis);

/// `axis` counted from the end when negative; numpy's ValueError when out of range.
std::size_t NormalizeTakeAxis(const PolyArray& array, int64_t axis);
/// A copy of the element at a row-major position (negative counts from the end).
Poly TakePolyArray(const PolyArray& array, int64_t index);
/// Copies of the elements at row-major positions, as one axis.
PolyArray TakePolyArray(const PolyArray& array, std::vector<int64_t> indices);
/// The sub-array at one position along `axis` (a Poly for a 1-D array).
PolyOrPolyArray TakePolyArray(const PolyArray& array, int64_t index, int64_t axis);
/// The sub-arrays at the positions along `axis`, in list order.
PolyArray TakePolyArray(const PolyArray& array, const std::vector<int64_t>& indices, int64_t axis);

}  // namespace libzor
