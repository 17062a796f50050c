/*
 * Settles shapes for element-wise operators and stores in-place results: CheckInPlaceShape rejects
 * a bad operand before evaluation, and MoveInto writes the finished elements afterwards.
 */
#include "array/ops/broadcast.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <xtensor/xexception.hpp>

#include <stdexcept>
#include <string>

namespace libzor {
namespace {

// numpy's text of a shape: "()", "(3,)", "(2,3)".
std::string NumpyShapeText(const ArrayShape& shape) {
  // A one-element Python tuple keeps its comma; the join below would give "(3)".
  if (shape.size() == 1) return fmt::format("({},)", shape[0]);
  return fmt::format("({})", fmt::join(shape, ","));
}

}  // namespace

ArrayShape BroadcastShape(const ArrayShape& a, const ArrayShape& b) {
  const ArrayShape& longer = a.size() >= b.size() ? a : b;
  const ArrayShape& shorter = a.size() >= b.size() ? b : a;
  ArrayShape shape = longer;
  // Axes pair from the last: (2,1,4) with (3,1) has offset 1 and gives (2,3,4).
  const std::size_t offset = longer.size() - shorter.size();
  for (std::size_t k = 0; k < shorter.size(); ++k) {
    uint64_t& extent = shape[offset + k];
    const uint64_t other = shorter[k];
    if (extent == other || other == 1) continue;
    if (extent != 1) throw xt::broadcast_error("Incompatible dimension of arrays, compile in DEBUG for more info");
    // Only an extent of 1 stretches, and it may become 0.
    extent = other;
  }
  return shape;
}

void CheckInPlaceShape(const ArrayShape& target, const ArrayShape& operand) {
  const ArrayShape shape = BroadcastShape(target, operand);
  // Target (3,) with operand (2,3) broadcasts to (2,3) and is refused.
  if (shape != target) {
    throw std::invalid_argument(fmt::format("non-broadcastable output operand with shape {} doesn't match the "
                                            "broadcast shape {}",
                                            NumpyShapeText(target), NumpyShapeText(shape)));
  }
}

void MoveInto(PolyArray& target, PolyArray& source) {
  Poly* next = source.data();
  // The source is read contiguously without a size check, so its element count must match the
  // target's.
  WalkRowMajor(ShapeOf(target), [&next](Poly& e) { e = std::move(*next++); }, CursorOf(target));
}

}  // namespace libzor
