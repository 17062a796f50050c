#include "embedding/embed.hpp"

#include <algorithm>
#include <cxxabi.h>
#include <exception>
#include <future>
#include <utility>

#include "embedding/minor_embedding.hpp"
#include "module/call_state.hpp"
#include "module/errors.hpp"
#include "module/runtime.hpp"
#include "module/thread_pool.hpp"

namespace libzor {

Edges to_edges(const Poly& poly) {
  Edges edges;
  edges.reserve(poly.size());
  for (const auto& [key, c] : poly.terms()) {
    const auto& ids = key.ids();
    switch (ids.size()) {
      case 0:
        break;
      case 1:
        edges.emplace_back(ids[0], ids[0]);
        break;
      case 2:
        edges.emplace_back(ids[0], ids[1]);
        break;
      default:
        throw std::invalid_argument("high-order polynomial cannot be converted to graph edges");
    }
  }
  return edges;
}

MinorSeed DrawMinorSeed() {
  if (!PyGILState_Check()) throw std::logic_error("the embedding seed is drawn under the interpreter lock");
  MinorSeed seed{};
  for (uint64_t& word : seed) word = (uint64_t{GlobalRandom.Next()} << 32) | GlobalRandom.Next();
  return seed;
}

Chains MinorEmbedding(const Edges& edges, const PhysicalGraphView& graph, uint32_t num_nodes,
                      std::chrono::duration<double> timeout, MinorSeed seed) {
  // Written so that NaN is refused too: it would give the search no deadline.
  if (!(timeout.count() > 0.0)) throw std::invalid_argument("timeout must be positive");
  if (edges.empty()) return {};
  const uint32_t threads = std::min<uint32_t>(GlobalThreadPool.get_thread_count(), 8);
  return RunMinorEmbedding(edges, num_nodes, graph, timeout.count(), threads, seed);
}

namespace detail {

MinorEmbeddingFunction MinorEmbeddingImpl = &MinorEmbedding;

namespace {

constexpr const char* kMinorFailed =
    "minor embedding failed: the problem size may be too large to embed in the target graph";
constexpr const char* kCliqueFailed =
    "clique embedding failed: the problem size may be too large to embed in the target graph";
constexpr const char* kBothFailed =
    "both clique and minor embeddings failed: the problem size may be too large to embed in the target graph";

/// MinorEmbeddingImpl's chains, one per logical variable; MinorEmbeddingError when empty.
Chains MinorStep(MinorEmbeddingFunction minor, const Edges& edges, const PhysicalGraphView& graph, uint32_t num_nodes,
                 std::chrono::duration<double> timeout, MinorSeed seed) {
  Chains found = minor(edges, graph, num_nodes, timeout, seed);
  if (found.empty()) throw MinorEmbeddingError(kMinorFailed);
  Chains chains;
  chains.reserve(num_nodes);
  for (auto& chain : found) chains.push_back(std::move(chain));
  // Variables beyond the heuristic's source nodes occur in no edge: they get empty chains.
  chains.resize(num_nodes);
  return chains;
}

/// The clique embedding of the graph's topology; CliqueEmbeddingError when empty.
Chains CliqueStep(uint32_t num_nodes, const PhysicalGraphView& graph) {
  Chains chains;
  switch (static_cast<GraphType>(graph.data().graph_type)) {
    case GraphType::Kings:
      chains = CliqueEmbedKings(num_nodes, graph);
      break;
    case GraphType::Chimera:
      chains = CliqueEmbedChimera(num_nodes, graph);
      break;
    case GraphType::Pegasus:
      chains = CliqueEmbedPegasus(num_nodes, graph);
      break;
    case GraphType::Zephyr:
      chains = CliqueEmbedZephyr(num_nodes, graph);
      break;
    default:
      throw std::runtime_error("not supported graph type for embedding");
  }
  if (chains.empty()) throw CliqueEmbeddingError(kCliqueFailed);
  return chains;
}

uint64_t TotalLength(const Chains& chains) {
  uint64_t total = 0;
  for (const auto& chain : chains) total += chain.size();
  return total;
}

/// Runs `step`, leaving `chains` empty when it throws `Empty` and keeping any other error.
template <typename Empty, typename Step>
void TryStep(Chains& chains, std::exception_ptr& error, Step&& step) {
  try {
    chains = step();
  } catch (const Empty&) {
    chains.clear();
  } catch (abi::__forced_unwind&) {
    ParkEndedThread();
  } catch (...) {
    error = std::current_exception();
  }
}

bool IsKeyboardInterrupt(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const KeyboardInterrupt&) {
    return true;
  } catch (...) {
    return false;
  }
}

Chains RaceCliqueAndMinor(const Edges& edges, uint32_t num_nodes, const PhysicalGraphView& graph,
                          std::chrono::duration<double> timeout, MinorSeed seed) {
  const MinorEmbeddingFunction minor = MinorEmbeddingImpl;
  // On a pool worker the task could wait behind the very thread that waits for it: the
  // minor step then runs inline once the clique step is done.
  const bool inline_minor = ThreadPool::IsWorkerThread();
  std::future<Chains> task;
  if (!inline_minor) {
    // The task owns what it reads: a copy of the edges and a share of the immutable graph
    // record; nothing of the caller's, and no Python object, is touched from the worker.
    task = GlobalThreadPool.submit_task([minor, edges, graph, num_nodes, timeout, seed] {
      return MinorStep(minor, edges, graph, num_nodes, timeout, seed);
    });
  }

  Chains clique;
  std::exception_ptr clique_error;
  TryStep<CliqueEmbeddingError>(clique, clique_error, [&] { return CliqueStep(num_nodes, graph); });

  // The task is always waited for, also after an error of the clique step, so that no
  // search keeps running once the call has returned.
  Chains minor_chains;
  std::exception_ptr minor_error;
  if (task.valid()) {
    TryStep<MinorEmbeddingError>(minor_chains, minor_error, [&] { return task.get(); });
  } else if (!clique_error) {
    TryStep<MinorEmbeddingError>(minor_chains, minor_error, [&] {
      return MinorStep(minor, edges, graph, num_nodes, timeout, seed);
    });
  }
  // A Ctrl+C that ended the minor search ends the call, whatever the clique step met meanwhile
  // (Python's own handler was not installed while the search ran).
  if (minor_error && IsKeyboardInterrupt(minor_error)) std::rethrow_exception(minor_error);
  if (clique_error) std::rethrow_exception(clique_error);
  if (minor_error) std::rethrow_exception(minor_error);

  if (!clique.empty() && !minor_chains.empty()) {
    return TotalLength(clique) < TotalLength(minor_chains) ? std::move(clique) : std::move(minor_chains);
  }
  if (!clique.empty()) return clique;
  if (!minor_chains.empty()) return minor_chains;
  throw std::runtime_error(kBothFailed);
}

}  // namespace

template <typename ChainsType>
ChainsType EmbedGraph(const Edges& edges, uint32_t num_nodes, PhysicalGraphView graph, EmbeddingMethod method,
                      std::chrono::duration<double> timeout, std::optional<MinorSeed> seed) {
  // The minor step's seed comes from the module's generator (so set_seed fixes every
  // result), drawn on this thread before any search starts.
  auto minor_seed = [&seed] { return seed ? *seed : DrawMinorSeed(); };
  switch (method) {
    case EmbeddingMethod::Minor:
      return MinorStep(MinorEmbeddingImpl, edges, graph, num_nodes, timeout, minor_seed());
    case EmbeddingMethod::Clique:
      return CliqueStep(num_nodes, graph);
    case EmbeddingMethod::Parallel:
      return RaceCliqueAndMinor(edges, num_nodes, graph, timeout, minor_seed());
    case EmbeddingMethod::Default:
    default:
      break;
  }
  try {
    return CliqueStep(num_nodes, graph);
  } catch (const CliqueEmbeddingError&) {
  }
  try {
    return MinorStep(MinorEmbeddingImpl, edges, graph, num_nodes, timeout, minor_seed());
  } catch (const MinorEmbeddingError&) {
    throw std::runtime_error(kBothFailed);
  }
}

template Chains EmbedGraph<Chains>(const Edges&, uint32_t, PhysicalGraphView, EmbeddingMethod,
                                   std::chrono::duration<double>, std::optional<MinorSeed>);

}  // namespace detail
}  // namespace libzor
