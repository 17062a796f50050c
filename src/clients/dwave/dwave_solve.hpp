// The rows of the three D-Wave clients for the solve driver. Their records reach
// Python as the sample set itself (bindings/clients/dwave/dwave_record_caster.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clients/dwave/dwave_client.hpp"
#include "solve/client_solve.hpp"

namespace libzor {

template <>
struct ClientResultOf<DWaveSamplerClient> {
  using type = DWaveSamplerClientResult;
};
template <>
struct ClientResultOf<LeapHybridSamplerClient> {
  using type = LeapHybridSamplerClientResult;
};
template <>
struct ClientResultOf<LeapHybridCQMSamplerClient> {
  using type = LeapHybridCQMSamplerClientResult;
};

/// Declares the row of one D-Wave client (dwave_solve.cpp).
#define KESTRUM_DWAVE_ROW(CLIENT, INDEX)                                                                          \
  template <>                                                                                                     \
  struct ClientSolve<CLIENT> {                                                                                    \
    static constexpr std::size_t kIndex = INDEX;                                                                  \
    using Record = ClientResultOf<CLIENT>::type;                                                                  \
    static constexpr std::string_view kRecordName = "dimod.sampleset.SampleSet";                                  \
    /** `num_solves` sampling calls one after another on the calling thread. */                                   \
    static ClientSolveOutput<CLIENT> Run(Model&& model, IntermediateMapping&& mapping, const CLIENT& client,       \
                                         uint64_t num_solves, const GraphEmbeddingParameters& embedding,          \
                                         bool rethrow);                                                           \
    /** Builds (and dumps, when asked) the request of every solve; creates no sampler. */                         \
    static ClientSolveOutput<CLIENT> DryRun(Model&& model, IntermediateMapping&& mapping, const CLIENT& client,    \
                                            uint64_t num_solves, const GraphEmbeddingParameters& embedding,       \
                                            bool rethrow);                                                        \
  };

KESTRUM_DWAVE_ROW(DWaveSamplerClient, 1)
KESTRUM_DWAVE_ROW(LeapHybridSamplerClient, 2)
KESTRUM_DWAVE_ROW(LeapHybridCQMSamplerClient, 3)

#undef KESTRUM_DWAVE_ROW

}  // namespace libzor
