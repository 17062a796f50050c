// The record that expresses every input variable of a converted model through
// the variables of the intermediate model.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "core/poly.hpp"
#include "module/formatters.hpp"

namespace libzor {

/// Input variable id -> the polynomial over intermediate variables that replaces it.
/// Only input variables are keys; one that is neither used nor replaced has no entry.
/// Immutable once the conversion has built it.
struct IntermediateMapping {
  using Map = std::unordered_map<uint32_t, Poly>;

  std::shared_ptr<VariableAllocator> allocator;  ///< the input model's variables; null when it had none
  Map mapping;                                   ///< keyed by input variable id

  /// The entry of a lone input variable with coefficient 1 of this record's own
  /// allocator; null for any other key. Never throws.
  const Poly* Find(const Poly& key) const;
  /// Whether Find succeeds.
  bool Contains(const Poly& key) const { return Find(key) != nullptr; }
  /// The entry of a key; std::invalid_argument with the key's text form when there is none.
  const Poly& At(const Poly& key) const;
  /// The polynomial 1·x of input variable `id`.
  Poly KeyPoly(uint32_t id) const;
};

/// The entries as "key: value" items joined by ", ", in the map's order; items
/// in `mode` (Repr writes "Poly(...)" around key and value, the others plain text).
std::string FormatMappingItems(const IntermediateMapping& mapping, DisplayMode mode);

/// Text forms of the record as a conversion record prints it: "{}" and "{:l}"
/// give "{items}", "{:r}" gives "IntermediateMapping({items})", items always plain.
struct IntermediateMappingFormatter : DisplayFormatter {
  template <typename Context>
  auto format(const IntermediateMapping& mapping, Context& ctx) const {
    const std::string items = FormatMappingItems(mapping, DisplayMode::Latex);
    if (mode == DisplayMode::Repr) return fmt::format_to(ctx.out(), "IntermediateMapping({{{}}})", items);
    return fmt::format_to(ctx.out(), "{{{}}}", items);
  }
};

}  // namespace libzor

template <>
struct fmt::formatter<libzor::IntermediateMapping> : libzor::IntermediateMappingFormatter {};
