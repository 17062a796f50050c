/*
 * Turns the loosely typed Python arguments for creating variables into a shape, a pair of optional
 * bounds and a kind, then hands them to the generator or its allocator. Shape and bounds are
 * parsed before the kind is resolved, because the kind decides whether the bounds are kept, and
 * the first bad argument in that order is the one reported. Creation comes last, so an argument
 * rejected here throws before a variable is added.
 */
#include "bindings/array/variable_arguments.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "array/single_term.hpp"
#include "bindings/core/real_number.hpp"
#include "core/variable.hpp"
#include "module/channels.hpp"
#include "transport/python_text.hpp"

namespace nb = nanobind;

namespace libzor {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Callers pass the whole shape, not the failing element, so the message for (2, -1) shows the full
// tuple.
[[noreturn]] void ThrowInvalidShape(nb::handle shape) {
  throw std::invalid_argument(fmt::format("invalid 'shape': {}", shape));
}

}  // namespace

VariableType ResolveVariableType(const VariableTypeArgument& type) {
  if (const auto* name = std::get_if<std::string>(&type)) return VariableTypeFromName(*name);
  return std::get<VariableType>(type);
}

BoundsArgument ParseBounds(nb::handle bounds) {
  const auto invalid = [&]() -> std::invalid_argument {
    return std::invalid_argument(fmt::format("invalid 'bounds': {}", bounds));
  };
  // The tuple test must come first: it short-circuits the length call for other types, and the
  // unchecked PyTuple_GET_ITEM below relies on both the type and the length of 2. A list of two
  // numbers is therefore rejected.
  if (!nb::isinstance<nb::tuple>(bounds) || nb::len(bounds) != 2) throw invalid();
  BoundsArgument result;
  std::optional<double>* targets[2] = {&result.lower, &result.upper};
  for (std::size_t k = 0; k < 2; ++k) {
    nb::handle item = PyTuple_GET_ITEM(bounds.ptr(), static_cast<Py_ssize_t>(k));
    // None leaves that side's optional empty, so (None, 5) gives no lower bound and an upper bound
    // of 5.
    if (item.is_none()) continue;
    double value;
    if (!ConvertRealArgument(item, static_cast<uint8_t>(nb::detail::cast_flags::convert), value)) throw invalid();
    *targets[k] = value;
  }
  return result;
}

namespace {

// Looks the alternative up by type rather than by index, so one body serves both argument variants
// despite their opposite order.
template <typename Variant>
Shape ParseShapeVariant(const Variant& shape) {
  if (const auto* extent = std::get_if<int32_t>(&shape)) {
    // Must precede the unsigned cast, which would turn -1 into 18446744073709551615. Zero passes
    // and gives the one-dimensional shape {0}.
    if (*extent < 0) throw std::invalid_argument("negative dimensions are not allowed");
    return Shape{static_cast<uint64_t>(*extent)};
  }
  return ParsePositionalShape(std::get<nb::tuple>(shape));
}

template <typename Variant>
BlockArguments ParseBlock(const VariableTypeArgument& type_argument, const Variant& shape_argument,
                          nb::handle bounds_argument) {
  Shape shape = ParseShapeVariant(shape_argument);
  const BoundsArgument given = ParseBounds(bounds_argument);
  const VariableType type = ResolveVariableType(type_argument);
  // BoundsForKind runs only after all three arguments have parsed, so a call that fails on one of
  // them does not also warn about ignored bounds.
  return BlockArguments{std::move(shape), BoundsForKind(type, given), type};
}

}  // namespace

Shape ParseShape(const ShapeArgument& shape) { return ParseShapeVariant(shape); }
Shape ParseShape(const MatrixShapeArgument& shape) { return ParseShapeVariant(shape); }

BlockArguments ParseBlockArguments(const VariableTypeArgument& type, const ShapeArgument& shape, nb::handle bounds) {
  return ParseBlock(type, shape, bounds);
}

BlockArguments ParseBlockArguments(const VariableTypeArgument& type, const MatrixShapeArgument& shape,
                                   nb::handle bounds) {
  return ParseBlock(type, shape, bounds);
}

// An empty tuple yields an empty shape, with no error.
Shape ParsePositionalShape(nb::handle dimensions) {
  Shape result;
  result.reserve(nb::len(dimensions));
  for (nb::handle item : dimensions) {
    uint64_t extent;
    if (!nb::try_cast<uint64_t>(item, extent)) ThrowInvalidShape(dimensions);
    result.push_back(extent);
  }
  return result;
}

BoundsArgument BoundsForKind(VariableType type, const BoundsArgument& bounds) {
  if (type == VariableType::Binary || type == VariableType::Ising) {
    if (bounds.any()) Warn("setting `bounds` will be ignored when Binary or Ising is specified.");
    return BoundsArgument{};
  }
  return bounds;
}

Poly GenerateScalar(VariableGenerator& generator, const VariableTypeArgument& type_argument, nb::handle bounds_argument,
                    const std::string& name) {
  const BoundsArgument given = ParseBounds(bounds_argument);
  const VariableType type = ResolveVariableType(type_argument);
  const BoundsArgument bounds = BoundsForKind(type, given);
  if (type == VariableType::Binary || type == VariableType::Ising) return generator.Scalar(type, name);
  VariableAllocator& allocator = *generator.allocator;
  uint32_t id;
  // An empty name selects automatic naming, which takes the optional bounds as they are; the named
  // path needs plain doubles.
  if (name.empty()) {
    id = allocator.AddOptionallyBoundedVariableAutoName(type, bounds.lower, bounds.upper);
  } else {
    // An infinite value means no bound, exactly as an absent one.
    id = allocator.EmplaceVariable(type, name, bounds.lower.value_or(-kInfinity), bounds.upper.value_or(kInfinity));
  }
  return PolyFromVariable(generator.allocator, id);
}

PolyArray GenerateArray(VariableGenerator& generator, const VariableTypeArgument& type_argument,
                        const ShapeArgument& shape_argument, nb::handle bounds_argument, const std::string& name) {
  const BlockArguments block = ParseBlockArguments(type_argument, shape_argument, bounds_argument);
  if (block.type == VariableType::Binary || block.type == VariableType::Ising) {
    return generator.Array(block.type, name, block.shape);
  }
  return generator.Array(block.type, name, block.shape, block.bounds.lower, block.bounds.upper);
}

PolyArray GenerateArrayPositional(VariableGenerator& generator, const VariableTypeArgument& type_argument,
                                  nb::handle dimensions) {
  // Parsed before the kind is resolved, so a bad dimension is reported ahead of an unknown kind
  // name.
  const Shape shape = ParsePositionalShape(dimensions);
  return generator.Array(ResolveVariableType(type_argument), shape);
}

}  // namespace libzor
