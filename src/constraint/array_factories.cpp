#include "constraint/array_factories.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>

#include "array/reduce.hpp"
#include "constraint/constraint_blocks.hpp"
#include "constraint/range_estimate.hpp"
#include "module/parallel_for.hpp"

namespace libzor {
namespace {

// Operations of making one constraint beside those per term of its left side: its records, label and range.
constexpr std::size_t kConstraintOperations = 256;

std::string ElementLabel(const std::string& label, std::size_t position) {
  return label.empty() ? std::string() : fmt::format("{}{}", label, position);
}

}  // namespace

Constraint ConstraintOnSum(const PolyArray& array, const std::string& label,
                           const PenaltyFormulationArgument& formulation, const ConstraintMaker& make) {
  const PenaltyFormulation f = ToPenaltyFormulation(formulation);
  return MakeConstraint(make(SumPolyArray(array, Poly()), f), label);
}

std::variant<Constraint, ConstraintList> BuildConstraintsOverAxes(PolyOrPolyArray sum, const std::string& label,
                                                                  const PenaltyFormulationArgument& formulation,
                                                                  const ConstraintMaker& make) {
  // Resolved after the sum, so that an axis error is reported first.
  const PenaltyFormulation f = ToPenaltyFormulation(formulation);
  if (auto* poly = std::get_if<Poly>(&sum)) return MakeConstraint(make(std::move(*poly), f), label);
  PolyArray& summed = std::get<PolyArray>(sum);
  // The summed array is a temporary of this call: its elements are moved into the constraints.
  std::vector<Poly*> elements;
  elements.reserve(summed.size());
  std::size_t terms = 0;
  ForEachRowMajor(summed, [&](Poly& element) {
    elements.push_back(&element);
    terms += element.size();
  });
  const std::size_t n = elements.size();
  // The variables' domains read once for every range, into a table of the first allocator met, where
  // the rows are many enough to pay for reading them all.
  RangeDomains domains;
  for (const Poly* element : elements) {
    if (!element->allocator()) continue;
    if (n * 4 >= element->allocator()->variables.size()) domains.Update(*element->allocator());
    break;
  }
  auto make_row = [&](ConstraintBlocks& blocks, std::size_t i) {
    ConstraintShape shape = make(std::move(*elements[i]), f);
    const LhsRange range = EstimatePolyRange(shape.conditional.left, domains);
    return blocks.Make(std::move(shape.conditional), range, ElementLabel(label, i), shape.formulation);
  };
  ConstraintList list(n);
  const std::size_t helpers = ParallelHelpers(n, kConstraintOperations + terms / std::max<std::size_t>(n, 1));
  if (helpers == 0) {
    ConstraintBlocks blocks;
    for (std::size_t i = 0; i < n; ++i) list[i] = make_row(blocks, i);
    return list;
  }
  // On the pool the constraints are made with their warnings held back, then warned in order: the
  // warnings, and the first error, come as one by one. Past an error nothing more is made.
  std::vector<std::exception_ptr> errors(n);
  std::atomic<std::size_t> first_error{n};
  ConstraintBlocks::MakeInPieces(n, helpers, [&](ConstraintBlocks& blocks, std::size_t begin, std::size_t end) {
    const DeferredInfeasibilityWarnings deferred;
    for (std::size_t i = begin; i < end && i < first_error.load(std::memory_order_relaxed); ++i) {
      try {
        list[i] = make_row(blocks, i);
      } catch (...) {
        errors[i] = std::current_exception();
        std::size_t seen = first_error.load(std::memory_order_relaxed);
        while (i < seen && !first_error.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
        }
      }
    }
  });
  for (std::size_t i = 0; i < n; ++i) {
    if (errors[i]) std::rethrow_exception(errors[i]);
    list[i]->WarnIfInfeasible();
  }
  return list;
}

}  // namespace libzor
