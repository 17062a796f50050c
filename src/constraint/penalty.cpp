// Penalty polynomials of constraints: zero exactly where the condition holds.
#include <cmath>
#include <stdexcept>

#include "constraint/constraint.hpp"
#include "constraint/constraint_text.hpp"
#include "module/channels.hpp"

namespace libzor {
namespace {

// l - a: a copy of l with the constant -a added.
Poly Minus(const Poly& l, double a) {
  Poly d = l;
  d += -a;
  return d;
}

// a - l: the negated copy of l with a added.
Poly MinusFrom(double a, const Poly& l) {
  Poly d = -l;
  d += a;
  return d;
}

Poly Squared(const Poly& p) {
  Poly s = p;
  s *= p;
  return s;
}

// (l - s)^2 with a new slack variable s in [lo, hi].
Poly SlackPenalty(const Poly& l, VariableType type, double lo, double hi) {
  Poly d = l;
  d -= NewSlackVariable(l, type, lo, hi);
  return Squared(d);
}

bool HasTermOfDegreeTwoOrMore(const Poly& l) {
  for (const auto& [key, c] : l.terms()) {
    if (key.size() >= 2) return true;
  }
  return false;
}

}  // namespace

bool IsIntegerValued(const Poly& left) {
  const VariableTable* records = left.allocator() ? &left.allocator()->variables : nullptr;
  for (const auto& [key, c] : left.terms()) {
    const double f = std::floor(c);
    if (!(c <= f + kTolerance || f + 1 <= c + kTolerance)) return false;
    for (uint32_t id : key.ids()) {
      if ((*records)[id].type == VariableType::Real) return false;
    }
  }
  return true;
}

Poly NewSlackVariable(const Poly& left, VariableType type, double lower, double upper) {
  if (!left.allocator()) throw std::invalid_argument("a slack variable needs the variable allocator of the left-hand side");
  // Appending changes the table that other constraints' generations read.
  SideEffectFreeScope::Check();
  const uint32_t id = left.allocator()->AddBoundedVariableAutoName(type, lower, upper);
  return PolyFromMonomial(left.allocator(), MakeMonomial({id}));
}

Poly Constraint::GeneratePenalty() const {
  if (IsAlwaysSatisfied() || IsInfeasible()) return Poly();
  const Conditional& cond = core_->conditional;
  const Poly& l = cond.left;
  const ConditionalOperator op = cond.op;
  const double L = cond.lower;
  const double R = cond.right;
  const PenaltyFormulation f = penalty_formulation_;
  const bool relaxation = IsRelaxation(f);

  if (!lhs_range_) {
    if (op == ConditionalOperator::EQ) return Squared(Minus(l, R));
    if (!relaxation)
      throw std::runtime_error(
          "failed to generate penalty: cannot estimate the range of possible values for the LHS of the condition");
    Warn("penalty function will be generated using relaxation method, but the penalty function will probably be "
         "inaccurate");
    switch (op) {
      case ConditionalOperator::LE:
      case ConditionalOperator::LT: return l;
      case ConditionalOperator::GE:
      case ConditionalOperator::GT: return -l;
      case ConditionalOperator::BW: return Squared(Minus(l, (R + L) * 0.5));
      default: throw std::invalid_argument("unreachable");
    }
  }

  auto [min, max] = *lhs_range_;
  if (std::isnan(min) || std::isnan(max)) throw std::invalid_argument("NaN cannot be set to left_min_max");

  double t_lo = 0.0, t_hi = 0.0;
  switch (op) {
    case ConditionalOperator::EQ: t_lo = R, t_hi = R; break;
    case ConditionalOperator::LE: t_lo = min, t_hi = R; break;
    case ConditionalOperator::GE: t_lo = R, t_hi = max; break;
    case ConditionalOperator::LT: t_lo = min, t_hi = R - kTolerance; break;
    case ConditionalOperator::GT: t_lo = R + kTolerance, t_hi = max; break;
    case ConditionalOperator::BW: t_lo = std::max(min, L), t_hi = std::min(max, R); break;
    default: throw std::invalid_argument("unreachable");
  }

  // Rounding to the integers the left-hand side can reach.
  bool integer_handling = false;
  const bool integer_valued = IsIntegerValued(l);
  if (f == PenaltyFormulation::Default || f == PenaltyFormulation::IntegerVariable) {
    auto round_target = [&] {
      t_lo = op == ConditionalOperator::GT ? std::floor(R + kTolerance) + 1 : std::ceil(t_lo - kTolerance);
      t_hi = op == ConditionalOperator::LT ? std::ceil(R - kTolerance) - 1 : std::floor(t_hi + kTolerance);
    };
    if (integer_valued) {
      round_target();
      min = std::ceil(min - kTolerance);
      max = std::floor(max + kTolerance);
      if (t_lo > t_hi + kTolerance) {
        Warn(fmt::format("infeasible constraint {}: The LHS always takes an integer value, but the constraint "
                         "requires to take a non-integer value. The penalty function will be 0",
                         cond));
        return Poly();
      }
      integer_handling = true;
    } else if (f == PenaltyFormulation::IntegerVariable) {
      round_target();
      if (t_lo > t_hi + kTolerance) {
        Warn("the range of the value which LHS of the constraint can take is not large enough and cannot handled by "
             "`PenaltyFormulation.IntegerVariable. The penalty will be 0");
        return Poly();
      }
    }
  }

  // A point target.
  if (IsClose(t_lo, t_hi)) {
    if (IsClose(min, t_lo)) return Minus(l, min);
    if (IsClose(max, t_hi)) return MinusFrom(max, l);
    return Squared(Minus(l, t_lo));
  }

  // An interval target, with a slack variable or a product of two factors.
  if (!relaxation) {
    if (f == PenaltyFormulation::IntegerVariable && !integer_valued) {
      Warn("Inequality constraints for real coefficients polynomials or for real value may not be accurately "
           "represented by integer. Relaxation methods or real value encoding may be useful.");
    }
    if (integer_handling || f == PenaltyFormulation::IntegerVariable) {
      const double width = t_hi - t_lo;
      if (width <= 1.0000000001 && width + kTolerance >= 1) {
        Poly b = Minus(l, t_lo);
        b *= Minus(l, t_hi);
        b *= 0.5;
        return b;
      }
      return SlackPenalty(l, VariableType::Integer, t_lo, t_hi);
    }
    return SlackPenalty(l, VariableType::Real, t_lo, t_hi);
  }

  // An interval target with a relaxation.
  const bool linear = f == PenaltyFormulation::LinearRelaxation ||
                      (f == PenaltyFormulation::Relaxation && HasTermOfDegreeTwoOrMore(l));
  if (linear) {
    if (IsClose(min, t_lo)) return Minus(l, t_lo) / (t_hi - t_lo);
    if (IsClose(max, t_hi)) return MinusFrom(t_hi, l) / (t_hi - t_lo);
    if (f == PenaltyFormulation::LinearRelaxation) {
      Warn("the linear relaxation method cannot be used in the penalty creation. The quadratic relaxation method will "
           "be used instead");
    }
  }
  const double mid = 0.5 * t_lo + t_hi * 0.5;
  Poly quadratic = Squared(Minus(l, mid));
  quadratic /= (t_hi - t_lo) * (t_hi - t_lo) * 0.25;
  return quadratic;
}

}  // namespace libzor
