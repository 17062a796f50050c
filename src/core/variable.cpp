/*
 * Gives variables a hash, turns type names into enum values and writes variable records as text.
 * FormatVariableRecord builds on two helpers: HasBounds decides whether bounds appear, and
 * FormatBound writes each one.
 */
#include "core/variable.hpp"

#include <array>
#include <functional>
#include <stdexcept>

#include "core/symbols.hpp"

namespace libzor {

std::size_t HashVariable(const VariableWrapper& variable) {
  // Hashes identity, not content: the allocator's address and the id, widened first so that the
  // shift loses no bit. Id 3 contributes 6.
  const auto address = reinterpret_cast<std::uintptr_t>(variable.allocator.get());
  return static_cast<std::size_t>(MixHash(static_cast<uint64_t>(address) ^ (uint64_t{variable.id} << 1)));
}

VariableType VariableTypeFromName(std::string_view name) {
  constexpr std::array<VariableType, 4> kinds{VariableType::Binary, VariableType::Ising, VariableType::Integer,
                                              VariableType::Real};
  for (VariableType kind : kinds) {
    const std::string_view member = VariableTypeName(kind);
    // Equal lengths keep the index below in range for both names.
    if (member.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      // Only ASCII letters are folded, whatever the locale.
      const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      same = lower(member[i]) == lower(name[i]);
    }
    if (same) return kind;
  }
  throw std::invalid_argument(fmt::format("conversion from string {} to enum type {} failed", name, "VariableType"));
}

void FormatBound(fmt::memory_buffer& out, const std::optional<double>& bound, bool lower) {
  if (bound) {
    fmt::format_to(std::back_inserter(out), "{}", *bound);
  } else {
    fmt::format_to(std::back_inserter(out), "{}", lower ? "-inf" : "inf");
  }
}

bool HasBounds(VariableType type) { return type == VariableType::Integer || type == VariableType::Real; }

void FormatVariableRecord(fmt::memory_buffer& out, const VariableRecord& record) {
  // `it` and `out` append to the same buffer, so the bounds FormatBound writes land between the
  // pieces written here.
  auto it = std::back_inserter(out);
  fmt::format_to(it, "{{name: {}, id: {}, type: {}", record.name, record.id, VariableTypeName(record.type));
  if (HasBounds(record.type)) {
    fmt::format_to(it, ", lower_bound: ");
    FormatBound(out, record.lower_bound, true);
    fmt::format_to(it, ", upper_bound: ");
    FormatBound(out, record.upper_bound, false);
  }
  fmt::format_to(it, "}}");
}

}  // namespace libzor
