/*
 * Stores a variable mapping as parallel arrays of ids and tagged values, and looks entries up by
 * polynomial key. A value with the kReplaced bit set is an index into the stored replacement
 * polynomials; without it, the value is a new variable id whose polynomial is built on
 * dereference. Lookups binary-search the ids, so entries must be appended in increasing id order,
 * which the add methods do not check.
 */
#include "model/intermediate_mapping.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/poly_text.hpp"

namespace libzor {

VariableMap::const_iterator::value_type VariableMap::const_iterator::operator*() const {
  const uint32_t value = map_->values_[k_];
  if (value & kReplaced) return {map_->ids_[k_], map_->replacements_[value & ~kReplaced]};
  carried_ = PolyFromMonomial(map_->allocator_, MakeMonomial({value}));
  return {map_->ids_[k_], carried_};
}

void VariableMap::AddCarried(uint32_t id, uint32_t new_id) {
  // An id that already has the flag bit would read back as a replacement index.
  if (new_id & kReplaced) throw std::length_error("too many variables for a conversion's mapping");
  ids_.push_back(id);
  values_.push_back(new_id);
}

void VariableMap::Add(uint32_t id, Poly value) {
  if (replacements_.size() >= kReplaced) throw std::length_error("too many variables for a conversion's mapping");
  ids_.push_back(id);
  // Take the index before the push below: with two replacements stored, the third gets kReplaced |
  // 2.
  values_.push_back(kReplaced | static_cast<uint32_t>(replacements_.size()));
  replacements_.push_back(std::move(value));
}

VariableMap::const_iterator VariableMap::find(uint32_t id) const {
  const auto at = std::lower_bound(ids_.begin(), ids_.end(), id);
  if (at == ids_.end() || *at != id) return end();
  return {this, static_cast<std::size_t>(at - ids_.begin())};
}

IntermediateMapping::Map::const_iterator IntermediateMapping::Find(const Poly& key) const {
  if (key.size() != 1) return mapping.end();
  const auto& [symbols, c] = *key.terms().begin();
  // Accepts a lone variable with coefficient about 1, so 2x and x*y miss; the negated test also
  // turns NaN away.
  if (symbols.size() != 1 || !(c <= 1.0000000001 && c + kTolerance >= 1)) return mapping.end();
  if (!allocator || allocator != key.allocator()) return mapping.end();
  const uint32_t id = symbols.ids()[0];
  if (id >= allocator->variables.size()) return mapping.end();
  // The map is keyed by the id held in the variable's entry, not by its index in the table.
  return mapping.find(allocator->variables[id].id);
}

Poly IntermediateMapping::At(const Poly& key) const {
  const Map::const_iterator entry = Find(key);
  if (entry != mapping.end()) return (*entry).second;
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
