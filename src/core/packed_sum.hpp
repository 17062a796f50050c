// Sums of terms whose keys hold at most two ids, each key packed in one word (PackedPairKeys), so that no
// key is built, compared or hashed as a key on the way. One index of packed keys serves two modes: one
// thread adding terms one at a time as they come (PackedSum), and the pool summing terms laid out in
// arrays by hash partitions of their keys (SumPackedTerms).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/poly.hpp"
#include "core/sum_contract.hpp"
#include "core/term_map.hpp"

namespace libzor {

/// The slots of an index: a large array mapped from the system apart and given back whole when dropped,
/// where the allocator would keep it for reuse (its threshold for mappings rises as large blocks are freed,
/// and an index split among partitions is many blocks below it).
class SlotArray {
 public:
  SlotArray() = default;
  SlotArray(SlotArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
        mapped_(std::exchange(other.mapped_, false)) {}
  SlotArray& operator=(SlotArray&& other) noexcept {
    if (this != &other) {
      Free();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
  }
  SlotArray(const SlotArray&) = delete;
  SlotArray& operator=(const SlotArray&) = delete;
  ~SlotArray() { Free(); }

  /// `n` slots, each `value`; std::bad_alloc where no memory is left.
  void Assign(std::size_t n, uint32_t value);
  /// The slots given back.
  void Free() noexcept;
  std::size_t size() const { return size_; }
  uint32_t& operator[](std::size_t i) { return data_[i]; }
  const uint32_t& operator[](std::size_t i) const { return data_[i]; }
  const uint32_t* begin() const { return data_; }
  const uint32_t* end() const { return data_ + size_; }

 private:
  uint32_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
};

/// An open-addressing index of packed keys: each slot holds a handle, whose key its owner gives by
/// key_of(handle). Linear probing from a multiplicative hash's high bits; erased slots stay marked until
/// the index is rebuilt.
class PackedIndex {
 public:
  static constexpr uint32_t kFree = UINT32_MAX;
  static constexpr uint32_t kErased = UINT32_MAX - 1;

  /// Empty, with 2^bits slots.
  void Reset(unsigned bits) {
    bits_ = bits;
    slots_.Assign(std::size_t{1} << bits, kFree);
    mask_ = slots_.size() - 1;
    occupied_ = 0;
  }
  /// Empty, with room for `keys` keys.
  void ResetFor(std::size_t keys) {
    unsigned bits = 4;
    while ((std::size_t{1} << bits) < 2 * keys) ++bits;
    Reset(bits);
  }

  /// The slot of `key` and true, or false and the slot it would take: the first erased one on its way,
  /// else the free one that ends it.
  template <typename KeyOf>
  std::pair<std::size_t, bool> Find(uint64_t key, KeyOf&& key_of) const {
    std::size_t erased = SIZE_MAX;
    for (std::size_t i = Home(key);; i = (i + 1) & mask_) {
      const uint32_t handle = slots_[i];
      if (handle == kFree) return {erased != SIZE_MAX ? erased : i, false};
      if (handle == kErased) {
        if (erased == SIZE_MAX) erased = i;
      } else if (key_of(handle) == key) {
        return {i, true};
      }
    }
  }
  /// `handle` put in slot `i`, as Find gave it; true where the index is then over half full.
  bool Place(std::size_t i, uint32_t handle) {
    occupied_ += slots_[i] == kFree;
    slots_[i] = handle;
    return occupied_ * 2 > slots_.size();
  }
  void Erase(std::size_t i) { slots_[i] = kErased; }
  /// Brings the slot where a look-up of `key` starts towards the cache.
  void Prefetch(uint64_t key) const { __builtin_prefetch(&slots_[Home(key)]); }
  /// The handle in the slot where a look-up of `key` starts (kFree or kErased where none).
  uint32_t HomeHandle(uint64_t key) const { return slots_[Home(key)]; }
  uint32_t& operator[](std::size_t i) { return slots_[i]; }

  /// The slot that holds `handle`, whose key is `key`.
  std::size_t SlotOf(uint64_t key, uint32_t handle) const {
    std::size_t i = Home(key);
    while (slots_[i] != handle) i = (i + 1) & mask_;
    return i;
  }
  /// Twice the slots, over the handles it holds.
  template <typename KeyOf>
  void Grow(KeyOf&& key_of) {
    const SlotArray held = std::move(slots_);
    Reset(bits_ + 1);
    for (const uint32_t handle : held) {
      if (handle < kErased) Place(Find(key_of(handle), key_of).first, handle);
    }
  }
  /// 2^bits slots over handles [0, count).
  template <typename KeyOf>
  void Rebuild(unsigned bits, uint32_t count, KeyOf&& key_of) {
    Reset(bits);
    for (uint32_t handle = 0; handle < count; ++handle) Place(Find(key_of(handle), key_of).first, handle);
  }
  unsigned bits() const { return bits_; }
  std::size_t size() const { return slots_.size(); }
  /// The slots given back.
  void Drop() { slots_.Free(); }

 private:
  std::size_t Home(uint64_t key) const { return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - bits_)); }

  SlotArray slots_;
  std::size_t mask_ = 0;
  std::size_t occupied_ = 0;
  unsigned bits_ = 0;
};

/// The one-thread mode: a sum over packed keys in the order they are first met, each addition made as a
/// polynomial's AddTerm makes it (a sum that cancels is erased and the last term takes its place); kept
/// from one sum to the next.
class PackedSum {
 public:
  void Clear() {
    terms_.clear();
    index_.Reset(kInitialBits);
  }
  /// Room for `terms` distinct keys: the terms' room is taken as it is written, and the index is made at
  /// its size at once, so that a large sum grows without a copy or a second index beside it.
  void Reserve(std::size_t terms) {
    terms_.reserve(terms);
    if (terms_.empty() && (std::size_t{1} << index_.bits()) < 2 * terms) index_.ResetFor(terms);
  }

  void Add(uint64_t key, double c) {
    const auto key_of = [this](uint32_t p) { return terms_[p].first; };
    const auto [i, found] = index_.Find(key, key_of);
    if (!found) {
      terms_.emplace_back(key, c);
      if (index_.Place(i, static_cast<uint32_t>(terms_.size() - 1))) {
        index_.Rebuild(index_.bits() + 1, static_cast<uint32_t>(terms_.size()), key_of);
      }
      return;
    }
    const uint32_t p = index_[i];
    const double total = terms_[p].second + c;
    if (!IsWithinTolerance(total)) {
      terms_[p].second = total;
      return;
    }
    index_.Erase(i);
    const uint32_t last = static_cast<uint32_t>(terms_.size() - 1);
    if (p != last) {
      terms_[p] = terms_[last];
      index_[index_.SlotOf(terms_[p].first, last)] = p;
    }
    terms_.pop_back();
  }

  const std::vector<std::pair<uint64_t, double>>& terms() const { return terms_; }
  /// The terms in order, packed, for another sum to go on from; this one is then empty, its index gone.
  std::vector<std::pair<uint64_t, double>> TakeTerms() {
    index_.Drop();
    return std::move(terms_);
  }
  /// Brings where an Add of `key` starts looking towards the cache, for a caller that knows its keys ahead.
  void Prefetch(uint64_t key) const { index_.Prefetch(key); }
  /// Then, once that slot has come, the term it points to.
  void PrefetchTerm(uint64_t key) const {
    const uint32_t handle = index_.HomeHandle(key);
    if (handle < PackedIndex::kErased) __builtin_prefetch(&terms_[handle]);
  }

  /// The sum as terms of a polynomial, in its order, its keys packed by `keys`.
  TermVector Unpacked(const PackedPairKeys& keys) const {
    TermVector out;
    out.reserve(terms_.size());
    for (const auto& [key, c] : terms_) out.emplace_back(keys.Unpack(key), c);
    return out;
  }

  /// As Unpacked, giving back the index before the terms are unpacked and a large sum's packed terms as
  /// they are unpacked, so that the sum and the polynomial are never both whole: the sum is then empty,
  /// and its room gone.
  TermVector Release(const PackedPairKeys& keys);

  // Gives back the room of a large sum: only small ones are worth keeping for the next.
  void Trim() {
    if (index_.size() <= (std::size_t{1} << 16)) return;
    std::vector<std::pair<uint64_t, double>>().swap(terms_);
    index_.Drop();
  }

 private:
  static constexpr unsigned kInitialBits = 10;

  std::vector<std::pair<uint64_t, double>> terms_;
  PackedIndex index_;  // handles: positions in terms_
};

/// PackedSum on the pool, kept from one round of terms to the next: its terms in one array in the sum's
/// order, as PackedSum's, and its index split by hash of the key among partitions that the pool's threads
/// sum side by side, each adding its terms in the order they come. The terms a round makes new wait in their
/// partition until the round's new and cancelled terms are replayed in order on one thread (a cancelled
/// term's place taken by the last term), so that the order and the coefficients are PackedSum's to the bit,
/// on any number of threads.
class PartitionedPackedSum {
 public:
  /// Terms in order; with `skip_small`, one within the tolerance is skipped, as a later group's.
  struct Run {
    const Term* data;
    std::size_t size;
    bool skip_small;
  };
  /// Goes on from the terms of a PackedSum (its order; TakeTerms), with room for about `terms` distinct keys
  /// in all, summed by up to `threads` threads.
  PartitionedPackedSum(std::vector<std::pair<uint64_t, double>>&& sum, std::size_t terms, std::size_t threads);

  /// Adds the runs' terms in order, each key of at most two ids packed by `keys`; false, with nothing
  /// changed, where the sum would grow past 2^31 terms.
  bool Add(std::span<const Run> runs, const PackedPairKeys& keys);
  std::size_t size() const { return terms_.size(); }
  /// As PackedSum::Release: the sum's own room given back as its terms are unpacked.
  TermVector Release(const PackedPairKeys& keys);

 private:
  // A term the round being added makes: its key, its running sum, and its place once the order is replayed.
  struct Fresh {
    uint64_t key;
    double c;
    uint32_t place;
  };
  // A term of a round laid out by partition: its key, coefficient and place in the round.
  struct RoundItem {
    uint64_t key;
    double c;
    uint32_t time;
  };
  struct Partition {
    PackedIndex index;         // places in `terms_`, or kFresh above an index into `fresh`
    std::vector<Fresh> fresh;  // the round's new terms
    std::vector<std::pair<uint32_t, uint64_t>> events;  // the round's terms made or cancelled, by place in the round
  };
  static constexpr uint32_t kFresh = uint32_t{1} << 31;

  void Replay(std::size_t n);
  std::size_t PartitionOf(uint64_t key) const { return static_cast<std::size_t>(MixBits(key) >> (64 - bits_)); }

  unsigned bits_ = 0;
  std::vector<Partition> partitions_;
  std::vector<std::pair<uint64_t, double>> terms_;  // the sum, in its order
  // A round's scratch, kept for the next: rounds of about one size, made and freed in turn, would leave the
  // allocator's heap holding what its top keeps.
  std::vector<uint64_t> packed_;  // kNoPackedTerm where a term is skipped (no packed key is all ones)
  std::vector<double> coefficients_;
  std::vector<uint32_t> counts_;
  std::vector<std::size_t> bounds_;
  std::vector<RoundItem> items_;
  std::vector<uint64_t> window_, made_;
};

/// The pool mode: the sum of the terms at positions [0, n) (keys packed by `keys`, kNoPackedTerm where a
/// position holds none) in groups that start at `group_starts` (increasing, the first 0), as sequential
/// additions make it: each group's terms added one by one into an empty polynomial, and that partial sum's
/// terms then added one by one to the sum of the groups before it. Each key once, in order of its first
/// term, on any number of threads. Declines with nullopt where the sequence would erase a term (a sum
/// within the tolerance) or meet a near-zero term, or where a packed key and a position do not fit 64 bits
/// together (past 2^32 - 2 positions among them). The result has capacity for `room` more terms, which
/// cost address space only until written. `packed` and `coefficients` are the caller's scratch: the sum
/// marks in them the positions it drops and the sums it keeps, and gives the pages of a large scratch back
/// as it writes the result (they may read as zeros once it returns a result).
std::optional<TermVector> SumPackedTerms(const PackedPairKeys& keys, uint64_t* packed, double* coefficients,
                                         std::size_t n, const std::vector<std::size_t>& group_starts,
                                         std::size_t room = 0);

}  // namespace libzor
