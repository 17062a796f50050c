/*
 * Builds deferred terms once, under a lock picked by the object's address.
 */
#include "core/shared_terms.hpp"

#include <cassert>
#include <mutex>

#include "core/stripe_locks.hpp"

namespace libzor {

void SharedTerms::Make() const {
  std::lock_guard<std::mutex> lock(StripeLock(this));
  // Another thread may have built them while this one waited.
  if (made_.load(std::memory_order_relaxed)) return;
  terms_ = Build();
  assert(terms_.size() == size_ && "shared terms made other than announced");
  made_.store(true, std::memory_order_release);
}

}  // namespace libzor
