#include "array/variable_generator.hpp"

#include "array/single_term.hpp"

namespace libzor {
namespace {

// The array fill: allocate the array first, append the block, then set the
// elements in row-major order to the consecutive new variables.
template <typename Append>
PolyArray FillArray(const std::shared_ptr<VariableAllocator>& allocator, const Shape& shape, Append&& append) {
  PolyArray array = MakePolyArray(ArrayShape(shape.begin(), shape.end()));
  uint32_t id = append();
  ForEachRowMajor(array, [&](Poly& element) { element = PolyFromVariable(allocator, id++); });
  return array;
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
