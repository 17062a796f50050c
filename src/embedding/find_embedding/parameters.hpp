// What every part of the minor-embedding heuristic shares: the graph record it is
// handed, its parameter block with the random generator, the callback interface with
// the stop check, and its exception classes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace libzor::minorminer {

/// Base of every error of the heuristic; reaches Python as RuntimeError.
class MinorMinerException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace libzor::minorminer

namespace libzor::find_embedding {

class CorruptParametersException : public minorminer::MinorMinerException {
 public:
  using MinorMinerException::MinorMinerException;
};
class BadInitializationException : public minorminer::MinorMinerException {
 public:
  using MinorMinerException::MinorMinerException;
};
class ProblemCancelledException : public minorminer::MinorMinerException {
 public:
  using MinorMinerException::MinorMinerException;
};
class TimeoutException : public minorminer::MinorMinerException {
 public:
  using MinorMinerException::MinorMinerException;
};

/// Steady-clock time points in nanoseconds: the heuristic's deadline.
using clock = std::chrono::steady_clock;
using time_point = std::chrono::time_point<clock, std::chrono::nanoseconds>;

/// `now` + `seconds`, saturated: a huge or NaN time-out gives no deadline, a negative one
/// a deadline already passed.
time_point deadline_after(time_point now, double seconds);

/// Per node an ascending list of its neighbours, stored flat (offsets into one array).
/// Lists keep their length; their order may be changed in place.
class neighbour_table {
 public:
  neighbour_table() = default;
  /// From sorted, de-duplicated (node, neighbour) pairs over `node_count` nodes.
  neighbour_table(std::size_t node_count, const std::vector<std::pair<int, int>>& sorted_pairs);

  std::size_t size() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }
  std::span<int> operator[](int node) { return {items_.data() + offsets_[node], items_.data() + offsets_[node + 1]}; }
  std::span<const int> operator[](int node) const {
    return {items_.data() + offsets_[node], items_.data() + offsets_[node + 1]};
  }
  /// Length of list `node`.
  int degree(int node) const { return offsets_[node + 1] - offsets_[node]; }
  /// Length of the longest list (0 for none).
  int max_degree() const;

 private:
  std::vector<int> offsets_;  ///< node_count + 1 entries
  std::vector<int> items_;    ///< all lists, one after another
};

/// An undirected graph as an edge list; repeats, self-loops and isolated nodes allowed.
struct edge_list_graph {
  std::vector<int> edges_a;  ///< first endpoint of each edge
  std::vector<int> edges_b;  ///< second endpoint of each edge
  std::size_t node_count = 0;  ///< nodes are 0 .. node_count - 1

  /// Neighbours of the variables in their new numbers (`relabel`: node -> new number); a
  /// fixed node (`fixed` non-zero) gets an empty list but is listed by its free neighbours.
  neighbour_table source_neighbours(const std::vector<int>& relabel, const std::vector<int>& fixed) const;
  /// Neighbours of the qubits of a component whose free qubits are 0 .. free_count - 1;
  /// only free qubits are listed as neighbours.
  neighbour_table target_neighbours(int free_count) const;
};

/// The published xorshift128+ generator.
struct xorshift128plus {
  uint64_t s0 = 0;  ///< state word 0
  uint64_t s1 = 0;  ///< state word 1

  /// One 64-bit output.
  uint64_t next() {
    uint64_t t = s0;
    const uint64_t y = s1;
    s0 = y;
    t ^= t << 23;
    s1 = t ^ y ^ (t >> 17) ^ (y >> 26);
    return s1 + y;
  }
  /// Both words from one value through SplitMix64.
  void seed(uint64_t x);
};

/// Callbacks of one run: messages and the stop conditions. Called on the searching thread only.
class LocalInteraction {
 public:
  virtual ~LocalInteraction() = default;
  /// A progress message of level 1 to 3.
  virtual void display_output(int level, const std::string& text) = 0;
  /// An error message.
  virtual void display_error(int level, const std::string& text) = 0;
  /// Whether the deadline `stop` has passed.
  virtual bool timed_out(time_point stop) = 0;
  /// Whether the user asked to stop.
  virtual bool cancelled(time_point stop) = 0;

  /// Throws ProblemCancelledException when cancelled, else TimeoutException when timed out.
  void check_stop(time_point stop);
};

/// Variable -> qubits.
using chain_map = std::map<int, std::vector<int>>;

/// The settings of one run.
class parameters {
 public:
  parameters() = default;
  /// The run copy: the scalars and the interaction of `source`, a generator seeded from one
  /// draw of `source`'s, and the given chain maps; CorruptParametersException for a
  /// `verbose` above 3.
  parameters(parameters& source, chain_map fixed, chain_map initial, chain_map restrict);

  std::shared_ptr<LocalInteraction> interaction;  ///< messages and stop checks; none means a plain deadline
  int improvement_patience = 10;  ///< passes without improvement before a trial ends
  xorshift128plus random_state;   ///< the source of every random choice
  double timeout = 1000.0;        ///< seconds from the start of the search to its deadline
  double max_weight_base = std::numeric_limits<double>::max();  ///< cap of the qubit weight base
  int trials = 10;                ///< fresh starts of the search
  int verbose = 0;                ///< message level 0 to 3
  bool cancel_quietly = false;    ///< a cancellation ends the search like a time-out
  int max_passes = std::numeric_limits<int>::max();  ///< improvement passes per trial
  int max_fill = std::numeric_limits<int>::max();    ///< most chains on one qubit
  bool return_on_failure = false;  ///< chains of the best embedding also when none is valid
  int shortening_patience = 2;     ///< chain-length passes without improvement; 0 skips them
  int thread_count = 1;            ///< below 2 everything runs on the calling thread
  bool skip_initialization = false;  ///< start from `initial_chains` as they are
  chain_map fixed_chains;     ///< chains held for the whole run
  chain_map initial_chains;   ///< starting chains
  chain_map restrict_chains;  ///< the only qubits a variable may use
};

}  // namespace libzor::find_embedding
