// Long requests run on a thread of their own while the calling thread waits in
// 16 ms slices, watching for Ctrl+C. A caller that holds the interpreter lock
// lets it go while it waits, so other Python threads run, and takes it back
// only to deliver the log messages and warnings queued meanwhile; everything
// the worker reads is its own. Cancellation is cooperative:
// on Ctrl+C the worker's token is cancelled, which stops its transfer and
// wakes its sleeps; no thread is ever killed. The worker owns everything it
// uses, so an abandoned request cannot touch the caller's objects.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "module/call_state.hpp"
#include "module/channels.hpp"
#include "module/errors.hpp"

namespace libzor {

/// The cancellation state shared by one runner and its worker.
class CancelToken {
 public:
  bool cancelled() const;
  /// Sets the flag, runs the stop hook (if one is set) and wakes every sleep.
  void cancel();
  /// Sleeps for `duration` unless cancelled first; false when cancelled.
  bool sleep_for(std::chrono::duration<double> duration);
  /// The hook cancel() runs to abort a transfer in progress (HttpClient shuts its socket
  /// down); it must not block. Set and cleared by the thread that owns the transfer;
  /// cancel() runs it under the token's mutex, so the transfer cannot be destroyed while
  /// the hook runs.
  void set_stop_hook(std::function<void()> hook);
  void clear_stop_hook();

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool cancelled_ = false;
  std::function<void()> stop_hook_;
};

/// While one is alive, a Ctrl+C that a runner's SIGINT handler takes (parallel_solve holds
/// one throughout) is also handed to the interpreter, so Python code running on the calling
/// thread raises KeyboardInterrupt as it would under Python's own handler. Create and
/// destroy with the interpreter lock held; windows nest.
class PythonInterruptWindow {
 public:
  PythonInterruptWindow();
  ~PythonInterruptWindow();
  PythonInterruptWindow(const PythonInterruptWindow&) = delete;
  PythonInterruptWindow& operator=(const PythonInterruptWindow&) = delete;
};

/// The token of the runner whose worker is the calling thread; null on any other thread.
CancelToken* CurrentCancelToken();

/// Sleeps for `duration`; on a runner's worker it wakes early when cancelled and returns false.
bool InterruptibleSleep(std::chrono::duration<double> duration);

/// The exit hook's part, run under the interpreter lock while Python still runs: from now on
/// every call ends as if Ctrl+C came and no runner starts; the runners at work are cancelled,
/// and their workers and the tasks of parallel_solve get a short while to leave what they
/// run, so that nothing of theirs meets the module's state or libraries torn down at exit.
void BeginInterpreterExit();

namespace detail {

/// A call watched for Ctrl+C: begins the call on the calling thread (unless it already works
/// for one) and takes a counted installation of the SIGINT handler (sigaction); the last
/// release restores the previous handler exactly. Where SIGINT is ignored when the first
/// guard is taken, nothing is installed and Ctrl+C is not watched.
class SigintGuard {
 public:
  SigintGuard();
  ~SigintGuard();
  SigintGuard(const SigintGuard&) = delete;
  SigintGuard& operator=(const SigintGuard&) = delete;

 private:
  CallBegin call_;  // before the handler: a press it takes is never older than the call
};

/// Releases one installation: the last restores the saved handler.
void ReleaseSigintHandler() noexcept;

/// Called by the SIGINT handler: hands the signal on while a PythonInterruptWindow is open.
/// Async-signal-safe.
void ForwardSigintToPython() noexcept;

/// Whether the calling thread's call must end: Ctrl+C came after the call began (the
/// module's handler took it), or the interpreter exits.
bool InterruptRequested();

/// The SIGINT handler of the guard: counts the press, nothing else.
void OnSigint(int);

struct WorkerEnd;

/// A runner's worker thread. The module keeps it listed until it is joined, so that the
/// exit hook joins the workers whose callers it parked; an abandoned worker lets itself
/// go when it ends.
class Worker {
 public:
  /// Whether it is still to be joined or abandoned.
  bool joinable() const { return end_ != nullptr; }
  /// Waits until the worker's thread has ended.
  void join();
  /// Joins it if it has ended; otherwise it finishes alone.
  void abandon();

 private:
  friend Worker StartWorker(std::shared_ptr<CancelToken> token, std::function<void()> body);
  std::shared_ptr<WorkerEnd> end_;
};

/// Runs `body` on a new thread with `token` as its current token and the caller's call
/// start as its own; SIGINT is blocked on that thread, so the signal always reaches a
/// thread that is not busy with a transfer. Once the interpreter exits no worker starts
/// (KeyboardInterrupt).
Worker StartWorker(std::shared_ptr<CancelToken> token, std::function<void()> body);

/// Counts the calling thread as busy for the module's exit (a task of parallel_solve):
/// the exit hook gives such work a short while to end.
class BusyScope {
 public:
  BusyScope();
  ~BusyScope();
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;
};

/// Waits for `ready` in 16 ms slices with the interpreter lock released (when the caller holds
/// it), taking the lock back to deliver deferred output whenever some is queued. Returns true
/// when ready, false when interrupted (the flag is tested before every slice). The caller's
/// Python objects must not be read by `ready` or by the work it waits for.
bool WaitInterruptible(const std::function<bool(std::chrono::milliseconds)>& ready);

/// The same wait without regard to Ctrl+C, until `ready`; failures to deliver output are
/// dropped (the caller is already leaving with an error of its own).
void WaitUntilReady(const std::function<bool(std::chrono::milliseconds)>& ready) noexcept;

/// After an interrupt (or a failure of the waiting caller): cancels the token, gives the
/// worker a short grace to end, joins it if it did and abandons it otherwise (it owns
/// everything it touches).
void AbandonWorker(CancelToken& token, Worker& worker, const std::function<bool(std::chrono::milliseconds)>& ready);

}  // namespace detail

/// Runs `task` on a worker thread; returns its result or rethrows its exception on the
/// calling thread. Ctrl+C gives KeyboardInterrupt within one slice. The task is moved to
/// the worker and destroyed there; it may be move-only.
template <typename F>
std::invoke_result_t<F> RunInterruptible(F task) {
  using R = std::invoke_result_t<F>;
  detail::SigintGuard guard;
  auto token = std::make_shared<CancelToken>();
  auto promise = std::make_shared<std::promise<R>>();
  std::future<R> future = promise->get_future();
  // std::function needs a copyable target: the task is held through a shared pointer
  // that only the worker holds.
  auto owned = std::make_shared<F>(std::move(task));
  detail::Worker worker = detail::StartWorker(token, [promise, owned = std::move(owned)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        (*owned)();
        promise->set_value();
      } else {
        promise->set_value((*owned)());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
    owned.reset();  // the task ends here, on the worker; a joining caller waits for this
  });
  const std::function<bool(std::chrono::milliseconds)> ready = [&future](std::chrono::milliseconds wait) {
    return future.wait_for(wait) == std::future_status::ready;
  };
  try {
    if (!detail::WaitInterruptible(ready)) {
      detail::AbandonWorker(*token, worker, ready);
      FlushDeferredOutput();
      throw KeyboardInterrupt();
    }
  } catch (...) {
    if (worker.joinable()) detail::AbandonWorker(*token, worker, ready);
    throw;
  }
  worker.join();
  FlushDeferredOutput();
  // A Ctrl+C that the call's handler took as the task ended ends the call too: the handler goes with
  // the call, and the next call begins after the press, so nothing else would ever see it.
  if (detail::InterruptRequested()) throw KeyboardInterrupt();
  return future.get();
}

}  // namespace libzor
