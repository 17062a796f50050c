// Building a term map from terms whose keys are known to be distinct.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "core/poly.hpp"

namespace libzor {

/// An empty bucket of LayOutTermIndex.
inline constexpr uint64_t kEmptyBucket = UINT64_MAX;

/// Where each of `hashes.size()` keys (truncated hashes) sits in a term map index of `bucket_count`
/// buckets (a power of two): the robin-hood arrangement, laid out in sequential passes over the keys
/// sorted by their ideal bucket. Entry b is (position << 32 | hash) of the key in bucket b, or kEmptyBucket.
std::vector<uint64_t> LayOutTermIndex(const std::vector<uint32_t>& hashes, std::size_t bucket_count);

/// Bucket count of a term map reserved for `count` terms.
std::size_t TermMapBucketCount(std::size_t count);

/// The reader that hands terms and a ready index to the term map's hash-compatible deserialization.
template <typename Make>
class TermMapReader {
 public:
  TermMapReader(Make& make, std::size_t count) : make_(make), count_(count), bucket_count_(TermMapBucketCount(count)) {
    hashes_.reserve(count);
  }

  template <typename U>
  U operator()() {
    const std::size_t k = step_++;
    if constexpr (std::is_same_v<U, Term>) {
      Term term = make_(k - 4);
      hashes_.push_back(static_cast<uint32_t>(term.first.hash()));
      return term;
    } else if constexpr (std::is_same_v<U, float>) {
      return Poly::TermMap().max_load_factor();
    } else {
      // Header: protocol version 1, term count, bucket count; then per bucket: term position, hash.
      if (k == 0) return 1;
      if (k == 1) return count_;
      if (k == 2) return bucket_count_;
      if (layout_.empty()) layout_ = LayOutTermIndex(hashes_, bucket_count_);
      const std::size_t field = k - 4 - count_;
      const uint64_t bucket = layout_[field / 2];
      if (bucket == kEmptyBucket) return field % 2 == 0 ? UINT32_MAX : 0;
      return field % 2 == 0 ? static_cast<uint32_t>(bucket >> 32) : static_cast<uint32_t>(bucket);
    }
  }

 private:
  Make& make_;
  std::size_t count_;
  std::size_t bucket_count_;
  std::vector<uint32_t> hashes_;
  std::vector<uint64_t> layout_;
  std::size_t step_ = 0;
};

/// A term map of `count` terms with pairwise distinct keys, in the order given; make(k) returns term k.
/// Inserting them one by one costs a random probe of the index per key, a cache miss once the index
/// outgrows the cache; here the index is laid out in order and handed over through the map's own
/// hash-compatible deserialization, so the map is exactly one that insertion could have built.
template <typename Make>
Poly::TermMap BuildTermMap(std::size_t count, Make&& make) {
  if (count == 0) return Poly::TermMap();
  TermMapReader<std::remove_reference_t<Make>> reader(make, count);
  Poly::TermMap terms = Poly::TermMap::deserialize(reader, true);
  // The load threshold follows from the bucket count, which the map did not have yet when it read
  // the load factor.
  terms.max_load_factor(terms.max_load_factor());
  return terms;
}

}  // namespace libzor
