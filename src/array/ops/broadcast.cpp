#include "array/ops/broadcast.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <xtensor/xexception.hpp>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>

namespace libzor {
namespace {

// The lowest and highest element an array reaches, as pointers.
struct Span {
  const Poly* low;
  const Poly* high;
};

template <typename S>
Span SpanOf(const Poly* data, const ArrayShape& shape, const S& strides) {
  std::ptrdiff_t low = 0;
  std::ptrdiff_t high = 0;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    const std::ptrdiff_t reach = strides[k] * static_cast<std::ptrdiff_t>(shape[k] - 1);
    (reach < 0 ? low : high) += reach;
  }
  return {data + low, data + high};
}

// numpy's text of a shape: "()", "(3,)", "(2,3)".
std::string NumpyShapeText(const ArrayShape& shape) {
  if (shape.size() == 1) return fmt::format("({},)", shape[0]);
  return fmt::format("({})", fmt::join(shape, ","));
}

}  // namespace

ArrayShape BroadcastShape(const ArrayShape& a, const ArrayShape& b) {
  const ArrayShape& longer = a.size() >= b.size() ? a : b;
  const ArrayShape& shorter = a.size() >= b.size() ? b : a;
  ArrayShape shape = longer;
  const std::size_t offset = longer.size() - shorter.size();
  for (std::size_t k = 0; k < shorter.size(); ++k) {
    uint64_t& extent = shape[offset + k];
    const uint64_t other = shorter[k];
    if (extent == other || other == 1) continue;
    if (extent != 1) throw xt::broadcast_error("Incompatible dimension of arrays, compile in DEBUG for more info");
    extent = other;
  }
  return shape;
}

bool SharesMemory(const PolyArray& target, const Strided<Poly>& operand) {
  if (target.size() == 0 || ShapeSize(operand.shape) == 0) return false;
  const Span t = SpanOf(target.data(), ShapeOf(target), target.strides());
  const Span o = SpanOf(operand.data, operand.shape, operand.strides);
  const std::less_equal<const Poly*> le;
  return le(t.low, o.high) && le(o.low, t.high);
}

bool IsSameView(const PolyArray& target, const Strided<Poly>& operand) {
  return operand.data == target.data() && operand.shape == ShapeOf(target) &&
         std::equal(operand.strides.begin(), operand.strides.end(), target.strides().begin(), target.strides().end());
}

void CheckInPlaceShape(const ArrayShape& target, const ArrayShape& operand) {
  const ArrayShape shape = BroadcastShape(target, operand);
  if (shape != target) {
    throw std::invalid_argument(fmt::format("non-broadcastable output operand with shape {} doesn't match the "
                                            "broadcast shape {}",
                                            NumpyShapeText(target), NumpyShapeText(shape)));
  }
}

void MoveInto(PolyArray& target, PolyArray& source) {
  Poly* next = source.data();
  WalkRowMajor(ShapeOf(target), [&next](Poly& e) { e = std::move(*next++); }, CursorOf(target));
}

}  // namespace libzor
