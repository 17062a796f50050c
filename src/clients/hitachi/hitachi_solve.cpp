// The solve functions of the Hitachi client: the logical Ising polynomial is
// embedded into the machine's lattice once, every solve sends the physical
// polynomial, and the lattice spins of every answer go back through the chains.
#include "clients/hitachi/hitachi_solve.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <vector>

#include "embedding/embed_into_graph.hpp"
#include "solve/solve_loop.hpp"

namespace libzor {
namespace {

/// The embedding of one call and the physical values and chain-break fractions of every
/// kept solve, in the order of the kept solves.
struct HitachiSteps {
  PhysicalGraphView graph;  ///< the client's lattice
  GraphEmbedding embedding;
  uint32_t p = 0;          ///< lattice nodes of the physical polynomial
  RequestVariables sites;  ///< the nodes of the terms every request sends
  FlattenableList<Values>::Container physical;
  FlattenableList<double>::Container fractions;

  bool IsTrivial(const Model&) const {
    const Poly& poly = embedding.poly;
    return poly.empty() || (poly.size() == 1 && poly.terms().begin()->first.size() == 0);
  }

  // The checks of BuildRequest are off: the embedding made a lattice Ising polynomial.
  HitachiClientResult Solve(const Model&, const HitachiClient& client) const {
    const int64_t max_outputs = client.MaxOutputs();
    auto root = ToJsonDocument(client.parameters);
    WriteLatticeModel(embedding.poly, root, "model", client.parameters.type.Get());
    HitachiClientResult result = client.SolveImpl(root);
    // Every output becomes a solution over the lattice nodes: more than were asked for is a
    // bad answer, not more work.
    if (result.result.spins.size() > static_cast<uint64_t>(max_outputs)) {
      throw std::runtime_error(fmt::format("the answer holds {} outputs, more than the {} the request asked for",
                                           result.result.spins.size(), max_outputs));
    }
    return result;
  }

  void DryRun(const Model&, const HitachiClient& client) const { client.DumpRequest(embedding.poly, true); }

  static double ResponseTime(const HitachiClientResult& record) { return record.response_time; }
  static double ExecutionTime(const HitachiClientResult& record) {
    return static_cast<double>(record.result.execution_time) / 1e6;
  }
  // The execution time is the only one, and whole nanoseconds of 64 bits always fit a timedelta.
  static std::vector<double> RecordTimes(const HitachiClientResult&) { return {}; }
  static std::vector<double> SolutionTimes(const HitachiClientResult& record) {
    return std::vector<double>(record.result.spins.size(), ExecutionTime(record));
  }

  std::vector<std::vector<double>> ValueLists(const HitachiClientResult& record, uint32_t n,
                                              const VariableDomains& domains) {
    // Every node value is checked as it is read, before Unembedded keeps anything: the votes
    // of spins in range are in range, so the loop's own check of the logical values cannot
    // drop this solve after it was kept.
    std::vector<std::vector<double>> lists = HitachiPhysicalLists(record, p, &sites);
    // A chain is answered when one of its nodes is: the vote of those answered.
    for (const auto& list : lists) {
      for (std::size_t i = 0; i < embedding.chains.size(); ++i) {
        const auto& chain = embedding.chains[i];
        if (!chain.empty() && std::none_of(chain.begin(), chain.end(), [&](uint32_t q) {
              return q >= list.size() || list[q] == list[q];
            })) {
          domains.ThrowMissing(i, "none of the nodes of its chain is in the answer");
        }
      }
    }
    return Unembedded(std::move(lists), n);
  }
  // A trivial solve has one solution without values.
  std::vector<std::vector<double>> TrivialLists(uint32_t n) {
    return Unembedded({std::vector<double>(p, std::numeric_limits<double>::quiet_NaN())}, n);
  }

  // Keeps the physical values and fractions of one solve; returns its logical values.
  std::vector<std::vector<double>> Unembedded(std::vector<std::vector<double>> lists, uint32_t n) {
    std::vector<std::vector<double>> logical;
    auto values = std::make_shared<std::vector<Values>>();
    auto breaks = std::make_shared<std::vector<double>>();
    logical.reserve(lists.size());
    values->reserve(lists.size());
    for (auto& list : lists) {
      auto [chain_values, fraction] = Unembed(list, embedding.chains);
      chain_values.resize(n, std::numeric_limits<double>::quiet_NaN());
      logical.push_back(std::move(chain_values));
      breaks->push_back(fraction);
      values->emplace_back(embedding.poly.allocator(), std::move(list));
    }
    physical.push_back(std::move(values));
    fractions.push_back(std::move(breaks));
    return logical;
  }

  GraphConversion Conversion() {
    return GraphConversion(std::move(embedding.edges), std::move(graph), std::move(embedding.chains),
                           std::move(embedding.poly), std::move(physical), std::move(fractions));
  }
};

/// Every variable of a term needs a lattice spin of its own: a model with more such variables
/// than the lattice has spins cannot be embedded, and is refused before the embedding starts.
void CheckLatticeSize(const Poly& logical, uint32_t num_variables, Type type) {
  const uint64_t side = LatticeSide(type);
  std::vector<bool> used(num_variables);
  uint64_t count = 0;
  for (const auto& [key, c] : logical.terms()) {
    for (const uint32_t id : key.ids()) {
      if (id < used.size() && !used[id]) {
        used[id] = true;
        ++count;
      }
    }
  }
  if (count > side * side) {
    throw std::invalid_argument(fmt::format("the model has {} variables, more than the {} spins of the lattice of type {}",
                                            count, side * side, static_cast<int32_t>(type)));
  }
}

/// The embedding of the model's logical polynomial into the client's lattice.
HitachiSteps Embed(const Model& model, const HitachiClient& client, const GraphEmbeddingParameters& parameters) {
  HitachiSteps steps;
  const Poly logical = model.to_unconstrained_poly();
  const uint32_t num_variables = CountModelVariables(model);
  CheckLatticeSize(logical, num_variables, client.parameters.type.Get());
  steps.graph = client.graph();
  steps.embedding = EmbedIntoGraph(logical, num_variables, steps.graph, parameters);
  const auto& allocator = steps.embedding.poly.allocator();
  steps.p = allocator ? allocator->size() : 0;
  // Each request sends the terms of one to two nodes (a constant is not sent).
  steps.sites = RequestVariables(steps.p);
  steps.sites.AddTermsOf(steps.embedding.poly);
  return steps;
}

using Clock = std::chrono::steady_clock;

}  // namespace

ClientSolveOutput<HitachiClient> ClientSolve<HitachiClient>::Run(Model&& model, IntermediateMapping&& mapping,
                                                                const HitachiClient& client, uint64_t num_solves,
                                                                const GraphEmbeddingParameters& embedding,
                                                                bool rethrow) {
  const auto t0 = Clock::now();
  // Settings that cannot be sent fail before the embedding's work.
  client.CheckSentTexts();
  HitachiSteps steps = Embed(model, client, embedding);
  const Milliseconds embed_time(Clock::now() - t0);
  auto out = SolveLoopWith<HitachiClient>(std::move(model), std::move(mapping), client, num_solves, rethrow, steps);
  out.graph_conversion = steps.Conversion();
  out.elapsed_time += embed_time;
  return out;
}

ClientSolveOutput<HitachiClient> ClientSolve<HitachiClient>::DryRun(Model&& model, IntermediateMapping&& mapping,
                                                                   const HitachiClient& client, uint64_t num_solves,
                                                                   const GraphEmbeddingParameters& embedding, bool) {
  const auto t0 = Clock::now();
  HitachiSteps steps = Embed(model, client, embedding);
  const Milliseconds embed_time(Clock::now() - t0);
  auto out = DryRunLoopWith<HitachiClient>(std::move(model), std::move(mapping), client, num_solves, steps);
  // One empty list per solve, as the model conversion has.
  const auto none_values = std::make_shared<std::vector<Values>>();
  const auto none_fractions = std::make_shared<std::vector<double>>();
  steps.physical.assign(static_cast<std::size_t>(num_solves), none_values);
  steps.fractions.assign(static_cast<std::size_t>(num_solves), none_fractions);
  out.graph_conversion = steps.Conversion();
  out.elapsed_time += embed_time;
  return out;
}

}  // namespace libzor
