// The client of the NEC Vector Annealing service: its settings, solver
// parameters, request document with constraint hints, one exchange with the
// service and the records its answers are read into.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "array/matrix.hpp"
#include "constraint/constraint.hpp"
#include "constraint/conversion_types.hpp"
#include "core/poly.hpp"
#include "solve/answer_checks.hpp"
#include "transport/client_base.hpp"
#include "transport/json.hpp"
#include "transport/json_text.hpp"
#include "transport/property.hpp"
#include "transport/relay.hpp"
#include "transport/service_settings.hpp"

namespace libzor {

/// The `vector_mode` setting.
enum class NECVA2ClientVectorMode : int32_t { Accuracy = 0, Speed = 1 };

/// "Accuracy", "Speed"; empty for any other value.
std::string_view VectorModeName(NECVA2ClientVectorMode mode);

template <>
struct EnumTraits<NECVA2ClientVectorMode> {
  static constexpr std::string_view name = "NECVA2ClientVectorMode";
  static std::string_view MemberName(NECVA2ClientVectorMode v) { return VectorModeName(v); }
};

/// The solver settings (NECVA2Client.Parameters): forwarded unchecked; unset ones are not sent.
class NECVA2ClientParameters {
 public:
  using BetaRange = std::tuple<double, double, int32_t>;
  using Seconds = std::chrono::duration<int64_t>;

  NECVA2ClientParameters();
  NECVA2ClientParameters(const NECVA2ClientParameters& other);
  NECVA2ClientParameters(NECVA2ClientParameters&& other) : NECVA2ClientParameters(other) {}
  NECVA2ClientParameters& operator=(const NECVA2ClientParameters&) = delete;

  Property<std::optional<int32_t>> num_reads;
  Property<std::optional<int32_t>> num_results;
  Property<std::optional<int32_t>> num_sweeps;
  Property<std::optional<BetaRange>> beta_range;
  Property<std::optional<std::vector<double>>> beta_list;
  Property<std::optional<bool>> dense;
  Property<std::optional<NECVA2ClientVectorMode>> vector_mode;
  Property<std::optional<Seconds>> timeout;
  Property<std::optional<int32_t>> ve_num;
  Property<std::optional<std::unordered_map<std::string, int32_t>>> init_spin;  ///< no Python access

 private:
  std::optional<int32_t> num_reads_, num_results_, num_sweeps_;
  std::optional<BetaRange> beta_range_;
  std::optional<std::vector<double>> beta_list_;
  std::optional<bool> dense_;
  std::optional<NECVA2ClientVectorMode> vector_mode_;
  std::optional<Seconds> timeout_;
  std::optional<int32_t> ve_num_;
  std::optional<std::unordered_map<std::string, int32_t>> init_spin_;
};

/// The service's times of one request, in seconds.
struct NECVA2ClientResultTiming {
  double execution_time = 0.0;
  double solve_qubo_time = 0.0;
  double queue_time = 0.0;
};

/// One result entry of an answer.
struct NECVA2ClientResultResult {
  bool constraint = false;
  double energy = 0.0;
  double memory_usage = 0.0;
  yyjson::labelled_values<int32_t> spin;  ///< decimal variable id -> value
  double time = 0.0;                              ///< seconds
  /// The first key the answer's "spin" repeats; never read nor written as JSON.
  std::optional<std::string> repeated_key;
  /// The first value of "spin" that is no whole number, as given (the map holds it truncated);
  /// never read nor written as JSON.
  std::optional<GivenFraction> fraction;
};

/// One answer of the service.
struct NECVA2ClientResult {
  std::vector<NECVA2ClientResultResult> result;
  NECVA2ClientResultTiming timing;
  double response_time = 0.0;  ///< milliseconds of the exchange (not from the body)
  /// The variables the request held, set by the solve loop: each spin map names each of them
  /// once, and nothing else.
  std::shared_ptr<const RequestVariables> request;
};

/// The settings record of the Vector Annealing client.
class NECVA2Client : public KestrumClientBase, public ServiceSettings {
 public:
  /// Relay tokens of this form, with an empty url, send to the relay.
  static constexpr RelayRoute kRelay{"TNEC", 36, "/api/nec"};

  NECVA2Client();
  /// An empty url leaves the url empty; none of the texts is checked until a request is made.
  NECVA2Client(std::string token, std::string url, std::optional<std::string> proxy);
  NECVA2Client(const NECVA2Client& other);
  NECVA2Client(NECVA2Client&& other);
  NECVA2Client& operator=(const NECVA2Client&) = delete;

  NECVA2ClientParameters parameters;
  Property<bool> set_onehot;
  Property<bool> set_fixed;
  Property<bool> set_andzero;
  Property<bool> set_orone;
  Property<bool> set_supplement;
  Property<bool> set_maxone;
  Property<bool> set_minmaxone;

  /// Binary quadratic objectives, no native constraints.
  AcceptableDegrees acceptable_degrees() const;

  /// The request document; with `skip_checks` false the model is checked first (trivial
  /// model, objective degree, allocators, penalty degree). With `variables`, every variable
  /// the document names is added to it.
  yyjson::mutable_object_base BuildRequest(const Poly& objective,
                                           const std::vector<std::shared_ptr<Constraint>>& constraints,
                                           bool skip_checks, RequestVariables* variables = nullptr) const;
  /// Builds the document and writes it to `write_request_data` when that is set and not empty.
  void DumpRequest(const Poly& objective, const std::vector<std::shared_ptr<Constraint>>& constraints,
                   bool skip_checks) const;
  void DumpRequest(const Matrix& objective, const std::vector<std::shared_ptr<Constraint>>& constraints,
                   bool skip_checks) const;
  /// One solve of a matrix objective (in its polynomial form); `variables` as in BuildRequest.
  NECVA2ClientResult SolveMatrix(const Matrix& objective, const std::vector<std::shared_ptr<Constraint>>& constraints,
                                 bool skip_checks, RequestVariables* variables = nullptr) const;

  /// The address requests go to: the relay for a relay token without a url, else the url.
  std::string ResolveEndpoint() const;
  /// One exchange: dump, GET /health, POST /solve (on the interruptible runner), dump, read.
  NECVA2ClientResult SolveImpl(const yyjson::mutable_object_base& request) const;
  /// The service's version from its health path, on the calling thread.
  std::string version() const;

 private:
  explicit NECVA2Client(const NECVA2ClientParameters& parameters_source);

  bool set_onehot_ = true;
  bool set_fixed_ = true;
  bool set_andzero_ = true;
  bool set_orone_ = true;
  bool set_supplement_ = true;
  bool set_maxone_ = true;
  bool set_minmaxone_ = true;
};

/// Writes the hint members of the constraints into `root` and returns the sum of the penalties
/// of every constraint not sent as "fixed" (nec_va2_hints.cpp). With `variables`, every variable
/// a hint names is added to it, those sent as "fixed" with their values.
Poly AddConstraintHints(const std::vector<std::shared_ptr<Constraint>>& constraints, yyjson::mutable_object_base& root,
                        const NECVA2Client& client, RequestVariables* variables = nullptr);

/// One value list per result entry over `n` variables, from the keys of its spin map (canonical
/// decimal ids), each value as the answer gives it. std::runtime_error for a key that names no
/// variable of the request (of the n without one), a variable named twice, or one of the request
/// left out (a fixed one left out takes its fixed value).
std::vector<std::vector<double>> NECVA2ValueLists(const NECVA2ClientResult& result, uint32_t n,
                                                  const VariableDomains& domains);

/// JSON forms (the text forms of the classes). The client's token and URL passwords are masked.
void WriteParameters(yyjson::mutable_object_base& object, const NECVA2ClientParameters& parameters);
yyjson::mutable_object_base ToJsonDocument(const NECVA2ClientParameters& parameters);
yyjson::mutable_object_base ToJsonDocument(const NECVA2Client& client);
yyjson::mutable_object_base ToJsonDocument(const NECVA2ClientResultTiming& record);
yyjson::mutable_object_base ToJsonDocument(const NECVA2ClientResultResult& record);
yyjson::mutable_object_base ToJsonDocument(const NECVA2ClientResult& record);

}  // namespace libzor

namespace libzor::yyjson {

template <>
struct json_record<NECVA2ClientResultTiming> {
  using T = NECVA2ClientResultTiming;
  static constexpr std::string_view name = "libzor::NECVA2ClientResultTiming";
  static constexpr auto fields = std::make_tuple(json_field{"execution_time", &T::execution_time},
                                                 json_field{"solve_qubo_time", &T::solve_qubo_time},
                                                 json_field{"queue_time", &T::queue_time});
};

template <>
struct json_record<NECVA2ClientResultResult> {
  using T = NECVA2ClientResultResult;
  static constexpr std::string_view name = "libzor::NECVA2ClientResultResult";
  static constexpr auto fields = std::make_tuple(
      json_field{"constraint", &T::constraint}, json_field{"energy", &T::energy},
      json_field{"memory_usage", &T::memory_usage}, json_field{"spin", &T::spin}, json_field{"time", &T::time});
};

/// A result entry, with the first key its spin map repeats.
template <>
NECVA2ClientResultResult from_json<NECVA2ClientResultResult>(const reader::value& v);

template <>
struct json_record<NECVA2ClientResult> {
  using T = NECVA2ClientResult;
  static constexpr std::string_view name = "libzor::NECVA2ClientResult";
  static constexpr auto fields =
      std::make_tuple(json_field{"result", &T::result}, json_field{"timing", &T::timing});
};

}  // namespace libzor::yyjson

template <>
struct fmt::formatter<libzor::NECVA2ClientParameters> : libzor::JsonRecordFormatter {};
template <>
struct fmt::formatter<libzor::NECVA2Client> : libzor::JsonRecordFormatter {};
template <>
struct fmt::formatter<libzor::NECVA2ClientResultTiming> : libzor::JsonRecordFormatter {};
template <>
struct fmt::formatter<libzor::NECVA2ClientResultResult> : libzor::JsonRecordFormatter {};
template <>
struct fmt::formatter<libzor::NECVA2ClientResult> : libzor::JsonRecordFormatter {};

template <>
struct fmt::formatter<libzor::NECVA2ClientVectorMode> : libzor::ConversionEnumFormatter<libzor::NECVA2ClientVectorMode> {};
