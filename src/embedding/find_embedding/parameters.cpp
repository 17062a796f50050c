/*
 * Supplies the run's shared groundwork: deadline arithmetic, flat neighbour tables, generator
 * seeding, the stop check and the run's own parameter copy. Both graph functions turn edges into
 * directed pairs, which are sorted and stripped of repeats before the table constructor packs
 * them. The parameter copy links two generators, as one draw from the caller's seeds the run's.
 */
#include "embedding/find_embedding/parameters.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace libzor::find_embedding {

time_point deadline_after(time_point now, double seconds) {
  const double nanoseconds = seconds * 1e9;
  // Compared in double so that no conversion overflows; NaN fails the first test.
  const double room = static_cast<double>(time_point::max().time_since_epoch().count() -
                                          now.time_since_epoch().count());
  if (!(nanoseconds < room)) return time_point::max();
  // A deadline at or before the clock's zero is clamped to zero. With now at 5 s, -7 seconds gives
  // zero, while -2 seconds gives 3 s.
  if (nanoseconds <= -static_cast<double>(now.time_since_epoch().count())) return time_point{};
  return now + std::chrono::nanoseconds(static_cast<int64_t>(nanoseconds));
}

// Counts are stored one slot ahead, then summed into start offsets. For three nodes and pairs
// (0,1), (0,2), (2,0) the counts 0 2 0 1 become 0 2 2 3, so node 1 has the empty range 2 to 2. The
// pairs must be sorted by node, because neighbours are appended in input order.
neighbour_table::neighbour_table(std::size_t node_count, const std::vector<std::pair<int, int>>& sorted_pairs)
    : offsets_(node_count + 1, 0) {
  items_.reserve(sorted_pairs.size());
  for (const auto& [node, neighbour] : sorted_pairs) {
    ++offsets_[node + 1];
    items_.push_back(neighbour);
  }
  for (std::size_t i = 0; i < node_count; ++i) offsets_[i + 1] += offsets_[i];
}

int neighbour_table::max_degree() const {
  int most = 0;
  for (std::size_t i = 0; i < size(); ++i) most = std::max(most, offsets_[i + 1] - offsets_[i]);
  return most;
}

namespace {

// Ascending, repeat-free lists from (node, neighbour) pairs; self-entries dropped.
neighbour_table TableFromPairs(std::size_t node_count, std::vector<std::pair<int, int>> pairs) {
  std::erase_if(pairs, [](const auto& p) { return p.first == p.second; });
  // Sorting must precede unique, which removes only adjacent repeats; it also puts each list in
  // ascending order.
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return neighbour_table(node_count, pairs);
}

uint64_t SplitMix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

neighbour_table edge_list_graph::source_neighbours(const std::vector<int>& relabel,
                                                   const std::vector<int>& fixed) const {
  std::vector<std::pair<int, int>> pairs;
  pairs.reserve(2 * edges_a.size());
  for (std::size_t e = edges_a.size(); e-- > 0;) {
    const int u = edges_a[e];
    const int v = edges_b[e];
    // The fixed flags are read by old node number, while the pairs carry new numbers. An edge
    // between two fixed nodes adds nothing.
    if (!fixed[u]) pairs.emplace_back(relabel[u], relabel[v]);
    if (!fixed[v]) pairs.emplace_back(relabel[v], relabel[u]);
  }
  return TableFromPairs(node_count, std::move(pairs));
}

neighbour_table edge_list_graph::target_neighbours(int free_count) const {
  std::vector<std::pair<int, int>> pairs;
  pairs.reserve(2 * edges_a.size());
  for (std::size_t e = edges_a.size(); e-- > 0;) {
    const int u = edges_a[e];
    const int v = edges_b[e];
    // A reserved qubit still gets a list of its free neighbours. With free_count 4, edge 1-5 puts
    // 1 in the list of 5 but not 5 in the list of 1.
    if (v < free_count) pairs.emplace_back(u, v);
    if (u < free_count) pairs.emplace_back(v, u);
  }
  return TableFromPairs(node_count, std::move(pairs));
}

void xorshift128plus::seed(uint64_t x) {
  constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ULL;
  // SplitMix is invertible, so the two different inputs give two different words. The state
  // therefore cannot be all zero, from which the generator would return only zeros.
  s0 = SplitMix(x + kGolden);
  s1 = SplitMix(x + 2 * kGolden);
}

void LocalInteraction::check_stop(time_point stop) {
  if (cancelled(stop)) throw ProblemCancelledException("embedding cancelled by keyboard interrupt");
  if (timed_out(stop)) throw TimeoutException("embedding timed out");
}

parameters::parameters(parameters& source, chain_map fixed, chain_map initial, chain_map restrict)
    : interaction(source.interaction),
      improvement_patience(source.improvement_patience),
      timeout(source.timeout),
      max_weight_base(source.max_weight_base),
      trials(source.trials),
      verbose(source.verbose),
      cancel_quietly(source.cancel_quietly),
      max_passes(source.max_passes),
      max_fill(source.max_fill),
      return_on_failure(source.return_on_failure),
      shortening_patience(source.shortening_patience),
      thread_count(source.thread_count),
      skip_initialization(source.skip_initialization),
      fixed_chains(std::move(fixed)),
      initial_chains(std::move(initial)),
      restrict_chains(std::move(restrict)) {
  // Drawing from the source moves the caller's generator on, so a further run with the same block
  // gets a new seed. The draw comes before the verbose check, so a rejected level uses one up as
  // well.
  random_state.seed(source.random_state.next());
  if (verbose >= 4) {
    throw CorruptParametersException(
        "this build of minorminer only supports verbose=0, 1, 2 or 3.  build with CPPDEBUG=1 for debugging output");
  }
}

}  // namespace libzor::find_embedding
