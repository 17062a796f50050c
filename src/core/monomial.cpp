/*
 * Multiplies monomial keys by merging their sorted id lists, cutting the repeats of each id to the
 * power its variable's type keeps. MultiplyIds does the merge on raw arrays; NormalizeMonomial
 * sorts first and reaches it through ReducePowers, while MergeSymbols hands it room for both
 * lists.
 */
#include "core/monomial.hpp"

namespace libzor {

std::size_t MultiplyIds(const uint32_t* left, std::size_t left_count, const uint32_t* right, std::size_t right_count,
                        const VariableAllocator& allocator, uint32_t* out) {
  const auto& records = allocator.variables;
  std::size_t i = 0, j = 0, m = 0;
  while (i < left_count || j < right_count) {
    const uint32_t id = (j >= right_count || (i < left_count && left[i] <= right[j])) ? left[i] : right[j];
    std::size_t n = 0;
    while (i < left_count && left[i] == id) ++i, ++n;
    while (j < right_count && right[j] == id) ++j, ++n;
    // The count covers both sides: {3, 5} times {3, 7} gives {5, 7} if 3 is Ising, {3, 5, 7} if it
    // is Binary.
    for (n = KeptPower(records.type(id), n); n > 0; --n) out[m++] = id;
  }
  return m;
}

void NormalizeMonomial(Symbols& key, const VariableAllocator& allocator) {
  auto& ids = key.mutable_ids();
  // Most keys of a conversion hold one or two ids: ordered by one comparison, not a sort.
  if (ids.size() < 2) return;
  if (ids.size() == 2 && ids[0] != ids[1]) {
    if (ids[0] > ids[1]) std::swap(ids[0], ids[1]);
    return;
  }
  std::sort(ids.begin(), ids.end());
  // Without a repeat there is nothing to reduce, as a single factor is kept whatever its type.
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) ids.resize(ReducePowers(ids.data(), ids.size(), allocator));
}

Symbols SquareKey(uint32_t a, const VariableAllocator& allocator) {
  switch (SquareOf(a, allocator)) {
    case Square::kOne: return Symbols();
    case Square::kSelf: return Symbols(&a, 1);
    case Square::kSquare: break;
  }
  const uint32_t ids[2] = {a, a};
  return Symbols(ids, 2);
}

Symbols MergeSymbols(const Symbols& left, const Symbols& right, const VariableAllocator& allocator) {
  const auto& l = left.ids();
  const auto& r = right.ids();
  const std::size_t total = l.size() + r.size();
  if (total <= Symbols::Ids::kInline) {
    // Merged on the stack, then stored into the key at once.
    uint32_t ids[Symbols::Ids::kInline];
    return Symbols(ids, MultiplyIds(l.data(), l.size(), r.data(), r.size(), allocator, ids));
  }
  Symbols result;
  auto& out = result.mutable_ids();
  // MultiplyIds writes through a bare pointer and cannot grow the key, so the full length is made
  // first, then cut to the count it returns.
  out.resize(total);
  out.resize(MultiplyIds(l.data(), l.size(), r.data(), r.size(), allocator, out.data()));
  return result;
}

}  // namespace libzor
