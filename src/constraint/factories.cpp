#include "constraint/factories.hpp"

#include <stdexcept>

namespace libzor {
namespace {

template <typename P>
Constraint Make(P&& poly, ConditionalOperator op, double lower, double right, std::string label,
                PenaltyFormulation formulation) {
  return Constraint(Conditional(std::forward<P>(poly), op, {lower, right}), nullptr, std::move(label), formulation);
}

template <typename P>
Constraint Clamp(P&& poly, std::optional<double> lower, std::optional<double> upper, std::string label,
                 PenaltyFormulation formulation) {
  if (!lower && !upper) throw std::invalid_argument("the given bounds are not valid");
  if (!lower) return less_equal(std::forward<P>(poly), *upper, std::move(label), formulation);
  if (!upper) return greater_equal(std::forward<P>(poly), *lower, std::move(label), formulation);
  if (IsClose(*lower, *upper)) return equal_to(std::forward<P>(poly), *lower, std::move(label));
  return Make(std::forward<P>(poly), ConditionalOperator::BW, *lower, *upper, std::move(label), formulation);
}

}  // namespace

Constraint equal_to(const Poly& poly, double right, std::string label) {
  return Make(poly, ConditionalOperator::EQ, 0.0, right, std::move(label), PenaltyFormulation::Default);
}
Constraint equal_to(Poly&& poly, double right, std::string label) {
  return Make(std::move(poly), ConditionalOperator::EQ, 0.0, right, std::move(label), PenaltyFormulation::Default);
}
Constraint less_equal(const Poly& poly, double right, std::string label, PenaltyFormulation formulation) {
  return Make(poly, ConditionalOperator::LE, 0.0, right, std::move(label), formulation);
}
Constraint less_equal(Poly&& poly, double right, std::string label, PenaltyFormulation formulation) {
  return Make(std::move(poly), ConditionalOperator::LE, 0.0, right, std::move(label), formulation);
}
Constraint greater_equal(const Poly& poly, double right, std::string label, PenaltyFormulation formulation) {
  return Make(poly, ConditionalOperator::GE, 0.0, right, std::move(label), formulation);
}
Constraint greater_equal(Poly&& poly, double right, std::string label, PenaltyFormulation formulation) {
  return Make(std::move(poly), ConditionalOperator::GE, 0.0, right, std::move(label), formulation);
}
Constraint clamp(const Poly& poly, std::optional<double> lower, std::optional<double> upper, std::string label,
                 PenaltyFormulation formulation) {
  return Clamp(poly, lower, upper, std::move(label), formulation);
}
Constraint clamp(Poly&& poly, std::optional<double> lower, std::optional<double> upper, std::string label,
                 PenaltyFormulation formulation) {
  return Clamp(std::move(poly), lower, upper, std::move(label), formulation);
}

}  // namespace libzor

namespace libzor {

Conditional ConditionalFromBounds(const Poly& left, std::optional<double> lower, std::optional<double> upper) {
  if (!lower && !upper) throw std::invalid_argument("at least one of lower or upper must not be None");
  if (!upper) return Conditional(left, ConditionalOperator::GE, {0.0, *lower});
  if (!lower) return Conditional(left, ConditionalOperator::LE, {0.0, *upper});
  if (IsClose(*upper, *lower)) return Conditional(left, ConditionalOperator::EQ, {0.0, *lower});
  return Conditional(left, ConditionalOperator::BW, {*lower, *upper});
}

}  // namespace libzor
