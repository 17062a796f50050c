// The client of the Hitachi annealing machine: its settings and parameters, the
// machine's Kings lattice, the request document of a lattice Ising model, one
// exchange with the service and the records its answers are read into.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "constraint/conversion_types.hpp"
#include "core/poly.hpp"
#include "result/graph_view.hpp"
#include "solve/answer_checks.hpp"
#include "transport/client_base.hpp"
#include "transport/json.hpp"
#include "transport/json_text.hpp"
#include "transport/property.hpp"
#include "transport/service_settings.hpp"

namespace libzor {

/// Machine types.
enum class Type : int32_t { Type3 = 3, Type4 = 4, Type5 = 5 };

/// "Type3", "Type4", "Type5"; empty for any other value.
std::string_view TypeName(Type type);
/// The lattice side of a machine type: 512 for 3 and 4, 384 for 5; std::invalid_argument
/// "type {} is not supported." (the member name) for any other value.
uint32_t LatticeSide(Type type);

template <>
struct EnumTraits<Type> {
  static constexpr std::string_view name = "Type";
  static std::string_view MemberName(Type v) { return TypeName(v); }
};

/// Which results the service returns (HitachiClient.Parameters.Outputs).
class HitachiClientParametersOutputs {
 public:
  HitachiClientParametersOutputs();
  HitachiClientParametersOutputs(const HitachiClientParametersOutputs& other);
  HitachiClientParametersOutputs(HitachiClientParametersOutputs&& other) : HitachiClientParametersOutputs(other) {}
  HitachiClientParametersOutputs& operator=(const HitachiClientParametersOutputs&) = delete;

  Property<std::optional<bool>> energies;
  Property<std::optional<bool>> spins;
  Property<std::optional<bool>> execution_time;
  Property<std::optional<int32_t>> num_outputs;
  Property<std::optional<bool>> averaged_spins;
  Property<std::optional<bool>> averaged_energy;

 private:
  std::optional<bool> energies_, spins_, execution_time_;
  std::optional<int32_t> num_outputs_;
  std::optional<bool> averaged_spins_, averaged_energy_;
};

/// The temperature schedule (HitachiClient.Parameters.TemperatureParameters).
class HitachiClientParametersTemperature {
 public:
  HitachiClientParametersTemperature();
  HitachiClientParametersTemperature(const HitachiClientParametersTemperature& other);
  HitachiClientParametersTemperature(HitachiClientParametersTemperature&& other)
      : HitachiClientParametersTemperature(other) {}
  HitachiClientParametersTemperature& operator=(const HitachiClientParametersTemperature&) = delete;

  Property<std::optional<int32_t>> temperature_num_steps;
  Property<std::optional<int32_t>> temperature_step_length;
  Property<std::optional<double>> temperature_initial;
  Property<std::optional<double>> temperature_target;

 private:
  std::optional<int32_t> temperature_num_steps_, temperature_step_length_;
  std::optional<double> temperature_initial_, temperature_target_;
};

/// The solver parameters (HitachiClient.Parameters). Only `type` has a range, checked by its
/// Python setter.
class HitachiClientParameters {
 public:
  HitachiClientParameters();
  HitachiClientParameters(const HitachiClientParameters& other);
  HitachiClientParameters(HitachiClientParameters&& other) : HitachiClientParameters(other) {}
  HitachiClientParameters& operator=(const HitachiClientParameters&) = delete;

  HitachiClientParametersOutputs outputs;
  HitachiClientParametersTemperature parameters;
  Property<Type> type;
  Property<std::optional<int32_t>> num_executions;

 private:
  Type type_ = Type::Type4;
  std::optional<int32_t> num_executions_;
};

/// One (x, y, spin) of an output, at its lattice coordinates.
using HitachiSpin = std::tuple<uint32_t, uint32_t, signed char>;
/// One (x, y, value) of the averaged spins.
using HitachiAveragedSpin = std::tuple<uint32_t, uint32_t, float>;

/// The annealing outcome of an answer.
struct HitachiClientResultResult {
  int64_t execution_time = 0;  ///< nanoseconds
  std::vector<double> energies;
  std::vector<std::vector<HitachiSpin>> spins;  ///< one list per output
  std::optional<double> averaged_energy;
  std::optional<std::vector<HitachiAveragedSpin>> averaged_spins;
};

/// One answer of the service.
struct HitachiClientResult {
  int32_t status = 0;  ///< 0 is success
  std::optional<std::string> message;
  std::string job_id;
  HitachiClientResultResult result;
  double response_time = 0.0;  ///< milliseconds of the exchange (not from the body)
  int32_t type = 4;            ///< the machine type of the request (not from the body)
  /// The first spin value of an output that is no whole number, as given (`result.spins` holds
  /// it truncated); not from the record's JSON form.
  std::optional<GivenFraction> fraction;
};

/// The settings record of the Hitachi client.
class HitachiClient : public KestrumClientBase, public ServiceSettings {
 public:
  static constexpr const char* kDefaultUrl = "https://annealing-cloud.com/api/v2";
  static constexpr const char* kVersion = "v2";

  HitachiClient();
  /// An empty url keeps the default; none of the texts is checked until a request is made.
  HitachiClient(std::string token, std::string url, std::optional<std::string> proxy);
  HitachiClient(const HitachiClient& other);
  HitachiClient(HitachiClient&& other);
  HitachiClient& operator=(const HitachiClient&) = delete;

  HitachiClientParameters parameters;

  /// Ising quadratic objectives, no native constraints.
  AcceptableDegrees acceptable_degrees() const;

  /// The machine's Kings lattice for the current type, built once per side and kept in the
  /// process-wide graph cache (hitachi_lattice.cpp).
  PhysicalGraphView graph() const;

  /// The request document of a polynomial whose variable ids are lattice nodes; with
  /// `skip_checks` false it must be an Ising polynomial of degree 1 or 2 with variables.
  yyjson::mutable_object_base BuildRequest(const Poly& poly, bool skip_checks) const;
  /// Builds the document and writes it to `write_request_data` when that is set and not empty.
  void DumpRequest(const Poly& poly, bool skip_checks) const;
  /// One exchange: dump, POST /solve (on the interruptible runner), dump, read, status check.
  HitachiClientResult SolveImpl(const yyjson::mutable_object_base& request) const;
  /// std::invalid_argument for a token with a line break or a NUL, or a url or proxy with a NUL:
  /// each would reach the service cut or changed.
  void CheckSentTexts() const;
  /// The most outputs an answer may hold: what num_executions and num_outputs ask for, at least 1.
  int64_t MaxOutputs() const;

 private:
  explicit HitachiClient(const HitachiClientParameters& parameters_source);
};

/// Inserts `key` with the lattice entries [x1, y1, x2, y2, c] of the polynomial's terms under
/// the coefficient rule of `type` (rounding with a warning for types 3 and 5, range checks).
void WriteLatticeModel(const Poly& poly, yyjson::mutable_object_base& root, std::string_view key, Type type);

/// The node values of every output of an answer over `p` lattice nodes (NaN where the output
/// says nothing), each as the answer gives it; std::runtime_error for an output longer than
/// `p`, a coordinate off the lattice or a node of `p` or more, a value other than -1 or 1, a
/// node named twice and, with `sites` (the nodes the request sent), a node not among them.
/// Messages name a node by its lattice coordinates.
std::vector<std::vector<double>> HitachiPhysicalLists(const HitachiClientResult& result, uint32_t p,
                                                      const RequestVariables* sites);

/// JSON forms (the text forms of the classes). The client's token and URL passwords are masked.
yyjson::mutable_object_base ToJsonDocument(const HitachiClientParametersOutputs& outputs);
yyjson::mutable_object_base ToJsonDocument(const HitachiClientParametersTemperature& temperature);
yyjson::mutable_object_base ToJsonDocument(const HitachiClientParameters& parameters);
yyjson::mutable_object_base ToJsonDocument(const HitachiClient& client);
yyjson::mutable_object_base ToJsonDocument(const HitachiClientResultResult& record);
yyjson::mutable_object_base ToJsonDocument(const HitachiClientResult& record);

}  // namespace libzor

namespace libzor::yyjson {

template <>
struct json_record<HitachiClientResultResult> {
  using T = HitachiClientResultResult;
  static constexpr std::string_view name = "libzor::HitachiClientResultResult";
  static constexpr auto fields = std::make_tuple(
      json_field{"execution_time", &T::execution_time}, json_field{"energies", &T::energies},
      json_field{"spins", &T::spins}, json_field{"averaged_energy", &T::averaged_energy},
      json_field{"averaged_spins", &T::averaged_spins});
};

template <>
struct json_record<HitachiClientResult> {
  using T = HitachiClientResult;
  static constexpr std::string_view name = "libzor::HitachiClientResult";
  static constexpr auto fields =
      std::make_tuple(json_field{"status", &T::status}, json_field{"message", &T::message},
                      json_field{"job_id", &T::job_id}, json_field{"result", &T::result});
};

}  // namespace libzor::yyjson

template <>
struct fmt::formatter<libzor::HitachiClientParametersOutputs> : libzor::JsonRecordFormatter {};
template <>
struct fmt::formatter<libzor::HitachiClientParametersTemperature> : libzor::JsonRecordFormatter {};
template <>
struct fmt::formatter<libzor::HitachiClientParameters> : libzor::JsonRecordFormatter {};
template <>
struct fmt::formatter<libzor::HitachiClient> : libzor::JsonRecordFormatter {};
template <>
struct fmt::formatter<libzor::HitachiClientResultResult> : libzor::JsonRecordFormatter {};
template <>
struct fmt::formatter<libzor::HitachiClientResult> : libzor::JsonRecordFormatter {};

template <>
struct fmt::formatter<libzor::Type> : libzor::ConversionEnumFormatter<libzor::Type> {};
