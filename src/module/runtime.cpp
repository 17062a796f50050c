#include "module/runtime.hpp"

#include "module/channels.hpp"
#include "module/fork_handlers.hpp"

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

// Registered after the objects they hand over, which this file makes first.
[[maybe_unused]] static const bool pool_fork_handlers = RegisterForkHandlers(
    ForkParticipant::kThreadPool,
    {[] { GlobalThreadPool.BeforeFork(); }, [](bool in_child) { GlobalThreadPool.AfterFork(in_child); }});
[[maybe_unused]] static const bool log_fork_handlers = RegisterForkHandlers(
    ForkParticipant::kLogChannel,
    {[] { log_channel.BeforeFork(); }, [](bool in_child) { log_channel.AfterFork(in_child); }});
[[maybe_unused]] static const bool warning_fork_handlers = RegisterForkHandlers(
    ForkParticipant::kWarningChannel,
    {[] { warning_channel.BeforeFork(); }, [](bool in_child) { warning_channel.AfterFork(in_child); }});

LogChannel& LoggingOutput::Channel() { return log_channel; }
WarningChannel& WarningOutput::Channel() { return warning_channel; }

}  // namespace libzor
