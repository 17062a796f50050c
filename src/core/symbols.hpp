// The monomial key of a polynomial term.
#pragma once

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <utility>

namespace libzor {

class VariableAllocator;

/// The 128-bit multiply-fold mixer behind the key hash.
inline uint64_t MixHash(uint64_t a) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * 0x9e3779b97f4a7c15ull;
  return static_cast<uint64_t>(product >> 64) ^ static_cast<uint64_t>(product);
}

/// Hash of a sorted id sequence.
inline uint64_t HashIds(const uint32_t* ids, std::size_t count) {
  if (count == 0) return 0;
  if (count == 1) return MixHash(ids[0]);
  // Two 32-bit loads, not one 64-bit load: ids just stored one by one cannot be forwarded to a
  // load spanning both stores, which then waits for them to reach the cache.
  uint64_t first = ids[0];
  __asm__("" : "+r"(first));
  uint64_t h = MixHash(first | (uint64_t{ids[1]} << 32));
  for (std::size_t i = 2; i < count; i += 2) {
    const uint64_t c = i + 1 < count ? (uint64_t{ids[i]} | (uint64_t{ids[i + 1]} << 32)) : uint64_t{ids[i]};
    h ^= (h << 6) + (h >> 2) + MixHash(c) + 0x517cc1b727220a95ull;
  }
  return h;
}

/// Variable ids of one monomial: sorted non-decreasing, a repeated id is a power; the empty key is the constant term.
class Symbols {
 public:
  using Ids = boost::container::small_vector<
      uint32_t, 4, void,
      boost::container::small_vector_options<boost::container::growth_factor<boost::container::growth_factor_60>>::type>;

  /// The constant term's key, hash 0.
  Symbols() = default;
  /// Takes the ids as they are and computes the hash (no sort).
  explicit Symbols(Ids ids) : ids_(std::move(ids)) { Rehash(false); }
  /// Sorted ids with their HashIds value, computed by the caller from ids it holds in registers:
  /// hashing ids just stored one by one reads them back as one word, which stalls.
  Symbols(const uint32_t* ids, std::size_t count, uint64_t hash) : hash_(hash) {
    for (std::size_t k = 0; k < count; ++k) ids_.push_back(ids[k]);
  }
  // Keys are copied and moved by the million: a few inline ids are copied one by one, which the
  // container's own copy does through a library call.
  [[gnu::always_inline]] Symbols(const Symbols& other) : hash_(other.hash_) { Append(other.ids_); }
  [[gnu::always_inline]] Symbols(Symbols&& other) noexcept : hash_(other.hash_) { Take(other); }
  Symbols& operator=(const Symbols& other) {
    if (this != &other) {
      ids_.clear();
      Append(other.ids_);
      hash_ = other.hash_;
    }
    return *this;
  }
  Symbols& operator=(Symbols&& other) noexcept {
    if (this != &other) {
      ids_.clear();
      hash_ = other.hash_;
      Take(other);
    }
    return *this;
  }

  /// The sorted ids.
  const Ids& ids() const { return ids_; }
  /// The ids for builders that fill them; call Rehash afterwards.
  Ids& mutable_ids() { return ids_; }
  /// The cached hash.
  uint64_t hash() const { return hash_; }
  /// Number of ids (the degree of the monomial).
  std::size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }

  /// Optionally sorts the ids, then recomputes the cached hash.
  void Rehash(bool sort);

  /// Compares the cached hashes first, then the ids.
  friend bool operator==(const Symbols& a, const Symbols& b) {
    return a.hash_ == b.hash_ && a.ids_.size() == b.ids_.size() && std::equal(a.ids_.begin(), a.ids_.end(), b.ids_.begin());
  }

 private:
  static constexpr std::size_t kInline = 4;
  [[gnu::always_inline]] void Append(const Ids& from) {
    if (from.size() <= kInline) {
      for (uint32_t id : from) ids_.push_back(id);
    } else {
      ids_.assign(from.begin(), from.end());
    }
  }
  // Leaves `other` the empty key.
  [[gnu::always_inline]] void Take(Symbols& other) noexcept {
    if (other.ids_.size() <= kInline) {
      for (uint32_t id : other.ids_) ids_.push_back(id);
      other.ids_.clear();
    } else {
      ids_ = std::move(other.ids_);
    }
    other.hash_ = 0;
  }

  Ids ids_;
  uint64_t hash_ = 0;
};

inline void Symbols::Rehash(bool sort) {
  if (sort) std::sort(ids_.begin(), ids_.end());
  hash_ = HashIds(ids_.data(), ids_.size());
}

/// Hash functor of the term maps: the cached hash.
struct SymbolsHash {
  std::size_t operator()(const Symbols& key) const noexcept { return static_cast<std::size_t>(key.hash()); }
};

/// A key from ids in any order (sorted here; powers are not reduced).
Symbols MakeMonomial(const uint32_t* ids, std::size_t count);
inline Symbols MakeMonomial(std::initializer_list<uint32_t> ids) { return MakeMonomial(ids.begin(), ids.size()); }

/// Merged ids of a product with powers reduced by kind (Binary x·x = x, Ising s·s = 1); hash not set.
Symbols MergeSymbols(const Symbols& left, const Symbols& right, const VariableAllocator& allocator);
/// The product key: merge, then hash.
Symbols MultiplySymbols(const Symbols& left, const Symbols& right, const VariableAllocator& allocator);

}  // namespace libzor
