#include "module/call_state.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "module/interpreter.hpp"

// glibc's functions behind pthread_cleanup_push/pop where the macros use no exceptions: a
// handler that a thread exit runs, in a buffer the caller owns.
extern "C" {
void _pthread_cleanup_push(_pthread_cleanup_buffer* buffer, void (*routine)(void*), void* arg);
void _pthread_cleanup_pop(_pthread_cleanup_buffer* buffer, int execute);
}

namespace libzor {
namespace {

// Written by the SIGINT handler, read by every waiting call.
std::atomic<uint64_t> sigint_count{0};
std::atomic<bool> exiting{false};
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the SIGINT handler writes them");

thread_local detail::CallStart call_start = detail::kNoCall;
// The thread that runs the exit (the interpreter's finalisation): never parked.
thread_local bool exit_thread = false;

[[noreturn]] void ParkForever() noexcept {
  for (;;) ::pause();
}

// The calling thread's handler for its exit, once EnterPython installed it.
struct ExitHandler {
  std::unique_ptr<_pthread_cleanup_buffer> buffer;
  // A thread that ends normally takes it off before its buffer goes.
  ~ExitHandler() {
    if (buffer) _pthread_cleanup_pop(buffer.get(), 0);
  }
};
thread_local ExitHandler exit_handler;

void ParkAtThreadExit(void*) { ParkForever(); }

// The interpreter ends a thread that asks for the lock during its exit with a thread exit,
// which unwinds the stack: through a destructor or a noexcept frame of ours that would end
// the process instead. EnterPython's handler parks the thread before it unwinds; should the
// unwinding start all the same, it is caught here, before it reaches any of them, and the
// thread parked; it holds no lock of the module.
void RestoreInterpreterLock(void* state) noexcept {
  if (exiting.load() && !exit_thread) ParkForever();
  try {
    Interpreter().take_lock(state);
  } catch (abi::__forced_unwind&) {
    ParkForever();
  }
}

}  // namespace

bool InterpreterExiting() { return exiting.load(); }

// A thread exit runs the handler once its unwinding leaves the frame that holds the buffer,
// which glibc judges by comparing the buffer's address with the frames on the thread's stack.
// A buffer off that stack (on the heap) counts as left at the first step: the handler runs,
// and parks the thread, before any frame is unwound.
void EnterPython() {
  if (exit_handler.buffer) return;
  exit_handler.buffer = std::make_unique<_pthread_cleanup_buffer>();
  _pthread_cleanup_push(exit_handler.buffer.get(), &ParkAtThreadExit, nullptr);
}

void ParkEndedThread() noexcept { ParkForever(); }

ReleasedInterpreterLock::ReleasedInterpreterLock() {
  if (!HoldsInterpreterLock()) return;
  EnterPython();
  state_ = Interpreter().release_lock();
}

ReleasedInterpreterLock::~ReleasedInterpreterLock() {
  if (state_ != nullptr) RestoreInterpreterLock(state_);
}

namespace detail {

CallStart CurrentCallStart() { return call_start; }

CallScope::CallScope(CallStart start) : previous_(call_start) {
  if (start != kNoCall) call_start = start;
}

CallScope::~CallScope() { call_start = previous_; }

CallBegin::CallBegin() : previous_(call_start) {
  if (call_start == kNoCall) call_start = sigint_count.load();
}

CallBegin::~CallBegin() { call_start = previous_; }

void CountSigint() noexcept { sigint_count.fetch_add(1); }

bool CallInterrupted() {
  if (exiting.load()) return true;
  const CallStart start = call_start;
  return start != kNoCall && sigint_count.load() > start;
}

void MarkInterpreterExiting() {
  exit_thread = true;
  exiting.store(true);
}

}  // namespace detail
}  // namespace libzor
