// The three D-Wave clients: their settings, the cached Python sampler of the
// vendor's packages, the parameter dictionary of every sampling call, the
// queries and the records of one sampling call. Everything here runs on the
// calling thread with the interpreter lock held.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "constraint/constraint.hpp"
#include "constraint/conversion_types.hpp"
#include "core/poly.hpp"
#include "result/graph_view.hpp"
#include "solve/answer_checks.hpp"
#include "transport/client_base.hpp"
#include "transport/json.hpp"
#include "transport/property.hpp"
#include "transport/relay.hpp"

namespace libzor {

/// Keyword arguments of every sampling call: one Python dict, shared by copies.
class DWaveClientParameters {
 public:
  /// A new empty dictionary.
  DWaveClientParameters();

  nanobind::dict dict;
};

/// The token and endpoint handed to the vendor's packages.
struct EndpointAndToken {
  std::string token;
  std::string endpoint;
};

/// One sampling call: the sample set the sampler returned and the call's wall time.
struct DWaveSampleSetRecord {
  nanobind::object sample_set;  ///< a dimod SampleSet
  double wall_time = 0.0;       ///< milliseconds of the sampling call alone
  /// The "num_reads" the call was given; a sample set with more samples is a bad answer.
  std::optional<uint64_t> asked_samples;
  /// The variables the request held: the sample set's labels name only these, each once.
  std::shared_ptr<const RequestVariables> request;
};
struct DWaveSamplerClientResult : DWaveSampleSetRecord {};
struct LeapHybridSamplerClientResult : DWaveSampleSetRecord {};
struct LeapHybridCQMSamplerClientResult : DWaveSampleSetRecord {};

/// The vendor's public solver API.
inline constexpr std::string_view kDWaveDefaultUrl = "https://cloud.dwavesys.com/sapi";
/// Tokens of the relay form; the relay receives their digest.
inline constexpr RelayRoute kDWaveRelay{"TWDWV-", 38, "/api/dwave"};

namespace dwave_client_detail {

/// The object of the three clients; N picks the sampler class (0 DWaveSampler,
/// 1 LeapHybridSampler, 2 LeapHybridCQMSampler) and the per-class constants.
template <int N>
class DWaveSamplerClientBase : public KestrumClientBase {
 public:
  /// The Python name of the concrete class.
  static const char* ClassName();

  DWaveSamplerClientBase();
  /// An empty url keeps the default endpoint.
  DWaveSamplerClientBase(std::string token, std::string solver, std::string url, std::optional<std::string> proxy);
  /// Settings copied, parameters shared, no cached sampler.
  DWaveSamplerClientBase(const DWaveSamplerClientBase& other);
  DWaveSamplerClientBase(DWaveSamplerClientBase&& other) noexcept;
  DWaveSamplerClientBase& operator=(const DWaveSamplerClientBase&) = delete;

  Property<std::string> url;     ///< refuses the empty string: "url is empty"
  Property<std::string> token;
  Property<std::string> solver;  ///< the chosen solver, else the one the service chose
  Property<std::optional<std::string>> proxy;
  Property<std::optional<bool>> compress_qpu_problem_data;
  Property<std::optional<std::filesystem::path>> write_request_data;
  Property<std::optional<std::filesystem::path>> write_response_data;
  DWaveClientParameters parameters;

  /// The cached sampler, created from the settings on first use.
  nanobind::object GetSampler() const;
  /// The token and endpoint to send: a relay token's digest to the relay when the url is the default.
  EndpointAndToken ResolveEndpointAndToken() const;

  /// Names of the online solvers of this class's kind.
  nanobind::list solver_names() const;
  /// The sampler's own property dict.
  nanobind::dict properties() const;
  /// The properties' "version", else the solver name.
  std::string version() const;
  /// The degrees the solve driver converts a model to for this class.
  AcceptableDegrees acceptable_degrees() const;

  /// Compact JSON of the settings (token masked) and parameters.
  std::string Text() const;
  /// The solver name for the text forms: the empty string when reading it fails.
  std::string SolverOrEmpty() const;

  /// Writes the text `make_text()` gives to write_request_data / write_response_data when
  /// that is set and not empty; the text is made only then (a sample set's repr is costly).
  template <typename MakeText>
  void DumpRequest(MakeText&& make_text) const {
    Dump(storage_.write_request_data, make_text);
  }
  template <typename MakeText>
  void DumpResponse(MakeText&& make_text) const {
    Dump(storage_.write_response_data, make_text);
  }

  /// The sampler's `method` called with `args` and the parameters as keywords; the
  /// record holds the answer and the call's wall time.
  DWaveSampleSetRecord CallSampler(nanobind::handle sampler, const char* method, nanobind::handle positional,
                                   nanobind::handle h, nanobind::handle j) const;

 protected:
  struct Storage {
    std::string token;
    std::string solver;
    mutable std::string resolved_solver;  // filled by a solver read, under the interpreter lock
    std::string url{kDWaveDefaultUrl};
    std::optional<std::string> proxy;
    std::optional<bool> compress_qpu_problem_data;
    std::optional<std::filesystem::path> write_request_data;
    std::optional<std::filesystem::path> write_response_data;
  };

  Storage storage_;
  mutable nanobind::object sampler_;  // invalid while nothing is cached

 private:
  void DropSampler() { sampler_.reset(); }
  template <typename MakeText>
  static void Dump(const std::optional<std::filesystem::path>& setting, MakeText& make_text) {
    // A copy: making the text may run Python code, and another thread may change the setting.
    const std::optional<std::filesystem::path> path = setting;
    if (path && !path->empty()) WriteStringToFile(*path, make_text());
  }
  std::string ResolveSolver() const;
};

extern template class DWaveSamplerClientBase<0>;
extern template class DWaveSamplerClientBase<1>;
extern template class DWaveSamplerClientBase<2>;

}  // namespace dwave_client_detail

/// The quantum annealer sampler: problems embedded into its hardware graph.
class DWaveSamplerClient : public dwave_client_detail::DWaveSamplerClientBase<0> {
 public:
  using DWaveSamplerClientBase::DWaveSamplerClientBase;

  /// The solver's hardware graph: the built-in one of a named machine, else SamplerGraph().
  PhysicalGraphView graph() const;
  /// The graph the sampler lists now (its properties, nodelist, edgelist and adjacency),
  /// checked; read anew at every call, so that qubits gone inactive are never used.
  PhysicalGraphView SamplerGraph() const;
  /// One sampling call of a quadratic polynomial (checked unless `skip_checks`); with
  /// `qubits` (ascending, every variable of `poly` among them) the request holds each variable
  /// by its position there, as ReadSampleMatrix reads the answer's labels with them.
  DWaveSamplerClientResult Sample(const Poly& poly, bool skip_checks, std::span<const uint32_t> qubits = {}) const;
  /// The checks, the request and its dump; no sampler.
  void WriteRequest(const Poly& poly, bool skip_checks, std::span<const uint32_t> qubits = {}) const;
};

/// The hybrid solver for binary quadratic models.
class LeapHybridSamplerClient : public dwave_client_detail::DWaveSamplerClientBase<1> {
 public:
  using DWaveSamplerClientBase::DWaveSamplerClientBase;

  LeapHybridSamplerClientResult Sample(const Poly& poly, bool skip_checks) const;
  void WriteRequest(const Poly& poly, bool skip_checks) const;
};

/// The hybrid solver for constrained quadratic models.
class LeapHybridCQMSamplerClient : public dwave_client_detail::DWaveSamplerClientBase<2> {
 public:
  using DWaveSamplerClientBase::DWaveSamplerClientBase;
  using Constraints = std::vector<std::shared_ptr<Constraint>>;

  /// The constrained model of `objective` and `constraints` (fitting constraints native,
  /// the rest as penalties in the objective), dumped; no sampler.
  void BuildCqm(const Poly& objective, const Constraints& constraints, bool skip_checks) const;
  /// The same model, then one sample_cqm call.
  LeapHybridCQMSamplerClientResult SampleCqm(const Poly& objective, const Constraints& constraints,
                                             bool skip_checks) const;
  /// An objective alone (direct solve): checked, built, dumped and sampled.
  nanobind::object SampleObjectiveCqm(const Poly& objective) const;
  void BuildObjectiveCqm(const Poly& objective) const;
};

// ------------------------------------------------------------------ shared pieces

/// A Python value of the wrong kind: std::bad_cast with the text "bad cast" (RuntimeError in Python).
struct DWaveBadCast : std::bad_cast {
  const char* what() const noexcept override { return "bad cast"; }
};
/// The UTF-8 text of a Python str; anything else is a DWaveBadCast.
std::string CastToString(nanobind::handle value);

/// The GraphType of a topology name, ASCII letters compared case-insensitively; Unknown otherwise.
GraphType ParseTopologyName(std::string name);

/// Highest degree (capped at 5) per VariableType of the terms that hold a variable of that type.
std::array<int, 4> DegreeProfile(const Poly& poly);

// The readers of an answer throw std::runtime_error or a kind of it for whatever is wrong
// with it (a Python error as AnswerPythonError), so that it costs only its own solve.

/// The QPU access time of a sample set in milliseconds (info["timing"]["qpu_access_time"] / 1000).
double ReadQpuAccessTime(nanobind::handle sample_set);
/// The hybrid run time of a sample set in milliseconds (info["run_time"] / 1000).
double ReadRunTime(nanobind::handle sample_set);
/// Every time of a sample set's info, in milliseconds: each number of info["timing"] and each
/// number of info whose key ends with "_time" (the service gives microseconds).
std::vector<double> ReadAnswerTimes(nanobind::handle sample_set);
/// The number of samples of a sample set.
std::size_t CountSamples(nanobind::handle sample_set);
/// The samples of a sample set as read once: row r, column c is the value of variable
/// labels[c] in sample r; `array` keeps `data` alive.
struct SampleMatrix {
  nanobind::object array;
  const double* data = nullptr;
  std::size_t rows = 0;
  std::vector<uint64_t> labels;

  std::size_t columns() const { return labels.size(); }
  const double* row(std::size_t r) const { return data + r * labels.size(); }
  /// Row r spread over `n` values by label, NaN for the variables without a column.
  std::vector<double> Spread(std::size_t r, std::size_t n) const;
};
/// The labels and the float64 sample matrix of a sample set over `n` variables;
/// std::range_error for a label at or above `n`, a record of another shape or more
/// samples than `asked`. With `qubits` (ascending, n of them) a label is a qubit, read as the
/// variable at its position; std::range_error for a label that is none of them.
SampleMatrix ReadSampleMatrix(nanobind::handle sample_set, std::size_t n, std::optional<uint64_t> asked,
                              std::span<const uint32_t> qubits = {});
/// One row of `n` values per sample; std::range_error as ReadSampleMatrix, std::runtime_error
/// for a value (NaN included) outside its variable's domain in `variables`, and unless the
/// labels name each variable of `request` once and nothing else.
std::vector<std::vector<double>> DecodeSampleSet(nanobind::handle sample_set, std::size_t n,
                                                 std::optional<uint64_t> asked, const VariableDomains& variables,
                                                 const RequestVariables* request);

/// A new empty dimod.ConstrainedQuadraticModel.
nanobind::object NewConstrainedQuadraticModel();
/// A new dimod.QuadraticModel equal to `poly` (variables declared with their kinds and bounds);
/// the variables it declares are added to `declared` when given.
nanobind::object PolyToQuadraticModel(const Poly& poly, RequestVariables* declared = nullptr);

}  // namespace libzor
