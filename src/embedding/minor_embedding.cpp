#include "embedding/minor_embedding.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>

#include "embedding/find_embedding/host.hpp"
#include "module/channels.hpp"
#include "module/errors.hpp"
#include "module/interruptible.hpp"

namespace libzor {
namespace {

// Chain-shortening passes without improvement before the search stops. Ten rather than the
// parameter block's two: the chains come out markedly shorter (a tenth and more on sparse
// graphs of a few hundred variables). Twenty shortened them by another percent or two at
// half again the search's time.
constexpr int kShorteningPatience = 10;

}  // namespace

void CppInteractions::display_output(int, const std::string& text) { LoggingOutput::Log(LogLevel::Info, text); }

void CppInteractions::display_error(int, const std::string& text) { LoggingOutput::Log(LogLevel::Error, text); }

bool CppInteractions::timed_out(find_embedding::time_point stop) { return find_embedding::clock::now() >= stop; }

// The flag of the module's SIGINT handler, which RunMinorEmbedding holds for the search: the
// calling thread keeps the interpreter lock, so Python's own handler could not run until the
// time-out ends the search.
bool CppInteractions::cancelled(find_embedding::time_point) { return detail::InterruptRequested(); }

std::vector<std::vector<uint32_t>> RunMinorEmbedding(const std::vector<std::pair<uint32_t, uint32_t>>& edges,
                                                     uint32_t num_variables, const PhysicalGraphView& graph,
                                                     double timeout_seconds, uint32_t thread_count,
                                                     std::array<uint64_t, 2> seed) {
  // Written so that NaN is refused too: it would give the search no deadline.
  if (!(timeout_seconds > 0.0)) throw std::invalid_argument("timeout must be positive");
  if (edges.empty()) return {};

  find_embedding::edge_list_graph source;
  source.edges_a.reserve(edges.size());
  source.edges_b.reserve(edges.size());
  uint32_t top = 0;
  for (const auto& [a, b] : edges) {
    if (a >= num_variables || b >= num_variables || std::max(a, b) >= uint32_t{std::numeric_limits<int>::max()}) {
      throw std::invalid_argument("logical edge names a variable beyond the variable count");
    }
    top = std::max({top, a, b});
    source.edges_a.push_back(static_cast<int>(a));
    source.edges_b.push_back(static_cast<int>(b));
  }
  source.node_count = static_cast<std::size_t>(top) + 1;

  // Hardware nodes numbered densely in id order, so the tables follow the graph's size
  // rather than its largest id.
  const auto& hardware_edges = graph.data().edges;
  std::vector<uint32_t> ids;
  ids.reserve(2 * hardware_edges.size());
  for (const auto& [a, b] : hardware_edges) {
    ids.push_back(a);
    ids.push_back(b);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const auto dense = [&ids](uint32_t id) {
    return static_cast<int>(std::lower_bound(ids.begin(), ids.end(), id) - ids.begin());
  };
  find_embedding::edge_list_graph target;
  target.edges_a.reserve(hardware_edges.size());
  target.edges_b.reserve(hardware_edges.size());
  for (const auto& [a, b] : hardware_edges) {
    target.edges_a.push_back(dense(a));
    target.edges_b.push_back(dense(b));
  }
  target.node_count = ids.size();

  find_embedding::parameters params;
  params.timeout = timeout_seconds;
  params.thread_count = static_cast<int>(std::min<uint32_t>(thread_count, std::numeric_limits<int>::max()));
  params.shortening_patience = kShorteningPatience;
  params.interaction = std::make_shared<CppInteractions>();
  params.random_state.s0 = seed[0];
  params.random_state.s1 = seed[1];

  std::vector<std::vector<int>> found;
  int result = 0;
  {
    detail::SigintGuard guard;
    try {
      result = find_embedding::run_embedding(source, target, params, found);
    } catch (const find_embedding::ProblemCancelledException&) {
      throw KeyboardInterrupt();
    }
    // A Ctrl+C after the last stop check still ends the call; the guard's release would clear it.
    if (detail::InterruptRequested()) throw KeyboardInterrupt();
  }
  if (result == 0) return {};

  std::vector<std::vector<uint32_t>> chains(std::max<std::size_t>(num_variables, found.size()));
  for (std::size_t i = 0; i < found.size(); ++i) {
    chains[i].reserve(found[i].size());
    for (const int q : found[i]) chains[i].push_back(ids[q]);
  }
  return chains;
}

}  // namespace libzor
