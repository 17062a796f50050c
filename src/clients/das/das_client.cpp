#include "clients/das/das_client.hpp"

#include <fmt/format.h>

#include <array>
#include <stdexcept>
#include <utility>

#include "transport/optional_package.hpp"

namespace nb = nanobind;

namespace libzor {

// ---------------------------------------------------------------- enumerations

namespace {

constexpr std::array<std::string_view, 4> kAlgorithmNames = {"ALL", "SA", "QMC", "PT"};
constexpr std::array<std::string_view, 3> kScheduleTypeNames = {"Linear", "Power", "Expo"};
constexpr std::array<std::string_view, 2> kProcNames = {"CPU", "GPU"};

// Members are numbered from 0 in name order.
template <typename E, std::size_t N>
std::string_view NameOf(const std::array<std::string_view, N>& names, E value) {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : std::string_view();
}

template <typename E, std::size_t N>
E ParseName(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (EqualsIgnoringAsciiCase(names[i], text)) return static_cast<E>(i);
  }
  throw std::invalid_argument(
      fmt::format("conversion from string {} to enum type {} failed", text, EnumTraits<E>::name));
}

}  // namespace

std::string_view DASClientAlgorithmName(DASClientAlgorithm value) { return NameOf(kAlgorithmNames, value); }
std::string_view DASClientScheduleTypeName(DASClientScheduleType value) { return NameOf(kScheduleTypeNames, value); }
std::string_view DASClientProcName(DASClientProc value) { return NameOf(kProcNames, value); }

DASClientAlgorithm ParseDASClientAlgorithm(std::string_view text) {
  return ParseName<DASClientAlgorithm>(kAlgorithmNames, text);
}
DASClientScheduleType ParseDASClientScheduleType(std::string_view text) {
  return ParseName<DASClientScheduleType>(kScheduleTypeNames, text);
}
DASClientProc ParseDASClientProc(std::string_view text) { return ParseName<DASClientProc>(kProcNames, text); }

// ---------------------------------------------------------------- settings

DASClientParametersSchedule::DASClientParametersSchedule()
    : algorithm(&algorithm_), anneal_time(&anneal_time_), temper(&temper_), gamma(&gamma_) {}

DASClientParametersSchedule::DASClientParametersSchedule(const DASClientParametersSchedule& other)
    : DASClientParametersSchedule() {
  algorithm_ = other.algorithm_;
  anneal_time_ = other.anneal_time_;
  temper_ = other.temper_;
  gamma_ = other.gamma_;
}

bool DASClientParametersSchedule::any_set() const {
  return algorithm.Get() || anneal_time.Get() || temper.Get() || gamma.Get();
}

DASClientParameters::DASClientParameters() : DASClientParameters(DASClientParametersSchedule()) {}

DASClientParameters::DASClientParameters(const DASClientParametersSchedule& schedule_source)
    : schedule(schedule_source),
      is_auto(&is_auto_),
      algorithm(&algorithm_),
      trotter(&trotter_),
      anneal_time(&anneal_time_),
      repetition(&repetition_),
      proc(&proc_),
      schedule_type(&schedule_type_),
      sa_temper(&sa_temper_),
      qmc_gamma(&qmc_gamma_),
      qmc_temper(&qmc_temper_),
      decrease_factor(&decrease_factor_),
      pt_temper(&pt_temper_),
      pt_factor(&pt_factor_) {}

DASClientParameters::DASClientParameters(const DASClientParameters& other) : DASClientParameters(other.schedule) {
  is_auto_ = other.is_auto_;
  algorithm_ = other.algorithm_;
  trotter_ = other.trotter_;
  anneal_time_ = other.anneal_time_;
  repetition_ = other.repetition_;
  proc_ = other.proc_;
  schedule_type_ = other.schedule_type_;
  sa_temper_ = other.sa_temper_;
  qmc_gamma_ = other.qmc_gamma_;
  qmc_temper_ = other.qmc_temper_;
  decrease_factor_ = other.decrease_factor_;
  pt_temper_ = other.pt_temper_;
  pt_factor_ = other.pt_factor_;
}

DASClient::DASClient() : DASClient(DASClientParameters()) {}

DASClient::DASClient(const DASClientParameters& parameters_source)
    : parameters(parameters_source),
      library_path([this] { return FindLibraryPath(); },
                   [](std::optional<std::string>) { throw std::logic_error("library_path is read-only"); }),
      write_request_data(&write_request_data_),
      write_response_data(&write_response_data_) {}

DASClient::DASClient(const DASClient& other) : DASClient(other.parameters) {
  library_path_ = other.library_path_;
  write_request_data_ = other.write_request_data_;
  write_response_data_ = other.write_response_data_;
}

DASClient::DASClient(DASClient&& other) : DASClient(other.parameters) {
  library_path_ = std::move(other.library_path_);
  write_request_data_ = std::move(other.write_request_data_);
  write_response_data_ = std::move(other.write_response_data_);
}

const std::optional<std::string>& DASClient::FindLibraryPath() const {
  if (!library_path_) {
    // A failed import or lookup propagates and leaves the path unset, so the next read tries again.
    nb::object inspect = nb::module_::import_("inspect");
    nb::object package = ImportOptional("pysoan", "DASClient");
    library_path_ = nb::cast<std::string>(nb::str(inspect.attr("getfile")(package)));
  }
  return library_path_;
}

AcceptableDegrees DASClient::acceptable_degrees() const {
  AcceptableDegrees degrees;
  degrees.objective = {Degree::Quadratic, Degree::Quadratic, Degree::Zero, Degree::Zero};
  return degrees;
}

std::string DASClient::version() const {
  return nb::cast<std::string>(ImportOptional("pysoan", "DASClient").attr("__version__"));
}

bool DASClient::writes_request() const {
  const auto path = write_request_data.Get();
  return path && !path->empty();
}

// ---------------------------------------------------------------- JSON forms

namespace {

template <typename E>
void InsertEnum(yyjson::mutable_object_base& object, std::string_view key, const std::optional<E>& value) {
  if (value) object.insert_string(key, EnumTraits<E>::MemberName(*value));
}

void InsertInt(yyjson::mutable_object_base& object, std::string_view key, const std::optional<int32_t>& value) {
  if (value) object.insert_int(key, *value);
}

void InsertReal(yyjson::mutable_object_base& object, std::string_view key, const std::optional<double>& value) {
  if (value) object.insert_real(key, *value);
}

void InsertReals(yyjson::mutable_object_base& object, std::string_view key,
                 const std::optional<std::vector<double>>& value) {
  if (value) object.insert_real_array(key, *value);
}

void WriteSchedule(yyjson::mutable_object_base object, const DASClientParametersSchedule& schedule) {
  InsertEnum(object, "algorithm", schedule.algorithm.Get());
  InsertInt(object, "anneal_time", schedule.anneal_time.Get());
  InsertReals(object, "temper", schedule.temper.Get());
  InsertReals(object, "gamma", schedule.gamma.Get());
}

}  // namespace

void WriteDASParameters(yyjson::mutable_object_base& object, const DASClientParameters& parameters,
                        bool always_schedule) {
  if (const auto value = parameters.is_auto.Get()) object.insert_bool("is_auto", *value);
  InsertEnum(object, "algorithm", parameters.algorithm.Get());
  InsertInt(object, "trotter", parameters.trotter.Get());
  InsertInt(object, "anneal_time", parameters.anneal_time.Get());
  InsertInt(object, "repetition", parameters.repetition.Get());
  InsertEnum(object, "proc", parameters.proc.Get());
  InsertEnum(object, "schedule_type", parameters.schedule_type.Get());
  InsertReal(object, "sa_temper", parameters.sa_temper.Get());
  InsertReal(object, "qmc_gamma", parameters.qmc_gamma.Get());
  InsertReal(object, "qmc_temper", parameters.qmc_temper.Get());
  InsertReal(object, "decrease_factor", parameters.decrease_factor.Get());
  InsertReal(object, "pt_temper", parameters.pt_temper.Get());
  InsertReal(object, "pt_factor", parameters.pt_factor.Get());
  if (always_schedule || parameters.schedule.any_set()) {
    WriteSchedule(object.insert_object("schedule"), parameters.schedule);
  }
}

yyjson::mutable_object_base ToJsonDocument(const DASClientParametersSchedule& schedule) {
  return yyjson::new_object_from(schedule, WriteSchedule);
}

yyjson::mutable_object_base ToJsonDocument(const DASClientParameters& parameters) {
  auto root = yyjson::mutable_document::new_object();
  WriteDASParameters(root, parameters, true);
  return root;
}

yyjson::mutable_object_base ToJsonDocument(const DASClient& client) {
  auto root = yyjson::mutable_document::new_object();
  if (const auto path = client.write_request_data.Get()) root.insert_path("write_request_data", *path);
  if (const auto path = client.write_response_data.Get()) root.insert_path("write_response_data", *path);
  auto parameters = root.insert_object("parameters");
  WriteDASParameters(parameters, client.parameters, true);
  return root;
}

yyjson::mutable_object_base ToJsonDocument(const DASClientResult& result) {
  auto root = yyjson::mutable_document::new_object();
  // The package's answer may hold NaN or an infinity: shown bare.
  root.insert_shown_real("execution_time", result.execution_time);
  root.insert_shown_real("energy", result.energy);
  auto spins = root.insert_array("spins");
  for (const signed char s : result.spins) spins.push_back_int(s);
  return root;
}

}  // namespace libzor
