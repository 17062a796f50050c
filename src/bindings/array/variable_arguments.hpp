// The Python argument forms of VariableGenerator's methods: kinds by name or member,
// shapes as tuples or ints, bounds as 2-tuples, read and checked in the order the
// methods report them.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <variant>

#include "array/poly_array.hpp"
#include "array/variable_generator.hpp"
#include "core/poly.hpp"
#include "core/variable_allocator.hpp"

namespace libzor {

/// A kind given as a member or as its name (ASCII case-insensitive).
using VariableTypeArgument = std::variant<std::string, VariableType>;
/// A shape given as a tuple of dimensions or as one int (one dimension), tried in that order.
using ShapeArgument = std::variant<nanobind::tuple, int32_t>;
/// The same forms with the int tried first (the shape of `matrix`).
using MatrixShapeArgument = std::variant<int32_t, nanobind::tuple>;

/// Two optional bounds.
struct BoundsArgument {
  std::optional<double> lower;
  std::optional<double> upper;
  bool any() const { return lower.has_value() || upper.has_value(); }
};

/// The kind; "conversion from string {} to enum type {} failed" for an unknown name.
VariableType ResolveVariableType(const VariableTypeArgument& type);
/// A 2-tuple of None or numbers; "invalid 'bounds': {}" otherwise.
BoundsArgument ParseBounds(nanobind::handle bounds);
/// "negative dimensions are not allowed" for a negative int, "invalid 'shape': {}" for a bad tuple element.
Shape ParseShape(const ShapeArgument& shape);
Shape ParseShape(const MatrixShapeArgument& shape);
/// Positional dimensions; "invalid 'shape': {}" (the tuple of them) when one is not a non-negative int.
Shape ParsePositionalShape(nanobind::handle dimensions);

/// Drops the bounds of Binary and Ising variables, with the warning when some were given.
BoundsArgument BoundsForKind(VariableType type, const BoundsArgument& bounds);

/// The checked arguments of a block of new variables (bounds already dropped for Binary and Ising).
struct BlockArguments {
  Shape shape;
  BoundsArgument bounds;
  VariableType type;
};

/// Checks shape, then bounds, then type (in that order, so the first bad one is reported), and
/// warns about bounds given for Binary or Ising variables.
BlockArguments ParseBlockArguments(const VariableTypeArgument& type, const ShapeArgument& shape,
                                   nanobind::handle bounds);
BlockArguments ParseBlockArguments(const VariableTypeArgument& type, const MatrixShapeArgument& shape,
                                   nanobind::handle bounds);

/// VariableGenerator.scalar: checks bounds then type, then creates the variable.
Poly GenerateScalar(VariableGenerator& generator, const VariableTypeArgument& type, nanobind::handle bounds,
                    const std::string& name);
/// VariableGenerator.array with a shape argument: checks shape, bounds, type, then creates the block.
PolyArray GenerateArray(VariableGenerator& generator, const VariableTypeArgument& type, const ShapeArgument& shape,
                        nanobind::handle bounds, const std::string& name);
/// VariableGenerator.array with positional dimensions: automatic naming, no bounds.
PolyArray GenerateArrayPositional(VariableGenerator& generator, const VariableTypeArgument& type,
                                  nanobind::handle dimensions);

}  // namespace libzor
