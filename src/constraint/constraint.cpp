#include "constraint/constraint.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>
#include <stdexcept>

#include "constraint/constraint_text.hpp"
#include "constraint/range_estimate.hpp"
#include "module/channels.hpp"

namespace libzor {
namespace {

constexpr std::string_view kOperatorNames[] = {"EQ", "LE", "GE", "LT", "GT", "BW"};

void CheckBounds(ConditionalOperator op, double lower, double right) {
  if (op == ConditionalOperator::BW && lower > right)
    throw std::invalid_argument("invalid bounds for operator BW; leftmost must be smaller than or equal to right");
}

[[noreturn]] void ThrowUnreachable() { throw std::invalid_argument("unreachable"); }

thread_local bool infeasibility_warnings_deferred = false;

}  // namespace

static_assert(std::endian::native == std::endian::little, "an inline text lies in the low bytes of its word");

namespace {

// A long text's block: its length, then its bytes.
struct TextBlock {
  std::size_t size;
  char text[1];
};

}  // namespace

ShortText::ShortText(std::string_view text) {
  if (text.empty()) return;
  if (text.size() < sizeof(bits_)) {
    std::memcpy(&bits_, text.data(), text.size());
    bits_ |= uint64_t{kInlineTag | text.size()} << 56;
    return;
  }
  auto* block = static_cast<TextBlock*>(::operator new(offsetof(TextBlock, text) + text.size()));
  block->size = text.size();
  std::memcpy(block->text, text.data(), text.size());
  bits_ = reinterpret_cast<uintptr_t>(block);
  if (bits_ >> 56) {
    ::operator delete(block);
    throw std::bad_alloc();
  }
}

ShortText::~ShortText() {
  if (bits_ != 0 && (bits_ >> 56) == 0) ::operator delete(reinterpret_cast<TextBlock*>(bits_));
}

std::string_view ShortText::view() const {
  if (bits_ == 0) return {};
  if (const unsigned top = static_cast<unsigned>(bits_ >> 56); top & kInlineTag) {
    return {reinterpret_cast<const char*>(&bits_), top & ~kInlineTag};
  }
  const auto* block = reinterpret_cast<const TextBlock*>(bits_);
  return {block->text, block->size};
}

std::string_view ConditionalOperatorName(ConditionalOperator op) {
  const auto index = static_cast<int32_t>(op);
  if (index < 0 || index > 5) return {};
  return kOperatorNames[index];
}

Conditional::Conditional(const Poly& left, ConditionalOperator op, std::pair<double, double> lower_right)
    : Conditional(Poly(left), op, lower_right) {}

Conditional::Conditional(Poly&& left, ConditionalOperator op, std::pair<double, double> lower_right)
    : op(op), lower(lower_right.first), right(lower_right.second) {
  // Checked before the polynomial is taken over, so a refused call leaves the caller's polynomial alone.
  CheckBounds(op, lower, right);
  this->left = std::move(left);
}

bool IsSatisfiedBy(const Conditional& conditional, double x) {
  const double r = conditional.right;
  switch (conditional.op) {
    case ConditionalOperator::EQ: return std::abs(x - r) <= kTolerance;
    case ConditionalOperator::LE: return x <= r + kTolerance;
    case ConditionalOperator::GE: return x >= r - kTolerance;
    case ConditionalOperator::LT: return x < r - kTolerance;
    case ConditionalOperator::GT: return x > r + kTolerance;
    case ConditionalOperator::BW: return conditional.lower - kTolerance <= x && x <= r + kTolerance;
  }
  return false;
}

BinarySumForm AnalyzeBinarySumForm(const Poly& left) {
  BinarySumForm form;
  double constant = 0.0;
  std::vector<uint32_t> ids;
  for (const auto& [key, c] : left.terms()) {
    if (key.empty()) {
      constant += c;
      continue;
    }
    if (key.size() != 1 || left.allocator()->variables.type(key.ids()[0]) != VariableType::Binary ||
        !(1.0 - kTolerance <= c && c <= 1.0000000001)) {
      return form;
    }
    ids.push_back(key.ids()[0]);
  }
  if (ids.empty()) return form;
  std::sort(ids.begin(), ids.end());
  form.constant = constant;
  form.ids = std::move(ids);
  form.valid = true;
  return form;
}

Constraint::Constraint(Conditional&& conditional, std::shared_ptr<const Poly> penalty, ShortText label,
                       PenaltyFormulation formulation)
    : core_(std::make_shared<Core>(std::move(conditional), std::move(penalty), nullptr)),
      lhs_range_(EstimatePolyRange(core_->conditional.left)),
      label_(std::move(label)),
      penalty_formulation_(formulation) {
  WarnOnConstruction();
}

Constraint::Constraint(std::shared_ptr<Core> core, LhsRange range, ShortText label, PenaltyFormulation formulation)
    : core_(std::move(core)), lhs_range_(range), label_(std::move(label)), penalty_formulation_(formulation) {
  WarnOnConstruction();
}

Constraint::Constraint(Conditional&& conditional, const Poly& penalty, ShortText label)
    : Constraint(std::move(conditional), std::make_shared<const Poly>(penalty), std::move(label),
                 PenaltyFormulation::Default) {}

Constraint::Constraint(Conditional&& conditional, LhsRange range, std::shared_ptr<const Poly> penalty,
                       ShortText label)
    : Constraint(std::make_shared<Core>(std::move(conditional), std::move(penalty), nullptr), range,
                 std::move(label), PenaltyFormulation::Default) {}

Constraint::Constraint(Conditional&& conditional, LhsRange range, std::shared_ptr<const PenaltySource> source,
                       ShortText label)
    : Constraint(std::make_shared<Core>(std::move(conditional), nullptr, std::move(source)),
                 range, std::move(label), PenaltyFormulation::Default) {}

DeferredInfeasibilityWarnings::DeferredInfeasibilityWarnings() : outer_(infeasibility_warnings_deferred) {
  infeasibility_warnings_deferred = true;
}

DeferredInfeasibilityWarnings::~DeferredInfeasibilityWarnings() { infeasibility_warnings_deferred = outer_; }

bool IsRangeInfeasible(const Conditional& conditional, const LhsRange& range) {
  if (!range) return false;
  const auto [min, max] = *range;
  const double r = conditional.right;
  switch (conditional.op) {
    case ConditionalOperator::EQ: return r > max || r < min;
    case ConditionalOperator::LE: return r < min;
    case ConditionalOperator::GE: return r > max;
    case ConditionalOperator::LT: return r <= min;
    case ConditionalOperator::GT: return r >= max;
    case ConditionalOperator::BW: return conditional.lower > max || r < min;
  }
  ThrowUnreachable();
}

namespace {

void WarnIfRangeInfeasible(const Conditional& conditional, const LhsRange& range) {
  if (!IsRangeInfeasible(conditional, range)) return;
  Warn(fmt::format("infeasible constraint {}: The possible left-hand-side value is {} <= LHS <= {}, and the penalty "
                   "function will be 0 if generated",
                   conditional, range->first, range->second));
}

}  // namespace

void WarnOnConstruction(const Conditional& conditional, const LhsRange& range) {
  if (!infeasibility_warnings_deferred) WarnIfRangeInfeasible(conditional, range);
}

void Constraint::WarnOnConstruction() const { libzor::WarnOnConstruction(core_->conditional, lhs_range_.get()); }

void Constraint::WarnIfInfeasible() const { WarnIfRangeInfeasible(core_->conditional, lhs_range_.get()); }

bool Constraint::IsInfeasible() const { return IsRangeInfeasible(core_->conditional, lhs_range_.get()); }

bool Constraint::IsAlwaysSatisfied() const {
  if (!lhs_range_) return false;
  const auto [min, max] = *lhs_range_;
  const double r = core_->conditional.right;
  switch (core_->conditional.op) {
    case ConditionalOperator::EQ:
      return min <= r + kTolerance && r <= min + kTolerance && max <= r + kTolerance && r <= max + kTolerance;
    case ConditionalOperator::LE: return r >= max;
    case ConditionalOperator::GE: return min >= r;
    case ConditionalOperator::LT: return r > max;
    case ConditionalOperator::GT: return min > r;
    case ConditionalOperator::BW: return min >= core_->conditional.lower && r >= max;
  }
  ThrowUnreachable();
}

void Constraint::set_weight(double weight) {
  if (weight < 0) throw std::invalid_argument("penalty weight cannot be set to a negative value");
  if (std::isnan(weight)) throw std::invalid_argument("penalty weight cannot be set to NaN");
  if (weight + kTolerance >= weight_ && weight_ + kTolerance >= weight) return;
  weight_ = weight;
  weighted_penalty_.reset();
}

std::shared_ptr<const Poly> Constraint::UnweightedPenalty() const {
  if (const auto* held = core_->penalty()) return *held;
  auto generated = std::make_shared<const Poly>(GeneratePenalty());
  // A warning sink that runs Python may let another thread fill the slot
  // meanwhile; the first stored penalty stays.
  std::shared_ptr<const Poly>& slot = core_->rare_fields().penalty;
  if (!slot) slot = std::move(generated);
  return slot;
}

std::shared_ptr<const Poly> Constraint::penalty() const {
  if (weighted_penalty_.held()) return weighted_penalty_.get();
  std::shared_ptr<const Poly> unweighted = UnweightedPenalty();
  // Weight 1 leaves every coefficient as it is: share instead of copying.
  return weighted_penalty_.set(weight_ == 1.0 ? std::move(unweighted)
                                              : std::make_shared<const Poly>(weight_ * *unweighted));
}

const libzor::BinarySumForm& Constraint::BinarySumForm() const {
  std::unique_ptr<const libzor::BinarySumForm>& form = core_->rare_fields().binary_sum_form;
  if (!form) form = std::make_unique<const libzor::BinarySumForm>(AnalyzeBinarySumForm(core_->conditional.left));
  return *form;
}

bool Constraint::operator==(const Constraint& other) const {
  // The core stands for the conditional object and the given penalty: it is created with the
  // constraint and shared only by its copies, so comparing it by identity does not depend on
  // whether the penalty was generated yet.
  return core_ == other.core_ && lhs_range_ == other.lhs_range_ &&
         weight_ == other.weight_ && label_ == other.label_ && penalty_formulation_ == other.penalty_formulation_;
}

}  // namespace libzor
