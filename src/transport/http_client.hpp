// One HTTP(S) service endpoint: a base URL, a base path and a transport client
// with the module's fixed connection settings, plus the request operations
// with the one retry loop every client of the module shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "module/utf8.hpp"

namespace httplib {
class ClientImpl;
enum class Error;
}

namespace libzor {

/// The parts of a URL; port as text, always filled ("443" for https, else "80" when absent).
struct ParsedUrl {
  std::string scheme;
  std::string host;
  std::string port;
  std::string path;  ///< without a trailing slash; empty for none or "/"
  std::string user;
  std::string password;
};

/// Splits and checks a URL ([scheme://][user:password@]host[:port][/path][/]); anything else,
/// and a scheme other than http or https, throws std::invalid_argument "Invalid URL: " + url
/// (its password masked).
/// Linear in the length of the URL.
ParsedUrl ParseUrl(const std::string& url);

/// Header name and value pairs added to one request.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// Builds the exception of an answer that is neither 2xx nor 429; must throw.
using ErrorResponseHandler = std::function<void(int status, const std::string& reason, const std::string& body)>;

/// Settings of one request.
struct RequestSettings {
  std::string token;         ///< bearer token; empty keeps the transport's earlier one
  HeaderList headers;        ///< extra headers (an API key header, "Accept")
  bool compress = false;     ///< send the body gzip-compressed
  bool accept_gzip = false;  ///< ask for, and decode, a gzip-coded answer
  /// Consulted with a 429 answer before it is waited out; it may throw to end the request
  /// instead (a service whose 429 body tells a refusal that no wait mends).
  ErrorResponseHandler on_rate_limit{};
};

/// The largest response body read by default; a longer one (or a stated Content-Length above
/// it) fails the attempt instead of growing without bound.
inline constexpr std::size_t kDefaultMaxResponseBytes = std::size_t{1} << 30;

/// Redirects followed within one attempt before it fails with "Redirect count exceeded".
inline constexpr int kMaxRedirects = 20;

/// Answers are read through a stream of the module's own: interim answers (1xx but 101) are
/// skipped, and a status line, header line or head beyond its bound fails the request at once,
/// before the transport library's parsers see it.
class HttpClient {
 public:
  /// Tag of the constructor that takes an already composed base URL and base path.
  struct PlaceHolder {};

  /// Parses `url` (and `proxy` when not empty) and configures the transport: TLS by scheme with
  /// certificate and host-name verification against the system store, TCP_NODELAY, keep-alive
  /// probes, time-outs 1 s / 86400 s / 3600 s, User-Agent "TarnwellKestrum/1.3.1", basic
  /// credentials from the URL, the proxy with its credentials.
  HttpClient(const std::string& url, const std::string& proxy);
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  const std::string& base_url() const { return base_url_; }
  const std::string& base_path() const { return base_path_; }
  void set_max_response_bytes(std::size_t limit) { max_response_bytes_ = limit; }

  /// GET base_path + path with the retry loop; the body of a 2xx answer.
  std::string GetRequest(const std::string& path, const RequestSettings& settings,
                         const ErrorResponseHandler& on_error_response = BuiltinErrorResponse);
  /// POST base_path + path with the body and content type, with the retry loop.
  std::string PostRequest(const std::string& path, std::string_view body, const std::string& content_type,
                          const RequestSettings& settings, const ErrorResponseHandler& on_error_response);
  /// DELETE base_path + path with the retry loop.
  std::string DeleteRequest(const std::string& path, const RequestSettings& settings,
                            const ErrorResponseHandler& on_error_response = BuiltinErrorResponse);

  /// std::runtime_error "{}: {}, {}" with status, reason and the body (invalid UTF-8 replaced).
  static void BuiltinErrorResponse(int status, const std::string& reason, const std::string& body);

  struct SocketWatch;  // the open socket of the current attempt, for cancellation

 private:
  struct Request;
  struct Outcome;
  class TlsClient;  // the TLS transport, with its own tunnel through a proxy

  HttpClient(const std::string& base_url, const std::string& base_path, PlaceHolder);
  explicit HttpClient(const ParsedUrl& url);

  std::string Send(const Request& request, const RequestSettings& settings, const ErrorResponseHandler& on_error);
  /// Up to 4 attempts: retries after 429 answers and transport failures, with their waits.
  std::string RequestWithRetries(const std::function<Outcome()>& attempt, const ErrorResponseHandler& on_error);
  /// Throws at once for the transport failures a retry cannot mend.
  static void OnErrorNoResponse(httplib::Error error);
  /// One attempt: the request and the same-origin redirects it leads to.
  Outcome Attempt(const Request& request, std::string_view body, bool compressed, const HeaderList& headers);
  /// The path of a same-origin redirect target; throws for any other origin.
  std::string RedirectPath(const std::string& location, const std::string& current_path) const;

  std::string base_url_;
  std::string base_path_;
  std::string scheme_, host_;
  int port_ = 0;
  std::size_t max_response_bytes_ = kDefaultMaxResponseBytes;
  std::shared_ptr<SocketWatch> watch_;
  std::string proxy_url_;  ///< scheme, host and port of the proxy; empty for none
  std::unique_ptr<httplib::ClientImpl> transport_;
  TlsClient* tls_ = nullptr;                    ///< transport_ itself when the scheme is https
  const std::string* head_fault_ = nullptr;     ///< the transport's reason for refusing an answer's head
};

/// The module's text of a transport failure kind (httplib::Error as int); "Unknown error"
/// for unknown kinds and for success without a response.
std::string TransportErrorText(int error, bool has_response = false);
/// `text` percent-encoded as one path segment: every byte outside the unreserved set
/// (RFC 3986: letters, digits, '-', '.', '_', '~') becomes %XX, so '/', '?', '#' and '%'
/// cannot change the path a request goes to.
std::string PercentEncodePathSegment(std::string_view text);
/// The reason phrase of a status; empty for unknown ones.
std::string HttpStatusText(int status);
/// Throws std::invalid_argument "{name} must not contain a line break (CR or LF)" when `value`
/// holds one: it would end the header early and start another.
void CheckHeaderValue(std::string_view name, std::string_view value);
/// Throws std::invalid_argument "{name} must not contain a NUL character" when `value` holds
/// one: what reads it as a C string would cut it there.
void CheckNoNul(std::string_view name, std::string_view value);

/// Refuses (std::invalid_argument) a client's texts that would be sent other than they read:
/// a token whose line break would end its header early, and a token, url or proxy that the
/// header, host name or request line would cut at a NUL. Called before anything is sent.
void CheckConnectionTexts(std::string_view token, std::string_view url, const std::optional<std::string>& proxy);
/// Empty or only white space ("C" locale isspace).
bool IsBlank(std::string_view text);
/// The hosted service's error text: "{}: {}, {}" with the string member "error" of a JSON object
/// body; otherwise "{}: {}" for a blank body and "{}: {}\n{}" with the whole body (invalid
/// UTF-8 replaced).
std::string ErrorBodyMessage(int status, const std::string& reason, const std::string& body);
/// gzip (RFC 1952) of `data` at zlib's default level.
std::string GzipCompress(std::string_view data, int level = -1);
/// zlib format (RFC 1950) of `data`, as HDF5's deflate filter stores a chunk.
std::string ZlibCompress(std::string_view data, int level);
/// The calling thread's part of the wait after a 429 answer: 0 to 7 seconds, the same for
/// every retry of one thread (FNV-1a of its operating-system thread id).
int RateLimitOffsetSeconds();

}  // namespace libzor
