// The per-client solve functions and what they return. Every client supplies, in
// its own folder, a specialisation of ClientSolve (its row): the index of its row
// in the client table, its record type and the Python name of that record, the
// real and the dry-run solve function, and, for clients whose degrees depend on
// the client object, Degrees; and a specialisation of ClientResultOf. Adding a
// client is adding those and its alternative in clients/clients.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "model/intermediate_mapping.hpp"
#include "model/model.hpp"
#include "result/conversions.hpp"
#include "result/result.hpp"
#include "result/timing.hpp"
#include "solve/client_table.hpp"
#include "solve/embedding_parameters.hpp"

namespace libzor {

/// What a client solve function returns: one entry per recorded solve in every list.
template <typename Client>
struct ClientSolveOutput {
  ModelConversion model_conversion;                   ///< converted model, mapping, value lists
  std::optional<GraphConversion> graph_conversion;    ///< engaged for the embedding clients
  typename Result<Client>::ClientResults client_results;  ///< null for a trivial solve and in a dry run
  Timing timing;                                      ///< total_time and per_solve_total_times left to the caller
  Milliseconds elapsed_time{0.0};                     ///< the whole function
  Milliseconds solve_loop_time{0.0};                  ///< the loop of solves plus the reading of the answers
  std::vector<Milliseconds> solve_times;              ///< per recorded solve
  std::vector<std::vector<Milliseconds>> solution_times;  ///< per recorded solve, one per value list
};

/// The row of one client; only specialisations exist.
template <typename Client>
struct ClientSolve;

/// The row of a client type.
template <typename Client>
constexpr const ClientCase& RowOf() {
  return kClientCases[ClientSolve<Client>::kIndex];
}

/// The degrees and predicate the conversion must reach for this client.
template <typename Client>
AcceptableDegrees ClientDegrees(const Client& client) {
  constexpr const ClientCase& row = RowOf<Client>();
  if constexpr (row.source == DegreeSource::Client) {
    return ClientSolve<Client>::Degrees(client);
  } else {
    return AcceptableDegrees{row.objective, row.equality, row.inequality, &AcceptNoConstraint};
  }
}

// ---------------------------------------------------------------- shared pieces of every loop

/// Logged once per solve of a model without variables.
inline constexpr std::string_view kTrivialModelMessage =
    "The given model is trivial and cannot be handled by the solver. All of the solutions will be the default "
    "value and client_result will be None.";

/// Logs "solve {}: RuntimeError: {}" at error level.
void LogSolveRuntimeError(uint64_t index, std::string_view what);

/// An objective without variables and every constraint always satisfied.
bool IsTrivialModel(const Model& model);

/// The record of the converted model, its mapping and the value lists of every solve.
ModelConversion MakeModelConversion(Model&& model, IntermediateMapping&& mapping,
                                    FlattenableList<Values>::Container&& values);

}  // namespace libzor
