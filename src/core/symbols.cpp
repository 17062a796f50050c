#include "core/symbols.hpp"

#include <algorithm>

#include "core/variable_allocator.hpp"

namespace libzor {

uint64_t HashIds(const uint32_t* ids, std::size_t count) {
  if (count == 0) return 0;
  if (count == 1) return MixHash(ids[0]);
  uint64_t h = MixHash(uint64_t{ids[0]} | (uint64_t{ids[1]} << 32));
  for (std::size_t i = 2; i < count; i += 2) {
    const uint64_t c = i + 1 < count ? (uint64_t{ids[i]} | (uint64_t{ids[i + 1]} << 32)) : uint64_t{ids[i]};
    h ^= (h << 6) + (h >> 2) + MixHash(c) + 0x517cc1b727220a95ull;
  }
  return h;
}

void Symbols::Rehash(bool sort) {
  if (sort) std::sort(ids_.begin(), ids_.end());
  hash_ = HashIds(ids_.data(), ids_.size());
}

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
    Symbols pair;
    pair.mutable_ids().push_back(std::min(left.ids()[0], right.ids()[0]));
    pair.mutable_ids().push_back(std::max(left.ids()[0], right.ids()[0]));
    pair.Rehash(false);
    return pair;
  }
  Symbols result = MergeSymbols(left, right, allocator);
  result.Rehash(false);
  return result;
}

}  // namespace libzor
