// Creation of decision variables: one allocator per generator, shared by
// every polynomial, array and matrix made from it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "array/poly_array.hpp"
#include "core/poly.hpp"
#include "core/variable_allocator.hpp"

namespace libzor {

/// Owner of one allocator; copies share it.
struct VariableGenerator {
  /// A fresh allocator.
  VariableGenerator() : allocator(std::make_shared<VariableAllocator>()) {}

  /// A named variable without bounds (no naming state changes); the empty name as ScalarAutoName.
  Poly Scalar(VariableType type, const std::string& name);
  /// A variable named by the single-variable rule (q_0, q_1, ..., q_{10}).
  Poly ScalarAutoName(VariableType type);
  /// A block named by the kind's next array prefix.
  PolyArray Array(VariableType type, const Shape& shape);
  /// A block with `name` as prefix, or the next array prefix when the name is empty.
  PolyArray Array(VariableType type, const std::string& name, const Shape& shape);
  /// As above, every variable with the bounds.
  PolyArray Array(VariableType type, const std::string& name, const Shape& shape, std::optional<double> lower,
                  std::optional<double> upper);

  std::shared_ptr<VariableAllocator> allocator;  ///< the table of the generator's variables
};

}  // namespace libzor
