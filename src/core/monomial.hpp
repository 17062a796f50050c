// The product rule of monomial keys: a Binary x·x = x, an Ising s·s = 1, Integer and Real variables
// keep their powers. Every product of keys, and every caller that places a square without building
// its key, takes the rule from here.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/symbols.hpp"
#include "core/variable_allocator.hpp"

namespace libzor {

/// How many of `count` (at least 1) factors of one variable of kind `type` a product keeps.
constexpr std::size_t KeptPower(VariableType type, std::size_t count) noexcept {
  switch (type) {
    case VariableType::Binary: return 1;         // x·x = x
    case VariableType::Ising: return count % 2;  // s·s = 1
    default: return count;
  }
}

/// What the square of one variable is: its factors kept of two.
enum class Square : uint8_t {
  kOne = 0,     ///< the constant 1 (Ising)
  kSelf = 1,    ///< the variable itself (Binary)
  kSquare = 2,  ///< the variable twice (Integer, Real)
};

/// The square of variable `id`.
inline Square SquareOf(uint32_t id, const VariableAllocator& allocator) {
  return static_cast<Square>(KeptPower(allocator.variables.type(id), 2));
}

/// The product of the sorted ids [left, left + left_count) and [right, right + right_count), merged
/// and reduced, written to `out` (room for both); returns its count. `out` may be `left` when
/// right_count is 0: the ids written never pass the ids read.
std::size_t MultiplyIds(const uint32_t* left, std::size_t left_count, const uint32_t* right, std::size_t right_count,
                        const VariableAllocator& allocator, uint32_t* out);

/// Reduces the sorted ids [ids, ids + count) in place; returns how many remain.
inline std::size_t ReducePowers(uint32_t* ids, std::size_t count, const VariableAllocator& allocator) {
  return MultiplyIds(ids, count, nullptr, 0, allocator, ids);
}

/// Sorts a key built in any order and reduces its powers.
void NormalizeMonomial(Symbols& key, const VariableAllocator& allocator);

/// The key of a · a.
Symbols SquareKey(uint32_t a, const VariableAllocator& allocator);

/// The key of a · b for variables a and b.
inline Symbols MultiplyVariables(uint32_t a, uint32_t b, const VariableAllocator& allocator) {
  if (a == b) return SquareKey(a, allocator);
  const uint32_t ids[2] = {std::min(a, b), std::max(a, b)};
  return Symbols(ids, 2);
}

/// The product key of two keys, by MultiplyIds.
Symbols MergeSymbols(const Symbols& left, const Symbols& right, const VariableAllocator& allocator);

/// The product key of two keys. Inline: the product of two single variables, the commonest by far,
/// is a comparison in the callers' loops.
[[gnu::always_inline]] inline Symbols MultiplySymbols(const Symbols& left, const Symbols& right,
                                                      const VariableAllocator& allocator) {
  if (left.size() == 1 && right.size() == 1) return MultiplyVariables(left.ids()[0], right.ids()[0], allocator);
  return MergeSymbols(left, right, allocator);
}

}  // namespace libzor
