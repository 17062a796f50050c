/*
 * Steps through a PolyArray: single elements for 0-D and 1-D arrays, sub-arrays along the first
 * axis otherwise. The constructor fixes the mode, and calling the other mode's method throws.
 */
#include "array/iteration.hpp"

#include <stdexcept>

namespace libzor {

PolyArrayIterator::PolyArrayIterator(const PolyArray& array)
    : array_(array), walks_elements_(array.dimension() <= 1) {
  if (walks_elements_) {
    end_ = array.dimension() == 0 ? 1 : array.size();
    index_.assign(array.dimension(), 0);
  } else {
    end_ = array.shape()[0];
    sub_shape_.assign(array.shape().begin() + 1, array.shape().end());
    sub_strides_.assign(array.strides().begin() + 1, array.strides().end());
  }
}

Poly& PolyArrayIterator::NextElement() {
  if (!walks_elements_ || AtEnd()) throw std::out_of_range("iterator is at its end");
  Poly& element = array_.data()[offset_];
  ++position_;
  // offset_ follows the strides, while position_ only counts towards end_.
  StepRowMajor(index_, array_.shape(), array_.strides(), offset_);
  return element;
}

PolyArray PolyArrayIterator::NextSubArray() {
  if (walks_elements_ || AtEnd()) throw std::out_of_range("iterator is at its end");
  Poly* data = array_.data() + static_cast<std::ptrdiff_t>(position_) * array_.strides()[0];
  ++position_;
  // The sub-array owns nothing, so the buffer must outlive it.
  return MakePolyArrayOver(data, NonOwning(data), sub_shape_, sub_strides_);
}

// A 0-D array has length 0, although iterating it yields one element.
uint64_t PolyArrayLength(const PolyArray& array) { return array.dimension() == 0 ? 0 : array.shape()[0]; }

}  // namespace libzor
