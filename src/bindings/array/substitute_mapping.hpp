// Reading a Python mapping {variable: replacement} into a substitution.
// Keys are Variable handles or single-variable polynomials.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <variant>

#include "array/poly_array.hpp"
#include "array/substitute.hpp"

namespace libzor {

/// The mapping argument's type: keys Poly or Variable (one kind or both), values polynomials or numbers.
inline constexpr const char* kSubstituteMappingHint =
    "typing.Union[collections.abc.Mapping[kestrum.Poly, typing.Union[kestrum.Poly, float, int]], "
    "collections.abc.Mapping[kestrum.Variable, typing.Union[kestrum.Poly, float, int]], "
    "collections.abc.Mapping[typing.Union[kestrum.Poly, kestrum.Variable], typing.Union[kestrum.Poly, float, int]]]";

/// Numbers (or constant polynomials) as values; empty when a value or key is of another kind.
/// A Poly key that is not one variable raises TypeError "key must be a single variable"; keys of
/// two allocators raise the different-allocator error.
std::optional<ValueSubstitution> BuildValueSubstitution(nanobind::handle mapping);

/// Polynomials or numbers as values; empty when a value or key is of another kind. Same key rules.
std::optional<PolySubstitution> BuildPolySubstitution(nanobind::handle mapping);

/// A mapping read once (numeric substitution first, then polynomial substitution) and applied
/// to any number of polynomials.
class MappingSubstitution {
 public:
  /// nanobind::next_overload when the mapping is of neither kind, so the caller gets TypeError.
  static MappingSubstitution FromMapping(nanobind::handle mapping);
  /// The allocator check of the keys against the polynomial, then SubstituteValues or SubstitutePolys.
  Poly Apply(const Poly& poly) const;

 private:
  explicit MappingSubstitution(std::variant<ValueSubstitution, PolySubstitution> substitution)
      : substitution_(std::move(substitution)) {}
  std::variant<ValueSubstitution, PolySubstitution> substitution_;
};

/// A new array of the same shape with its own buffer, every element with the mapping applied.
PolyArray SubstitutePolyArray(const PolyArray& array, nanobind::handle mapping);

/// The polynomial with the mapping applied (MappingSubstitution of the mapping, applied once).
Poly SubstituteMapping(const Poly& poly, nanobind::handle mapping);

}  // namespace libzor
