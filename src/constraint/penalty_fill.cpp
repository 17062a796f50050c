#include "constraint/penalty_fill.hpp"

#include <boost/unordered/unordered_flat_set.hpp>

#include <algorithm>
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
  const std::size_t k = constraint.conditional().left.size() + 1;
  return k * k / 2;
}

}  // namespace

bool PenaltyPoolUsable(std::size_t count) {
  return count >= 2 && !ThreadPool::IsWorkerThread() && GlobalThreadPool.get_thread_count() >= 2;
}

void FillPenalties(std::span<const Constraint* const> constraints) { FillPenalties(constraints, nullptr); }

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
  if (pending.empty()) return;
  const std::size_t helpers = ParallelHelpers(pending.size(), kOperationsPerTerm * terms / pending.size());
  if (helpers == 0) return;

  // Each generation runs side-effect free: one that would warn, append a slack variable or throw is
  // dropped here and left to the caller's loop, which then generates it in its order as always.
  std::vector<std::shared_ptr<const Poly>> generated(pending.size());
  const std::size_t chunk = std::max<std::size_t>(1, pending.size() / (8 * (helpers + 1)));
  ParallelFor(pending.size(), chunk, helpers, [&](std::size_t begin, std::size_t end) {
    SideEffectFreeScope scope;
    for (std::size_t i = begin; i < end; ++i) {
      try {
        generated[i] = std::make_shared<const Poly>(pending[i]->GeneratePenalty());
      } catch (...) {
        continue;
      }
      if (visit) visit(positions[i], *generated[i]);
    }
  });
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (generated[i] && !pending[i]->core_->penalty) pending[i]->core_->penalty = std::move(generated[i]);
  }
}

void FillPenalties(std::span<const std::shared_ptr<Constraint>> constraints) {
  FillPenalties(constraints, [](const Constraint&) { return true; });
}

}  // namespace libzor
