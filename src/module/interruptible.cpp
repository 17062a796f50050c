#include "module/interruptible.hpp"

#include <Python.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>

namespace libzor {
namespace {

thread_local CancelToken* current_token = nullptr;

std::atomic<int> open_windows{0};
// Whether a Ctrl+C was handed to the interpreter since the windows opened.
std::atomic<bool> forwarded{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "read by the SIGINT handler");

// Written by the signal handler, read by every waiting runner.
std::atomic<bool> interrupt_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the SIGINT flag must be lock-free");

struct GuardState {
  std::mutex mutex;
  int count = 0;
  bool installed = false;
  struct sigaction saved {};
};

// Never destroyed: a runner may still release it during interpreter exit.
GuardState& Guard() {
  static GuardState* state = new GuardState;
  return *state;
}

constexpr std::chrono::milliseconds kSlice{16};

// Lets go of the interpreter lock for its lifetime when the calling thread holds it
// (a Python thread); on any other thread it does nothing.
class ReleasedInterpreterLock {
 public:
  ReleasedInterpreterLock() {
    if (Py_IsInitialized() && PyGILState_Check()) state_ = PyEval_SaveThread();
  }
  ~ReleasedInterpreterLock() {
    if (state_ != nullptr) PyEval_RestoreThread(state_);
  }
  ReleasedInterpreterLock(const ReleasedInterpreterLock&) = delete;
  ReleasedInterpreterLock& operator=(const ReleasedInterpreterLock&) = delete;

 private:
  PyThreadState* state_ = nullptr;
};

enum class WaitEnd { Ready, Interrupted, OutputQueued };

// Slices without the interpreter lock until the work is done, Ctrl+C came (when watched)
// or a message waits for delivery, which needs the lock.
WaitEnd WaitReleased(const std::function<bool(std::chrono::milliseconds)>& ready, bool watch_interrupt) {
  ReleasedInterpreterLock released;
  for (;;) {
    if (watch_interrupt && detail::InterruptRequested()) return WaitEnd::Interrupted;
    if (ready(kSlice)) return WaitEnd::Ready;
    if (DeferredOutputPending()) return WaitEnd::OutputQueued;
  }
}
// How long a cancelled worker may take to end before it is left to finish alone.
constexpr std::chrono::milliseconds kGrace{250};

}  // namespace

// ---------------------------------------------------------------- CancelToken

bool CancelToken::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void CancelToken::cancel() {
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    if (stop_hook_) stop_hook_();
  }
  wake_.notify_all();
}

bool CancelToken::sleep_for(std::chrono::duration<double> duration) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, duration, [this] { return cancelled_; });
}

void CancelToken::set_stop_hook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  stop_hook_ = std::move(hook);
}

void CancelToken::clear_stop_hook() {
  std::function<void()> old;
  {
    std::lock_guard lock(mutex_);
    old.swap(stop_hook_);
  }
}

PythonInterruptWindow::PythonInterruptWindow() { open_windows.fetch_add(1); }

PythonInterruptWindow::~PythonInterruptWindow() {
  if (open_windows.fetch_sub(1) != 1 || !forwarded.exchange(false)) return;
  // A forwarded Ctrl+C that no Python code consumed would surface later at some unrelated
  // line; the runner's own flag reports it, so the interpreter's copy is dropped here.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (PyErr_CheckSignals() != 0) PyErr_Clear();
  PyErr_Restore(type, value, traceback);
}

CancelToken* CurrentCancelToken() { return current_token; }

bool InterruptibleSleep(std::chrono::duration<double> duration) {
  if (CancelToken* token = current_token) return token->sleep_for(duration);
  std::this_thread::sleep_for(duration);
  return true;
}

namespace detail {

// ---------------------------------------------------------------- SIGINT guard

void ForwardSigintToPython() noexcept {
  if (open_windows.load() == 0) return;
  forwarded.store(true);
  PyErr_SetInterrupt();  // async-signal-safe
}

void OnSigint(int) {
  interrupt_flag.store(true, std::memory_order_relaxed);
  ForwardSigintToPython();
}

bool InterruptRequested() { return interrupt_flag.load(std::memory_order_relaxed); }

SigintGuard::SigintGuard() {
  GuardState& guard = Guard();
  std::lock_guard lock(guard.mutex);
  if (guard.count++ == 0) {
    // An ignored SIGINT stays ignored, as Python leaves it: a shell starts a script's
    // background jobs so, and Ctrl+C on the script must not end their calls.
    struct sigaction current {};
    if (::sigaction(SIGINT, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = OnSigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    guard.installed = ::sigaction(SIGINT, &action, &guard.saved) == 0;
  }
}

SigintGuard::~SigintGuard() { ReleaseSigintHandler(); }

void ReleaseSigintHandler() noexcept {
  GuardState& guard = Guard();
  std::lock_guard lock(guard.mutex);
  if (--guard.count == 0) {
    if (guard.installed) ::sigaction(SIGINT, &guard.saved, nullptr);
    guard.installed = false;
    // Cleared after the restore: a Ctrl+C from here on is the previous handler's.
    interrupt_flag.store(false, std::memory_order_relaxed);
  }
}

// ---------------------------------------------------------------- worker

std::thread StartWorker(std::shared_ptr<CancelToken> token, std::function<void()> body) {
  // The worker inherits the mask: Ctrl+C goes to another thread, never into its transfer.
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  try {
    std::thread worker([token = std::move(token), body = std::move(body)]() mutable {
      current_token = token.get();
      body();
      body = nullptr;
      current_token = nullptr;
    });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return worker;
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
}

bool WaitInterruptible(const std::function<bool(std::chrono::milliseconds)>& ready) {
  for (;;) {
    switch (WaitReleased(ready, true)) {
      case WaitEnd::Ready: return true;
      case WaitEnd::Interrupted: return false;
      case WaitEnd::OutputQueued: FlushDeferredOutput(); break;
    }
  }
}

void WaitUntilReady(const std::function<bool(std::chrono::milliseconds)>& ready) noexcept {
  for (;;) {
    try {
      if (WaitReleased(ready, false) == WaitEnd::Ready) return;
      FlushDeferredOutput();
    } catch (...) {
    }
  }
}

void AbandonWorker(CancelToken& token, std::thread& worker,
                   const std::function<bool(std::chrono::milliseconds)>& ready) {
  token.cancel();
  if (ready(kGrace)) {
    worker.join();
  } else {
    worker.detach();
  }
}

}  // namespace detail
}  // namespace libzor
