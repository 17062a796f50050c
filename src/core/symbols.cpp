#include "core/symbols.hpp"

#include <algorithm>

#include "core/variable_allocator.hpp"

namespace libzor {

Symbols MakeMonomial(const uint32_t* ids, std::size_t count) {
  Symbols key;
  key.mutable_ids().assign(ids, ids + count);
  key.Rehash(true);
  return key;
}

Symbols MergeSymbols(const Symbols& left, const Symbols& right, const VariableAllocator& allocator) {
  Symbols result;
  auto& out = result.mutable_ids();
  out.reserve(left.size() + right.size());
  const auto& l = left.ids();
  const auto& r = right.ids();
  std::size_t i = 0, j = 0;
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
    out.insert(out.end(), n, b);
  }
  return result;
}

Symbols MultiplySymbols(const Symbols& left, const Symbols& right, const VariableAllocator& allocator) {
  if (left.size() == 1 && right.size() == 1 && left.ids()[0] != right.ids()[0]) {
    // Two different variables, the commonest product: no merge and no power rule.
    const uint32_t ids[2] = {std::min(left.ids()[0], right.ids()[0]), std::max(left.ids()[0], right.ids()[0])};
    return Symbols(ids, 2, HashIds(ids, 2));
  }
  Symbols result = MergeSymbols(left, right, allocator);
  result.Rehash(false);
  return result;
}

}  // namespace libzor
