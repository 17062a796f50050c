#include "module/runtime.hpp"

#include "module/channels.hpp"

namespace libzor {

// Definition order is creation order; destruction runs the other way.
std::vector<std::shared_ptr<const DocstringRecord>> DocstringRegistry;
static LogChannel log_channel(&LoggingOutput::DefaultSink);
static WarningChannel warning_channel(&WarningOutput::DefaultSink);
RandomGenerator GlobalRandom;
const uint32_t HardwareThreadCount = DefaultThreadCount();
ThreadPool GlobalThreadPool(HardwareThreadCount);
PyObject* ModuleLogger = nullptr;
PhysicalGraphCacheType PhysicalGraphCache;

LogChannel& LoggingOutput::Channel() { return log_channel; }
WarningChannel& WarningOutput::Channel() { return warning_channel; }

std::shared_ptr<const PhysicalGraph> PhysicalGraphCacheType::Find(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = graphs_.find(name);
  return it == graphs_.end() ? nullptr : it->second;
}

std::shared_ptr<const PhysicalGraph> PhysicalGraphCacheType::FindOrInsert(
    const std::string& name, const std::function<PhysicalGraph()>& build) {
  if (auto found = Find(name)) return found;
  auto built = std::make_shared<const PhysicalGraph>(build());
  std::lock_guard<std::mutex> lock(mutex_);
  // A racing builder may have won; the first entry stays.
  return graphs_.try_emplace(name, std::move(built)).first->second;
}

}  // namespace libzor
