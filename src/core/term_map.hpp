// The term map of a polynomial: terms in insertion order plus a hash index over them.
#pragma once

#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/shared_terms.hpp"
#include "core/symbols.hpp"
#include "core/term_vector.hpp"
#include "module/memory_release.hpp"

namespace libzor {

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

/// A read-only view of a map's terms in order: what `values_container` gives.
class TermView {
 public:
  TermView(const Term* data, std::size_t size, std::size_t capacity) : data_(data), size_(size), capacity_(capacity) {}
  const Term* data() const { return data_; }
  const Term* begin() const { return data_; }
  const Term* end() const { return data_ + size_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Term& operator[](std::size_t i) const { return data_[i]; }
  const Term& front() const { return data_[0]; }
  const Term& back() const { return data_[size_ - 1]; }
  /// Terms the map holds without growing its storage.
  std::size_t capacity() const { return capacity_; }

 private:
  const Term* data_;
  std::size_t size_;
  std::size_t capacity_;
};

/// Terms in insertion order with an open-addressing index of positions. Erasing is
/// `unordered_erase`: the last term moves into the gap. A map of one term holds it inline, so
/// polynomials of one term (a variable, a product of two) take no heap memory. A map of at most
/// kScan terms without an index finds keys by scanning them. A larger map made from terms known to
/// be distinct (`FromDistinct`) and its copies build their index on the first look-up, so
/// polynomials that are only produced, copied and read in order never pay for one. Const look-ups
/// from several threads at once are safe: the first one builds the index under a lock. A map may
/// read its terms from SharedTerms (`Over`, `Sharing`), or from another map whose terms never change
/// (`Viewing`), which it copies before its first change.
class TermMap {
 public:
  using key_type = Symbols;
  using mapped_type = double;
  using value_type = Term;
  using size_type = std::size_t;
  using values_container_type = TermVector;
  using iterator = TermIterator<false>;
  using const_iterator = TermIterator<true>;

  TermMap() noexcept : heap_() {}
  TermMap(const TermMap& other);
  TermMap(TermMap&& other) noexcept;
  TermMap& operator=(const TermMap& other);
  TermMap& operator=(TermMap&& other) noexcept;
  ~TermMap() { DestroyTerms(); }

  /// A map over terms whose keys are pairwise distinct (not checked), in the order given.
  static TermMap FromDistinct(values_container_type terms);
  /// A map of one term.
  static TermMap FromTerm(Term term) noexcept;
  /// A map reading `terms`.
  static TermMap Over(std::shared_ptr<SharedTerms> terms);
  /// A map over the very terms of `source`, which from now on reads them from SharedTerms too: a large
  /// polynomial is then held once by two owners that only read it. `source` keeps its terms, order and
  /// index; no other thread may use it during the call.
  static TermMap Sharing(const TermMap& source);
  /// Turns `source` to read its terms from SharedTerms where Sharing would share them, so that copies of
  /// it share them from then on (and Sharing of it changes nothing); no other thread may use it during the call.
  static void Share(const TermMap& source);
  /// A map reading the very terms of `source`, which `owner` keeps alive, in place and unchanged for as
  /// long as it is held: what a model carries over from another unchanged costs no copy. A map that reads
  /// SharedTerms shares them instead; a view's terms are read with their own owner. A copy of the map
  /// holds terms of its own.
  static TermMap Viewing(const TermMap& source, std::shared_ptr<const void> owner);
  /// A map reading `terms`, distinct keys that `owner` keeps in place and unchanged for as long as it is
  /// held (a block of many rows' terms); as a view of another map's terms otherwise.
  static TermMap Viewing(std::span<const Term> terms, std::shared_ptr<const void> owner);
  /// Whether the map reads another's terms in place (Viewing).
  bool viewing() const { return storage_ == Storage::kView; }
  /// The terms this map reads from SharedTerms, or null where it holds its own.
  const SharedTerms* shared() const { return storage_ == Storage::kShared ? shared_.get() : nullptr; }
  /// What the allocator gave for the terms the map holds on a heap block of its own, the block's record
  /// included: none for a single term, a view or shared terms, which the map's end frees nothing of.
  std::size_t own_heap_bytes() const {
    if (storage_ != Storage::kHeap || heap_.capacity() == 0) return 0;
    return AllocatedBytes(heap_.capacity() * sizeof(Term));
  }

  size_type size() const {
    switch (storage_) {
      case Storage::kHeap: return heap_.size();
      case Storage::kOne: return 1;
      case Storage::kShared: return shared_->size();
      case Storage::kView: break;
    }
    return view_.size;
  }
  bool empty() const { return size() == 0; }
  /// The terms in order, valid until the map changes or moves (a single term lies inside the map).
  TermView values_container() const { return TermView(data(), size(), capacity()); }
  const Term* data() const {
    switch (storage_) {
      case Storage::kHeap: return heap_.data();
      case Storage::kOne: return &one_;
      case Storage::kShared: return shared_->terms().data();
      case Storage::kView: break;
    }
    return view_.data;
  }

  iterator begin() { Own(); return iterator(OwnData()); }
  iterator end() { Own(); return iterator(OwnData() + size()); }
  const_iterator begin() const { return const_iterator(data()); }
  const_iterator end() const { return const_iterator(data() + size()); }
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

  /// Look-ups of many keys in a large map each wait on memory twice, for the key's bucket and then
  /// for its term. A caller about to look a run of keys up asks for their buckets first (`stage` 0),
  /// then for their terms (1), by the keys' hashes: hints that change nothing.
  void Prefetch(uint64_t hash, int stage) const;

  /// Appends (key, c) unless the key is present; the iterator points at the key's term.
  template <typename K>
  std::pair<iterator, bool> try_emplace(K&& key, double c) {
    const auto [at, inserted] = FindOrAppend(std::forward<K>(key), c);
    return {begin() + static_cast<std::ptrdiff_t>(at), inserted};
  }
  template <typename K>
  std::pair<iterator, bool> emplace(K&& key, double c) { return try_emplace(std::forward<K>(key), c); }

  /// c added to the term of `key` as a polynomial adds a term, for a caller that hashed the key already
  /// (`hash` is key.hash()) to look it up ahead: appended when absent, added otherwise, and erased as
  /// unordered_erase erases where `erases(sum)` holds.
  template <typename Erases>
  void Accumulate(const Symbols& key, uint64_t hash, double c, Erases&& erases) {
    const auto [at, inserted] = FindOrAppend(key, c, &hash);
    if (inserted) return;
    Term& term = OwnData()[at];
    const double sum = term.second + c;
    if (erases(sum)) {
      unordered_erase(cbegin() + static_cast<std::ptrdiff_t>(at));
    } else {
      term.second = sum;
    }
  }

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
  /// Debug builds: asserts that the index lists every position once, under its key's hash, and nothing
  /// else; release builds check nothing. A map at most `full_from` terms long is checked whole, a longer
  /// one at `position` alone (none: nothing), so that a check per change stays cheap.
  void CheckIndex(std::size_t position = kNotFound, std::size_t full_from = kCheckWhole) const;

  /// Maps of at most this many terms need no index: a scan of their keys finds one as fast.
  static constexpr std::size_t kScan = 8;
  /// The fewest terms that Share moves behind a shared owner: a smaller map is cheaper to copy.
  static constexpr std::size_t kFewestShared = kScan + 1;

 private:
  struct Bucket {
    uint32_t position;
    uint32_t hash;  // the key hash's low bits, which also choose its first bucket
  };
  static constexpr uint32_t kEmpty = UINT32_MAX;
  static constexpr std::size_t kNotFound = SIZE_MAX;
  // Maps checked whole after each change up to this size.
  static constexpr std::size_t kCheckWhole = 64;

  /// Which member of the union holds the terms.
  enum class Storage : uint8_t { kHeap, kOne, kShared, kView };

  // Terms another map holds, read in place while `owner` lives.
  struct View {
    const Term* data;
    std::size_t size;
    std::shared_ptr<const void> owner;
  };

  std::size_t capacity() const {
    switch (storage_) {
      case Storage::kHeap: return heap_.capacity();
      case Storage::kOne: return 1;
      case Storage::kShared: return shared_->terms().capacity();
      case Storage::kView: break;
    }
    return view_.size;
  }
  /// The terms of a map that owns them.
  Term* OwnData() { return storage_ == Storage::kOne ? &one_ : heap_.data(); }
  /// Makes the terms this map's own before a change.
  void Own() {
    if (storage_ == Storage::kShared || storage_ == Storage::kView) Unshare();
  }
  void Unshare();
  /// The index of `other`, whose terms this map holds in the same order: copied, or deferred as there.
  void CopyIndexOf(const TermMap& other);
  /// Takes over the terms of `other` (left empty) after this map's own were destroyed.
  void TakeStorage(TermMap& other) noexcept;
  /// Destroys the terms and makes the heap vector active, empty.
  void ResetToHeap() noexcept;
  /// Holds `term` inline; the map is empty and owns its terms.
  void HoldOne(Term&& term) noexcept;
  /// Moves the inline term to the heap vector, with room for `count` terms.
  void SpillOne(std::size_t count);
  static constexpr std::size_t kFirstSpill = 3;
  void DestroyTerms() noexcept {
    switch (storage_) {
      case Storage::kHeap: std::destroy_at(&heap_); break;
      case Storage::kOne: std::destroy_at(&one_); break;
      case Storage::kShared: std::destroy_at(&shared_); break;
      case Storage::kView: std::destroy_at(&view_); break;
    }
  }

  std::size_t BucketCount() const { return buckets_ ? std::size_t{1} << bucket_bits_ : 0; }
  /// Whether look-ups scan the terms: a small map without an index.
  bool Scans(std::size_t size) const { return size <= kScan && !buckets_; }
  /// The index is present (or not needed); builds it otherwise.
  void EnsureIndex() const {
    if (!indexed_.load(std::memory_order_acquire)) BuildIndex();
  }
  void BuildIndex() const;
  /// Position of the key's term, or kNotFound.
  std::size_t Locate(const Symbols& key) const;
  /// Bucket holding `position` of a key with hash `hash`.
  std::size_t BucketOf(uint64_t hash, uint32_t position) const;
  /// Index room for `count` terms, over the owned terms.
  void ResizeIndex(std::size_t count);
  void SetBuckets(std::unique_ptr<Bucket[]> buckets, std::size_t count) const;
  static void PlaceIndex(Bucket* buckets, std::size_t count, uint32_t position, uint64_t hash);
  template <typename K>
  std::pair<std::size_t, bool> FindOrAppend(K&& key, double c, const uint64_t* hash = nullptr);

  // A const map's terms may move behind SharedTerms (Sharing): the same terms, in the same places.
  union {
    mutable TermVector heap_;                      // owned terms
    Term one_;                                     // the only term, owned
    mutable std::shared_ptr<SharedTerms> shared_;  // terms read from SharedTerms
    View view_;                                    // terms read from another map
  };
  mutable std::unique_ptr<Bucket[]> buckets_;  // null, or 2^bucket_bits_ with at least one empty bucket
  mutable uint8_t bucket_bits_ = 0;
  mutable Storage storage_ = Storage::kHeap;
  mutable std::atomic<bool> indexed_{true};
};

template <typename K>
std::pair<std::size_t, bool> TermMap::FindOrAppend(K&& key, double c, const uint64_t* hash) {
  Own();
  if (storage_ == Storage::kOne) {
    if (one_.first == key) return {0, false};
    SpillOne(2);
  } else if (heap_.capacity() == 0) {
    // The first term of a map without storage is held inline.
    HoldOne(Term(std::forward<K>(key), c));
    return {0, true};
  }
  const std::size_t n = heap_.size();
  if (Scans(n)) {
    for (std::size_t k = 0; k < n; ++k) {
      if (heap_[k].first == key) return {k, false};
    }
    if (n < kScan) {
      heap_.emplace_back(std::forward<K>(key), c);
      return {n, true};
    }
  }
  if (!buckets_) ResizeIndex(n + 1);
  if (n >= kEmpty - 1) throw std::length_error("too many terms in one polynomial");
  // Load at most 3/4, so a probe always meets an empty bucket.
  if (4 * (n + 1) > 3 * BucketCount()) ResizeIndex(n + 1);
  const uint64_t h = hash != nullptr ? *hash : key.hash();
  const std::size_t mask = BucketCount() - 1;
  std::size_t i = h & mask;
  for (;; i = (i + 1) & mask) {
    const Bucket& b = buckets_[i];
    if (b.position == kEmpty) break;
    if (b.hash == static_cast<uint32_t>(h) && heap_[b.position].first == key) return {b.position, false};
  }
  const auto position = static_cast<uint32_t>(n);
  heap_.emplace_back(std::forward<K>(key), c);
  buckets_[i] = Bucket{position, static_cast<uint32_t>(h)};
  CheckIndex(position);
  return {position, true};
}

#ifdef NDEBUG
inline void TermMap::CheckIndex(std::size_t, std::size_t) const {}
#endif

}  // namespace libzor
