// One exchange with the Hitachi service: a single POST on the interruptible
// runner, no health check.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include "clients/hitachi/hitachi_client.hpp"
#include "clients/request_checks.hpp"
#include "module/interruptible.hpp"
#include "transport/http_client.hpp"

namespace libzor {
namespace {

// The status and reason, with the raw body on the next line unless it is blank.
[[noreturn]] void ThrowErrorBody(int status, const std::string& reason, const std::string& body) {
  if (IsBlank(body)) throw std::runtime_error(fmt::format("{}: {}", status, reason));
  throw std::runtime_error(fmt::format("{}: {}\n{}", status, reason, body));
}

}  // namespace

void HitachiClient::CheckSentTexts() const {
  CheckConnectionTexts(token.Get(), url.Get(), proxy.Get());
}

int64_t HitachiClient::MaxOutputs() const {
  // Each execution gives at most one output; num_outputs may only select among them.
  const int64_t executions = parameters.num_executions.Get().value_or(1);
  const int64_t outputs = parameters.outputs.num_outputs.Get().value_or(1);
  return std::max<int64_t>({1, executions, outputs});
}

HitachiClientResult HitachiClient::SolveImpl(const yyjson::mutable_object_base& request) const {
  const yyjson::json_string text = ToJsonString(request, yyjson::kWriteCompact);
  if (const auto path = write_request_data.Get(); path && !path->empty()) WriteJsonToFile(*path, text);

  CheckSentTexts();
  auto http = std::make_shared<HttpClient>(url.Get(), proxy.Get().value_or(""));
  const auto tb = std::chrono::steady_clock::now();
  // The worker owns its client, body and token: an abandoned request touches nothing of ours.
  std::string body = RunInterruptible([http, text, key = token.Get()] {
    return http->PostRequest("/solve", text.view(), "application/json", RequestSettings{key, {}, false, false},
                             ThrowErrorBody);
  });
  http.reset();
  const auto te = std::chrono::steady_clock::now();
  if (const auto path = write_response_data.Get(); path && !path->empty()) WriteStringToFile(*path, body);

  const yyjson::reader::value value(body);  // a syntax error passes as the reader's own text
  HitachiClientResult result;
  try {
    result = yyjson::from_json<HitachiClientResult>(value);
    // The spin of each [x, y, spin] of an output, as given.
    const auto outcome = RecordMember(value, "result");
    if (const auto spins = outcome ? RecordMember(*outcome, "spins") : std::nullopt) {
      result.fraction = FirstFraction(*spins, 2);
    }
  } catch (const yyjson::bad_cast&) {
    throw std::runtime_error(fmt::format("Failed to parse JSON response: {}", body));
  } catch (const std::logic_error&) {
    throw std::runtime_error(fmt::format("Failed to parse JSON response: {}", body));
  }
  result.type = static_cast<int32_t>(parameters.type.Get());
  result.response_time = std::chrono::duration<double, std::milli>(te - tb).count();
  if (result.status != 0) {
    if (result.message) {
      throw std::runtime_error(
          fmt::format("HitachiClient API error\nstatus: {}\nreason: {}", result.status, *result.message));
    }
    throw std::runtime_error(fmt::format("HitachiClient API error\nstatus: {}", result.status));
  }
  return result;
}

}  // namespace libzor
