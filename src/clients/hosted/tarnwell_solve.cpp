// The solve functions of the hosted client: one request document and one
// exchange per solve, its spin arrays read into value lists.
#include "clients/hosted/tarnwell_solve.hpp"
#include "solve/solve_loop.hpp"

namespace libzor {
namespace {

struct TarnwellSteps {
  // Input checks are off: the conversion has already made the model fit the service.
  static TarnwellClientResult Solve(const Model& model, const TarnwellClient& client) {
    uint64_t positions = 0;
    const Poly* poly = model.objective_poly();
    TarnwellClientResult result =
        client.SolveImpl(poly ? client.BuildPolyRequest(*poly, model.constraints, true, {}, &positions)
                              : client.BuildMatrixRequest(*model.objective_matrix(), model.constraints, true, {},
                                                          &positions));
    result.request = std::make_shared<const RequestVariables>(RequestVariables::Positions(positions));
    return result;
  }

  static void DryRun(const Model& model, const TarnwellClient& client) {
    if (const Poly* poly = model.objective_poly()) {
      client.DumpRequest(*poly, model.constraints, true);
    } else {
      client.DumpRequest(*model.objective_matrix(), model.constraints, true);
    }
  }

  static double ResponseTime(const TarnwellClientResult& record) { return record.response_time; }
  static double ExecutionTime(const TarnwellClientResult& record) { return record.execution_time.annealing_time; }
  static std::vector<double> RecordTimes(const TarnwellClientResult& record) {
    const TarnwellClientResultExecutionTime& times = record.execution_time;
    std::vector<double> all{times.queue_time, times.cpu_time,
                            static_cast<double>(record.execution_parameters.timeout.count())};
    for (const auto& stamp : times.time_stamps) all.push_back(stamp.count());
    return all;
  }

  static std::vector<std::vector<double>> ValueLists(const TarnwellClientResult& record, uint32_t n,
                                                     const VariableDomains& domains) {
    return TarnwellValueLists(record, n, domains);
  }
  static std::vector<double> SolutionTimes(const TarnwellClientResult& record) {
    return TarnwellSolutionTimes(record);
  }
};

}  // namespace

ClientSolveOutput<TarnwellClient> ClientSolve<TarnwellClient>::Run(Model&& model, IntermediateMapping&& mapping,
                                                                  const TarnwellClient& client, uint64_t num_solves,
                                                                  const GraphEmbeddingParameters&, bool rethrow) {
  return SolveLoop<TarnwellClient, TarnwellSteps>(std::move(model), std::move(mapping), client, num_solves, rethrow);
}

ClientSolveOutput<TarnwellClient> ClientSolve<TarnwellClient>::DryRun(Model&& model, IntermediateMapping&& mapping,
                                                                     const TarnwellClient& client,
                                                                     uint64_t num_solves,
                                                                     const GraphEmbeddingParameters&, bool) {
  return DryRunLoop<TarnwellClient, TarnwellSteps>(std::move(model), std::move(mapping), client, num_solves);
}

}  // namespace libzor
