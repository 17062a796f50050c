// The record that expresses every input variable of a converted model through
// the variables of the intermediate model.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/poly.hpp"
#include "module/formatters.hpp"

namespace libzor {

/// Input variable id -> the polynomial over intermediate variables that replaces it, ascending by id.
/// A variable carried over as itself under a new id (most of them) is held as that id alone: a
/// polynomial each would cost a conversion of millions of variables a hundred bytes or more a variable.
class VariableMap {
 public:
  /// Yields (id, polynomial); the polynomial of a carried variable is made in the iterator and lives
  /// until the iterator is read again.
  class const_iterator {
   public:
    using value_type = std::pair<uint32_t, const Poly&>;
    using difference_type = std::ptrdiff_t;

    const_iterator() = default;
    value_type operator*() const;
    const_iterator& operator++() {
      ++k_;
      return *this;
    }
    bool operator==(const const_iterator& other) const { return k_ == other.k_; }

   private:
    friend class VariableMap;
    const_iterator(const VariableMap* map, std::size_t k) : map_(map), k_(k) {}
    const VariableMap* map_ = nullptr;
    std::size_t k_ = 0;
    mutable Poly carried_;
  };

  VariableMap() = default;
  /// Carried variables' new ids are ids of `allocator`.
  explicit VariableMap(Poly::AllocatorPtr allocator) : allocator_(std::move(allocator)) {}

  void reserve(std::size_t entries) {
    ids_.reserve(entries);
    values_.reserve(entries);
  }
  /// Entries come ascending by id.
  void AddCarried(uint32_t id, uint32_t new_id);
  void Add(uint32_t id, Poly value);

  std::size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, ids_.size()}; }
  /// The entry of `id`, or end().
  const_iterator find(uint32_t id) const;

 private:
  // values_[k]: the new id of a carried variable, or kReplaced | the replacement's place in replacements_.
  static constexpr uint32_t kReplaced = 0x8000'0000u;
  std::vector<uint32_t> ids_;
  std::vector<uint32_t> values_;
  std::vector<Poly> replacements_;
  Poly::AllocatorPtr allocator_;
};

/// Input variable id -> the polynomial over intermediate variables that replaces it.
/// Only input variables are keys; one that is neither used nor replaced has no entry.
/// Immutable once the conversion has built it.
struct IntermediateMapping {
  using Map = VariableMap;

  std::shared_ptr<VariableAllocator> allocator;  ///< the input model's variables; null when it had none
  Map mapping;                                   ///< keyed by input variable id

  /// The entry of a lone input variable with coefficient 1 of this record's own
  /// allocator; end() for any other key. Never throws.
  Map::const_iterator Find(const Poly& key) const;
  /// Whether Find succeeds.
  bool Contains(const Poly& key) const { return Find(key) != mapping.end(); }
  /// The entry of a key; std::invalid_argument with the key's text form when there is none.
  Poly At(const Poly& key) const;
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
