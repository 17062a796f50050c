/*
 * Serves shared graphs from one mutex-guarded map; a miss builds unlocked, then locks again to
 * insert, so threads racing on a name all get the same graph.
 */
#include "embedding/graph_cache.hpp"

#include "module/fork_handlers.hpp"

namespace libzor {

PhysicalGraphCacheType PhysicalGraphCache;

// Initialized only for the registration it performs; nothing here reads the flag.
[[maybe_unused]] static const bool fork_handlers =
    RegisterForkHandlers(ForkParticipant::kGraphCache,
                         {[] { PhysicalGraphCache.BeforeFork(); }, [](bool) { PhysicalGraphCache.AfterFork(); }});

std::shared_ptr<const PhysicalGraph> PhysicalGraphCacheType::Find(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = graphs_.find(name);
  return it == graphs_.end() ? nullptr : it->second;
}

std::shared_ptr<const PhysicalGraph> PhysicalGraphCacheType::FindOrInsert(
    const std::string& name, const std::function<PhysicalGraph()>& build) {
  if (auto found = Find(name)) return found;
  // A throwing build leaves the map unchanged, so a later call for that name builds again.
  auto built = std::make_shared<const PhysicalGraph>(build());
  std::lock_guard<std::mutex> lock(mutex_);
  // A racing builder may have won; the first entry stays.
  return graphs_.try_emplace(name, std::move(built)).first->second;
}

}  // namespace libzor
