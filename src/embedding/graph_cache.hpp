// The process-wide cache of hardware graphs by name, for graphs that never change (the
// Hitachi lattices). A D-Wave solver's graph is never cached: its lists change as qubits
// go inactive.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "result/physical_graph.hpp"

namespace libzor {

/// Hardware graphs by name; entries are only looked up and added, never removed.
class PhysicalGraphCacheType {
 public:
  /// The cached graph, or null.
  std::shared_ptr<const PhysicalGraph> Find(const std::string& name);
  /// The cached graph; `build` runs (outside the lock) only when the name is new.
  std::shared_ptr<const PhysicalGraph> FindOrInsert(const std::string& name,
                                                    const std::function<PhysicalGraph()>& build);
  /// Fork handlers (module/fork_handlers.hpp): the lock is held across a fork, so a child never finds it
  /// held by a thread it lacks.
  void BeforeFork() { mutex_.lock(); }
  void AfterFork() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
  boost::unordered_flat_map<std::string, std::shared_ptr<const PhysicalGraph>> graphs_;
};

/// Hardware graphs of the Hitachi client.
extern PhysicalGraphCacheType PhysicalGraphCache;

}  // namespace libzor
