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

/// A key's ids in 24 bytes: up to four inline, more on the heap. Terms are stored by the
/// million, so the key's size is the polynomial's memory volume.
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

  KeyIds() noexcept = default;
  KeyIds(std::initializer_list<uint32_t> ids) : KeyIds(ids.begin(), ids.size()) {}
  /// The ids of [ids, ids + count).
  KeyIds(const uint32_t* ids, std::size_t count) {
    if (count <= kInline) {
      CopyInline(ids, count);
      size_ = static_cast<uint32_t>(count);
    } else {
      CopyToHeap(ids, count);
    }
  }
  // Inline ids are copied as the 24 bytes they are, with no library call.
  KeyIds(const KeyIds& other) : size_(other.size_), storage_(other.storage_) {
    if (!other.is_inline()) CopyFromHeap(other);
  }
  KeyIds(KeyIds&& other) noexcept : size_(other.size_), capacity_(other.capacity_), storage_(other.storage_) {
    other.Reset();
  }
  KeyIds& operator=(const KeyIds& other) {
    if (is_inline() && other.is_inline()) {
      size_ = other.size_;
      storage_ = other.storage_;
    } else if (this != &other) {
      assign(other.begin(), other.end());
    }
    return *this;
  }
  KeyIds& operator=(KeyIds&& other) noexcept {
    if (this != &other) {
      Free();
      size_ = other.size_;
      capacity_ = other.capacity_;
      storage_ = other.storage_;
      other.Reset();
    }
    return *this;
  }
  ~KeyIds() { Free(); }

  uint32_t* data() noexcept { return is_inline() ? storage_.inline_ : storage_.heap_; }
  const uint32_t* data() const noexcept { return is_inline() ? storage_.inline_ : storage_.heap_; }
  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data() + size_; }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  uint32_t& operator[](std::size_t i) noexcept { return data()[i]; }
  uint32_t operator[](std::size_t i) const noexcept { return data()[i]; }

  /// Keeps the capacity.
  void clear() noexcept { size_ = 0; }
  void pop_back() noexcept { --size_; }
  void push_back(uint32_t id) {
    if (size_ == capacity_) Grow(std::size_t{size_} + 1);
    data()[size_++] = id;
  }
  void reserve(std::size_t n) {
    if (n > capacity_) Reallocate(n);
  }
  /// New ids are zero.
  void resize(std::size_t n) {
    if (n > size_) {
      reserve(n);
      std::fill(data() + size_, data() + n, 0u);
    }
    size_ = static_cast<uint32_t>(n);
  }
  /// The ids of [first, last), which may lie in this list.
  void assign(const uint32_t* first, const uint32_t* last) {
    const std::size_t n = static_cast<std::size_t>(last - first);
    if (n > capacity_) {
      KeyIds fresh;
      fresh.Reallocate(n);
      std::copy(first, last, fresh.data());
      fresh.size_ = static_cast<uint32_t>(n);
      *this = std::move(fresh);
      return;
    }
    if (n <= kInline && is_inline()) {
      CopyInline(first, n);  // reads all ids before it stores: safe for a range inside this list
    } else if (n != 0) {
      std::memmove(data(), first, n * sizeof(uint32_t));
    }
    size_ = static_cast<uint32_t>(n);
  }
  /// `count` copies of `id` before `pos`.
  iterator insert(const_iterator pos, std::size_t count, uint32_t id) {
    const std::size_t at = Open(pos, count);
    std::fill_n(data() + at, count, id);
    return data() + at;
  }
  /// The ids of [first, last), which must lie outside this list, before `pos`.
  iterator insert(const_iterator pos, const uint32_t* first, const uint32_t* last) {
    const std::size_t at = Open(pos, static_cast<std::size_t>(last - first));
    std::copy(first, last, data() + at);
    return data() + at;
  }
  iterator erase(const_iterator first, const_iterator last) {
    const std::size_t at = static_cast<std::size_t>(first - data());
    std::copy(last, const_iterator(end()), data() + at);
    size_ -= static_cast<uint32_t>(last - first);
    return data() + at;
  }

  // A loop, not std::equal: that calls memcmp, costly for the few ids of a key.
  friend bool operator==(const KeyIds& a, const KeyIds& b) noexcept {
    if (a.size_ != b.size_) return false;
    const uint32_t* x = a.data();
    const uint32_t* y = b.data();
    for (std::size_t i = 0; i < a.size_; ++i) {
      if (x[i] != y[i]) return false;
    }
    return true;
  }

 private:
  // inline_ is the active member while capacity_ == kInline, else heap_.
  union Storage {
    uint32_t inline_[kInline];
    uint32_t* heap_;
  };

  bool is_inline() const noexcept { return capacity_ == kInline; }
  // Sets the inline ids (count <= kInline) with one 16-byte store built in a register: a copy of
  // the key that follows reads them back as one 16-byte load, which a store of a single id cannot
  // forward, so would wait for the stores to reach the cache.
  void CopyInline(const uint32_t* ids, std::size_t count) noexcept {
    using Lanes = uint32_t __attribute__((vector_size(16)));
    const Lanes lanes = {count > 0 ? ids[0] : 0u, count > 1 ? ids[1] : 0u, count > 2 ? ids[2] : 0u,
                         count > 3 ? ids[3] : 0u};
    static_assert(sizeof(lanes) == sizeof(storage_.inline_));
    std::memcpy(storage_.inline_, &lanes, sizeof(lanes));
  }
  void Free() noexcept {
    if (!is_inline()) ::operator delete(storage_.heap_, std::size_t{capacity_} * sizeof(uint32_t));
  }
  // The empty inline list, after the storage has been taken or freed.
  void Reset() noexcept {
    if (!is_inline()) storage_ = Storage{};
    size_ = 0;
    capacity_ = kInline;
  }
  // Completes the copy constructor for ids on the heap: inline if they fit.
  void CopyFromHeap(const KeyIds& other) {
    if (size_ <= kInline) {
      storage_ = Storage{};
    } else {
      storage_.heap_ = static_cast<uint32_t*>(::operator new(std::size_t{size_} * sizeof(uint32_t)));
      capacity_ = size_;
    }
    std::copy(other.begin(), other.end(), data());
  }
  // Out of line: keys on the heap are rare, and the inline path stays small.
  [[gnu::noinline]] void CopyToHeap(const uint32_t* ids, std::size_t count) {
    Reallocate(count);
    std::copy(ids, ids + count, storage_.heap_);
    size_ = static_cast<uint32_t>(count);
  }
  void Grow(std::size_t needed) {
    const std::size_t doubled = std::min<std::size_t>(std::size_t{capacity_} * 2, std::numeric_limits<uint32_t>::max());
    Reallocate(std::max(needed, doubled));
  }
  // Moves the ids to a heap buffer of n > kInline ids.
  void Reallocate(std::size_t n) {
    if (n > std::numeric_limits<uint32_t>::max()) throw std::length_error("a monomial has too many variables");
    auto* fresh = static_cast<uint32_t*>(::operator new(n * sizeof(uint32_t)));
    std::copy(begin(), end(), fresh);
    Free();
    storage_.heap_ = fresh;
    capacity_ = static_cast<uint32_t>(n);
  }
  // Makes room for `count` ids at `pos`; returns its index.
  std::size_t Open(const_iterator pos, std::size_t count) {
    const std::size_t at = static_cast<std::size_t>(pos - data());
    if (size_ + count > capacity_) Grow(size_ + count);
    uint32_t* base = data();
    if (at != size_) std::copy_backward(base + at, base + size_, base + size_ + count);
    size_ += static_cast<uint32_t>(count);
    return at;
  }

  uint32_t size_ = 0;
  uint32_t capacity_ = kInline;
  Storage storage_{};
};
static_assert(sizeof(KeyIds) == 24);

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
  /// HashIds of the ids, computed on each call: not cached, so that a term stays 32 bytes.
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
static_assert(sizeof(Symbols) == 24);
static_assert(sizeof(std::pair<Symbols, double>) == 32);
static_assert(std::is_nothrow_move_constructible_v<Symbols> && std::is_nothrow_move_assignable_v<Symbols>);

/// A key from ids in any order (sorted here; powers are not reduced: see core/monomial.hpp).
Symbols MakeMonomial(const uint32_t* ids, std::size_t count);
inline Symbols MakeMonomial(std::initializer_list<uint32_t> ids) { return MakeMonomial(ids.begin(), ids.size()); }

}  // namespace libzor
