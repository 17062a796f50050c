/*
 * Queues log and warning messages and hands them in order to a replaceable sink. Emitting appends
 * under the channel mutex; if no delivery is running and the sink is ready on this thread, Drain
 * empties the queue from the front, dropping the mutex around each sink call. A refused message
 * goes back to the front and stops the drain, to be retried by a later emission or flush. A
 * per-thread flag makes emissions throw before anything is queued.
 */
#include "module/channels.hpp"

#include <fmt/format.h>

#include <cxxabi.h>
#include <stdexcept>

#include "module/call_state.hpp"
#include "module/interpreter.hpp"

namespace libzor {
namespace {

thread_local bool side_effect_free = false;

// A thread that holds the interpreter lock never blocks on a channel mutex
// with the lock held: it lets other Python threads run while it waits. Nor does
// it wait for the interpreter lock holding the channel mutex: a thread parked
// at the interpreter's exit must not keep the channel from the others.
void Acquire(std::unique_lock<std::mutex>& lock) {
  if (lock.try_lock()) return;
  if (!HoldsInterpreterLock()) {
    lock.lock();
    return;
  }
  // Locking here only waits for the mutex to come free: it is unlocked before `released` takes the
  // interpreter lock back at the end of the body. Another thread may grab it in between, hence the
  // retry.
  do {
    const ReleasedInterpreterLock released;
    lock.lock();
    lock.unlock();
  } while (!lock.try_lock());
}

std::unique_lock<std::mutex> LockChannel(std::mutex& mutex) {
  std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
  Acquire(lock);
  return lock;
}

}  // namespace

template <typename Kind>
Channel<Kind>::Channel(SinkFunction sink) : sink_(std::make_shared<const SinkFunction>(std::move(sink))) {}

template <typename Kind>
void Channel<Kind>::SetSink(SinkFunction sink, ReadyFunction ready) {
  auto lock = LockChannel(mutex_);
  sink_ = std::make_shared<const SinkFunction>(std::move(sink));
  ready_ = ready;
}

template <typename Kind>
std::size_t Channel<Kind>::BacklogSize() {
  auto lock = LockChannel(mutex_);
  return backlog_.size();
}

template <typename Kind>
void Channel<Kind>::BeforeFork() {
  mutex_.lock();
}

// In the child only the forking thread survives, so a delivery by another thread would leave
// delivering_ set forever and block every later drain. If the forking thread is itself inside a
// sink, its Drain resumes in the child and clears the flag.
template <typename Kind>
void Channel<Kind>::AfterFork(bool in_child) {
  if (in_child) {
    backlog_.clear();
    if (delivering_ && !pthread_equal(deliverer_, pthread_self())) delivering_ = false;
  }
  mutex_.unlock();
}

// Expects `lock` held and returns with it held, also when the sink throws. The result counts the
// messages accepted in this run.
template <typename Kind>
std::size_t Channel<Kind>::Drain(std::unique_lock<std::mutex>& lock) {
  // Set while the mutex is dropped, this also covers a sink that emits on its own channel: the
  // message is queued and this loop reaches it later.
  delivering_ = true;
  deliverer_ = pthread_self();
  std::size_t delivered = 0;
  while (!backlog_.empty()) {
    Entry entry = std::move(backlog_.front());
    backlog_.pop_front();
    // The copy keeps the function alive if SetSink replaces it during the call.
    std::shared_ptr<const SinkFunction> sink = sink_;
    lock.unlock();
    bool accepted = false;
    try {
      accepted = (*sink)(entry.first, entry.second);
    } catch (abi::__forced_unwind&) {
      ParkEndedThread();
    } catch (...) {
      // The entry went to the sink, so it is not queued again.
      Acquire(lock);
      delivering_ = false;
      throw;
    }
    Acquire(lock);
    if (!accepted) {
      // Emissions made during the call went to the back, so the front is still this entry's place.
      backlog_.push_front(std::move(entry));
      break;
    }
    ++delivered;
  }
  delivering_ = false;
  return delivered;
}

template <typename Kind>
bool Channel<Kind>::Emit(Kind kind, std::string message) {
  auto lock = LockChannel(mutex_);
  backlog_.emplace_back(kind, std::move(message));
  // Another thread is delivering (its sink let go of the interpreter lock):
  // it delivers this message after the older ones.
  if (delivering_ || !ReadyHere()) return false;
  // Behind two older messages this one has position 3. If the sink accepts one and refuses the
  // next, Drain returns 1 and the result is false; later arrivals queue behind it and cannot
  // falsify the count.
  const std::size_t position = backlog_.size();
  return Drain(lock) >= position;
}

template <typename Kind>
bool Channel<Kind>::FlushBacklog() {
  auto lock = LockChannel(mutex_);
  if (backlog_.empty()) return true;
  if (delivering_ || !ReadyHere()) return false;
  Drain(lock);
  return backlog_.empty();
}

// The member bodies are visible only here, so each Kind in use needs its own instantiation.
template class Channel<LogLevel>;
template class Channel<WarnCategory>;

// Saving the earlier value lets an inner scope end without lifting the outer one.
SideEffectFreeScope::SideEffectFreeScope() : previous_(side_effect_free) { side_effect_free = true; }
SideEffectFreeScope::~SideEffectFreeScope() { side_effect_free = previous_; }
bool SideEffectFreeScope::Active() { return side_effect_free; }

bool LoggingOutput::Log(LogLevel level, std::string message) {
  SideEffectFreeScope::Check();
  return Channel().Emit(level, std::move(message));
}

bool LoggingOutput::FlushBacklog() { return Channel().FlushBacklog(); }

bool LoggingOutput::DefaultSink(LogLevel level, const std::string& message) {
  constexpr int threshold = 2;
  const int value = static_cast<int>(level);
  if (value < 0 || value > 4) throw std::invalid_argument("invalid argument");
  // A dropped message counts as accepted; returning false would keep it at the front and hold up
  // all later ones.
  if (value < threshold) return true;
  static constexpr const char* formats[] = {"[DEBUG]: {}\n", "[INFO]: {}\n", "[WARNING]: {}\n",
                                            "[ERROR]: {}\n", "[CRITICAL]: {}\n"};
  fmt::print(stdout, fmt::runtime(formats[value]), message);
  std::fflush(stdout);
  return true;
}

bool WarningOutput::Warn(WarnCategory category, std::string message) {
  SideEffectFreeScope::Check();
  return Channel().Emit(category, std::move(message));
}

bool WarningOutput::FlushBacklog() { return Channel().FlushBacklog(); }

bool WarningOutput::DefaultSink(WarnCategory category, const std::string& message) {
  const char* format = "WARNING: {}\n";
  switch (category) {
    case WarnCategory::Deprecation: format = "DeprecationWarning: {}\n"; break;
    case WarnCategory::Future: format = "FutureWarning: {}\n"; break;
    case WarnCategory::PendingDeprecation: format = "PendingDeprecationWarning: {}\n"; break;
    default: break;
  }
  fmt::print(stderr, fmt::runtime(format), message);
  return true;
}

bool Warn(std::string message) { return WarningOutput::Warn(WarnCategory::Plain, std::move(message)); }

bool WarnDeprecation(std::string message) {
  return WarningOutput::Warn(WarnCategory::Deprecation, std::move(message));
}

void WarnFuture(std::string message) { WarningOutput::Warn(WarnCategory::Future, std::move(message)); }

bool FlushDeferredOutput() {
  // Both flushes run before the results are combined, so a log backlog that stays does not keep
  // warnings from being delivered.
  const bool log_empty = LoggingOutput::FlushBacklog();
  const bool warnings_empty = WarningOutput::FlushBacklog();
  return log_empty && warnings_empty;
}

bool DeferredOutputPending() {
  // Each size is read under its own channel's lock, so the answer may be outdated once returned.
  return LoggingOutput::Channel().BacklogSize() > 0 || WarningOutput::Channel().BacklogSize() > 0;
}

}  // namespace libzor
