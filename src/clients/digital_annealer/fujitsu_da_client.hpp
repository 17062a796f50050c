// The Digital Annealer clients (FujitsuDA4Client, and FujitsuDA3cClient, the
// same client on the "v3c" API): settings, solver parameters, the QUBO
// request with its one-hot groups and inequalities, and the job operations
// of the service (fujitsu_da_exchange.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clients/digital_annealer/fujitsu_da_records.hpp"
#include "constraint/constraint.hpp"
#include "constraint/conversion_types.hpp"
#include "core/poly.hpp"
#include "transport/client_base.hpp"
#include "transport/json.hpp"
#include "transport/json_text.hpp"
#include "transport/property.hpp"

namespace libzor {

class HttpClient;

/// An ordered map of names to flags, as the request writes it (insertion order).
using FujitsuDA4FlagMap = std::vector<std::pair<std::string, bool>>;

/// The stored solver parameters; also the parameter part of a request.
struct FujitsuDA4ClientParameterValues {
  std::optional<std::chrono::seconds> time_limit_sec;
  std::optional<double> target_energy;
  std::optional<int64_t> num_run;
  std::optional<int64_t> num_group;
  std::optional<int64_t> num_output_solution;
  std::optional<int64_t> gs_level;
  std::optional<int64_t> gs_cutoff;
  std::optional<int64_t> one_hot_level;
  std::optional<int64_t> one_hot_cutoff;
  std::optional<int64_t> internal_penalty;
  std::optional<int64_t> penalty_auto_mode;
  std::optional<int64_t> penalty_coef;
  std::optional<int64_t> penalty_inc_rate;
  std::optional<int64_t> max_penalty_coef;
  std::optional<FujitsuDA4FlagMap> guidance_config;  ///< no property sets these four
  std::optional<FujitsuDA4FlagMap> fixed_config;
  std::optional<std::vector<uint32_t>> one_way_one_hot_groups;
  std::optional<std::vector<uint32_t>> two_way_one_hot_groups;
};

/// The solver parameters of a client (FujitsuDA4Client.Parameters); each property checks its range.
class FujitsuDA4ClientParameters {
 public:
  FujitsuDA4ClientParameters();
  FujitsuDA4ClientParameters(const FujitsuDA4ClientParameters& other);
  FujitsuDA4ClientParameters(FujitsuDA4ClientParameters&& other);
  FujitsuDA4ClientParameters& operator=(const FujitsuDA4ClientParameters&) = delete;

  Property<std::optional<std::chrono::seconds>> time_limit_sec;  ///< [1, 3600]
  Property<std::optional<double>> target_energy;                 ///< any value
  Property<std::optional<int64_t>> num_run;                      ///< [1, 1024]
  Property<std::optional<int64_t>> num_group;                    ///< [1, 16]
  Property<std::optional<int64_t>> num_output_solution;          ///< [1, 1024]
  Property<std::optional<int64_t>> gs_level;                     ///< [0, 100]
  Property<std::optional<int64_t>> gs_cutoff;                    ///< [0, 1000000]
  Property<std::optional<int64_t>> one_hot_level;                ///< [0, 100]
  Property<std::optional<int64_t>> one_hot_cutoff;               ///< [0, 1000000]
  Property<std::optional<int64_t>> internal_penalty;             ///< [0, 1]
  Property<std::optional<int64_t>> penalty_auto_mode;            ///< [0, 10000]
  Property<std::optional<int64_t>> penalty_coef;                 ///< [1, 2^63 - 1]
  Property<std::optional<int64_t>> penalty_inc_rate;             ///< [100, 200]
  Property<std::optional<int64_t>> max_penalty_coef;             ///< [0, 2^63 - 1]

  FujitsuDA4ClientParameterValues values;
};

/// The stored settings of a client, copied and moved as a unit.
struct FujitsuDA4ClientSettings {
  std::string token;
  std::string url;
  std::optional<std::string> proxy;
  std::optional<std::string> type_id;
  std::optional<std::filesystem::path> write_request_data;
  std::optional<std::filesystem::path> write_response_data;
  bool set_penalty_binary_polynomial = true;
  bool set_one_way_one_hot_groups = false;
  bool set_two_way_one_hot_groups = false;
  bool set_inequalities = true;
};

/// The one-hot groups found among the constraints.
struct FujitsuDA4ClientOneHotGroups {
  std::vector<uint64_t> used;              ///< positions of the constraints the groups stand for, ascending
  std::vector<uint32_t> two_way_numbers;   ///< g*g per two-way block of side g
  std::vector<uint32_t> one_way_numbers;   ///< the size of each one-way group
};

/// Groups of one-hot constraints over consecutive variables from id 0 (one-way), or square
/// blocks of rows and columns (two-way); empty lists when both switches are off.
FujitsuDA4ClientOneHotGroups DetectOneHotGroups(const std::vector<std::shared_ptr<Constraint>>& constraints,
                                                bool one_way, bool two_way);

/// A polynomial as the request sends it: its terms in order, then x_i with coefficient 0.0
/// for each of `zero_ids` (one-hot group members the polynomial lacks). The polynomial is
/// shared, never copied, so it may alias the caller's objective.
struct FujitsuDA4ClientTerms {
  std::shared_ptr<const Poly> poly;
  std::vector<uint32_t> zero_ids;
};

/// One inequality: terms <= 0, with its multiplier in [1, 10^9].
struct FujitsuDA4ClientInequality {
  FujitsuDA4ClientTerms terms;
  int64_t lambda = 1;
};

/// The body of a QUBO job.
struct FujitsuDA4ClientQuboRequest {
  FujitsuDA4ClientParameterValues parameters;  ///< the groups replaced by the detected ones
  FujitsuDA4ClientTerms binary_polynomial;
  std::optional<FujitsuDA4ClientTerms> penalty_binary_polynomial;
  std::optional<std::vector<FujitsuDA4ClientInequality>> inequalities;
};

/// The request document; every term has at most two variables (checked when the request is built).
yyjson::mutable_object_base ToJsonDocument(const FujitsuDA4ClientQuboRequest& request);

/// The most solutions the service answers to parameters: num_output_solution (at most 1,024)
/// per group, of num_group groups (at most 16).
uint64_t FujitsuDA4MaxSolutions(const FujitsuDA4ClientParameterValues& parameters);

/// What the requests of one operation read of the client, copied so that a request thread
/// that outlives an interrupted call touches nothing of the client.
struct FujitsuDA4Connection {
  std::string token;
  std::string url;
  std::optional<std::string> proxy;
  std::optional<std::string> type_id;
  std::string_view api_version;

  /// The relay form of the token: 35 characters beginning with the relay prefix.
  bool IsRelayToken() const;
  /// The relay endpoint for a relay token on the "/da" default URL, else the url.
  std::string ResolveUrl() const;
  std::shared_ptr<HttpClient> MakeHttpClient() const;
  /// "/v1/{type id}{endpoint}" with a non-empty type id, else "/{api version}{endpoint}";
  /// the type id percent-encoded as one path segment.
  std::string ApiPath(std::string_view endpoint) const;
  /// "/v1/{type id}/healthcheck" or "/v1/healthcheck".
  std::string HealthPath() const;
  /// GET of the health path with the retry loop; the body is dropped.
  void HealthCheck() const;
  /// POST of the request document; the job id. Raises FujitsuDA4Client::ExceedNumRequestsError
  /// for the limit refusal.
  std::string PostSolve(HttpClient& http, std::string_view body, bool health_check_first) const;
  /// The job list, ascending by start time (compared as bytes).
  std::vector<FujitsuDA4ClientJobStatusInfo> GetJobs() const;
  /// GET or DELETE of a job's result; the raw body. The job id is sent as one path segment.
  std::string GetJobResult(HttpClient& http, const std::string& job_id, bool health_check_first) const;
  std::string DeleteJobResult(HttpClient& http, const std::string& job_id, bool health_check_first) const;
  /// POST of the cancel request; the state the service reports.
  FujitsuDA4ClientJobStatusEnum CancelJob(const std::string& job_id) const;
};

/// The Digital Annealer client (FujitsuDA4Client); FujitsuDA3cClient is the same on API "v3c".
class FujitsuDA4Client : public KestrumClientBase {
 public:
  /// A job submission refused for the service's limit on stored jobs (429 with the limit message).
  class ExceedNumRequestsError : public std::runtime_error {
   public:
    ExceedNumRequestsError(const std::string& text, FujitsuDA4ClientMessage::Messages first)
        : std::runtime_error(text), message(std::move(first)) {}
    FujitsuDA4ClientMessage::Messages message;  ///< the first entry of the answer's "message" list
  };

  static constexpr const char* kDefaultUrl = "https://api.aispf.global.fujitsu.com/da";
  static constexpr const char* kDefaultTypeIdUrl = "https://api.aispf.global.fujitsu.com/dai";

  FujitsuDA4Client();
  explicit FujitsuDA4Client(std::string_view api_version);
  /// The Python constructor: token, then type id (the default-URL rule runs), then a non-empty url, then proxy.
  FujitsuDA4Client(std::string_view api_version, std::string token, std::optional<std::string> type_id,
                   std::string url, std::optional<std::string> proxy);
  FujitsuDA4Client(const FujitsuDA4Client& other);
  FujitsuDA4Client(FujitsuDA4Client&& other);
  FujitsuDA4Client& operator=(const FujitsuDA4Client&) = delete;

  FujitsuDA4ClientParameters parameters;
  Property<std::string> url;  ///< refuses the empty string: "url is empty"
  Property<std::string> token;
  Property<std::optional<std::string>> type_id;  ///< switches between the two default URLs
  Property<std::optional<std::string>> proxy;
  Property<std::optional<std::filesystem::path>> write_request_data;
  Property<std::optional<std::filesystem::path>> write_response_data;
  Property<bool> set_penalty_binary_polynomial;
  Property<bool> set_one_way_one_hot_groups;
  Property<bool> set_two_way_one_hot_groups;
  Property<bool> set_inequalities;

  std::string_view api_version() const { return api_version_; }
  /// Binary quadratic objectives; Binary linear inequalities while set_inequalities is on.
  AcceptableDegrees acceptable_degrees() const;
  /// What the requests read; std::invalid_argument for a token with a line break or a NUL, or a
  /// url or proxy with a NUL (each would reach the service cut or changed).
  FujitsuDA4Connection connection() const;
  const FujitsuDA4ClientSettings& settings() const { return settings_; }

  /// The request of an objective and constraints; with `skip_checks` false the degrees and
  /// allocators are checked first. The request shares `objective` when it can: keep it alive.
  FujitsuDA4ClientQuboRequest MakeQuboRequest(std::shared_ptr<const Poly> objective,
                                              const std::vector<std::shared_ptr<Constraint>>& constraints,
                                              bool skip_checks) const;
  /// Builds the request and writes it to write_request_data when that is set and not empty.
  void DumpRequest(std::shared_ptr<const Poly> objective, const std::vector<std::shared_ptr<Constraint>>& constraints,
                   bool skip_checks) const;
  /// One job: submit (recovering from the job limit when asked), wait, poll, return the result.
  /// A submission answered with an empty job id fails at once with std::runtime_error.
  FujitsuDA4ClientResult Solve(std::shared_ptr<const Poly> objective,
                               const std::vector<std::shared_ptr<Constraint>>& constraints, bool already_converted,
                               bool retry_after_delete, bool delete_after_solve) const;
  /// Submits one job (health check first, no limit recovery); its id.
  std::string AsyncSolve(std::shared_ptr<const Poly> objective,
                         const std::vector<std::shared_ptr<Constraint>>& constraints) const;

  /// The job operations of Python; each runs on the interruptible runner.
  std::optional<FujitsuDA4ClientCommonError> HealthCheck() const;
  std::vector<FujitsuDA4ClientJobStatusInfo> GetJobs() const;
  FujitsuDA4ClientResult GetJobResult(const std::string& job_id) const;
  FujitsuDA4ClientResult DeleteJobResult(const std::string& job_id) const;
  FujitsuDA4ClientJobStatusEnum CancelJob(const std::string& job_id) const;

 private:
  FujitsuDA4ClientSettings settings_;
  std::string_view api_version_ = "v4";
};

/// The Digital Annealer client on API "v3c".
class FujitsuDA3cClient : public FujitsuDA4Client {
 public:
  static constexpr std::string_view kApiVersion = "v3c";
  FujitsuDA3cClient() : FujitsuDA4Client(kApiVersion) {}
  FujitsuDA3cClient(std::string token, std::optional<std::string> type_id, std::string url,
                    std::optional<std::string> proxy)
      : FujitsuDA4Client(kApiVersion, std::move(token), std::move(type_id), std::move(url), std::move(proxy)) {}
};

/// One value list per solution over `n` variables, from the configuration keys (canonical
/// decimal ids). std::runtime_error for a key that names no variable of the job's request
/// (of the n without one), a variable named twice, or one of the request left out.
std::vector<std::vector<double>> FujitsuDA4ValueLists(const FujitsuDA4ClientResult& result, uint32_t n,
                                                      const VariableDomains& domains);
/// The variables of the terms a request sends.
RequestVariables FujitsuDA4RequestVariables(const FujitsuDA4ClientQuboRequest& request);
/// One time per solution: the time of the first progress entry with its energies, else the last one found.
std::vector<double> FujitsuDA4SolutionTimes(const FujitsuDA4ClientResult& result);

/// JSON forms of the text forms; the token is masked.
yyjson::mutable_object_base ToJsonDocument(const FujitsuDA4ClientParameters& parameters);
yyjson::mutable_object_base ToJsonDocument(const FujitsuDA4Client& client);

}  // namespace libzor

template <>
struct fmt::formatter<libzor::FujitsuDA4ClientParameters> : libzor::JsonRecordFormatter {};
template <>
struct fmt::formatter<libzor::FujitsuDA4Client> : libzor::JsonRecordFormatter {};
