// The solve functions of the Gurobi client: one optimisation per solve, its
// pool read into value lists.
#include "clients/gurobi/gurobi_solve.hpp"

#include <cmath>

#include "solve/solve_loop.hpp"

namespace libzor {
namespace {

struct GurobiSteps {
  // The conversion has already made the model fit the library: no checks.
  static GurobiClientResult Solve(const Model& model, const GurobiClient& client) {
    if (const Poly* poly = model.objective_poly()) return client.Optimize(*poly, model.constraints, true);
    return client.Optimize(*model.objective_matrix(), model.constraints, true);
  }

  static void DryRun(const Model& model, const GurobiClient& client) {
    if (const Poly* poly = model.objective_poly()) {
      client.WriteRequest(*poly, model.constraints, true);
    } else {
      client.WriteRequest(*model.objective_matrix(), model.constraints, true);
    }
  }

  static double ResponseTime(const GurobiClientResult& record) { return record.optimize_time; }
  static double ExecutionTime(const GurobiClientResult& record) { return record.runtime * 1000.0; }
  // The library's Runtime is the only time it gives; the time stamps are taken by our own clock.
  static std::vector<double> RecordTimes(const GurobiClientResult&) { return {}; }
  // Values of Binary and Integer variables are snapped by the decoder's own tolerance.
  static constexpr bool kRealValued = true;

  static std::vector<std::vector<double>> ValueLists(const GurobiClientResult& record, uint32_t n) {
    return GurobiValueLists(record, n);
  }
  static std::vector<double> SolutionTimes(const GurobiClientResult& record) { return GurobiSolutionTimes(record); }
};

}  // namespace

std::vector<std::vector<double>> GurobiValueLists(const GurobiClientResult& result, uint32_t n) {
  std::vector<std::vector<double>> lists;
  if (!result.x) return lists;
  lists.push_back(DecodeGurobiSolution(result, *result.x, n));
  // Entry 0 of the pool is x itself. Without the pool's vectors only x is decoded.
  if (result.sol_count && result.xn) {
    for (int32_t i = 1; i < *result.sol_count && static_cast<std::size_t>(i) < result.xn->size(); ++i) {
      lists.push_back(DecodeGurobiSolution(result, (*result.xn)[static_cast<std::size_t>(i)], n));
    }
  }
  return lists;
}

std::vector<double> GurobiSolutionTimes(const GurobiClientResult& result) {
  const double runtime = result.runtime * 1000.0;
  const auto time_of = [&](const std::optional<double>& value) {
    if (!value || std::isnan(*value)) return runtime;
    for (const auto& [objective, milliseconds] : result.time_stamps) {
      if (objective <= *value) return milliseconds;
    }
    return runtime;
  };
  std::vector<double> times;
  times.push_back(time_of(result.obj_val));
  if (result.sol_count) {
    for (int32_t i = 1; i < *result.sol_count; ++i) {
      const auto k = static_cast<std::size_t>(i);
      times.push_back(result.pool_obj_val && result.pool_obj_val->size() > k ? time_of((*result.pool_obj_val)[k])
                                                                             : runtime);
    }
  }
  return times;
}

ClientSolveOutput<GurobiClient> ClientSolve<GurobiClient>::Run(Model&& model, IntermediateMapping&& mapping,
                                                              const GurobiClient& client, uint64_t num_solves,
                                                              const GraphEmbeddingParameters&, bool rethrow) {
  return SolveLoop<GurobiClient, GurobiSteps>(std::move(model), std::move(mapping), client, num_solves, rethrow);
}

ClientSolveOutput<GurobiClient> ClientSolve<GurobiClient>::DryRun(Model&& model, IntermediateMapping&& mapping,
                                                                 const GurobiClient& client, uint64_t num_solves,
                                                                 const GraphEmbeddingParameters&, bool) {
  return DryRunLoop<GurobiClient, GurobiSteps>(std::move(model), std::move(mapping), client, num_solves);
}

}  // namespace libzor
