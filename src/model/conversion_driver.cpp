#include "model/conversion_driver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <stdexcept>

#include "constraint/penalty_fill.hpp"
#include "model/encoding.hpp"
#include "constraint/linear_square.hpp"
#include "model/intermediate_assembly.hpp"
#include "model/quadratization.hpp"
#include "model/substitution.hpp"
#include "module/channels.hpp"
#include "module/memory_release.hpp"
#include "module/parallel_for.hpp"

namespace libzor {
namespace {

constexpr std::string_view kConversionPage = "https://docs.tarnwell.example/docs/kestrum/v1/conversion.html";

[[noreturn]] void ThrowConversionFailure(std::string_view reason) {
  throw std::invalid_argument(fmt::format(
      "Model conversion failed: {}. For details of model conversion, please see {}", reason, kConversionPage));
}

int32_t Limit(const TypeDegreeLimits& limits, std::size_t type) { return static_cast<int32_t>(limits[type]); }

void Merge(DegreeAssessment& plan, const DegreeAssessment& other) {
  plan.encode_integers |= other.encode_integers;
  plan.encode_reals |= other.encode_reals;
  plan.quadratize |= other.quadratize;
  plan.binary_cost = std::max(plan.binary_cost, other.binary_cost);
  plan.ising_cost = std::max(plan.ising_cost, other.ising_cost);
}

// A left side whose penalty square may be deferred: linear over Binary variables, and large enough that
// its square is worth not holding.
constexpr std::size_t kDeferredMinTerms = 64;

// Every term but the constant one Binary variable, as the left side's degrees by type show: no table
// look-up per id, which misses the cache once the table is large.
bool HoldsBinaryAlone(const TypeDegrees& degrees) {
  return degrees[kBinary] <= 1 && degrees[kIsing] == 0 && degrees[kInteger] == 0 && degrees[kReal] == 0;
}

bool IsLinearOverBinary(const Poly& left, const TypeDegrees& degrees) {
  return left.size() >= kDeferredMinTerms && left.allocator() && HoldsBinaryAlone(degrees);
}

// Below this a product's quadratic terms may fall within the tolerance; above the other, a
// coefficient may overflow. Penalties outside are built, for the steps to see what they hold.
constexpr double kPlannedMinCoefficient = 1e-3;
constexpr double kPlannedMaxCoefficient = 1e100;

bool WithinPlanned(double x) { return std::abs(x) <= kPlannedMaxCoefficient; }  // false for NaN

// A linear left side of two or more Binary variables whose product with itself leaves a quadratic term
// for every pair and overflows nowhere.
bool LeavesEveryPair(const Poly& left, const TypeDegrees& degrees) {
  if (!left.allocator() || !HoldsBinaryAlone(degrees)) return false;
  std::size_t variables = 0;
  for (const auto& [key, c] : left.terms()) {
    if (!WithinPlanned(c)) return false;
    if (key.empty()) continue;
    if (std::abs(c) < kPlannedMinCoefficient) return false;
    ++variables;
  }
  return variables >= 2;
}

// The degrees of a plan's product (l - a)(l - b) / 2 or square (l - a)^2 over a left side that leaves
// every pair, sure without building it; empty for any other plan.
std::optional<TypeDegrees> DegreesOfPlanned(const PenaltyPlan& plan) {
  const bool product = plan.form == PenaltyPlan::Form::kProduct;
  if ((!product && plan.form != PenaltyPlan::Form::kSquare) || !WithinPlanned(plan.a) ||
      (product && !WithinPlanned(plan.b()))) {
    return std::nullopt;
  }
  TypeDegrees degrees{};
  degrees[kBinary] = 2;
  return degrees;
}

}  // namespace

void ConversionState::MaterializeDeferred(std::span<const std::shared_ptr<Constraint>> constraints) {
  std::vector<std::size_t> at;
  std::size_t terms = 0;
  for (std::size_t k = 0; k < constraints.size(); ++k) {
    if (const DeferredPenalty* d = DeferredAt(2 * k + 1)) {
      terms += d->square.EstimatedTerms();
    } else if (IsPlanned(k)) {
      terms += EstimatedTerms(*constraints[k]);
    } else {
      continue;
    }
    at.push_back(k);
  }
  ParallelFor(at.size(), 1, ParallelHelpers(at.size(), terms / std::max<std::size_t>(at.size(), 1)),
              [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t k = at[i];
      const DeferredPenalty* d = DeferredAt(2 * k + 1);
      const PenaltyPlan& plan = d ? d->plan : *built_plans[k];
      Poly penalty = constraints[k]->BuildPenalty(plan);
      ReleaseIndex(penalty);
      polys[2 * k + 1].emplace(std::move(penalty));
    }
  });
  deferred.clear();
  planned.clear();
}

void FoldUpperTriangle(Matrix& matrix) {
  const uint64_t n = matrix.size();
  double* q = matrix.quadratic.data();
  for (uint64_t c = 0; c < n; ++c) {
    for (uint64_t i = c + 1; i < n; ++i) {
      q[c * n + i] += q[i * n + c];
      q[i * n + c] = 0.0;
    }
  }
}

std::optional<DegreeAssessment> AssessDegrees(const TypeDegrees& d, const TypeDegreeLimits& accepted,
                                              QuadratizationMethod method, PolyRole role) {
  DegreeAssessment result;
  result.encode_integers = d[kInteger] > Limit(accepted, kInteger);
  result.encode_reals = d[kReal] > Limit(accepted, kReal);
  // The Binary degree once the encodings have replaced those variables by linear forms.
  int32_t b = d[kBinary];
  if (result.encode_reals) b = std::max<int32_t>(b, d[kReal]);
  if (result.encode_integers) b = std::max<int32_t>(b, d[kInteger]);
  const int32_t m = std::max<int32_t>(d[kIsing], b);
  const int32_t a = std::max(Limit(accepted, kBinary), Limit(accepted, kIsing));
  int32_t binary_after = b;
  int32_t ising_after = d[kIsing];
  if (m > a) {
    result.quadratize = true;
    if (a <= 1) return std::nullopt;
    if (method == QuadratizationMethod::Substitute) {
      binary_after = a;
      ising_after = 0;
    } else if (role == PolyRole::LeftSide) {
      return std::nullopt;  // IshikawaKZFD does not reduce left sides
    } else if (b > 0) {
      binary_after = 2;
      ising_after = 0;
    } else {
      binary_after = 0;
      ising_after = 2;
    }
  }
  const int32_t highest = std::max(binary_after, ising_after);
  result.binary_cost = highest > Limit(accepted, kBinary) ? 2 : (ising_after > 0 ? 1 : 0);
  result.ising_cost = highest > Limit(accepted, kIsing) ? 2 : (binary_after > 0 ? 1 : 0);
  return result;
}

ConversionState PlanConversion(const Model& model, const TypeDegreeLimits& objective_degrees,
                               const TypeDegreeLimits& equality_degrees, const TypeDegreeLimits& inequality_degrees,
                               const ConversionOptions& options) {
  const QuadratizationMethod method = options.quadratization_method;
  ConversionState state;
  const Poly* objective_poly = model.objective_poly();
  if (const Matrix* matrix = model.objective_matrix()) {
    state.objective.emplace<1>(*matrix);
    state.objective_degrees = ComputeTypeDegrees(*matrix);
  } else {
    const Poly* poly = objective_poly;
    state.objective.emplace<0>(poly);
    // Marks for the ids when the table is small beside the model, as CompactVariables keeps them.
    std::size_t model_size = poly->size();
    state.input_allocator = model.FindAllocator(model_size);
    if (const std::shared_ptr<VariableAllocator>& allocator = *state.input_allocator) {
      if (allocator->size() <= 4 * model_size + 1024) {
        state.scan.allocator = allocator.get();
        state.scan.used.assign(allocator->size(), 1);
        state.scan.types.resize(allocator->size());
        for (uint32_t id = 0; id < allocator->size(); ++id) {
          state.scan.types[id] = static_cast<uint8_t>(allocator->variables.type(id));
        }
      }
    }
  }
  // The objective's pieces are read as the pool generates the penalties, each generation taking its
  // share, so that reading and generating overlap; the pieces left are read after.
  const Poly* one[] = {objective_poly};
  PieceScan objective_scan(one, &state.scan);

  const std::size_t m = model.constraints.size();
  state.polys.reserve(2 * m);
  state.poly_degrees.reserve(2 * m);
  state.native.reserve(m);
  state.weights.reserve(m);
  auto push_empty = [&state] {
    state.polys.emplace_back();
    state.poly_degrees.push_back(TypeDegrees{});
  };
  // The rows are read on the pool; the passes after read these bytes in place of the constraints.
  // Rows that ask for nothing (always satisfied, or infeasible), and the left sides and held
  // penalties of the others, whose degrees are then found in one pass on the pool.
  std::vector<char> skipped(m, 0);
  std::vector<const Poly*> known(2 * m, nullptr);
  std::vector<TypeDegrees> known_degrees(2 * m);
  ForEachRow(m, [&](std::size_t k) {
    const Constraint& constraint = *model.constraints[k];
    if (constraint.IsAlwaysSatisfied() || constraint.IsInfeasible()) {
      skipped[k] = 1;
      return;
    }
    known[2 * k] = &constraint.conditional().left;
    if (const Poly* penalty = constraint.HeldPenalty()) known[2 * k + 1] = penalty;
  });
  // Room for an entry for each and, after them, the objective's: that one entry alone would otherwise
  // move a full list into one twice its size, the two held at once (the room never written is never paged).
  state.scan.entries.reserve(state.scan.entries.size() + known.size() + 1);
  ComputeTypeDegrees(known, known_degrees, &state.scan);
  // The penalties the loop below asks for: those of constraints whose left side the solver does not take.
  // A square over a linear Binary left side is deferred instead: the steps learn what they need of it
  // from its square, and the intermediate model's constraint builds it when asked.
  std::vector<const Constraint*> wanted;
  std::vector<std::size_t> wanted_at;
  // Where a penalty planned in the loop may go besides being built: a square deferred, or (a small left
  // side that leaves every pair) left to its plan; the oracle that holds every penalty built leaves none.
  // kNative: a left side the solver takes as it is; kWanted: a penalty built here; kOther: none to build
  // (no row, or a penalty held).
  enum Route : char { kOther, kNative, kWanted, kDeferrable, kPlannable };
  std::vector<Route> route(m, kOther);
  ForEachRow(m, [&](std::size_t k) {
    if (skipped[k]) return;
    const Conditional& condition = model.constraints[k]->conditional();
    const bool equality = condition.op == ConditionalOperator::EQ;
    if (AssessDegrees(known_degrees[2 * k], equality ? equality_degrees : inequality_degrees, method,
                      PolyRole::LeftSide)) {
      route[k] = kNative;
      return;
    }
    if (known[2 * k + 1]) return;
    if (objective_poly && IsLinearOverBinary(condition.left, known_degrees[2 * k])) {
      route[k] = kDeferrable;
    } else if (objective_poly && !options.hold_built_penalties &&
               LeavesEveryPair(condition.left, known_degrees[2 * k])) {
      route[k] = kPlannable;
    } else {
      route[k] = kWanted;
    }
  });
  for (std::size_t k = 0; k < m; ++k) {
    if (route[k] != kWanted) continue;
    wanted.push_back(model.constraints[k].get());
    wanted_at.push_back(k);
  }
  state.deferred.resize(m);
  state.planned.assign(m, 0);
  std::vector<std::size_t> deferred_list;
  // A penalty generated for the conversion alone belongs to it, not to its constraint's cache: it is
  // dropped once rewritten. The pool makes those it can make without side effects, each measured by the
  // worker that made it, while its terms are in that worker's cache; the loop below makes the others in
  // list order.
  // By position in `wanted`.
  std::vector<std::optional<Poly>> owned(wanted.size());
  std::vector<TypeDegrees> owned_degrees(wanted.size());
  state.built_plans.resize(m);
  auto keep_owned = [&](std::size_t i, Poly&& penalty, const PenaltyPlan& penalty_plan) {
    owned_degrees[i] = ComputeTypeDegrees(penalty);
    ReleaseIndex(penalty);
    owned[i] = std::move(penalty);
    state.built_plans[wanted_at[i]] = penalty_plan;
  };
  // A penalty made here takes the place of constraint k's.
  auto place = [&](std::size_t k, Poly&& penalty) {
    state.poly_degrees[2 * k + 1] = ComputeTypeDegrees(penalty);
    ReleaseIndex(penalty);
    state.polys[2 * k + 1].emplace(std::move(penalty));
  };
  GeneratePenalties(wanted, [&, share = (objective_scan.pieces() + m - 1) / std::max<std::size_t>(m, 1)](
                                std::size_t i, Poly&& penalty, const PenaltyPlan& penalty_plan) {
    keep_owned(i, std::move(penalty), penalty_plan);
    objective_scan.RunSome(share);
  });
  objective_scan.Finish(std::span<TypeDegrees>(&state.objective_degrees, 1));
  if (objective_poly && objective_poly->size() != 0) state.scan.entries.push_back(objective_scan.EntryOf(0));
  std::optional<DegreeAssessment> plan =
      AssessDegrees(state.objective_degrees, objective_degrees, method, PolyRole::Objective);
  if (!plan) ThrowConversionFailure("degree reduction to less than quadratic is not supported");

  auto push_borrowed = [&](const Poly* poly, std::size_t at) {
    state.polys.emplace_back(poly);
    state.poly_degrees.push_back(known_degrees[at]);
  };
  // A penalty assessment fails only where the objective takes less than quadratic terms; elsewhere the
  // penalties the loop plans are built after it, side by side.
  const bool assessed_later = std::max(Limit(objective_degrees, kBinary), Limit(objective_degrees, kIsing)) >= 2;
  std::vector<std::size_t> later;
  auto assess_penalty = [&](std::size_t k) {
    PolyRef& ref = state.polys[2 * k + 1];
    if (!state.deferred[k] && !state.IsPlanned(k) && Deref(ref).IsConstant()) {
      ref.emplace(Poly());
      state.poly_degrees[2 * k + 1] = TypeDegrees{};
      return;
    }
    const std::optional<DegreeAssessment> assessed =
        AssessDegrees(state.poly_degrees[2 * k + 1], objective_degrees, method, PolyRole::Penalty);
    if (!assessed) ThrowConversionFailure("degree reduction to less than quadratic is not supported");
    Merge(*plan, *assessed);
  };
  // The plans the loop below makes, made side by side first where they can be without a warning, a slack
  // variable or an error (any of those is left to the loop, in list order): the loop keeps them in order.
  // They wait in the slots of the plans built here, which no row planned by the loop has yet.
  const auto planned_here = [&](std::size_t k) { return route[k] == kPlannable || route[k] == kDeferrable; };
  if (ParallelHelpers(m, kRowOperations) != 0) {
    ForEachRow(m, [&](std::size_t k) {
      if (!planned_here(k)) return;
      const Constraint& constraint = *model.constraints[k];
      if (constraint.HasPenaltyPlan()) return;
      try {
        const SideEffectFreeScope quiet;
        state.built_plans[k] = constraint.PeekPenaltyPlan();
      } catch (...) {
      }
    });
  }
  std::size_t next_wanted = 0;  // the first entry of `wanted_at` from k on
  for (std::size_t k = 0; k < m; ++k) {
    while (next_wanted < wanted_at.size() && wanted_at[next_wanted] < k) ++next_wanted;
    const std::shared_ptr<Constraint>& constraint = model.constraints[k];
    state.weights.push_back(constraint->weight());
    if (skipped[k]) {
      push_empty();
      push_empty();
      state.native.emplace_back();
      continue;
    }
    const Conditional& condition = constraint->conditional();
    push_borrowed(&condition.left, 2 * k);
    if (route[k] == kNative) {
      const bool equality = condition.op == ConditionalOperator::EQ;
      Merge(*plan, *AssessDegrees(known_degrees[2 * k], equality ? equality_degrees : inequality_degrees, method,
                                  PolyRole::LeftSide));
      state.native.emplace_back(equality);
      push_empty();
      continue;
    }
    state.native.emplace_back();
    if (const Poly* held = known[2 * k + 1]) {
      // The constraint shares its penalty, and the model keeps the constraint for the call.
      push_borrowed(held, 2 * k + 1);
    } else if (next_wanted < wanted_at.size() && wanted_at[next_wanted] == k && owned[next_wanted]) {
      state.polys.emplace_back(std::move(*owned[next_wanted]));
      state.poly_degrees.push_back(owned_degrees[next_wanted]);
      owned[next_wanted].reset();
    } else {
      // Planned here, in list order, as its slack variable and warnings go.
      const PenaltyPlan& penalty_plan =
          constraint->PlanPenalty(planned_here(k) ? std::exchange(state.built_plans[k], PlanSlot()) : PlanSlot());
      push_empty();
      if (route[k] == kPlannable && assessed_later) {
        if (std::optional<TypeDegrees> degrees = DegreesOfPlanned(penalty_plan)) {
          state.built_plans[k] = penalty_plan;
          state.planned[k] = 1;
          state.poly_degrees[2 * k + 1] = *degrees;
          assess_penalty(k);
          continue;
        }
      } else if (route[k] == kDeferrable && assessed_later) {
        if (std::optional<LinearSquare> square = SquareOfPlan(*constraint, penalty_plan)) {
          state.deferred[k] = std::make_unique<DeferredPenalty>(
              DeferredPenalty{constraint.get(), penalty_plan, std::move(*square), std::nullopt, false, true, nullptr});
          deferred_list.push_back(k);
          continue;
        }
      }
      state.built_plans[k] = penalty_plan;
      if (assessed_later) {
        later.push_back(k);
        continue;
      }
      place(k, constraint->BuildPenalty(penalty_plan));
    }
    assess_penalty(k);
  }
  const std::size_t later_helpers = ParallelHelpers(later.size(), 1 << 16);
  ParallelFor(later.size(), 1, later_helpers, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t k = later[i];
      const Constraint& constraint = *model.constraints[k];
      place(k, constraint.BuildPenalty(constraint.PlanPenalty()));
    }
  });
  for (std::size_t k : later) assess_penalty(k);
  // The deferred penalties' degrees from their squares, side by side; a square whose sums would erase a
  // term is built after all, as the loop builds it.
  std::vector<LinearSquare::Scan> scans(deferred_list.size());
  std::vector<std::optional<Poly>> built(deferred_list.size());
  std::size_t deferred_terms = 0;
  for (std::size_t k : deferred_list) deferred_terms += state.deferred[k]->square.EstimatedTerms();
  ParallelFor(deferred_list.size(), 1,
              ParallelHelpers(deferred_list.size(), deferred_terms / std::max<std::size_t>(deferred_list.size(), 1)),
              [&](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i) {
                  const DeferredPenalty& deferred = *state.deferred[deferred_list[i]];
                  if (!deferred.square.Inspect(scans[i])) {
                    Poly penalty = deferred.source->BuildPenalty(deferred.plan);
                    ReleaseIndex(penalty);
                    built[i] = std::move(penalty);
                  }
                }
              });
  for (std::size_t i = 0; i < deferred_list.size(); ++i) {
    const std::size_t k = deferred_list[i];
    if (built[i]) {
      state.deferred[k].reset();
      state.poly_degrees[2 * k + 1] = ComputeTypeDegrees(*built[i]);
      state.polys[2 * k + 1].emplace(std::move(*built[i]));
    } else if (scans[i].constant) {
      state.deferred[k].reset();
    } else {
      state.poly_degrees[2 * k + 1] = scans[i].degrees;
    }
    assess_penalty(k);
  }
  state.scan.Settle();

  // Substitution between Binary and Ising: when both types are possible, Binary is chosen.
  int32_t binary_cost = plan->binary_cost;
  int32_t ising_cost = plan->ising_cost;
  if (plan->quadratize && method == QuadratizationMethod::Substitute) {
    // Its output is entirely Binary.
    if (Limit(objective_degrees, kBinary) < 2) binary_cost = 2;
    if (Limit(objective_degrees, kIsing) < 2) {
      ising_cost = 2;
    } else if (ising_cost == 0) {
      ising_cost = 1;
    }
  }
  state.encode_integers = plan->encode_integers;
  state.encode_reals = plan->encode_reals;
  state.quadratize = plan->quadratize;
  if (!(binary_cost == 2 && ising_cost == 2) && binary_cost != 0 && ising_cost != 0) {
    state.ising_to_binary = binary_cost == 1;
    state.binary_to_ising = binary_cost == 2;
  }
  // Only the encodings know how to rewrite a deferred penalty, and none a planned one: the other steps
  // take their terms.
  if (state.quadratize || state.ising_to_binary || state.binary_to_ising) state.MaterializeDeferred(model.constraints);
  return state;
}

std::pair<Model, IntermediateMapping> Model::to_intermediate_model(const TypeDegreeLimits& objective_degrees,
                                                                   const TypeDegreeLimits& equality_degrees,
                                                                   const TypeDegreeLimits& inequality_degrees,
                                                                   ConstraintPredicate predicate,
                                                                   ConversionOptions options) {
  if (Matrix* matrix = objective_matrix()) FoldUpperTriangle(*matrix);
  ConversionState state = PlanConversion(*this, objective_degrees, equality_degrees, inequality_degrees, options);
  if (options.hold_built_penalties) state.built_plans.clear();  // none is made again from its record
  std::shared_ptr<VariableAllocator> allocator = state.input_allocator ? *state.input_allocator : FindAllocator();
  const uint32_t input_count = allocator ? allocator->size() : 0;

  if (state.encode_integers) state.EncodeIntegers(allocator, options.integer_encoding_method);
  if (state.encode_reals) state.EncodeReals(allocator, options.real_encoding_method);
  if (state.quadratize) {
    auto highest = [](const TypeDegreeLimits& limits) {
      return std::max(Limit(limits, kBinary), Limit(limits, kIsing));
    };
    switch (options.quadratization_method) {
      case QuadratizationMethod::Substitute: {
        state.SubstituteIsingToBinary(allocator);
        const bool native_equalities = Limit(equality_degrees, kBinary) > 1 || Limit(equality_degrees, kIsing) > 1;
        std::vector<Constraint> pairs =
            QuadratizeSubstitute(state, allocator, highest(objective_degrees), highest(equality_degrees),
                                 highest(inequality_degrees), options.substitution_multiplier, native_equalities);
        state.AppendConstraints(std::move(pairs));
        break;
      }
      case QuadratizationMethod::IshikawaKZFD:
        state.SubstituteIsingInMixed(allocator);
        QuadratizeIshikawaKZFD(state);
        break;
      default: throw std::invalid_argument("unreachable");
    }
  }
  if (state.binary_to_ising) state.SubstituteBinaryToIsing(allocator);
  if (state.ising_to_binary) state.SubstituteIsingToBinary(allocator);

  state.CompactVariables(allocator, input_count);
  auto [model, map] = BuildIntermediateModel(state, constraints, predicate);
  // The working record goes now, at once: what it held counts as freed in bulk.
  const std::size_t working = state.WorkingBytes();
  { const ConversionState done = std::move(state); }
  NoteBulkFree(working);
  IntermediateMapping mapping;
  mapping.allocator = std::move(allocator);
  mapping.mapping = std::move(map);
  return {std::move(model), std::move(mapping)};
}

}  // namespace libzor
