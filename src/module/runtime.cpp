#include "module/runtime.hpp"

#include <pthread.h>

#include "module/channels.hpp"
#include "module/interruptible.hpp"

namespace libzor {

// Definition order is creation order; destruction runs the other way. The channels
// and the pool are never destroyed: a thread that outlives the interpreter (a
// runner's worker, a worker of the pool, a waiting daemon thread) may still use
// them while the process exits.
static LogChannel& log_channel = *new LogChannel(&LoggingOutput::DefaultSink);
static WarningChannel& warning_channel = *new WarningChannel(&WarningOutput::DefaultSink);
RandomGenerator GlobalRandom;
const uint32_t HardwareThreadCount = DefaultThreadCount();
ThreadPool& GlobalThreadPool = *new ThreadPool(HardwareThreadCount);

// A child made by fork has only the thread that forked: every part with threads of its own
// or locks that other threads take is handed over through these handlers (locks held across
// the fork, the rest made anew in the child as it is first used).
[[maybe_unused]] static const int fork_handlers = pthread_atfork(
    [] {
      GlobalThreadPool.BeforeFork();
      log_channel.BeforeFork();
      warning_channel.BeforeFork();
      detail::BeforeFork();
    },
    [] {
      detail::AfterFork(false);
      warning_channel.AfterFork(false);
      log_channel.AfterFork(false);
      GlobalThreadPool.AfterFork(false);
    },
    [] {
      detail::AfterFork(true);
      warning_channel.AfterFork(true);
      log_channel.AfterFork(true);
      GlobalThreadPool.AfterFork(true);
    });

LogChannel& LoggingOutput::Channel() { return log_channel; }
WarningChannel& WarningOutput::Channel() { return warning_channel; }

}  // namespace libzor
