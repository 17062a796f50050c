/*
 * Copies a polynomial array into a new one, straight from the buffer when the source is row-major
 * and through a list of element pointers otherwise.
 */
#include "array/copy.hpp"

#include <algorithm>
#include <vector>

namespace libzor {

PolyArray CopyPolyArray(const PolyArray& source, bool flatten) {
  const ArrayShape source_shape(source.shape().begin(), source.shape().end());
  const ArrayShape shape = flatten ? ArrayShape{source.size()} : source_shape;
  const Poly* data = source.data();
  const ArrayStrides row_major = RowMajorStrides(source_shape);
  // Here element j lies at data[j], whether or not the result is flattened.
  if (std::equal(source.strides().begin(), source.strides().end(), row_major.begin(), row_major.end())) {
    return MakePolyArrayWith(shape, [data](uint64_t j) { return Poly(data[j]); });
  }
  // The source's elements in its row-major order, each copied in place.
  std::vector<const Poly*> elements;
  elements.reserve(source.size());
  ForEachRowMajor(source, [&elements](const Poly& p) { elements.push_back(&p); });
  // The list turns the strided walk into lookup by index.
  return MakePolyArrayWith(shape, [&elements](uint64_t j) { return Poly(*elements[j]); });
}

}  // namespace libzor
