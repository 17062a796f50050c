#include "clients/digital_annealer/fujitsu_da_records.hpp"

#include <charconv>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>

namespace libzor {
namespace yyjson {

template <>
FujitsuDA4ClientJobStatusEnum from_json<FujitsuDA4ClientJobStatusEnum>(const reader::value& v) {
  if (v.kind() != reader::kind::string) detail::ThrowNotConstructible("std::basic_string_view<char>", v.kind());
  const std::string_view text = v.get_string();
  for (int i = 0; i < 6; ++i) {
    if (text == kFujitsuDA4JobStatusNames[i]) return static_cast<FujitsuDA4ClientJobStatusEnum>(i);
  }
  throw bad_cast(fmt::format("JSON string, {}, is not convertible to FujitsuDA4ClientJobStatusEnum", text));
}

namespace {

// A decimal number of milliseconds at the start of the text (std::from_chars' general form);
// 0 when the text does not begin with one; the rest is ignored.
double MillisecondsOfText(const reader::value& v) {
  // Read as a failed answer (bad_cast), so that the solve driver drops only this job.
  if (v.kind() != reader::kind::string) throw bad_cast("Bad optional access");
  const std::string_view text = v.get_string();
  double x = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), x, std::chars_format::general);
  if (error == std::errc::invalid_argument) return 0.0;
  if (error == std::errc::result_out_of_range) {
    // from_chars leaves x unchanged out of range; the sign and the exponent decide.
    const bool negative = !text.empty() && text.front() == '-';
    const std::size_t e = text.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
    if (tiny) return negative ? -0.0 : 0.0;
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  return x;
}

}  // namespace

template <>
FujitsuDA4ClientSolverTiming from_json<FujitsuDA4ClientSolverTiming>(const reader::value& v) {
  if (!v.is_object()) throw bad_cast("FujitsuDA4ClientSolverTiming is not constructible from JSON");
  FujitsuDA4ClientSolverTiming timing;
  const std::size_t n = v.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view key = v.key(i);
    if (key == "solve_time") {
      timing.solve_time = MillisecondsOfText(v.member(i));
    } else if (key == "total_elapsed_time") {
      timing.total_elapsed_time = MillisecondsOfText(v.member(i));
    }
  }
  return timing;
}

namespace {

template <typename T>
T ReadObjectRecord(const reader::value& v) {
  if (!v.is_object()) detail::ThrowNotConstructible(json_record<T>::name, v.kind());
  return detail::ReadRecord<T>(v);
}

}  // namespace

template <>
FujitsuDA4ClientJobStatusList from_json<FujitsuDA4ClientJobStatusList>(const reader::value& v) {
  return ReadObjectRecord<FujitsuDA4ClientJobStatusList>(v);
}
template <>
FujitsuDA4ClientJobStatus from_json<FujitsuDA4ClientJobStatus>(const reader::value& v) {
  return ReadObjectRecord<FujitsuDA4ClientJobStatus>(v);
}
// A solution is an object: a bare number would read as a solution without values.
template <>
FujitsuDA4ClientQuboSolution from_json<FujitsuDA4ClientQuboSolution>(const reader::value& v) {
  FujitsuDA4ClientQuboSolution solution = ReadObjectRecord<FujitsuDA4ClientQuboSolution>(v);
  // The map keeps a repeated key once; the answer that repeats it is a bad one to solve with.
  solution.repeated_key = RepeatedName(v, "configuration", solution.configuration.size());
  return solution;
}
template <>
FujitsuDA4ClientQuboSolutionList from_json<FujitsuDA4ClientQuboSolutionList>(const reader::value& v) {
  return ReadObjectRecord<FujitsuDA4ClientQuboSolutionList>(v);
}
template <>
FujitsuDA4ClientResult from_json<FujitsuDA4ClientResult>(const reader::value& v) {
  return ReadObjectRecord<FujitsuDA4ClientResult>(v);
}
template <>
FujitsuDA4ClientMessage from_json<FujitsuDA4ClientMessage>(const reader::value& v) {
  return ReadObjectRecord<FujitsuDA4ClientMessage>(v);
}
template <>
FujitsuDA4ClientCommonError from_json<FujitsuDA4ClientCommonError>(const reader::value& v) {
  return ReadObjectRecord<FujitsuDA4ClientCommonError>(v);
}

}  // namespace yyjson

namespace {

// The members of object `v` named `key`: the reader takes the last, but every one is read.
template <typename F>
void ForEachMember(const yyjson::reader::value& v, std::string_view key, F&& f) {
  if (!v.is_object()) return;
  const std::size_t n = v.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (v.key(i) == key) f(v.member(i));
  }
}

}  // namespace

FujitsuDA4ClientResult ReadFujitsuDA4Result(std::string_view body, std::optional<uint64_t> max_solutions) {
  const yyjson::reader::value root(body);
  // Counted on the parsed text: every solution read costs a record and a map of its values.
  // A job of unknown request has at most what any request can ask for: 1,024 of 16 groups.
  const uint64_t bound = max_solutions.value_or(1024 * 16);
  ForEachMember(root, "qubo_solution", [&](const yyjson::reader::value& list) {
    ForEachMember(list, "solutions", [&](const yyjson::reader::value& solutions) {
      if (solutions.is_array() && solutions.size() > bound) {
        throw std::runtime_error(fmt::format("the answer holds {} solutions, more than the {} {}", solutions.size(),
                                             bound, max_solutions ? "the request asked for" : "any request can ask for"));
      }
    });
  });
  return yyjson::from_json<FujitsuDA4ClientResult>(root);
}

// ---------------------------------------------------------------- error text

namespace {

// The detail of an error body as the service writes it; nullopt when the body is not that JSON.
std::optional<std::string> ErrorDetail(int status, const std::string& body) {
  try {
    const yyjson::reader::value root(body);
    if (!root.is_object()) return std::nullopt;
    if (status == 400) {
      const std::size_t n = root.size();
      bool has_message = false;
      for (std::size_t i = 0; i < n && !has_message; ++i) has_message = root.key(i) == "message";
      if (has_message) {
        const auto messages = yyjson::from_json<FujitsuDA4ClientMessage>(root).message;
        if (!messages.empty()) return messages.front().message;
      }
    }
    return yyjson::from_json<FujitsuDA4ClientCommonError>(root).error.message;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string FujitsuDA4RequestErrorText(std::string_view method, std::string_view path, int status,
                                       std::string_view reason, const std::string& body) {
  // An HTML page of a proxy, or any other body, is shown as it came.
  const std::optional<std::string> detail = ErrorDetail(status, body);
  return fmt::format("{} {} failed: {}: {}, {}", method, path, status, reason, detail ? *detail : body);
}

// ---------------------------------------------------------------- JSON forms

namespace {

void WriteProgress(yyjson::mutable_object_base object, const FujitsuDA4ClientProgress& record) {
  object.insert_real("energy", record.energy);
  object.insert_real("penalty_energy", record.penalty_energy);
  object.insert_real("time", record.time);
}

void WriteSolution(yyjson::mutable_object_base object, const FujitsuDA4ClientQuboSolution& record) {
  object.insert_real("energy", record.energy);
  object.insert_real("penalty_energy", record.penalty_energy);
  object.insert_int("frequency", record.frequency);
  auto configuration = object.insert_object("configuration");
  for (const auto& [key, value] : record.configuration) configuration.insert_bool(key, value);
}

void WriteTiming(yyjson::mutable_object_base object, const FujitsuDA4ClientSolverTiming& record) {
  // Read from texts, so "nan" or "inf" may come: shown bare.
  object.insert_shown_real("solve_time", record.solve_time);
  object.insert_shown_real("total_elapsed_time", record.total_elapsed_time);
}

void WriteSolutionList(yyjson::mutable_object_base object, const FujitsuDA4ClientQuboSolutionList& record) {
  auto progress = object.insert_array("progress");
  for (const auto& entry : record.progress) WriteProgress(progress.push_back_object(), entry);
  object.insert_bool("result_status", record.result_status);
  auto solutions = object.insert_array("solutions");
  for (const auto& entry : record.solutions) WriteSolution(solutions.push_back_object(), entry);
  WriteTiming(object.insert_object("timing"), record.timing);
}

void WriteError(yyjson::mutable_object_base object, const FujitsuDA4ClientCommonError::Error& record) {
  object.insert_int("code", record.code);
  object.insert_string("title", record.title);
  object.insert_string("message", record.message);
}


}  // namespace

yyjson::mutable_object_base ToJsonDocument(const FujitsuDA4ClientProgress& record) {
  return yyjson::new_object_from(record, WriteProgress);
}
yyjson::mutable_object_base ToJsonDocument(const FujitsuDA4ClientQuboSolution& record) {
  return yyjson::new_object_from(record, WriteSolution);
}
yyjson::mutable_object_base ToJsonDocument(const FujitsuDA4ClientSolverTiming& record) {
  return yyjson::new_object_from(record, WriteTiming);
}
yyjson::mutable_object_base ToJsonDocument(const FujitsuDA4ClientQuboSolutionList& record) {
  return yyjson::new_object_from(record, WriteSolutionList);
}
yyjson::mutable_object_base ToJsonDocument(const FujitsuDA4ClientResult& record) {
  auto root = yyjson::mutable_document::new_object();
  WriteSolutionList(root.insert_object("qubo_solution"), record.qubo_solution);
  root.insert_string("status", FujitsuDA4JobStatusName(record.status));
  root.insert_string("message", record.message);
  return root;
}
yyjson::mutable_object_base ToJsonDocument(const FujitsuDA4ClientCommonError::Error& record) {
  return yyjson::new_object_from(record, WriteError);
}
yyjson::mutable_object_base ToJsonDocument(const FujitsuDA4ClientCommonError& record) {
  auto root = yyjson::mutable_document::new_object();
  WriteError(root.insert_object("error"), record.error);
  return root;
}
yyjson::mutable_object_base ToJsonDocument(const FujitsuDA4ClientJobStatusInfo& record) {
  auto root = yyjson::mutable_document::new_object();
  root.insert_string("job_id", record.job_id);
  root.insert_string("job_status", FujitsuDA4JobStatusName(record.job_status));
  root.insert_string("start_time", record.start_time);
  return root;
}

}  // namespace libzor
