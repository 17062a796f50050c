#include "core/symbols.hpp"

#include <algorithm>

namespace libzor {

Symbols MakeMonomial(const uint32_t* ids, std::size_t count) {
  Symbols key;
  key.mutable_ids().assign(ids, ids + count);
  key.SortIds();
  return key;
}

}  // namespace libzor
