#include "constraint/penalty_fill.hpp"

#include <boost/unordered/unordered_flat_set.hpp>

#include <algorithm>
#include <exception>
#include <vector>

#include "module/channels.hpp"
#include "module/parallel_for.hpp"
#include "module/runtime.hpp"

namespace libzor {
namespace {

// A generated term counts as this many of the pool's unit operations, so that the pool serves from
// about 16k penalty terms: below that, waking it (0.1 to 0.2 ms) costs more than the ~20 ns a term
// that it saves.
constexpr std::size_t kOperationsPerTerm = 4;

// Terms a generated penalty may hold: the square of a left-hand side of k terms has about k^2 / 2.
std::size_t EstimatedTerms(const Constraint& constraint) {
  if (const PenaltySource* source = constraint.penalty_source()) return source->EstimatedTerms();
  const std::size_t k = constraint.conditional().left.size() + 1;
  return k * k / 2;
}

}  // namespace

bool PenaltyPoolUsable(std::size_t count) {
  return count >= 2 && !ThreadPool::IsWorkerThread() && GlobalThreadPool.get_thread_count() >= 2;
}

void FillPenalties(std::span<const Constraint* const> constraints) { FillPenalties(constraints, nullptr); }

namespace {

// The penalties of `pending` (one holder per cache) generated side by side on the pool, each kept one
// given to keep(i, penalty) on its worker. Each generation runs side-effect free: one that would warn,
// append a slack variable or throw is dropped here and left to the caller's loop, which then generates
// it in its order as always.
void GenerateOnPool(std::span<const Constraint* const> pending, std::size_t terms,
                    const std::function<void(std::size_t, Poly&&)>& keep) {
  if (pending.empty()) return;
  const std::size_t helpers = ParallelHelpers(pending.size(), kOperationsPerTerm * terms / pending.size());
  if (helpers == 0) return;
  const std::size_t chunk = std::max<std::size_t>(1, pending.size() / (8 * (helpers + 1)));
  ParallelFor(pending.size(), chunk, helpers, [&](std::size_t begin, std::size_t end) {
    SideEffectFreeScope scope;
    for (std::size_t i = begin; i < end; ++i) {
      Poly penalty;
      try {
        penalty = pending[i]->BuildPenalty(pending[i]->PeekPenaltyPlan());
      } catch (...) {
        continue;
      }
      keep(i, std::move(penalty));
    }
  });
}

}  // namespace

void FillPenalties(std::span<const Constraint* const> constraints, const PenaltyVisitor& visit) {
  if (!PenaltyPoolUsable(constraints.size())) return;
  // The first holder of each missing cache, in list order: copies share the cache, which has no lock.
  std::vector<const Constraint*> pending;
  std::vector<std::size_t> positions;
  boost::unordered_flat_set<const void*> seen;
  std::size_t terms = 0;
  for (std::size_t k = 0; k < constraints.size(); ++k) {
    const Constraint* constraint = constraints[k];
    if (constraint->HasPenalty() || !seen.insert(constraint->core_.get()).second) continue;
    pending.push_back(constraint);
    positions.push_back(k);
    terms += EstimatedTerms(*constraint);
  }
  std::vector<std::shared_ptr<const Poly>> generated(pending.size());
  GenerateOnPool(pending, terms, [&](std::size_t i, Poly&& penalty) {
    generated[i] = std::make_shared<const Poly>(std::move(penalty));
    if (visit) visit(positions[i], *generated[i]);
  });
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (generated[i] && !pending[i]->core_->penalty) pending[i]->core_->penalty = std::move(generated[i]);
  }
}

void GeneratePenalties(std::span<const Constraint* const> constraints,
                       const std::function<void(std::size_t, Poly&&)>& keep) {
  if (!PenaltyPoolUsable(constraints.size())) return;
  std::size_t terms = 0;
  for (const Constraint* constraint : constraints) terms += EstimatedTerms(*constraint);
  GenerateOnPool(constraints, terms, keep);
}

void StreamPenalties(std::span<const std::shared_ptr<Constraint>> constraints,
                     const std::function<std::size_t()>& round_terms, const PenaltyRound& consume) {
  const std::size_t m = constraints.size();
  const std::size_t threads = ThreadPool::IsWorkerThread() ? 1 : std::max<uint32_t>(1, GlobalThreadPool.get_thread_count());
  std::vector<std::size_t> positions;
  std::vector<std::shared_ptr<const Poly>> penalties;
  std::vector<const PenaltyPlan*> plans;
  std::exception_ptr failure;
  // The terms of the penalties from each position on, about: a short tail joins the round before it
  // instead of making a round of its own.
  std::vector<std::size_t> rest(m + 1, 0);
  for (std::size_t k = m; k-- > 0;) {
    const Constraint& constraint = *constraints[k];
    rest[k] = rest[k + 1] + (constraint.HasPenalty() ? constraint.UnweightedPenalty()->size() : EstimatedTerms(constraint));
  }
  for (std::size_t k = 0; k < m;) {
    // A round: constraints taken in order, the missing penalties planned as they come.
    positions.clear();
    penalties.clear();
    plans.clear();
    const std::size_t wanted = failure ? SIZE_MAX : round_terms();
    std::size_t terms = 0, built = 0, weighed = 0;
    const std::size_t round_start = k;
    for (; k < m && (terms < wanted || built + weighed < threads || rest[round_start] <= wanted + wanted / 2); ++k) {
      const Constraint& constraint = *constraints[k];
      if (constraint.HasPenalty()) {
        if (failure) continue;
        // A weighted copy not cached yet is made for the round alone, as a missing penalty is: kept in
        // the constraint, it would stay beside the unweighted one after the sum.
        const bool weigh = constraint.weight() != 1.0 && !constraint.HasWeightedPenalty();
        penalties.push_back(weigh ? nullptr : constraint.penalty());
        terms += constraint.UnweightedPenalty()->size();
        weighed += weigh;
        plans.push_back(nullptr);
      } else {
        const PenaltyPlan& plan = constraint.PlanPenalty();
        if (failure) continue;
        penalties.emplace_back();
        plans.push_back(&plan);
        terms += EstimatedTerms(constraint);
        ++built;
      }
      positions.push_back(k);
    }
    if (failure) break;
    // The missing ones built side by side, weighted as `penalty` weights them.
    const std::size_t made = built + weighed;
    const std::size_t helpers = ParallelHelpers(made, kOperationsPerTerm * terms / std::max<std::size_t>(made, 1));
    ParallelFor(positions.size(), 1, helpers, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        if (penalties[i]) continue;
        const Constraint& constraint = *constraints[positions[i]];
        if (!plans[i]) {
          penalties[i] = std::make_shared<const Poly>(constraint.weight() * *constraint.UnweightedPenalty());
          continue;
        }
        Poly unweighted = constraint.BuildPenalty(*plans[i]);
        const double weight = constraint.weight();
        penalties[i] = std::make_shared<const Poly>(weight == 1.0 ? std::move(unweighted) : weight * unweighted);
      }
    });
    try {
      consume(positions, penalties);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void FillPenalties(std::span<const std::shared_ptr<Constraint>> constraints) {
  FillPenalties(constraints, [](const Constraint&) { return true; });
}

}  // namespace libzor
