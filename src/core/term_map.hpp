// The term map of a polynomial: terms in insertion order plus a hash index over them.
#pragma once

#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/symbols.hpp"

namespace libzor {

/// One (key, coefficient) pair.
using Term = std::pair<Symbols, double>;

/// The calling thread's flag: while set, its resizes of term vectors leave the new terms
/// unconstructed. Declared const, so that a loop of constructions looks the flag up once, not once per
/// term (a thread-local of a shared library is a library call away).
[[gnu::const]] bool* SkipTermValueInitFlag() noexcept;

/// The standard allocator, except that value-initialisation can be skipped (above): a buffer of
/// millions of terms is then written once, by the threads that fill it, instead of being cleared on
/// one thread first.
template <typename T>
struct TermAllocator : std::allocator<T> {
  using value_type = T;
  TermAllocator() noexcept = default;
  template <typename U>
  TermAllocator(const TermAllocator<U>&) noexcept {}
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      if (*SkipTermValueInitFlag()) return;
    }
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using TermVector = std::vector<Term, TermAllocator<Term>>;

/// Makes the calling thread's term vector resizes within its scope leave terms unconstructed; every
/// such term must be constructed in place (std::construct_at) before the vector is used or destroyed.
class SkipTermValueInit {
 public:
  SkipTermValueInit() { *SkipTermValueInitFlag() = true; }
  ~SkipTermValueInit() { *SkipTermValueInitFlag() = false; }
  SkipTermValueInit(const SkipTermValueInit&) = delete;
  SkipTermValueInit& operator=(const SkipTermValueInit&) = delete;
};

/// Random-access iterator over the terms; dereferencing gives the term read-only, value() the
/// coefficient to change (a key must not change in place).
template <bool Const>
class TermIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = Term;
  using difference_type = std::ptrdiff_t;
  using pointer = const Term*;
  using reference = const Term&;
  using Stored = std::conditional_t<Const, const Term*, Term*>;

  TermIterator() = default;
  explicit TermIterator(Stored p) : p_(p) {}
  template <bool C = Const, typename = std::enable_if_t<C>>
  TermIterator(const TermIterator<false>& other) : p_(other.get()) {}

  const Term& operator*() const { return *p_; }
  const Term* operator->() const { return p_; }
  std::conditional_t<Const, const double&, double&> value() const { return p_->second; }
  Stored get() const { return p_; }

  TermIterator& operator++() { ++p_; return *this; }
  TermIterator operator++(int) { return TermIterator(p_++); }
  TermIterator& operator--() { --p_; return *this; }
  TermIterator operator--(int) { return TermIterator(p_--); }
  TermIterator& operator+=(difference_type n) { p_ += n; return *this; }
  TermIterator& operator-=(difference_type n) { p_ -= n; return *this; }
  friend TermIterator operator+(TermIterator it, difference_type n) { return it += n; }
  friend TermIterator operator+(difference_type n, TermIterator it) { return it += n; }
  friend TermIterator operator-(TermIterator it, difference_type n) { return it -= n; }
  friend difference_type operator-(const TermIterator& a, const TermIterator& b) { return a.p_ - b.p_; }
  friend bool operator==(const TermIterator& a, const TermIterator& b) { return a.p_ == b.p_; }
  friend auto operator<=>(const TermIterator& a, const TermIterator& b) { return a.p_ <=> b.p_; }

 private:
  Stored p_ = nullptr;
};

/// Terms in insertion order with an open-addressing index of positions. Erasing is
/// `unordered_erase`: the last term moves into the gap. A map made from terms known to be distinct
/// (`FromDistinct`) and its copies build their index on the first look-up, so polynomials that are
/// only produced, copied and read in order never pay for one. Const look-ups from several threads
/// at once are safe: the first one builds the index under a lock. Maps made by `Sharing` hold one
/// read-only vector of terms together, and a map copies it before its first change.
class TermMap {
 public:
  using key_type = Symbols;
  using mapped_type = double;
  using value_type = Term;
  using size_type = std::size_t;
  using values_container_type = TermVector;
  using iterator = TermIterator<false>;
  using const_iterator = TermIterator<true>;

  TermMap() = default;
  TermMap(const TermMap& other);
  TermMap(TermMap&& other) noexcept;
  TermMap& operator=(const TermMap& other);
  TermMap& operator=(TermMap&& other) noexcept;
  ~TermMap() = default;

  /// A map over terms whose keys are pairwise distinct (not checked), in the order given.
  static TermMap FromDistinct(values_container_type terms);
  /// A map over the very terms of `source`, which from now on shares them too: a large polynomial
  /// is then held once by two owners that only read it. `source` changes no term; no other thread
  /// may use it during the call.
  static TermMap Sharing(const TermMap& source);

  size_type size() const { return values().size(); }
  bool empty() const { return values().empty(); }
  const values_container_type& values_container() const { return values(); }
  const Term* data() const { return values().data(); }

  iterator begin() { Own(); return iterator(values_.data()); }
  iterator end() { Own(); return iterator(values_.data() + values_.size()); }
  const_iterator begin() const { return const_iterator(values().data()); }
  const_iterator end() const { return const_iterator(values().data() + values().size()); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }

  iterator find(const Symbols& key) {
    const std::size_t at = Locate(key);
    return at == kNotFound ? end() : begin() + static_cast<std::ptrdiff_t>(at);
  }
  const_iterator find(const Symbols& key) const {
    const std::size_t at = Locate(key);
    return at == kNotFound ? end() : begin() + static_cast<std::ptrdiff_t>(at);
  }
  size_type count(const Symbols& key) const { return Locate(key) == kNotFound ? 0 : 1; }

  /// Appends (key, c) unless the key is present; the iterator points at the key's term.
  template <typename K>
  std::pair<iterator, bool> try_emplace(K&& key, double c) {
    const auto [at, inserted] = FindOrAppend(std::forward<K>(key), c);
    return {begin() + static_cast<std::ptrdiff_t>(at), inserted};
  }
  template <typename K>
  std::pair<iterator, bool> emplace(K&& key, double c) { return try_emplace(std::forward<K>(key), c); }

  /// Erases the term at `it`; the last term moves into its place, which the result points at.
  iterator unordered_erase(const_iterator it);
  /// Erases the last term.
  void pop_back() { unordered_erase(cend() - 1); }
  /// Erases the key's term if present, as above; the number of terms erased.
  size_type unordered_erase(const Symbols& key);

  /// Room for `count` terms without growing the storage or the index.
  void reserve(size_type count);
  /// Storage and index no larger than the terms need.
  void shrink_to_fit();
  /// No terms; capacity is kept.
  void clear() noexcept;
  /// The terms moved out, the map left empty: a builder may then rewrite keys and make a new map.
  values_container_type TakeValues();
  /// Whether look-ups find the index built (a map from `FromDistinct` has none before its first).
  bool HasIndex() const { return indexed_.load(std::memory_order_acquire); }


 private:
  struct Bucket {
    uint32_t position;
    uint32_t hash;  // the key hash's low bits, which also choose its first bucket
  };
  static constexpr uint32_t kEmpty = UINT32_MAX;
  static constexpr std::size_t kNotFound = SIZE_MAX;

  const values_container_type& values() const { return shared_ ? *shared_ : values_; }
  /// Makes the terms this map's own before a change.
  void Own() {
    if (shared_) Unshare();
  }
  void Unshare();

  /// The index is present (or not needed); builds it otherwise.
  void EnsureIndex() const {
    if (!indexed_.load(std::memory_order_acquire)) BuildIndex();
  }
  void BuildIndex() const;
  /// Position of the key's term, or kNotFound.
  std::size_t Locate(const Symbols& key) const;
  /// Bucket holding `position` of a key with hash `hash`.
  std::size_t BucketOf(uint64_t hash, uint32_t position) const;
  /// Index room for `count` terms.
  void ResizeIndex(std::size_t count);
  void PlaceIndex(std::vector<Bucket>& buckets, uint32_t position, uint64_t hash) const;
  template <typename K>
  std::pair<std::size_t, bool> FindOrAppend(K&& key, double c);

  values_container_type values_;  // empty while shared_ holds the terms
  std::shared_ptr<const values_container_type> shared_;
  mutable std::vector<Bucket> buckets_;  // empty, or a power of two with at least one empty bucket
  mutable std::atomic<bool> indexed_{true};
};

template <typename K>
std::pair<std::size_t, bool> TermMap::FindOrAppend(K&& key, double c) {
  Own();
  EnsureIndex();
  if (values_.size() >= kEmpty - 1) throw std::length_error("too many terms in one polynomial");
  // Load at most 3/4, so a probe always meets an empty bucket.
  if (4 * (values_.size() + 1) > 3 * buckets_.size()) ResizeIndex(values_.size() + 1);
  const uint64_t h = key.hash();
  const std::size_t mask = buckets_.size() - 1;
  std::size_t i = h & mask;
  for (;; i = (i + 1) & mask) {
    const Bucket& b = buckets_[i];
    if (b.position == kEmpty) break;
    if (b.hash == static_cast<uint32_t>(h) && values_[b.position].first == key) return {b.position, false};
  }
  const auto position = static_cast<uint32_t>(values_.size());
  values_.emplace_back(std::forward<K>(key), c);
  buckets_[i] = Bucket{position, static_cast<uint32_t>(h)};
  return {position, true};
}

}  // namespace libzor
