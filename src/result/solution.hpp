// Solutions and the flat lists over per-solve vectors that present them, and the
// value lists that follow them, to Python.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/values.hpp"
#include "result/timing.hpp"

namespace libzor {

/// One decoded answer of a solver.
struct Solution {
  Values values;           ///< over the input model's allocator
  double objective = 0.0;  ///< the input objective at these values
  bool feasible = false;   ///< every input constraint holds
  Milliseconds time{0.0};  ///< as the client reported it for this answer
};

/// (solve index, index within that solve).
using SolutionPair = std::pair<uint64_t, uint64_t>;
using PairList = std::vector<SolutionPair>;
/// One shared, never modified vector per solve.
using PerSolveSolutions = std::vector<std::shared_ptr<std::vector<Solution>>>;

/// Every pair of `sizes` in solve order, then element order.
PairList BuildPairList(const std::vector<std::size_t>& sizes);

/// The solutions of all solves as one list: all of them or only the feasible ones,
/// in stored order or sorted. Filtering and sorting move pairs, never solutions.
class SolutionListView {
 public:
  SolutionListView();  ///< no solves, filter on, not sorted
  SolutionListView(PerSolveSolutions solutions, bool filter, bool sort);

  const PerSolveSolutions& solutions() const { return solutions_; }
  std::size_t num_solves() const { return solutions_.size(); }
  bool filter() const { return filter_; }
  bool sorted() const { return sorted_; }
  const PairList& all_pairs() const { return all_; }
  const PairList& feasible_pairs() const { return feasible_; }
  /// The feasible list when filtering, else the all list.
  const PairList& Active() const { return filter_ ? feasible_ : all_; }
  std::size_t size() const { return Active().size(); }
  /// The solution a pair addresses.
  const Solution& Get(const SolutionPair& pair) const { return (*solutions_[pair.first])[pair.second]; }
  /// Element `k` of the active list; the caller checks `k`.
  const Solution& operator[](std::size_t k) const { return Get(Active()[k]); }

  /// Feasible first, then ascending objective (NaN objectives last within their class);
  /// rebuilds the feasible list, sets the sorted flag, clears the best cache.
  void Sort();
  /// Sets the filter flag; clears the best cache when it changes.
  void SetFilter(bool filter);
  /// The pair of the best solution of the active list, cached; std::runtime_error when empty.
  SolutionPair Best();
  /// A new list over solve `i` alone with this list's flags; std::out_of_range "Index out of range".
  SolutionListView At(std::size_t i) const;

 private:
  PerSolveSolutions solutions_;
  bool filter_ = true;
  bool sorted_ = false;
  PairList all_;
  PairList feasible_;
  std::optional<SolutionPair> best_;
};

/// Per-solve vectors of T presented as one list; a custom index, set by
/// SyncWithSolutions, makes element k belong to solution k of a solution list.
template <typename T>
class FlattenableList {
 public:
  using Container = std::vector<std::shared_ptr<std::vector<T>>>;

  FlattenableList() = default;
  explicit FlattenableList(Container data);

  const Container& data() const { return data_; }
  std::size_t num_solves() const { return data_.size(); }
  const PairList& index() const { return index_; }
  const std::optional<PairList>& custom_index() const { return custom_index_; }
  /// The custom index when present, else the index.
  const PairList& Active() const { return custom_index_ ? *custom_index_ : index_; }
  std::size_t size() const { return Active().size(); }
  const T& Get(const SolutionPair& pair) const { return (*data_[pair.first])[pair.second]; }
  /// Element `k` of the active list; the caller checks `k`.
  const T& operator[](std::size_t k) const { return Get(Active()[k]); }

  /// Adopts the active order of `solutions`; std::runtime_error "number solves mismatch" or
  /// "solutions size mismatch" (nothing changed) when the per-solve sizes differ.
  void SyncWithSolutions(const SolutionListView& solutions);
  /// A new list over solve `i` alone, no custom index; std::out_of_range "Index out of range".
  FlattenableList At(std::size_t i) const;

 private:
  Container data_;
  PairList index_;
  std::optional<PairList> custom_index_;
};

extern template class FlattenableList<Values>;
extern template class FlattenableList<double>;

}  // namespace libzor
