#include "transport/http_client.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "module/channels.hpp"
#include "module/errors.hpp"
#include "module/interruptible.hpp"
#include "transport/json.hpp"

namespace libzor {

// ---------------------------------------------------------------- cancellation

// A duplicate of the descriptor of the attempt's socket. Cancelling shuts the
// socket down through it, which wakes a blocked connect, handshake, read or
// write at once without taking the transport's own mutex (held for a whole
// connect and handshake, so its stop() could keep a Ctrl+C waiting). Holding
// the duplicate also keeps the descriptor number from being reused by
// another socket while a cancel may still act on it.
struct HttpClient::SocketWatch {
  std::mutex mutex;
  int fd = -1;
  bool stopped = false;

  ~SocketWatch() {
    if (fd >= 0) ::close(fd);
  }
  void Adopt(int sock) {
    std::lock_guard lock(mutex);
    if (fd >= 0) ::close(fd);
    fd = ::fcntl(sock, F_DUPFD_CLOEXEC, 0);
    if (stopped && fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  void Stop() {
    std::lock_guard lock(mutex);
    stopped = true;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  void Release() {
    std::lock_guard lock(mutex);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  void Reset() {
    std::lock_guard lock(mutex);
    stopped = false;
  }
};

namespace {

// The stop hook of the calling worker's token for the span of one attempt.
class StopHookScope {
 public:
  StopHookScope(CancelToken* token, std::shared_ptr<HttpClient::SocketWatch> watch)
      : token_(token), watch_(std::move(watch)) {
    watch_->Reset();
    if (token_) token_->set_stop_hook([watch = watch_] { watch->Stop(); });
  }
  ~StopHookScope() {
    if (token_) token_->clear_stop_hook();
    watch_->Release();
  }
  StopHookScope(const StopHookScope&) = delete;
  StopHookScope& operator=(const StopHookScope&) = delete;

 private:
  CancelToken* token_;
  std::shared_ptr<HttpClient::SocketWatch> watch_;
};

bool Cancelled() {
  const CancelToken* token = CurrentCancelToken();
  return token != nullptr && token->cancelled();
}

// A decimal port as std::stoi converts it, with its range error's text.
int PortNumber(std::string_view digits) {
  if (digits.empty()) throw std::invalid_argument("stoi");
  long long value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') throw std::invalid_argument("stoi");
    value = value * 10 + (c - '0');
    if (value > INT_MAX) throw std::out_of_range("stoi argument out of range");
  }
  return static_cast<int>(value);
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool IsFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

constexpr int kMaxRetries = 3;
constexpr const char* kUserAgent = "TarnwellKestrum/1.3.1";

}  // namespace

// ---------------------------------------------------------------- TLS through a proxy

namespace {

constexpr auto kProxyConnection = static_cast<httplib::Error>(14);

// Waits until `fd` is ready for `events` or the time-out passes; false on time-out.
bool WaitFor(int fd, short events, time_t sec, time_t usec) {
  const long long ms = std::min<long long>(static_cast<long long>(sec) * 1000 + usec / 1000, INT_MAX);
  pollfd entry{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, static_cast<int>(ms));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

// A connected TCP socket to host:port, or -1.
int ConnectTcp(const std::string& host, int port, time_t sec, time_t usec, const httplib::SocketOptions& options,
               bool nodelay) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int connected = -1;
  for (addrinfo* at = found; at != nullptr && connected < 0; at = at->ai_next) {
    const int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) continue;
    if (nodelay) {
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    if (options) options(fd);
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    bool ok = ::connect(fd, at->ai_addr, at->ai_addrlen) == 0;
    if (!ok && errno == EINPROGRESS && WaitFor(fd, POLLOUT, sec, usec)) {
      int failure = 0;
      socklen_t length = sizeof failure;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) == 0 && failure == 0;
    }
    if (ok) {
      ::fcntl(fd, F_SETFL, flags);
      connected = fd;
    } else {
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  return connected;
}

std::string Base64(std::string_view text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// The value of header `name` (any case) in an answer head, or empty.
std::string HeadValue(std::string_view head, std::string_view name) {
  std::size_t line = head.find("\r\n");
  while (line != std::string_view::npos && line + 2 < head.size()) {
    const std::size_t start = line + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view text = head.substr(start, end - start);
    const std::size_t colon = text.find(':');
    if (colon != std::string_view::npos && Lower(text.substr(0, colon)) == Lower(name)) {
      std::string_view value = text.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      return std::string(value);
    }
    line = end;
  }
  return {};
}

constexpr std::size_t kMaxTunnelHead = 16 << 10;
constexpr std::size_t kMaxTunnelBody = 64 << 10;

// Bounds of an answer's head. The library matches the status line with a std::regex whose
// executor recurses once per character (some 270 bytes of stack each), so that line stays
// well within a 2 MiB thread stack; a header line gets the library's own limit.
constexpr std::size_t kMaxStatusLine = 1024;
constexpr std::size_t kMaxHeaderLine = 8192;
constexpr std::size_t kMaxHead = 64 << 10;
constexpr std::size_t kReadChunk = 16 << 10;
// A service sends one or two interim answers (100 Continue, 102 Processing, 103 Early Hints)
// before its answer; a longer run ends the request as a head beyond its bound does, never
// waiting for an answer that may not come.
constexpr int kMaxInterimAnswers = 8;

std::string TooManyInterimAnswers(std::string_view whose) {
  return fmt::format("{} exceeds {} interim answers", whose, kMaxInterimAnswers);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The status line of an interim answer (1xx but 101: RFC 9110 section 15.2), which the
// final answer follows on the same connection.
bool IsInterimStatusLine(std::string_view line) {
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || (line[7] != '0' && line[7] != '1') || line[8] != ' ' ||
      line[9] != '1' || !IsDigit(line[10]) || !IsDigit(line[11]))
    return false;
  if (line.size() > 12 && line[12] != ' ' && line[12] != '\r' && line[12] != '\n') return false;
  return line.substr(9, 3) != "101";
}

// The status of a head "HTTP/1.x NNN ...", or -1.
int HeadStatus(std::string_view head) {
  const std::size_t space = head.find(' ');
  if (head.substr(0, 5) != "HTTP/" || space == std::string_view::npos || head.size() < space + 4 ||
      !std::all_of(head.begin() + space + 1, head.begin() + space + 4, IsDigit))
    return -1;
  return (head[space + 1] - '0') * 100 + (head[space + 2] - '0') * 10 + (head[space + 3] - '0');
}

// The stream the library writes a request to and reads its answer from, on the socket (and
// the TLS session) of the attempt. It reads the answer's head itself before the library sees
// any of it: interim answers are dropped, and a status line, header line or head beyond its
// bound ends the attempt with `fault` set, so no unbounded outside text reaches the library's
// parsers. The rest passes through unchanged. What is read ahead past an answer is never
// needed: the connection is closed after every answer (keep-alive is off). A cancel shuts the
// socket down, which ends a wait here as it would in the library's own stream.
class BoundedStream final : public httplib::Stream {
 public:
  struct Timeouts {
    time_t read_sec, read_usec, write_sec, write_usec;
  };

  BoundedStream(int fd, SSL* ssl, Timeouts timeouts, std::string& fault)
      : fd_(fd), ssl_(ssl), timeouts_(timeouts), fault_(fault) {}

  bool is_readable() const override {
    return pos_ < in_.size() || (ssl_ != nullptr && SSL_pending(ssl_) > 0) ||
           WaitFor(fd_, POLLIN, timeouts_.read_sec, timeouts_.read_usec);
  }

  bool is_writable() const override {
    if (!WaitFor(fd_, POLLOUT, timeouts_.write_sec, timeouts_.write_usec)) return false;
    // Still open unless the peer has closed its side.
    if (!WaitFor(fd_, POLLIN, 0, 0)) return true;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  ssize_t read(char* ptr, std::size_t size) override {
    if (!head_read_ && !ReadHead()) return -1;
    if (pos_ < in_.size()) {
      const std::size_t n = std::min(size, in_.size() - pos_);
      std::memcpy(ptr, in_.data() + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    if (end_ <= 0) return end_;
    in_.clear();
    pos_ = 0;
    if (size >= kReadChunk) return Receive(ptr, size);
    const ssize_t n = Fill();
    return n <= 0 ? n : read(ptr, size);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    if (!WaitFor(fd_, POLLOUT, timeouts_.write_sec, timeouts_.write_usec)) return -1;
    if (ssl_ == nullptr) {
      for (;;) {
        const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n;
      }
    }
    const int want = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    for (;;) {
      const int n = SSL_write(ssl_, ptr, want);
      if (n > 0) return n;
      if (!AwaitTls(SSL_get_error(ssl_, n))) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { Address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { Address(::getsockname, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  // Reads up to the end of the final answer's head, dropping interim answers before it. False
  // when the head breaks a bound; the end of the connection or a failed read before the head
  // is complete is left for the library to meet after what came.
  bool ReadHead() {
    if (!fault_.empty()) return false;
    std::size_t head = 0, line = 0, scanned = 0;  // where the current head, line and search start
    bool interim = false;
    int interims = 0;
    for (;;) {
      const bool status_line = line == head;
      const std::size_t limit = status_line ? kMaxStatusLine : kMaxHeaderLine;
      const std::size_t end = in_.find('\n', scanned);
      if (end == std::string::npos) {
        if (in_.size() - line >= limit) return Refuse(status_line ? "status line" : "header line", limit);
        if (in_.size() - head >= kMaxHead) return Refuse("head", kMaxHead);
        if (head > 0) {  // what interim answers left behind goes before reading more
          in_.erase(0, head);
          line -= head;
          head = 0;
        }
        scanned = in_.size();
        const ssize_t n = Fill();
        if (n <= 0) {
          end_ = n;
          head_read_ = true;
          return true;
        }
        continue;
      }
      const std::string_view text(in_.data() + line, end + 1 - line);
      if (text.size() > limit) return Refuse(status_line ? "status line" : "header line", limit);
      if (end + 1 - head > kMaxHead) return Refuse("head", kMaxHead);
      line = scanned = end + 1;
      if (status_line) {
        interim = IsInterimStatusLine(text);
        if (interim && ++interims > kMaxInterimAnswers) {
          fault_ = TooManyInterimAnswers("response");
          return false;
        }
      } else if (text == "\r\n") {
        if (!interim) {
          pos_ = head;
          head_read_ = true;
          return true;
        }
        head = line;
      }
    }
  }

  bool Refuse(std::string_view part, std::size_t limit) {
    fault_ = fmt::format("response {} exceeds {} bytes", part, limit);
    return false;
  }

  // Appends what the connection gives (at most one chunk) to the buffer.
  ssize_t Fill() {
    const std::size_t old = in_.size();
    in_.resize(old + kReadChunk);
    const ssize_t n = Receive(in_.data() + old, kReadChunk);
    in_.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    return n;
  }

  ssize_t Receive(char* out, std::size_t size) {
    if (ssl_ == nullptr) {
      if (!WaitFor(fd_, POLLIN, timeouts_.read_sec, timeouts_.read_usec)) return -1;
      for (;;) {
        const ssize_t n = ::recv(fd_, out, size, 0);
        if (n < 0 && errno == EINTR) continue;
        return n;
      }
    }
    const int want = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    for (;;) {
      if (SSL_pending(ssl_) == 0 && !WaitFor(fd_, POLLIN, timeouts_.read_sec, timeouts_.read_usec)) return -1;
      const int n = SSL_read(ssl_, out, want);
      if (n > 0) return n;
      const int error = SSL_get_error(ssl_, n);
      if (error != SSL_ERROR_WANT_READ && !AwaitTls(error)) return n < 0 ? -1 : 0;
    }
  }

  // Waits for the socket as a TLS call that could not finish asks; false for any other outcome.
  bool AwaitTls(int error) const {
    if (error == SSL_ERROR_WANT_READ) return WaitFor(fd_, POLLIN, timeouts_.read_sec, timeouts_.read_usec);
    if (error == SSL_ERROR_WANT_WRITE) return WaitFor(fd_, POLLOUT, timeouts_.write_sec, timeouts_.write_usec);
    return false;
  }

  void Address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    char host[NI_MAXHOST], service[NI_MAXSERV];
    if (get(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        ::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, service, sizeof service,
                      NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      ip = host;
      port = std::atoi(service);
    }
  }

  int fd_;
  SSL* ssl_;
  Timeouts timeouts_;
  std::string& fault_;
  std::string in_;  ///< bytes read and not yet handed on, from pos_
  std::size_t pos_ = 0;
  bool head_read_ = false;
  ssize_t end_ = 1;  ///< what the head's reading met at the connection's end: 0 or -1; 1 for none
};

}  // namespace

// The transport with the bounded stream in place of its own: every answer of the transport is
// read through it.
template <typename Transport>
class BoundedClient : public Transport {
 public:
  using Transport::Transport;

  std::string head_fault;  ///< why the last answer's head was refused; empty when it was not

 private:
  bool process_socket(const typename Transport::Socket& socket,
                      std::function<bool(httplib::Stream&)> callback) override {
    head_fault.clear();
    BoundedStream stream(socket.sock, socket.ssl,
                         {this->read_timeout_sec_, this->read_timeout_usec_, this->write_timeout_sec_,
                          this->write_timeout_usec_},
                         head_fault);
    return callback(stream);
  }
};

// The transport's own tunnel sends the proxy credentials a second time in
// every request inside the tunnel, so the origin server would read them. This
// client opens the tunnel itself and shows them to the proxy alone; without a
// proxy it connects as the transport does.
class HttpClient::TlsClient final : public BoundedClient<httplib::SSLClient> {
 public:
  TlsClient(const std::string& host, int port) : BoundedClient(host, port) {}

  void SetTunnel(const std::string& proxy_host, int proxy_port, const std::string& user,
                 const std::string& password) {
    tunnel_host_ = proxy_host;
    tunnel_port_ = proxy_port;
    tunnel_authorization_ = user.empty() || password.empty() ? "" : "Basic " + Base64(user + ":" + password);
  }

  int refused_status = -1;  ///< the proxy's status when it refused the tunnel of the last connect
  std::string refused_body;

 private:
  bool create_and_connect_socket(Socket& socket, httplib::Error& error) override {
    refused_status = -1;
    refused_body.clear();
    head_fault.clear();
    if (!is_valid()) return false;
    if (tunnel_port_ < 0) return ClientImpl::create_and_connect_socket(socket, error);
    const int fd = ConnectTcp(tunnel_host_, tunnel_port_, connection_timeout_sec_, connection_timeout_usec_,
                              socket_options_, tcp_nodelay_);
    if (fd < 0) {
      error = httplib::Error::Connection;
      return false;
    }
    if (!OpenTunnel(fd, error)) {
      ::close(fd);
      return false;
    }
    socket.sock = fd;
    return true;
  }

  bool OpenTunnel(int fd, httplib::Error& error) {
    std::string request =
        fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nUser-Agent: {1}\r\n", host_and_port_, kUserAgent);
    if (!tunnel_authorization_.empty()) request += "Proxy-Authorization: " + tunnel_authorization_ + "\r\n";
    request += "\r\n";
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = WaitFor(fd, POLLOUT, write_timeout_sec_, write_timeout_usec_)
                            ? ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL)
                            : -1;
      if (n <= 0) {
        error = httplib::Error::Write;
        return false;
      }
      sent += static_cast<std::size_t>(n);
    }
    // The answer's head a byte at a time: what follows it is the server's part of the handshake.
    // Interim answers before it are dropped.
    std::string head;
    int interims = 0;
    do {
      if (interims++ > kMaxInterimAnswers) {
        head_fault = TooManyInterimAnswers("proxy response");
        error = kProxyConnection;
        return false;
      }
      head.clear();
      while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        char c;
        if (head.size() == kMaxTunnelHead || !WaitFor(fd, POLLIN, read_timeout_sec_, read_timeout_usec_) ||
            ::recv(fd, &c, 1, 0) != 1) {
          error = kProxyConnection;
          return false;
        }
        head.push_back(c);
      }
    } while (IsInterimStatusLine(head));
    const int status = HeadStatus(head);  // "HTTP/1.x NNN reason"
    if (status < 0) {
      error = kProxyConnection;
      return false;
    }
    if (status >= 200 && status <= 299) return true;
    // Refused: its status and (a bounded part of) its body become the attempt's answer.
    const std::string length_text = HeadValue(head, "Content-Length");
    std::size_t length = 0;
    if (!length_text.empty() && length_text.find_first_not_of("0123456789") == std::string::npos)
      length = length_text.size() > 6 ? kMaxTunnelBody : std::min<std::size_t>(std::stoul(length_text), kMaxTunnelBody);
    std::string body(length, '\0');
    std::size_t got = 0;
    while (got < length && WaitFor(fd, POLLIN, read_timeout_sec_, read_timeout_usec_)) {
      const ssize_t n = ::recv(fd, body.data() + got, length - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    body.resize(got);
    refused_status = status;
    refused_body = std::move(body);
    error = kProxyConnection;
    return false;
  }

  std::string tunnel_host_;
  int tunnel_port_ = -1;
  std::string tunnel_authorization_;
};

// ---------------------------------------------------------------- construction

HttpClient::HttpClient(const std::string& base_url, const std::string& base_path, PlaceHolder)
    : base_url_(base_url), base_path_(base_path), watch_(std::make_shared<SocketWatch>()) {
  // base_url is scheme "://" host ":" port, and a host holds no ':'.
  const std::size_t scheme_end = base_url_.find("://");
  const std::size_t port_start = base_url_.rfind(':');
  scheme_ = base_url_.substr(0, scheme_end);
  host_ = base_url_.substr(scheme_end + 3, port_start - scheme_end - 3);
  port_ = PortNumber(std::string_view(base_url_).substr(port_start + 1));
  // Host and port go to the transport as they are: its own URL splitting is a
  // std::regex, which recurses per character.
  if (scheme_ == "https") {
    auto tls = std::make_unique<TlsClient>(host_, port_);
    tls_ = tls.get();
    head_fault_ = &tls->head_fault;
    transport_ = std::move(tls);
  } else {
    auto plain = std::make_unique<BoundedClient<httplib::ClientImpl>>(host_, port_);
    head_fault_ = &plain->head_fault;
    transport_ = std::move(plain);
  }
  transport_->set_tcp_nodelay(true);
  // Captures the watch, not this: the client moves into the worker's task.
  transport_->set_socket_options([watch = watch_](socket_t sock) {
    if (sock == INVALID_SOCKET) return;
    const int on = 1, idle = 60, interval = 60;
    ::setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    watch->Adopt(sock);
  });
}

HttpClient::HttpClient(const ParsedUrl& url)
    : HttpClient(url.scheme + "://" + url.host + ":" + url.port, url.path, PlaceHolder{}) {
  transport_->set_default_headers({{"User-Agent", kUserAgent}});
  if (!url.user.empty() && !url.password.empty()) transport_->set_basic_auth(url.user, url.password);
}

HttpClient::HttpClient(const std::string& url, const std::string& proxy) : HttpClient(ParseUrl(url)) {
  if (!proxy.empty()) {
    const ParsedUrl parsed = ParseUrl(proxy);
    const int proxy_port = PortNumber(parsed.port);
    proxy_url_ = parsed.scheme + "://" + parsed.host + ":" + parsed.port;
    if (tls_ != nullptr) {
      tls_->SetTunnel(parsed.host, proxy_port, parsed.user, parsed.password);
    } else {
      transport_->set_proxy(parsed.host, proxy_port);
      if (!parsed.user.empty() && !parsed.password.empty())
        transport_->set_proxy_basic_auth(parsed.user, parsed.password);
    }
  }
  transport_->enable_server_certificate_verification(true);
  transport_->set_connection_timeout(1, 0);
  transport_->set_read_timeout(86400, 0);
  transport_->set_write_timeout(3600, 0);
  // Redirects are followed by Attempt, to the same origin only.
  transport_->set_follow_location(false);
}

HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

// ---------------------------------------------------------------- requests

struct HttpClient::Request {
  std::string method;
  std::string path;  ///< base path joined
  std::string_view body;
  std::string content_type;
  bool has_body = false;
};

struct HttpClient::Outcome {
  int status = -1;  ///< -1: no response
  httplib::Error error = httplib::Error::Success;
  std::string body;
  std::string fault;  ///< a broken answer that no retry mends; the request fails with it at once
  bool usable() const { return status >= 0 && error == httplib::Error::Success; }
};

void HttpClient::BuiltinErrorResponse(int status, const std::string& reason, const std::string& body) {
  throw std::runtime_error(fmt::format("{}: {}, {}", status, reason, ReplaceInvalidUtf8(body)));
}

std::string HttpClient::GetRequest(const std::string& path, const RequestSettings& settings,
                                   const ErrorResponseHandler& on_error_response) {
  return Send(Request{"GET", base_path_ + path, {}, {}, false}, settings, on_error_response);
}

std::string HttpClient::PostRequest(const std::string& path, std::string_view body, const std::string& content_type,
                                    const RequestSettings& settings, const ErrorResponseHandler& on_error_response) {
  return Send(Request{"POST", base_path_ + path, body, content_type, true}, settings, on_error_response);
}

std::string HttpClient::DeleteRequest(const std::string& path, const RequestSettings& settings,
                                      const ErrorResponseHandler& on_error_response) {
  return Send(Request{"DELETE", base_path_ + path, {}, {}, false}, settings, on_error_response);
}

std::string HttpClient::Send(const Request& request, const RequestSettings& settings,
                             const ErrorResponseHandler& on_error) {
  CheckHeaderValue("token", settings.token);
  for (const auto& [name, value] : settings.headers) CheckHeaderValue(name, value);
  CheckHeaderValue("host", host_);
  if (!settings.token.empty()) transport_->set_bearer_token_auth(settings.token);
  transport_->set_decompress(settings.accept_gzip);
  const bool compressed = request.has_body && settings.compress;
  std::string packed;
  std::string_view body = request.body;
  if (compressed) {
    packed = GzipCompress(body);
    body = packed;
  }
  HeaderList headers = settings.headers;
  if (settings.accept_gzip) headers.emplace_back("Accept-Encoding", "gzip");
  if (!settings.on_rate_limit) {
    return RequestWithRetries([&] { return Attempt(request, body, compressed, headers); }, on_error);
  }
  return RequestWithRetries(
      [&] {
        Outcome outcome = Attempt(request, body, compressed, headers);
        if (outcome.usable() && outcome.status == 429 && !Cancelled())
          settings.on_rate_limit(429, HttpStatusText(429), outcome.body);
        return outcome;
      },
      on_error);
}

void HttpClient::OnErrorNoResponse(httplib::Error error) {
  switch (error) {
    case httplib::Error::ExceedRedirectCount:
    case httplib::Error::SSLLoadingCerts:
    case httplib::Error::SSLServerVerification:
    case httplib::Error::UnsupportedMultipartBoundaryChars:
    case httplib::Error::Compression: throw std::runtime_error(TransportErrorText(static_cast<int>(error)));
    default: break;
  }
}

std::string HttpClient::RequestWithRetries(const std::function<Outcome()>& attempt,
                                           const ErrorResponseHandler& on_error) {
  for (int i = 0;; ++i) {
    if (Cancelled()) throw KeyboardInterrupt();
    int wait_seconds = 1;
    {
      Outcome outcome = attempt();
      // An abandoned request ends here, without warnings or waits.
      if (Cancelled()) throw KeyboardInterrupt();
      if (!outcome.fault.empty()) throw std::runtime_error(outcome.fault);
      if (outcome.usable()) {
        const int status = outcome.status;
        if (status >= 200 && status <= 299) return std::move(outcome.body);
        if (status != 429) {
          on_error(status, HttpStatusText(status), outcome.body);
          BuiltinErrorResponse(status, HttpStatusText(status), outcome.body);  // a handler that did not throw
        }
        if (i == kMaxRetries)
          throw std::runtime_error(fmt::format("maximum retries exceeded: {}: {}", status, HttpStatusText(status)));
        wait_seconds = 10 * (i + 1) + RateLimitOffsetSeconds();
        LoggingOutput::Log(LogLevel::Warning, fmt::format("{}: retrying after sleep for {} seconds ({}/{})",
                                                          HttpStatusText(429), wait_seconds, i + 1, kMaxRetries));
      } else {
        // Failures another attempt cannot mend end the request at once.
        OnErrorNoResponse(outcome.error);
        const std::string text = TransportErrorText(static_cast<int>(outcome.error), outcome.status >= 0);
        if (i == kMaxRetries) {
          std::string message = fmt::format("maximum retries exceeded: {}", text);
          if (outcome.error == httplib::Error::Connection || outcome.error == httplib::Error::ConnectionTimeout) {
            // The service was never reached: where the request tried to go goes with the error.
            const std::string through = proxy_url_.empty() ? "" : " through the proxy " + proxy_url_;
            throw UnreachableError(std::move(message), "url: " + base_url_ + through);
          }
          throw std::runtime_error(message);
        }
        LoggingOutput::Log(LogLevel::Warning,
                           fmt::format("{}, retrying after sleep 1 second ({}/{})", text, i + 1, kMaxRetries));
      }
    }  // the attempt's answer is released before the wait
    if (!InterruptibleSleep(std::chrono::seconds(wait_seconds))) throw KeyboardInterrupt();
  }
}

HttpClient::Outcome HttpClient::Attempt(const Request& request, std::string_view body, bool compressed,
                                        const HeaderList& headers) {
  StopHookScope scope(CurrentCancelToken(), watch_);
  std::string method = request.method;
  std::string path = request.path;
  bool with_body = request.has_body;
  const std::size_t limit = max_response_bytes_;

  for (int redirects = 0;; ++redirects) {
    Outcome outcome;
    if (Cancelled()) {
      outcome.error = httplib::Error::Canceled;
      return outcome;
    }
    httplib::Request req;
    req.method = method;
    req.path = path;
    for (const auto& [name, value] : headers) req.headers.emplace(name, value);
    if (with_body) {
      req.headers.emplace("Content-Type", request.content_type);
      if (compressed) req.headers.emplace("Content-Encoding", "gzip");
      // Sent straight from the caller's buffer, in one piece.
      req.content_length_ = body.size();
      req.content_provider_ = [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        sink.write(body.data() + offset, length);
        return true;
      };
    }
    std::string received;
    bool too_large = false;
    req.response_handler = [&](const httplib::Response& response) {
      if (response.has_header("Content-Length") &&
          response.get_header_value<uint64_t>("Content-Length") > static_cast<uint64_t>(limit)) {
        too_large = true;
        return false;
      }
      return true;
    };
    req.content_receiver = [&](const char* data, std::size_t size, uint64_t, uint64_t) {
      if (size > limit - received.size()) {
        too_large = true;
        return false;
      }
      received.append(data, size);
      return true;
    };

    httplib::Response response;
    httplib::Error error = httplib::Error::Success;
    const bool sent = transport_->send(req, response, error);
    watch_->Release();
    if (too_large) {
      outcome.fault = fmt::format("response body exceeds {} bytes", limit);
      return outcome;
    }
    if (!head_fault_->empty()) {
      outcome.fault = *head_fault_;
      return outcome;
    }
    if (!sent && tls_ != nullptr && tls_->refused_status >= 0) {
      // The proxy's refusal of the tunnel is the answer, as it is for plain http through it.
      outcome.status = tls_->refused_status;
      outcome.body = std::move(tls_->refused_body);
      return outcome;
    }
    if (!sent) {
      outcome.error = error == httplib::Error::Success ? httplib::Error::Unknown : error;
      return outcome;
    }
    if (IsFollowedRedirect(response.status) && response.has_header("Location")) {
      if (redirects == kMaxRedirects) {
        outcome.error = httplib::Error::ExceedRedirectCount;
        return outcome;
      }
      path = RedirectPath(response.get_header_value("Location"), path);
      if (response.status == 303 && method != "GET" && method != "HEAD") {
        method = "GET";
        with_body = false;
      }
      continue;
    }
    outcome.status = response.status;
    outcome.body = std::move(received);
    return outcome;
  }
}

std::string HttpClient::RedirectPath(const std::string& location, const std::string& current_path) const {
  std::string_view target(location);
  target = target.substr(0, target.find('#'));
  const auto refuse = [&location]() -> std::string {
    throw std::runtime_error(fmt::format("redirect to {} refused: only the same scheme, host and port are followed",
                                         ReplaceInvalidUtf8(location)));
  };

  // An absolute reference starts with a scheme (a letter, then letters, digits, '+', '-', '.') and ':'.
  std::string scheme = scheme_;
  bool has_authority = false;
  std::size_t i = 0;
  if (!target.empty() && std::isalpha(static_cast<unsigned char>(target[0]))) {
    while (i < target.size() &&
           (std::isalnum(static_cast<unsigned char>(target[i])) || target[i] == '+' || target[i] == '-' ||
            target[i] == '.'))
      ++i;
  }
  if (i > 0 && i < target.size() && target[i] == ':') {
    if (target.substr(i, 3) != "://") return refuse();
    scheme = Lower(target.substr(0, i));
    target.remove_prefix(i + 3);
    has_authority = true;
  } else if (target.substr(0, 2) == "//") {
    target.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    std::string_view authority = target.substr(0, target.find_first_of("/?"));
    std::string_view rest = target.substr(authority.size());
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    long port = scheme == "https" ? 443 : 80;
    if (const std::size_t colon = authority.rfind(':');
        colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
      host = authority.substr(0, colon);
      const std::string_view digits = authority.substr(colon + 1);
      if (!digits.empty()) {
        if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos) return refuse();
        port = std::stol(std::string(digits));
      }
    }
    if (scheme != scheme_ || Lower(host) != Lower(host_) || port != port_) return refuse();
    if (rest.empty() || rest.front() == '?') return "/" + std::string(rest);
    return std::string(rest);
  }

  if (target.empty()) return current_path;
  if (target.front() == '/') return std::string(target);
  const std::string_view current = std::string_view(current_path).substr(0, current_path.find('?'));
  if (target.front() == '?') return std::string(current) + std::string(target);
  return std::string(current.substr(0, current.rfind('/') + 1)) + std::string(target);
}

// ---------------------------------------------------------------- texts

std::string TransportErrorText(int error, bool has_response) {
  switch (error) {
    case 0: return has_response ? "" : "Unknown error";
    case 1: return "Unknown error";
    case 2: return "Connection failed";
    case 3: return "Socket bind error";
    case 4: return "Response error";
    case 5: return "Request error";
    case 6: return "Redirect count exceeded";
    case 7: return "Request canceled";
    case 8: return "SSL connection failed";
    case 9: return "SSL certificate error";
    case 10: return "SSL certificate verification failed";
    case 11: return "Unsupported multipart/form-data";
    case 12: return "Compression error";
    case 13: return "Connection timeout";
    case 14: return "Proxy connection failed";
    default: return "Unknown error";
  }
}

std::string HttpStatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Time-out";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

bool IsBlank(std::string_view text) {
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r') return false;
  }
  return true;
}

std::string ErrorBodyMessage(int status, const std::string& reason, const std::string& body) {
  try {
    const yyjson::reader::value root(body);
    if (root.is_object()) {
      const yyjson::reader::value error = root.at("error");
      if (error.kind() == yyjson::reader::kind::string)
        return fmt::format("{}: {}, {}", status, reason, error.get_string());
    }
  } catch (const std::exception&) {
    // not the JSON the service documents: the raw body below
  }
  if (IsBlank(body)) return fmt::format("{}: {}", status, reason);
  return fmt::format("{}: {}\n{}", status, reason, ReplaceInvalidUtf8(body));
}

void CheckHeaderValue(std::string_view name, std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos)
    throw std::invalid_argument(fmt::format("{} must not contain a line break (CR or LF)", name));
}

void CheckNoNul(std::string_view name, std::string_view value) {
  if (value.find('\0') != std::string_view::npos) {
    throw std::invalid_argument(fmt::format("{} must not contain a NUL character", name));
  }
}

void CheckConnectionTexts(std::string_view token, std::string_view url, const std::optional<std::string>& proxy) {
  CheckHeaderValue("token", token);
  CheckNoNul("token", token);
  CheckNoNul("url", url);
  if (proxy) CheckNoNul("proxy", *proxy);
}

int RateLimitOffsetSeconds() {
  const auto id = static_cast<uint32_t>(::syscall(SYS_gettid));
  uint64_t hash = 14695981039346656037ull;
  for (int byte = 0; byte < 4; ++byte) {
    hash ^= (id >> (8 * byte)) & 0xffu;
    hash *= 1099511628211ull;
  }
  return static_cast<int>(hash % 8);
}

}  // namespace libzor
