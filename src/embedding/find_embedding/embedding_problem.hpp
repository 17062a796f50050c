// The embedding problem of one run: counts, neighbour tables, weight limits, search
// flags, random draws and variable orders, joined with three handlers (fixed
// variables, qubit domains, progress output) chosen when the run starts.
//
// Numbering: free variables 0 .. var_count - 1, fixed ones after; free qubits
// 0 .. qubit_count - 1 of the searched component, reserved ones after.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

#include "embedding/find_embedding/parameters.hpp"

namespace libzor::find_embedding {

/// The unreachable cost; sums that meet it stay unreachable.
inline constexpr int64_t max_distance = std::numeric_limits<int64_t>::max();
/// The largest finite cost; finite sums saturate here instead of overflowing.
inline constexpr int64_t max_finite_distance = max_distance - 1;

/// a + b for costs: unreachable when either is, else saturated at max_finite_distance.
inline int64_t add_costs(int64_t a, int64_t b) {
  if (a == max_distance || b == max_distance) return max_distance;
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum) || sum > max_finite_distance) return max_finite_distance;
  return sum;
}

/// The part common to every problem class.
class embedding_problem_base {
 public:
  /// Throws MinorMinerException "problem has too few nodes or edges" for no free qubit.
  embedding_problem_base(parameters& params, int var_count, int fixed_var_count, int qubit_count,
                         int reserved_qubit_count, neighbour_table& var_neighbours,
                         const neighbour_table& qubit_neighbours);
  virtual ~embedding_problem_base() = default;

  int var_count;             ///< free variables
  int fixed_var_count;       ///< fixed variables, numbered from var_count
  int qubit_count;           ///< free qubits
  int reserved_qubit_count;  ///< reserved qubits, numbered from qubit_count
  const neighbour_table& qubit_neighbours;  ///< per qubit its free neighbours
  neighbour_table& var_neighbours;          ///< per variable its neighbours; lists are reordered in place
  std::vector<int> ordering;          ///< the variable order of the last call of variable_order
  std::vector<int> ordering_marks;    ///< per variable, while an order is built
  std::vector<int> ordering_scratch;  ///< shuffled free variables, while an order is built
  uint64_t overflow_scale;  ///< qubit_count * max(1, longest variable neighbour list), never wrapped
  parameters& params;       ///< the run's parameter block and generator

  double base_ceiling = 1.0;       ///< cap of the weight base: max(max_weight_base, 1)
  double pass_base_ceiling = 0.0;  ///< further cap set by single_pass_over
  std::array<int64_t, 64> cost_by_load{};  ///< cost of entering a qubit, by the chains on it
  int found_valid = 0;     ///< a valid embedding (no shared free qubit) has been measured
  int last_chance = 0;     ///< the current pass is the last of its trial
  int chain_size_cap = 0;  ///< longest chain of the best valid embedding; 0 for none
  int improved_last = 0;   ///< the last pass improved the best embedding
  int fill_limit = 0;      ///< a qubit with this many chains may not join a chain being placed

  /// Resets the limits and flags; MinorMinerException "problem is too large to avoid overflow".
  void init_weight_limits();
  /// Fills cost_by_load for the largest fill `max_load` of a free qubit.
  void compute_cost_table(int max_load);

  /// A uniform integer in lo .. hi.
  int uniform_int(int lo, int hi);
  /// Shuffles the list in place.
  void shuffle(std::span<int> list);
  /// One random bit.
  bool coin() { return (params.random_state.next() >> 63) != 0; }
  /// The order of strategy 0 to 5 (5 keeps the last one); CorruptParametersException otherwise.
  const std::vector<int>& variable_order(int strategy);
  /// u's neighbour list after one random exchange of two adjacent entries.
  std::span<int> perturbed_neighbours(int u);
};

/// Variables from var_count on are fixed and qubits from qubit_count on reserved.
class fixed_handler_hival {
 public:
  fixed_handler_hival(int var_count, int qubit_count) : hival_var_count_(var_count), hival_qubit_count_(qubit_count) {}
  virtual ~fixed_handler_hival() = default;
  bool fixed(int v) const { return v >= hival_var_count_; }
  bool reserved(int q) const { return q >= hival_qubit_count_; }

 private:
  int hival_var_count_;
  int hival_qubit_count_;
};

/// Nothing fixed, nothing reserved.
class fixed_handler_none {
 public:
  virtual ~fixed_handler_none() = default;
  static constexpr bool fixed(int) { return false; }
  static constexpr bool reserved(int) { return false; }
};

/// Per variable a mask over all qubits: 0 allowed, -1 forbidden.
class domain_handler_masked {
 public:
  domain_handler_masked(const parameters& params, int var_count, int fixed_var_count, int qubit_count,
                        int reserved_qubit_count);
  virtual ~domain_handler_masked() = default;
  /// Marks of a search from v's chain on behalf of u: -1 only where both are forbidden.
  void prepare_visited(std::span<int8_t> marks, int u, int v) const;
  /// Root costs of u: 0 where allowed, unreachable where forbidden (free qubits only).
  void prepare_root_costs(std::span<int64_t> costs, int u) const;
  bool accepts(int u, int q) const { return masks_[static_cast<std::size_t>(u) * stride_ + q] == 0; }

 private:
  std::size_t stride_;     ///< qubits per mask
  std::vector<int> masks_;  ///< variable-major
};

/// Every qubit allowed for every variable.
class domain_handler_universe {
 public:
  virtual ~domain_handler_universe() = default;
  static void prepare_visited(std::span<int8_t> marks, int, int);
  static void prepare_root_costs(std::span<int64_t> costs, int);
  static constexpr bool accepts(int, int) { return true; }
};

/// Progress messages when `enabled`, through the interaction's display_output.
template <int enabled>
class output_handler {
 public:
  explicit output_handler(const parameters& params) : params_(params) {}
  template <typename... Args>
  void print(int level, const char* format, Args... args) const {
    if constexpr (enabled != 0) {
      if (params_.verbose < level || !params_.interaction) return;
      char buffer[1024];
      if constexpr (sizeof...(Args) == 0) {
        std::snprintf(buffer, sizeof buffer, "%s", format);
      } else {
        std::snprintf(buffer, sizeof buffer, format, args...);
      }
      params_.interaction->display_output(level, buffer);
    }
  }

 private:
  const parameters& params_;
};

/// A problem class: the common part and the three handlers.
template <class F, class D, class O>
class embedding_problem : public embedding_problem_base, public F, public D, public O {
 public:
  using fixed_handler = F;
  using domain_handler = D;
  using output_handler_type = O;
  static constexpr bool has_fixed = !std::is_same_v<F, fixed_handler_none>;
  static constexpr bool has_domains = std::is_same_v<D, domain_handler_masked>;

  embedding_problem(parameters& params, int var_count, int fixed_var_count, int qubit_count,
                    int reserved_qubit_count, neighbour_table& var_neighbours,
                    const neighbour_table& qubit_neighbours)
      : embedding_problem_base(params, var_count, fixed_var_count, qubit_count, reserved_qubit_count, var_neighbours,
                               qubit_neighbours),
        F(make_fixed(var_count, qubit_count)),
        D(make_domain(params, var_count, fixed_var_count, qubit_count, reserved_qubit_count)),
        O(params) {}

 private:
  static F make_fixed(int var_count, int qubit_count) {
    if constexpr (has_fixed) {
      return F(var_count, qubit_count);
    } else {
      return F();
    }
  }
  static D make_domain(const parameters& params, int var_count, int fixed_var_count, int qubit_count,
                       int reserved_qubit_count) {
    if constexpr (has_domains) {
      return D(params, var_count, fixed_var_count, qubit_count, reserved_qubit_count);
    } else {
      return D();
    }
  }
};

}  // namespace libzor::find_embedding
