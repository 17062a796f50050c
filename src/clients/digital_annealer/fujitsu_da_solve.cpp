// The solve functions of the Digital Annealer clients: one job per solve, its
// configurations read into value lists.
#include "clients/digital_annealer/fujitsu_da_solve.hpp"

#include <fmt/format.h>

#include <optional>
#include <stdexcept>

#include "solve/solve_loop.hpp"

namespace libzor {
namespace {

// A Poly objective is shared with the request without a copy; a Matrix one is turned into a
// polynomial for every solve.
std::shared_ptr<const Poly> ObjectiveOf(const Model& model) {
  if (const Poly* poly = model.objective_poly()) return std::shared_ptr<const Poly>(std::shared_ptr<void>(), poly);
  return std::make_shared<const Poly>(model.objective_matrix()->to_poly());
}

struct FujitsuDA4Steps {
  // Input checks are off: the conversion has already made the model fit the service.
  // More solutions than the request asked for are refused by the client as it reads them.
  static FujitsuDA4ClientResult Solve(const Model& model, const FujitsuDA4Client& client) {
    return client.Solve(ObjectiveOf(model), model.constraints, true, true, true);
  }
  static void DryRun(const Model& model, const FujitsuDA4Client& client) {
    client.DumpRequest(ObjectiveOf(model), model.constraints, true);
  }
  static double ResponseTime(const FujitsuDA4ClientResult& record) { return record.response_time; }
  static double ExecutionTime(const FujitsuDA4ClientResult& record) { return record.qubo_solution.timing.solve_time; }
  static std::vector<double> RecordTimes(const FujitsuDA4ClientResult& record) {
    const FujitsuDA4ClientQuboSolutionList& list = record.qubo_solution;
    std::vector<double> all{list.timing.total_elapsed_time};
    for (const auto& progress : list.progress) all.push_back(progress.time * 1000.0);
    return all;
  }
  static std::vector<std::vector<double>> ValueLists(const FujitsuDA4ClientResult& record, uint32_t n,
                                                     const VariableDomains& domains) {
    return FujitsuDA4ValueLists(record, n, domains);
  }
  static std::vector<double> SolutionTimes(const FujitsuDA4ClientResult& record) {
    return FujitsuDA4SolutionTimes(record);
  }
};

}  // namespace

ClientSolveOutput<FujitsuDA4Client> ClientSolve<FujitsuDA4Client>::Run(Model&& model, IntermediateMapping&& mapping,
                                                                      const FujitsuDA4Client& client,
                                                                      uint64_t num_solves,
                                                                      const GraphEmbeddingParameters&, bool rethrow) {
  return SolveLoop<FujitsuDA4Client, FujitsuDA4Steps>(std::move(model), std::move(mapping), client, num_solves,
                                                      rethrow);
}

ClientSolveOutput<FujitsuDA4Client> ClientSolve<FujitsuDA4Client>::DryRun(Model&& model, IntermediateMapping&& mapping,
                                                                         const FujitsuDA4Client& client,
                                                                         uint64_t num_solves,
                                                                         const GraphEmbeddingParameters&, bool) {
  return DryRunLoop<FujitsuDA4Client, FujitsuDA4Steps>(std::move(model), std::move(mapping), client, num_solves);
}

}  // namespace libzor
