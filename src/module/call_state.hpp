// What every thread of the module needs to know about the call it works for and
// about the interpreter's exit: which Ctrl+C presses reach the call, and how a
// thread lets go of the interpreter lock and takes it back.
//
// A Ctrl+C ends the calls in flight when it arrives, never a later one: the
// module's SIGINT handler counts presses, and a call remembers the count at
// its start. The threads that work for a call (its runners' workers, its pool
// tasks) carry that start with them.
//
// Once the interpreter exits (the module's exit hook ran), every call ends as
// if Ctrl+C came, and a thread that let go of the interpreter lock never takes
// it back: it is parked until the process ends, as the interpreter would end it
// (its own way, a thread exit that unwinds the stack, would end the process
// where a C++ frame may not be unwound). A thread that the exit ends while it
// runs Python for a call is parked where that thread exit begins.
#pragma once

#include <cstdint>

namespace libzor {

/// Whether the interpreter's exit has begun.
bool InterpreterExiting();

/// Lets go of the interpreter lock for its lifetime when the calling thread holds it (a
/// Python thread); on any other thread it does nothing. Taking the lock back once the exit
/// has begun parks the thread for good instead, unless it is the thread that runs the exit.
class ReleasedInterpreterLock {
 public:
  ReleasedInterpreterLock();
  ~ReleasedInterpreterLock();
  ReleasedInterpreterLock(const ReleasedInterpreterLock&) = delete;
  ReleasedInterpreterLock& operator=(const ReleasedInterpreterLock&) = delete;

 private:
  void* state_ = nullptr;  // the thread state the interpreter gave for taking the lock back
};

/// Called before the module runs Python on the calling thread for a call (a sink, a vendor
/// package, a sampler). The interpreter ends a thread that asks for its lock during the exit
/// with a thread exit, which unwinds the stack; from this call on, such an exit of this
/// thread parks it where the exit begins instead, before any frame is unwound: nothing of a
/// call is released without the interpreter lock, and no handler of the module sees the
/// unwinding. Cheap after the first call on a thread.
void EnterPython();

/// Parks the calling thread for good, as a wait parks it at the exit: the handler of a thread
/// exit's unwinding (catch abi::__forced_unwind) placed before a catch (...) on a path that may
/// run Python, where EnterPython may not have been called on the thread.
[[noreturn]] void ParkEndedThread() noexcept;

namespace detail {

/// The start of a thread's call: the Ctrl+C count when it began; kNoCall outside any call.
using CallStart = uint64_t;
inline constexpr CallStart kNoCall = ~CallStart{0};

/// The calling thread's call start.
CallStart CurrentCallStart();

/// Makes `start` the calling thread's call start for its lifetime (a pool task, a worker);
/// kNoCall leaves the thread's own start in place. Scopes nest.
class CallScope {
 public:
  explicit CallScope(CallStart start);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  CallStart previous_;
};

/// Begins a call on the calling thread unless it already works for one; the previous state
/// comes back when it ends. Read before the SIGINT handler is installed, so that no press
/// the handler takes can be older than the call.
class CallBegin {
 public:
  CallBegin();
  ~CallBegin();
  CallBegin(const CallBegin&) = delete;
  CallBegin& operator=(const CallBegin&) = delete;

 private:
  CallStart previous_;
};

/// One more Ctrl+C (the SIGINT handler). Async-signal-safe.
void CountSigint() noexcept;

/// Whether the calling thread's call must end: a Ctrl+C came after it began, or the
/// interpreter exits. Outside any call only the exit counts.
bool CallInterrupted();

/// Marks the exit (the exit hook, under the interpreter lock, on the thread that runs it).
void MarkInterpreterExiting();

}  // namespace detail
}  // namespace libzor
