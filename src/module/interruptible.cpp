#include "module/interruptible.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>
#include <unordered_set>
#include <vector>

#include "module/fork_handlers.hpp"
#include "module/interpreter.hpp"

namespace libzor {
namespace {

thread_local CancelToken* current_token = nullptr;
// What the calling thread holds of the process-wide counts below: a fork child keeps only
// its own thread's share.
thread_local int windows_here = 0;
thread_local int guards_here = 0;
thread_local std::size_t busy_here = 0;

std::atomic<int> open_windows{0};
// Whether a Ctrl+C was handed to the interpreter since the windows opened.
std::atomic<bool> forwarded{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "read by the SIGINT handler");

struct GuardState {
  std::mutex mutex;
  int count = 0;
  bool installed = false;
  struct sigaction saved {};
};

// Never destroyed: a runner may still release it during interpreter exit. Made at load,
// before any thread of ours runs.
GuardState* guard_state = new GuardState;
GuardState& Guard() { return *guard_state; }

}  // namespace

namespace detail {
struct WorkerEnd {
  std::mutex mutex;
  std::condition_variable signal;
  bool ended = false;
  bool abandoned = false;
  std::thread thread;
};
}  // namespace detail

namespace {

// The runners' workers and the tasks of parallel_solve at work, for the exit hook.
struct LiveWork {
  std::mutex mutex;
  std::condition_variable idle;
  std::unordered_set<CancelToken*> tokens;  // each kept alive by its worker while listed
  std::size_t busy = 0;
  std::vector<std::shared_ptr<detail::WorkerEnd>> unjoined;  // workers neither joined nor abandoned
};

// Never destroyed: workers may still leave it while the process exits. A fork child takes a
// fresh one and leaves the parent's, whose work it lacks and whose lock may be held for good.
LiveWork* live_work = new LiveWork;
LiveWork& Live() { return *live_work; }

void Leave(CancelToken* token) {
  LiveWork& live = Live();
  std::lock_guard lock(live.mutex);
  if (token != nullptr) live.tokens.erase(token);
  if (--live.busy == 0) live.idle.notify_all();
}

void Forget(const std::shared_ptr<detail::WorkerEnd>& end) {
  LiveWork& live = Live();
  std::lock_guard lock(live.mutex);
  std::erase(live.unjoined, end);
}

// Joins the thread of a worker whose body has ended, unless another did.
void JoinEnded(const std::shared_ptr<detail::WorkerEnd>& end) {
  std::thread thread;
  {
    std::lock_guard lock(end->mutex);
    if (!end->ended || end->abandoned) return;
    thread = std::move(end->thread);
  }
  if (thread.joinable()) thread.join();
  Forget(end);
}

constexpr std::chrono::milliseconds kSlice{16};
// The most the exit waits for cancelled work to end.
constexpr std::chrono::milliseconds kExitGrace{1000};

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

PythonInterruptWindow::PythonInterruptWindow() {
  EnterPython();
  ++windows_here;
  open_windows.fetch_add(1);
}

PythonInterruptWindow::~PythonInterruptWindow() {
  --windows_here;
  if (open_windows.fetch_sub(1) != 1 || !forwarded.exchange(false)) return;
  // A forwarded Ctrl+C that no Python code consumed would surface later at some unrelated
  // line; the runner's own flag reports it, so the interpreter's copy is dropped here.
  if (Interpreter().drop_interrupt != nullptr) Interpreter().drop_interrupt();
}

CancelToken* CurrentCancelToken() { return current_token; }

bool InterruptibleSleep(std::chrono::duration<double> duration) {
  if (CancelToken* token = current_token) return token->sleep_for(duration);
  std::this_thread::sleep_for(duration);
  return true;
}

void BeginInterpreterExit() {
  LiveWork& live = Live();
  std::unique_lock lock(live.mutex);
  detail::MarkInterpreterExiting();
  for (CancelToken* token : live.tokens) token->cancel();
  // Cancelled work ends at once (its transfer is shut, its sleeps wake); the wait is a bound.
  live.idle.wait_for(lock, kExitGrace, [&live] { return live.busy == 0; });
  // The workers of callers that the exit parks are joined here.
  const std::vector<std::shared_ptr<detail::WorkerEnd>> unjoined = live.unjoined;
  lock.unlock();
  for (const auto& end : unjoined) JoinEnded(end);
}

namespace detail {

// ---------------------------------------------------------------- SIGINT guard

void ForwardSigintToPython() noexcept {
  if (open_windows.load() == 0) return;
  const auto forward = Interpreter().forward_interrupt;
  if (forward == nullptr) return;
  forwarded.store(true);
  forward();  // async-signal-safe
}

void OnSigint(int) {
  CountSigint();
  ForwardSigintToPython();
}

bool InterruptRequested() { return CallInterrupted(); }

SigintGuard::SigintGuard() {
  GuardState& guard = Guard();
  std::lock_guard lock(guard.mutex);
  ++guards_here;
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
  --guards_here;
  if (--guard.count == 0) {
    if (guard.installed) ::sigaction(SIGINT, &guard.saved, nullptr);
    guard.installed = false;
  }
}

BusyScope::BusyScope() {
  LiveWork& live = Live();
  std::lock_guard lock(live.mutex);
  ++live.busy;
  ++busy_here;
}

BusyScope::~BusyScope() {
  --busy_here;
  Leave(nullptr);
}

// ---------------------------------------------------------------- worker

void Worker::join() {
  {
    std::unique_lock lock(end_->mutex);
    end_->signal.wait(lock, [this] { return end_->ended; });
  }
  JoinEnded(end_);
  end_.reset();
}

void Worker::abandon() {
  {
    std::lock_guard lock(end_->mutex);
    // Not ended yet: the worker lets itself go when it ends.
    if (!end_->ended) end_->abandoned = true;
  }
  JoinEnded(end_);
  end_.reset();
}

Worker StartWorker(std::shared_ptr<CancelToken> token, std::function<void()> body) {
  CancelToken* listed = token.get();
  auto end = std::make_shared<WorkerEnd>();
  {
    LiveWork& live = Live();
    std::lock_guard lock(live.mutex);
    if (InterpreterExiting()) throw KeyboardInterrupt();
    live.tokens.insert(listed);
    ++live.busy;
    live.unjoined.push_back(end);
  }
  // The worker inherits the mask: Ctrl+C goes to another thread, never into its transfer.
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  try {
    // Held until the thread is stored: the worker's end reads it.
    std::lock_guard stored(end->mutex);
    end->thread = std::thread([token = std::move(token), body = std::move(body), start = CurrentCallStart(),
                               end]() mutable {
      {
        const CallScope call(start);
        current_token = token.get();
        body();
        body = nullptr;
        current_token = nullptr;
      }
      bool let_go = false;
      {
        std::lock_guard lock(end->mutex);
        end->ended = true;
        if (end->abandoned) {
          end->thread.detach();
          let_go = true;
        }
        end->signal.notify_all();
      }
      // Only now idle: the exit, woken by the last worker's leaving, finds this one ended and
      // joins it, where it would otherwise leave a finished thread unjoined.
      Leave(token.get());
      if (let_go) Forget(end);
    });
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    Leave(listed);
    Forget(end);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  Worker worker;
  worker.end_ = std::move(end);
  return worker;
}

namespace {

// Fork handlers of the runners' state and the SIGINT handler's installation: the child keeps
// only what its own thread holds.
void BeforeFork() { Guard().mutex.lock(); }

void AfterFork(bool in_child) {
  GuardState& guard = Guard();
  if (in_child) {
    // The threads of the parent's other calls are gone: their guards, windows and work are
    // never released here, so the counts keep only this thread's share, and the parent's
    // Ctrl+C handler stays only while this thread holds a guard.
    guard.count = guards_here;
    if (guard.count == 0 && guard.installed) {
      ::sigaction(SIGINT, &guard.saved, nullptr);
      guard.installed = false;
    }
    open_windows.store(windows_here);
    if (windows_here == 0) forwarded.store(false);
    live_work = new LiveWork;
    live_work->busy = busy_here;
  }
  guard.mutex.unlock();
}

// After guard_state and live_work, which this file makes first.
[[maybe_unused]] const bool fork_handlers =
    RegisterForkHandlers(ForkParticipant::kInterruptGuard, {&BeforeFork, &AfterFork});

}  // namespace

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

void AbandonWorker(CancelToken& token, Worker& worker, const std::function<bool(std::chrono::milliseconds)>& ready) {
  token.cancel();
  if (ready(kGrace)) {
    worker.join();
  } else {
    worker.abandon();
  }
}

}  // namespace detail
}  // namespace libzor
