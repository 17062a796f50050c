// The solve functions of the Vector Annealing client: one request document and
// one exchange per solve, the spin maps of its answer read into value lists.
#include "clients/vector_annealing/nec_va2_solve.hpp"

#include "solve/solve_loop.hpp"

namespace libzor {
namespace {

struct NECVA2Steps {
  // Input checks are off: the conversion has already made the model fit the service.
  static NECVA2ClientResult Solve(const Model& model, const NECVA2Client& client) {
    const Poly* poly = model.objective_poly();
    const Matrix* matrix = poly ? nullptr : model.objective_matrix();
    const auto& allocator = poly ? poly->allocator() : matrix->allocator();
    auto variables = std::make_shared<RequestVariables>(allocator ? allocator->size() : 0);
    NECVA2ClientResult result =
        poly ? client.SolveImpl(client.BuildRequest(*poly, model.constraints, true, variables.get()))
             : client.SolveMatrix(*matrix, model.constraints, true, variables.get());
    result.request = std::move(variables);
    return result;
  }

  static void DryRun(const Model& model, const NECVA2Client& client) {
    if (const Poly* poly = model.objective_poly()) {
      client.DumpRequest(*poly, model.constraints, true);
    } else {
      client.DumpRequest(*model.objective_matrix(), model.constraints, true);
    }
  }

  static double ResponseTime(const NECVA2ClientResult& record) { return record.response_time; }
  static double ExecutionTime(const NECVA2ClientResult& record) { return record.timing.execution_time * 1000.0; }
  static std::vector<double> RecordTimes(const NECVA2ClientResult& record) {
    std::vector<double> all{record.timing.solve_qubo_time * 1000.0, record.timing.queue_time * 1000.0};
    for (const auto& entry : record.result) all.push_back(entry.time * 1000.0);
    return all;
  }

  static std::vector<std::vector<double>> ValueLists(const NECVA2ClientResult& record, uint32_t n,
                                                     const VariableDomains& domains) {
    return NECVA2ValueLists(record, n, domains);
  }
  // Every solution of a solve carries that solve's execution time.
  static std::vector<double> SolutionTimes(const NECVA2ClientResult& record) {
    return std::vector<double>(record.result.size(), ExecutionTime(record));
  }
};

}  // namespace

ClientSolveOutput<NECVA2Client> ClientSolve<NECVA2Client>::Run(Model&& model, IntermediateMapping&& mapping,
                                                              const NECVA2Client& client, uint64_t num_solves,
                                                              const GraphEmbeddingParameters&, bool rethrow) {
  return SolveLoop<NECVA2Client, NECVA2Steps>(std::move(model), std::move(mapping), client, num_solves, rethrow);
}

ClientSolveOutput<NECVA2Client> ClientSolve<NECVA2Client>::DryRun(Model&& model, IntermediateMapping&& mapping,
                                                                 const NECVA2Client& client, uint64_t num_solves,
                                                                 const GraphEmbeddingParameters&, bool) {
  return DryRunLoop<NECVA2Client, NECVA2Steps>(std::move(model), std::move(mapping), client, num_solves);
}

}  // namespace libzor
