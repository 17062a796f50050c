// The requests of the Digital Annealer service and the job flow built from
// them. Every request and every wait runs on the interruptible runner; what a
// request thread uses (settings, the HttpClient, the body) it owns, so a
// thread left behind by Ctrl+C touches nothing of the caller.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "clients/digital_annealer/fujitsu_da_client.hpp"
#include "module/channels.hpp"
#include "module/errors.hpp"
#include "module/interruptible.hpp"
#include "transport/http_client.hpp"
#include "transport/relay.hpp"

namespace libzor {
namespace {

// The token itself is sent to the relay, unchanged.
constexpr RelayRoute kRelay{"TDA", 35, "/api/da"};
constexpr std::string_view kLimitMessage = "Exceed limit of number of request";
/// Submissions of one solve refused for the job limit before the refusal is final.
constexpr int kMaxLimitPasses = 10;

RequestSettings Headers(const std::string& token) {
  return RequestSettings{{}, {{"Accept", "application/json"}, {"X-Api-Key", token}}, false, false, {}};
}

/// The settings and error function of one request: a non-2xx answer raises the request's error
/// text; a 429 is waited out unless `retry_on_limit` is false and its body tells the job limit.
RequestSettings RequestSettingsFor(const std::string& token, std::string method, std::string path,
                                   bool retry_on_limit) {
  RequestSettings settings = Headers(token);
  if (!retry_on_limit) {
    settings.on_rate_limit = [method, path](int status, const std::string& reason, const std::string& body) {
      FujitsuDA4ClientMessage message;
      try {
        message = yyjson::from_json<FujitsuDA4ClientMessage>(yyjson::reader::value(body));
      } catch (const std::exception&) {
        return;  // no limit message: waited out like any 429
      }
      if (message.message.empty()) return;
      const auto& first = message.message.front();
      if (first.message.size() <= 32 || first.message.compare(0, kLimitMessage.size(), kLimitMessage) != 0) return;
      throw FujitsuDA4Client::ExceedNumRequestsError(
          fmt::format("{} {} failed: {}: {}, {}", method, path, status, reason, first.message), first);
    };
  }
  return settings;
}

ErrorResponseHandler GetThrowErrorFunc(std::string method, std::string path) {
  return [method = std::move(method), path = std::move(path)](int status, const std::string& reason,
                                                               const std::string& body) {
    throw std::runtime_error(FujitsuDA4RequestErrorText(method, path, status, reason, body));
  };
}

template <typename T>
T ReadBody(const std::string& body) {
  return yyjson::from_json<T>(yyjson::reader::value(body));
}

/// Waits whole seconds on the runner: Ctrl+C ends the wait with KeyboardInterrupt.
void SleepInterruptible(int64_t seconds) {
  if (seconds <= 0) return;
  RunInterruptible([seconds] { InterruptibleSleep(std::chrono::seconds(seconds)); });
}

void CheckJobId(const std::string& job_id) {
  if (job_id.empty()) throw std::invalid_argument("job_id is empty");
}

}  // namespace

// ---------------------------------------------------------------- requests

bool FujitsuDA4Connection::IsRelayToken() const {
  return kRelay.Accepts(token);
}

std::string FujitsuDA4Connection::ResolveUrl() const {
  if (IsRelayToken() && url == FujitsuDA4Client::kDefaultUrl) return kRelay.Endpoint();
  return url;
}

std::shared_ptr<HttpClient> FujitsuDA4Connection::MakeHttpClient() const {
  return std::make_shared<HttpClient>(ResolveUrl(), proxy.value_or(""));
}

std::string FujitsuDA4Connection::ApiPath(std::string_view endpoint) const {
  if (type_id && !type_id->empty()) return fmt::format("/v1/{}{}", PercentEncodePathSegment(*type_id), endpoint);
  return fmt::format("/{}{}", api_version, endpoint);
}

std::string FujitsuDA4Connection::HealthPath() const {
  if (type_id && !type_id->empty()) return fmt::format("/v1/{}/healthcheck", PercentEncodePathSegment(*type_id));
  return "/v1/healthcheck";
}

void FujitsuDA4Connection::HealthCheck() const {
  const std::string path = HealthPath();
  MakeHttpClient()->GetRequest(path, RequestSettingsFor(token, "GET", path, true), GetThrowErrorFunc("GET", path));
}

std::string FujitsuDA4Connection::PostSolve(HttpClient& http, std::string_view body, bool health_check_first) const {
  if (health_check_first) HealthCheck();
  const std::string path = ApiPath("/async/qubo/solve");
  const std::string answer = http.PostRequest(path, body, "application/json", RequestSettingsFor(token, "POST", path, false),
                                              GetThrowErrorFunc("POST", path));
  return ReadBody<FujitsuDA4ClientJobID>(answer).job_id;
}

std::vector<FujitsuDA4ClientJobStatusInfo> FujitsuDA4Connection::GetJobs() const {
  HealthCheck();
  const std::string path = ApiPath("/async/jobs");
  const std::string answer =
      MakeHttpClient()->GetRequest(path, RequestSettingsFor(token, "GET", path, true), GetThrowErrorFunc("GET", path));
  auto list = ReadBody<FujitsuDA4ClientJobStatusList>(answer).job_status_list;
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.start_time < b.start_time; });
  return list;
}

std::string FujitsuDA4Connection::GetJobResult(HttpClient& http, const std::string& job_id,
                                               bool health_check_first) const {
  if (health_check_first) HealthCheck();
  const std::string path = ApiPath("/async/jobs/result/" + PercentEncodePathSegment(job_id));
  return http.GetRequest(path, RequestSettingsFor(token, "GET", path, true), GetThrowErrorFunc("GET", path));
}

std::string FujitsuDA4Connection::DeleteJobResult(HttpClient& http, const std::string& job_id,
                                                  bool health_check_first) const {
  if (health_check_first) HealthCheck();
  const std::string path = ApiPath("/async/jobs/result/" + PercentEncodePathSegment(job_id));
  return http.DeleteRequest(path, RequestSettingsFor(token, "DELETE", path, true), GetThrowErrorFunc("DELETE", path));
}

FujitsuDA4ClientJobStatusEnum FujitsuDA4Connection::CancelJob(const std::string& job_id) const {
  HealthCheck();
  const std::string path = ApiPath("/async/jobs/cancel");
  auto document = yyjson::mutable_document::new_object();
  document.insert_string("job_id", job_id);
  const yyjson::json_string body = ToJsonString(document, yyjson::kWriteCompact);
  const std::string answer = MakeHttpClient()->PostRequest(
      path, body.view(), "application/json", RequestSettingsFor(token, "POST", path, true),
      GetThrowErrorFunc("POST", path));
  return ReadBody<FujitsuDA4ClientJobStatus>(answer).status;
}

// ---------------------------------------------------------------- job flow

namespace {

std::string SubmitJob(const FujitsuDA4Connection& connection, const std::shared_ptr<HttpClient>& http,
                      const yyjson::json_string& body, bool retry_after_delete) {
  bool health_check_first = true;
  for (int pass = 1;; ++pass) {
    try {
      return RunInterruptible([connection, http, body, health_check_first] {
        return connection.PostSolve(*http, body.view(), health_check_first);
      });
    } catch (const FujitsuDA4Client::ExceedNumRequestsError& error) {
      // After the last pass the service's refusal stands.
      if (!retry_after_delete || pass == kMaxLimitPasses) throw;
      const std::string& time = error.message.time;
      if (health_check_first) {
        LoggingOutput::Log(LogLevel::Warning, fmt::format("exceed limit of number of requests at {}", time));
        health_check_first = false;
      }
      const auto jobs = RunInterruptible([connection] { return connection.GetJobs(); });
      const auto finished = std::find_if(jobs.begin(), jobs.end(), [](const FujitsuDA4ClientJobStatusInfo& job) {
        return job.job_status != FujitsuDA4ClientJobStatusEnum::Running &&
               job.job_status != FujitsuDA4ClientJobStatusEnum::Waiting;
      });
      if (finished == jobs.end()) {
        LoggingOutput::Log(LogLevel::Warning, fmt::format("no finished job found at {}. Wait 10 seconds.", time));
        SleepInterruptible(10);
        continue;
      }
      LoggingOutput::Log(LogLevel::Warning, fmt::format("try to delete finished result: {}", JsonText(*finished)));
      try {
        RunInterruptible([connection, http, id = finished->job_id] { connection.DeleteJobResult(*http, id, false); });
      } catch (const KeyboardInterrupt&) {
        throw;  // Ctrl+C ends the recovery: nothing more is deleted
      } catch (const std::exception&) {
        // A job that could not be deleted is no reason to stop; the next pass sees the list anew.
      }
      SleepInterruptible(1);
    }
  }
}

using Clock = std::chrono::steady_clock;

}  // namespace

FujitsuDA4ClientResult FujitsuDA4Client::Solve(std::shared_ptr<const Poly> objective,
                                               const std::vector<std::shared_ptr<Constraint>>& constraints,
                                               bool already_converted, bool retry_after_delete,
                                               bool delete_after_solve) const {
  uint64_t max_solutions = 0;
  std::shared_ptr<const RequestVariables> variables;
  const yyjson::json_string body = [&] {
    const FujitsuDA4ClientQuboRequest request = MakeQuboRequest(std::move(objective), constraints, already_converted);
    max_solutions = FujitsuDA4MaxSolutions(request.parameters);
    variables = std::make_shared<const RequestVariables>(FujitsuDA4RequestVariables(request));
    return ToJsonString(ToJsonDocument(request), yyjson::kWriteCompact);
  }();
  if (const auto& path = settings_.write_request_data; path && !path->empty()) WriteJsonToFile(*path, body);

  const FujitsuDA4Connection link = connection();
  const std::shared_ptr<HttpClient> http = link.MakeHttpClient();
  const auto t0 = Clock::now();
  const std::string job_id = SubmitJob(link, http, body, retry_after_delete);
  // A submission answered without a job is a failed solve, reported at once: there is
  // nothing to wait for.
  if (job_id.empty()) throw std::runtime_error("job_id is empty");

  const int64_t wait = (parameters.values.time_limit_sec ? parameters.values.time_limit_sec->count() : 10) + 2;
  SleepInterruptible(wait);
  auto reference = t0;
  for (;;) {
    std::string answer = RunInterruptible([link, http, job_id, delete_after_solve] {
      return delete_after_solve ? link.DeleteJobResult(*http, job_id, false) : link.GetJobResult(*http, job_id, false);
    });
    FujitsuDA4ClientResult result = ReadFujitsuDA4Result(answer, max_solutions);
    switch (result.status) {
      case FujitsuDA4ClientJobStatusEnum::Done:
        if (delete_after_solve) {
          LoggingOutput::Log(LogLevel::Warning,
                             fmt::format("jobid {} completed but not deleted for unknown reason", job_id));
        }
        [[fallthrough]];
      case FujitsuDA4ClientJobStatusEnum::Deleted: {
        if (!result.qubo_solution.result_status) {
          throw std::runtime_error(fmt::format("jobid: {} failed: {}", job_id, result.message));
        }
        result.response_time = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        result.request = std::move(variables);
        if (const auto& path = settings_.write_response_data; path && !path->empty()) WriteStringToFile(*path, answer);
        return result;
      }
      case FujitsuDA4ClientJobStatusEnum::Running: {
        const int64_t elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - reference).count();
        const int64_t remaining = wait - elapsed;
        LoggingOutput::Log(LogLevel::Debug,
                           fmt::format("jobid {} is running and estimated remaining time is {} seconds", job_id,
                                       remaining >= 2 ? remaining : 1));
        SleepInterruptible(remaining / 10 >= 2 ? remaining / 10 : 1);
        break;
      }
      case FujitsuDA4ClientJobStatusEnum::Waiting:
        LoggingOutput::Log(LogLevel::Debug, fmt::format("jobid {} is waiting to run", job_id));
        reference = Clock::now();
        SleepInterruptible(wait);
        break;
      case FujitsuDA4ClientJobStatusEnum::Canceled:
        throw std::runtime_error(fmt::format("jobid: {} failed: canceled", job_id));
      case FujitsuDA4ClientJobStatusEnum::Error:
        throw std::runtime_error(fmt::format("jobid: {} failed: {}", job_id, result.message));
      default: throw std::runtime_error(fmt::format("jobid: {} failed: unknown status", job_id));
    }
  }
}

std::string FujitsuDA4Client::AsyncSolve(std::shared_ptr<const Poly> objective,
                                         const std::vector<std::shared_ptr<Constraint>>& constraints) const {
  const yyjson::json_string body = [&] {
    const FujitsuDA4ClientQuboRequest request = MakeQuboRequest(std::move(objective), constraints, false);
    return ToJsonString(ToJsonDocument(request), yyjson::kWriteCompact);
  }();
  return RunInterruptible([link = connection(), body] {
    link.HealthCheck();
    const std::shared_ptr<HttpClient> http = link.MakeHttpClient();
    return link.PostSolve(*http, body.view(), false);
  });
}

// ---------------------------------------------------------------- job methods

namespace {

/// The whole answer of any status, for the health check that reads error bodies itself.
struct HealthAnswer {
  std::string body;
};

}  // namespace

std::optional<FujitsuDA4ClientCommonError> FujitsuDA4Client::HealthCheck() const {
  const FujitsuDA4Connection link = connection();
  const std::string path = link.HealthPath();
  const std::string body = RunInterruptible([link, path] {
    // Any answer ends the attempts; only transport failures are retried.
    RequestSettings settings = Headers(link.token);
    const ErrorResponseHandler keep = [](int, const std::string&, const std::string& answer) {
      throw HealthAnswer{answer};
    };
    settings.on_rate_limit = keep;
    try {
      return link.MakeHttpClient()->GetRequest(path, settings, keep);
    } catch (HealthAnswer& answer) {
      return std::move(answer.body);
    }
  });
  std::optional<yyjson::reader::value> root;
  try {
    root.emplace(body);
  } catch (const std::exception&) {
  }
  if (!root || !root->is_object()) throw std::runtime_error(fmt::format("GET {} failed: response is not JSON", path));
  if (root->size() == 0) return std::nullopt;
  try {
    return yyjson::from_json<FujitsuDA4ClientCommonError>(*root);
  } catch (const std::exception&) {
    throw std::runtime_error(fmt::format("GET {} failed: response is unknown JSON object", path));
  }
}

std::vector<FujitsuDA4ClientJobStatusInfo> FujitsuDA4Client::GetJobs() const {
  return RunInterruptible([link = connection()] { return link.GetJobs(); });
}

FujitsuDA4ClientResult FujitsuDA4Client::GetJobResult(const std::string& job_id) const {
  const FujitsuDA4Connection link = connection();
  std::shared_ptr<HttpClient> http = link.MakeHttpClient();
  CheckJobId(job_id);
  const std::string answer =
      RunInterruptible([link, http, job_id] { return link.GetJobResult(*http, job_id, true); });
  return ReadFujitsuDA4Result(answer, std::nullopt);
}

FujitsuDA4ClientResult FujitsuDA4Client::DeleteJobResult(const std::string& job_id) const {
  const FujitsuDA4Connection link = connection();
  std::shared_ptr<HttpClient> http = link.MakeHttpClient();
  CheckJobId(job_id);
  if (link.IsRelayToken()) throw std::runtime_error("delete job result is prohibited");
  const std::string answer =
      RunInterruptible([link, http, job_id] { return link.DeleteJobResult(*http, job_id, true); });
  return ReadFujitsuDA4Result(answer, std::nullopt);
}

FujitsuDA4ClientJobStatusEnum FujitsuDA4Client::CancelJob(const std::string& job_id) const {
  CheckJobId(job_id);
  const FujitsuDA4Connection link = connection();
  if (link.IsRelayToken()) throw std::runtime_error("cancel job is prohibited");
  return RunInterruptible([link, job_id] { return link.CancelJob(job_id); });
}

}  // namespace libzor
