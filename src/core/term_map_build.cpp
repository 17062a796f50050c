#include "core/term_map_build.hpp"

#include <algorithm>
#include <cmath>

namespace libzor {

std::size_t TermMapBucketCount(std::size_t count) {
  // As the map's own reserve: count over the load factor, rounded up to a power of two.
  const auto wanted = static_cast<std::size_t>(std::ceil(float(count) / Poly::TermMap().max_load_factor()));
  std::size_t buckets = 1;
  while (buckets < wanted) buckets *= 2;
  return buckets;
}

TermIndexScratch& TermIndexScratch::Local() {
  thread_local TermIndexScratch scratch;
  scratch.items.clear();
  scratch.other.clear();
  return scratch;
}

void TermIndexScratch::Trim() {
  constexpr std::size_t kKept = std::size_t{1} << 21;  // 16 MB a buffer
  if (items.capacity() > kKept) std::vector<uint64_t>().swap(items);
  if (other.capacity() > kKept) std::vector<uint64_t>().swap(other);
}

TermIndexLayout::TermIndexLayout(std::vector<uint64_t>& items, std::vector<uint64_t>& other,
                                 std::size_t bucket_count)
    : items_(items), mask_(bucket_count - 1) {
  // Stable radix sort by the ideal bucket, the hash's low bits: keys of one bucket keep their order.
  constexpr unsigned kDigitBits = 11;
  constexpr std::size_t kRadix = std::size_t{1} << kDigitBits;
  other.resize(items.size());
  for (unsigned shift = 0; (std::size_t{1} << shift) < bucket_count; shift += kDigitBits) {
    std::size_t start[kRadix + 1] = {};
    for (uint64_t item : items) ++start[((item & mask_) >> shift) % kRadix + 1];
    for (std::size_t d = 0; d < kRadix; ++d) start[d + 1] += start[d];
    for (uint64_t item : items) other[start[((item & mask_) >> shift) % kRadix]++] = item;
    items.swap(other);
  }
  // Keys that run past the last bucket continue at the first: the pass is repeated from behind them
  // until that run stops growing (it is contiguous, one key a bucket).
  for (int64_t run = Place(wrapped_); run > wrapped_; run = Place(wrapped_)) wrapped_ = run;
  tail_ = items.size() - static_cast<std::size_t>(wrapped_ + 1);
  last_ = wrapped_;
}

int64_t TermIndexLayout::Place(int64_t wrapped) const {
  int64_t last = wrapped;
  for (uint64_t item : items_) last = std::max(static_cast<int64_t>(item & mask_), last + 1);
  return last - static_cast<int64_t>(mask_ + 1);
}

}  // namespace libzor
