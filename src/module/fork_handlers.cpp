#include "module/fork_handlers.hpp"

#include <pthread.h>

#include <array>
#include <cassert>
#include <cstddef>
#include <mutex>

namespace libzor {
namespace {

constexpr std::size_t kParticipants = static_cast<std::size_t>(ForkParticipant::kCount);

struct Registry {
  // Held across the fork: a registration never lands between one participant's `before` and
  // its `after`, and threads that fork at once do so one at a time.
  std::mutex mutex;
  std::array<ForkHandlers, kParticipants> handlers{};
};

void Before();
void After(bool in_child);

// Made by the first registration, whichever file's initialiser runs first. Never destroyed:
// a thread may fork while static destructors run.
Registry& TheRegistry() {
  static Registry* const registry = [] {
    auto* made = new Registry;
    [[maybe_unused]] const int status =
        pthread_atfork(&Before, [] { After(false); }, [] { After(true); });
    assert(status == 0);
    return made;
  }();
  return *registry;
}

void Before() {
  Registry& registry = TheRegistry();
  registry.mutex.lock();
  for (const ForkHandlers& handlers : registry.handlers) {
    if (handlers.before != nullptr) handlers.before();
  }
}

void After(bool in_child) {
  Registry& registry = TheRegistry();
  for (std::size_t k = kParticipants; k-- > 0;) {
    if (registry.handlers[k].after != nullptr) registry.handlers[k].after(in_child);
  }
  registry.mutex.unlock();
}

}  // namespace

bool RegisterForkHandlers(ForkParticipant participant, ForkHandlers handlers) {
  const auto place = static_cast<std::size_t>(participant);
  assert(place < kParticipants);
  Registry& registry = TheRegistry();
  const std::lock_guard<std::mutex> lock(registry.mutex);
  ForkHandlers& slot = registry.handlers[place];
  assert(slot.before == nullptr && slot.after == nullptr);  // one registration per participant
  slot = handlers;
  return true;
}

}  // namespace libzor
