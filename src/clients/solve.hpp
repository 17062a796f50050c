// The core of `solve`: one model, one client, `num_solves` solves one after
// another, and the decoding of every answer into a Result of the client's type.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

#include "clients/clients.hpp"
#include "constraint/conversion_types.hpp"
#include "model/model.hpp"
#include "result/result.hpp"
#include "solve/decode.hpp"
#include "solve/embedding_parameters.hpp"

namespace libzor {

/// Checks num_solves, parses the method names, converts `model` for the client (the
/// conversion adds its variables to the model's allocator), runs the client's real or
/// dry-run solve function, applies the failure policy ("all solves failed"; the error
/// log "{} cases out of {} solves failed"; a single solve's own error passes through),
/// decodes every answer and returns the Result at the client's index.
ResultVariant SolveModel(Model& model, const ClientVariant& client, bool dry_run,
                         const EnumArgument<IntegerEncodingMethod>& integer_encoding_method,
                         const EnumArgument<RealEncodingMethod>& real_encoding_method,
                         const EnumArgument<QuadratizationMethod>& quadratization_method,
                         double substitution_multiplier, const EnumArgument<EmbeddingMethod>& embedding_method,
                         std::chrono::duration<double> embedding_timeout, double chain_strength, int64_t num_solves,
                         bool filter_solution, bool sort_solution);

/// Decodes the output of a client solve function and builds its Result; `total_time(now)`
/// gives the call's total time once decoding is done.
template <typename Client, typename TotalTime>
Result<Client> FinishResult(ClientSolveOutput<Client>&& out, const Model& input, uint32_t num_variables,
                            bool filter_solution, bool sort_solution, TotalTime&& total_time) {
  using Clock = std::chrono::steady_clock;
  const auto t1 = Clock::now();
  PerSolveSolutions solutions =
      DecodeSolves(out.model_conversion, out.solution_times, input, num_variables, out.solve_times);
  const auto now = Clock::now();
  out.solve_loop_time += Milliseconds(now - t1);
  Timing& timing = out.timing;
  timing.total_time = total_time(now);
  timing.per_solve_total_times.reserve(out.solve_times.size());
  for (const Milliseconds solve_time : out.solve_times) {
    timing.per_solve_total_times.push_back(solve_time + timing.total_time - out.solve_loop_time);
  }
  return Result<Client>(std::move(solutions), std::move(out.model_conversion), std::move(out.graph_conversion),
                        std::move(out.client_results), std::move(timing), filter_solution, sort_solution);
}

}  // namespace libzor
