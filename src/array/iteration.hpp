// Iteration over a PolyArray: the elements of a 0-D or 1-D array, the
// sub-arrays along the first axis otherwise.
#pragma once

#include <cstdint>
#include <vector>

#include "array/poly_array.hpp"

namespace libzor {

/// Walks an array by integer positions over its own shallow copy (the shape
/// and strides at creation), so later changes of the iterated object's shape cannot
/// make it step outside the buffer.
class PolyArrayIterator {
 public:
  explicit PolyArrayIterator(const PolyArray& array);

  /// True for arrays of zero or one dimension: items are elements, else sub-array views.
  bool walks_elements() const { return walks_elements_; }
  /// No further item.
  bool AtEnd() const { return position_ >= end_; }
  /// The current element, then one step on in row-major order. Requires an element walk not at the end.
  Poly& NextElement();
  /// A view of the sub-array at the current first-axis index, then one step on. Requires a first-axis walk.
  PolyArray NextSubArray();

 private:
  PolyArray array_;            ///< shares the iterated buffer
  bool walks_elements_;        ///< tag: element walk or first-axis walk
  uint64_t position_ = 0;      ///< linear position (element walk) or first-axis index
  uint64_t end_;               ///< element count, or first-axis length
  std::vector<uint64_t> index_;  ///< multi-index of the element walk
  std::ptrdiff_t offset_ = 0;  ///< element offset of the current item from the first element
  ArrayShape sub_shape_;       ///< shape of each sub-array
  ArrayStrides sub_strides_;   ///< strides of each sub-array (0 on length-1 axes)
};

/// Length of the first axis; 0 for a 0-D array.
uint64_t PolyArrayLength(const PolyArray& array);

}  // namespace libzor
