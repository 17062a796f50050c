#include "core/symbols.hpp"

#include <algorithm>

#include "core/variable_allocator.hpp"

namespace libzor {

Symbols MakeMonomial(const uint32_t* ids, std::size_t count) {
  Symbols key;
  key.mutable_ids().assign(ids, ids + count);
  key.SortIds();
  return key;
}

namespace {

// Writes the merged ids to `out` (room for both keys' ids) and returns their number.
std::size_t MergeIds(const Symbols::Ids& l, const Symbols::Ids& r, const VariableAllocator& allocator, uint32_t* out) {
  std::size_t i = 0, j = 0, m = 0;
  const auto& records = allocator.variables;
  while (i < l.size() || j < r.size()) {
    const uint32_t b = (j >= r.size() || (i < l.size() && l[i] <= r[j])) ? l[i] : r[j];
    std::size_t n = 0;
    while (i < l.size() && l[i] == b) ++i, ++n;
    while (j < r.size() && r[j] == b) ++j, ++n;
    switch (records[b].type) {
      case VariableType::Binary: n = 1; break;
      case VariableType::Ising: n %= 2; break;
      default: break;
    }
    for (; n > 0; --n) out[m++] = b;
  }
  return m;
}

}  // namespace

Symbols MergeSymbols(const Symbols& left, const Symbols& right, const VariableAllocator& allocator) {
  const std::size_t total = left.size() + right.size();
  if (total <= Symbols::Ids::kInline) {
    // Merged on the stack, then stored into the key at once.
    uint32_t ids[Symbols::Ids::kInline];
    return Symbols(ids, MergeIds(left.ids(), right.ids(), allocator, ids));
  }
  Symbols result;
  auto& out = result.mutable_ids();
  out.resize(total);
  out.resize(MergeIds(left.ids(), right.ids(), allocator, out.data()));
  return result;
}

Symbols MultiplySymbols(const Symbols& left, const Symbols& right, const VariableAllocator& allocator) {
  if (left.size() == 1 && right.size() == 1 && left.ids()[0] != right.ids()[0]) {
    // Two different variables, the commonest product: no merge and no power rule.
    const uint32_t ids[2] = {std::min(left.ids()[0], right.ids()[0]), std::max(left.ids()[0], right.ids()[0])};
    return Symbols(ids, 2);
  }
  return MergeSymbols(left, right, allocator);
}

}  // namespace libzor
