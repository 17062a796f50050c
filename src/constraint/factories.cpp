/*
 * Turns a polynomial and one or two bounds into a constraint in two steps: first a shape, which
 * pairs the conditional with its penalty formulation, then the constraint made from it. The
 * constraint factories all reach ShapeOf, some by way of Clamp, and end in MakeConstraint, so the
 * layout of the bounds is settled in one place. ConditionalFromBounds stands apart: it chooses the
 * operator as Clamp does but returns a bare conditional.
 */
#include "constraint/factories.hpp"

#include <stdexcept>

namespace libzor {
namespace {

// Forwarding keeps an lvalue const for the caller and gives up an rvalue. A single bound goes in
// right with lower 0.0; both slots carry bounds only for BW.
template <typename P>
ConstraintShape ShapeOf(P&& poly, ConditionalOperator op, double lower, double right, PenaltyFormulation formulation) {
  return {Conditional(std::forward<P>(poly), op, {lower, right}), formulation};
}

template <typename P>
ConstraintShape Clamp(P&& poly, std::optional<double> lower, std::optional<double> upper,
                      PenaltyFormulation formulation) {
  if (!lower && !upper) throw std::invalid_argument("the given bounds are not valid");
  // The test above guarantees that one bound is set, so each one-sided return may dereference the
  // other.
  if (!lower) return ShapeOf(std::forward<P>(poly), ConditionalOperator::LE, 0.0, *upper, formulation);
  if (!upper) return ShapeOf(std::forward<P>(poly), ConditionalOperator::GE, 0.0, *lower, formulation);
  // Bounds that meet collapse to an equality, and the requested formulation gives way to Default:
  // (2, 2) becomes EQ with right 2, while (2, 5) goes on to BW.
  if (IsClose(*lower, *upper)) {
    return ShapeOf(std::forward<P>(poly), ConditionalOperator::EQ, 0.0, *lower, PenaltyFormulation::Default);
  }
  return ShapeOf(std::forward<P>(poly), ConditionalOperator::BW, *lower, *upper, formulation);
}

}  // namespace

// Consumes the shape: its conditional is moved out, so a shape serves for one constraint.
Constraint MakeConstraint(ConstraintShape&& shape, std::string label) {
  return Constraint(std::move(shape.conditional), nullptr, std::move(label), shape.formulation);
}

ConstraintShape EqualToShape(Poly&& poly, double right) {
  return ShapeOf(std::move(poly), ConditionalOperator::EQ, 0.0, right, PenaltyFormulation::Default);
}
ConstraintShape LessEqualShape(Poly&& poly, double right, PenaltyFormulation formulation) {
  return ShapeOf(std::move(poly), ConditionalOperator::LE, 0.0, right, formulation);
}
ConstraintShape GreaterEqualShape(Poly&& poly, double right, PenaltyFormulation formulation) {
  return ShapeOf(std::move(poly), ConditionalOperator::GE, 0.0, right, formulation);
}
ConstraintShape ClampShape(Poly&& poly, std::optional<double> lower, std::optional<double> upper,
                           PenaltyFormulation formulation) {
  return Clamp(std::move(poly), lower, upper, formulation);
}

// Calls ShapeOf directly, since EqualToShape takes only an rvalue and would need a copy made
// first.
Constraint equal_to(const Poly& poly, double right, std::string label) {
  return MakeConstraint(ShapeOf(poly, ConditionalOperator::EQ, 0.0, right, PenaltyFormulation::Default), std::move(label));
}
Constraint equal_to(Poly&& poly, double right, std::string label) {
  return MakeConstraint(EqualToShape(std::move(poly), right), std::move(label));
}
Constraint less_equal(const Poly& poly, double right, std::string label, PenaltyFormulation formulation) {
  return MakeConstraint(ShapeOf(poly, ConditionalOperator::LE, 0.0, right, formulation), std::move(label));
}
Constraint less_equal(Poly&& poly, double right, std::string label, PenaltyFormulation formulation) {
  return MakeConstraint(LessEqualShape(std::move(poly), right, formulation), std::move(label));
}
Constraint greater_equal(const Poly& poly, double right, std::string label, PenaltyFormulation formulation) {
  return MakeConstraint(ShapeOf(poly, ConditionalOperator::GE, 0.0, right, formulation), std::move(label));
}
Constraint greater_equal(Poly&& poly, double right, std::string label, PenaltyFormulation formulation) {
  return MakeConstraint(GreaterEqualShape(std::move(poly), right, formulation), std::move(label));
}
Constraint clamp(const Poly& poly, std::optional<double> lower, std::optional<double> upper, std::string label,
                 PenaltyFormulation formulation) {
  return MakeConstraint(Clamp(poly, lower, upper, formulation), std::move(label));
}
Constraint clamp(Poly&& poly, std::optional<double> lower, std::optional<double> upper, std::string label,
                 PenaltyFormulation formulation) {
  return MakeConstraint(ClampShape(std::move(poly), lower, upper, formulation), std::move(label));
}

}  // namespace libzor

namespace libzor {

// A single bound sits in the second slot: (none, 4) gives LE {0, 4}, (1, none) gives GE {0, 1},
// and (1, 4) gives BW {1, 4}.
Conditional ConditionalFromBounds(const Poly& left, std::optional<double> lower, std::optional<double> upper) {
  if (!lower && !upper) throw std::invalid_argument("at least one of lower or upper must not be None");
  if (!upper) return Conditional(left, ConditionalOperator::GE, {0.0, *lower});
  if (!lower) return Conditional(left, ConditionalOperator::LE, {0.0, *upper});
  if (IsClose(*upper, *lower)) return Conditional(left, ConditionalOperator::EQ, {0.0, *lower});
  return Conditional(left, ConditionalOperator::BW, {*lower, *upper});
}

}  // namespace libzor
