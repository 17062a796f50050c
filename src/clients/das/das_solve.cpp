// The solve functions of the DAS client: one run of the package per solve on
// the converted model with its constraints folded in as penalties.
#include "clients/das/das_solve.hpp"

#include <cmath>
#include <fmt/format.h>

#include "module/interruptible.hpp"
#include "solve/solve_loop.hpp"
#include "transport/python_calls.hpp"

namespace libzor {
namespace {

struct DASSteps {
  // No checks: the conversion has already made the model Binary/Ising quadratic.
  static DASClientResult Solve(const Model& model, const DASClient& client) {
    ThrowIfInterruptRequested();
    const Poly poly = model.to_unconstrained_poly();
    const nanobind::dict dict = client.ToModelDict(poly, DASModelIsQubo(poly));
    // The package gives one spin per variable of the model's "size", variable k at position k.
    const auto size = nanobind::cast<uint64_t>(dict["size"]);
    DASClientResult result = client.SolveModelDict(dict);
    result.request = std::make_shared<const RequestVariables>(RequestVariables::Positions(size));
    return result;
  }

  static void DryRun(const Model& model, const DASClient& client) {
    if (!client.writes_request()) return;
    const Poly poly = model.to_unconstrained_poly();
    client.WriteRequestData(client.ToModelDict(poly, DASModelIsQubo(poly)));
  }

  static double ResponseTime(const DASClientResult& record) { return record.response_time; }
  static double ExecutionTime(const DASClientResult& record) { return record.execution_time * 1000.0; }
  // The package's time is the only one.
  static std::vector<double> RecordTimes(const DASClientResult&) { return {}; }

  static std::vector<std::vector<double>> ValueLists(const DASClientResult& record, uint32_t n,
                                                     const VariableDomains& domains) {
    if (record.spins.size() > n) {
      throw std::runtime_error(fmt::format(
          "the length of spin array in response too large; expected length is <={}, actual {}", n,
          record.spins.size()));
    }
    if (record.request) domains.CheckPositions(record.spins.size(), *record.request);
    std::vector<double> values(n, std::nan(""));
    for (std::size_t k = 0; k < record.spins.size(); ++k) values[k] = static_cast<double>(record.spins[k]);
    return {std::move(values)};
  }
  static std::vector<double> SolutionTimes(const DASClientResult& record) { return {record.execution_time * 1000.0}; }
};

}  // namespace

ClientSolveOutput<DASClient> ClientSolve<DASClient>::Run(Model&& model, IntermediateMapping&& mapping,
                                                        const DASClient& client, uint64_t num_solves,
                                                        const GraphEmbeddingParameters&, bool rethrow) {
  // Open across the whole loop, so that a Ctrl+C between two runs is not lost either.
  const PythonInterruptWindow window;
  return SolveLoop<DASClient, DASSteps>(std::move(model), std::move(mapping), client, num_solves, rethrow);
}

ClientSolveOutput<DASClient> ClientSolve<DASClient>::DryRun(Model&& model, IntermediateMapping&& mapping,
                                                           const DASClient& client, uint64_t num_solves,
                                                           const GraphEmbeddingParameters&, bool) {
  return DryRunLoop<DASClient, DASSteps>(std::move(model), std::move(mapping), client, num_solves);
}

}  // namespace libzor
