// Sums of polynomials whose keys hold at most two ids, over keys packed in one word (PackedPairKeys).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/poly.hpp"
#include "core/sparse_sum.hpp"

namespace libzor {

// A sum over packed keys in the order they are first met, each addition made as a polynomial's
// AddTerm makes it: a sum that cancels is erased and the last term takes its place. Open addressing over
// positions in the sum, erased slots marked until the table is rebuilt; kept from one sum to the next.
class PackedSum {
 public:
  void Clear() {
    terms_.clear();
    Rebuild(kInitialBits);
  }

  void Add(uint64_t key, double c) {
    std::size_t i = Home(key);
    std::size_t erased = SIZE_MAX;
    for (;; i = (i + 1) & mask_) {
      const uint32_t p = slots_[i];
      if (p == kFree) break;
      if (p == kErased) {
        if (erased == SIZE_MAX) erased = i;
        continue;
      }
      if (terms_[p].first != key) continue;
      const double total = terms_[p].second + c;
      if (!IsWithinTolerance(total)) {
        terms_[p].second = total;
        return;
      }
      slots_[i] = kErased;
      const uint32_t last = static_cast<uint32_t>(terms_.size() - 1);
      if (p != last) {
        terms_[p] = terms_[last];
        slots_[SlotOf(terms_[p].first, last)] = p;
      }
      terms_.pop_back();
      return;
    }
    if (erased != SIZE_MAX) {
      i = erased;
    } else {
      ++occupied_;
    }
    slots_[i] = static_cast<uint32_t>(terms_.size());
    terms_.emplace_back(key, c);
    if (occupied_ * 2 > slots_.size()) Rebuild(bits_ + 1);
  }

  const std::vector<std::pair<uint64_t, double>>& terms() const { return terms_; }

  /// The sum as terms of a polynomial, in its order, its keys packed by `keys`.
  TermVector Unpacked(const PackedPairKeys& keys) const {
    TermVector out;
    out.reserve(terms_.size());
    for (const auto& [key, c] : terms_) out.emplace_back(keys.Unpack(key), c);
    return out;
  }

  // Gives back the room of a large sum: only small ones are worth keeping for the next.
  void Trim() {
    if (slots_.size() <= (std::size_t{1} << 16)) return;
    std::vector<std::pair<uint64_t, double>>().swap(terms_);
    std::vector<uint32_t>().swap(slots_);
  }

 private:
  static constexpr uint32_t kFree = UINT32_MAX;
  static constexpr uint32_t kErased = UINT32_MAX - 1;
  static constexpr unsigned kInitialBits = 10;

  std::size_t Home(uint64_t key) const { return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - bits_)); }

  // The slot holding position `p` of `key`.
  std::size_t SlotOf(uint64_t key, uint32_t p) const {
    std::size_t i = Home(key);
    while (slots_[i] != p) i = (i + 1) & mask_;
    return i;
  }

  void Rebuild(unsigned bits) {
    bits_ = bits;
    slots_.assign(std::size_t{1} << bits, kFree);
    mask_ = slots_.size() - 1;
    occupied_ = terms_.size();
    for (std::size_t p = 0; p < terms_.size(); ++p) {
      std::size_t i = Home(terms_[p].first);
      while (slots_[i] != kFree) i = (i + 1) & mask_;
      slots_[i] = static_cast<uint32_t>(p);
    }
  }

  std::vector<std::pair<uint64_t, double>> terms_;
  std::vector<uint32_t> slots_;
  std::size_t mask_ = 0;
  std::size_t occupied_ = 0;
  unsigned bits_ = 0;
};

}  // namespace libzor
