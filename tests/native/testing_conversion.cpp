// A converted model's penalties by both of the paths that can build them: the walk of their square
// and the conversion's steps one by one.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/vector.h>

#include "constraint/constraint.hpp"
#include "core/term_sink.hpp"
#include "model/conversion_state.hpp"
#include "model/deferred_penalty.hpp"
#include "model/encoding.hpp"
#include "model/model.hpp"
#include "module/runtime.hpp"
#include "testing_parts.hpp"

namespace nb = nanobind;
using namespace libzor;

namespace {

// This module's own pool at `threads` for a scope, then at its count again.
class PoolThreads {
 public:
  explicit PoolThreads(uint32_t threads) : previous_(GlobalThreadPool.get_thread_count()) { Reset(threads); }
  ~PoolThreads() { Reset(previous_); }

 private:
  static void Reset(uint32_t threads) {
    nb::gil_scoped_release released;
    GlobalThreadPool.reset(threads);
  }
  uint32_t previous_;
};

}  // namespace

void BindTestingConversion(nb::module_& m) {
  // (the square's walk or None, the general path), or None for a penalty the conversion kept.
  m.def("converted_penalty_paths", [](const Constraint& constraint) -> std::optional<std::pair<std::optional<Poly>, Poly>> {
    const auto* converted = dynamic_cast<const ConvertedPenalty*>(constraint.penalty_source());
    if (!converted) return std::nullopt;
    return std::make_pair(converted->BuildSquare(), converted->BuildGeneral());
  });
  // The conversion with the encoding step's rewrites of degree two summed over packed keys or by the
  // general rewrite (this module's own copy of the switch, so kestrum's is never touched).
  m.def("to_intermediate_model_rewriting", [](Model& model, const AcceptableDegrees& degrees, int integer_method,
                                              bool packed, uint32_t seed, uint32_t threads) {
    PoolThreads pool(threads);
    GlobalRandom.Seed(seed);  // this module's generator, for the Real encodings' weights
    ConversionOptions options;
    options.integer_encoding_method = static_cast<IntegerEncodingMethod>(integer_method);
    SetPackedSums(packed);
    auto result = model.to_intermediate_model(degrees.objective, degrees.equality_constraints,
                                              degrees.inequality_constraints, degrees.predicate, options);
    SetPackedSums(true);
    return result;
  });
  // The conversion with every penalty it builds held as built (`hold`), or those its encoding steps rewrote
  // made again from their records and the small products left to their plans; with both encodings'
  // methods, the Real weights drawn from `seed`.
  m.def("to_intermediate_model_holding", [](Model& model, const AcceptableDegrees& degrees, int integer_method,
                                            int real_method, bool hold, uint32_t seed, uint32_t threads) {
    PoolThreads pool(threads);
    GlobalRandom.Seed(seed);
    ConversionOptions options;
    options.integer_encoding_method = static_cast<IntegerEncodingMethod>(integer_method);
    options.real_encoding_method = static_cast<RealEncodingMethod>(real_method);
    options.hold_built_penalties = hold;
    return model.to_intermediate_model(degrees.objective, degrees.equality_constraints,
                                       degrees.inequality_constraints, degrees.predicate, options);
  });
  m.def("penalty_is_replayed", [](const Constraint& constraint) {
    return dynamic_cast<const ReplayedPenalty*>(constraint.penalty_source()) != nullptr;
  });
  // Left to make its penalty from its plan: none given, none held, no source.
  m.def("penalty_is_planned", [](const Constraint& constraint) {
    return !constraint.HasPenalty() && !constraint.penalty_source();
  });
  // A scan holding the term vectors of `scanned`; each of them, then each of `strangers`, looked up from
  // each hint: per query and hint, the scanned position found, or -1. Then two more columns: every query
  // looked up in order, and in reverse order, with one hint carried from each look-up to the next.
  m.def("term_scan_finds", [](const std::vector<Poly>& scanned, const std::vector<Poly>& strangers,
                              const std::vector<std::size_t>& hints) {
    TermScan scan;
    for (const Poly& poly : scanned) scan.entries.push_back({poly.terms().data(), poly.size(), true, false});
    scan.Settle();
    std::vector<const Poly*> queries;
    for (const Poly& poly : scanned) queries.push_back(&poly);
    for (const Poly& poly : strangers) queries.push_back(&poly);
    auto position = [&](const TermScan::Entry* entry) {
      for (std::size_t i = 0; entry && i < scanned.size(); ++i) {
        if (scanned[i].terms().data() == entry->data) return static_cast<int64_t>(i);
      }
      return int64_t{-1};
    };
    std::vector<std::vector<int64_t>> found;
    for (const Poly* query : queries) {
      std::vector<int64_t>& row = found.emplace_back();
      for (std::size_t hint : hints) {
        row.push_back(position(scan.Find(*query, hint)));
      }
    }
    std::size_t carried = 0;
    for (std::size_t q = 0; q < queries.size(); ++q) found[q].push_back(position(scan.Find(*queries[q], carried)));
    carried = 0;
    for (std::size_t q = queries.size(); q-- > 0;) found[q].push_back(position(scan.Find(*queries[q], carried)));
    return found;
  });
  m.def("to_unconstrained_poly_on", [](const Model& model, uint32_t threads) {
    PoolThreads pool(threads);
    return model.to_unconstrained_poly();
  });
  m.def("to_unconstrained_poly_summing", [](const Model& model, bool packed, uint32_t threads) {
    PoolThreads pool(threads);
    SetPackedSums(packed);
    Poly result = model.to_unconstrained_poly();
    SetPackedSums(true);
    return result;
  });
  // The constraint's penalty by polynomial arithmetic alone (its plan made first by `penalty`).
  m.def("penalty_by_products", [](const Constraint& constraint) {
    return constraint.BuildPenaltyByProducts(constraint.PeekPenaltyPlan());
  });
}
