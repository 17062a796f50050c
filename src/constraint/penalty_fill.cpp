#include "constraint/penalty_fill.hpp"

#include <boost/unordered/unordered_flat_set.hpp>

#include <algorithm>
#include <deque>
#include <exception>
#include <future>
#include <optional>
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

}  // namespace

namespace {

// The square of a left-hand side of n terms has about (n + 1)^2 / 2.
std::size_t SquareTerms(const Constraint& constraint) {
  const std::size_t k = constraint.conditional().left.size() + 1;
  return k * k / 2;
}

// `penalty` weighted in place.
Poly Weighted(Poly&& penalty, double weight) {
  if (weight != 1.0) penalty *= weight;
  return std::move(penalty);
}

}  // namespace

std::size_t EstimatedTerms(const Constraint& constraint) {
  if (const PenaltySource* source = constraint.penalty_source()) return source->EstimatedTerms();
  return SquareTerms(constraint);
}

std::size_t PenaltyTerms(const Constraint& constraint) {
  const Poly* held = constraint.HeldPenalty();
  return held ? held->size() : EstimatedTerms(constraint);
}

std::size_t EstimatedTerms(const PenaltyRow& row) {
  return row.plan ? SquareTerms(*row.constraint) : EstimatedTerms(*row.constraint);
}

std::size_t PenaltyTerms(const PenaltyRow& row) {
  return row.plan ? EstimatedTerms(row) : PenaltyTerms(*row.constraint);
}

const PenaltyPlan& PlanOf(const PenaltyRow& row) { return row.plan ? *row.plan : row.constraint->PlanPenalty(); }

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
                    const std::function<void(std::size_t, Poly&&, const PenaltyPlan&)>& keep) {
  if (pending.empty()) return;
  const std::size_t helpers = ParallelHelpers(pending.size(), kOperationsPerTerm * terms / pending.size());
  if (helpers == 0) return;
  const std::size_t chunk = std::max<std::size_t>(1, pending.size() / (8 * (helpers + 1)));
  ParallelFor(pending.size(), chunk, helpers, [&](std::size_t begin, std::size_t end) {
    SideEffectFreeScope scope;
    for (std::size_t i = begin; i < end; ++i) {
      Poly penalty;
      PenaltyPlan plan;
      try {
        plan = pending[i]->PeekPenaltyPlan();
        penalty = pending[i]->BuildPenalty(plan);
      } catch (...) {
        continue;
      }
      keep(i, std::move(penalty), plan);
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
  GenerateOnPool(pending, terms, [&](std::size_t i, Poly&& penalty, const PenaltyPlan&) {
    generated[i] = std::make_shared<const Poly>(std::move(penalty));
    if (visit) visit(positions[i], *generated[i]);
  });
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (generated[i] && !pending[i]->HasPenalty()) pending[i]->core_->rare_fields().penalty = std::move(generated[i]);
  }
}

void GeneratePenalties(std::span<const Constraint* const> constraints,
                       const std::function<void(std::size_t, Poly&&, const PenaltyPlan&)>& keep) {
  if (!PenaltyPoolUsable(constraints.size())) return;
  std::size_t terms = 0;
  for (const Constraint* constraint : constraints) terms += EstimatedTerms(*constraint);
  GenerateOnPool(constraints, terms, keep);
}

Poly WeightedPenalty(const Constraint& constraint, const PenaltyPlan& plan, TermVector&& room) {
  return Weighted(constraint.BuildPenalty(plan, std::move(room)), constraint.weight());
}

namespace {

// The row's weighted penalty on no table, for a sum that adopts the table itself.
Poly WeightedPenaltyTerms(const PenaltyRow& row, const PenaltyPlan& plan, TermVector&& room) {
  return Weighted(row.constraint->BuildPenaltyTerms(plan, std::move(room)), WeightOf(row));
}

}  // namespace

Poly WeightedPenalty(const PenaltyRow& row, const PenaltyPlan& plan, TermVector&& room) {
  if (!row.plan) return WeightedPenalty(*row.constraint, plan, std::move(room));
  // Built over the constraint's terms, whose ids the row's table gives the same variables.
  Poly penalty = WeightedPenaltyTerms(row, plan, std::move(room));
  penalty.set_allocator(*row.table);
  return penalty;
}

namespace {

// A missing penalty larger than this, about, is built as a task of its own while the rounds before it
// are consumed: the consumer adds one round while the pool builds the next ones.
constexpr std::size_t kPipelinedTerms = std::size_t{1} << 16;
// At most this many penalties are built ahead of the round being consumed: one build keeps pace with
// the consumer's additions, and a second one only competes with it for memory bandwidth.
constexpr std::size_t kMostAhead = 1;
// Small penalties are built a round ahead, side by side, while the round before is consumed, where that
// round holds at most this many terms (about): more would hold large rounds twice.
constexpr std::size_t kMostOverlappedTerms = std::size_t{1} << 18;

// One round of StreamPenalties: the positions, the penalties (null until built), the stored ones given
// (held for the round), the ones this round makes (their storage recycled once consumed), their plans (null
// for one stored in the constraint, which is only weighted), and the builds still running.
struct PenaltyRoundState {
  std::vector<std::size_t> positions;
  std::vector<const Poly*> penalties;
  std::vector<std::shared_ptr<const Poly>> stored;
  std::vector<Poly> made_here;  // plain values, so that a penalty costs no block of its own
  std::vector<uint32_t> slots;  // per entry: its place in `made_here`, for one the round makes
  std::vector<const PenaltyPlan*> plans;
  std::vector<std::future<void>> builds;
  std::optional<ParallelRun> run;  // the small penalties' builds, side by side
  std::vector<uint8_t> left;  // per entry: left to the consumer
  std::vector<uint32_t> estimates;  // per entry: the terms of a penalty to make, about
  // Small penalties made side by side are written one after another into a block per chunk of entries,
  // each then read in place: a heap block of its own would cost the pool's threads an allocation per
  // penalty, which this thread would then free into their heaps, where it stays.
  std::size_t chunk = 1;
  std::vector<TermVector> blocks;
  std::vector<std::pair<uint32_t, uint32_t>> spans;  // per entry written to a block: its place and size there
  std::size_t terms = 0;
};

// A penalty of about this many terms at most is written into its chunk's block.
constexpr std::size_t kBlockTerms = 64;

// The missing penalty i of a round, weighted as `penalty` weights it; `room` a buffer it may write into.
// A penalty built here is on no table (the round's consumer adopts the rows' table): many built side by
// side take no hold on it.
void MakePenalty(const PenaltyRow& row, const PenaltyPlan* plan, const Poly*& slot, Poly& own,
                 TermVector&& room = TermVector()) {
  own = plan ? WeightedPenaltyTerms(row, *plan, std::move(room))
             : row.constraint->weight() * *row.constraint->UnweightedPenalty();
  slot = &own;
}

// Waits for every build of the round; the first error, if any, after all have ended.
void FinishBuilds(PenaltyRoundState& round) {
  std::exception_ptr error;
  if (round.run) {
    try {
      round.run->Join();
    } catch (...) {
      error = std::current_exception();
    }
    round.run.reset();
  }
  for (std::future<void>& build : round.builds) {
    try {
      build.get();
    } catch (...) {
      if (!error) error = std::current_exception();
    }
  }
  round.builds.clear();
  if (error) std::rethrow_exception(error);
}

}  // namespace

void StreamPenalties(const PenaltyRows& rows, const std::function<std::size_t()>& round_terms,
                     const PenaltyRound& consume, const PenaltyLeft& left) {
  const std::size_t m = rows.size();
  const bool on_worker = ThreadPool::IsWorkerThread();
  const std::size_t threads = on_worker ? 1 : std::max<uint32_t>(1, GlobalThreadPool.get_thread_count());
  std::exception_ptr failure;
  // The terms of the penalties from each position on, about: a short tail joins the round before it
  // instead of making a round of its own. Each row's own read on the pool (the constraints lie apart in
  // memory, a cache miss each), then summed from the end.
  std::vector<std::size_t> rest(m + 1, 0);
  std::vector<char> held(m, 0);
  ForEachRow(m, [&](std::size_t k) {
    const PenaltyRow row = rows(k);
    held[k] = HoldsPenalty(row);
    rest[k] = PenaltyTerms(row);
  });
  std::size_t missing = 0, missing_terms = 0;
  for (std::size_t k = m; k-- > 0;) {
    if (!held[k]) ++missing, missing_terms += rest[k];
    rest[k] += rest[k + 1];
  }
  // Large missing penalties are built as tasks, a few ahead of the round being consumed; the others a
  // round at a time, side by side.
  const bool pipelined = threads >= 2 && missing != 0 && missing_terms / missing >= kPipelinedTerms;
  // Small ones a round at a time, built while the round before is consumed.
  const bool overlapped = threads >= 2 && !pipelined;
  const std::size_t ahead_terms = std::min(threads - 1, kMostAhead) * (missing_terms / std::max<std::size_t>(missing, 1));
  std::deque<PenaltyRoundState> ahead;
  std::vector<TermVector> spare;
  // The terms of the rounds formed behind the one consumed next.
  auto behind_front = [&] {
    std::size_t terms = 0;
    for (std::size_t r = 1; r < ahead.size(); ++r) terms += ahead[r].terms;
    return terms;
  };
  std::size_t k = 0;

  // Forms the next round: constraints taken in order, the missing penalties planned as they come.
  auto form = [&](PenaltyRoundState& round) {
    const std::size_t wanted = failure ? SIZE_MAX : round_terms();
    std::size_t built = 0, weighed = 0, made = 0;
    const std::size_t round_start = k;
    for (; k < m && (round.terms < wanted || (!pipelined && built + weighed < threads) ||
                     rest[round_start] <= wanted + wanted / 2);
         ++k) {
      const PenaltyRow row = rows(k);
      const Constraint& constraint = *row.constraint;
      if (HoldsPenalty(row)) {
        if (failure) continue;
        // A weighted copy not cached yet is made for the round alone, as a missing penalty is: kept in
        // the constraint, it would stay beside the unweighted one after the sum.
        const bool weigh = constraint.weight() != 1.0 && !constraint.HasWeightedPenalty();
        if (!weigh) round.stored.push_back(constraint.penalty());
        round.penalties.push_back(weigh ? nullptr : round.stored.back().get());
        round.slots.push_back(static_cast<uint32_t>(weigh ? made++ : 0));
        round.left.push_back(0);
        round.estimates.push_back(0);
        round.terms += constraint.UnweightedPenalty()->size();
        weighed += weigh;
        round.plans.push_back(nullptr);
      } else {
        const PenaltyPlan& plan = PlanOf(row);
        if (failure) continue;
        const bool left_here = left && left(row, plan);
        round.penalties.emplace_back();
        round.slots.push_back(static_cast<uint32_t>(left_here ? 0 : made++));
        round.left.push_back(left_here);
        round.plans.push_back(&plan);
        const std::size_t estimate = EstimatedTerms(row);
        round.estimates.push_back(static_cast<uint32_t>(std::min<std::size_t>(estimate, UINT32_MAX)));
        round.terms += estimate;
        ++built;
      }
      round.positions.push_back(k);
    }
    round.made_here.resize(made);
  };
  // Builds the round's missing penalties: as tasks, or at once side by side.
  auto launch = [&](PenaltyRoundState& round) {
    if (pipelined) {
      for (std::size_t i = 0; i < round.positions.size(); ++i) {
        if (round.penalties[i] || round.left[i]) continue;
        const PenaltyRow row = rows(round.positions[i]);
        const PenaltyPlan* plan = round.plans[i];
        const Poly** slot = &round.penalties[i];
        Poly* own = &round.made_here[round.slots[i]];
        auto room = std::make_shared<TermVector>();
        if (!spare.empty()) {
          *room = std::move(spare.back());
          spare.pop_back();
        }
        round.builds.push_back(GlobalThreadPool.submit_task(
            [row, plan, slot, own, room] { MakePenalty(row, plan, *slot, *own, std::move(*room)); }));
      }
      return;
    }
    const std::size_t made = round.made_here.size();
    const std::size_t count = round.positions.size();
    const std::size_t helpers = ParallelHelpers(made, kOperationsPerTerm * round.terms / std::max<std::size_t>(made, 1));
    auto small = [&round](std::size_t i) {
      return !round.penalties[i] && !round.left[i] && round.plans[i] && round.estimates[i] <= kBlockTerms &&
             Constraint::MayAppendPenaltyTerms(*round.plans[i]);
    };
    // Claimed a few at a time: a claim per tiny penalty would cost about what its build does.
    round.chunk = overlapped ? std::max<std::size_t>(1, count / (8 * (helpers + 1))) : std::max<std::size_t>(count, 1);
    // The blocks are this thread's, with room for the estimates (reused memory holds its pages, room unused
    // or not): a penalty that outgrows them grows its block.
    round.blocks.resize((count + round.chunk - 1) / round.chunk);
    round.spans.resize(count);
    for (std::size_t c = 0; c < round.blocks.size(); ++c) {
      std::size_t room = 0;
      for (std::size_t i = c * round.chunk; i < std::min(count, (c + 1) * round.chunk); ++i) {
        if (small(i)) room += round.estimates[i];
      }
      round.blocks[c].reserve(room);
    }
    auto build = [&rows, &round, small](std::size_t begin, std::size_t end) {
      // The chunks of [begin, end), each with its own block: a run is whole chunks, or all of them.
      for (std::size_t first = begin; first < end;) {
        const std::size_t c = first / round.chunk;
        const std::size_t last = std::min(end, (c + 1) * round.chunk);
        TermVector& block = round.blocks[c];
        for (std::size_t i = first; i < last; ++i) {
          if (round.penalties[i] || round.left[i]) continue;
          const PenaltyRow row = rows(round.positions[i]);
          const std::size_t at = block.size();
          if (small(i) && row.constraint->AppendPenaltyTerms(*round.plans[i], WeightOf(row), block)) {
            round.spans[i] = {static_cast<uint32_t>(at), static_cast<uint32_t>(block.size() - at)};
            continue;
          }
          MakePenalty(row, round.plans[i], round.penalties[i], round.made_here[round.slots[i]]);
        }
        // The block is whole: its penalties read it in place, which the round keeps until they are consumed.
        for (std::size_t i = first; i < last; ++i) {
          if (round.penalties[i] || round.left[i]) continue;
          Poly& own = round.made_here[round.slots[i]];
          own = Poly(Poly::AllocatorPtr(),
                     Poly::TermMap::Viewing(std::span<const Term>(block.data() + round.spans[i].first, round.spans[i].second),
                                            nullptr));
          round.penalties[i] = &own;
        }
        first = last;
      }
    };
    if (!overlapped || round.made_here.empty()) return ParallelFor(count, round.chunk, helpers, build);
    round.run.emplace(count, round.chunk, helpers, build);
  };
  // Every build still running ends before the rounds they write are dropped.
  auto drain = [&] {
    for (PenaltyRoundState& round : ahead) {
      try {
        FinishBuilds(round);
      } catch (...) {
      }
    }
    ahead.clear();
  };
  try {
    while (!failure && (k < m || !ahead.empty())) {
      // Rounds are formed and their builds started ahead while few penalties are in flight.
      while (k < m && (ahead.empty() || (pipelined && behind_front() < ahead_terms) ||
                       (overlapped && ahead.size() < 2 && !ahead.back().made_here.empty() &&
                        ahead.back().terms <= kMostOverlappedTerms))) {
        ahead.emplace_back();
        form(ahead.back());
        launch(ahead.back());
      }
      PenaltyRoundState& round = ahead.front();
      FinishBuilds(round);
      try {
        consume(round.positions, round.penalties);
      } catch (...) {
        failure = std::current_exception();
      }
      // The storage of penalties nothing else holds is written again by the builds to come: fresh
      // pages for every penalty would cost as much as writing them, and each worker's heap would keep its own.
      if (pipelined) {
        for (Poly& own : round.made_here) {
          if (own.empty() || spare.size() > kMostAhead + 1) continue;
          TermVector terms = own.mutable_terms().TakeValues();
          terms.clear();
          spare.push_back(std::move(terms));
        }
      }
      ahead.pop_front();
    }
  } catch (...) {
    drain();
    throw;
  }
  drain();
  if (failure) {
    // The constraints after the failed round are still planned, their warnings and slack variables made.
    while (k < m) {
      PenaltyRoundState round;
      form(round);
    }
    std::rethrow_exception(failure);
  }
}

void FillPenalties(std::span<const std::shared_ptr<Constraint>> constraints) {
  FillPenalties(constraints, [](const Constraint&) { return true; });
}

}  // namespace libzor
