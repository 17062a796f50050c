// The Digital Annealer clients' row for the solve driver. FujitsuDA3cClient
// derives from FujitsuDA4Client and shares its row and record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clients/digital_annealer/fujitsu_da_client.hpp"
#include "solve/client_solve.hpp"

namespace libzor {

template <>
struct ClientResultOf<FujitsuDA4Client> {
  using type = FujitsuDA4ClientResult;
};

/// The Digital Annealer service (fujitsu_da_solve.cpp).
template <>
struct ClientSolve<FujitsuDA4Client> {
  static constexpr std::size_t kIndex = 4;
  using Record = FujitsuDA4ClientResult;
  static constexpr std::string_view kRecordName = "FujitsuDA4Client.Result";
  /// The Python class deriving from this client's that shares its row and record.
  static constexpr std::string_view kDerivedClassName = "FujitsuDA3cClient";

  /// One job per solve, one after another; see SolveLoop.
  static ClientSolveOutput<FujitsuDA4Client> Run(Model&& model, IntermediateMapping&& mapping,
                                                 const FujitsuDA4Client& client, uint64_t num_solves,
                                                 const GraphEmbeddingParameters& embedding, bool rethrow);
  /// Builds (and dumps, when asked) the request of every solve; sends nothing.
  static ClientSolveOutput<FujitsuDA4Client> DryRun(Model&& model, IntermediateMapping&& mapping,
                                                    const FujitsuDA4Client& client, uint64_t num_solves,
                                                    const GraphEmbeddingParameters& embedding, bool rethrow);
  /// The client's acceptable degrees at the time of the solve.
  static AcceptableDegrees Degrees(const FujitsuDA4Client& client) { return client.acceptable_degrees(); }
};

}  // namespace libzor
