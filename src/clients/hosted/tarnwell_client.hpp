// The client of the hosted annealing service: its settings, solver
// parameters, request document, one exchange with the service and the
// records its answers are read into.
#pragma once

#include <boost/container/vector.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "array/matrix.hpp"
#include "constraint/constraint.hpp"
#include "constraint/conversion_types.hpp"
#include "core/poly.hpp"
#include "module/errors.hpp"
#include "solve/answer_checks.hpp"
#include "transport/client_base.hpp"
#include "transport/json.hpp"
#include "transport/json_text.hpp"
#include "transport/property.hpp"
#include "transport/service_settings.hpp"

namespace libzor {

/// Which outputs the service returns (TarnwellClient.Parameters.Outputs); every setting optional.
class TarnwellClientParametersOutputs {
 public:
  TarnwellClientParametersOutputs();
  TarnwellClientParametersOutputs(const TarnwellClientParametersOutputs& other);
  TarnwellClientParametersOutputs(TarnwellClientParametersOutputs&& other) : TarnwellClientParametersOutputs(other) {}
  TarnwellClientParametersOutputs& operator=(const TarnwellClientParametersOutputs&) = delete;

  Property<std::optional<bool>> spins;
  Property<std::optional<bool>> energies;
  Property<std::optional<bool>> sort;
  Property<std::optional<bool>> duplicate;
  Property<std::optional<bool>> feasibilities;
  Property<std::optional<int>> num_outputs;

 private:
  std::optional<bool> spins_, energies_, sort_, duplicate_, feasibilities_;
  std::optional<int> num_outputs_;
};

/// The solver parameters of the hosted service (TarnwellClient.Parameters).
class TarnwellClientParameters {
 public:
  TarnwellClientParameters();
  TarnwellClientParameters(const TarnwellClientParameters& other);
  TarnwellClientParameters(TarnwellClientParameters&& other) : TarnwellClientParameters(other) {}
  TarnwellClientParameters& operator=(const TarnwellClientParameters&) = delete;

  TarnwellClientParametersOutputs outputs;  ///< first, as in the JSON form
  Property<std::optional<std::chrono::milliseconds>> timeout;  ///< refuses a value below 0
  Property<std::optional<int>> num_gpus;                       ///< refuses a value below 0
  Property<std::optional<bool>> penalty_calibration;

 private:
  explicit TarnwellClientParameters(const TarnwellClientParametersOutputs& outputs_source);

  std::optional<std::chrono::milliseconds> timeout_;
  std::optional<int> num_gpus_;
  std::optional<bool> penalty_calibration_;
};

/// Times of one answer, in milliseconds.
struct TarnwellClientResultExecutionTime {
  double annealing_time = 0.0;
  double queue_time = 0.0;
  double cpu_time = 0.0;
  std::vector<std::chrono::duration<double, std::milli>> time_stamps;
};

/// The settings the service ran with.
struct TarnwellClientResultExecutionParameters {
  int num_gpus = 0;
  std::chrono::milliseconds timeout{0};
  int num_iterations = 0;
  bool penalty_calibration = false;
  std::vector<double> penalty_multipliers;
  std::string version;
};

/// One answer of the service.
struct TarnwellClientResult {
  TarnwellClientResultExecutionTime execution_time;
  std::vector<double> energies;
  std::vector<std::vector<signed char>> spins;  ///< one per solution, value j for variable j
  boost::container::vector<bool> feasibilities;
  TarnwellClientResultExecutionParameters execution_parameters;
  std::string message;
  bool sort = true;            ///< whether the outputs were asked sorted (not from the body)
  double response_time = 0.0;  ///< milliseconds of the exchange (not from the body)
  /// The variables of the request, by position (not from the body): each spin array gives one
  /// value to each of them, and no more.
  std::shared_ptr<const RequestVariables> request;
  /// The first spin that is no whole number, as given (`spins` holds it truncated); not from
  /// the record's JSON form.
  std::optional<GivenFraction> fraction;
};

/// The reply of the health path.
struct TarnwellClientHealth {
  std::string version;
  std::string status;
};

/// The settings record of the hosted-service client.
class TarnwellClient : public KestrumClientBase, public ServiceSettings {
 public:
  /// The service's address unless another is given.
  static constexpr const char* kDefaultUrl = "https://api.tarnwell.example";

  TarnwellClient();
  /// An empty url keeps the default; none of the texts is checked until a request is made.
  TarnwellClient(std::string token, std::string url, std::optional<std::string> proxy);
  TarnwellClient(const TarnwellClient& other);
  TarnwellClient(TarnwellClient&& other);
  TarnwellClient& operator=(const TarnwellClient&) = delete;

  TarnwellClientParameters parameters;
  Property<bool> compression;

  /// Binary quadratic objectives, no native constraints.
  AcceptableDegrees acceptable_degrees() const;

  /// The request document of a polynomial objective; with `skip_checks` false the model is
  /// checked first (trivial model, degrees, allocators). The document refers to `objective`
  /// until it is serialised; `objective_owner` (may be empty) is kept with it. With
  /// `positions`, the number of variables the document states is stored there: the service
  /// answers with one spin for each, variable j at position j.
  yyjson::mutable_object_base BuildPolyRequest(const Poly& objective,
                                               const std::vector<std::shared_ptr<Constraint>>& constraints,
                                               bool skip_checks, std::shared_ptr<const void> objective_owner = {},
                                               uint64_t* positions = nullptr) const;
  /// The same for a matrix objective.
  yyjson::mutable_object_base BuildMatrixRequest(const Matrix& objective,
                                                 const std::vector<std::shared_ptr<Constraint>>& constraints,
                                                 bool skip_checks, std::shared_ptr<const void> objective_owner = {},
                                                 uint64_t* positions = nullptr) const;
  /// Builds the document and writes it to `write_request_data` when that is set and not empty.
  void DumpRequest(const Poly& objective, const std::vector<std::shared_ptr<Constraint>>& constraints,
                   bool skip_checks) const;
  void DumpRequest(const Matrix& objective, const std::vector<std::shared_ptr<Constraint>>& constraints,
                   bool skip_checks) const;

  /// One exchange: dump, GET /health, POST /solve (on the interruptible runner), dump, read.
  TarnwellClientResult SolveImpl(const yyjson::mutable_object_base& request) const;
  /// The service's version from its health path, on the calling thread.
  std::string version() const;

 private:
  explicit TarnwellClient(const TarnwellClientParameters& parameters_source);

  bool compression_ = true;
};

/// One value list per spin array over `n` intermediate variables (NaN beyond an array's end);
/// an array longer than `n`, or with the request's variables one of another length, throws
/// std::runtime_error.
std::vector<std::vector<double>> TarnwellValueLists(const TarnwellClientResult& result, uint32_t n,
                                                    const VariableDomains& domains);
/// One time per spin array: the last time stamps, reversed when the outputs were sorted;
/// 0.0 for the solutions that have no time stamp.
std::vector<double> TarnwellSolutionTimes(const TarnwellClientResult& result);

/// JSON forms (the text forms of the classes). The client's token and URL passwords are masked.
yyjson::mutable_object_base ToJsonDocument(const TarnwellClientParametersOutputs& outputs);
yyjson::mutable_object_base ToJsonDocument(const TarnwellClientParameters& parameters);
yyjson::mutable_object_base ToJsonDocument(const TarnwellClient& client);
yyjson::mutable_object_base ToJsonDocument(const TarnwellClientResultExecutionTime& record);
yyjson::mutable_object_base ToJsonDocument(const TarnwellClientResultExecutionParameters& record);
yyjson::mutable_object_base ToJsonDocument(const TarnwellClientResult& record);

}  // namespace libzor

namespace libzor::yyjson {

template <>
struct json_record<TarnwellClientResultExecutionTime> {
  using T = TarnwellClientResultExecutionTime;
  static constexpr std::string_view name = "libzor::TarnwellClientResultExecutionTime";
  static constexpr auto fields = std::make_tuple(json_field{"annealing_time", &T::annealing_time},
                                                 json_field{"queue_time", &T::queue_time},
                                                 json_field{"cpu_time", &T::cpu_time},
                                                 json_field{"time_stamps", &T::time_stamps});
};

template <>
struct json_record<TarnwellClientResultExecutionParameters> {
  using T = TarnwellClientResultExecutionParameters;
  static constexpr std::string_view name = "libzor::TarnwellClientResultExecutionParameters";
  static constexpr auto fields = std::make_tuple(
      json_field{"num_gpus", &T::num_gpus}, json_field{"timeout", &T::timeout},
      json_field{"num_iterations", &T::num_iterations}, json_field{"penalty_calibration", &T::penalty_calibration},
      json_field{"penalty_multipliers", &T::penalty_multipliers}, json_field{"version", &T::version});
};

template <>
struct json_record<TarnwellClientResult> {
  using T = TarnwellClientResult;
  static constexpr std::string_view name = "libzor::TarnwellClientResult";
  static constexpr auto fields = std::make_tuple(
      json_field{"execution_time", &T::execution_time}, json_field{"energies", &T::energies},
      json_field{"spins", &T::spins}, json_field{"feasibilities", &T::feasibilities},
      json_field{"execution_parameters", &T::execution_parameters}, json_field{"message", &T::message});
};

template <>
struct json_record<TarnwellClientHealth> {
  using T = TarnwellClientHealth;
  static constexpr std::string_view name = "libzor::TarnwellClientHealth";
  static constexpr auto fields =
      std::make_tuple(json_field{"version", &T::version}, json_field{"status", &T::status});
};

}  // namespace libzor::yyjson

template <>
struct fmt::formatter<libzor::TarnwellClientParametersOutputs> : libzor::JsonRecordFormatter {};
template <>
struct fmt::formatter<libzor::TarnwellClientParameters> : libzor::JsonRecordFormatter {};
template <>
struct fmt::formatter<libzor::TarnwellClient> : libzor::JsonRecordFormatter {};
template <>
struct fmt::formatter<libzor::TarnwellClientResultExecutionTime> : libzor::JsonRecordFormatter {};
template <>
struct fmt::formatter<libzor::TarnwellClientResultExecutionParameters> : libzor::JsonRecordFormatter {};
template <>
struct fmt::formatter<libzor::TarnwellClientResult> : libzor::JsonRecordFormatter {};
