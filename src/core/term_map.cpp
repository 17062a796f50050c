#include "core/term_map.hpp"

#include <array>
#include <mutex>

#include <pthread.h>

namespace libzor {

bool* SkipTermValueInitFlag() noexcept {
  thread_local bool skip = false;
  return &skip;
}
namespace {

// Builders of deferred indexes of maps shared between threads take one of these by the map's
// address. A fork child takes fresh ones: a thread it lacks may hold one of the parent's for good.
using IndexLocks = std::array<std::mutex, 64>;

IndexLocks*& CurrentIndexLocks() {
  static IndexLocks* locks = new IndexLocks;
  return locks;
}
[[maybe_unused]] const int index_locks_fork =
    pthread_atfork(nullptr, nullptr, [] { CurrentIndexLocks() = new IndexLocks; });

std::mutex& IndexLock(const void* map) {
  IndexLocks& locks = *CurrentIndexLocks();
  return locks[(reinterpret_cast<std::uintptr_t>(map) >> 6) % locks.size()];
}

// Smallest power of two with `count` at most 3/4 of it.
std::size_t BucketCountFor(std::size_t count) {
  std::size_t buckets = 2;
  while (4 * count > 3 * buckets) buckets *= 2;
  return buckets;
}

}  // namespace

TermMap::TermMap(const TermMap& other) : values_(other.values_), shared_(other.shared_) {
  // A map whose index is still deferred is copied without one.
  if (other.indexed_.load(std::memory_order_acquire)) {
    buckets_ = other.buckets_;
  } else {
    indexed_.store(false, std::memory_order_relaxed);
  }
}

TermMap::TermMap(TermMap&& other) noexcept
    : values_(std::move(other.values_)), shared_(std::move(other.shared_)), buckets_(std::move(other.buckets_)) {
  indexed_.store(other.indexed_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  other.values_.clear();
  other.buckets_.clear();
  other.indexed_.store(true, std::memory_order_relaxed);
}

TermMap& TermMap::operator=(const TermMap& other) {
  if (this != &other) *this = TermMap(other);
  return *this;
}

TermMap& TermMap::operator=(TermMap&& other) noexcept {
  if (this != &other) {
    values_ = std::move(other.values_);
    shared_ = std::move(other.shared_);
    buckets_ = std::move(other.buckets_);
    indexed_.store(other.indexed_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    other.values_.clear();
    other.buckets_.clear();
    other.indexed_.store(true, std::memory_order_relaxed);
  }
  return *this;
}

TermMap TermMap::FromDistinct(values_container_type terms) {
  if (terms.size() >= kEmpty - 1) throw std::length_error("too many terms in one polynomial");
  TermMap map;
  map.values_ = std::move(terms);
  if (!map.values_.empty()) map.indexed_.store(false, std::memory_order_relaxed);
  return map;
}

TermMap TermMap::Sharing(const TermMap& source) {
  // Moving the terms behind a shared pointer changes no term, position or index entry.
  auto& owner = const_cast<TermMap&>(source);
  if (!owner.shared_) {
    owner.shared_ = std::make_shared<values_container_type>(std::move(owner.values_));
    owner.values_ = values_container_type();
  }
  TermMap map;
  map.shared_ = owner.shared_;
  if (!map.shared_->empty()) map.indexed_.store(false, std::memory_order_relaxed);
  return map;
}

void TermMap::Unshare() {
  // The last owner takes the terms back without copying them.
  if (shared_.use_count() == 1) {
    values_ = std::move(const_cast<values_container_type&>(*shared_));
  } else {
    values_ = *shared_;
  }
  shared_.reset();
}

void TermMap::PlaceIndex(std::vector<Bucket>& buckets, uint32_t position, uint64_t hash) const {
  const std::size_t mask = buckets.size() - 1;
  std::size_t i = hash & mask;
  while (buckets[i].position != kEmpty) i = (i + 1) & mask;
  buckets[i] = Bucket{position, static_cast<uint32_t>(hash)};
}

void TermMap::BuildIndex() const {
  std::lock_guard<std::mutex> lock(IndexLock(this));
  if (indexed_.load(std::memory_order_relaxed)) return;
  const values_container_type& terms = values();
  std::vector<Bucket> buckets(BucketCountFor(terms.size()), Bucket{kEmpty, 0});
  // Hashes a little ahead of their placement, so that the bucket's cache line is on its way.
  constexpr std::size_t kAhead = 16;
  const std::size_t n = terms.size();
  const std::size_t mask = buckets.size() - 1;
  uint64_t ahead[kAhead];
  for (std::size_t k = 0; k < std::min(n, kAhead); ++k) {
    ahead[k] = terms[k].first.hash();
    __builtin_prefetch(&buckets[ahead[k] & mask], 1);
  }
  for (std::size_t k = 0; k < n; ++k) {
    const uint64_t h = ahead[k % kAhead];
    if (k + kAhead < n) {
      const uint64_t next = terms[k + kAhead].first.hash();
      ahead[k % kAhead] = next;
      __builtin_prefetch(&buckets[next & mask], 1);
    }
    PlaceIndex(buckets, static_cast<uint32_t>(k), h);
  }
  buckets_ = std::move(buckets);
  indexed_.store(true, std::memory_order_release);
}

void TermMap::ResizeIndex(std::size_t count) {
  std::vector<Bucket> buckets(BucketCountFor(count), Bucket{kEmpty, 0});
  // The stored low hash bits choose the bucket in any table of at most 2^32 buckets.
  if (buckets.size() <= (std::size_t{1} << 32)) {
    for (const Bucket& b : buckets_) {
      if (b.position != kEmpty) PlaceIndex(buckets, b.position, b.hash);
    }
  } else {
    for (std::size_t k = 0; k < values_.size(); ++k) {
      PlaceIndex(buckets, static_cast<uint32_t>(k), values_[k].first.hash());
    }
  }
  buckets_ = std::move(buckets);
}

std::size_t TermMap::Locate(const Symbols& key) const {
  if (values().empty()) return kNotFound;
  EnsureIndex();
  const uint64_t h = key.hash();
  const std::size_t mask = buckets_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const Bucket& b = buckets_[i];
    if (b.position == kEmpty) return kNotFound;
    if (b.hash == static_cast<uint32_t>(h) && values()[b.position].first == key) return b.position;
  }
}

std::size_t TermMap::BucketOf(uint64_t hash, uint32_t position) const {
  const std::size_t mask = buckets_.size() - 1;
  std::size_t i = hash & mask;
  while (buckets_[i].position != position) i = (i + 1) & mask;
  return i;
}

TermMap::iterator TermMap::unordered_erase(const_iterator it) {
  const auto position = static_cast<uint32_t>(it.get() - values().data());
  Own();
  EnsureIndex();
  const std::size_t mask = buckets_.size() - 1;
  // Backward-shift deletion: later buckets of the probe run move up so that no look-up stops early.
  std::size_t hole = BucketOf(values_[position].first.hash(), position);
  for (std::size_t j = (hole + 1) & mask; buckets_[j].position != kEmpty; j = (j + 1) & mask) {
    const std::size_t home = buckets_[j].hash & mask;
    // The entry at j may fill the hole unless its first bucket lies cyclically in (hole, j].
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    buckets_[hole] = buckets_[j];
    hole = j;
  }
  buckets_[hole] = Bucket{kEmpty, 0};
  const auto last = static_cast<uint32_t>(values_.size() - 1);
  if (position != last) {
    buckets_[BucketOf(values_[last].first.hash(), last)].position = position;
    values_[position] = std::move(values_[last]);
  }
  values_.pop_back();
  return begin() + static_cast<std::ptrdiff_t>(position);
}

TermMap::size_type TermMap::unordered_erase(const Symbols& key) {
  const std::size_t at = Locate(key);
  if (at == kNotFound) return 0;
  unordered_erase(cbegin() + static_cast<std::ptrdiff_t>(at));
  return 1;
}

void TermMap::reserve(size_type count) {
  Own();
  values_.reserve(count);
  EnsureIndex();
  if (4 * count > 3 * buckets_.size()) ResizeIndex(count);
}

void TermMap::shrink_to_fit() {
  Own();
  values_.shrink_to_fit();
  if (indexed_.load(std::memory_order_relaxed) && buckets_.size() > BucketCountFor(values_.size())) {
    ResizeIndex(values_.size());
  }
}

TermMap::values_container_type TermMap::TakeValues() {
  Own();
  values_container_type values = std::move(values_);
  values_.clear();
  std::vector<Bucket>().swap(buckets_);
  indexed_.store(true, std::memory_order_relaxed);
  return values;
}

void TermMap::clear() noexcept {
  if (shared_) {
    // Nothing to keep: a shared map's storage is not its own.
    shared_.reset();
    buckets_.clear();
    indexed_.store(true, std::memory_order_relaxed);
    return;
  }
  values_.clear();
  if (indexed_.load(std::memory_order_relaxed)) {
    std::fill(buckets_.begin(), buckets_.end(), Bucket{kEmpty, 0});
  } else {
    buckets_.clear();
    indexed_.store(true, std::memory_order_relaxed);
  }
}

}  // namespace libzor
