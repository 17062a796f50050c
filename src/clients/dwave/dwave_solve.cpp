// The solve functions of the D-Wave clients. The QPU client embeds the folded
// model into its solver's graph, samples the physical polynomial and unembeds
// every sample by chain votes; the hybrid clients send the model as it is.
// Each holds a PythonInterruptWindow throughout, so that Ctrl+C under
// parallel_solve's handler reaches the sampler as it does under Python's own.
#include "clients/dwave/dwave_solve.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_map>
#include <variant>

#include "embedding/embed_into_graph.hpp"
#include "model/unconstrained_objective.hpp"
#include "module/interruptible.hpp"
#include "module/parallel_for.hpp"
#include "solve/solve_loop.hpp"
#include "transport/python_calls.hpp"

namespace nb = nanobind;

namespace libzor {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<double> RepeatedTime(std::size_t count, double time) { return std::vector<double>(count, time); }

// ------------------------------------------------------------------ QPU

/// The steps of one QPU call: every solve samples the same physical polynomial; the
/// reading of an answer keeps its physical values and chain-break fractions for the
/// graph conversion. The physical polynomial's variable ids are qubit ids; within a solve a
/// qubit is read by its position among the qubits the chains use (embedding->qubits), so that
/// rows and tables follow the qubits used, never their ids.
struct QpuSteps {
  // Checked before the physical side is kept.
  static constexpr bool kChecksValues = true;
  const GraphEmbedding* embedding = nullptr;
  const Chains* chains = nullptr;  ///< the chains over positions
  std::shared_ptr<const std::vector<uint32_t>> qubits;  ///< the qubit of each position
  VariableDomains physical_variables;  ///< the qubits' own two values, by position

  struct Physical {
    std::vector<Values> values;
    std::vector<double> fractions;
    std::vector<double> times;
  };
  std::unordered_map<const DWaveSamplerClientResult*, Physical> physical;

  DWaveSamplerClientResult Solve(const Model&, const DWaveSamplerClient& client) const {
    ThrowIfInterruptRequested();
    return client.Sample(embedding->poly, true, embedding->qubits);
  }
  void DryRun(const Model&, const DWaveSamplerClient& client) const {
    client.WriteRequest(embedding->poly, true, embedding->qubits);
  }
  static double ResponseTime(const DWaveSamplerClientResult& record) { return record.wall_time; }
  static double ExecutionTime(const DWaveSamplerClientResult& record) { return ReadQpuAccessTime(record.sample_set); }
  static std::vector<double> RecordTimes(const DWaveSamplerClientResult& record) {
    return ReadAnswerTimes(record.sample_set);
  }

  std::vector<std::vector<double>> ValueLists(const DWaveSamplerClientResult& record, uint32_t n,
                                              const VariableDomains& domains) {
    const uint32_t physical_count = static_cast<uint32_t>(qubits->size());
    const SampleMatrix matrix =
        ReadSampleMatrix(record.sample_set, physical_count, record.asked_samples, embedding->qubits);
    // Qubits of the request, each once; a chain needs one of its qubits for a vote.
    if (record.request) physical_variables.CheckLabels(matrix.labels.data(), matrix.columns(), *record.request, false);
    const ChainVotes votes(*chains, matrix.labels, physical_count);
    if (const std::size_t i = votes.FirstChainWithoutColumns(); i < votes.num_chains()) {
      domains.ThrowMissing(i, "none of the qubits of its chain is in the sample set");
    }
    const std::size_t count = matrix.rows;
    const std::size_t width = std::max<std::size_t>(n, votes.num_chains());
    Physical kept;
    kept.values.resize(count);
    kept.fractions.resize(count);
    const std::shared_ptr<VariableAllocator>& allocator = embedding->poly.allocator();
    const uint64_t length = allocator ? allocator->size() : 0;
    std::vector<std::vector<double>> logical(count);
    std::vector<double*> outs(count);
    std::vector<uint8_t> valid(count);
    // Samples are spread and unembedded independently, on the pool; the votes read the
    // matrix itself. Only native data is touched there.
    ParallelFor(count, 64, ParallelHelpers(count, physical_count + votes.cost()),
                [&](std::size_t begin, std::size_t end) {
                  for (std::size_t r = begin; r < end; ++r) {
                    // Each sample stores the values of the qubits used alone, beside their shared ids.
                    kept.values[r] = Values(allocator, length, qubits, matrix.Spread(r, physical_count).data());
                    valid[r] = physical_variables.ValidGiven(matrix.row(r), matrix.labels.data(), matrix.columns());
                    logical[r].assign(width, std::numeric_limits<double>::quiet_NaN());
                    outs[r] = logical[r].data();
                  }
                  votes.VoteRows(matrix.data, begin, end, outs.data(), kept.fractions.data());
                  for (std::size_t r = begin; r < end; ++r) logical[r].resize(n);
                });
    // A qubit's value outside its two values (NaN included) is a bad answer, though the votes
    // would hide it.
    for (std::size_t r = 0; r < count; ++r) {
      if (!valid[r]) physical_variables.CheckGiven(matrix.row(r), matrix.labels.data(), matrix.columns());
    }
    for (const auto& list : logical) domains.Check(list);
    kept.times = RepeatedTime(count, ReadQpuAccessTime(record.sample_set));
    // Stored last: an answer that failed to read leaves nothing behind.
    physical[&record] = std::move(kept);
    return logical;
  }
  std::vector<double> SolutionTimes(const DWaveSamplerClientResult& record) { return physical.at(&record).times; }
};

struct QpuPreparation {
  PhysicalGraphView graph;
  GraphEmbedding embedding;
  Chains chains;  ///< the embedding's chains over positions
  std::shared_ptr<const std::vector<uint32_t>> qubits;  ///< embedding.qubits, shared by every sample's values
  std::shared_ptr<const VariableAllocator> positions;   ///< the qubits' variables, by position
};

/// The embedding into the graph the sampler lists now for a real solve (a named machine's
/// working graph differs from its built-in ideal one), into `graph` for a dry run.
QpuPreparation PrepareQpu(const Model& model, const DWaveSamplerClient& client,
                          const GraphEmbeddingParameters& parameters, bool real) {
  QpuPreparation prepared;
  const Poly logical = model.to_unconstrained_poly();
  const uint32_t count = CountModelVariables(model);
  prepared.graph = real ? client.SamplerGraph() : client.graph();
  prepared.embedding = EmbedIntoGraph(logical, count, prepared.graph, parameters);
  prepared.chains = CompactChains(prepared.embedding.chains, prepared.embedding.qubits);
  prepared.qubits = std::make_shared<const std::vector<uint32_t>>(prepared.embedding.qubits);
  // The checks of an answer name a qubit's variable as the physical polynomial does, from a
  // table of the qubits used alone.
  auto positions = std::make_shared<VariableAllocator>();
  if (const auto& allocator = prepared.embedding.poly.allocator()) {
    positions->variables.reserve(prepared.qubits->size());
    for (const uint32_t q : *prepared.qubits) {
      const VariableRecord& record = allocator->variables[q];
      positions->AddVariable(record.type, record.name);
    }
  }
  prepared.positions = std::move(positions);
  return prepared;
}

// ------------------------------------------------------------------ hybrid BQM

/// The steps of one hybrid BQM call: the model folded once, a Matrix turned into a
/// polynomial for every solve.
struct HybridSteps {
  // Every value a sample gives is checked as it is read.
  static constexpr bool kChecksValues = true;
  std::variant<Poly, Matrix> objective;

  LeapHybridSamplerClientResult Solve(const Model&, const LeapHybridSamplerClient& client) const {
    ThrowIfInterruptRequested();
    if (const Poly* poly = std::get_if<Poly>(&objective)) return client.Sample(*poly, true);
    return client.Sample(std::get<Matrix>(objective).to_poly(), true);
  }
  void DryRun(const Model&, const LeapHybridSamplerClient& client) const {
    if (const Poly* poly = std::get_if<Poly>(&objective)) {
      client.WriteRequest(*poly, true);
    } else {
      client.WriteRequest(std::get<Matrix>(objective).to_poly(), true);
    }
  }
  static double ResponseTime(const LeapHybridSamplerClientResult& record) { return record.wall_time; }
  static double ExecutionTime(const LeapHybridSamplerClientResult& record) { return ReadRunTime(record.sample_set); }
  static std::vector<double> RecordTimes(const LeapHybridSamplerClientResult& record) {
    return ReadAnswerTimes(record.sample_set);
  }
  static std::vector<std::vector<double>> ValueLists(const LeapHybridSamplerClientResult& record, uint32_t n,
                                                     const VariableDomains& variables) {
    return DecodeSampleSet(record.sample_set, n, record.asked_samples, variables, record.request.get());
  }
  static std::vector<double> SolutionTimes(const LeapHybridSamplerClientResult& record) {
    return RepeatedTime(CountSamples(record.sample_set), ReadRunTime(record.sample_set));
  }
};

// ------------------------------------------------------------------ hybrid CQM

struct CqmSteps {
  static constexpr bool kChecksValues = true;
  static LeapHybridCQMSamplerClientResult Solve(const Model& model, const LeapHybridCQMSamplerClient& client) {
    ThrowIfInterruptRequested();
    if (const Poly* poly = model.objective_poly()) return client.SampleCqm(*poly, model.constraints, true);
    return client.SampleCqm(model.objective_matrix()->to_poly(), model.constraints, true);
  }
  static void DryRun(const Model& model, const LeapHybridCQMSamplerClient& client) {
    if (const Poly* poly = model.objective_poly()) {
      client.BuildCqm(*poly, model.constraints, true);
    } else {
      client.BuildCqm(model.objective_matrix()->to_poly(), model.constraints, true);
    }
  }
  static double ResponseTime(const LeapHybridCQMSamplerClientResult& record) { return record.wall_time; }
  static double ExecutionTime(const LeapHybridCQMSamplerClientResult& record) { return ReadRunTime(record.sample_set); }
  static std::vector<double> RecordTimes(const LeapHybridCQMSamplerClientResult& record) {
    return ReadAnswerTimes(record.sample_set);
  }
  static std::vector<std::vector<double>> ValueLists(const LeapHybridCQMSamplerClientResult& record, uint32_t n,
                                                     const VariableDomains& variables) {
    return DecodeSampleSet(record.sample_set, n, record.asked_samples, variables, record.request.get());
  }
  static std::vector<double> SolutionTimes(const LeapHybridCQMSamplerClientResult& record) {
    return RepeatedTime(CountSamples(record.sample_set), ReadRunTime(record.sample_set));
  }
};

}  // namespace

ClientSolveOutput<DWaveSamplerClient> ClientSolve<DWaveSamplerClient>::Run(
    Model&& model, IntermediateMapping&& mapping, const DWaveSamplerClient& client, uint64_t num_solves,
    const GraphEmbeddingParameters& embedding, bool rethrow) {
  const PythonInterruptWindow window;
  const auto t0 = Clock::now();
  QpuPreparation prepared = PrepareQpu(model, client, embedding, true);
  QpuSteps steps{&prepared.embedding, &prepared.chains, prepared.qubits, VariableDomains(prepared.positions), {}};
  ClientSolveOutput<DWaveSamplerClient> out =
      SolveLoopWith(std::move(model), std::move(mapping), client, num_solves, rethrow, steps);

  // The physical side of every kept solve, in the order of the kept records.
  const auto t1 = Clock::now();
  const std::shared_ptr<VariableAllocator> allocator = prepared.embedding.poly.allocator();
  FlattenableList<Values>::Container values;
  FlattenableList<double>::Container fractions;
  values.reserve(out.client_results.size());
  fractions.reserve(out.client_results.size());
  for (const auto& record : out.client_results) {
    QpuSteps::Physical kept;
    if (record) {
      kept = std::move(steps.physical.at(record.get()));
    } else {
      const std::vector<double> none(prepared.qubits->size(), std::numeric_limits<double>::quiet_NaN());
      kept.values.emplace_back(allocator, allocator ? allocator->size() : 0, prepared.qubits, none.data());
      kept.fractions.push_back(Unembed(none, prepared.chains).second);
    }
    values.push_back(std::make_shared<std::vector<Values>>(std::move(kept.values)));
    fractions.push_back(std::make_shared<std::vector<double>>(std::move(kept.fractions)));
  }
  out.graph_conversion.emplace(std::move(prepared.embedding.edges), prepared.graph,
                               std::move(prepared.embedding.chains), std::move(prepared.embedding.poly),
                               std::move(values), std::move(fractions));
  out.solve_loop_time += Milliseconds(Clock::now() - t1);
  out.elapsed_time = Milliseconds(Clock::now() - t0);
  return out;
}

ClientSolveOutput<DWaveSamplerClient> ClientSolve<DWaveSamplerClient>::DryRun(
    Model&& model, IntermediateMapping&& mapping, const DWaveSamplerClient& client, uint64_t num_solves,
    const GraphEmbeddingParameters& embedding, bool) {
  const PythonInterruptWindow window;
  const auto t0 = Clock::now();
  QpuPreparation prepared = PrepareQpu(model, client, embedding, false);
  QpuSteps steps{&prepared.embedding, &prepared.chains, prepared.qubits, {}, {}};
  ClientSolveOutput<DWaveSamplerClient> out =
      DryRunLoopWith(std::move(model), std::move(mapping), client, num_solves, steps);
  const auto count = static_cast<std::size_t>(num_solves);
  FlattenableList<Values>::Container values(count, std::make_shared<std::vector<Values>>());
  FlattenableList<double>::Container fractions(count, std::make_shared<std::vector<double>>());
  out.graph_conversion.emplace(std::move(prepared.embedding.edges), prepared.graph,
                               std::move(prepared.embedding.chains), std::move(prepared.embedding.poly),
                               std::move(values), std::move(fractions));
  out.elapsed_time = Milliseconds(Clock::now() - t0);
  return out;
}

ClientSolveOutput<LeapHybridSamplerClient> ClientSolve<LeapHybridSamplerClient>::Run(
    Model&& model, IntermediateMapping&& mapping, const LeapHybridSamplerClient& client, uint64_t num_solves,
    const GraphEmbeddingParameters&, bool rethrow) {
  const PythonInterruptWindow window;
  HybridSteps steps{ToUnconstrainedObjective(model)};
  return SolveLoopWith(std::move(model), std::move(mapping), client, num_solves, rethrow, steps);
}

ClientSolveOutput<LeapHybridSamplerClient> ClientSolve<LeapHybridSamplerClient>::DryRun(
    Model&& model, IntermediateMapping&& mapping, const LeapHybridSamplerClient& client, uint64_t num_solves,
    const GraphEmbeddingParameters&, bool) {
  const PythonInterruptWindow window;
  HybridSteps steps{ToUnconstrainedObjective(model)};
  return DryRunLoopWith(std::move(model), std::move(mapping), client, num_solves, steps);
}

ClientSolveOutput<LeapHybridCQMSamplerClient> ClientSolve<LeapHybridCQMSamplerClient>::Run(
    Model&& model, IntermediateMapping&& mapping, const LeapHybridCQMSamplerClient& client, uint64_t num_solves,
    const GraphEmbeddingParameters&, bool rethrow) {
  const PythonInterruptWindow window;
  return SolveLoop<LeapHybridCQMSamplerClient, CqmSteps>(std::move(model), std::move(mapping), client, num_solves,
                                                         rethrow);
}

ClientSolveOutput<LeapHybridCQMSamplerClient> ClientSolve<LeapHybridCQMSamplerClient>::DryRun(
    Model&& model, IntermediateMapping&& mapping, const LeapHybridCQMSamplerClient& client, uint64_t num_solves,
    const GraphEmbeddingParameters&, bool) {
  const PythonInterruptWindow window;
  return DryRunLoop<LeapHybridCQMSamplerClient, CqmSteps>(std::move(model), std::move(mapping), client,
                                                          num_solves);
}

}  // namespace libzor
