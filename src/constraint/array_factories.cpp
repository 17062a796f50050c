#include "constraint/array_factories.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <type_traits>
#include <vector>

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

namespace {

// One constraint per element of `array` in row-major order, each on the polynomial `take(blocks, element)`
// gives for its row.
template <typename Array, typename Take>
ConstraintList MakeRows(Array& array, const std::string& label, PenaltyFormulation f, const ConstraintMaker& make,
                        const Take& take) {
  using Element = std::remove_reference_t<decltype(*array.data())>;
  std::vector<Element*> elements;
  elements.reserve(array.size());
  std::size_t terms = 0;
  ForEachRowMajor(array, [&](Element& element) {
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
    ConstraintShape shape = make(take(blocks, elements[i]), f);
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
  // warnings, and the first error, come as one by one. Past an error nothing more is made. Which rows
  // warn is noted on the pool, so that the pass in order reads no row that does not.
  std::vector<char> infeasible(n, 0);
  std::atomic<std::size_t> first_error{n};
  std::exception_ptr error;
  std::mutex error_mutex;
  ConstraintBlocks::MakeInPieces(n, helpers, [&](ConstraintBlocks& blocks, std::size_t begin, std::size_t end) {
    const DeferredInfeasibilityWarnings deferred;
    for (std::size_t i = begin; i < end && i < first_error.load(std::memory_order_relaxed); ++i) {
      try {
        list[i] = make_row(blocks, i);
        infeasible[i] = list[i]->IsInfeasible();
      } catch (...) {
        const std::lock_guard<std::mutex> lock(error_mutex);
        if (i < first_error.load(std::memory_order_relaxed)) {
          error = std::current_exception();
          first_error.store(i, std::memory_order_relaxed);
        }
      }
    }
  });
  const std::size_t failed = first_error.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < failed; ++i) {
    if (infeasible[i]) list[i]->WarnIfInfeasible();
  }
  if (error) std::rethrow_exception(error);
  return list;
}

}  // namespace

std::variant<Constraint, ConstraintList> BuildConstraintsOverAxes(PolyOrPolyArray sum, const std::string& label,
                                                                  const PenaltyFormulationArgument& formulation,
                                                                  const ConstraintMaker& make) {
  // Resolved after the sum, so that an axis error is reported first.
  const PenaltyFormulation f = ToPenaltyFormulation(formulation);
  if (auto* poly = std::get_if<Poly>(&sum)) return MakeConstraint(make(std::move(*poly), f), label);
  // The summed array is a temporary of this call: its elements are moved into the constraints.
  return MakeRows(std::get<PolyArray>(sum), label, f, make,
                  [](ConstraintBlocks&, Poly* element) { return std::move(*element); });
}

ConstraintList BuildConstraintsOverElements(const PolyArray& array, const std::string& label,
                                            const PenaltyFormulationArgument& formulation,
                                            const ConstraintMaker& make) {
  // Each row copies its element where the element lies, the few terms of one into the rows' blocks.
  return MakeRows(array, label, ToPenaltyFormulation(formulation), make,
                  [](ConstraintBlocks& blocks, const Poly* element) { return blocks.Copy(*element); });
}

}  // namespace libzor
