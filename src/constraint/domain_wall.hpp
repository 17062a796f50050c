// The domain-wall condition: a sequence of Binary or Ising variables changes at most once.
#pragma once

#include <string>
#include <variant>

#include "array/poly_array.hpp"
#include "constraint/constraint.hpp"
#include "constraint/constraint_list.hpp"

namespace libzor {

/// P == 0 over one slice of n >= 2 single variables, P counting the changes in the wrong direction;
/// the range (0, n - 1) is given, not estimated.
Constraint DomainWallConstraint(const Poly* const* elements, std::size_t count, std::string label, bool ascending);

/// One constraint for a 1-D array; one per slice along the last axis (labels label0, label1, ...) otherwise.
std::variant<Constraint, ConstraintList> domain_wall(const PolyArray& array, const std::string& label, bool ascending);

}  // namespace libzor
