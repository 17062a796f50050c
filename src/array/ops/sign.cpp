// Negation of every element into a new array.
#include "array/ops/elementwise.hpp"

namespace libzor {

PolyArray NegatePolyArray(const PolyArray& array) {
  const ArrayShape shape = ShapeOf(array);
  PolyArray result = MakePolyArray(shape);
  Poly* out = result.data();
  WalkRowMajor(shape, [&out](const Poly& e) { *out++ = -e; }, CursorOf(StridedOf(array), shape));
  return result;
}

}  // namespace libzor
