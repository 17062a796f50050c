// The per-client solve functions and what they return. Every client supplies a
// specialisation of ClientSolve (its row): the index of its row in the client
// table, the real and the dry-run solve function, and, for clients whose
// degrees depend on the client object, Degrees. Adding a client is adding its
// Result alternative to ResultVariant and its ClientSolve specialisation.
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

#include "clients/hosted/tarnwell_client.hpp"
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

/// The hosted annealing service (src/clients/hosted/tarnwell_solve.cpp).
template <>
struct ClientSolve<TarnwellClient> {
  static constexpr std::size_t kIndex = 0;
  using Record = TarnwellClientResult;

  /// Runs `num_solves` solves one after another; see SolveLoop.
  static ClientSolveOutput<TarnwellClient> Run(Model&& model, IntermediateMapping&& mapping,
                                               const TarnwellClient& client, uint64_t num_solves,
                                               const GraphEmbeddingParameters& embedding, bool rethrow);
  /// Builds (and dumps, when asked) the request of every solve; sends nothing.
  static ClientSolveOutput<TarnwellClient> DryRun(Model&& model, IntermediateMapping&& mapping,
                                                  const TarnwellClient& client, uint64_t num_solves,
                                                  const GraphEmbeddingParameters& embedding, bool rethrow);
};

// ---------------------------------------------------------------- the client list

template <typename... Clients>
struct ClientList {
  static constexpr std::size_t size = sizeof...(Clients);
};

template <typename Variant>
struct ClientsOfResultVariant;
template <typename... Clients>
struct ClientsOfResultVariant<std::variant<Result<Clients>...>> {
  using type = ClientList<Clients...>;
};

/// The clients that exist, in client variant order (the alternatives of ResultVariant).
using SolveClients = typename ClientsOfResultVariant<ResultVariant>::type;

template <typename List>
struct ClientVariantOf;
template <typename... Clients>
struct ClientVariantOf<ClientList<Clients...>> {
  using type = std::variant<std::reference_wrapper<const Clients>...>;
};

/// The client argument of the solve functions: a reference to one client object.
using ClientVariant = typename ClientVariantOf<SolveClients>::type;

/// The client type at variant index I.
template <std::size_t I>
using ClientAt = std::remove_const_t<typename std::variant_alternative_t<I, ClientVariant>::type>;

namespace client_solve_detail {
template <std::size_t... I>
constexpr bool RowsMatch(std::index_sequence<I...>) {
  return ((ClientSolve<ClientAt<I>>::kIndex == I) && ...);
}
}  // namespace client_solve_detail
static_assert(client_solve_detail::RowsMatch(std::make_index_sequence<std::variant_size_v<ClientVariant>>{}),
              "each client's row index must equal its position in ResultVariant");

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
