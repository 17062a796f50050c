// The search engine of the minor-embedding heuristic, seen from its host: one
// pathfinder per run, built for the problem class and thread count the parameters
// select. The class templates behind it live in pathfinder.cpp, instantiated there
// once for every problem class.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "embedding/find_embedding/embedding.hpp"
#include "embedding/find_embedding/parameters.hpp"

namespace libzor::find_embedding {

class pathfinder_public_interface {
 public:
  /// The whole search: 1 when the best embedding is valid, else 0.
  virtual int run_heuristic() = 0;
  /// Variable v's chain in the best embedding.
  virtual const chain& best_chain(int v) const = 0;
  virtual ~pathfinder_public_interface() = default;
  /// Rebuilds the initial embedding from the fixed chains and `chains`.
  virtual void replace_initial_chains(chain_map chains) = 0;
  /// One pass over the order of `strategy` on the best embedding.
  virtual void single_pass(int strategy, int chain_bound, int fill, bool short_mode, bool from_initial,
                           double base_ceiling) = 0;
  /// One pass over `order` on the best embedding; returns the fill limit it replaced.
  virtual int single_pass_over(const std::vector<int>& order, int chain_bound, int fill, bool short_mode,
                               bool from_initial, double base_ceiling) = 0;
  /// Prices every free qubit as the root of u's next chain in `emb` (root_costs()).
  virtual void prepare_root_distances(const embedding& emb, int u) = 0;

  /// Inspection for tests: the root costs of the last preparation, the cost table, the
  /// initial embedding.
  virtual const std::vector<int64_t>& root_costs() const = 0;
  virtual std::array<int64_t, 64> cost_table() const = 0;
  virtual const embedding& initial_embedding() const = 0;
};

/// The pathfinder the parameters select: serial below 2 threads, else parallel; problem
/// class by fixed chains, restricted chains and verbosity. Counts and tables as the host
/// numbered them; the tables must outlive the pathfinder.
std::unique_ptr<pathfinder_public_interface> make_pathfinder(parameters& params, int var_count, int fixed_count,
                                                             int qubit_count, int reserved_count,
                                                             neighbour_table& var_neighbours,
                                                             const neighbour_table& qubit_neighbours);

namespace detail {
/// Test seam: when set, called at the start of every search from a neighbour's chain, on
/// whichever job runs it.
extern std::atomic<void (*)()> search_hook;
/// Qubit visits per step below which a parallel pathfinder searches on the calling thread
/// alone (tests lower it to drive the jobs on small graphs).
extern std::atomic<std::size_t> min_parallel_work;
}  // namespace detail

}  // namespace libzor::find_embedding
