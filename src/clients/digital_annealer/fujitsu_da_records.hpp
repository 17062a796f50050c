// The records the Digital Annealer service answers with: job ids, the job
// list, job results with their solutions, progress and timing, cancel states
// and the two error bodies; how each is read from JSON, written as JSON for
// the text forms, and the error text of a failed request.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "constraint/conversion_types.hpp"
#include "solve/answer_checks.hpp"
#include "transport/json.hpp"
#include "transport/json_text.hpp"

namespace libzor {

/// The states of a job (FujitsuDA4Client.JobStatus); the JSON form is the name.
enum class FujitsuDA4ClientJobStatusEnum : int32_t {
  Done = 0,
  Running = 1,
  Waiting = 2,
  Canceled = 3,
  Error = 4,
  Deleted = 5
};

/// The six status names, by value.
inline constexpr std::string_view kFujitsuDA4JobStatusNames[] = {"Done",     "Running", "Waiting",
                                                                 "Canceled", "Error",   "Deleted"};

/// The member name of a status.
inline std::string_view FujitsuDA4JobStatusName(FujitsuDA4ClientJobStatusEnum status) {
  return kFujitsuDA4JobStatusNames[static_cast<int>(status)];
}

template <>
struct EnumTraits<FujitsuDA4ClientJobStatusEnum> {
  static constexpr std::string_view name = "FujitsuDA4ClientJobStatusEnum";
  static std::string_view MemberName(FujitsuDA4ClientJobStatusEnum v) { return FujitsuDA4JobStatusName(v); }
};

/// The answer of a job submission.
struct FujitsuDA4ClientJobID {
  std::string job_id;
};

/// One entry of the job list.
struct FujitsuDA4ClientJobStatusInfo {
  std::string job_id;
  FujitsuDA4ClientJobStatusEnum job_status = FujitsuDA4ClientJobStatusEnum::Done;
  std::string start_time;  ///< as received; parsed only by the Python property
};

/// The answer of the job list.
struct FujitsuDA4ClientJobStatusList {
  std::vector<FujitsuDA4ClientJobStatusInfo> job_status_list;
};

/// The answer of a job cancel.
struct FujitsuDA4ClientJobStatus {
  FujitsuDA4ClientJobStatusEnum status = FujitsuDA4ClientJobStatusEnum::Done;
};

/// One progress sample of a job.
struct FujitsuDA4ClientProgress {
  double energy = 0.0;
  double penalty_energy = 0.0;
  double time = 0.0;  ///< seconds
};

/// Variable id text to value; a repeated key keeps its first value.
using FujitsuDA4Configuration = yyjson::labelled_values<bool>;

/// One solution.
struct FujitsuDA4ClientQuboSolution {
  double energy = 0.0;
  double penalty_energy = 0.0;
  int32_t frequency = 0;
  FujitsuDA4Configuration configuration;
  /// The first key the answer's configuration repeats; never read nor written as JSON.
  std::optional<std::string> repeated_key;
};

/// The timing of a job, in milliseconds (JSON strings on reading).
struct FujitsuDA4ClientSolverTiming {
  double solve_time = 0.0;
  double total_elapsed_time = 0.0;
};

/// The solution part of a job result.
struct FujitsuDA4ClientQuboSolutionList {
  std::vector<FujitsuDA4ClientProgress> progress;
  bool result_status = false;
  std::vector<FujitsuDA4ClientQuboSolution> solutions;
  FujitsuDA4ClientSolverTiming timing;
};

/// A job result (FujitsuDA4Client.Result, also QuboResponse).
struct FujitsuDA4ClientResult {
  FujitsuDA4ClientQuboSolutionList qubo_solution;
  FujitsuDA4ClientJobStatusEnum status = FujitsuDA4ClientJobStatusEnum::Done;
  std::string message;
  double response_time = 0.0;  ///< milliseconds, set by the job flow; never read nor written as JSON
  /// The variables the job's request held, set by the job flow: each configuration names
  /// each of them once, and nothing else.
  std::shared_ptr<const RequestVariables> request;
};

/// The first error-body form: a list of messages.
struct FujitsuDA4ClientMessage {
  struct Messages {
    std::string message;
    std::string method;
    std::string time;
    std::string detail;
  };
  std::vector<Messages> message;
};

/// The second error-body form; also the answer of the health check.
struct FujitsuDA4ClientCommonError {
  struct Error {
    int32_t code = 0;
    std::string title;
    std::string message;
  };
  Error error;
};

/// "{} {} failed: {}: {}, {}": method, path, status, reason and the detail of the body (the
/// first "message" entry of a 400 body, else the "message" of its "error"); a body that is
/// not the JSON expected gives the raw body as detail.
std::string FujitsuDA4RequestErrorText(std::string_view method, std::string_view path, int status,
                                       std::string_view reason, const std::string& body);

/// A job result read from an answer body; std::runtime_error for one that holds more than
/// `max_solutions` solutions (without, more than any request can ask for), before any
/// solution is read.
FujitsuDA4ClientResult ReadFujitsuDA4Result(std::string_view body, std::optional<uint64_t> max_solutions);

/// JSON forms of the text forms (timings as numbers of milliseconds, statuses by name).
yyjson::mutable_object_base ToJsonDocument(const FujitsuDA4ClientProgress& record);
yyjson::mutable_object_base ToJsonDocument(const FujitsuDA4ClientQuboSolution& record);
yyjson::mutable_object_base ToJsonDocument(const FujitsuDA4ClientSolverTiming& record);
yyjson::mutable_object_base ToJsonDocument(const FujitsuDA4ClientQuboSolutionList& record);
yyjson::mutable_object_base ToJsonDocument(const FujitsuDA4ClientResult& record);
yyjson::mutable_object_base ToJsonDocument(const FujitsuDA4ClientCommonError::Error& record);
yyjson::mutable_object_base ToJsonDocument(const FujitsuDA4ClientCommonError& record);
yyjson::mutable_object_base ToJsonDocument(const FujitsuDA4ClientJobStatusInfo& record);

}  // namespace libzor

// ---------------------------------------------------------------- readers

namespace libzor::yyjson {

// Values with rules of their own; declared before any record reader instantiates them.
template <>
FujitsuDA4ClientJobStatusEnum from_json<FujitsuDA4ClientJobStatusEnum>(const reader::value& v);
template <>
FujitsuDA4ClientSolverTiming from_json<FujitsuDA4ClientSolverTiming>(const reader::value& v);
// The records that take nothing but an object name the JSON kind they met.
template <>
FujitsuDA4ClientJobStatusList from_json<FujitsuDA4ClientJobStatusList>(const reader::value& v);
template <>
FujitsuDA4ClientJobStatus from_json<FujitsuDA4ClientJobStatus>(const reader::value& v);
template <>
FujitsuDA4ClientQuboSolution from_json<FujitsuDA4ClientQuboSolution>(const reader::value& v);
template <>
FujitsuDA4ClientQuboSolutionList from_json<FujitsuDA4ClientQuboSolutionList>(const reader::value& v);
template <>
FujitsuDA4ClientResult from_json<FujitsuDA4ClientResult>(const reader::value& v);
template <>
FujitsuDA4ClientMessage from_json<FujitsuDA4ClientMessage>(const reader::value& v);
template <>
FujitsuDA4ClientCommonError from_json<FujitsuDA4ClientCommonError>(const reader::value& v);

template <>
struct json_record<FujitsuDA4ClientJobID> {
  using T = FujitsuDA4ClientJobID;
  static constexpr std::string_view name = "libzor::FujitsuDA4ClientJobID";
  static constexpr bool scalar_initialises_first_field = true;
  static constexpr auto fields = std::make_tuple(json_field{"job_id", &T::job_id});
};

template <>
struct json_record<FujitsuDA4ClientJobStatusInfo> {
  using T = FujitsuDA4ClientJobStatusInfo;
  static constexpr std::string_view name = "libzor::FujitsuDA4ClientJobStatusInfo";
  static constexpr bool scalar_initialises_first_field = true;
  static constexpr auto fields = std::make_tuple(json_field{"job_id", &T::job_id},
                                                 json_field{"job_status", &T::job_status},
                                                 json_field{"start_time", &T::start_time});
};

template <>
struct json_record<FujitsuDA4ClientJobStatusList> {
  using T = FujitsuDA4ClientJobStatusList;
  static constexpr std::string_view name = "libzor::FujitsuDA4ClientJobStatusList";
  static constexpr auto fields = std::make_tuple(json_field{"job_status_list", &T::job_status_list});
};

template <>
struct json_record<FujitsuDA4ClientJobStatus> {
  using T = FujitsuDA4ClientJobStatus;
  static constexpr std::string_view name = "libzor::FujitsuDA4ClientJobStatus";
  static constexpr auto fields = std::make_tuple(json_field{"status", &T::status});
};

template <>
struct json_record<FujitsuDA4ClientProgress> {
  using T = FujitsuDA4ClientProgress;
  static constexpr std::string_view name = "libzor::FujitsuDA4ClientProgress";
  static constexpr bool scalar_initialises_first_field = true;
  static constexpr auto fields = std::make_tuple(json_field{"energy", &T::energy},
                                                 json_field{"penalty_energy", &T::penalty_energy},
                                                 json_field{"time", &T::time});
};

template <>
struct json_record<FujitsuDA4ClientQuboSolution> {
  using T = FujitsuDA4ClientQuboSolution;
  static constexpr std::string_view name = "libzor::FujitsuDA4ClientQuboSolution";
  static constexpr auto fields = std::make_tuple(
      json_field{"energy", &T::energy}, json_field{"penalty_energy", &T::penalty_energy},
      json_field{"frequency", &T::frequency}, json_field{"configuration", &T::configuration});
};

template <>
struct json_record<FujitsuDA4ClientQuboSolutionList> {
  using T = FujitsuDA4ClientQuboSolutionList;
  static constexpr std::string_view name = "libzor::FujitsuDA4ClientQuboSolutionList";
  static constexpr auto fields = std::make_tuple(
      json_field{"progress", &T::progress}, json_field{"result_status", &T::result_status},
      json_field{"solutions", &T::solutions}, json_field{"timing", &T::timing});
};

template <>
struct json_record<FujitsuDA4ClientResult> {
  using T = FujitsuDA4ClientResult;
  static constexpr std::string_view name = "libzor::FujitsuDA4ClientQuboResponse";
  static constexpr auto fields = std::make_tuple(json_field{"qubo_solution", &T::qubo_solution},
                                                 json_field{"status", &T::status},
                                                 json_field{"message", &T::message});
};

template <>
struct json_record<FujitsuDA4ClientMessage::Messages> {
  using T = FujitsuDA4ClientMessage::Messages;
  static constexpr std::string_view name = "libzor::FujitsuDA4ClientMessage::Messages";
  static constexpr bool scalar_initialises_first_field = true;
  static constexpr auto fields = std::make_tuple(json_field{"message", &T::message}, json_field{"method", &T::method},
                                                 json_field{"time", &T::time}, json_field{"detail", &T::detail});
};

template <>
struct json_record<FujitsuDA4ClientMessage> {
  using T = FujitsuDA4ClientMessage;
  static constexpr std::string_view name = "libzor::FujitsuDA4ClientMessage";
  static constexpr auto fields = std::make_tuple(json_field{"message", &T::message});
};

template <>
struct json_record<FujitsuDA4ClientCommonError::Error> {
  using T = FujitsuDA4ClientCommonError::Error;
  static constexpr std::string_view name = "libzor::FujitsuDA4ClientCommonError::Error";
  static constexpr bool scalar_initialises_first_field = true;
  static constexpr auto fields = std::make_tuple(json_field{"code", &T::code}, json_field{"title", &T::title},
                                                 json_field{"message", &T::message});
};

template <>
struct json_record<FujitsuDA4ClientCommonError> {
  using T = FujitsuDA4ClientCommonError;
  static constexpr std::string_view name = "libzor::FujitsuDA4ClientCommonError";
  static constexpr auto fields = std::make_tuple(json_field{"error", &T::error});
};

}  // namespace libzor::yyjson

template <>
struct fmt::formatter<libzor::FujitsuDA4ClientProgress> : libzor::JsonRecordFormatter {};
template <>
struct fmt::formatter<libzor::FujitsuDA4ClientQuboSolution> : libzor::JsonRecordFormatter {};
template <>
struct fmt::formatter<libzor::FujitsuDA4ClientSolverTiming> : libzor::JsonRecordFormatter {};
template <>
struct fmt::formatter<libzor::FujitsuDA4ClientQuboSolutionList> : libzor::JsonRecordFormatter {};
template <>
struct fmt::formatter<libzor::FujitsuDA4ClientResult> : libzor::JsonRecordFormatter {};
template <>
struct fmt::formatter<libzor::FujitsuDA4ClientCommonError::Error> : libzor::JsonRecordFormatter {};
template <>
struct fmt::formatter<libzor::FujitsuDA4ClientCommonError> : libzor::JsonRecordFormatter {};
template <>
struct fmt::formatter<libzor::FujitsuDA4ClientJobStatusInfo> : libzor::JsonRecordFormatter {};

template <>
struct fmt::formatter<libzor::FujitsuDA4ClientJobStatusEnum> : libzor::ConversionEnumFormatter<libzor::FujitsuDA4ClientJobStatusEnum> {};
