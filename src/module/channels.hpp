// Process-wide log and warning channels.
//
// Every subsystem reports diagnostics through these two channels, from any
// thread. A sink that cannot deliver on the current thread (the Python sinks
// without the interpreter lock) leaves the message in a FIFO backlog, which a
// later emission or FlushDeferredOutput on a lock-holding thread delivers in
// order. Sinks run outside the channel mutex, so Python code never runs under
// it; each queued message is taken off the backlog before it is handed over,
// so it is delivered at most once.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <utility>

namespace libzor {

/// Level of a log message; the values are those of the Python logger methods' order.
enum class LogLevel : int32_t { Debug = 0, Info = 1, Warning = 2, Error = 3, Critical = 4 };

/// Category of a warning: Warning, DeprecationWarning, FutureWarning, PendingDeprecationWarning.
enum class WarnCategory : int32_t { Plain = 0, Deprecation = 1, Future = 2, PendingDeprecation = 3 };

/// One channel: a replaceable sink, a backlog of refused messages and a mutex.
template <typename Kind>
class Channel {
 public:
  /// Delivers one message; false when it refused it (it then stays queued).
  using SinkFunction = std::function<bool(Kind, const std::string&)>;
  /// Whether the sink can deliver on the calling thread at all.
  using ReadyFunction = bool (*)();

  explicit Channel(SinkFunction sink);

  /// Queues the message behind older ones and delivers what it can; true when this message was delivered now.
  bool Emit(Kind kind, std::string message);
  /// Delivers the backlog; true when it is empty afterwards.
  bool FlushBacklog();
  /// Replaces the sink (module start-up and interpreter exit only).
  void SetSink(SinkFunction sink, ReadyFunction ready = nullptr);
  /// Number of queued messages.
  std::size_t BacklogSize();
  /// Fork handlers (module/fork_handlers.hpp): the mutex is held across the fork. The child drops the
  /// backlog (the parent delivers it) and a delivery that a thread it lacks was making.
  void BeforeFork();
  void AfterFork(bool in_child);

 private:
  using Entry = std::pair<Kind, std::string>;
  std::size_t Drain(std::unique_lock<std::mutex>& lock);
  bool ReadyHere() const { return ready_ == nullptr || ready_(); }

  std::mutex mutex_;
  std::shared_ptr<const SinkFunction> sink_;
  ReadyFunction ready_ = nullptr;
  std::deque<Entry> backlog_;
  bool delivering_ = false;  // one thread drains at a time, which keeps the order
  pthread_t deliverer_{};     // the thread that drains while delivering_
};

using LogChannel = Channel<LogLevel>;
using WarningChannel = Channel<WarnCategory>;

/// The process-wide log channel.
struct LoggingOutput {
  /// Emits one log message; true when the sink took it now, false when it was queued.
  static bool Log(LogLevel level, std::string message);
  /// Delivers the log backlog; true when it is empty afterwards.
  static bool FlushBacklog();
  /// Prints warning and above to standard output; drops debug and info.
  static bool DefaultSink(LogLevel level, const std::string& message);
  /// The channel object itself (start-up, tests).
  static LogChannel& Channel();
};

/// The process-wide warning channel.
struct WarningOutput {
  /// Emits one warning of the given category; true when delivered now.
  static bool Warn(WarnCategory category, std::string message);
  /// Delivers the warning backlog; true when it is empty afterwards.
  static bool FlushBacklog();
  /// Prints the warning with its category to standard error.
  static bool DefaultSink(WarnCategory category, const std::string& message);
  /// The channel object itself (start-up, tests).
  static WarningChannel& Channel();
};

/// Thrown by an emission, or by any other step with an outside effect, that runs in a
/// side-effect-free scope: the work is abandoned and left to the caller's thread.
struct SideEffectRefused {};

/// While alive, the thread may only compute: a warning or log message throws
/// SideEffectRefused instead of being sent (so speculative work on a pool worker
/// never sends a message out of its order, nor reaches Python). Scopes nest.
class SideEffectFreeScope {
 public:
  SideEffectFreeScope();
  ~SideEffectFreeScope();
  SideEffectFreeScope(const SideEffectFreeScope&) = delete;
  SideEffectFreeScope& operator=(const SideEffectFreeScope&) = delete;

  /// Whether the calling thread is inside such a scope.
  static bool Active();
  /// Throws SideEffectRefused inside such a scope.
  static void Check() {
    if (Active()) throw SideEffectRefused{};
  }

 private:
  bool previous_;
};

/// Emits a plain warning; true when delivered now.
bool Warn(std::string message);
/// Emits a deprecation warning; true when delivered now.
bool WarnDeprecation(std::string message);
/// Emits a future-change warning.
void WarnFuture(std::string message);
/// Delivers both backlogs, the log channel first; true when both are empty afterwards.
bool FlushDeferredOutput();
/// Whether either backlog holds a message; needs no interpreter lock.
bool DeferredOutputPending();

extern template class Channel<LogLevel>;
extern template class Channel<WarnCategory>;

}  // namespace libzor
