// The monomial key of a polynomial term.
#pragma once

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <utility>

namespace libzor {

class VariableAllocator;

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
  Ids ids_;
  uint64_t hash_ = 0;
};

/// Hash functor of the term maps: the cached hash.
struct SymbolsHash {
  std::size_t operator()(const Symbols& key) const noexcept { return static_cast<std::size_t>(key.hash()); }
};

/// The 128-bit multiply-fold mixer behind the key hash.
inline uint64_t MixHash(uint64_t a) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * 0x9e3779b97f4a7c15ull;
  return static_cast<uint64_t>(product >> 64) ^ static_cast<uint64_t>(product);
}

/// Hash of a sorted id sequence.
uint64_t HashIds(const uint32_t* ids, std::size_t count);

/// A key from ids in any order (sorted here; powers are not reduced).
Symbols MakeMonomial(const uint32_t* ids, std::size_t count);
inline Symbols MakeMonomial(std::initializer_list<uint32_t> ids) { return MakeMonomial(ids.begin(), ids.size()); }

/// Merged ids of a product with powers reduced by kind (Binary x·x = x, Ising s·s = 1); hash not set.
Symbols MergeSymbols(const Symbols& left, const Symbols& right, const VariableAllocator& allocator);
/// The product key: merge, then hash.
Symbols MultiplySymbols(const Symbols& left, const Symbols& right, const VariableAllocator& allocator);

}  // namespace libzor
