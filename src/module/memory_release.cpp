#include "module/memory_release.hpp"

#include <dlfcn.h>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/asan_interface.h>
#endif
#include <sys/mman.h>

#include <atomic>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace libzor {
namespace {

using Mallctl = int (*)(const char*, void*, std::size_t*, void*, std::size_t);
using Release = void (*)();
using Collect = void (*)(bool);

// The call of the allocator that serves malloc: one put in glibc's place exports its own (glibc's
// malloc_trim would then walk arenas nothing uses).
struct AllocatorCalls {
  Mallctl jemalloc = nullptr;
  Release tcmalloc = nullptr;
  Collect mimalloc = nullptr;

  AllocatorCalls() {
    jemalloc = reinterpret_cast<Mallctl>(dlsym(RTLD_DEFAULT, "mallctl"));
    tcmalloc = reinterpret_cast<Release>(dlsym(RTLD_DEFAULT, "MallocExtension_ReleaseFreeMemory"));
    mimalloc = reinterpret_cast<Collect>(dlsym(RTLD_DEFAULT, "mi_collect"));
  }
};

std::atomic<std::size_t> counted{0};
std::mutex releasing;

}  // namespace

void ReleaseFreeMemory() {
  static const AllocatorCalls calls;
  // One hand-back at a time: a second one meanwhile would find nothing new.
  std::unique_lock<std::mutex> lock(releasing, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (calls.jemalloc) {
    calls.jemalloc("arena.4096.purge", nullptr, nullptr, nullptr, 0);  // 4096: every arena
  } else if (calls.tcmalloc) {
    calls.tcmalloc();
  } else if (calls.mimalloc) {
    calls.mimalloc(true);
  } else {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
  }
}

void NoteBulkFree(std::size_t bytes) {
  const std::size_t before = counted.fetch_add(bytes, std::memory_order_relaxed);
  if (before + bytes < kReleaseBytes) return;
  // The thread that crosses the mark starts the count again and hands the memory back.
  std::size_t now = before + bytes;
  while (now >= kReleaseBytes && !counted.compare_exchange_weak(now, 0, std::memory_order_relaxed)) {
  }
  if (now >= kReleaseBytes) ReleaseFreeMemory();
}

void* MapFreshPages(std::size_t bytes) {
  void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return nullptr;
#ifdef __SANITIZE_ADDRESS__
  // The address sanitizer keeps the marks of memory it saw before at this address: in a child forked
  // from threads, the stacks of the parent's threads that the child gave back.
  __asan_unpoison_memory_region(pages, bytes);
#endif
  return pages;
}

}  // namespace libzor
