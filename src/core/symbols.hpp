// The monomial key of a polynomial term.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace libzor {

/// The 128-bit multiply-fold mixer behind the key hash.
inline uint64_t MixHash(uint64_t a) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * 0x9e3779b97f4a7c15ull;
  return static_cast<uint64_t>(product >> 64) ^ static_cast<uint64_t>(product);
}

/// Hash of a sorted id sequence.
/// A bijective mix of all 64 bits into each other (MurmurHash3's finaliser): keys that differ in a few
/// low bits spread over a whole table.
inline uint64_t MixBits(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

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

/// A key's ids in 16 bytes: up to four inline, more on the heap. Terms are stored by the
/// million, so the key's size is the polynomial's memory volume: a term is 24 bytes.
///
/// The last word tells the form: below kFirstTag it is the fourth id of four held in place;
/// kFirstTag + n says n < 4 ids are held in place; kHeapTag says the ids lie on the heap, the
/// first two words holding their address and the third their number (the capacity lies in the
/// word before the first id). Four ids of which one is kFirstTag or more go to the heap (so that
/// sorting them in place keeps the form), and no variable gets such an id (VariableTable), so an
/// id written in place never reads as a tag.
class KeyIds {
 public:
  using value_type = uint32_t;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = uint32_t&;
  using const_reference = const uint32_t&;
  using pointer = uint32_t*;
  using const_pointer = const uint32_t*;
  using iterator = uint32_t*;
  using const_iterator = const uint32_t*;

  static constexpr uint32_t kInline = 4;
  static constexpr uint32_t kFirstTag = 0xFFFFFFF0u;
  static constexpr uint32_t kHeapTag = 0xFFFFFFFFu;

  KeyIds() noexcept = default;
  KeyIds(std::initializer_list<uint32_t> ids) : KeyIds(ids.begin(), ids.size()) {}
  /// The ids of [ids, ids + count).
  KeyIds(const uint32_t* ids, std::size_t count) {
    if (FitsInline(ids, count)) {
      CopyInline(ids, count);
    } else {
      CopyToHeap(ids, count);
    }
  }
  // Inline ids are copied as the 16 bytes they are, with no library call.
  KeyIds(const KeyIds& other) {
    if (other.is_inline()) {
      CopyWords(other);
    } else {
      CopyFromHeap(other);
    }
  }
  KeyIds(KeyIds&& other) noexcept {
    CopyWords(other);
    other.Reset();
  }
  KeyIds& operator=(const KeyIds& other) {
    if (is_inline() && other.is_inline()) {
      CopyWords(other);
    } else if (this != &other) {
      assign(other.begin(), other.end());
    }
    return *this;
  }
  KeyIds& operator=(KeyIds&& other) noexcept {
    if (this != &other) {
      Free();
      CopyWords(other);
      other.Reset();
    }
    return *this;
  }
  ~KeyIds() { Free(); }

  uint32_t* data() noexcept { return is_inline() ? words_ : heap(); }
  const uint32_t* data() const noexcept { return is_inline() ? words_ : heap(); }
  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data() + size(); }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size(); }
  std::size_t size() const noexcept {
    const uint32_t last = words_[3];
    if (last < kFirstTag) return kInline;
    return last != kHeapTag ? last - kFirstTag : words_[2];
  }
  bool empty() const noexcept { return size() == 0; }
  uint32_t& operator[](std::size_t i) noexcept { return data()[i]; }
  uint32_t operator[](std::size_t i) const noexcept { return data()[i]; }

  /// Keeps the capacity.
  void clear() noexcept { Settle(0, is_inline()); }
  void pop_back() noexcept { Settle(size() - 1, is_inline()); }
  void push_back(uint32_t id) {
    const std::size_t n = size();
    if (n == capacity()) Grow(n + 1);
    uint32_t* base = data();
    base[n] = id;
    Settle(n + 1, base == words_);
  }
  void reserve(std::size_t n) {
    if (n > capacity()) Reallocate(n);
  }
  /// New ids are zero.
  void resize(std::size_t n) {
    const std::size_t old = size();
    if (n > old) {
      reserve(n);
      uint32_t* base = data();
      std::fill(base + old, base + n, 0u);
      Settle(n, base == words_);
    } else {
      Settle(n, is_inline());
    }
  }
  /// The ids of [first, last), which may lie in this list.
  void assign(const uint32_t* first, const uint32_t* last) {
    const std::size_t n = static_cast<std::size_t>(last - first);
    if (is_inline() && FitsInline(first, n)) {
      CopyInline(first, n);  // reads all ids before it stores: safe for a range inside this list
      return;
    }
    if (n > capacity() || is_inline()) {
      KeyIds fresh;
      fresh.Reallocate(std::max<std::size_t>(n, kInline + 1));
      std::copy(first, last, fresh.data());
      fresh.words_[2] = static_cast<uint32_t>(n);
      *this = std::move(fresh);
      return;
    }
    if (n != 0) std::memmove(heap(), first, n * sizeof(uint32_t));
    words_[2] = static_cast<uint32_t>(n);
  }
  /// `count` copies of `id` before `pos`.
  iterator insert(const_iterator pos, std::size_t count, uint32_t id) {
    const std::size_t at = static_cast<std::size_t>(pos - data());
    const std::size_t n = size() + count;
    uint32_t* base = Open(at, count);
    std::fill_n(base + at, count, id);
    Settle(n, base == words_);
    return data() + at;
  }
  /// The ids of [first, last), which must lie outside this list, before `pos`.
  iterator insert(const_iterator pos, const uint32_t* first, const uint32_t* last) {
    const std::size_t at = static_cast<std::size_t>(pos - data());
    const std::size_t n = size() + static_cast<std::size_t>(last - first);
    uint32_t* base = Open(at, n - size());
    std::copy(first, last, base + at);
    Settle(n, base == words_);
    return data() + at;
  }
  iterator erase(const_iterator first, const_iterator last) {
    uint32_t* base = data();
    const std::size_t at = static_cast<std::size_t>(first - base);
    const std::size_t gone = static_cast<std::size_t>(last - first);
    const std::size_t old = size();
    std::copy(base + at + gone, base + old, base + at);
    Settle(old - gone, base == words_);
    return data() + at;
  }

  // A loop, not std::equal: that calls memcmp, costly for the few ids of a key.
  friend bool operator==(const KeyIds& a, const KeyIds& b) noexcept {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    const uint32_t* x = a.data();
    const uint32_t* y = b.data();
    for (std::size_t i = 0; i < n; ++i) {
      if (x[i] != y[i]) return false;
    }
    return true;
  }

 private:
  static bool FitsInline(const uint32_t* ids, std::size_t count) noexcept {
    return count < kInline || (count == kInline && BelowTags(ids));
  }
  static bool BelowTags(const uint32_t* ids) noexcept {
    return std::max(std::max(ids[0], ids[1]), std::max(ids[2], ids[3])) < kFirstTag;
  }
  bool is_inline() const noexcept { return words_[3] != kHeapTag; }
  std::size_t capacity() const noexcept { return is_inline() ? kInline : heap()[-1]; }
  uint32_t* heap() const noexcept {
    uint32_t* p;
    std::memcpy(&p, words_, sizeof(p));
    return p;
  }
  // The size after the ids of [0, n) were written where they lie (in place where `inline_ids`,
  // told by the caller since a fourth id written in place may read as a tag): four ids not all
  // below the tags go to the heap.
  void Settle(std::size_t n, bool inline_ids) {
    if (!inline_ids) {
      words_[2] = static_cast<uint32_t>(n);
    } else if (n < kInline) {
      words_[3] = kFirstTag + static_cast<uint32_t>(n);
    } else if (!BelowTags(words_)) {
      Spill();
    }
  }
  void CopyWords(const KeyIds& other) noexcept { std::memcpy(words_, other.words_, sizeof(words_)); }
  // Sets the inline ids (FitsInline) with one 16-byte store built in a register: a copy of the key
  // that follows reads them back as one 16-byte load, which a store of a single id cannot forward,
  // so would wait for the stores to reach the cache.
  void CopyInline(const uint32_t* ids, std::size_t count) noexcept {
    using Lanes = uint32_t __attribute__((vector_size(16)));
    const Lanes lanes = {count > 0 ? ids[0] : 0u, count > 1 ? ids[1] : 0u, count > 2 ? ids[2] : 0u,
                         count > 3 ? ids[3] : kFirstTag + static_cast<uint32_t>(count)};
    static_assert(sizeof(lanes) == sizeof(words_));
    std::memcpy(words_, &lanes, sizeof(lanes));
  }
  void Free() noexcept {
    if (!is_inline()) {
      uint32_t* block = heap() - 1;
      ::operator delete(block, (std::size_t{block[0]} + 1) * sizeof(uint32_t));
    }
  }
  // The empty inline list, after the storage has been taken or freed.
  void Reset() noexcept {
    words_[0] = words_[1] = words_[2] = 0;
    words_[3] = kFirstTag;
  }
  // The copy constructor for ids on the heap: inline if they fit.
  void CopyFromHeap(const KeyIds& other) {
    const std::size_t n = other.size();
    if (FitsInline(other.heap(), n)) {
      CopyInline(other.heap(), n);
    } else {
      CopyToHeap(other.heap(), n);
    }
  }
  // Out of line: keys on the heap are rare, and the inline path stays small. Fills an empty key.
  [[gnu::noinline]] void CopyToHeap(const uint32_t* ids, std::size_t count) {
    Reallocate(std::max<std::size_t>(count, kInline + 1));
    std::copy(ids, ids + count, heap());
    words_[2] = static_cast<uint32_t>(count);
  }
  // Four ids in place not all below the tags: to the heap.
  [[gnu::noinline]] void Spill() {
    uint32_t ids[kInline];
    std::memcpy(ids, words_, sizeof(ids));
    Reset();
    CopyToHeap(ids, kInline);
  }
  void Grow(std::size_t needed) {
    Reallocate(std::max(needed, std::min(capacity() * 2, kMaxSize)));
  }
  // Moves the ids to a heap buffer of n > kInline ids, the capacity in the word before them.
  void Reallocate(std::size_t n) {
    if (n > kMaxSize) throw std::length_error("a monomial has too many variables");
    auto* block = static_cast<uint32_t*>(::operator new((n + 1) * sizeof(uint32_t)));
    block[0] = static_cast<uint32_t>(n);
    uint32_t* fresh = block + 1;
    const std::size_t count = size();
    std::copy(begin(), end(), fresh);
    Free();
    std::memcpy(words_, &fresh, sizeof(fresh));
    words_[2] = static_cast<uint32_t>(count);
    words_[3] = kHeapTag;
  }
  // Makes room for `count` ids at index `at`, moving the ids after it; returns where the ids lie.
  // The size is left to the caller's Settle, once the room is filled.
  uint32_t* Open(std::size_t at, std::size_t count) {
    const std::size_t n = size();
    if (n + count > capacity()) Grow(n + count);
    uint32_t* base = data();
    if (at != n) std::copy_backward(base + at, base + n, base + n + count);
    return base;
  }

  static constexpr std::size_t kMaxSize = std::numeric_limits<uint32_t>::max() - 1;

  alignas(8) uint32_t words_[4] = {0, 0, 0, kFirstTag};
};
static_assert(sizeof(KeyIds) == 16);

/// Variable ids of one monomial: sorted non-decreasing, a repeated id is a power; the empty key is the constant term.
class Symbols {
 public:
  using Ids = KeyIds;

  /// The constant term's key.
  Symbols() = default;
  /// Takes the ids as they are (no sort).
  explicit Symbols(Ids ids) noexcept : ids_(std::move(ids)) {}
  /// Sorted ids.
  Symbols(const uint32_t* ids, std::size_t count) : ids_(ids, count) {}

  /// The sorted ids.
  const Ids& ids() const { return ids_; }
  /// The ids for builders that fill them; sort them if they may be out of order.
  Ids& mutable_ids() { return ids_; }
  /// HashIds of the ids, computed on each call: not cached, so that a term stays 24 bytes.
  uint64_t hash() const { return HashIds(ids_.data(), ids_.size()); }
  /// Number of ids (the degree of the monomial).
  std::size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }

  /// Sorts the ids.
  void SortIds() { std::sort(ids_.begin(), ids_.end()); }

  friend bool operator==(const Symbols& a, const Symbols& b) { return a.ids_ == b.ids_; }

 private:
  Ids ids_;
};
static_assert(sizeof(Symbols) == 16);
static_assert(sizeof(std::pair<Symbols, double>) == 24);
static_assert(std::is_nothrow_move_constructible_v<Symbols> && std::is_nothrow_move_assignable_v<Symbols>);

/// A key from ids in any order (sorted here; powers are not reduced: see core/monomial.hpp).
Symbols MakeMonomial(const uint32_t* ids, std::size_t count);
inline Symbols MakeMonomial(std::initializer_list<uint32_t> ids) { return MakeMonomial(ids.begin(), ids.size()); }

}  // namespace libzor
