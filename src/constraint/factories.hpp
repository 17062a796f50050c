// The ordinary ways of stating a constraint on a polynomial.
#pragma once

#include <optional>
#include <string>

#include "constraint/constraint.hpp"

namespace libzor {

/// What a factory makes of a polynomial before the constraint: the conditional and the formulation.
struct ConstraintShape {
  Conditional conditional;
  PenaltyFormulation formulation;
};

/// The constraint of a shape: range estimated, infeasibility warned, penalty generated later.
Constraint MakeConstraint(ConstraintShape&& shape, std::string label);

/// The shapes of the factories below, for makers of many constraints.
ConstraintShape EqualToShape(Poly&& poly, double right);
ConstraintShape LessEqualShape(Poly&& poly, double right, PenaltyFormulation formulation);
ConstraintShape GreaterEqualShape(Poly&& poly, double right, PenaltyFormulation formulation);
ConstraintShape ClampShape(Poly&& poly, std::optional<double> lower, std::optional<double> upper,
                           PenaltyFormulation formulation);

/// poly == right, formulation Default.
Constraint equal_to(const Poly& poly, double right, std::string label);
Constraint equal_to(Poly&& poly, double right, std::string label);
/// poly <= right.
Constraint less_equal(const Poly& poly, double right, std::string label, PenaltyFormulation formulation);
Constraint less_equal(Poly&& poly, double right, std::string label, PenaltyFormulation formulation);
/// poly >= right.
Constraint greater_equal(const Poly& poly, double right, std::string label, PenaltyFormulation formulation);
Constraint greater_equal(Poly&& poly, double right, std::string label, PenaltyFormulation formulation);
/// LE, GE, EQ (bounds within 1e-10, formulation Default) or BW, by which bounds are given.
Constraint clamp(const Poly& poly, std::optional<double> lower, std::optional<double> upper, std::string label,
                 PenaltyFormulation formulation);
Constraint clamp(Poly&& poly, std::optional<double> lower, std::optional<double> upper, std::string label,
                 PenaltyFormulation formulation);

}  // namespace libzor

namespace libzor {

/// The condition of a (lower, upper) pair: GE, LE, EQ (within 1e-10) or BW; neither bound is std::invalid_argument.
Conditional ConditionalFromBounds(const Poly& left, std::optional<double> lower, std::optional<double> upper);

}  // namespace libzor
