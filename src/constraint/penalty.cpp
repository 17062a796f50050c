// Penalty polynomials of constraints: zero exactly where the condition holds.
#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <optional>
#include <span>
#include <stdexcept>

#include "constraint/constraint.hpp"
#include "constraint/constraint_text.hpp"
#include "constraint/linear_square.hpp"
#include "core/linear_product.hpp"
#include "core/monomial.hpp"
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

// Left sides of at most this many terms, every key of one id or none, have their penalty built from a few
// numbers on the stack straight into its terms: the copies, products and scalings of polynomials that
// BuildPenaltyByProducts goes through cost a heap block each, several times what such a row's terms cost.
constexpr std::size_t kSmallTerms = 16;

// A linear polynomial as BuildPenaltyByProducts' steps leave it: per term in order, its variable (kNoId
// for the constant) and coefficient. Room for a term added to the left side (a shift's constant, a slack).
class SmallLinear {
 public:
  /// l's terms; false where it has too many or a key of two ids or more.
  bool Load(const Poly& l) {
    if (l.size() > kSmallTerms) return false;
    for (const auto& [key, c] : l.terms()) {
      if (key.size() > 1) return false;
      ids_[n_] = key.empty() ? kNoId : key.ids()[0];
      c_[n_++] = c;
    }
    return true;
  }
  /// x added to the term of `id` as a polynomial adds a term: appended when new, a sum within the
  /// tolerance erasing it (the last term moving into its place).
  void Add(uint32_t id, double x) {
    const std::size_t i = static_cast<std::size_t>(std::find(ids_.begin(), ids_.begin() + n_, id) - ids_.begin());
    if (i == n_) {
      ids_[n_] = id;
      c_[n_++] = x;
      return;
    }
    const double sum = c_[i] + x;
    if (!IsWithinTolerance(sum)) {
      c_[i] = sum;
      return;
    }
    --n_;
    ids_[i] = ids_[n_];
    c_[i] = c_[n_];
  }
  /// The number a polynomial's `+= x` adds.
  void Shift(double x) {
    if (!IsWithinTolerance(x)) Add(kNoId, x);
  }
  void Negate() {
    for (std::size_t i = 0; i < n_; ++i) c_[i] = -c_[i];
  }
  /// No terms, or the constant alone.
  bool IsConstant() const { return n_ == 0 || (n_ == 1 && ids_[0] == kNoId); }
  /// Variables in its terms.
  std::size_t Variables() const { return n_ - static_cast<std::size_t>(std::ranges::count(ids(), kNoId)); }
  std::span<const uint32_t> ids() const { return {ids_.data(), n_}; }
  std::span<const double> coefficients() const { return {c_.data(), n_}; }
  /// Its terms appended to `out`.
  void AppendTerms(TermVector& out) const {
    out.reserve(out.size() + n_);
    for (std::size_t i = 0; i < n_; ++i) out.emplace_back(Symbols(&ids_[i], ids_[i] == kNoId ? 0 : 1), c_[i]);
  }

 private:
  std::array<uint32_t, kSmallTerms + 1> ids_{};
  std::array<double, kSmallTerms + 1> c_{};
  std::size_t n_ = 0;
};

// The terms of `out` from `start` on, scaled by f as a polynomial scales its own: one within the tolerance
// erased, the last term moving into its place.
template <typename F>
void ScaleFrom(TermVector& out, std::size_t start, F&& f) {
  std::size_t i = start;
  while (i < out.size()) {
    const double c = f(out[i].second);
    if (!IsWithinTolerance(c)) {
      out[i++].second = c;
      continue;
    }
    if (i + 1 != out.size()) out[i] = std::move(out.back());
    out.pop_back();
  }
}

// A polynomial's `*= x` over the terms of `out` from `start` on.
void MultiplyFrom(TermVector& out, std::size_t start, double x) {
  if (IsWithinTolerance(x)) {
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(start), out.end());
    return;
  }
  ScaleFrom(out, start, [x](double c) { return x * c; });
}

// a·b as a polynomial's `*=` makes it, appended to `out`: a number scales the other factor, two linear ones
// are walked by the product of linear polynomials. The variables' types are read from `types`.
void SmallProduct(const SmallLinear& a, const SmallLinear& b, const VariableAllocator* types, TermVector& out) {
  const std::size_t start = out.size();
  const auto scaled = [&](const SmallLinear& p, double x) {
    p.AppendTerms(out);
    MultiplyFrom(out, start, x);
  };
  if (b.ids().empty()) return;
  if (b.IsConstant()) return scaled(a, b.coefficients()[0]);
  if (a.IsConstant()) return scaled(b, a.ids().empty() ? 0.0 : a.coefficients()[0]);
  const LinearProduct walk(a.ids(), a.coefficients(), b.ids(), b.coefficients(),
                           [&](std::size_t i) { return SquareOf(a.ids()[i], *types); });
  // Keys at most: the constant, each variable alone, each pair of two, each variable twice where its
  // square keeps it twice (a's variables are b's but for a slack, which is in both).
  std::size_t v = a.Variables(), twice = 0;
  for (uint32_t id : a.ids()) twice += id != kNoId && SquareOf(id, *types) == Square::kSquare;
  TermAppender appender(std::move(out), TermAppender::Onto{});
  appender.Reserve(std::min(walk.Bound(), 1 + v + v * (v - 1) / 2 + twice));
  appender.Group(0);
  walk.Rows(0, walk.rows(), appender);
  out = *appender.Finish();  // one group: never declined
}

// The penalty of a plan over a small linear left side (SmallLinear), the very terms BuildPenaltyByProducts
// gives, its scalings made as the polynomial's own, appended to `out`; false, `out` unchanged, for any other
// left side or plan.
bool AppendSmallPenalty(const Poly& l, const PenaltyPlan& plan, TermVector& out) {
  using Form = PenaltyPlan::Form;
  if (!Constraint::MayAppendPenaltyTerms(plan)) return false;
  SmallLinear d;
  if (!d.Load(l)) return false;
  const VariableAllocator* types = l.allocator().get();
  if (!types && !d.IsConstant()) return false;
  switch (plan.form) {
    case Form::kShift:
    case Form::kShiftScaled:
    case Form::kSquare:
    case Form::kSquareScaled: d.Shift(-plan.a); break;
    case Form::kShiftFrom:
    case Form::kShiftFromScaled:
      d.Negate();
      d.Shift(plan.a);
      break;
    case Form::kSlack: d.Add(plan.slack, -1.0); break;
    case Form::kProduct: {
      SmallLinear e = d;
      d.Shift(-plan.a);
      e.Shift(-plan.b());
      const std::size_t start = out.size();
      SmallProduct(d, e, types, out);
      MultiplyFrom(out, start, 0.5);
      return true;
    }
    default: return false;
  }
  const bool shift = plan.form == Form::kShift || plan.form == Form::kShiftScaled || plan.form == Form::kShiftFrom ||
                     plan.form == Form::kShiftFromScaled;
  const std::size_t start = out.size();
  if (shift) {
    d.AppendTerms(out);
  } else {
    SmallProduct(d, d, types, out);
  }
  if (plan.scaled()) ScaleFrom(out, start, [x = plan.d()](double c) { return c / x; });
  return true;
}

// AppendSmallPenalty's terms as a polynomial on `table`; nullopt where it makes none.
std::optional<Poly> SmallPenalty(const Poly& l, const PenaltyPlan& plan, const Poly::AllocatorPtr& table) {
  TermVector terms;
  if (!AppendSmallPenalty(l, plan, terms)) return std::nullopt;
  return Poly(table, Poly::TermMap::FromDistinct(std::move(terms)));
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
      if (records->type(id) == VariableType::Real) return false;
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

const PenaltyPlan& Constraint::PlanPenalty() const { return PlanPenalty(PlanSlot()); }

const PenaltyPlan& Constraint::PlanPenalty(const PlanSlot& made) const {
  if (!core_->plan) core_->plan = made ? *made : MakePenaltyPlan();
  return *core_->plan;
}

Poly Constraint::BuildPenalty(const PenaltyPlan& plan) const {
  const Poly& l = core_->conditional.left;
  if (std::optional<Poly> penalty = SmallPenalty(l, plan, l.allocator())) return std::move(*penalty);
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

Poly Constraint::BuildPenaltyTerms(const PenaltyPlan& plan, TermVector&& room) const {
  if (std::optional<Poly> penalty = SmallPenalty(core_->conditional.left, plan, nullptr)) return std::move(*penalty);
  Poly penalty = BuildPenalty(plan, std::move(room));
  penalty.set_allocator(nullptr);
  return penalty;
}

bool Constraint::MayAppendPenaltyTerms(const PenaltyPlan& plan) {
  using Form = PenaltyPlan::Form;
  switch (plan.form) {
    case Form::kZero:
    case Form::kLeft:
    case Form::kNegated:
    case Form::kSourced: return false;  // a copy or less already
    default: return true;
  }
}

bool Constraint::AppendPenaltyTerms(const PenaltyPlan& plan, double weight, TermVector& out) const {
  const std::size_t start = out.size();
  if (!AppendSmallPenalty(core_->conditional.left, plan, out)) return false;
  if (weight != 1.0) MultiplyFrom(out, start, weight);
  return true;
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
      b *= Minus(l, plan.b());
      b *= 0.5;
      return b;
    }
    case Form::kSlack: {
      Poly d = l;
      d -= PolyFromMonomial(l.allocator(), MakeMonomial({plan.slack}));
      return Squared(d);
    }
    case Form::kShiftScaled: return Minus(l, plan.a) / plan.d();
    case Form::kShiftFromScaled: return MinusFrom(plan.a, l) / plan.d();
    case Form::kSquareScaled: {
      Poly quadratic = Squared(Minus(l, plan.a));
      quadratic /= plan.d();
      return quadratic;
    }
    case Form::kSourced: return core_->source()->Build();
  }
  throw std::invalid_argument("unreachable");
}

PenaltyPlan Constraint::MakePenaltyPlan() const {
  using Form = PenaltyPlan::Form;
  auto plan = [](Form form, double a = 0.0, double b = 0.0, double d = 1.0) { return PenaltyPlan{form, a, b, d, 0}; };
  // A penalty recorded by a conversion is built as it was made, without a plan of its own.
  if (core_->source()) return plan(Form::kSourced);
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
