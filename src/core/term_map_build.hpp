// Building a term map from terms whose keys are known to be distinct.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "core/poly.hpp"

namespace libzor {

/// Bucket count of a term map reserved for `count` terms.
std::size_t TermMapBucketCount(std::size_t count);

/// Buffers reused by the calls of one thread, so that large builds do not fault in fresh pages each time.
struct TermIndexScratch {
  std::vector<uint64_t> items;
  std::vector<uint64_t> other;
  /// The buffers of the calling thread, emptied.
  static TermIndexScratch& Local();
  /// Frees buffers that grew past what is worth keeping.
  void Trim();
};

/// The robin-hood index of a term map of `bucket_count` buckets (a power of two) over keys given as
/// items (position << 32 | truncated hash) in position order: each key takes the first free bucket
/// from its ideal one on, as if inserted in bucket order. Buckets come out in order, from
/// sequential passes over the keys sorted by ideal bucket instead of one random probe per key.
class TermIndexLayout {
 public:
  /// Sorts `items` by ideal bucket (stable), using `other` as the second buffer.
  TermIndexLayout(std::vector<uint64_t>& items, std::vector<uint64_t>& other, std::size_t bucket_count);
  /// The next bucket: (position << 32 | hash) of its key, or kEmpty.
  uint64_t Next() {
    const int64_t b = bucket_++;
    if (b <= wrapped_) return items_[tail_ + static_cast<std::size_t>(b)];
    if (next_ < tail_) {
      const uint64_t item = items_[next_];
      const int64_t at = std::max(static_cast<int64_t>(item & mask_), last_ + 1);
      if (at == b) {
        last_ = at;
        ++next_;
        return item;
      }
    }
    return kEmpty;
  }

  static constexpr uint64_t kEmpty = UINT64_MAX;

 private:
  int64_t Place(int64_t wrapped) const;

  const std::vector<uint64_t>& items_;
  uint64_t mask_;
  int64_t wrapped_ = -1;   // buckets [0, wrapped_] hold the keys that ran past the end
  std::size_t tail_ = 0;   // first of those keys in sorted order
  std::size_t next_ = 0;   // next key in sorted order
  int64_t last_ = -1;      // bucket of the key before it
  int64_t bucket_ = 0;     // next bucket to hand out
};

/// Hands terms and a ready index to the term map's hash-compatible deserialization.
template <typename Make>
class TermMapReader {
 public:
  TermMapReader(Make& make, std::size_t count, TermIndexScratch& scratch)
      : make_(make), count_(count), bucket_count_(TermMapBucketCount(count)), scratch_(scratch) {
    scratch_.items.reserve(count);
  }

  template <typename U>
  U operator()() {
    const std::size_t k = step_++;
    if constexpr (std::is_same_v<U, Term>) {
      const std::size_t position = k - 4;
      Term term = make_(position);
      scratch_.items.push_back(uint64_t{position} << 32 | static_cast<uint32_t>(term.first.hash()));
      return term;
    } else if constexpr (std::is_same_v<U, float>) {
      return Poly::TermMap().max_load_factor();
    } else {
      // Header: protocol version 1, term count, bucket count; then per bucket: term position, hash.
      if (k == 0) return 1;
      if (k == 1) return count_;
      if (k == 2) return bucket_count_;
      if ((k - count_) % 2 == 0) {
        if (k == 4 + count_) layout_.emplace(scratch_.items, scratch_.other, bucket_count_);
        bucket_ = layout_->Next();
        return bucket_ == TermIndexLayout::kEmpty ? UINT32_MAX : static_cast<uint32_t>(bucket_ >> 32);
      }
      return bucket_ == TermIndexLayout::kEmpty ? 0 : static_cast<uint32_t>(bucket_);
    }
  }

 private:
  Make& make_;
  std::size_t count_;
  std::size_t bucket_count_;
  TermIndexScratch& scratch_;
  std::optional<TermIndexLayout> layout_;
  uint64_t bucket_ = 0;
  std::size_t step_ = 0;
};

/// A term map of `count` terms with pairwise distinct keys, in the order given; make(k) returns term k.
/// Inserting them one by one costs a random probe of the index per key, a cache miss once the index
/// outgrows the cache; here the index is laid out in order and handed over through the map's own
/// hash-compatible deserialization, so the map is exactly one that insertion could have built.
template <typename Make>
Poly::TermMap BuildTermMap(std::size_t count, Make&& make) {
  if (count == 0) return Poly::TermMap();
  TermIndexScratch& scratch = TermIndexScratch::Local();
  TermMapReader<std::remove_reference_t<Make>> reader(make, count, scratch);
  Poly::TermMap terms = Poly::TermMap::deserialize(reader, true);
  scratch.Trim();
  // The load threshold follows from the bucket count, which the map did not have yet when it read
  // the load factor.
  terms.max_load_factor(terms.max_load_factor());
  return terms;
}

}  // namespace libzor
