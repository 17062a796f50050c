#include "model/model.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <span>
#include <stdexcept>

#include "constraint/linear_square.hpp"
#include "constraint/penalty_fill.hpp"
#include "core/term_sink.hpp"
#include "module/parallel_for.hpp"
#include "model/deferred_penalty.hpp"
#include "model/encoding.hpp"

namespace libzor {
namespace {

[[noreturn]] void ThrowMatrixObjective() {
  throw std::invalid_argument("Matrix-based models cannot handle polynomials");
}

// Marks every id of every term.
void MarkIds(const Poly& poly, std::vector<bool>& marks) {
  for (const auto& [key, c] : poly.terms()) {
    for (uint32_t id : key.ids()) {
      if (id < marks.size()) marks[id] = true;
    }
  }
}

}  // namespace

Model::Model() : objective(std::make_shared<Poly>()) {}
Model::Model(std::shared_ptr<Poly> objective) : objective(std::move(objective)) {}
Model::Model(std::shared_ptr<Matrix> objective) : objective(std::move(objective)) {}
Model::Model(Objective objective) : objective(std::move(objective)) {}
Model::Model(std::shared_ptr<Constraint> constraint)
    : objective(std::make_shared<Poly>()), constraints(ConstraintList{std::move(constraint)}) {}
Model::Model(ConstraintList constraints) : objective(std::make_shared<Poly>()), constraints(std::move(constraints)) {}
Model::Model(std::shared_ptr<Poly> objective, std::shared_ptr<Constraint> constraint)
    : objective(std::move(objective)), constraints(ConstraintList{std::move(constraint)}) {}
Model::Model(std::shared_ptr<Matrix> objective, std::shared_ptr<Constraint> constraint)
    : objective(std::move(objective)), constraints(ConstraintList{std::move(constraint)}) {}
Model::Model(Objective objective, std::shared_ptr<Constraint> constraint)
    : objective(std::move(objective)), constraints(ConstraintList{std::move(constraint)}) {}
Model::Model(std::shared_ptr<Poly> objective, ConstraintList constraints)
    : objective(std::move(objective)), constraints(std::move(constraints)) {}
Model::Model(std::shared_ptr<Matrix> objective, ConstraintList constraints)
    : objective(std::move(objective)), constraints(std::move(constraints)) {}
Model::Model(Objective objective, ConstraintList constraints)
    : objective(std::move(objective)), constraints(std::move(constraints)) {}

Poly* Model::objective_poly() const {
  const auto* poly = std::get_if<std::shared_ptr<Poly>>(&objective);
  return poly ? poly->get() : nullptr;
}

Matrix* Model::objective_matrix() const {
  const auto* matrix = std::get_if<std::shared_ptr<Matrix>>(&objective);
  return matrix ? matrix->get() : nullptr;
}

Model& Model::operator+=(const Poly& poly) {
  Poly* target = objective_poly();
  if (target == nullptr) ThrowMatrixObjective();
  *target += poly;
  return *this;
}

Model& Model::operator+=(std::shared_ptr<Constraint> constraint) {
  constraints.push_back(std::move(constraint));
  return *this;
}

Model& Model::operator+=(const ConstraintList& added) {
  // `added` may be this very list, or the rows this model carries, which go once the model's list changes.
  if (constraints.carried() && &added == &constraints.list()) {
    const ConstraintList rows = added;
    return *this += rows;
  }
  // Room first: `added` may be this very vector, which must not move while it is read.
  const std::size_t count = added.size();
  constraints.reserve(constraints.size() + count);
  for (std::size_t i = 0; i < count; ++i) constraints.push_back(added[i]);
  return *this;
}

Model& Model::operator-=(const Poly& poly) {
  Poly* target = objective_poly();
  if (target == nullptr) ThrowMatrixObjective();
  *target += -poly;
  return *this;
}

std::shared_ptr<VariableAllocator> Model::FindAllocator() const {
  std::size_t left_terms = 0;
  return FindAllocator(left_terms);
}

std::shared_ptr<VariableAllocator> Model::FindAllocator(std::size_t& left_terms) const {
  std::shared_ptr<VariableAllocator> allocator =
      std::visit([](const auto& object) { return object->allocator(); }, objective);
  // Each row read once, on the pool (the rows lie apart in memory, a miss each): per run of rows its
  // terms, its first left side with an allocator, and whether a later one has another.
  struct Run {
    std::size_t terms = 0;
    const Poly::AllocatorPtr* first = nullptr;
    bool mixed = false;
  };
  const std::vector<Run> runs = RowChunkParts<Run>(constraints.size(), [&](std::size_t begin, std::size_t end) {
    Run run;
    for (std::size_t k = begin; k < end; ++k) {
      run.terms += constraints.left_terms(k).size();
      const Poly::AllocatorPtr& table = constraints.left_table(k);
      if (!table) continue;
      if (!run.first) {
        run.first = &table;
      } else if (run.first->get() != table.get()) {
        run.mixed = true;
      }
    }
    return run;
  });
  for (const Run& run : runs) {
    left_terms += run.terms;
    if (run.mixed) ThrowDifferentAllocator();
    if (!run.first) continue;
    if (!allocator) {
      allocator = *run.first;
    } else if (allocator != *run.first) {
      ThrowDifferentAllocator();
    }
  }
  return allocator;
}

std::vector<const VariableRecord*> Model::get_variables(bool with_penalty) const {
  const std::shared_ptr<VariableAllocator> allocator = FindAllocator();
  if (!allocator) return {};
  // Penalties first: generating one may append slack variables to the table.
  std::vector<std::shared_ptr<const Poly>> penalties;
  if (with_penalty) {
    penalties.reserve(constraints.size());
    FillPenalties(constraints);
    for (const auto& constraint : constraints) penalties.push_back(constraint->penalty());
  }
  std::vector<bool> marks(allocator->variables.size(), false);
  if (const Matrix* matrix = objective_matrix()) {
    const uint64_t end = std::min<uint64_t>(matrix->first_id() + matrix->linear.size(), marks.size());
    for (uint64_t id = matrix->first_id(); id < end; ++id) marks[id] = true;
  } else {
    MarkIds(*objective_poly(), marks);
  }
  for (std::size_t k = 0; k < constraints.size(); ++k) MarkIds(constraints.left_terms(k), marks);
  for (const auto& penalty : penalties) MarkIds(*penalty, marks);
  std::vector<const VariableRecord*> records;
  for (std::size_t id = 0; id < marks.size(); ++id) {
    if (marks[id]) records.push_back(&allocator->variables[id]);
  }
  return records;
}

namespace {

// What a sum of a model's penalties will meet, about: their terms (a missing penalty counted as its
// generation estimates it), and the penalties still to plan, each of which may add a slack variable (one a
// source builds never does). One read of each constraint, on the pool: they lie apart in memory.
struct PenaltyEstimate {
  std::size_t terms = 0;
  std::size_t unplanned = 0;
  // Of the terms, about how many hold at most one id: the constant and each variable of the left side. Those
  // of many rows share keys, the few the table's ids make, where the products of two ids are mostly each row's own.
  std::size_t single = 0;
};

PenaltyEstimate EstimatePenalties(const PenaltyRows& rows) {
  PenaltyEstimate all;
  for (const PenaltyEstimate& part :
       RowChunkParts<PenaltyEstimate>(rows.size(), [&](std::size_t begin, std::size_t end) {
         PenaltyEstimate part;
         for (std::size_t k = begin; k < end; ++k) {
           const PenaltyRow row = rows(k);
           const std::size_t terms = PenaltyTerms(row);
           part.terms += terms;
           const Constraint& constraint = *row.constraint;
           part.single += std::min(terms, constraint.conditional().left.size() + 1);
           part.unplanned +=
               !row.plan && !constraint.HasPenalty() && !constraint.penalty_source() && !constraint.HasPenaltyPlan();
         }
         return part;
       })) {
    all.terms += part.terms, all.unplanned += part.unplanned, all.single += part.single;
  }
  return all;
}

}  // namespace

Poly Model::to_unconstrained_poly() const {
  std::optional<Poly> matrix_poly;
  if (objective_matrix()) matrix_poly = objective_matrix()->to_poly();
  const Poly& objective = matrix_poly ? *matrix_poly : *objective_poly();
  if (constraints.empty()) return objective;
  Poly::AllocatorPtr allocator = objective.allocator();
  // The objective, then each penalty a group of its own. Only a round's penalties are held: where the
  // sink adds a round on to the sum where it lies (a table of every key, a sum kept packed), a round is
  // small; elsewhere each round comes about as large as the sum so far, which costs no more than twice
  // the sum of all at once.
  SumProfile profile{.distinct = true};
  // Carried rows are read as they are, never made into constraints for the sum.
  const PenaltyRows rows = RowsOf(constraints);
  Poly::AllocatorPtr table = allocator;
  for (std::size_t k = 0; k < constraints.size() && !table; ++k) table = constraints.left_table(k);
  const PenaltyEstimate estimate = EstimatePenalties(rows);
  // Room for a slack variable per penalty still to be planned (a plan made already added its own).
  if (table) profile.id_bound = table->size() + estimate.unplanned;
  profile.terms = objective.size() + estimate.terms;
  // The keys the sum may come to, about, for the room a sum by keys takes at once (it grows past it).
  if (table) {
    profile.keys = objective.size() + std::min<std::size_t>(estimate.single, profile.id_bound + 1) +
                   (estimate.terms - estimate.single);
  }
  TermSink sink(profile);
  sink.Adopt(allocator);
  sink.Start(objective);
  // A large square of a linear form is added to the sink as its terms are made, never held, where the
  // sink takes streams; a penalty left so is made here where it does not.
  auto streamable = [](const Constraint& constraint, const PenaltyPlan& plan) -> std::optional<LinearSquare> {
    std::optional<LinearSquare> square;
    if (plan.form == PenaltyPlan::Form::kSourced) {
      const auto* converted = dynamic_cast<const ConvertedPenalty*>(constraint.penalty_source());
      if (converted && converted->square()) square = *converted->square();
    } else {
      square = SquareOfPlan(constraint, plan);
    }
    if (square && !LinearSquareStream(*square).ready()) square.reset();
    return square;
  };
  auto left = [&](const PenaltyRow& row, const PenaltyPlan& plan) {
    return sink.takes_streams() && WeightOf(row) == 1.0 && EstimatedTerms(row) >= kMinPartitionedTerms &&
           streamable(*row.constraint, plan).has_value();
  };
  // The allocator of a penalty as it would be built.
  auto allocator_of = [](const PenaltyRow& row) -> const Poly::AllocatorPtr& {
    if (row.table) return *row.table;
    const PenaltySource* source = row.constraint->penalty_source();
    if (const Poly::AllocatorPtr* built_on = source ? source->BuiltOn() : nullptr) return *built_on;
    return row.constraint->conditional().left.allocator();
  };
  StreamPenalties(
      rows,
      [&] { return sink.adds_in_place() ? kMinPartitionedTerms : std::max(sink.size(), kMinPartitionedTerms); },
      [&](std::span<const std::size_t> positions, std::span<const Poly* const> given) {
        // The allocators first, as the additions check and adopt them. A penalty built for the round is on
        // no table: it is on its row's, as the plan builds it (a zero one on none).
        static const Poly::AllocatorPtr kNone;
        for (std::size_t k = 0; k < given.size(); ++k) {
          const PenaltyRow row = rows(positions[k]);
          const Poly::AllocatorPtr& of = HoldsPenalty(row) ? given[k]->allocator()
                                         : given[k] && PlanOf(row).form == PenaltyPlan::Form::kZero ? kNone
                                                                                                   : allocator_of(row);
          if (allocator && of && allocator != of) ThrowDifferentAllocator();
          if (!allocator) allocator = of;
        }
        sink.Adopt(allocator);
        // Each penalty left to this round is made as the round needs it, and held until its end.
        std::deque<Poly> made;
        for (std::size_t k = 0; k < given.size(); ++k) {
          const Poly* penalty = given[k];
          if (!penalty) {
            const PenaltyRow row = rows(positions[k]);
            const PenaltyPlan& plan = PlanOf(row);
            const std::optional<LinearSquare> square =
                sink.takes_streams() ? streamable(*row.constraint, plan) : std::nullopt;
            if (square && sink.Add(LinearSquareStream(*square))) continue;
            penalty = &made.emplace_back(WeightedPenalty(row, plan));
          }
          sink.Add(*penalty);
        }
        sink.Flush();
      },
      left);
  return sink.Take();
}

Model Model::DeepCopy() const {
  Objective copied = std::visit(
      [](const auto& object) -> Objective {
        return std::make_shared<typename std::decay_t<decltype(object)>::element_type>(*object);
      },
      objective);
  ConstraintList copies;
  copies.reserve(constraints.size());
  for (const auto& constraint : constraints) copies.push_back(std::make_shared<Constraint>(*constraint));
  return Model(std::move(copied), std::move(copies));
}

bool operator==(const Model& a, const Model& b) {
  if (a.objective.index() != b.objective.index()) return false;
  const bool same_objective =
      std::visit([&](const auto& object) { return object.get() == std::get<std::decay_t<decltype(object)>>(b.objective).get(); },
                 a.objective);
  if (!same_objective || a.constraints.size() != b.constraints.size()) return false;
  for (std::size_t i = 0; i < a.constraints.size(); ++i) {
    if (!(*a.constraints[i] == *b.constraints[i])) return false;
  }
  return true;
}

Model operator+(const Model& model, const Poly& poly) {
  const Poly* objective = model.objective_poly();
  if (objective == nullptr) throw std::invalid_argument("Matrix-based models cannot handle polynomials");
  auto sum = std::make_shared<Poly>(*objective);
  *sum += poly;
  Model result(std::move(sum));
  result.constraints = model.constraints;  // carried rows stay shared, not made
  return result;
}

Model operator+(const Model& model, std::shared_ptr<Constraint> constraint) {
  Model result(model);
  result += std::move(constraint);
  return result;
}

Model operator+(const Model& model, const ConstraintList& constraints) {
  Model result(model);
  result += constraints;
  return result;
}

Model operator-(const Model& model, const Poly& poly) {
  const Poly* objective = model.objective_poly();
  if (objective == nullptr) throw std::invalid_argument("Matrix-based models cannot handle polynomials");
  Model result(std::make_shared<Poly>(*objective - poly));
  result.constraints = model.constraints;
  return result;
}

}  // namespace libzor
