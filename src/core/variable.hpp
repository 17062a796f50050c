// The handle of one variable and the text forms of variables and kinds.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/variable_allocator.hpp"
#include "module/formatters.hpp"

namespace libzor {

/// One variable of an allocator: its id and a shared reference to the table.
struct VariableWrapper {
  uint32_t id = 0;                              ///< index in the allocator's table
  std::shared_ptr<VariableAllocator> allocator; ///< keeps the table alive

  /// The record this handle stands for (ids are only issued by the table, so no range check).
  const VariableRecord& record() const { return allocator->variables[id]; }
  /// The same record, to change (VariableTable::Writable).
  VariableRecord& writable_record() const { return allocator->variables.Writable(id); }
};

/// Same id and the very same allocator object.
inline bool operator==(const VariableWrapper& a, const VariableWrapper& b) {
  return a.id == b.id && a.allocator == b.allocator;
}

/// A hash that agrees with ==: the id mixed with the allocator's address.
std::size_t HashVariable(const VariableWrapper& variable);

/// The kind named by `name`, ASCII case-insensitively; "conversion from string ... failed" otherwise.
VariableType VariableTypeFromName(std::string_view name);

/// Writes a bound for the text forms: the shortest round-trip text, "-inf"/"inf" when absent.
void FormatBound(fmt::memory_buffer& out, const std::optional<double>& bound, bool lower);

/// Whether variables of the kind carry bounds (Integer and Real).
bool HasBounds(VariableType type);

/// The text form "{name: q_0, id: 0, type: Binary}" (bounds only for Integer and Real).
void FormatVariableRecord(fmt::memory_buffer& out, const VariableRecord& record);

}  // namespace libzor

/// "{}" the member name, "{:r}" "VariableType.<name>".
template <>
struct fmt::formatter<libzor::VariableType> : libzor::PlainDisplayFormatter {
  template <typename Context>
  auto format(libzor::VariableType type, Context& ctx) const {
    const char* name = libzor::VariableTypeName(type);
    if (mode == libzor::DisplayMode::Repr) return fmt::format_to(ctx.out(), "VariableType.{}", name);
    return fmt::format_to(ctx.out(), "{}", name);
  }
};

/// "{}" the text form of a variable, "{:r}" "Variable(<text form>)".
template <>
struct fmt::formatter<libzor::VariableRecord> : libzor::PlainDisplayFormatter {
  template <typename Context>
  auto format(const libzor::VariableRecord& record, Context& ctx) const {
    fmt::memory_buffer text;
    libzor::FormatVariableRecord(text, record);
    const std::string_view view(text.data(), text.size());
    if (mode == libzor::DisplayMode::Repr) return fmt::format_to(ctx.out(), "Variable({})", view);
    return fmt::format_to(ctx.out(), "{}", view);
  }
};
