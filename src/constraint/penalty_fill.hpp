// Generation of many constraints' penalties side by side before a loop asks for them one by one.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "constraint/constraint.hpp"

namespace libzor {

/// Generates, on the process pool, the unweighted penalties that the constraints do not hold yet,
/// and stores them in the constraints on the calling thread, in list order. Only generations that
/// neither warn, nor append a slack variable, nor throw are kept; the others stay missing, for the
/// caller's own loop to generate as usual, so its penalties, variables, warnings and errors are the
/// same as without this call. Does nothing for little work, for a pool of one thread, or on a pool
/// worker. A constraint held twice (or with copies sharing its penalty) is generated once.
void FillPenalties(std::span<const Constraint* const> constraints);
/// Called on the worker that generated a penalty it keeps, with the position of its constraint in the
/// list, while the terms are still in that worker's cache.
using PenaltyVisitor = std::function<void(std::size_t position, const Poly& penalty)>;
/// As above, `visit` seeing each penalty kept.
void FillPenalties(std::span<const Constraint* const> constraints, const PenaltyVisitor& visit);
/// As above, over a list of shared constraints.
void FillPenalties(std::span<const std::shared_ptr<Constraint>> constraints);

/// As FillPenalties, but every constraint given is generated (none may hold its penalty), and each penalty
/// kept is given to keep(position, penalty, plan) on the worker that made it, never stored in its constraint.
void GeneratePenalties(std::span<const Constraint* const> constraints,
                       const std::function<void(std::size_t position, Poly&& penalty, const PenaltyPlan& plan)>& keep);

/// A row of a penalty sum: a constraint, or a row carried from one (`plan` set) that no constraint holds: the
/// plan's penalty over the constraint's left side, weighted by `weight`, on `table` (its ids are the same).
struct PenaltyRow {
  const Constraint* constraint = nullptr;
  const PenaltyPlan* plan = nullptr;  // a carried row's; its penalty is never stored
  double weight = 1.0;                // a carried row's
  const Poly::AllocatorPtr* table = nullptr;  // a carried row's
};
/// A row of a model that carries a constraint's left side and plan as they are (a row a conversion left
/// unchanged) instead of a constraint of its own: the constraint, whose plan the conversion made and which
/// keeps it, and the weight and label it had then. Any other row is `input` itself, `carried` false.
struct CarriedRow {
  std::shared_ptr<Constraint> input;
  double weight = 1.0;
  ShortText label;
  bool carried = false;
};

/// The rows of a penalty sum: a list of constraints, or of carried rows whose left sides read `table`.
class PenaltyRows {
 public:
  explicit PenaltyRows(std::span<const std::shared_ptr<Constraint>> constraints) : constraints_(constraints) {}
  PenaltyRows(std::span<const CarriedRow> carried, const Poly::AllocatorPtr& table)
      : carried_(carried), table_(&table) {}

  std::size_t size() const { return table_ ? carried_.size() : constraints_.size(); }
  /// Row k; safe on any thread.
  PenaltyRow operator()(std::size_t k) const {
    if (!table_) return PenaltyRow{.constraint = constraints_[k].get()};
    const CarriedRow& row = carried_[k];
    if (!row.carried) return PenaltyRow{.constraint = row.input.get()};
    return PenaltyRow{.constraint = row.input.get(), .plan = &row.input->KeptPlan(), .weight = row.weight, .table = table_};
  }

 private:
  std::span<const std::shared_ptr<Constraint>> constraints_;
  std::span<const CarriedRow> carried_;
  const Poly::AllocatorPtr* table_ = nullptr;
};

/// A round of weighted penalties in list order: the position of each constraint and its penalty, which
/// lives until the call returns.
using PenaltyRound = std::function<void(std::span<const std::size_t> positions, std::span<const Poly* const> penalties)>;

/// The weighted penalties of the constraints, given to `consume` in list order on the calling thread, in
/// rounds of at least `round_terms()` terms (about). Each missing penalty is planned here in list order
/// (its warnings, errors and slack variable, as a generation in a loop makes them) and built on the pool;
/// it is given to `consume` without being stored in its constraint, so only a round's penalties are held
/// at once. Penalties already stored are given as `penalty` gives them. `consume` may throw: the
/// constraints after the round are still planned (their warnings and slack variables, as a loop that
/// generated every penalty before using them), then the error is raised.
///
/// A missing penalty for which `left(row, plan)` holds (asked in list order as it is planned) is
/// not built: its entry is null, for `consume` to make as it takes it (`WeightedPenalty`).
using PenaltyLeft = std::function<bool(const PenaltyRow& row, const PenaltyPlan& plan)>;
void StreamPenalties(const PenaltyRows& rows, const std::function<std::size_t()>& round_terms,
                     const PenaltyRound& consume, const PenaltyLeft& left = nullptr);

/// The weighted penalty of a constraint whose penalty is missing, built from its plan as StreamPenalties builds it.
Poly WeightedPenalty(const Constraint& constraint, const PenaltyPlan& plan, TermVector&& room = TermVector());
/// The same for a row (a carried one's on its table, with its weight).
Poly WeightedPenalty(const PenaltyRow& row, const PenaltyPlan& plan, TermVector&& room = TermVector());
/// The plan of a row whose penalty is missing: a carried row's own, else its constraint's (made on first
/// request, as PlanPenalty makes it).
const PenaltyPlan& PlanOf(const PenaltyRow& row);

/// Terms the constraint's penalty may hold, about, before it is built.
std::size_t EstimatedTerms(const Constraint& constraint);
std::size_t EstimatedTerms(const PenaltyRow& row);
/// Terms of the penalty the constraint holds, or else EstimatedTerms: what a sum of it will meet.
std::size_t PenaltyTerms(const Constraint& constraint);
std::size_t PenaltyTerms(const PenaltyRow& row);
/// The row's weight.
inline double WeightOf(const PenaltyRow& row) { return row.plan ? row.weight : row.constraint->weight(); }
/// Whether the row's penalty is held (never for a carried row).
inline bool HoldsPenalty(const PenaltyRow& row) { return !row.plan && row.constraint->HasPenalty(); }

/// Whether FillPenalties may use the pool for `count` constraints on the calling thread.
bool PenaltyPoolUsable(std::size_t count);

/// As above, over the constraints of the list for which `wanted` holds: those whose penalty the
/// caller's loop asks for (generating the others would be wasted). `visit` is given positions in
/// `constraints`.
template <typename Wanted>
void FillPenalties(std::span<const std::shared_ptr<Constraint>> constraints, Wanted&& wanted,
                   const PenaltyVisitor& visit = nullptr) {
  if (!PenaltyPoolUsable(constraints.size())) return;
  std::vector<const Constraint*> chosen;
  std::vector<std::size_t> positions;
  for (std::size_t k = 0; k < constraints.size(); ++k) {
    if (!wanted(*constraints[k])) continue;
    chosen.push_back(constraints[k].get());
    if (visit) positions.push_back(k);
  }
  if (!visit) return FillPenalties(chosen);
  FillPenalties(chosen, [&](std::size_t i, const Poly& penalty) { visit(positions[i], penalty); });
}

}  // namespace libzor
