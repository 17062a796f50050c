// Penalties a conversion makes only to add them to its result: the intermediate model's constraint
// keeps the record of how the conversion made its penalty, and builds it from that when asked.
#pragma once

#include <memory>
#include <optional>

#include "constraint/constraint.hpp"
#include "core/poly.hpp"
#include "model/conversion_state.hpp"
#include "constraint/linear_square.hpp"

namespace libzor {

class IdRenumbering;

/// The penalty of `plan` (a plan of `source`) as the encoding step rewrote it, on the input's ids.
Poly EncodedPenalty(const Constraint& source, const PenaltyPlan& plan, const VariableEncoding* encoding);

/// The record of a penalty a conversion made and dropped.
class ConvertedPenalty final : public PenaltySource {
 public:
  /// `square`: the encoded penalty as a LinearSquare over the target's ids, or empty for the general path.
  ConvertedPenalty(Constraint source, PenaltyPlan plan, std::optional<VariableEncoding> encoding,
                   std::shared_ptr<const IdRenumbering> renumbering, std::shared_ptr<VariableAllocator> target,
                   std::optional<LinearSquare> square, std::size_t estimated_terms);
  Poly Build() const override;
  Poly Build(TermVector&& room) const override;
  std::size_t EstimatedTerms() const override { return estimated_; }
  const Poly::AllocatorPtr* BuiltOn() const override;
  /// The general path: the plan's penalty, its encoding's rewrite and its renumbering, step by step.
  Poly BuildGeneral() const;
  /// The encoded square the penalty is built from, or null for the general path.
  const LinearSquare* square() const { return square_ ? &*square_ : nullptr; }
  /// The square's walk, or empty where there is none or it refuses.
  std::optional<Poly> BuildSquare(TermVector&& room = TermVector()) const;

 private:
  Constraint source_;
  PenaltyPlan plan_;
  std::optional<VariableEncoding> encoding_;
  std::shared_ptr<const IdRenumbering> renumbering_;  // null: the ids stay
  std::shared_ptr<VariableAllocator> target_;
  std::optional<LinearSquare> square_;
  std::size_t estimated_;
};

/// The record of a penalty the conversion built from its constraint's plan and its encoding steps
/// rewrote: built again the same way when asked for, so that the intermediate model never holds the
/// encoded penalty, often many times larger than the left side it comes from.
class ReplayedPenalty final : public PenaltySource {
 public:
  /// `steps`: the conversion's encoding steps, of which those in `step_mask` rewrote the penalty.
  ReplayedPenalty(std::shared_ptr<const Constraint> source, const PenaltyPlan& plan,
                  std::shared_ptr<const std::vector<EncodingStep>> steps, uint8_t step_mask,
                  std::shared_ptr<const IdRenumbering> renumbering, std::shared_ptr<VariableAllocator> target,
                  std::size_t estimated_terms);
  Poly Build() const override;
  std::size_t EstimatedTerms() const override { return estimated_; }
  const Poly::AllocatorPtr* BuiltOn() const override { return &target_; }

 private:
  std::shared_ptr<const Constraint> source_;
  std::shared_ptr<const std::vector<EncodingStep>> steps_;
  std::shared_ptr<const IdRenumbering> renumbering_;  // null: the ids stay
  std::shared_ptr<VariableAllocator> target_;
  PenaltyPlan plan_;
  uint32_t estimated_;
  uint8_t step_mask_;
};

}  // namespace libzor
