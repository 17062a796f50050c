// The solve functions of the SQBM+ client: one request and one exchange per
// solve, the solution vectors of each answer read into value lists.
#include "clients/sqbm/toshiba_sqbm2_solve.hpp"
#include "solve/solve_loop.hpp"

namespace libzor {
namespace {

struct ToshibaSQBM2Steps {
  // The payload builders' input checks are off: the conversion has already made the model fit.
  static ToshibaSQBM2ClientResult Solve(const Model& model, const ToshibaSQBM2Client& client) {
    if (const Poly* poly = model.objective_poly()) return client.Solve(*poly, model.constraints, true);
    return client.Solve(*model.objective_matrix(), model.constraints, true);
  }

  static void DryRun(const Model& model, const ToshibaSQBM2Client& client) {
    if (const Poly* poly = model.objective_poly()) {
      client.WriteRequest(*poly, model.constraints, true);
    } else {
      client.WriteRequest(*model.objective_matrix(), model.constraints, true);
    }
  }

  static double ResponseTime(const ToshibaSQBM2ClientResult& record) { return record.response_time; }
  static double ExecutionTime(const ToshibaSQBM2ClientResult& record) { return record.time * 1000.0; }
  // The wait, and the durations of the parameters the server reports it ran with.
  static std::vector<double> RecordTimes(const ToshibaSQBM2ClientResult& record) {
    std::vector<double> all{record.wait * 1000.0};
    const auto add = [&all](const ToshibaSQBM2ClientParameters& param) {
      for (const auto& seconds : {param.timeout.Get(), param.maxwait.Get()}) {
        if (seconds) all.push_back(seconds->count() * 1000.0);
      }
    };
    add(record.param);
    for (const auto& other : record.others) add(other.param);
    return all;
  }

  static std::vector<std::vector<double>> ValueLists(const ToshibaSQBM2ClientResult& record, uint32_t n,
                                                     const VariableDomains& domains) {
    return ToshibaSQBM2ValueLists(record, n, domains);
  }
  // Every solution of an answer took the answer's execution time.
  static std::vector<double> SolutionTimes(const ToshibaSQBM2ClientResult& record) {
    return std::vector<double>(1 + record.others.size(), record.time * 1000.0);
  }
};

}  // namespace

ClientSolveOutput<ToshibaSQBM2Client> ClientSolve<ToshibaSQBM2Client>::Run(Model&& model, IntermediateMapping&& mapping,
                                                                           const ToshibaSQBM2Client& client,
                                                                           uint64_t num_solves,
                                                                           const GraphEmbeddingParameters&,
                                                                           bool rethrow) {
  return SolveLoop<ToshibaSQBM2Client, ToshibaSQBM2Steps>(std::move(model), std::move(mapping), client, num_solves,
                                                          rethrow);
}

ClientSolveOutput<ToshibaSQBM2Client> ClientSolve<ToshibaSQBM2Client>::DryRun(Model&& model,
                                                                              IntermediateMapping&& mapping,
                                                                              const ToshibaSQBM2Client& client,
                                                                              uint64_t num_solves,
                                                                              const GraphEmbeddingParameters&, bool) {
  return DryRunLoop<ToshibaSQBM2Client, ToshibaSQBM2Steps>(std::move(model), std::move(mapping), client, num_solves);
}

}  // namespace libzor
