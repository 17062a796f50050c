#include "core/term_map_build.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace libzor {

std::size_t TermMapBucketCount(std::size_t count) {
  // As the map's own reserve: count over the load factor, rounded up to a power of two.
  const auto wanted = static_cast<std::size_t>(std::ceil(float(count) / Poly::TermMap().max_load_factor()));
  std::size_t buckets = 1;
  while (buckets < wanted) buckets *= 2;
  return buckets;
}

std::vector<uint64_t> LayOutTermIndex(const std::vector<uint32_t>& hashes, std::size_t bucket_count) {
  const std::size_t mask = bucket_count - 1;
  // Items (position << 32 | hash), sorted by ideal bucket (the hash's low bits) with a stable radix
  // sort, so keys of one bucket keep their order; sequential passes instead of random probes.
  std::vector<uint64_t> items(hashes.size()), other(hashes.size());
  for (std::size_t k = 0; k < hashes.size(); ++k) items[k] = uint64_t{k} << 32 | hashes[k];
  constexpr unsigned kDigitBits = 11;
  constexpr std::size_t kRadix = std::size_t{1} << kDigitBits;
  for (unsigned shift = 0; (std::size_t{1} << shift) < bucket_count; shift += kDigitBits) {
    std::size_t count[kRadix + 1] = {};
    for (uint64_t item : items) ++count[((item & mask) >> shift) % kRadix + 1];
    for (std::size_t d = 0; d < kRadix; ++d) count[d + 1] += count[d];
    for (uint64_t item : items) other[count[((item & mask) >> shift) % kRadix]++] = item;
    items.swap(other);
  }
  // Each key takes the first free bucket from its ideal one on: the robin-hood arrangement of keys
  // inserted in bucket order. Buckets [0, wrapped] are taken by keys that ran past the end, so the
  // pass is repeated from behind them until the wrapped run stops growing.
  auto place = [&](int64_t wrapped, std::vector<uint64_t>* layout) {
    int64_t last = wrapped;
    for (uint64_t item : items) {
      last = std::max(static_cast<int64_t>(item & mask), last + 1);
      if (layout) (*layout)[static_cast<std::size_t>(last) & mask] = item;
    }
    return last - static_cast<int64_t>(bucket_count);
  };
  int64_t wrapped = -1;
  for (int64_t run = place(wrapped, nullptr); run > wrapped; run = place(wrapped, nullptr)) wrapped = run;
  std::vector<uint64_t> layout(bucket_count, kEmptyBucket);
  place(wrapped, &layout);
  return layout;
}

}  // namespace libzor
