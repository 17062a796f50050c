/*
 * Holds one value per variable id and answers lookups by polynomial key. Find does the checking,
 * and At turns its empty result into an exception. Listing goes through LookupIndex, which builds
 * the finite entries once and keeps them, so each assignment has to drop that cache along with the
 * old values.
 */
#include "result/values.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "core/poly_text.hpp"

namespace libzor {

Values::Values() = default;

Values::Values(std::shared_ptr<VariableAllocator> allocator, std::vector<double> values)
    : allocator_(std::move(allocator)), values_(std::move(values)) {}

Values::Values(const Values& other) : allocator_(other.allocator_), values_(other.values_) {}

Values::Values(Values&& other) noexcept
    : allocator_(std::move(other.allocator_)), values_(std::move(other.values_)) {
  // Leaves the source empty, with no entry list describing values it has given away.
  other.values_.clear();
  other.entries_.reset();
}

Values& Values::operator=(const Values& other) {
  if (this != &other) {
    allocator_ = other.allocator_;
    values_ = other.values_;
    entries_.reset();
  }
  return *this;
}

Values& Values::operator=(Values&& other) noexcept {
  if (this != &other) {
    allocator_ = std::move(other.allocator_);
    values_ = std::move(other.values_);
    other.values_.clear();
    other.entries_.reset();
    entries_.reset();
  }
  return *this;
}

Values::~Values() = default;

std::optional<double> Values::Find(const Poly& key) const {
  if (key.size() != 1) return std::nullopt;
  const auto& [symbols, c] = *key.terms().begin();
  // The coefficient may miss 1 by a rounding error; a NaN coefficient fails the comparisons and
  // finds nothing.
  if (symbols.size() != 1 || !(c <= 1.0000000001 && c + kTolerance >= 1)) return std::nullopt;
  // Allocators are compared by pointer, so a key from a separate table with equal contents finds
  // nothing.
  if (!allocator_ || allocator_ != key.allocator()) return std::nullopt;
  const uint32_t index = symbols.ids()[0];
  if (index >= allocator_->variables.size()) return std::nullopt;
  // Two steps: the symbol's id selects the record, and the id stored in that record selects the
  // value.
  const uint64_t id = allocator_->variables[index].id;
  if (id >= values_.size() || !std::isfinite(values_[id])) return std::nullopt;
  return values_[id];
}

double Values::At(const Poly& key) const {
  if (const auto value = Find(key)) return *value;
  throw std::invalid_argument(fmt::format("{}", key));
}

const Values::Entries& Values::LookupIndex() const {
  if (!entries_) {
    // Only variables of the table have keys to show: without a table no entry counts,
    // and ids past its end are never listed (their key polynomial would name nothing).
    const std::size_t end = allocator_ ? std::min<std::size_t>(values_.size(), allocator_->size()) : 0;
    // Filled locally and moved in at the end, so an exception midway leaves the cache unset rather
    // than partial.
    Entries entries;
    for (std::size_t id = 0; id < end; ++id) {
      if (std::isfinite(values_[id])) entries.emplace_back(id, values_[id]);
    }
    entries_ = std::move(entries);
  }
  return *entries_;
}

Poly Values::KeyPoly(uint64_t id) const {
  // The cast to 32 bits loses nothing for ids that fit the monomial's id type; larger ones would
  // wrap to another variable.
  return PolyFromMonomial(allocator_, MakeMonomial({static_cast<uint32_t>(id)}));
}

std::string FormatValuesItems(const Values& values, DisplayMode mode) {
  fmt::memory_buffer out;
  auto it = std::back_inserter(out);
  bool first = true;
  for (const auto& [id, value] : values.LookupIndex()) {
    if (!first) fmt::format_to(it, ", ");
    first = false;
    if (mode == DisplayMode::Repr) {
      fmt::format_to(it, "{:r}: {}", values.KeyPoly(id), value);
    } else {
      fmt::format_to(it, "{:l}: {}", values.KeyPoly(id), value);
    }
  }
  return fmt::to_string(out);
}

}  // namespace libzor
