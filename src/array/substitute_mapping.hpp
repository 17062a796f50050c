// Reading a Python mapping {variable: replacement} into a substitution.
// Keys are Variable handles or single-variable polynomials.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>

#include "array/substitute.hpp"

namespace libzor {

/// Numbers (or constant polynomials) as values; empty when a value or key is of another kind.
/// A Poly key that is not one variable raises TypeError "key must be a single variable"; keys of
/// two allocators raise the different-allocator error.
std::optional<ValueSubstitution> BuildValueSubstitution(nanobind::handle mapping);

/// Polynomials or numbers as values; empty when a value or key is of another kind. Same key rules.
std::optional<PolySubstitution> BuildPolySubstitution(nanobind::handle mapping);

/// The polynomial with the mapping applied: numeric substitution first, then polynomial
/// substitution; nanobind::next_overload when the mapping is of neither kind.
Poly SubstituteMapping(const Poly& poly, nanobind::handle mapping);

}  // namespace libzor
