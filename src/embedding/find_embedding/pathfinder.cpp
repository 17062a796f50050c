// The pathfinder: the driver with its trials and passes, the chain routines, and the
// root-cost preparation, serial or split over worker jobs. Every random draw is made
// on the searching thread, and the jobs compute per-qubit values whose sums do not
// depend on their order (costs saturate, and the unreachable cost absorbs), so a seed
// gives the same chains for every thread count.
#include "embedding/find_embedding/pathfinder.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <span>
#include <utility>

#include "embedding/find_embedding/embedding_problem.hpp"
#include "embedding/find_embedding/job_team.hpp"
#include "embedding/find_embedding/search_heap.hpp"

namespace libzor::find_embedding {

namespace detail {
std::atomic<void (*)()> search_hook{nullptr};
// Below this many qubit visits per step the hand-over to the jobs costs more than it saves.
std::atomic<std::size_t> min_parallel_work{std::size_t{1} << 14};
}  // namespace detail

namespace {

constexpr const char* kBootstrapFailed =
    "cannot bootstrap from initial embedding.  disable skip_initialization or throw this embedding away";
constexpr const char* kInitializationFailed =
    "Failed during initialization.  This typically occurs when the source graph is unreasonably large or when the "
    "embedding problem is over-constrained (via max_fill, initial_chains, fixed_chains, and/or restrict_chains).";

}  // namespace

template <class P>
class pathfinder_base : public pathfinder_public_interface {
 public:
  pathfinder_base(parameters& params, int var_count, int fixed_count, int qubit_count, int reserved_count,
                  neighbour_table& var_neighbours, const neighbour_table& qubit_neighbours);

  int run_heuristic() override;
  const chain& best_chain(int v) const override { return best[v]; }
  void replace_initial_chains(chain_map chains) override;
  void single_pass(int strategy, int chain_bound, int fill, bool short_mode, bool from_initial,
                   double base_ceiling) override;
  int single_pass_over(const std::vector<int>& order, int chain_bound, int fill, bool short_mode, bool from_initial,
                       double base_ceiling) override;
  const std::vector<int64_t>& root_costs() const override { return root_cost; }
  std::array<int64_t, 64> cost_table() const override { return problem.cost_by_load; }
  const embedding& initial_embedding() const override { return initial; }

 protected:
  /// Root costs of u in `emb`, the searches split over `team` when there is one.
  void prepare_root_distances_with(const embedding& emb, int u, job_team* team);

  P problem;              ///< counts, tables, flags, handlers and the random draws
  parameters& params;     ///< the run's parameter block
  embedding best;         ///< best embedding so far
  embedding current;      ///< what the passes work on
  embedding initial;      ///< fixed and initial chains; start of every trial
  int qubit_count;        ///< free qubits
  int reserved_count;     ///< reserved qubits
  int variable_count;     ///< free variables
  int fixed_count;        ///< fixed variables
  std::size_t total_qubits;  ///< free and reserved

  // Search results of the neighbours of the variable being placed, one slot per position
  // in its neighbour list, each slot over all qubits (see search_tables).
  std::vector<int> search_parent;
  std::vector<int64_t> search_distance;
  std::vector<int8_t> search_mark;  // bytes: the searches sweep it, so it should stay in cache
  std::vector<heap_entry> heap_storage;  ///< one heap's room per slot
  std::vector<int64_t> root_cost;        ///< per free qubit: cost of rooting there; a counter in grow_free_chain
  std::vector<int> root_candidates;      ///< free qubits of least root cost
  std::vector<int64_t> qubit_cost;       ///< per free qubit: cost of entering it now
  std::vector<int> new_stats;            ///< histogram of the embedding measured last
  std::vector<int> best_stats;           ///< histogram of `best`
  int pressure = 0;                      ///< turns overlap passes into forced passes
  time_point stop_time{};                ///< deadline of the run
  std::vector<int> tie_rank_pool;        ///< rank tables (a permutation of the free qubits, then reserved ones)
  std::vector<int> tie_rank_of;          ///< variable -> its table; trading tables is an exchange of indices
  std::vector<int> embedded_slots;       ///< slots of the neighbours with a chain, during a preparation
  // grow_free_chain: per qubit bit sets over the neighbours' searches (`words` each)
  std::vector<uint64_t> seen_bits;       ///< searches that have reached the qubit
  std::vector<uint64_t> blocked_bits;    ///< searches that may not enter it (domains)
  std::vector<uint64_t> front_bits;      ///< searches that expand it at this level
  std::vector<uint64_t> next_bits;       ///< searches that expand it at the next level
  std::vector<uint64_t> reached_bits;    ///< searches whose front touches it (pushed sweep)
  std::vector<uint64_t> range_reached;   ///< per job, the same for one qubit (pulled sweep)
  std::vector<int> front_list;           ///< qubits with front bits
  std::vector<int> next_list;            ///< qubits with next bits
  std::vector<int> touched;              ///< qubits with reached bits
  std::vector<std::vector<int>> range_lists;  ///< per job the qubits it added to the next front
  std::vector<const int*> slot_ranks;    ///< per search its rank table
  std::vector<char> slot_fixed;          ///< per search: from a fixed chain (seeded beside it)
  std::vector<std::pair<uint64_t, int>> level_candidates;  ///< (order, root) of a level's candidates
  std::size_t adjacency_size = 0;        ///< entries of all qubit neighbour lists
  std::vector<chain> trial_chains;       ///< grow_free_chain: per candidate root its chain (no fills kept)
  std::vector<unsigned> trial_sizes;     ///< per candidate its size, or the bound it gave up at
  std::vector<std::vector<std::pair<int, int>>> trial_meets;  ///< per candidate where it meets the neighbours
  chain best_candidate{0};               ///< the shortest candidate kept so far
  std::vector<std::pair<int, int>> best_meets;  ///< where it meets the neighbours
  job_team* jobs_ = nullptr;             ///< the parallel pathfinder's jobs; none for the serial one

 private:
  search_tables tables() {
    return {search_parent.data(), search_distance.data(), search_mark.data(), total_qubits};
  }
  const int* tie_rank(int v) const {
    return tie_rank_pool.data() + static_cast<std::size_t>(tie_rank_of[v]) * total_qubits;
  }
  auto accepts() const {
    return [this](int u, int q) { return problem.accepts(u, q); };
  }

  void check_stop();
  int stop_check(int result);
  /// Whether the deadline has passed or a stop was asked for (checked before each variable
  /// of a pass, so that a long pass ends in time too).
  bool stopped() { return stop_check(0) == -2; }
  bool keep_if_better(embedding& e);
  int first_pass(embedding& e);
  int overlap_pass(embedding& e);
  int forced_pass(embedding& e);
  int shortening_pass(embedding& e);

  bool rebuild_chain(embedding& e, int v);
  void absorb_neighbour_paths(embedding& e, int v);
  bool place_chain(embedding& e, int v, int bound);
  void grow_free_chain(embedding& e, int v, int bound);
  /// Every neighbour of v with a chain takes the qubits of v's chain that only led to it.
  void shift_neighbours_into(embedding& e, int v, int bound);

  /// work(i) for every slot i below `slots`, spread over the jobs when `split`.
  template <typename Work>
  void for_each_slot(std::size_t slots, bool split, Work&& work);

  void search_from_chain(const embedding& emb, int u, int slot);
  void charge_chain(const embedding& emb, int v);
  void add_neighbour_distances(const embedding& emb, int slot, int begin, int end);
};

template <class P>
class pathfinder_serial final : public pathfinder_base<P> {
 public:
  using pathfinder_base<P>::pathfinder_base;
  void prepare_root_distances(const embedding& emb, int u) override {
    this->prepare_root_distances_with(emb, u, nullptr);
  }
};

template <class P>
class pathfinder_parallel final : public pathfinder_base<P> {
 public:
  pathfinder_parallel(parameters& params, int var_count, int fixed_count, int qubit_count, int reserved_count,
                      neighbour_table& var_neighbours, const neighbour_table& qubit_neighbours)
      : pathfinder_base<P>(params, var_count, fixed_count, qubit_count, reserved_count, var_neighbours,
                           qubit_neighbours),
        jobs(std::min(params.thread_count, qubit_count)) {
    this->jobs_ = &jobs;
  }
  void prepare_root_distances(const embedding& emb, int u) override {
    this->prepare_root_distances_with(emb, u, &jobs);
  }

 private:
  job_team jobs;  ///< destroyed (its jobs waited for) before the tables they read
};

// ---------------------------------------------------------------------------------------
// Construction

template <class P>
pathfinder_base<P>::pathfinder_base(parameters& params_, int var_count, int fixed_count_, int qubit_count_,
                                    int reserved_count_, neighbour_table& var_neighbours,
                                    const neighbour_table& qubit_neighbours)
    : problem(params_, var_count, fixed_count_, qubit_count_, reserved_count_, var_neighbours, qubit_neighbours),
      params(params_),
      best(problem),
      current(problem),
      initial(problem, params_.fixed_chains, params_.initial_chains, P::has_fixed),
      qubit_count(qubit_count_),
      reserved_count(reserved_count_),
      variable_count(var_count),
      fixed_count(fixed_count_),
      total_qubits(static_cast<std::size_t>(qubit_count_) + reserved_count_) {
  const std::size_t slots = static_cast<std::size_t>(std::max(1, var_neighbours.max_degree()));
  search_parent.assign(slots * total_qubits, 0);
  search_distance.assign(slots * total_qubits, 0);
  search_mark.assign(slots * total_qubits, 0);
  heap_storage.resize(slots * total_qubits);
  const std::size_t words = (slots + 63) / 64;
  for (auto* set : {&seen_bits, &front_bits, &next_bits, &reached_bits}) set->assign(total_qubits * words, 0);
  if (P::has_domains) blocked_bits.assign(total_qubits * words, 0);
  for (std::size_t q = 0; q < total_qubits; ++q) adjacency_size += qubit_neighbours.degree(static_cast<int>(q));
  root_cost.assign(qubit_count, 0);
  root_candidates.reserve(qubit_count);
  qubit_cost.assign(qubit_count, 0);

  // One rank table per variable, each a further shuffle of the one before. Past a budget the
  // variables share the tables in turn (as a shortening pass shares one): a table per variable
  // would cost variables x qubits, gigabytes for thousands of variables on a large graph.
  const int variables = variable_count + fixed_count;
  constexpr std::size_t kRankBudget = std::size_t{1} << 24;
  const auto tables = static_cast<int>(
      std::min<std::size_t>(variables, std::max<std::size_t>(1, kRankBudget / std::max<std::size_t>(1, total_qubits))));
  std::vector<int> running(qubit_count);
  for (int q = 0; q < qubit_count; ++q) running[q] = q;
  tie_rank_pool.resize(static_cast<std::size_t>(tables) * total_qubits);
  tie_rank_of.resize(variables);
  for (int t = 0; t < tables; ++t) {
    problem.shuffle(running);
    int* table = tie_rank_pool.data() + static_cast<std::size_t>(t) * total_qubits;
    std::copy(running.begin(), running.end(), table);
    // Reserved qubits seed searches only from chains that hold them; they rank last.
    for (std::size_t q = qubit_count; q < total_qubits; ++q) table[q] = static_cast<int>(q);
  }
  for (int v = 0; v < variables; ++v) tie_rank_of[v] = v % tables;  // tables >= 1 when there is a variable

}

template <class P>
void pathfinder_base<P>::replace_initial_chains(chain_map chains) {
  const int variables = variable_count + fixed_count;
  for (const auto& [v, qubits] : chains) {
    bool valid = v >= 0 && v < variables;
    for (const int q : qubits) valid = valid && q >= 0 && static_cast<std::size_t>(q) < total_qubits;
    if (!valid) throw CorruptParametersException("chain inputs are corrupted");
  }
  embedding fresh(problem, params.fixed_chains, chains, P::has_fixed);
  initial.copy_from(fresh);
}

// ---------------------------------------------------------------------------------------
// Driver

template <class P>
void pathfinder_base<P>::check_stop() {
  if (params.interaction) {
    params.interaction->check_stop(stop_time);
  } else if (clock::now() >= stop_time) {
    throw TimeoutException("embedding timed out");
  }
}

template <class P>
int pathfinder_base<P>::stop_check(int result) {
  try {
    check_stop();
  } catch (const TimeoutException&) {
    problem.print(1, "problem timed out");
    return -2;
  } catch (const ProblemCancelledException&) {
    problem.print(1, "problem cancelled via keyboard interrupt");
    if (params.cancel_quietly) return -2;
    throw;
  }
  return result;
}

template <class P>
int pathfinder_base<P>::run_heuristic() {
  stop_time = deadline_after(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock::now()), params.timeout);
  problem.init_weight_limits();

  if (params.skip_initialization) {
    for (int v = variable_count - 1; v >= 0; --v) {
      if (!initial.fully_linked(v)) throw BadInitializationException(kBootstrapFailed);
    }
    current.copy_from(initial);
  } else {
    current.copy_from(initial);
    const int r = first_pass(current);
    if (r == -2) return 0;
    if (r == -1) throw BadInitializationException(kInitializationFailed);
  }
  problem.print(1, "initialized\n");
  best_stats.clear();
  keep_if_better(current);
  problem.improved_last = 1;
  current.copy_from(best);

  const int patience = params.improvement_patience;
  for (int trials_left = params.trials; trials_left > 0;) {
    if (problem.found_valid) break;
    --trials_left;
    problem.print(1, "embedding trial %d\n", params.trials - trials_left);
    int patience_left = patience;
    pressure = 0;
    int passes_left = params.max_passes;
    if (passes_left > 0 && patience_left > 0) {
      --passes_left;
      for (;;) {
        problem.print(3, "overfill improvement pass (%d more before giving up on this trial)\n",
                      std::min(passes_left, patience_left) - 1);
        problem.print(3, "max qubit fill %d, num max qubits %d\n", static_cast<int>(best_stats.size()) + 1,
                      best_stats.back());
        problem.last_chance = (trials_left == 0 || patience_left < 2 || passes_left == 0) ? 1 : 0;
        int r;
        if (pressure < variable_count) {
          r = overlap_pass(current);
        } else {
          --pressure;
          r = forced_pass(current);
        }
        if (r == 1) {
          patience_left = patience;
          pressure = 0;
          problem.improved_last = 1;
        } else if (r == 0) {
          --patience_left;
          problem.improved_last = 0;
        } else if (r == -1) {
          current.copy_from(best);
          --patience_left;
          problem.improved_last = 0;
        } else {
          patience_left = 0;
          break;
        }
        if (passes_left <= 0 || patience_left <= 0 || problem.found_valid) break;
        --passes_left;
      }
    }
    if (trials_left == 0) break;
    if (problem.found_valid || patience_left > 0) continue;

    // Out of patience: start again from the initial chains.
    pressure = 0;
    problem.last_chance = 0;
    current.copy_from(initial);
    const int r = first_pass(current);
    if (r == 1) {
      best_stats.clear();
      keep_if_better(current);
    } else if (r == -1) {
      current.copy_from(best);
    } else {
      trials_left = 0;
    }
  }
  if (!problem.found_valid) return 0;

  const int shortening = params.shortening_patience;
  if (shortening <= 0) return 1;
  problem.print(1, "reducing chain lengths\n");
  current.copy_from(best);
  for (int left = shortening; left > 0;) {
    problem.print(3, "chainlength improvement pass (%d more before giving up)\n", left - 1);
    problem.print(3, "max chain length %d, num of max chains %d\n", static_cast<int>(best_stats.size()) - 1,
                  best_stats.back());
    const int r = shortening_pass(current);
    if (r == 1) {
      left = shortening;
      problem.improved_last = 1;
    } else if (r == 0) {
      --left;
      problem.improved_last = 0;
    } else if (r == -1) {
      current.copy_from(best);
      --left;
      problem.improved_last = 0;
    } else {
      return 1;
    }
  }
  return 1;
}

template <class P>
bool pathfinder_base<P>::keep_if_better(embedding& e) {
  const bool valid = e.fill_statistics(new_stats);
  bool just_found = false;
  if (valid && !problem.found_valid) {
    problem.found_valid = 1;
    just_found = true;
    problem.print(1, "embedding found.\n");
  }
  if (!valid && problem.found_valid) return false;

  const int length = static_cast<int>(new_stats.size());
  bool better = false;
  if (best_stats.empty() || just_found || best_stats.size() > new_stats.size()) {
    better = true;
    if (problem.found_valid) {
      problem.print(1, "max chain length %d; num max chains=%d\n", length - 1, new_stats.back());
      problem.chain_size_cap = length - 1;
    } else {
      problem.print(1, "max qubit fill %d; num maxfull qubits=%d\n", length + 1, new_stats.back());
    }
  } else if (best_stats.size() == new_stats.size()) {
    if (new_stats.back() < best_stats.back()) {
      better = true;
      problem.print(2, problem.found_valid ? "    num max chains=%d\n" : "    num max qubits=%d\n", new_stats.back());
    } else if (new_stats.back() == best_stats.back()) {
      for (int k = length - 2; k >= 0; --k) {
        if (new_stats[k] != best_stats[k]) {
          better = new_stats[k] < best_stats[k];
          break;
        }
      }
    }
  }
  if (!better) return false;
  if (&e != &best) best.copy_from(e);
  std::swap(new_stats, best_stats);
  return true;
}

template <class P>
int pathfinder_base<P>::first_pass(embedding& e) {
  const std::vector<int> order = problem.variable_order(params.restrict_chains.empty() ? 3 : 1);
  for (const int v : order) {
    if (stopped()) return -2;
    if (!e[v].empty() && e.fully_linked(v)) continue;
    if (!rebuild_chain(e, v)) return -1;
  }
  return stop_check(1);
}

template <class P>
int pathfinder_base<P>::overlap_pass(embedding& e) {
  const int saved = problem.fill_limit;
  const int idle_pressure = params.max_passes > 0 ? (2 * variable_count) / params.max_passes : 0;
  const std::vector<int> order = problem.variable_order(0);
  bool improved = false;
  for (const int v : order) {
    if (stopped()) {
      problem.fill_limit = saved;
      return -2;
    }
    if (pressure < variable_count) {
      // Re-place v on qubits no more crowded than the most crowded one it leaves.
      absorb_neighbour_paths(e, v);
      int most = 0;
      for (const chain_node& n : e[v].nodes()) most = std::max(most, e.qubit_fill()[n.qubit]);
      problem.fill_limit = most;
      e.stash(v);
      if (!place_chain(e, v, 0)) {
        pressure += 3;
        e.restore(v);
        shift_neighbours_into(e, v, 0);
      }
    } else {
      problem.fill_limit = saved;
      absorb_neighbour_paths(e, v);
      e.tear_out(v);
      if (!place_chain(e, v, 0)) {
        problem.fill_limit = saved;
        return -1;
      }
    }
    improved = keep_if_better(e) || improved;
    if (problem.found_valid) break;
  }
  problem.fill_limit = saved;
  if (!improved) pressure += idle_pressure;
  return stop_check(improved ? 1 : 0);
}

template <class P>
int pathfinder_base<P>::forced_pass(embedding& e) {
  const std::vector<int> order = problem.variable_order(3);
  bool improved = false;
  for (const int v : order) {
    if (stopped()) return -2;
    if (!rebuild_chain(e, v)) return -1;
    improved = keep_if_better(e) || improved;
    if (problem.found_valid) break;
  }
  return stop_check(improved ? 1 : 0);
}

template <class P>
int pathfinder_base<P>::shortening_pass(embedding& e) {
  // All variables break ties alike during this pass, by one fresh ranking.
  const int shared = tie_rank_of[0];
  problem.shuffle(std::span<int>(tie_rank_pool.data() + static_cast<std::size_t>(shared) * total_qubits, qubit_count));
  std::fill(tie_rank_of.begin(), tie_rank_of.end(), shared);
  const std::vector<int> order = problem.variable_order(problem.improved_last ? 5 : 3);
  bool improved = false;
  for (const int v : order) {
    if (stopped()) return -2;
    if (!rebuild_chain(e, v)) return -1;
    improved = keep_if_better(e) || improved;
  }
  return stop_check(improved ? 1 : 0);
}

template <class P>
void pathfinder_base<P>::single_pass(int strategy, int chain_bound, int fill, bool short_mode, bool from_initial,
                                     double base_ceiling) {
  const std::vector<int> order = problem.variable_order(strategy);
  if (order.empty()) {
    throw BadInitializationException(
        "the variable ordering has length zero, did you attempt VARORDER_KEEP without running another strategy "
        "first?");
  }
  single_pass_over(order, chain_bound, fill, short_mode, from_initial, base_ceiling);
}

template <class P>
int pathfinder_base<P>::single_pass_over(const std::vector<int>& order, int chain_bound, int fill, bool short_mode,
                                         bool from_initial, double base_ceiling) {
  const int saved = problem.fill_limit;
  problem.fill_limit = fill + 1;
  problem.pass_base_ceiling = base_ceiling;
  if (from_initial) best.copy_from(initial);
  for (const int v : order) {
    if (v < 0 || v >= variable_count) continue;
    bool placed;
    if (!best[v].empty()) {
      absorb_neighbour_paths(best, v);
      bool shared_qubit = false;
      for (const chain_node& n : best[v].nodes()) shared_qubit = shared_qubit || best.qubit_fill()[n.qubit] > 1;
      if (short_mode && !shared_qubit) {
        grow_free_chain(best, v, chain_bound);
        placed = true;
      } else {
        if (!best[v].empty()) best.tear_out(v);
        placed = place_chain(best, v, chain_bound);
      }
    } else if (short_mode) {
      grow_free_chain(best, v, chain_bound);
      placed = true;
    } else {
      placed = place_chain(best, v, chain_bound);
    }
    if (chain_bound > 0 && placed && static_cast<int>(best[v].size()) > chain_bound) {
      absorb_neighbour_paths(best, v);
      best.tear_out(v);
    }
  }
  problem.fill_limit = saved;
  return saved;
}

// ---------------------------------------------------------------------------------------
// Chain routines

template <class P>
bool pathfinder_base<P>::rebuild_chain(embedding& e, int v) {
  if (problem.found_valid || problem.last_chance) absorb_neighbour_paths(e, v);
  if (problem.found_valid) {
    grow_free_chain(e, v, problem.chain_size_cap);
    return true;
  }
  e.tear_out(v);
  return place_chain(e, v, problem.chain_size_cap);
}

template <class P>
void pathfinder_base<P>::absorb_neighbour_paths(embedding& e, int v) {
  for (const int u : problem.var_neighbours[v]) {
    if (problem.fixed(u)) continue;
    if (e[v].get_link(u) >= 0 && e[u].get_link(v) >= 0) e[v].shift_link(e[u], accepts(), 0);
  }
}

template <class P>
void pathfinder_base<P>::shift_neighbours_into(embedding& e, int v, int bound) {
  for (const int u : problem.var_neighbours[v]) {
    if (e[u].empty() || problem.fixed(u)) continue;
    e[u].shift_link(e[v], accepts(), bound);
  }
}

template <class P>
bool pathfinder_base<P>::place_chain(embedding& e, int v, int bound) {
  const std::span<int> list = problem.perturbed_neighbours(v);
  if (!list.empty()) {
    const int u = list[problem.uniform_int(0, static_cast<int>(list.size()) - 1)];
    if (u != v) std::swap(tie_rank_of[u], tie_rank_of[v]);
  }
  prepare_root_distances(e, v);

  // Every free qubit of least cost, in one pass.
  root_candidates.clear();
  int64_t least = max_distance;
  for (int q = 0; q < qubit_count; ++q) {
    const int64_t c = root_cost[q];
    if (c < least) {
      least = c;
      root_candidates.clear();
    }
    if (c == least) root_candidates.push_back(q);
  }
  const int root = root_candidates[problem.uniform_int(0, static_cast<int>(root_candidates.size()) - 1)];
  if (root_cost[root] == max_distance) return false;
  e.build_chain(v, root, tables());
  shift_neighbours_into(e, v, bound);
  return true;
}

template <class P>
template <typename Work>
void pathfinder_base<P>::for_each_slot(std::size_t slots, bool split, Work&& work) {
  if (!split) {
    for (std::size_t i = 0; i < slots; ++i) work(i);
    return;
  }
  jobs_->run(slots, [&](std::size_t i) { work(i); });
}

template <class P>
void pathfinder_base<P>::grow_free_chain(embedding& e, int v, int bound) {
  const int old_size = e.stash(v);
  const unsigned cut = static_cast<unsigned>(std::max(bound, old_size));
  const std::span<int> neighbours = problem.var_neighbours[v];
  problem.shuffle(neighbours);
  const std::size_t slots = neighbours.size();
  const std::vector<int>& fill = e.qubit_fill();
  const search_tables t = tables();
  const std::size_t work_floor = detail::min_parallel_work.load(std::memory_order_relaxed);
  const bool can_split = jobs_ != nullptr && jobs_->size() > 1 && slots >= 2;
  const neighbour_table& adjacency = problem.qubit_neighbours;

  // Breadth-first searches from every neighbour's chain over empty qubits, all at once:
  // per qubit a bit set of the searches that have reached it (`seen`) and of those that
  // expand it at the current level (`front`). A level is expanded for every search in one
  // sweep; a qubit that every search has reached is a candidate root, taken in the order
  // in which searching one neighbour after another, each in rank order, would complete it.
  // Marks and distances are kept per search; parents are derived when a path asks for one.
  const std::size_t words = (slots + 63) / 64;
  const auto bits = [&](std::vector<uint64_t>& set, int q) { return set.data() + static_cast<std::size_t>(q) * words; };
  std::vector<uint64_t> full(words, ~uint64_t{0});
  if (slots % 64 != 0) full.back() = (uint64_t{1} << (slots % 64)) - 1;
  // A qubit that a chain holds is never expanded, nor a candidate, and a path never passes
  // it, so what the searches would write there is never read: it counts as reached by all.
  for (std::size_t q = 0; q < total_qubits; ++q) {
    const bool held = fill[q] != 0;
    uint64_t* seen = bits(seen_bits, static_cast<int>(q));
    for (std::size_t w = 0; w < words; ++w) seen[w] = held ? full[w] : 0;
  }
  if (P::has_domains) std::fill(blocked_bits.begin(), blocked_bits.begin() + total_qubits * words, 0);
  front_list.clear();
  next_list.clear();
  slot_ranks.resize(slots);
  slot_fixed.resize(slots);
  for (std::size_t i = 0; i < slots; ++i) {
    slot_ranks[i] = tie_rank(neighbours[i]);
    slot_fixed[i] = problem.fixed(neighbours[i]) ? 1 : 0;
  }
  for_each_slot(slots, can_split && slots * total_qubits >= 4 * work_floor, [&](std::size_t i) {
    problem.prepare_visited(std::span<int8_t>(t.mark_of(static_cast<int>(i)), total_qubits), v, neighbours[i]);
  });
  if constexpr (P::has_domains) {
    // A qubit forbidden to both counts as reached by that search, but is never entered.
    for (std::size_t i = 0; i < slots; ++i) {
      const int8_t* mark = t.mark_of(static_cast<int>(i));
      for (std::size_t q = 0; q < total_qubits; ++q) {
        if (mark[q] != -1) continue;
        bits(blocked_bits, static_cast<int>(q))[i >> 6] |= uint64_t{1} << (i & 63);
        bits(seen_bits, static_cast<int>(q))[i >> 6] |= uint64_t{1} << (i & 63);
      }
    }
  }
  const auto add_to = [&](std::vector<uint64_t>& set, std::vector<int>& list, int q, std::size_t i) {
    uint64_t* b = bits(set, q);
    if (std::all_of(b, b + words, [](uint64_t w) { return w == 0; })) list.push_back(q);
    b[i >> 6] |= uint64_t{1} << (i & 63);
  };
  for (std::size_t i = 0; i < slots; ++i) {
    const int slot = static_cast<int>(i);
    int8_t* mark = t.mark_of(slot);
    int* parent = t.parent_of(slot);
    int64_t* distance = t.distance_of(slot);
    const chain& source = e[neighbours[i]];
    if (!slot_fixed[i]) {
      for (const chain_node& c : source.nodes()) {
        parent[c.qubit] = -1;
        mark[c.qubit] = 1;
        distance[c.qubit] = 0;
        bits(seen_bits, c.qubit)[i >> 6] |= uint64_t{1} << (i & 63);
        add_to(front_bits, front_list, c.qubit, i);
      }
    } else {
      // A fixed chain is reached from the empty qubits beside it, at distance 1.
      for (const chain_node& c : source.nodes()) {
        parent[c.qubit] = -1;
        for (const int r : adjacency[c.qubit]) {
          if (mark[r] != 0 || fill[r] != 0) continue;
          parent[r] = c.qubit;
          mark[r] = 1;
          distance[r] = 1;
          bits(seen_bits, r)[i >> 6] |= uint64_t{1} << (i & 63);
          add_to(next_bits, next_list, r, i);
        }
      }
    }
  }

  // The searches in `reached` that reach q for the first time, at `level`: q is marked for
  // them with its distance and its parent left to derive, and when q is empty they expand
  // it at that level (next_bits, q listed once in `list`).
  const auto settle = [&](int q, const uint64_t* reached, int64_t level, std::vector<int>& list) {
    uint64_t* seen = bits(seen_bits, q);
    uint64_t* next = bits(next_bits, q);
    bool was_listed = false;
    bool added = false;
    for (std::size_t w = 0; w < words; ++w) {
      was_listed = was_listed || next[w] != 0;
      uint64_t fresh = reached[w] & ~seen[w];
      if (fresh == 0) continue;
      seen[w] |= fresh;
      const bool empty = fill[q] == 0;
      const int64_t d = empty ? level : max_distance;
      if (empty) {
        next[w] |= fresh;
        added = true;
      }
      while (fresh != 0) {
        const int slot = static_cast<int>(w * 64 + static_cast<std::size_t>(__builtin_ctzll(fresh)));
        fresh &= fresh - 1;
        t.mark_of(slot)[q] = 1;
        t.distance_of(slot)[q] = d;
        t.parent_of(slot)[q] = parent_finder::unknown;
      }
    }
    if (added && !was_listed) list.push_back(q);
  };

  // A qubit that every search has reached gains nothing more; the pulled sweep passes it by.
  const auto settled = [&](int q) {
    const uint64_t* seen = bits(seen_bits, q);
    for (std::size_t w = 0; w < words; ++w) {
      if (seen[w] != full[w]) return false;
    }
    return true;
  };
  const parent_finder parents{&t, &adjacency, fill.data(), slot_ranks.data()};
  unsigned best_size = std::numeric_limits<unsigned>::max();
  bool accepted = false;
  // A candidate found at a level has at least that many qubits (its chain joins it to the
  // farthest neighbour over empty qubits), so once one of `best_size` is kept, later levels
  // cannot beat it. Domains may let a chain leave a neighbour's search; then all levels run.
  const auto worth_searching = [&](int level) {
    return P::has_domains || static_cast<unsigned>(level) < best_size;
  };
  for (int level = 0; level <= old_size && !accepted && worth_searching(level); ++level) {
    if (front_list.empty() && level > 0) break;

    // Candidates: empty free qubits that this level's front completes.
    level_candidates.clear();
    for (const int q : front_list) {
      if (q >= qubit_count || fill[q] != 0) continue;
      const uint64_t* seen = bits(seen_bits, q);
      const uint64_t* blocked = P::has_domains ? bits(blocked_bits, q) : nullptr;
      bool complete = true;
      for (std::size_t w = 0; w < words && complete; ++w) {
        complete = (seen[w] & ~(blocked ? blocked[w] : 0)) == full[w];
      }
      if (!complete) continue;
      const uint64_t* front = bits(front_bits, q);
      std::size_t w = words;
      while (front[w - 1] == 0) --w;
      const std::size_t last = (w - 1) * 64 + static_cast<std::size_t>(63 - __builtin_clzll(front[w - 1]));
      const uint64_t order = (static_cast<uint64_t>(last) << 32) | static_cast<uint32_t>(slot_ranks[last][q]);
      level_candidates.emplace_back(order, q);
    }
    std::sort(level_candidates.begin(), level_candidates.end());

    // Each candidate is measured in a chain of its own, outside the embedding, so the jobs
    // may measure a level's candidates at once; they are then judged in order, as if one
    // after another: the first shorter than `cut` is taken, else the first shortest is kept.
    const std::size_t roots = level_candidates.size();
    while (trial_chains.size() < roots) {
      trial_chains.emplace_back(v);
      trial_meets.emplace_back();
    }
    // A measurement gives up at the size of the best candidate kept when the level began
    // (or, one after another, the best so far): such a candidate would be passed over anyway.
    trial_sizes.resize(std::max(trial_sizes.size(), roots));
    const auto measure = [&](std::size_t k) {
      trial_chains[k].reset(v);
      const bool whole = e.grow_chain(trial_chains[k], level_candidates[k].second, t, parents, trial_meets[k],
                                      best_size);
      trial_sizes[k] = whole ? static_cast<unsigned>(trial_chains[k].size()) : best_size;
    };
    // The first candidate is usually taken, so it is measured alone; the jobs measure the
    // others at once when it is not.
    bool measured_rest = false;
    for (std::size_t k = 0; k < roots; ++k) {
      if (k == 1 && can_split && roots >= 3 && (roots - 1) * slots * 64 >= work_floor) {
        for_each_slot(roots - 1, true, [&](std::size_t i) { measure(i + 1); });
        measured_rest = true;
      }
      if (!measured_rest) measure(k);
      const unsigned size = trial_sizes[k];
      if (size >= best_size) continue;
      if (size < cut) {
        e.install_chain(v, trial_chains[k], trial_meets[k]);
        accepted = true;
        break;
      }
      best_candidate.reset(v);
      best_candidate = trial_chains[k];
      best_meets = trial_meets[k];
      best_size = size;
    }

    // The candidates are judged before the next level is searched: an accepted one, or one
    // that no later level can beat, ends the search without it.
    if (accepted || !(level < old_size && worth_searching(level + 1))) break;

    // Expand the front by one level: pushed from the front when it is small, pulled by every
    // qubit (each range of qubits by one job) when it is large and jobs are at hand.
    std::size_t push_work = 0;
    for (const int q : front_list) push_work += static_cast<std::size_t>(adjacency.degree(q));
    const int64_t next_level = level + 1;
    if (can_split && push_work * words >= work_floor && 2 * push_work >= adjacency_size) {
      const int ranges = jobs_->size();
      if (range_lists.size() < static_cast<std::size_t>(ranges)) range_lists.resize(ranges);
      range_reached.resize(static_cast<std::size_t>(ranges) * words);
      jobs_->run(static_cast<std::size_t>(ranges), [&](std::size_t k) {
        std::vector<int>& list = range_lists[k];
        list.clear();
        uint64_t* reached = range_reached.data() + k * words;
        const std::size_t begin = total_qubits * k / ranges;
        const std::size_t end = total_qubits * (k + 1) / ranges;
        for (std::size_t q = begin; q < end; ++q) {
          if (settled(static_cast<int>(q))) continue;
          std::fill(reached, reached + words, 0);
          bool any = false;
          for (const int r : adjacency[static_cast<int>(q)]) {
            const uint64_t* front = bits(front_bits, r);
            for (std::size_t w = 0; w < words; ++w) {
              reached[w] |= front[w];
              any = any || front[w] != 0;
            }
          }
          if (any) settle(static_cast<int>(q), reached, next_level, list);
        }
      });
      for (int k = 0; k < ranges; ++k) next_list.insert(next_list.end(), range_lists[k].begin(), range_lists[k].end());
    } else {
      touched.clear();
      for (const int q : front_list) {
        const uint64_t* front = bits(front_bits, q);
        for (const int r : adjacency[q]) {
          // Only the searches that have not reached r yet count there.
          const uint64_t* seen = bits(seen_bits, r);
          bool fresh = false;
          for (std::size_t w = 0; w < words; ++w) fresh = fresh || (front[w] & ~seen[w]) != 0;
          if (!fresh) continue;
          uint64_t* reached = bits(reached_bits, r);
          if (std::all_of(reached, reached + words, [](uint64_t w) { return w == 0; })) touched.push_back(r);
          for (std::size_t w = 0; w < words; ++w) reached[w] |= front[w];
        }
      }
      for (const int q : touched) {
        uint64_t* reached = bits(reached_bits, q);
        settle(q, reached, next_level, next_list);
        std::fill(reached, reached + words, 0);
      }
    }

    for (const int q : front_list) std::fill(bits(front_bits, q), bits(front_bits, q) + words, 0);
    front_list.clear();
    std::swap(front_bits, next_bits);
    std::swap(front_list, next_list);
  }
  // The fronts left behind are cleared for the next search.
  for (const int q : front_list) std::fill(bits(front_bits, q), bits(front_bits, q) + words, 0);
  for (const int q : next_list) std::fill(bits(next_bits, q), bits(next_bits, q) + words, 0);
  front_list.clear();
  next_list.clear();

  if (!accepted) {
    if (best_size != std::numeric_limits<unsigned>::max()) {
      e.install_chain(v, best_candidate, best_meets);
    } else {
      e.restore(v);  // no candidate: the old chain comes back
    }
  }
  shift_neighbours_into(e, v, bound);
}

// ---------------------------------------------------------------------------------------
// Root costs

template <class P>
void pathfinder_base<P>::prepare_root_distances_with(const embedding& emb, int u, job_team* team) {
  const std::vector<int>& fill = emb.qubit_fill();
  problem.prepare_root_costs(root_cost, u);
  int max_load = 0;
  for (int q = 0; q < qubit_count; ++q) max_load = std::max(max_load, fill[q]);
  problem.compute_cost_table(max_load);
  for (int q = 0; q < qubit_count; ++q) qubit_cost[q] = fill[q] <= 63 ? problem.cost_by_load[fill[q]] : max_distance;

  const std::span<const int> neighbours = problem.var_neighbours[u];
  embedded_slots.clear();
  for (std::size_t i = 0; i < neighbours.size(); ++i) {
    if (!emb[neighbours[i]].empty()) embedded_slots.push_back(static_cast<int>(i));
  }
  const std::size_t embedded = embedded_slots.size();
  const bool split = team != nullptr && team->size() > 1 && embedded >= 2 &&
                     embedded * total_qubits >= detail::min_parallel_work.load(std::memory_order_relaxed);

  // The searches: each neighbour is taken by exactly one job and writes only its own slot.
  if (split) {
    team->run(embedded, [&](std::size_t k) { search_from_chain(emb, u, embedded_slots[k]); });
  } else {
    for (const int slot : embedded_slots) search_from_chain(emb, u, slot);
  }

  for (const int slot : embedded_slots) {
    const int v = neighbours[slot];
    if (!problem.fixed(v)) charge_chain(emb, v);
  }

  if (embedded == 0) {
    // Without placed neighbours the least crowded qubits are the cheapest roots.
    const int limit = problem.fill_limit;
    for (int q = 0; q < qubit_count; ++q) {
      root_cost[q] = fill[q] >= limit ? max_distance : std::max(root_cost[q], qubit_cost[q]);
    }
  } else if (split) {
    // Contiguous ranges of the free qubits, the first qubit_count % ranges one longer.
    const int ranges = team->size();
    const int per = qubit_count / ranges;
    const int extra = qubit_count % ranges;
    team->run(static_cast<std::size_t>(ranges), [&](std::size_t k) {
      const int range = static_cast<int>(k);
      const int begin = range * per + std::min(range, extra);
      const int end = begin + per + (range < extra ? 1 : 0);
      for (const int slot : embedded_slots) add_neighbour_distances(emb, slot, begin, end);
    });
  } else {
    for (const int slot : embedded_slots) add_neighbour_distances(emb, slot, 0, qubit_count);
  }
}

template <class P>
void pathfinder_base<P>::search_from_chain(const embedding& emb, int u, int slot) {
  if (auto hook = detail::search_hook.load(std::memory_order_relaxed)) hook();
  const int v = problem.var_neighbours[u][slot];
  const search_tables t = tables();
  int8_t* mark = t.mark_of(slot);
  int* parent = t.parent_of(slot);
  int64_t* distance = t.distance_of(slot);
  const int* rank = tie_rank(v);
  const int* fill = emb.qubit_fill().data();
  const int64_t* cost = qubit_cost.data();
  const int limit = problem.fill_limit;
  const neighbour_table& adjacency = problem.qubit_neighbours;
  search_heap heap(heap_storage.data() + static_cast<std::size_t>(slot) * total_qubits);

  problem.prepare_visited(std::span<int8_t>(mark, total_qubits), u, v);
  if (!problem.fixed(v)) {
    for (const chain_node& c : emb[v].nodes()) {
      parent[c.qubit] = -1;
      mark[c.qubit] = 1;
      distance[c.qubit] = 0;
      heap.push(c.qubit, rank[c.qubit], 0);
    }
  } else {
    // A fixed chain is entered from the free qubits beside it, at their cost.
    for (const chain_node& c : emb[v].nodes()) {
      parent[c.qubit] = -1;
      for (const int r : adjacency[c.qubit]) {
        if (mark[r] != 0) continue;
        mark[r] = 1;
        parent[r] = c.qubit;
        distance[r] = cost[r];
        heap.push(r, rank[r], cost[r]);
      }
    }
  }
  // The cost of entering a qubit depends on that qubit alone, so its first push carries
  // its least distance: no decrease-key, and distances are final when pushed.
  while (!heap.empty()) {
    const heap_entry top = heap.pop();
    for (const int r : adjacency[top.qubit]) {
      if (mark[r] != 0) continue;
      mark[r] = 1;
      if (fill[r] >= limit) {
        distance[r] = max_distance;
        continue;
      }
      parent[r] = top.qubit;
      const int64_t d = add_costs(top.distance, cost[r]);
      distance[r] = d;
      heap.push(r, rank[r], d);
    }
  }
}

template <class P>
void pathfinder_base<P>::charge_chain(const embedding& emb, int v) {
  const std::vector<int>& fill = emb.qubit_fill();
  const int limit = problem.fill_limit;
  for (const chain_node& c : emb[v].nodes()) {
    const int q = c.qubit;
    // Only free qubits have root costs; a chain may hold a reserved one.
    if (q >= qubit_count) continue;
    const int64_t cost = qubit_cost[q];
    if (root_cost[q] == max_distance || cost == max_distance || cost <= 0 || fill[q] >= limit) {
      root_cost[q] = max_distance;
    } else {
      root_cost[q] = add_costs(root_cost[q], cost);
    }
  }
}

template <class P>
void pathfinder_base<P>::add_neighbour_distances(const embedding& emb, int slot, int begin, int end) {
  const search_tables t = tables();
  const int8_t* mark = t.mark_of(slot);
  const int64_t* distance = t.distance_of(slot);
  const int* fill = emb.qubit_fill().data();
  const int limit = problem.fill_limit;
  int64_t* costs = root_cost.data();
  for (int q = begin; q < end; ++q) {
    if (mark[q] == 1 && costs[q] != max_distance && distance[q] != max_distance && fill[q] < limit) {
      costs[q] = add_costs(costs[q], distance[q]);
    } else {
      costs[q] = max_distance;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Instances

namespace {

template <class F, class D, class O>
std::unique_ptr<pathfinder_public_interface> MakeFor(parameters& params, int var_count, int fixed_count,
                                                     int qubit_count, int reserved_count,
                                                     neighbour_table& var_neighbours,
                                                     const neighbour_table& qubit_neighbours) {
  using problem_type = embedding_problem<F, D, O>;
  if (params.thread_count < 2) {
    return std::make_unique<pathfinder_serial<problem_type>>(params, var_count, fixed_count, qubit_count,
                                                             reserved_count, var_neighbours, qubit_neighbours);
  }
  return std::make_unique<pathfinder_parallel<problem_type>>(params, var_count, fixed_count, qubit_count,
                                                             reserved_count, var_neighbours, qubit_neighbours);
}

template <class F, class D>
std::unique_ptr<pathfinder_public_interface> MakeWithOutput(parameters& params, int var_count, int fixed_count,
                                                            int qubit_count, int reserved_count,
                                                            neighbour_table& var_neighbours,
                                                            const neighbour_table& qubit_neighbours) {
  if (params.verbose > 0) {
    return MakeFor<F, D, output_handler<1>>(params, var_count, fixed_count, qubit_count, reserved_count,
                                            var_neighbours, qubit_neighbours);
  }
  return MakeFor<F, D, output_handler<0>>(params, var_count, fixed_count, qubit_count, reserved_count,
                                          var_neighbours, qubit_neighbours);
}

template <class F>
std::unique_ptr<pathfinder_public_interface> MakeWithDomain(parameters& params, int var_count, int fixed_count,
                                                            int qubit_count, int reserved_count,
                                                            neighbour_table& var_neighbours,
                                                            const neighbour_table& qubit_neighbours) {
  if (!params.restrict_chains.empty()) {
    return MakeWithOutput<F, domain_handler_masked>(params, var_count, fixed_count, qubit_count, reserved_count,
                                                    var_neighbours, qubit_neighbours);
  }
  return MakeWithOutput<F, domain_handler_universe>(params, var_count, fixed_count, qubit_count, reserved_count,
                                                    var_neighbours, qubit_neighbours);
}

}  // namespace

std::unique_ptr<pathfinder_public_interface> make_pathfinder(parameters& params, int var_count, int fixed_count,
                                                             int qubit_count, int reserved_count,
                                                             neighbour_table& var_neighbours,
                                                             const neighbour_table& qubit_neighbours) {
  if (!params.fixed_chains.empty()) {
    return MakeWithDomain<fixed_handler_hival>(params, var_count, fixed_count, qubit_count, reserved_count,
                                               var_neighbours, qubit_neighbours);
  }
  return MakeWithDomain<fixed_handler_none>(params, var_count, fixed_count, qubit_count, reserved_count,
                                            var_neighbours, qubit_neighbours);
}

}  // namespace libzor::find_embedding
