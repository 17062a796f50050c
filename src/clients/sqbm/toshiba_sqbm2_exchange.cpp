// The SQBM+ client's conversations with its server: endpoint and relay, the
// version query and its cache, the health check and one solve request.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "clients/sqbm/semver.hpp"
#include "clients/sqbm/toshiba_sqbm2_client.hpp"
#include "module/channels.hpp"
#include "module/interruptible.hpp"
#include "transport/http_client.hpp"

namespace libzor {

std::string ToshibaSQBM2Client::EffectiveUrl() const {
  const std::string current_token = token.Get();
  std::string current_url = url.Get();
  if (current_url.empty() && current_token.size() == kRelayTokenLength &&
      std::string_view(current_token).substr(0, kRelayPrefix.size()) == kRelayPrefix) {
    return kRelayUrl;
  }
  return current_url;
}

HttpClient ToshibaSQBM2Client::MakeHttpClient() const {
  const std::string endpoint = EffectiveUrl();
  if (endpoint.empty()) throw std::invalid_argument("url is empty");
  const std::optional<std::string> proxy_url = proxy.Get();
  CheckConnectionTexts(token.Get(), endpoint, proxy_url);
  return HttpClient(endpoint, proxy_url.value_or(""));
}

namespace {

// A GET whose every answer outside 2xx, 429 included, fails at once with
// "GET <path> failed: <status>: <reason>"; transport failures go through the retry loop.
std::string GetOnce(HttpClient& http, const std::string& path, const std::string& token) {
  RequestSettings settings{token, {}, false, false};
  const ErrorResponseHandler fail = [&path](int status, const std::string& reason, const std::string&) {
    throw std::runtime_error(fmt::format("GET {} failed: {}: {}", path, status, reason));
  };
  settings.on_rate_limit = fail;  // no wait mends it here
  return http.GetRequest(path, settings, fail);
}

[[noreturn]] void ThrowUnparsable(const std::string& body) {
  throw std::runtime_error(fmt::format("Failed to parse JSON response: {}", body));
}

}  // namespace

std::string ToshibaSQBM2Client::version() const {
  if (cached_version_) return *cached_version_;
  HttpClient http = MakeHttpClient();
  // On the runner like a solve: Ctrl+C ends it, and other Python threads run while it waits.
  const std::string body = RunInterruptible([http = std::move(http), token = token.Get()]() mutable {
    return GetOnce(http, "/version", token);
  });
  std::optional<yyjson::reader::value> root;
  try {
    root.emplace(body);
  } catch (const std::runtime_error&) {
    ThrowUnparsable(body);
  }
  if (!root->is_object()) ThrowUnparsable(body);
  const yyjson::reader::value text = root->at("version");  // "JSON object key not found: version"
  if (text.kind() != yyjson::reader::kind::string) ThrowUnparsable(body);
  cached_version_ = std::string(text.get_string());
  return *cached_version_;
}

bool ToshibaSQBM2Client::health_check() const {
  HttpClient http = MakeHttpClient();  // endpoint and token errors reach the caller
  // Marks an answer outside 2xx, which is logged and not retried.
  struct StatusFailure {};
  try {
    RunInterruptible([http = std::move(http), token = token.Get()]() mutable {
      RequestSettings settings{token, {}, false, false};
      const ErrorResponseHandler fail = [](int status, const std::string& reason, const std::string&) {
        LoggingOutput::Log(LogLevel::Error, fmt::format("GET /healthcheck failed: {}: {}", status, reason));
        throw StatusFailure{};
      };
      settings.on_rate_limit = fail;  // a 429 is an answer outside 2xx like any other
      http.GetRequest("/healthcheck", settings, fail);
    });
    return true;
  } catch (const KeyboardInterrupt&) {
    throw;
  } catch (...) {
    // Unreachable after its retries, refused or answering with an error: not healthy.
    return false;
  }
}

namespace {

// Thrown by the POST's error handler for the server's answer that no feasible solution was
// found; the solve then ends with an empty result.
struct NoFeasibleSolution {};

constexpr const char* kNoFeasibleWarning =
    "ToshibaSQBM2Client returns an empty resultbecause no feasible solution was found, instead of \"400 Bad "
    "Request\".";

// A 400 is "no feasible solution" only in the forms the server documents for it: the body
// "no result", or, from the qplib solver asked for details (detail_level 1), a JSON object of
// the execution's details that is not an error report. Any other answer is an error.
void OnSolveErrorResponse(int status, const std::string& reason, const std::string& body, bool qplib_details) {
  if (status != 400) HttpClient::BuiltinErrorResponse(status, reason, body);
  if (body == "no result") {
    LoggingOutput::Log(LogLevel::Warning, kNoFeasibleWarning);
    throw NoFeasibleSolution{};
  }
  if (!qplib_details) HttpClient::BuiltinErrorResponse(status, reason, body);
  std::optional<yyjson::reader::value> details;
  try {
    details.emplace(body);
  } catch (const std::runtime_error&) {
    throw std::runtime_error(fmt::format("failed to parse error message: {}", body));
  }
  if (!details->is_object()) HttpClient::BuiltinErrorResponse(status, reason, body);
  for (std::size_t i = 0; i < details->size(); ++i) {
    if (details->key(i) == "error") HttpClient::BuiltinErrorResponse(status, reason, body);
  }
  // The details as the server sent them, one member per line.
  auto copy = yyjson::mutable_document::new_object();
  for (std::size_t i = 0; i < details->size(); ++i) copy.insert_value(details->key(i), details->member(i));
  const std::string pretty = ToJsonString(copy, yyjson::kWritePretty).str();
  LoggingOutput::Log(LogLevel::Warning, kNoFeasibleWarning);
  LoggingOutput::Log(LogLevel::Info, fmt::format("Details of the execution result are as follows:\n{}", pretty));
  throw NoFeasibleSolution{};
}

}  // namespace

ToshibaSQBM2ClientResult ToshibaSQBM2Client::SolveImpl(std::string body, std::string path, double offset) const {
  if (const auto dump = write_request_data.Get(); dump && !dump->empty()) WriteStringToFile(*dump, body);
  HttpClient health = MakeHttpClient();
  HttpClient http = MakeHttpClient();
  // Everything the exchange uses is read now: the worker touches nothing of this client.
  const std::optional<std::filesystem::path> response_dump = write_response_data.Get();
  const bool qplib_details =
      solver.Get() == ToshibaSQBM2ClientSolver::Qplib && parameters.detail_level.Get() == std::optional<int>(1);
  const std::optional<int> maxout = parameters.maxout.Get();

  const auto tb = std::chrono::steady_clock::now();
  std::string answer = RunInterruptible([health = std::move(health), http = std::move(http), body = std::move(body),
                                         path = std::move(path), token = token.Get(), qplib_details]() mutable {
    GetOnce(health, "/healthcheck", token);
    try {
      return http.PostRequest(path, body, "application/octet-stream", RequestSettings{token, {}, false, false},
                              [qplib_details](int status, const std::string& reason, const std::string& text) {
                                OnSolveErrorResponse(status, reason, text, qplib_details);
                              });
    } catch (const NoFeasibleSolution&) {
      return std::string("{}");  // a result without solutions
    }
  });
  const auto te = std::chrono::steady_clock::now();
  if (response_dump && !response_dump->empty()) WriteStringToFile(*response_dump, answer);

  ToshibaSQBM2ClientResult result;
  try {
    result = yyjson::from_json_streaming(answer, "others", &ToshibaSQBM2ClientResult::others);
  } catch (const std::runtime_error&) {
    ThrowUnparsable(answer);
  }
  // An answer with more solutions than the request asked for is a bad answer.
  const std::size_t solutions = result.result.empty() && result.others.empty() ? 0 : 1 + result.others.size();
  if (maxout && solutions > static_cast<std::size_t>(std::max(*maxout, 0))) {
    throw std::runtime_error(
        fmt::format("the answer holds {} solutions, more than the {} the request asked for", solutions, *maxout));
  }
  result.response_time = std::chrono::duration<double, std::milli>(te - tb).count();
  result.value += offset;
  for (auto& other : result.others) other.value += offset;
  return result;
}

}  // namespace libzor
