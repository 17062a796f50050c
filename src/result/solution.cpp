/*
 * Presents the solutions of several solves as one list by keeping (solve, element) pairs apart
 * from the shared vectors they address. Construction builds the full pair list and its feasible
 * subset, and filtering merely switches which of the two is active. Best caches its pair, so
 * whatever changes the order or the filter has to drop that cache. FlattenableList uses the same
 * pairs and can copy the active order of a solution list.
 */
#include "result/solution.hpp"

#include <algorithm>
#include <cmath>

namespace libzor {

namespace {

/// Feasible before infeasible, then ascending objective with NaN after every number:
/// a strict weak order even with NaN objectives (std::sort needs one).
bool Precedes(const Solution& a, const Solution& b) {
  if (a.feasible != b.feasible) return a.feasible;
  const bool a_nan = std::isnan(a.objective);
  const bool b_nan = std::isnan(b.objective);
  // With a NaN involved, a comes first just when it is the number: (3, NaN) gives true, (NaN, 3)
  // false. Two NaNs give false both ways, so they count as equivalent.
  if (a_nan || b_nan) return !a_nan;
  return a.objective < b.objective;
}

PairList FeasiblePairs(const PerSolveSolutions& solutions, const PairList& order) {
  PairList feasible;
  for (const auto& pair : order) {
    if ((*solutions[pair.first])[pair.second].feasible) feasible.push_back(pair);
  }
  return feasible;
}

std::vector<std::size_t> Sizes(const PerSolveSolutions& solutions) {
  std::vector<std::size_t> sizes;
  sizes.reserve(solutions.size());
  for (const auto& solve : solutions) sizes.push_back(solve ? solve->size() : 0);
  return sizes;
}

}  // namespace

// Sizes {2, 0, 1} give (0,0), (0,1), (2,0): an empty solve adds no pair but still uses up its
// index.
PairList BuildPairList(const std::vector<std::size_t>& sizes) {
  PairList pairs;
  std::size_t total = 0;
  for (const auto size : sizes) total += size;
  pairs.reserve(total);
  for (std::size_t s = 0; s < sizes.size(); ++s) {
    for (std::size_t i = 0; i < sizes[s]; ++i) pairs.emplace_back(s, i);
  }
  return pairs;
}

SolutionListView::SolutionListView() = default;

SolutionListView::SolutionListView(PerSolveSolutions solutions, bool filter, bool sort)
    : solutions_(std::move(solutions)), filter_(filter) {
  // A missing per-solve vector stands for a solve without solutions.
  for (auto& solve : solutions_) {
    // Get and SyncWithSolutions dereference these pointers unchecked, so no null may remain.
    if (!solve) solve = std::make_shared<std::vector<Solution>>();
  }
  all_ = BuildPairList(Sizes(solutions_));
  feasible_ = FeasiblePairs(solutions_, all_);
  if (sort) Sort();
}

void SolutionListView::Sort() {
  // std::sort is not stable: solutions that compare equal may change their relative order.
  std::sort(all_.begin(), all_.end(),
            [this](const SolutionPair& a, const SolutionPair& b) { return Precedes(Get(a), Get(b)); });
  // Refilled from the sorted list, so both lists agree in order without a second sort.
  feasible_.clear();
  for (const auto& pair : all_) {
    if (Get(pair).feasible) feasible_.push_back(pair);
  }
  sorted_ = true;
  best_.reset();
}

void SolutionListView::SetFilter(bool filter) {
  if (filter == filter_) return;
  filter_ = filter;
  best_.reset();
}

SolutionPair SolutionListView::Best() {
  if (best_) return *best_;
  const PairList& active = Active();
  if (active.empty()) {
    throw std::runtime_error(all_.empty() ? "result has no solution" : "result has no feasible solution");
  }
  // In a sorted list the front is already the best, so the scan below is skipped.
  SolutionPair choice = active.front();
  if (!sorted_) {
    // The order of Sort, so that an unsorted result has the best its sorted form
    // would put first; ties keep the earlier entry.
    for (std::size_t k = 1; k < active.size(); ++k) {
      if (Precedes(Get(active[k]), Get(choice))) choice = active[k];
    }
  }
  best_ = choice;
  return choice;
}

SolutionListView SolutionListView::At(std::size_t i) const {
  if (i >= solutions_.size()) throw std::out_of_range("Index out of range");
  // The new list shares the solve's vector, and its pairs name that solve as 0.
  return SolutionListView(PerSolveSolutions{solutions_[i]}, filter_, sorted_);
}

template <typename T>
FlattenableList<T>::FlattenableList(Container data) : data_(std::move(data)) {
  std::vector<std::size_t> sizes;
  sizes.reserve(data_.size());
  for (auto& solve : data_) {
    if (!solve) solve = std::make_shared<std::vector<T>>();
    sizes.push_back(solve->size());
  }
  index_ = BuildPairList(sizes);
}

template <typename T>
void FlattenableList<T>::SyncWithSolutions(const SolutionListView& solutions) {
  if (data_.size() != solutions.num_solves()) throw std::runtime_error("number solves mismatch");
  for (std::size_t s = 0; s < data_.size(); ++s) {
    if (data_[s]->size() != solutions.solutions()[s]->size()) throw std::runtime_error("solutions size mismatch");
  }
  // This is a copy of the order: a later Sort or SetFilter on the solution list has no effect here
  // until the next sync. With the filter on, this list shrinks to the feasible elements too.
  custom_index_ = solutions.Active();
}

template <typename T>
FlattenableList<T> FlattenableList<T>::At(std::size_t i) const {
  if (i >= data_.size()) throw std::out_of_range("Index out of range");
  return FlattenableList(Container{data_[i]});
}

// The member templates are defined in this source file, so another element type needs its own
// instantiation here.
template class FlattenableList<Values>;
template class FlattenableList<double>;

}  // namespace libzor
