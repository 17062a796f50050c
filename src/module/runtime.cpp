#include "module/runtime.hpp"

#include "module/channels.hpp"

namespace libzor {

// Definition order is creation order; destruction runs the other way. The channels
// and the pool are never destroyed: a thread that outlives the interpreter (a
// runner's worker, a worker of the pool, a waiting daemon thread) may still use
// them while the process exits.
std::vector<std::shared_ptr<const DocstringRecord>> DocstringRegistry;
static LogChannel& log_channel = *new LogChannel(&LoggingOutput::DefaultSink);
static WarningChannel& warning_channel = *new WarningChannel(&WarningOutput::DefaultSink);
RandomGenerator GlobalRandom;
const uint32_t HardwareThreadCount = DefaultThreadCount();
ThreadPool& GlobalThreadPool = *new ThreadPool(HardwareThreadCount);
PyObject* ModuleLogger = nullptr;

LogChannel& LoggingOutput::Channel() { return log_channel; }
WarningChannel& WarningOutput::Channel() { return warning_channel; }

}  // namespace libzor
