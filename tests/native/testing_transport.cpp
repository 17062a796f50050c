// Test hooks of the service transport: URL splitting, HttpClient requests with
// the retry loop, gzip, the texts, and the interruptible runner with its
// SIGINT guard.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "module/channels.hpp"
#include "module/errors.hpp"
#include "module/interruptible.hpp"
#include "testing_parts.hpp"
#include "transport/http_client.hpp"

namespace nb = nanobind;
using namespace libzor;

namespace {

nb::bytes Bytes(const std::string& text) { return nb::bytes(text.data(), text.size()); }

std::string Text(const nb::bytes& data) { return std::string(data.c_str(), data.size()); }

HttpClient MakeClient(const std::string& url, const std::string& proxy, std::optional<std::size_t> max_bytes) {
  HttpClient client(url, proxy);
  if (max_bytes) client.set_max_response_bytes(*max_bytes);
  return client;
}

ErrorResponseHandler Handler(const std::string& name) {
  if (name == "builtin") return HttpClient::BuiltinErrorResponse;
  if (name == "hosted")
    return [](int status, const std::string& reason, const std::string& body) {
      throw std::runtime_error(ErrorBodyMessage(status, reason, body));
    };
  throw std::invalid_argument("unknown handler " + name);
}

// The SIGINT disposition in force: (handler address, flags, blocked signals). Only the flags
// that change how a handler runs: the C library adds its own (SA_RESTORER) to any it installs.
std::tuple<uintptr_t, int, std::vector<int>> CurrentSigint() {
  struct sigaction current {};
  ::sigaction(SIGINT, nullptr, &current);
  std::vector<int> blocked;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&current.sa_mask, signal) == 1) blocked.push_back(signal);
  }
  constexpr int kFlags = SA_SIGINFO | SA_ONSTACK | SA_RESTART | SA_NODEFER | SA_RESETHAND;
  return {reinterpret_cast<uintptr_t>(current.sa_handler), current.sa_flags & kFlags, blocked};
}

std::string Outcome(const std::function<std::string()>& run) {
  try {
    return "ok:" + run();
  } catch (const KeyboardInterrupt&) {
    return "KeyboardInterrupt";
  } catch (const std::exception& error) {
    return std::string("error:") + error.what();
  }
}

}  // namespace

void BindTestingTransport(nb::module_& m) {
  m.def("parse_url", [](const std::string& url) {
    const ParsedUrl p = ParseUrl(url);
    return std::make_tuple(p.scheme, p.host, p.port, p.path, p.user, p.password);
  });
  m.def("replace_invalid_utf8", [](const nb::bytes& data) { return Bytes(ReplaceInvalidUtf8(Text(data))); });
  m.def("http_client_base", [](const std::string& url, const std::string& proxy) {
    const HttpClient client(url, proxy);
    return std::make_pair(client.base_url(), client.base_path());
  });

  m.def(
      "http_get",
      [](const std::string& url, const std::string& proxy, const std::string& path, const std::string& token,
         bool accept_gzip, std::optional<std::size_t> max_bytes, const HeaderList& headers) {
        HttpClient client = MakeClient(url, proxy, max_bytes);
        return Bytes(client.GetRequest(path, RequestSettings{token, headers, false, accept_gzip}));
      },
      nb::arg("url"), nb::arg("proxy") = "", nb::arg("path") = "", nb::arg("token") = "",
      nb::arg("accept_gzip") = false, nb::arg("max_bytes") = nb::none(), nb::arg("headers") = HeaderList{});
  m.def(
      "http_post",
      [](const std::string& url, const std::string& proxy, const std::string& path, const nb::bytes& body,
         const std::string& content_type, const std::string& token, bool compress, bool accept_gzip,
         const std::string& handler, std::optional<std::size_t> max_bytes) {
        HttpClient client = MakeClient(url, proxy, max_bytes);
        return Bytes(client.PostRequest(path, Text(body), content_type,
                                        RequestSettings{token, {}, compress, accept_gzip}, Handler(handler)));
      },
      nb::arg("url"), nb::arg("proxy") = "", nb::arg("path") = "", nb::arg("body") = nb::bytes("", 0),
      nb::arg("content_type") = "application/json", nb::arg("token") = "", nb::arg("compress") = false,
      nb::arg("accept_gzip") = false, nb::arg("handler") = "hosted", nb::arg("max_bytes") = nb::none());
  // Several requests of one client, each (method, path, token); the bodies.
  m.def("http_session", [](const std::string& url, const std::string& proxy,
                           const std::vector<std::tuple<std::string, std::string, std::string>>& steps) {
    HttpClient client(url, proxy);
    std::vector<nb::bytes> bodies;
    for (const auto& [method, path, token] : steps) {
      const RequestSettings settings{token, {}, false, false};
      if (method == "GET") {
        bodies.push_back(Bytes(client.GetRequest(path, settings)));
      } else if (method == "POST") {
        bodies.push_back(Bytes(client.PostRequest(path, "{}", "application/json", settings, Handler("hosted"))));
      } else if (method == "DELETE") {
        bodies.push_back(Bytes(client.DeleteRequest(path, settings)));
      } else {
        throw std::invalid_argument("unknown method " + method);
      }
    }
    return bodies;
  });

  // The GET on a runner's worker; the client is moved into the task.
  m.def(
      "interruptible_get",
      [](const std::string& url, const std::string& path, const std::string& token) {
        HttpClient client(url, "");
        return Bytes(RunInterruptible([client = std::move(client), path, token]() mutable {
          return client.GetRequest(path, RequestSettings{token, {}, false, false});
        }));
      },
      nb::arg("url"), nb::arg("path"), nb::arg("token") = "");
  // `count` runners at once on threads without the interpreter lock, each running that
  // GET; what each ended with ("ok:<body>", "KeyboardInterrupt", "error:<text>").
  m.def("interruptible_get_concurrent", [](const std::string& url, const std::string& path, int count) {
    std::vector<std::string> outcomes(static_cast<std::size_t>(count));
    {
      nb::gil_scoped_release release;
      std::vector<std::thread> threads;
      for (int k = 0; k < count; ++k) {
        threads.emplace_back([&outcomes, k, url, path] {
          outcomes[static_cast<std::size_t>(k)] = Outcome([&] {
            HttpClient client(url, "");
            return RunInterruptible([client = std::move(client), path]() mutable {
              return client.GetRequest(path, RequestSettings{});
            });
          });
        });
      }
      for (auto& thread : threads) thread.join();
    }
    return outcomes;
  });

  m.def("runner_value", [](int64_t value) { return RunInterruptible([value] { return value; }); });
  m.def("runner_void", [] { RunInterruptible([] {}); });
  // A Ctrl+C that lands on the waiting caller as the task ends: the task signals the caller's thread
  // and returns at once, so the caller sees the task done in the same wait that the handler ran in.
  m.def("runner_interrupted_as_it_ends", [](int64_t value) {
    const pthread_t caller = pthread_self();
    return RunInterruptible([caller, value] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the caller is waiting by now
      pthread_kill(caller, SIGINT);
      return value;
    });
  });
  m.def("runner_throw", [](const std::string& kind, const std::string& message) {
    return RunInterruptible([kind, message]() -> int {
      if (kind == "runtime") throw std::runtime_error(message);
      if (kind == "invalid") throw std::invalid_argument(message);
      if (kind == "range") throw std::out_of_range(message);
      throw std::logic_error(message);
    });
  });
  // Logs and warns from the worker, then sleeps (waking on cancel); whether it slept in full.
  m.def(
      "runner_sleep",
      [](double seconds, const std::vector<std::string>& logs, const std::vector<std::string>& warnings) {
        return RunInterruptible([seconds, logs, warnings] {
          for (const auto& message : logs) LoggingOutput::Log(LogLevel::Warning, message);
          for (const auto& message : warnings) Warn(message);
          return InterruptibleSleep(std::chrono::duration<double>(seconds));
        });
      },
      nb::arg("seconds"), nb::arg("logs") = std::vector<std::string>{},
      nb::arg("warnings") = std::vector<std::string>{});
  // Whether the worker's log message was still queued when the runner returned.
  m.def("runner_log_backlog", [](const std::string& message) {
    RunInterruptible([message] { LoggingOutput::Log(LogLevel::Warning, message); });
    return LoggingOutput::Channel().BacklogSize();
  });
  // The SIGINT handler seen from inside a run, and the worker's signal mask.
  m.def("runner_sigint_state", [] {
    return RunInterruptible([] {
      sigset_t mask;
      pthread_sigmask(SIG_SETMASK, nullptr, &mask);
      return std::make_pair(std::get<0>(CurrentSigint()), sigismember(&mask, SIGINT) == 1);
    });
  });
  // A runner on a thread of its own, outside Python (as parallel_solve's task threads run
  // them): it sleeps up to `seconds`, then logs and prints how its sleep ended. At the
  // interpreter's exit the line shows that the exit cancelled the runner and waited for it.
  m.def("runner_on_native_thread", [](double seconds) {
    std::thread([seconds] {
      try {
        RunInterruptible([seconds] {
          const bool full = InterruptibleSleep(std::chrono::duration<double>(seconds));
          LoggingOutput::Log(LogLevel::Warning, "runner woke");
          std::printf("runner slept in full: %d\n", full ? 1 : 0);
          std::fflush(stdout);
        });
      } catch (const std::exception&) {
      }
    }).detach();
  });
  // A call that takes `seconds` to end whatever comes (as parallel_solve waits for its tasks
  // after Ctrl+C), watched for Ctrl+C; whether Ctrl+C reached it.
  m.def("guarded_hold", [](double seconds) {
    const detail::SigintGuard guard;
    {
      const ReleasedInterpreterLock released;
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    return detail::InterruptRequested();
  });
  m.def("sigint_handler", [] { return CurrentSigint(); });
  m.def("on_sigint_address", [] { return reinterpret_cast<uintptr_t>(&detail::OnSigint); });
  m.def("interrupt_requested", [] { return detail::InterruptRequested(); });
  m.def("cancel_token_sleep", [](double sleep_seconds, double cancel_after) {
    // A sleep on a token cancelled from another thread: the seconds it lasted.
    CancelToken token;
    const auto start = std::chrono::steady_clock::now();
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::duration<double>(cancel_after));
      token.cancel();
    });
    const bool full = token.sleep_for(std::chrono::duration<double>(sleep_seconds));
    canceller.join();
    return std::make_pair(full, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  });

  m.def("gzip", [](const nb::bytes& data, int level) { return Bytes(GzipCompress(Text(data), level)); },
        nb::arg("data"), nb::arg("level") = -1);
  m.def("rate_limit_offset", [] { return RateLimitOffsetSeconds(); });
  m.def("transport_error_text", &TransportErrorText, nb::arg("error"), nb::arg("has_response") = false);
  m.def("http_status_text", &HttpStatusText);
  m.def("error_body_message", &ErrorBodyMessage);
  m.def("is_blank", [](const std::string& text) { return IsBlank(text); });
}
