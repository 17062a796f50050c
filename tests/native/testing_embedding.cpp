// Embedding internals: the coupler map, the physical polynomial, unembedding, the
// GraphConversion record and the method dispatcher with a fake minor step.
//
// Loaded from the kestrum_testing library under its own module name (one library may
// hold several modules, PEP 489): importlib's ExtensionFileLoader with the name
// "kestrum_testing_embedding" and the path of kestrum_testing. `import kestrum` first,
// so that Poly, Graph, EmbeddingMethod and Result.GraphConversion are registered. The
// pool is that of the kestrum_testing library (kestrum_testing.set_num_threads).
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "embedding/coupler_map.hpp"
#include "embedding/embed.hpp"
#include "embedding/embed_into_graph.hpp"
#include "embedding/embed_polynomial.hpp"
#include "module/errors.hpp"
#include "module/runtime.hpp"
#include "result/conversions.hpp"

namespace nb = nanobind;
using namespace libzor;

namespace {

using Seconds = std::chrono::duration<double>;

/// What the fake minor step returns, and what it saw.
struct FakeMinor {
  std::mutex mutex;
  Chains chains;                     ///< returned (empty: nothing found)
  std::optional<std::string> error;  ///< thrown as std::runtime_error instead
  double delay_seconds = 0.0;        ///< slept first
  std::vector<bool> on_worker;       ///< per finished run: ran on a pool worker
  std::vector<Edges> edges_seen;     ///< per finished run: the logical edges
};

FakeMinor& Fake() {
  static FakeMinor* fake = new FakeMinor;  // never destroyed: a worker may still read it at exit
  return *fake;
}

Chains FakeMinorEmbedding(const Edges& edges, const PhysicalGraphView&, uint32_t, Seconds, MinorSeed) {
  Chains chains;
  std::optional<std::string> error;
  double delay = 0.0;
  {
    std::lock_guard lock(Fake().mutex);
    chains = Fake().chains;
    error = Fake().error;
    delay = Fake().delay_seconds;
  }
  std::this_thread::sleep_for(Seconds(delay));
  {
    std::lock_guard lock(Fake().mutex);
    Fake().on_worker.push_back(ThreadPool::IsWorkerThread());
    Fake().edges_seen.push_back(edges);
  }
  if (error && *error == "KeyboardInterrupt") throw KeyboardInterrupt();  // as a search ended by Ctrl+C
  if (error) throw std::runtime_error(*error);
  return chains;
}

nb::dict CouplerDict(const ChainCouplerMap& map) {
  nb::dict out;
  for (const auto& [key, couplers] : map) out[nb::make_tuple(key.first, key.second)] = nb::cast(couplers);
  return out;
}

using SampleRows = std::vector<std::vector<std::vector<double>>>;  ///< per solve, per sample, per node

/// Values over the physical polynomial's variables, per solve and sample.
FlattenableList<Values>::Container ValuesOver(const Poly& poly, const SampleRows& rows) {
  FlattenableList<Values>::Container per_solve;
  for (const auto& solve : rows) {
    auto values = std::make_shared<std::vector<Values>>();
    for (const auto& row : solve) values->emplace_back(poly.allocator(), row);
    per_solve.push_back(std::move(values));
  }
  return per_solve;
}

void UseFakeMinor(Chains chains, std::optional<std::string> error, double delay_seconds) {
  {
    std::lock_guard lock(Fake().mutex);
    Fake().chains = std::move(chains);
    Fake().error = std::move(error);
    Fake().delay_seconds = delay_seconds;
    Fake().on_worker.clear();
    Fake().edges_seen.clear();
  }
  detail::MinorEmbeddingImpl = &FakeMinorEmbedding;
}

}  // namespace

void BindTestingEmbedding(nb::module_& m) {
  m.def("map_chain_couplers", [](const Chains& chains, const PhysicalGraphView& graph) {
    return CouplerDict(MapChainCouplers(chains, graph));
  });
  m.def("embed_polynomial",
        [](const Poly& poly, const PhysicalGraphView& graph, const Chains& chains, double strength, double least) {
          return EmbedPolynomial(poly, graph, chains, strength, least);
        },
        nb::arg("poly"), nb::arg("graph"), nb::arg("chains"), nb::arg("chain_strength"),
        nb::arg("min_chain_strength"));
  // (physical polynomial, the distinct qubits of the chains, ascending).
  m.def("embed_polynomial_on_qubits",
        [](const Poly& poly, const PhysicalGraphView& graph, const Chains& chains, double strength, double least) {
          std::vector<uint32_t> qubits;
          Poly physical = EmbedPolynomial(poly, graph, chains, strength, least, &qubits);
          return std::make_pair(std::move(physical), std::move(qubits));
        },
        nb::arg("poly"), nb::arg("graph"), nb::arg("chains"), nb::arg("chain_strength"),
        nb::arg("min_chain_strength"));
  // (type name, name) of every variable of a polynomial's table, in id order.
  m.def("variable_table", [](const Poly& poly) {
    std::vector<std::pair<std::string, std::string>> table;
    if (!poly.allocator()) return table;
    for (const auto& record : poly.allocator()->variables) {
      table.emplace_back(VariableTypeName(record.type), record.name);
    }
    return table;
  });
  m.def("unembed", &Unembed);
  // ChainVotes over every row of a sample matrix: (values per row, fractions).
  auto chain_votes = [](const auto& samples, const Chains& chains, const std::vector<uint64_t>& labels,
                        std::size_t physical_count) {
    if (samples.shape(1) != labels.size()) throw std::invalid_argument("one label per column");
    const ChainVotes votes(chains, labels, physical_count);
    const std::size_t rows = samples.shape(0);
    std::vector<std::vector<double>> values(rows, std::vector<double>(votes.num_chains()));
    std::vector<double*> outs(rows);
    for (std::size_t r = 0; r < rows; ++r) outs[r] = values[r].data();
    std::vector<double> fractions(rows);
    votes.VoteRows(samples.data(), 0, rows, outs.data(), fractions.data());
    return std::make_pair(std::move(values), std::move(fractions));
  };
  using Doubles = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
  using Bytes = nb::ndarray<const int8_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
  m.def("chain_votes", [=](Doubles samples, const Chains& chains, const std::vector<uint64_t>& labels,
                           std::size_t physical_count) { return chain_votes(samples, chains, labels, physical_count); });
  m.def("chain_votes", [=](Bytes samples, const Chains& chains, const std::vector<uint64_t>& labels,
                           std::size_t physical_count) { return chain_votes(samples, chains, labels, physical_count); });
  m.def("minor_embedding", [](const Edges& edges, const PhysicalGraphView& graph, uint32_t n, double seconds) {
    return MinorEmbedding(edges, graph, n, Seconds(seconds), MinorSeed{1, 2});
  });
  m.def("embed_graph", [](const Edges& edges, uint32_t n, const PhysicalGraphView& graph, EmbeddingMethod method,
                          double seconds) {
    return detail::EmbedGraph<Chains>(edges, n, graph, method, Seconds(seconds));
  });
  // The dispatcher run as a task of the pool, as a client solve under parallel_solve runs.
  m.def("embed_graph_on_worker", [](const Edges& edges, uint32_t n, const PhysicalGraphView& graph,
                                    EmbeddingMethod method, double seconds) {
    return GlobalThreadPool
        .submit_task([=] { return detail::EmbedGraph<Chains>(edges, n, graph, method, Seconds(seconds), MinorSeed{1, 2}); })
        .get();
  });
  m.def("embed_into_graph", [](const Poly& poly, uint32_t n, const PhysicalGraphView& graph, EmbeddingMethod method,
                               double seconds, double chain_strength) {
    const GraphEmbeddingParameters parameters{method, Seconds(seconds), chain_strength};
    GraphEmbedding embedding = EmbedIntoGraph(poly, n, graph, parameters);
    return nb::make_tuple(embedding.edges, embedding.chains, std::move(embedding.poly));
  });
  m.def("graph_conversion", [](Edges edges, const PhysicalGraphView& graph, Chains chains, const Poly& poly,
                               const SampleRows& values, const std::vector<std::vector<double>>& fractions) {
    FlattenableList<double>::Container per_solve;
    for (const auto& solve : fractions) per_solve.push_back(std::make_shared<std::vector<double>>(solve));
    return GraphConversion(std::move(edges), graph, std::move(chains), Poly(poly), ValuesOver(poly, values),
                           std::move(per_solve));
  });

  m.def("use_fake_minor", &UseFakeMinor, nb::arg("chains"), nb::arg("error").none(), nb::arg("delay_seconds"));
  m.def("use_real_minor", [] { detail::MinorEmbeddingImpl = &MinorEmbedding; });
  // (ran on a pool worker, logical edges) of every finished run of the fake.
  m.def("fake_minor_runs", [] {
    std::lock_guard lock(Fake().mutex);
    std::vector<std::pair<bool, Edges>> runs;
    for (std::size_t k = 0; k < Fake().on_worker.size(); ++k) {
      runs.emplace_back(Fake().on_worker[k], Fake().edges_seen[k]);
    }
    return runs;
  });
}

