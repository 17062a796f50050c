/*
 * Turns rows carried over by a conversion into constraint objects on demand. Reads go through
 * Made, which fills one cache shared by the model's copies; changes go through mutable_list, which
 * first moves the model onto a list of its own.
 */
#include "model/model_constraints.hpp"

#include "constraint/constraint_blocks.hpp"
#include "module/parallel_for.hpp"

namespace libzor {

CarriedRows::CarriedRows(std::vector<CarriedRow> rows, Poly::AllocatorPtr table)
    : rows_(std::move(rows)), table_(std::move(table)) {}

std::shared_ptr<Constraint> MakeCarried(ConstraintBlocks& blocks, const CarriedRow& row,
                                        const Poly::AllocatorPtr& table) {
  // Such a row already has its constraint, so that same object is shared and `table` goes unused.
  if (!row.carried) return row.input;
  // The input's terms viewed, its conditional held: the row the conversion would have made.
  const Conditional& source = row.input->conditional();
  Conditional condition(Poly(table, Poly::TermMap::Viewing(source.left.terms(), row.input->shared_conditional())),
                        source.op, {source.lower, source.right});
  std::shared_ptr<Constraint> made = blocks.MakePlanned(std::move(condition), row.input->KeptPlan(), row.label);
  made->set_weight(row.weight);
  return made;
}

namespace {

// Operations a carried row's constraint costs, for the pool's share.
constexpr std::size_t kMadeRowOperations = 128;

}  // namespace

const ConstraintList& CarriedRows::Made() const {
  std::call_once(made_once_, [this] {
    // Sized up front so that each piece writes only its own slots, without a lock and in row
    // order.
    ConstraintList made(rows_.size());
    auto make = [&](ConstraintBlocks& blocks, std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) made[k] = MakeCarried(blocks, rows_[k], table_);
    };
    const std::size_t helpers = ParallelHelpers(rows_.size(), kMadeRowOperations);
    if (helpers == 0) {
      ConstraintBlocks blocks;
      make(blocks, 0, rows_.size());
    } else {
      ConstraintBlocks::MakeInPieces(rows_.size(), helpers, make);
    }
    // Stored only after every row is built: if one throws, made_ stays empty and the next call
    // tries again.
    made_ = std::move(made);
  });
  return made_;
}

ConstraintList& ModelConstraints::mutable_list() {
  if (carried_) {
    // Copies the pointers, not the constraints, and must precede the reset, which may free the
    // rows.
    list_ = carried_->Made();
    carried_.reset();
  }
  return list_;
}

}  // namespace libzor
