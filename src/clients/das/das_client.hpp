// The client of the DAS solver package `pysoan`: its settings, the model and
// parameter dictionaries handed to the package, one run of the package and the
// record its answers are read into. Everything here runs on the calling thread
// with the interpreter lock held (the package is Python code).
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "array/matrix.hpp"
#include "constraint/conversion_types.hpp"
#include "core/poly.hpp"
#include "solve/answer_checks.hpp"
#include "transport/client_base.hpp"
#include "transport/json.hpp"
#include "transport/json_text.hpp"
#include "transport/property.hpp"

namespace libzor {

enum class DASClientAlgorithm : int32_t { ALL = 0, SA = 1, QMC = 2, PT = 3 };
enum class DASClientScheduleType : int32_t { Linear = 0, Power = 1, Expo = 2 };
enum class DASClientProc : int32_t { CPU = 0, GPU = 1 };

/// The member names; empty for a value that is no member.
std::string_view DASClientAlgorithmName(DASClientAlgorithm value);
std::string_view DASClientScheduleTypeName(DASClientScheduleType value);
std::string_view DASClientProcName(DASClientProc value);

/// The member whose name equals `text` up to the case of A to Z; std::invalid_argument
/// "conversion from string {} to enum type {} failed" otherwise.
DASClientAlgorithm ParseDASClientAlgorithm(std::string_view text);
DASClientScheduleType ParseDASClientScheduleType(std::string_view text);
DASClientProc ParseDASClientProc(std::string_view text);

template <>
struct EnumTraits<DASClientAlgorithm> {
  static constexpr std::string_view name = "DASClientAlgorithm";
  static std::string_view MemberName(DASClientAlgorithm v) { return DASClientAlgorithmName(v); }
  static DASClientAlgorithm Parse(std::string_view text) { return ParseDASClientAlgorithm(text); }
};
template <>
struct EnumTraits<DASClientScheduleType> {
  static constexpr std::string_view name = "DASClientScheduleType";
  static std::string_view MemberName(DASClientScheduleType v) { return DASClientScheduleTypeName(v); }
  static DASClientScheduleType Parse(std::string_view text) { return ParseDASClientScheduleType(text); }
};
template <>
struct EnumTraits<DASClientProc> {
  static constexpr std::string_view name = "DASClientProc";
  static std::string_view MemberName(DASClientProc v) { return DASClientProcName(v); }
  static DASClientProc Parse(std::string_view text) { return ParseDASClientProc(text); }
};

/// The annealing schedule (DASClient.Parameters.Schedule); every setting optional.
class DASClientParametersSchedule {
 public:
  DASClientParametersSchedule();
  DASClientParametersSchedule(const DASClientParametersSchedule& other);
  DASClientParametersSchedule(DASClientParametersSchedule&& other) : DASClientParametersSchedule(other) {}
  DASClientParametersSchedule& operator=(const DASClientParametersSchedule&) = delete;

  Property<std::optional<DASClientAlgorithm>> algorithm;
  Property<std::optional<int32_t>> anneal_time;
  Property<std::optional<std::vector<double>>> temper;
  Property<std::optional<std::vector<double>>> gamma;

  /// Whether any of the four settings is set.
  bool any_set() const;

 private:
  std::optional<DASClientAlgorithm> algorithm_;
  std::optional<int32_t> anneal_time_;
  std::optional<std::vector<double>> temper_;
  std::optional<std::vector<double>> gamma_;
};

/// The solver settings (DASClient.Parameters); every setting optional, none validated.
class DASClientParameters {
 public:
  DASClientParameters();
  DASClientParameters(const DASClientParameters& other);
  DASClientParameters(DASClientParameters&& other) : DASClientParameters(other) {}
  DASClientParameters& operator=(const DASClientParameters&) = delete;

  DASClientParametersSchedule schedule;
  Property<std::optional<bool>> is_auto;  ///< Python `auto`
  Property<std::optional<DASClientAlgorithm>> algorithm;
  Property<std::optional<int32_t>> trotter;
  Property<std::optional<int32_t>> anneal_time;
  Property<std::optional<int32_t>> repetition;
  Property<std::optional<DASClientProc>> proc;
  Property<std::optional<DASClientScheduleType>> schedule_type;
  Property<std::optional<double>> sa_temper;
  Property<std::optional<double>> qmc_gamma;
  Property<std::optional<double>> qmc_temper;
  Property<std::optional<double>> decrease_factor;
  Property<std::optional<double>> pt_temper;
  Property<std::optional<double>> pt_factor;

 private:
  explicit DASClientParameters(const DASClientParametersSchedule& schedule_source);

  std::optional<bool> is_auto_;
  std::optional<DASClientAlgorithm> algorithm_;
  std::optional<int32_t> trotter_, anneal_time_, repetition_;
  std::optional<DASClientProc> proc_;
  std::optional<DASClientScheduleType> schedule_type_;
  std::optional<double> sa_temper_, qmc_gamma_, qmc_temper_, decrease_factor_, pt_temper_, pt_factor_;
};

/// One run of the package.
struct DASClientResult {
  double response_time = 0.0;   ///< milliseconds around the package's solve call (not in the JSON form)
  double execution_time = 0.0;  ///< seconds, as the package reports them
  double energy = 0.0;
  std::vector<signed char> spins;  ///< position k belongs to the variable with id k
  /// The variables of the model given, by position (set by the solve loop, not in the JSON
  /// form): the spins give one value to each of them, and no more.
  std::shared_ptr<const RequestVariables> request;
};

/// The settings record of the DAS client.
class DASClient : public KestrumClientBase {
 public:
  DASClient();
  DASClient(const DASClient& other);
  DASClient(DASClient&& other);
  DASClient& operator=(const DASClient&) = delete;

  DASClientParameters parameters;
  /// Read-only: where `pysoan` was imported from, found on the first read and kept.
  Property<std::optional<std::string>> library_path;
  Property<std::optional<std::filesystem::path>> write_request_data;
  Property<std::optional<std::filesystem::path>> write_response_data;

  /// Binary and Ising quadratic objectives, no native constraints.
  AcceptableDegrees acceptable_degrees() const;
  /// The package's __version__, imported on every call.
  std::string version() const;

  /// The model dictionary of a polynomial; with `skip_checks` false a polynomial without
  /// variables (TrivialModelError) or beyond Binary/Ising quadratic terms is refused first.
  nanobind::dict MakeModelDict(const Poly& poly, bool skip_checks) const;
  /// The model dictionary itself, "qubo" or "ising" by `qubo`; a term of more than two ids
  /// is refused ("Input polynomial must be quadratic").
  nanobind::dict ToModelDict(const Poly& poly, bool qubo) const;
  /// Whether `write_request_data` names a file (set and not empty).
  bool writes_request() const;
  /// Writes the request dump (the model dictionary and the parameters) to `write_request_data`.
  void WriteRequestData(const nanobind::dict& model) const;
  /// The dry run of a matrix objective: the request dump when `write_request_data` names a file.
  void DumpMatrixRequest(const Matrix& matrix, bool skip_checks) const;
  /// The keyword arguments of `set_param`: the set parameters, then the set schedule entries.
  nanobind::dict ParameterDict() const;

  /// One run of the package on a model dictionary.
  DASClientResult SolveModelDict(const nanobind::dict& model) const;
  /// One run on a matrix objective, turned into a polynomial first.
  DASClientResult SolveMatrix(const Matrix& matrix, bool skip_checks) const;

 private:
  explicit DASClient(const DASClientParameters& parameters_source);
  const std::optional<std::string>& FindLibraryPath() const;

  mutable std::optional<std::string> library_path_;
  std::optional<std::filesystem::path> write_request_data_;
  std::optional<std::filesystem::path> write_response_data_;
};

/// Whether some term of the polynomial holds a Binary variable (the model is then sent as
/// "qubo"; otherwise as "ising").
bool DASModelIsQubo(const Poly& poly);

/// The parameters' JSON members into `object`; "schedule" always, or only when one of its
/// settings is set (the request dump).
void WriteDASParameters(yyjson::mutable_object_base& object, const DASClientParameters& parameters,
                        bool always_schedule);

/// JSON forms (the text forms of the classes).
yyjson::mutable_object_base ToJsonDocument(const DASClientParametersSchedule& schedule);
yyjson::mutable_object_base ToJsonDocument(const DASClientParameters& parameters);
yyjson::mutable_object_base ToJsonDocument(const DASClient& client);
/// A NaN or infinite number of the answer shows bare as nan, inf or -inf.
yyjson::mutable_object_base ToJsonDocument(const DASClientResult& result);

}  // namespace libzor

template <>
struct fmt::formatter<libzor::DASClientAlgorithm> : libzor::ConversionEnumFormatter<libzor::DASClientAlgorithm> {};
template <>
struct fmt::formatter<libzor::DASClientScheduleType>
    : libzor::ConversionEnumFormatter<libzor::DASClientScheduleType> {};
template <>
struct fmt::formatter<libzor::DASClientProc> : libzor::ConversionEnumFormatter<libzor::DASClientProc> {};
template <>
struct fmt::formatter<libzor::DASClientParametersSchedule> : libzor::JsonRecordFormatter {};
template <>
struct fmt::formatter<libzor::DASClientParameters> : libzor::JsonRecordFormatter {};
template <>
struct fmt::formatter<libzor::DASClient> : libzor::JsonRecordFormatter {};
template <>
struct fmt::formatter<libzor::DASClientResult> : libzor::JsonRecordFormatter {};
