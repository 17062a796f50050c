// Penalty polynomials of constraints: zero exactly where the condition holds.
#include <cassert>
#include <cmath>
#include <stdexcept>

#include "constraint/constraint.hpp"
#include "constraint/constraint_text.hpp"
#include "constraint/linear_square.hpp"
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
PenaltyPlan SlackPlan(const Poly& l, VariableType type, double lo, double hi) {
  const Poly s = NewSlackVariable(l, type, lo, hi);
  return PenaltyPlan{PenaltyPlan::Form::kSlack, 0.0, 0.0, 1.0, s.terms().begin()->first.ids()[0]};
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

Poly Constraint::GeneratePenalty() const { return BuildPenalty(PlanPenalty()); }

const PenaltyPlan& Constraint::PlanPenalty() const {
  if (!core_->plan) core_->plan = MakePenaltyPlan();
  return *core_->plan;
}

Poly Constraint::BuildPenalty(const PenaltyPlan& plan) const {
  // A square over a linear Binary left side is emitted into the sink straight from its factor's terms.
  if (plan.form == PenaltyPlan::Form::kSquare || plan.form == PenaltyPlan::Form::kSlack) {
    if (const std::optional<LinearSquare> square = SquareOfPlan(*this, plan)) {
      TermVector terms;
      [[maybe_unused]] const bool made = square->Terms(terms);  // no variable is replaced
      assert(made);
      return Poly(core_->conditional.left.allocator(), Poly::TermMap::FromDistinct(std::move(terms)));
    }
  }
  return BuildPenaltyByProducts(plan);
}

Poly Constraint::BuildPenaltyByProducts(const PenaltyPlan& plan) const {
  using Form = PenaltyPlan::Form;
  const Poly& l = core_->conditional.left;
  switch (plan.form) {
    case Form::kZero: return Poly();
    case Form::kLeft: return l;
    case Form::kNegated: return -l;
    case Form::kShift: return Minus(l, plan.a);
    case Form::kShiftFrom: return MinusFrom(plan.a, l);
    case Form::kSquare: return Squared(Minus(l, plan.a));
    case Form::kProduct: {
      Poly b = Minus(l, plan.a);
      b *= Minus(l, plan.b);
      b *= 0.5;
      return b;
    }
    case Form::kSlack: {
      Poly d = l;
      d -= PolyFromMonomial(l.allocator(), MakeMonomial({plan.slack}));
      return Squared(d);
    }
    case Form::kShiftScaled: return Minus(l, plan.a) / plan.d;
    case Form::kShiftFromScaled: return MinusFrom(plan.a, l) / plan.d;
    case Form::kSquareScaled: {
      Poly quadratic = Squared(Minus(l, plan.a));
      quadratic /= plan.d;
      return quadratic;
    }
    case Form::kSourced: return core_->source->Build();
  }
  throw std::invalid_argument("unreachable");
}

PenaltyPlan Constraint::MakePenaltyPlan() const {
  using Form = PenaltyPlan::Form;
  auto plan = [](Form form, double a = 0.0, double b = 0.0, double d = 1.0) { return PenaltyPlan{form, a, b, d, 0}; };
  // A penalty recorded by a conversion is built as it was made, without a plan of its own.
  if (core_->source) return plan(Form::kSourced);
  if (IsAlwaysSatisfied() || IsInfeasible()) return plan(Form::kZero);
  const Conditional& cond = core_->conditional;
  const Poly& l = cond.left;
  const ConditionalOperator op = cond.op;
  const double L = cond.lower;
  const double R = cond.right;
  const PenaltyFormulation f = penalty_formulation_;
  const bool relaxation = IsRelaxation(f);

  if (!lhs_range_) {
    if (op == ConditionalOperator::EQ) return plan(Form::kSquare, R);
    if (!relaxation)
      throw std::runtime_error(
          "failed to generate penalty: cannot estimate the range of possible values for the LHS of the condition");
    Warn("penalty function will be generated using relaxation method, but the penalty function will probably be "
         "inaccurate");
    switch (op) {
      case ConditionalOperator::LE:
      case ConditionalOperator::LT: return plan(Form::kLeft);
      case ConditionalOperator::GE:
      case ConditionalOperator::GT: return plan(Form::kNegated);
      case ConditionalOperator::BW: return plan(Form::kSquare, (R + L) * 0.5);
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
        return plan(Form::kZero);
      }
      integer_handling = true;
    } else if (f == PenaltyFormulation::IntegerVariable) {
      round_target();
      if (t_lo > t_hi + kTolerance) {
        Warn("the range of the value which LHS of the constraint can take is not large enough and cannot handled by "
             "`PenaltyFormulation.IntegerVariable. The penalty will be 0");
        return plan(Form::kZero);
      }
    }
  }

  // A point target.
  if (IsClose(t_lo, t_hi)) {
    if (IsClose(min, t_lo)) return plan(Form::kShift, min);
    if (IsClose(max, t_hi)) return plan(Form::kShiftFrom, max);
    return plan(Form::kSquare, t_lo);
  }

  // An interval target, with a slack variable or a product of two factors.
  if (!relaxation) {
    if (f == PenaltyFormulation::IntegerVariable && !integer_valued) {
      Warn("Inequality constraints for real coefficients polynomials or for real value may not be accurately "
           "represented by integer. Relaxation methods or real value encoding may be useful.");
    }
    if (integer_handling || f == PenaltyFormulation::IntegerVariable) {
      const double width = t_hi - t_lo;
      if (width <= 1.0000000001 && width + kTolerance >= 1) return plan(Form::kProduct, t_lo, t_hi);
      return SlackPlan(l, VariableType::Integer, t_lo, t_hi);
    }
    return SlackPlan(l, VariableType::Real, t_lo, t_hi);
  }

  // An interval target with a relaxation.
  const bool linear = f == PenaltyFormulation::LinearRelaxation ||
                      (f == PenaltyFormulation::Relaxation && HasTermOfDegreeTwoOrMore(l));
  if (linear) {
    if (IsClose(min, t_lo)) return plan(Form::kShiftScaled, t_lo, 0.0, t_hi - t_lo);
    if (IsClose(max, t_hi)) return plan(Form::kShiftFromScaled, t_hi, 0.0, t_hi - t_lo);
    if (f == PenaltyFormulation::LinearRelaxation) {
      Warn("the linear relaxation method cannot be used in the penalty creation. The quadratic relaxation method will "
           "be used instead");
    }
  }
  const double mid = 0.5 * t_lo + t_hi * 0.5;
  return plan(Form::kSquareScaled, mid, 0.0, (t_hi - t_lo) * (t_hi - t_lo) * 0.25);
}

}  // namespace libzor
