#include "array/copy.hpp"

namespace libzor {

PolyArray CopyPolyArray(const PolyArray& source, bool flatten) {
  const ArrayShape shape = flatten ? ArrayShape{source.size()} : ArrayShape(source.shape().begin(), source.shape().end());
  PolyArray result = MakePolyArray(shape);
  Poly* out = result.data();
  ForEachRowMajor(source, [&out](const Poly& p) { BuildElement(out++, [&p] { return Poly(p); }); });
  return result;
}

}  // namespace libzor
