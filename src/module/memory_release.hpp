// Memory that bulk frees leave with the allocator, handed back to the system: an allocator keeps the
// millions of small blocks a large model frees for reuse, so a process that drops one would otherwise
// stay at its peak until it exits.
#pragma once

#include <cstddef>

namespace libzor {

/// What an allocation of `bytes` takes from the allocator, its own record of it included.
constexpr std::size_t AllocatedBytes(std::size_t bytes) { return (bytes + sizeof(std::size_t) + 15) & ~std::size_t{15}; }

/// Bytes counted by NoteBulkFree between two hand-backs: one costs a walk over the allocator's free
/// blocks, a few tens of milliseconds after a model of a million constraints.
inline constexpr std::size_t kReleaseBytes = std::size_t{32} << 20;

/// Counts `bytes` just freed in bulk (a large object's blocks, a conversion's working state); once
/// kReleaseBytes are counted, hands the allocator's free memory back. Safe from any thread; never
/// meant for a single small free.
void NoteBulkFree(std::size_t bytes);

/// Hands the allocator's free memory back to the system now, whichever allocator the process runs
/// on (glibc's, or jemalloc, tcmalloc or mimalloc put in its place); nothing where it has no such call.
void ReleaseFreeMemory();

/// `bytes` of fresh zeroed pages mapped from the system apart from the allocator (given back with
/// munmap); null where none are left.
void* MapFreshPages(std::size_t bytes);

}  // namespace libzor
