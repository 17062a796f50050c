// A comparison of a polynomial with numbers (Conditional), and the constraint
// built on it with its range, penalty, weight and label (Constraint).
#pragma once

#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "constraint/penalty_formulation.hpp"
#include "core/poly.hpp"

namespace libzor {

/// The comparison of a Conditional.
enum class ConditionalOperator : int32_t { EQ = 0, LE = 1, GE = 2, LT = 3, GT = 4, BW = 5 };

/// The Python name of an operator ("EQ" .. "BW"); empty outside the members.
std::string_view ConditionalOperatorName(ConditionalOperator op);

/// An immutable comparison: left op right, or lower <= left <= right for BW.
struct Conditional {
  /// Copies the polynomial; BW with lower > right throws std::invalid_argument.
  Conditional(const Poly& left, ConditionalOperator op, std::pair<double, double> lower_right);
  /// Takes the polynomial over; same check.
  Conditional(Poly&& left, ConditionalOperator op, std::pair<double, double> lower_right);

  Poly left;               ///< the left-hand side
  ConditionalOperator op;  ///< the comparison
  double lower;            ///< the lower value of BW; 0 otherwise
  double right;            ///< the right-hand value; the upper value of BW
};

/// Whether a value of the left-hand side satisfies the condition (tolerance 1e-10; NaN never does).
bool IsSatisfiedBy(const Conditional& conditional, double x);

/// (min, max) of the values a left-hand side can take; empty when unknown; never NaN.
using LhsRange = std::optional<std::pair<double, double>>;

/// A left-hand side read as a constant plus a plain sum of Binary variables.
struct BinarySumForm {
  double constant = 0.0;      ///< sum of the constant terms (0 when not valid)
  std::vector<uint32_t> ids;  ///< the summed variables, ascending
  bool valid = false;         ///< every non-constant term is one Binary variable with coefficient 1, and one exists
};

/// The analysis behind Constraint::BinarySumForm.
BinarySumForm AnalyzeBinarySumForm(const Poly& left);

/// How a constraint's penalty is made from its left-hand side: everything a generation decides
/// (its warnings, errors and slack variable included), without the polynomial arithmetic.
struct PenaltyPlan {
  enum class Form : uint8_t {
    kZero,           ///< 0
    kLeft,           ///< l
    kNegated,        ///< -l
    kShift,          ///< l - a
    kShiftFrom,      ///< a - l
    kSquare,         ///< (l - a)^2
    kProduct,        ///< (l - a)(l - b) / 2
    kSlack,          ///< (l - s)^2 for the slack variable `slack`
    kShiftScaled,    ///< (l - a) / d
    kShiftFromScaled,///< (a - l) / d
    kSquareScaled,   ///< (l - a)^2 / d
    kSourced,        ///< made by the constraint's PenaltySource
  };
  PenaltyPlan() = default;
  PenaltyPlan(Form form, double a, double b, double d, uint32_t slack)
      : a(a), slack(slack), form(form), b_or_d_(Scaled(form) ? d : b) {}

  /// Whether the form divides by d.
  bool scaled() const { return Scaled(form); }
  /// The second value of a product; 0 for every other form.
  double b() const { return scaled() ? 0.0 : b_or_d_; }
  /// The divisor of a scaled form; 1 for every other form.
  double d() const { return scaled() ? b_or_d_ : 1.0; }

  double a = 0.0;
  // The form beside the slack variable: it fills that word instead of a word of its own.
  uint32_t slack = 0;
  Form form = Form::kZero;

 private:
  static constexpr bool Scaled(Form form) {
    return form == Form::kShiftScaled || form == Form::kShiftFromScaled || form == Form::kSquareScaled;
  }
  // No form takes both b and d: one word for the two, as every row of a conversion keeps a plan.
  double b_or_d_ = 0.0;
};

/// A penalty made from a record of how another step made it (a conversion's encoded penalty) rather
/// than from the conditional: built when asked for, so that nothing holds it until then.
class PenaltySource {
 public:
  virtual ~PenaltySource() = default;
  /// The penalty; no side effects, safe on any thread.
  virtual Poly Build() const = 0;
  /// About how many terms Build gives.
  virtual std::size_t EstimatedTerms() const = 0;
  /// As Build, the terms written into `room` where it can (a buffer a caller recycles).
  virtual Poly Build(TermVector&& room) const {
    room = TermVector();
    return Build();
  }
  /// The allocator of the penalty built, where it is not the left side's; null where it is.
  virtual const Poly::AllocatorPtr* BuiltOn() const { return nullptr; }
};

/// A range, or none, in the range's two numbers: none is a NaN that no range holds (a range is never NaN).
class StoredRange {
 public:
  StoredRange(const LhsRange& range) : value_(range ? *range : std::pair{kNone, kNone}) {}
  explicit operator bool() const { return std::bit_cast<uint64_t>(value_.first) != kNoneBits; }
  bool operator!() const { return !static_cast<bool>(*this); }
  const std::pair<double, double>& operator*() const { return value_; }
  const std::pair<double, double>* operator->() const { return &value_; }
  LhsRange get() const { return *this ? LhsRange(value_) : std::nullopt; }
  bool operator==(const StoredRange& other) const { return get() == other.get(); }

 private:
  static constexpr uint64_t kNoneBits = 0x7ffc'0000'0000'0badULL;  // quiet, with a payload arithmetic never gives
  static constexpr double kNone = std::bit_cast<double>(kNoneBits);
  std::pair<double, double> value_;
};

/// A constraint's plan once made, in the plan's own bytes: a plan not made yet has a form no plan takes.
class PlanSlot {
 public:
  explicit operator bool() const { return value_.form != kUnmade; }
  bool operator!() const { return value_.form == kUnmade; }
  const PenaltyPlan& operator*() const { return value_; }
  const PenaltyPlan* operator->() const { return &value_; }
  PlanSlot& operator=(const PenaltyPlan& plan) {
    value_ = plan;
    return *this;
  }

 private:
  static constexpr auto kUnmade = static_cast<PenaltyPlan::Form>(0xff);
  PenaltyPlan value_{kUnmade, 0.0, 0.0, 1.0, 0};
};

/// A text in one word, for the labels that millions of constraints carry (most of them none): up to
/// seven bytes inline, a longer one in a block of its own.
class ShortText {
 public:
  ShortText() noexcept = default;
  ShortText(std::string_view text);
  ShortText(const std::string& text) : ShortText(std::string_view(text)) {}
  ShortText(const char* text) : ShortText(std::string_view(text)) {}
  ShortText(const ShortText& other) : ShortText(other.view()) {}
  ShortText(ShortText&& other) noexcept : bits_(std::exchange(other.bits_, 0)) {}
  ShortText& operator=(ShortText other) noexcept {
    std::swap(bits_, other.bits_);
    return *this;
  }
  ~ShortText();

  /// The text; valid while this object lives unchanged.
  std::string_view view() const;
  bool operator==(const ShortText& other) const { return view() == other.view(); }

 private:
  // Zero: empty. The top byte set: 0x80 | length, the text in the low bytes (the first in memory);
  // else the address of a block of the length and the text, which no user-space address sets.
  static constexpr unsigned kInlineTag = 0x80;
  uint64_t bits_ = 0;
};

/// A constraint's weighted penalty once made, in one word: of millions of rows, few ever make it. A copy
/// holds the same penalty.
class WeightedPenaltySlot {
 public:
  WeightedPenaltySlot() noexcept = default;
  WeightedPenaltySlot(const WeightedPenaltySlot& other)
      : held_(other.held_ ? std::make_unique<std::shared_ptr<const Poly>>(*other.held_) : nullptr) {}
  WeightedPenaltySlot(WeightedPenaltySlot&&) noexcept = default;
  WeightedPenaltySlot& operator=(const WeightedPenaltySlot& other) {
    if (this != &other) *this = WeightedPenaltySlot(other);
    return *this;
  }
  WeightedPenaltySlot& operator=(WeightedPenaltySlot&&) noexcept = default;

  bool held() const { return held_ != nullptr; }
  /// The penalty; only where held.
  const std::shared_ptr<const Poly>& get() const { return *held_; }
  const std::shared_ptr<const Poly>& set(std::shared_ptr<const Poly> penalty) {
    held_ = std::make_unique<std::shared_ptr<const Poly>>(std::move(penalty));
    return *held_;
  }
  void reset() { held_.reset(); }

 private:
  std::unique_ptr<std::shared_ptr<const Poly>> held_;
};

/// A conditional with everything derived from it. Copies share the
/// conditional and the unweighted penalty, also a penalty generated after the
/// copy was made, so the slack variables of one constraint are created once
/// however many copies ask for its penalty.
class Constraint {
 public:
  /// The factories' constructor: estimates the range; the penalty is normally empty (generated later).
  Constraint(Conditional&& conditional, std::shared_ptr<const Poly> penalty, ShortText label,
             PenaltyFormulation formulation);
  /// With an explicit penalty (copied); formulation Default.
  Constraint(Conditional&& conditional, const Poly& penalty, ShortText label);
  /// With a known range (no estimate); formulation Default.
  Constraint(Conditional&& conditional, LhsRange range, std::shared_ptr<const Poly> penalty, ShortText label);
  /// With a known range and a penalty that `source` builds on first request; formulation Default.
  Constraint(Conditional&& conditional, LhsRange range, std::shared_ptr<const PenaltySource> source, ShortText label);

  /// Shares the conditional and the penalties; copies range, weight, label and formulation.
  Constraint(const Constraint&) = default;
  Constraint(Constraint&&) noexcept = default;
  Constraint& operator=(const Constraint&) = default;
  Constraint& operator=(Constraint&&) noexcept = default;

  const Conditional& conditional() const { return core_->conditional; }
  /// The conditional, owning a share of what holds it.
  std::shared_ptr<const Conditional> shared_conditional() const { return {core_, &core_->conditional}; }
  LhsRange lhs_range() const { return lhs_range_.get(); }
  double weight() const { return weight_; }
  /// The label; valid while the constraint lives and its label stays.
  std::string_view label() const { return label_.view(); }
  void set_label(ShortText label) { label_ = std::move(label); }
  PenaltyFormulation penalty_formulation() const { return penalty_formulation_; }

  /// Negative throws; a change within 1e-10 keeps weight and cache; otherwise drops the weighted penalty.
  void set_weight(double weight);

  /// The known range shows that the condition can never hold.
  bool IsInfeasible() const;
  /// The warning the constructor gives where the condition can never hold: for a constraint made
  /// under DeferredInfeasibilityWarnings.
  void WarnIfInfeasible() const;
  /// The known range shows that the condition always holds.
  bool IsAlwaysSatisfied() const;

  /// Weight times the unweighted penalty, built on first request and cached.
  std::shared_ptr<const Poly> penalty() const;
  /// Whether `penalty` has its weighted penalty cached.
  bool HasWeightedPenalty() const { return weighted_penalty_.held(); }
  /// The given or generated unweighted penalty, generated on first request and shared with every copy.
  std::shared_ptr<const Poly> UnweightedPenalty() const;
  /// Builds a new penalty polynomial; may warn, throw, and append slack variables to the allocator.
  Poly GeneratePenalty() const;
  /// The plan of the penalty: made (warning, throwing, appending a slack variable) on the first
  /// request, then kept and shared with every copy, so the penalty may be built again alike.
  const PenaltyPlan& PlanPenalty() const;
  /// As PlanPenalty, with `made` (a plan of this constraint's that PeekPenaltyPlan gave, or none) kept
  /// where no plan is yet: plans made side by side on the pool, kept in list order.
  const PenaltyPlan& PlanPenalty(const PlanSlot& made) const;
  /// The plan kept, or else a new one that is not kept: for threads that may not write the constraint.
  PenaltyPlan PeekPenaltyPlan() const { return core_->plan ? *core_->plan : MakePenaltyPlan(); }
  /// Whether the plan is made (its slack variable, if any, is then in the table).
  bool HasPenaltyPlan() const { return static_cast<bool>(core_->plan); }
  /// The plan made; only where HasPenaltyPlan. Never changes once made: safe on any thread.
  const PenaltyPlan& KeptPlan() const { return *core_->plan; }
  /// The penalty of a plan of this constraint; no side effects, safe on any thread.
  Poly BuildPenalty(const PenaltyPlan& plan) const;
  /// The same penalty by polynomial arithmetic alone, never by the walk of a square.
  Poly BuildPenaltyByProducts(const PenaltyPlan& plan) const;
  /// As above, a penalty of the source's written into `room` where it can.
  Poly BuildPenalty(const PenaltyPlan& plan, TermVector&& room) const {
    if (plan.form == PenaltyPlan::Form::kSourced) return core_->source()->Build(std::move(room));
    return BuildPenalty(plan);
  }
  /// The same terms on no table, for a sum that adopts the table itself: a small penalty takes no hold on
  /// it (a locked write to the one line that threads building many penalties side by side would share).
  Poly BuildPenaltyTerms(const PenaltyPlan& plan, TermVector&& room) const;
  /// Those terms weighted by `weight` (as a polynomial's `*=`), appended to `out` where the left side is
  /// small enough to build them from a few numbers on the stack; false, `out` unchanged, otherwise.
  bool AppendPenaltyTerms(const PenaltyPlan& plan, double weight, TermVector& out) const;
  /// Whether a plan of this form may be: the others are a copy of the left side or less, or a source's.
  static bool MayAppendPenaltyTerms(const PenaltyPlan& plan);
  /// Whether the unweighted penalty exists (given, or generated by this constraint or a copy).
  bool HasPenalty() const { return core_->penalty() != nullptr; }
  /// That penalty, or null: read without sharing it, for passes that only look.
  const Poly* HeldPenalty() const {
    const std::shared_ptr<const Poly>* held = core_->penalty();
    return held ? held->get() : nullptr;
  }
  /// What builds the penalty when it is not given, or null (then the conditional's plan does).
  const PenaltySource* penalty_source() const { return core_->source(); }

  /// The cached binary-sum analysis of the left-hand side, computed on first request.
  const libzor::BinarySumForm& BinarySumForm() const;

  /// Same conditional object, range, penalty, weight, label and formulation; never depends on
  /// which caches have been filled.
  bool operator==(const Constraint& other) const;
  bool operator!=(const Constraint& other) const { return !(*this == other); }

 private:
  // Fills the penalty caches of many constraints from the pool's results.
  friend void FillPenalties(std::span<const Constraint* const> constraints,
                            const std::function<void(std::size_t, const Poly&)>& visit);
  friend class ConstraintBlocks;

  // The conditional and the caches derived from it alone, in one block that a constraint shares
  // with all its copies: they are made together and always travel together.
  struct Core {
    Core(Conditional&& conditional, std::shared_ptr<const Poly> penalty, std::shared_ptr<const PenaltySource> source)
        : conditional(std::move(conditional)) {
      if (penalty || source) rare = std::make_unique<Rare>(std::move(penalty), std::move(source));
    }
    const std::shared_ptr<const Poly>* penalty() const { return rare && rare->penalty ? &rare->penalty : nullptr; }
    const PenaltySource* source() const { return rare ? rare->source.get() : nullptr; }

    // What most constraints never hold (their penalty is planned, only a few clients ask for the form,
    // and only a conversion's rows have a source), in a block of its own: the core of each of millions
    // of rows is that much smaller.
    struct Rare {
      explicit Rare(std::shared_ptr<const Poly> penalty = nullptr, std::shared_ptr<const PenaltySource> source = nullptr)
          : penalty(std::move(penalty)), source(std::move(source)) {}
      std::shared_ptr<const Poly> penalty;  // unweighted; given, or generated once
      std::unique_ptr<const libzor::BinarySumForm> binary_sum_form;
      const std::shared_ptr<const PenaltySource> source;  // builds the penalty in place of the plan's forms
    };
    Rare& rare_fields() {
      if (!rare) rare = std::make_unique<Rare>();
      return *rare;
    }

    Conditional conditional;
    PlanSlot plan;  // made once, so that a penalty built again finds the same slack
    std::unique_ptr<Rare> rare;  // made with the core where it has a source, which never changes then
  };

  /// Over a core already made, with its range.
  Constraint(std::shared_ptr<Core> core, LhsRange range, ShortText label, PenaltyFormulation formulation);

  void WarnOnConstruction() const;
  PenaltyPlan MakePenaltyPlan() const;

  std::shared_ptr<Core> core_;
  StoredRange lhs_range_;
  mutable WeightedPenaltySlot weighted_penalty_;
  double weight_ = 1.0;
  ShortText label_;
  PenaltyFormulation penalty_formulation_ = PenaltyFormulation::Default;
};

/// While one lives, constraints made on its thread give no infeasibility warning: their maker gives
/// them later with WarnIfInfeasible, in its own order (constraints made on the pool, warned in order).
class DeferredInfeasibilityWarnings {
 public:
  DeferredInfeasibilityWarnings();
  ~DeferredInfeasibilityWarnings();
  DeferredInfeasibilityWarnings(const DeferredInfeasibilityWarnings&) = delete;
  DeferredInfeasibilityWarnings& operator=(const DeferredInfeasibilityWarnings&) = delete;

 private:
  bool outer_;
};

/// Whether the range `range` of `conditional`'s left side shows the condition can never hold.
bool IsRangeInfeasible(const Conditional& conditional, const LhsRange& range);

/// What a constraint over `conditional` with the range `range` warns on construction: the infeasibility
/// warning where the range shows the condition can never hold, unless warnings are deferred on this thread.
void WarnOnConstruction(const Conditional& conditional, const LhsRange& range);

/// An integer-valued left-hand side: every coefficient within 1e-10 of an integer and no Real variable.
bool IsIntegerValued(const Poly& left);

/// Appends one slack variable of the type with the bounds to the allocator of `left`; returns 1·s.
Poly NewSlackVariable(const Poly& left, VariableType type, double lower, double upper);

}  // namespace libzor

#include <boost/unordered/unordered_flat_map.hpp>

namespace libzor {

/// The value of `poly` with every variable taken from the map; a variable without entry (or NaN) is
/// std::invalid_argument "Variable {} is not found in the map"; out-of-domain values warn and count.
double EvaluatePolyWithMap(const Poly& poly, const boost::unordered_flat_map<uint32_t, double>& values);

}  // namespace libzor
