// What every sum of terms into a polynomial promises, and the pieces of it that every backend shares.
//
// The sum is the sequence of additions a polynomial makes. Terms come in groups (numbers
// non-decreasing); each group's terms are added one at a time into an empty term map (AddTerm: a new key
// appended; a key met again adds its coefficient, and a sum within the tolerance erases the key, the last
// term moving into its gap), and each group's partial sum is then added to the total of the groups before
// it as `+=` adds it: taken as it is where the total is empty, otherwise term by term, a term within the
// tolerance skipped. The result holds each key once, in that order, with those coefficients to the bit,
// on any number of threads. A backend that cannot promise that for what it is given declines, and the
// planner (core/term_sink.hpp) hands the sum to the ordered map, which never declines.
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>

#include "core/poly.hpp"

namespace libzor {

/// The partial sum of a key's group added to its total of the groups before (taken as it is where there
/// is none yet); false where the sequence would erase the key.
inline bool FoldPartial(bool has_total, double& total, double partial) {
  if (!has_total) {
    total = partial;
    return true;
  }
  total = total + partial;
  return !IsWithinTolerance(total);
}

/// The running sums of a key that the sequence of group additions meets more than once: the terms of a
/// group summed apart, each group's partial sum then added to the total of the groups before it.
struct GroupedSum {
  double total = 0.0;  ///< the sum of the groups before `group`, once has_total
  double partial;      ///< the sum within `group`
  uint32_t group;
  bool has_total = false;

  /// Adds c from group g (never before `group`); false where the sequence would erase the term.
  bool Add(uint32_t g, double c) {
    assert(g >= group);
    if (g == group) {
      partial = partial + c;
      return !IsWithinTolerance(partial);
    }
    const bool kept = Fold();
    group = g;
    partial = c;
    return kept;
  }
  /// The partial sum added to the total; false where that would erase the term.
  bool Fold() {
    const bool kept = FoldPartial(has_total, total, partial);
    has_total = true;
    return kept;
  }
};

/// The place of the pair of ids a <= b among the pairs over `span` ids, row by row of the upper triangle.
constexpr uint64_t TrianglePlace(uint64_t a, uint64_t b, uint64_t span) {
  return a * (2 * span - a + 1) / 2 + (b - a);
}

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
  /// The key of two ids in either order.
  uint64_t PackEither(uint32_t a, uint32_t b) const { return a <= b ? Pack(a, b) : Pack(b, a); }
  /// The packed key; `key` must have at most two ids within the range.
  uint64_t Pack(const Symbols& key) const {
    const auto& ids = key.ids();
    assert(ids.size() <= 2);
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

/// A position of a sum that holds no term.
inline constexpr uint64_t kNoPackedTerm = UINT64_MAX;

/// The table of a dense sum: every key of at most two ids, each in [lo, lo + span), and its place: pairs
/// a <= b (a square where a == b) row by row, then one place per id for keys of one id, then the constant.
struct DenseKeys {
  uint32_t lo = 0;
  uint32_t span = 0;

  uint64_t pairs() const { return uint64_t{span} * (uint64_t{span} + 1) / 2; }
  uint64_t size() const { return pairs() + span + 1; }
  /// The place of the pair of ids a <= b, relative to lo (Pair(span, span): the end of the pairs).
  uint64_t Pair(uint32_t a, uint32_t b) const {
    assert(a <= b && b <= span);
    return TrianglePlace(a, b, span);
  }
  /// A key's ids in one word (a table has fewer than 2^14 ids a side).
  PackedPairKeys packing() const { return PackedPairKeys{lo, 16}; }
  /// The place of ids packed by packing().
  uint64_t PlaceOf(uint32_t packed) const {
    const uint32_t a = packed >> 16, b = packed & 0xFFFF;
    return a != 0 ? Pair(a - 1, b - 1) : b != 0 ? pairs() + (b - 1) : pairs() + span;
  }
  /// The place of a key, nullopt where it has more than two ids or one outside the table.
  std::optional<uint64_t> PlaceOf(const Symbols& key) const {
    const auto& ids = key.ids();
    switch (ids.size()) {
      case 0: return pairs() + span;
      case 1:
        if (ids[0] - lo >= span || ids[0] < lo) return std::nullopt;
        return pairs() + (ids[0] - lo);
      case 2:
        if (ids[0] < lo || ids[1] - lo >= span || ids[0] > ids[1]) return std::nullopt;
        return Pair(ids[0] - lo, ids[1] - lo);
      default: return std::nullopt;
    }
  }
  /// Keys over the ids of [lo, hi], or nullopt where the table would be too large for `additions`
  /// additions (more places than additions, or past 2^27 places).
  static std::optional<DenseKeys> For(uint32_t lo, uint32_t hi, uint64_t additions);
};

}  // namespace libzor
