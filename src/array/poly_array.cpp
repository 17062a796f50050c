#include "array/poly_array.hpp"

namespace libzor {

uint64_t ShapeSize(const ArrayShape& shape) {
  uint64_t n = 1;
  for (uint64_t extent : shape) n *= extent;
  return n;
}

ArrayStrides RowMajorStrides(const ArrayShape& shape) {
  ArrayStrides strides(shape.size());
  std::ptrdiff_t p = 1;
  for (std::size_t k = shape.size(); k-- > 0;) {
    strides[k] = shape[k] == 1 ? 0 : p;
    p *= static_cast<std::ptrdiff_t>(shape[k]);
  }
  return strides;
}

PolyOwner NonOwning(Poly* data) { return PolyOwner(data, [](Poly*) {}); }

PolyArray MakePolyArrayOver(Poly* data, PolyOwner owner, const ArrayShape& shape, const ArrayStrides& strides) {
  const uint64_t n = ShapeSize(shape);
  ArrayStrides fixed = strides;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    if (shape[k] == 1) fixed[k] = 0;
  }
  return PolyArray(PolyBuffer(data, n, std::move(owner)), shape, fixed);
}

PolyArray MakePolyArray(const ArrayShape& shape) {
  const uint64_t n = ShapeSize(shape);
  PolyOwner owner = std::make_shared<Poly[]>(static_cast<std::size_t>(n));
  Poly* data = owner.get();
  return PolyArray(PolyBuffer(data, n, std::move(owner)), shape, xt::layout_type::row_major);
}

}  // namespace libzor
