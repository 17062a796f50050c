#include "model/intermediate_mapping.hpp"

#include <stdexcept>

#include "core/poly_text.hpp"

namespace libzor {

const Poly* IntermediateMapping::Find(const Poly& key) const {
  if (key.size() != 1) return nullptr;
  const auto& [symbols, c] = *key.terms().begin();
  if (symbols.size() != 1 || !(c <= 1.0000000001 && c + kTolerance >= 1)) return nullptr;
  if (!allocator || allocator != key.allocator()) return nullptr;
  const uint32_t id = symbols.ids()[0];
  if (id >= allocator->variables.size()) return nullptr;
  const auto entry = mapping.find(allocator->variables[id].id);
  return entry == mapping.end() ? nullptr : &entry->second;
}

const Poly& IntermediateMapping::At(const Poly& key) const {
  if (const Poly* value = Find(key)) return *value;
  throw std::invalid_argument(fmt::format("{}", key));
}

Poly IntermediateMapping::KeyPoly(uint32_t id) const { return PolyFromMonomial(allocator, MakeMonomial({id})); }

std::string FormatMappingItems(const IntermediateMapping& mapping, DisplayMode mode) {
  fmt::memory_buffer out;
  auto it = std::back_inserter(out);
  bool first = true;
  for (const auto& [id, value] : mapping.mapping) {
    if (!first) fmt::format_to(it, ", ");
    first = false;
    const Poly key = mapping.KeyPoly(id);
    if (mode == DisplayMode::Repr) {
      fmt::format_to(it, "{:r}: {:r}", key, value);
    } else {
      fmt::format_to(it, "{:l}: {:l}", key, value);
    }
  }
  return fmt::to_string(out);
}

}  // namespace libzor
