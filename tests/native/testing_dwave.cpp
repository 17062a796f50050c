// The D-Wave QPU road for benchmarks: the solve through this module's own copy of
// the driver, whose embedding step can be handed fixed chains
// (embedding.use_fake_minor); and the same road without a sampler call.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

#include "clients/solve.hpp"
#include "embedding/embed_into_graph.hpp"
#include "embedding/embed_polynomial.hpp"
#include "module/parallel_for.hpp"
#include "solve/client_solve.hpp"
#include "solve/decode.hpp"
#include "testing_parts.hpp"

namespace nb = nanobind;
using namespace libzor;

namespace {

using Samples = nb::ndarray<const int8_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

/// Convert the model for the client, build the physical polynomial from `chains`,
/// unembed every row of `samples` (columns: `labels`) by chain votes and decode the
/// results into the user's variables. Returns the number of feasible solutions.
std::size_t QpuRoad(Model& model, const DWaveSamplerClient& client, const Chains& chains, Samples samples,
                    const std::vector<uint32_t>& labels) {
  const AcceptableDegrees degrees = client.acceptable_degrees();
  // Counted on the user's model, for the decoding at the end; `n` below is the size of the
  // converted model's table, which can be another number.
  const uint32_t num_variables = CountModelVariables(model);
  auto [intermediate, mapping] = model.to_intermediate_model(degrees.objective, degrees.equality_constraints,
                                                             degrees.inequality_constraints, degrees.predicate,
                                                             ConversionOptions{});
  const Poly logical = intermediate.to_unconstrained_poly();
  // As the solve does: labels read as the positions of the chains' qubits.
  std::vector<uint32_t> qubits;
  // Besides the polynomial, this fills `qubits` with the distinct qubits of the chains in
  // ascending order, which the binary search below relies on. Both strengths are fixed at 1.0.
  const Poly physical = EmbedPolynomial(logical, client.graph(), chains, 1.0, 1.0, &qubits);
  const std::size_t count = samples.shape(0);
  const std::size_t columns = samples.shape(1);
  // VoteRows gets a bare data pointer, so the row length it steps by has to agree with the labels;
  // a mismatch must stop here, before any sample is read.
  if (columns != labels.size()) throw std::invalid_argument("one label per column");
  const std::size_t nodes = qubits.size();
  const uint32_t n = intermediate.FindAllocator()->size();
  std::vector<uint64_t> positions;
  positions.reserve(labels.size());
  for (const uint32_t label : labels) {
    // With qubits {4, 9, 20}, label 9 becomes position 1. Label 10 lands on 20, which is not
    // equal, and throws, as does 21, which lands on the end.
    const auto at = std::lower_bound(qubits.begin(), qubits.end(), label);
    if (at == qubits.end() || *at != label) throw std::invalid_argument("label names no qubit of the chains");
    positions.push_back(static_cast<uint64_t>(at - qubits.begin()));
  }
  // Chains and labels must use the same numbering, so the chains are compacted over the same
  // `qubits` that gave the positions.
  const ChainVotes votes(CompactChains(chains, qubits), positions, nodes);
  // A row needs room for one vote per chain and also for all n variables. With 3 chains and n = 5,
  // entries 3 and 4 keep their NaN; with 6 chains and n = 5, the sixth vote is cut off by the
  // resize below.
  const std::size_t width = std::max<std::size_t>(n, votes.num_chains());
  auto values = std::make_shared<std::vector<Values>>(count);
  std::vector<double> fractions(count);
  // Blocks run in parallel without a lock: each writes just the elements [begin, end) of `values`
  // and `fractions`, both sized beforehand.
  ParallelFor(count, 64, ParallelHelpers(count, votes.cost() + n), [&](std::size_t begin, std::size_t end) {
    std::vector<std::vector<double>> rows(end - begin, std::vector<double>(width, std::numeric_limits<double>::quiet_NaN()));
    // VoteRows indexes by absolute row, so the table reaches up to `end`. For the block [64, 128),
    // outs[64] points to rows[0], and the entries below 64 stay null.
    std::vector<double*> outs(end);
    for (std::size_t r = begin; r < end; ++r) outs[r] = rows[r - begin].data();
    votes.VoteRows(samples.data(), begin, end, outs.data(), fractions.data());
    for (std::size_t r = begin; r < end; ++r) {
      // Done after the votes, since the row is then moved into its Values and the pointer in
      // `outs` must not be used again.
      rows[r - begin].resize(n);
      (*values)[r] = Values(intermediate.FindAllocator(), std::move(rows[r - begin]));
    }
  });
  // This moves `intermediate` away, so it has to follow the loop, whose tasks read its allocator.
  // The single element in `{values}` stands for one solve.
  ModelConversion conversion = MakeModelConversion(std::move(intermediate), std::move(mapping), {values});
  // No sampler ran, so the times are zeros in the expected shape: one per sample for the single
  // solve, and one for the solve itself.
  std::vector<std::vector<Milliseconds>> times{std::vector<Milliseconds>(count, Milliseconds(0.0))};
  std::vector<Milliseconds> solve_times{Milliseconds(0.0)};
  PerSolveSolutions solutions = DecodeSolves(conversion, times, model, num_variables, solve_times);
  std::size_t feasible = 0;
  for (const auto& solve : solutions) {
    for (const auto& solution : *solve) feasible += solution.feasible ? 1 : 0;
  }
  return feasible;
}

}  // namespace

void BindTestingDWave(nb::module_& m) {
  m.def(
      "solve_qpu",
      [](Model& model, const DWaveSamplerClient& client, double chain_strength, bool filter_solution) {
        // The variant holds a reference, not a copy, so the client must outlive the call; as an
        // argument of the binding it does.
        const ClientVariant variant(std::in_place_type<std::reference_wrapper<const DWaveSamplerClient>>,
                                    std::cref(client));
        // Minor is the method whose step `use_fake_minor` replaces, so this choice is what lets
        // fixed chains reach the solve.
        return SolveModel(model, variant, false, IntegerEncodingMethod::Default, RealEncodingMethod::Random16,
                          QuadratizationMethod::IshikawaKZFD, 1.0, EmbeddingMethod::Minor,
                          std::chrono::duration<double>(10.0), chain_strength, 1, filter_solution, true);
      },
      nb::arg("model"), nb::arg("client"), nb::arg("chain_strength") = 1.0, nb::arg("filter_solution") = true);
  m.def("qpu_road", &QpuRoad, nb::arg("model"), nb::arg("client"), nb::arg("chains"), nb::arg("samples"),
        nb::arg("labels"));
}
