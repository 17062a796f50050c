/*
 * Supplies the search with costs that grow with a qubit's load, random orders of variables and
 * neighbours, and masks of the qubits a variable may use. The constructor fixes overflow_scale,
 * from which init_weight_limits derives the fill limit and compute_cost_table the largest base
 * that still fits 64 bits. The draws advance params.random_state, so adding or reordering one
 * shifts the results of later ones. The domain handlers write the starting marks and root costs.
 */
#include "embedding/find_embedding/embedding_problem.hpp"

#include <algorithm>
#include <cmath>
#include <queue>
#include <tuple>
#include <utility>

namespace libzor::find_embedding {

embedding_problem_base::embedding_problem_base(parameters& params_, int var_count_, int fixed_var_count_,
                                               int qubit_count_, int reserved_qubit_count_,
                                               neighbour_table& var_neighbours_,
                                               const neighbour_table& qubit_neighbours_)
    : var_count(var_count_),
      fixed_var_count(fixed_var_count_),
      qubit_count(qubit_count_),
      reserved_qubit_count(reserved_qubit_count_),
      qubit_neighbours(qubit_neighbours_),
      var_neighbours(var_neighbours_),
      ordering(std::max(var_count_, 0), 0),
      ordering_marks(std::max(var_count_, 0), 0),
      ordering_scratch(std::max(var_count_, 0), 0),
      overflow_scale(0),
      params(params_) {
  if (qubit_count > 0 && var_neighbours.size() > 0) {
    const uint64_t longest = static_cast<uint64_t>(std::max(1, var_neighbours.max_degree()));
    // Taking a degree of at least 1 lets a problem without edges pass, so 0 remains only when one
    // of the tests above fails.
    overflow_scale = static_cast<uint64_t>(qubit_count) * longest;
  }
  if (overflow_scale == 0) throw minorminer::MinorMinerException("problem has too few nodes or edges");
  init_weight_limits();
}

void embedding_problem_base::init_weight_limits() {
  // Bits left for one cost once overflow_scale is set aside: 2048 qubits and degree 4 give a scale
  // of 2^13, hence 50 bits, and a max_fill of 60 is cut to 50.
  const double room = 63.0 - std::log2(static_cast<double>(overflow_scale));
  if (room < 2.0) throw minorminer::MinorMinerException("problem is too large to avoid overflow");
  fill_limit = params.max_fill;
  if (static_cast<double>(params.max_fill) > room) fill_limit = static_cast<int>(std::floor(room));
  base_ceiling = params.max_weight_base >= 1.0 ? params.max_weight_base : 1.0;  // NaN gives 1 too
  pass_base_ceiling = std::numeric_limits<double>::max();
  found_valid = 0;
  last_chance = 0;
  chain_size_cap = 0;
  improved_last = 0;
}

namespace {

// A power of the base as a cost: truncated, and clamped below the unreachable value
// where it does not fit (possible only for a tiny overflow_scale).
int64_t CostOfWeight(double weight) {
  constexpr double kTwoTo63 = 9223372036854775808.0;
  // This test has to precede the cast, which is undefined for values of 2^63 and above; infinity
  // and NaN fail the comparison and leave here too.
  if (!(weight < kTwoTo63)) return max_finite_distance;
  if (!(weight >= 0.0)) return 0;
  return std::min(static_cast<int64_t>(weight), max_finite_distance);
}

}  // namespace

void embedding_problem_base::compute_cost_table(int max_load) {
  const int m = std::min(max_load, 63);
  // Limits the base so that base^m times overflow_scale stays at about 2^63 or less. A scale of
  // 2^13 and m = 5 give an exponent of 10, a base of at most 1024; the 1.0 avoids dividing by
  // zero.
  const double exponent = m >= 1 ? (63.0 - std::log2(static_cast<double>(overflow_scale))) / m : 1.0;
  double base = base_ceiling;
  if (pass_base_ceiling < base) base = pass_base_ceiling;
  base = std::min(base, std::exp2(exponent));
  // Weights must not fall with the load (and never turn negative).
  if (!(base >= 1.0)) base = 1.0;
  double weight = 1.0;
  for (int i = 0; i <= m; ++i) {
    cost_by_load[i] = CostOfWeight(weight);
    weight *= base;
  }
  for (int i = m + 1; i < 64; ++i) cost_by_load[i] = max_distance;
}

int embedding_problem_base::uniform_int(int lo, int hi) {
  const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(hi) - static_cast<int64_t>(lo) + 1);
  uint64_t x = params.random_state.next();
  if (span == 0) return static_cast<int>(static_cast<int64_t>(lo) + static_cast<int64_t>(x));
  unsigned __int128 product = static_cast<unsigned __int128>(x) * span;
  uint64_t low = static_cast<uint64_t>(product);
  // The high half of x * span is the result, and redrawing the lowest products removes its bias.
  // The threshold, 2^64 mod span, is 4 for a span of 6; being below span, it needs computing only
  // when low is too.
  if (low < span) {
    const uint64_t threshold = (0 - span) % span;
    while (low < threshold) {
      x = params.random_state.next();
      product = static_cast<unsigned __int128>(x) * span;
      low = static_cast<uint64_t>(product);
    }
  }
  return static_cast<int>(static_cast<int64_t>(lo) + static_cast<int64_t>(product >> 64));
}

void embedding_problem_base::shuffle(std::span<int> list) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (std::size_t i = 1; i < list.size(); ++i) {
    const uint64_t bound = i + 1;
    uint64_t x;
    // Draws in the last block of bound values are accepted only if that block is complete, which
    // keeps x % bound uniform. For bound 2 every draw passes; for bound 3 only the largest 64-bit
    // value is redrawn.
    do {
      x = params.random_state.next();
    } while (!(x / bound < kMax / bound || kMax % bound == i));
    const std::size_t j = static_cast<std::size_t>(x % bound);
    if (j != i) std::swap(list[i], list[j]);
  }
}

std::span<int> embedding_problem_base::perturbed_neighbours(int u) {
  std::span<int> list = var_neighbours[u];
  if (list.size() == 2) {
    if (coin()) std::swap(list[0], list[1]);
  } else if (list.size() > 2) {
    // Swaps one adjacent pair in the table itself: with 4 neighbours i is 0 to 2. The slots of
    // search_tables follow positions in this list, so reorder before running the searches whose
    // tables are read.
    const int i = uniform_int(0, static_cast<int>(list.size()) - 2);
    std::swap(list[i], list[i + 1]);
  }
  return list;
}

const std::vector<int>& embedding_problem_base::variable_order(int strategy) {
  // The standing order is returned without a draw; other strategies overwrite the same vector, so
  // a reference from an earlier call shows the new order.
  if (strategy == 5) return ordering;
  ordering.clear();
  ordering_scratch.clear();
  for (int k = var_count - 1; k >= 0; --k) ordering_scratch.push_back(k);
  shuffle(ordering_scratch);
  if (strategy == 0) {
    std::swap(ordering, ordering_scratch);
    return ordering;
  }

  ordering_marks.assign(static_cast<std::size_t>(var_count) + fixed_var_count, 0);
  // Fixed variables are marked from the start: they never enter the order but count as ordered
  // neighbours in grow_by_connection.
  for (int v = var_count; v < var_count + fixed_var_count; ++v) ordering_marks[v] = 1;
  const auto rank = [this](int x) { return ordering_scratch[x]; };
  // (key, rank, variable): ranks are distinct, so every heap pops in one fixed order.
  using entry = std::tuple<int, int, int>;
  std::priority_queue<entry, std::vector<entry>, std::greater<entry>> least_first;
  std::priority_queue<entry> greatest_first;
  // A variable can sit in the heap several times (with growing keys); its first pop counts.
  const auto grow_by_connection = [&](auto& heap, int b) {
    heap.emplace(0, rank(b), b);
    while (!heap.empty()) {
      const int x = std::get<2>(heap.top());
      heap.pop();
      if (ordering_marks[x]) continue;
      ordering_marks[x] = 1;
      ordering.push_back(x);
      for (const int c : var_neighbours[x]) {
        if (ordering_marks[c]) continue;
        int marked = 0;
        for (const int w : var_neighbours[c]) marked += ordering_marks[w] != 0;
        // If c sits in the heap with keys -1 and -3, least_first pops -3, its latest count, first,
        // while greatest_first pops -1, its earliest.
        heap.emplace(-marked, rank(c), c);
      }
    }
  };

  // Each start still unmarked opens another connected component, so variables out of reach of
  // earlier starts are ordered too.
  for (std::size_t s = 0; s < ordering_scratch.size(); ++s) {
    const int b = ordering_scratch[s];
    if (ordering_marks[b]) continue;
    switch (strategy) {
      case 1: {  // breadth first; each newly found block in random order
        ordering_marks[b] = 1;
        ordering.push_back(b);
        // The order doubles as the queue: pos walks over the entries this start appended, and only
        // the block just added is shuffled, leaving earlier positions settled.
        for (std::size_t pos = ordering.size() - 1; pos < ordering.size(); ++pos) {
          const std::size_t start = ordering.size();
          for (const int c : var_neighbours[ordering[pos]]) {
            if (ordering_marks[c]) continue;
            ordering_marks[c] = 1;
            ordering.push_back(c);
          }
          if (ordering.size() - start >= 2) shuffle(std::span<int>(ordering).subspan(start));
        }
        break;
      }
      case 2: {  // by hop distance from b
        least_first.emplace(0, rank(b), b);
        // Marking at the push, not at the pop, keeps each variable in the heap once; equal hop
        // counts come out by rank.
        ordering_marks[b] = 1;
        while (!least_first.empty()) {
          const auto [key, r, x] = least_first.top();
          least_first.pop();
          ordering.push_back(x);
          for (const int c : var_neighbours[x]) {
            if (ordering_marks[c]) continue;
            ordering_marks[c] = 1;
            least_first.emplace(key + 1, rank(c), c);
          }
        }
        break;
      }
      case 3:  // most ordered neighbours first
        grow_by_connection(least_first, b);
        break;
      case 4:  // fewest ordered neighbours first
        grow_by_connection(greatest_first, b);
        break;
      default:
        throw CorruptParametersException("unsupported variable ordering specified");
    }
  }
  return ordering;
}

domain_handler_masked::domain_handler_masked(const parameters& params, int var_count, int fixed_var_count,
                                             int qubit_count, int reserved_qubit_count)
    : stride_(static_cast<std::size_t>(qubit_count) + reserved_qubit_count),
      masks_(stride_ * (static_cast<std::size_t>(var_count) + fixed_var_count), 0) {
  const int variables = var_count + fixed_var_count;
  for (const auto& [u, qubits] : params.restrict_chains) {
    if (u < 0 || u >= variables) continue;
    int* mask = masks_.data() + static_cast<std::size_t>(u) * stride_;
    // In a mask 0 allows a qubit and -1 forbids it. A listed variable starts with all forbidden,
    // so an empty list leaves it none, while an unlisted one keeps its zeros and may use every
    // qubit.
    std::fill(mask, mask + stride_, -1);
    for (const int q : qubits) {
      if (q >= 0 && static_cast<std::size_t>(q) < stride_) mask[q] = 0;
    }
  }
}

void domain_handler_masked::prepare_visited(std::span<int8_t> marks, int u, int v) const {
  const int* a = masks_.data() + static_cast<std::size_t>(u) * stride_;
  const int* b = masks_.data() + static_cast<std::size_t>(v) * stride_;
  // The AND bars a qubit only when both variables forbid it: -1 & -1 is -1, but -1 & 0 is 0.
  for (std::size_t q = 0; q < marks.size(); ++q) marks[q] = static_cast<int8_t>(a[q] & b[q]);
}

void domain_handler_masked::prepare_root_costs(std::span<int64_t> costs, int u) const {
  const int* a = masks_.data() + static_cast<std::size_t>(u) * stride_;
  for (std::size_t q = 0; q < costs.size(); ++q) costs[q] = a[q] == 0 ? 0 : max_distance;
}

void domain_handler_universe::prepare_visited(std::span<int8_t> marks, int, int) {
  // Zero is what the masked handler writes for an allowed qubit, so nothing is barred, whichever
  // variables are asked for.
  std::fill(marks.begin(), marks.end(), 0);
}

void domain_handler_universe::prepare_root_costs(std::span<int64_t> costs, int) {
  std::fill(costs.begin(), costs.end(), 0);
}

}  // namespace libzor::find_embedding
