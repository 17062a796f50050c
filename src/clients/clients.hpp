// The clients the solve driver knows, in client variant order: the one list a new
// client is added to (its solve header and its alternative below, in the order of
// the rows of client_table.hpp).
#pragma once

#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>
#include <variant>

#include "clients/das/das_solve.hpp"
#include "clients/digital_annealer/fujitsu_da_solve.hpp"
#include "clients/dwave/dwave_solve.hpp"
#include "clients/gurobi/gurobi_solve.hpp"
#include "clients/hitachi/hitachi_solve.hpp"
#include "clients/hosted/tarnwell_solve.hpp"
#include "clients/sqbm/toshiba_sqbm2_solve.hpp"
#include "clients/vector_annealing/nec_va2_solve.hpp"
#include "result/result.hpp"
#include "solve/client_solve.hpp"

namespace libzor {

/// One alternative per client, in the order of the client variant.
using ResultVariant = std::variant<Result<TarnwellClient>,
                                   Result<DWaveSamplerClient>,
                                   Result<LeapHybridSamplerClient>,
                                   Result<LeapHybridCQMSamplerClient>,
                                   Result<FujitsuDA4Client>,
                                   Result<ToshibaSQBM2Client>,
                                   Result<GurobiClient>,
                                   Result<NECVA2Client>,
                                   Result<DASClient>,
                                   Result<HitachiClient>>;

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

namespace clients_detail {
template <typename... Clients>
constexpr bool RowsInOrder(ClientList<Clients...>) {
  constexpr std::size_t rows[] = {ClientSolve<Clients>::kIndex...};
  for (std::size_t i = 1; i < sizeof...(Clients); ++i) {
    if (rows[i - 1] >= rows[i]) return false;
  }
  return true;
}
}  // namespace clients_detail
// The variant follows the table's order; rows of clients not built yet are skipped.
static_assert(clients_detail::RowsInOrder(SolveClients{}), "ResultVariant must list the clients in row order");

}  // namespace libzor
