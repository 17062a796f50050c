// Process-wide state: created when the library is loaded, before the import
// runs, and destroyed in reverse order when it is unloaded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "module/random.hpp"
#include "module/thread_pool.hpp"

namespace libzor {

/// The PCG32 generator; drawn and reseeded only under the interpreter lock.
extern RandomGenerator GlobalRandom;
/// std::thread::hardware_concurrency(), at least 1.
extern const uint32_t HardwareThreadCount;
/// The compute pool of einsum, the embeddings and the penalties; never destroyed. Waits for a
/// service never run on it (parallel_solve's tasks have threads of their own).
extern ThreadPool& GlobalThreadPool;

}  // namespace libzor
