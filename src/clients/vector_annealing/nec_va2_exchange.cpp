// One exchange with the Vector Annealing service (health check, then the solve
// request, on the interruptible runner) and the version of its health answer.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "clients/vector_annealing/nec_va2_client.hpp"
#include "module/interruptible.hpp"
#include "transport/http_client.hpp"

namespace libzor {
namespace {

// "{status}: {reason}, {type}: {message}" from the service's JSON error object; otherwise the
// status and reason with the raw body on the next line (alone for a blank body).
[[noreturn]] void ThrowErrorBody(int status, const std::string& reason, const std::string& body) {
  try {
    const yyjson::reader::value value(body);
    if (value.is_object()) {
      const auto type = value.at("type");
      const auto message = value.at("message");
      if (type.kind() == yyjson::reader::kind::string && message.kind() == yyjson::reader::kind::string) {
        throw std::runtime_error(
            fmt::format("{}: {}, {}: {}", status, reason, type.get_string(), message.get_string()));
      }
    }
  } catch (const yyjson::read_error&) {
  } catch (const std::out_of_range&) {
  }
  if (IsBlank(body)) throw std::runtime_error(fmt::format("{}: {}", status, reason));
  throw std::runtime_error(fmt::format("{}: {}\n{}", status, reason, body));
}

[[noreturn]] void ThrowUnparsable(const std::string& body) {
  throw std::runtime_error(fmt::format("failed to parse JSON response: {}", body));
}

HttpClient CreateHttpClient(const NECVA2Client& client) {
  const std::string endpoint = client.ResolveEndpoint();
  if (endpoint.empty()) throw std::invalid_argument("API token or url is empty");
  const std::optional<std::string> proxy = client.proxy.Get();
  CheckConnectionTexts(client.token.Get(), endpoint, proxy);
  return HttpClient(endpoint, proxy.value_or(""));
}

}  // namespace

std::string NECVA2Client::ResolveEndpoint() const {
  const std::string key = token.Get();
  std::string address = url.Get();
  if (address.empty() && kRelay.Accepts(key)) return kRelay.Endpoint();
  return address;
}

NECVA2ClientResult NECVA2Client::SolveImpl(const yyjson::mutable_object_base& request) const {
  const yyjson::json_string text = ToJsonString(request, yyjson::kWriteCompact);
  if (const auto path = write_request_data.Get(); path && !path->empty()) WriteJsonToFile(*path, text);

  auto http = std::make_shared<HttpClient>(CreateHttpClient(*this));
  const std::optional<int32_t> num_results = parameters.num_results.Get();
  const auto tb = std::chrono::steady_clock::now();
  // The worker owns its client, body and token: an abandoned request touches nothing of ours.
  std::string body = RunInterruptible([http, text, key = token.Get()] {
    http->GetRequest("/health", RequestSettings{key, {}, false, false});
    return http->PostRequest("/solve", text.view(), "application/json", RequestSettings{key, {}, false, false},
                             ThrowErrorBody);
  });
  http.reset();
  const auto te = std::chrono::steady_clock::now();
  if (const auto path = write_response_data.Get(); path && !path->empty()) WriteStringToFile(*path, body);

  NECVA2ClientResult result;
  try {
    result = yyjson::from_json_streaming(body, "result", &NECVA2ClientResult::result);
  } catch (const std::runtime_error&) {
    ThrowUnparsable(body);
  } catch (const std::logic_error&) {
    // A count too large for a list, say: still this solve's failure, named by the body.
    ThrowUnparsable(body);
  }
  // An answer with more results than the request asked for is a bad answer; a count of 0 or
  // below asks for none in particular.
  if (num_results && *num_results > 0 && result.result.size() > static_cast<std::size_t>(*num_results)) {
    throw std::runtime_error(fmt::format("the answer holds {} results, more than the {} the request asked for",
                                         result.result.size(), *num_results));
  }
  result.response_time = std::chrono::duration<double, std::milli>(te - tb).count();
  return result;
}

std::string NECVA2Client::version() const {
  HttpClient http = CreateHttpClient(*this);
  const std::string body = http.GetRequest("/health", RequestSettings{token.Get(), {}, false, false});
  return yyjson::from_json<std::string>(yyjson::reader::value(body).at("version"));
}

}  // namespace libzor
