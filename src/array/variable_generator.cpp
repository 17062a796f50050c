/*
 * Makes decision variables as polynomials: single ones through PolyFromVariable, blocks through
 * FillArray. Each array form hands FillArray a callback that registers the whole block in the
 * shared allocator and returns the id of its first variable. The fill derives the other ids from
 * that one, so it relies on the block being numbered consecutively in row-major order.
 */
#include "array/variable_generator.hpp"

#include "array/ops/broadcast.hpp"
#include "array/single_term.hpp"

namespace libzor {
namespace {

// The array fill: append the block, then make the elements in row-major order, the consecutive new
// variables, in runs on the pool where they are many; each borrows the allocator, which the array anchors.
template <typename Append>
PolyArray FillArray(const std::shared_ptr<VariableAllocator>& allocator, const Shape& shape, Append&& append) {
  PolyArrayBuilder builder(ArrayShape(shape.begin(), shape.end()));
  // Runs once, before the pieces start, so the pieces only read `first`.
  const uint32_t first = append();
  const uint64_t n = ShapeSize(ArrayShape(shape.begin(), shape.end()));
  return std::move(builder).BuildInPieces(
      kPoolRun, PoolHelpers(n), [&](Poly* data, uint64_t, uint64_t end, uint64_t& next, AllocatorLender& lender) {
        // `next` moves on only after an element is made; if making one throws, it still names that
        // element.
        for (; next < end; ++next) {
          // With first = 5 and shape (2, 3), element [1, 0] has row-major position 3 and gets id
          // 8.
          const auto id = static_cast<uint32_t>(first + next);
          lender.MakeInto(data + next, allocator, Poly::TermMap::FromTerm(Term(MakeMonomial({id}), 1.0)));
        }
      });
}

}  // namespace

Poly VariableGenerator::Scalar(VariableType type, const std::string& name) {
  if (name.empty()) return ScalarAutoName(type);
  return PolyFromVariable(allocator, allocator->AddVariable(type, name));
}

Poly VariableGenerator::ScalarAutoName(VariableType type) {
  return PolyFromVariable(allocator, allocator->AddVariableAutoName(type));
}

PolyArray VariableGenerator::Array(VariableType type, const Shape& shape) {
  return FillArray(allocator, shape, [&] { return allocator->AddArrayAutoName(type, shape); });
}

PolyArray VariableGenerator::Array(VariableType type, const std::string& name, const Shape& shape) {
  if (name.empty()) return Array(type, shape);
  return FillArray(allocator, shape, [&] { return allocator->AddArray(type, name, shape); });
}

PolyArray VariableGenerator::Array(VariableType type, const std::string& name, const Shape& shape,
                                   std::optional<double> lower, std::optional<double> upper) {
  return FillArray(allocator, shape, [&] {
    return name.empty() ? allocator->AddBoundedArrayAutoName(type, shape, lower, upper)
                        : allocator->AddBoundedArray(type, name, shape, lower, upper);
  });
}

}  // namespace libzor
