/*
 * Makes penalties again on demand from kept records: a source constraint, its plan, the encoding
 * rewrites and an optional renumbering. Both record classes can build on the input's ids and then
 * pass the result through OntoTarget, which puts it on the target allocator. ConvertedPenalty
 * first tries its LinearSquare, whose terms are already on the target's ids, and takes the longer
 * path only when that yields nothing.
 */
#include "model/deferred_penalty.hpp"

#include "model/encoding.hpp"
#include "model/intermediate_assembly.hpp"

namespace libzor {

Poly EncodedPenalty(const Constraint& source, const PenaltyPlan& plan, const VariableEncoding* encoding) {
  Poly penalty = source.BuildPenaltyByProducts(plan);
  if (!encoding) return penalty;
  SubstitutionMap map;
  // The map's one entry must cover every variable of the encoded type in the penalty:
  // RewriteEncoded throws on one without a replacement.
  map.emplace(encoding->variable, encoding->replacement);
  return RewriteEncoded(penalty, encoding->type, map);
}

namespace {

// A penalty built on the input's ids, moved onto the target's as the conversion's last stage moved it.
Poly OntoTarget(Poly&& penalty, const IdRenumbering* renumbering, const Poly::AllocatorPtr& target) {
  if (renumbering) return RenumberPoly(std::move(penalty), *renumbering, target);
  // Ids stay as they are, so keys taken from one term map are still distinct, as FromDistinct
  // needs.
  return Poly(target, Poly::TermMap::FromDistinct(penalty.mutable_terms().TakeValues()));
}

}  // namespace

ConvertedPenalty::ConvertedPenalty(Constraint source, PenaltyPlan plan, std::optional<VariableEncoding> encoding,
                                   std::shared_ptr<const IdRenumbering> renumbering,
                                   std::shared_ptr<VariableAllocator> target, std::optional<LinearSquare> square,
                                   std::size_t estimated_terms)
    : source_(std::move(source)),
      plan_(plan),
      encoding_(std::move(encoding)),
      renumbering_(std::move(renumbering)),
      target_(std::move(target)),
      square_(std::move(square)),
      estimated_(estimated_terms) {}

std::optional<Poly> ConvertedPenalty::BuildSquare(TermVector&& room) const {
  TermVector terms = std::move(room);
  if (!square_ || !square_->Terms(terms)) return std::nullopt;
  return Poly(target_, Poly::TermMap::FromDistinct(std::move(terms)));
}

Poly ConvertedPenalty::Build() const { return Build(TermVector()); }

Poly ConvertedPenalty::Build(TermVector&& room) const {
  // The room is used up even when the square refuses, so the general path starts without it.
  if (std::optional<Poly> penalty = BuildSquare(std::move(room))) return std::move(*penalty);
  return BuildGeneral();
}

const Poly::AllocatorPtr* ConvertedPenalty::BuiltOn() const { return &target_; }

Poly ConvertedPenalty::BuildGeneral() const {
  return OntoTarget(EncodedPenalty(source_, plan_, encoding_ ? &*encoding_ : nullptr), renumbering_.get(), target_);
}

// The estimate saturates to fit 32 bits: 5,000,000,000 is kept as 4,294,967,295.
ReplayedPenalty::ReplayedPenalty(std::shared_ptr<const Constraint> source, const PenaltyPlan& plan,
                                 std::shared_ptr<const std::vector<EncodingStep>> steps, uint8_t step_mask,
                                 std::shared_ptr<const IdRenumbering> renumbering,
                                 std::shared_ptr<VariableAllocator> target, std::size_t estimated_terms)
    : source_(std::move(source)),
      steps_(std::move(steps)),
      renumbering_(std::move(renumbering)),
      target_(std::move(target)),
      plan_(plan),
      estimated_(static_cast<uint32_t>(std::min<std::size_t>(estimated_terms, UINT32_MAX))),
      step_mask_(step_mask) {}

Poly ReplayedPenalty::Build() const {
  // The steps the conversion took, in its order: the plan's penalty, each encoding's rewrite, the renumbering.
  Poly penalty = source_->BuildPenalty(plan_);
  for (std::size_t s = 0; s < steps_->size(); ++s) {
    // Bit s stands for step s: mask 2 skips step 0 and runs step 1. Skip before reading the map,
    // which KeepEncodingStep leaves unset for a step that rewrote no built penalty.
    if ((step_mask_ >> s & 1u) == 0) continue;
    const EncodingStep& step = (*steps_)[s];
    penalty = RewriteEncoded(penalty, step.type, *step.map, step.renames_others, step.index.get());
  }
  return OntoTarget(std::move(penalty), renumbering_.get(), target_);
}

}  // namespace libzor
