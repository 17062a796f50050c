// Process-wide state: created when the library is loaded, before the import
// runs, and destroyed in reverse order when it is unloaded.
#pragma once

#include <Python.h>

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "embedding/physical_graph.hpp"
#include "module/random.hpp"
#include "module/thread_pool.hpp"

namespace nanobind {
struct docstring;
}

namespace libzor {

/// A documentation record attached to a bound function; the binding layer points into it.
using DocstringRecord = nanobind::docstring;

/// Hardware graphs by name; entries are only looked up and added, never removed.
class PhysicalGraphCacheType {
 public:
  /// The cached graph, or null.
  std::shared_ptr<const PhysicalGraph> Find(const std::string& name);
  /// The cached graph; `build` runs (outside the lock) only when the name is new.
  std::shared_ptr<const PhysicalGraph> FindOrInsert(const std::string& name,
                                                    const std::function<PhysicalGraph()>& build);

 private:
  std::mutex mutex_;
  boost::unordered_flat_map<std::string, std::shared_ptr<const PhysicalGraph>> graphs_;
};

/// Documentation records, alive until the library is unloaded.
extern std::vector<std::shared_ptr<const DocstringRecord>> DocstringRegistry;
/// The PCG32 generator; drawn and reseeded only under the interpreter lock.
extern RandomGenerator GlobalRandom;
/// std::thread::hardware_concurrency(), at least 1.
extern const uint32_t HardwareThreadCount;
/// The worker pool of einsum, the embeddings and parallel_solve.
extern ThreadPool GlobalThreadPool;
/// The Python logger "kestrum"; released at interpreter exit, never by a static destructor.
extern PyObject* ModuleLogger;
/// Hardware graphs of the D-Wave and Hitachi clients.
extern PhysicalGraphCacheType PhysicalGraphCache;

}  // namespace libzor
