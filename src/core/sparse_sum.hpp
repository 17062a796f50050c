// Sums of many terms whose keys have at most two ids over a range too wide for a dense table: each key
// is packed into one integer, so that finding the keys met more than once takes partitions of small
// integers held in the cache, never a look-up of a term's key in a map or in the list of terms.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/term_map.hpp"

namespace libzor {

/// Keys of at most two ids within [lo, lo + 2^bits - 1), each packed as (a' << bits) | b' with ids
/// relative to lo plus one, a' <= b', and 0 for a missing id (the constant is 0).
struct PackedPairKeys {
  uint32_t lo = 0;
  unsigned bits = 1;

  /// The key without ids.
  static constexpr uint64_t kConstant = 0;

  /// Keys over the ids of [lo, hi].
  static PackedPairKeys For(uint32_t lo, uint32_t hi);
  /// Keys over the ids below `count`; nullopt where they do not fit a word.
  static std::optional<PackedPairKeys> Below(std::size_t count);
  /// Keys over every id but the all-ones one, 32 bits a side: for sums whose table gains variables on the way.
  static constexpr PackedPairKeys Wide() { return PackedPairKeys{0, 32}; }
  /// The key of one id, and of two in the order given.
  uint64_t Pack(uint32_t a) const { return uint64_t{a - lo} + 1; }
  uint64_t Pack(uint32_t a, uint32_t b) const { return (uint64_t{a - lo} + 1) << bits | (uint64_t{b - lo} + 1); }
  /// The packed key; `key` must have at most two ids within the range.
  uint64_t Pack(const Symbols& key) const {
    const auto& ids = key.ids();
    if (ids.size() == 0) return kConstant;
    if (ids.size() == 1) return Pack(ids[0]);
    return Pack(ids[0], ids[1]);
  }
  /// As Pack, false where `key` holds more than two ids.
  bool TryPack(const Symbols& key, uint64_t& packed) const {
    if (key.size() > 2) return false;
    packed = Pack(key);
    return true;
  }
  Symbols Unpack(uint64_t packed) const;
};

/// A position of the sum that holds no term.
inline constexpr uint64_t kNoPackedTerm = UINT64_MAX;

/// The sum of the terms at positions [0, n) (keys packed by `keys`, kNoPackedTerm where a position holds
/// none) in groups that start at `group_starts` (increasing, the first 0), as sequential additions make
/// it: each group's terms added one by one into an empty polynomial, and that partial sum's terms then
/// added one by one to the sum of the groups before it. Each key once, in order of its first term, on
/// any number of threads. Declines with nullopt where the sequence would erase a term (a sum within the
/// tolerance) or meet a near-zero term, or where a packed key and a position do not fit 64 bits together
/// (past 2^32 - 2 positions among them). The result has capacity for `room` more
/// terms, which cost address space only until written. `packed` and `coefficients` are the caller's
/// scratch: the sum marks in them the positions it drops and the sums it keeps, with no table of its own,
/// and gives the pages of a large scratch back as it writes the result (they may read as zeros once it
/// returns a result).
std::optional<TermVector> SumPackedTerms(const PackedPairKeys& keys, uint64_t* packed, double* coefficients,
                                         std::size_t n, const std::vector<std::size_t>& group_starts,
                                         std::size_t room = 0);

}  // namespace libzor
