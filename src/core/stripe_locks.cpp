#include "core/stripe_locks.hpp"

#include <array>
#include <cstdint>

#include "module/fork_handlers.hpp"

namespace libzor {
namespace {

using Stripes = std::array<std::mutex, 64>;

// Never destroyed, and the parent's left as they are in a child: a thread may fork, or use a map, while
// static destructors run.
Stripes*& CurrentStripes() {
  static Stripes* stripes = new Stripes;
  return stripes;
}
[[maybe_unused]] const bool stripes_fork = RegisterForkHandlers(
    ForkParticipant::kTermIndexLocks, {nullptr, [](bool in_child) {
                                         if (in_child) CurrentStripes() = new Stripes;
                                       }});

}  // namespace

std::mutex& StripeLock(const void* object) {
  Stripes& stripes = *CurrentStripes();
  return stripes[(reinterpret_cast<std::uintptr_t>(object) >> 6) % stripes.size()];
}

}  // namespace libzor
