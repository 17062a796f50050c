#include "core/variable.hpp"

#include <array>
#include <functional>
#include <stdexcept>

#include "core/symbols.hpp"

namespace nb = nanobind;

namespace libzor {

std::size_t HashVariable(const VariableWrapper& variable) {
  const auto address = reinterpret_cast<std::uintptr_t>(variable.allocator.get());
  return static_cast<std::size_t>(MixHash(static_cast<uint64_t>(address) ^ (uint64_t{variable.id} << 1)));
}

VariableType VariableTypeFromName(std::string_view name) {
  constexpr std::array<VariableType, 4> kinds{VariableType::Binary, VariableType::Ising, VariableType::Integer,
                                              VariableType::Real};
  for (VariableType kind : kinds) {
    const std::string_view member = VariableTypeName(kind);
    if (member.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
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

namespace {

bool HasBounds(VariableType type) { return type == VariableType::Integer || type == VariableType::Real; }

}  // namespace

void FormatVariableRecord(fmt::memory_buffer& out, const VariableRecord& record) {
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

void ReprPrettyVariable(nb::handle printer, bool cycle, const VariableRecord& record) {
  if (cycle) {
    printer.attr("text")("Variable(...)");
    return;
  }
  nb::object group = printer.attr("group")(4, "Variable({", "})");
  group.attr("__enter__")();
  const auto field = [&](const char* key, std::string_view value, bool first) {
    if (first) {
      printer.attr("breakable")("");
    } else {
      printer.attr("breakable")();
    }
    printer.attr("text")(fmt::format("\"{}\": {},", key, value));
  };
  field("name", record.name, true);
  field("id", fmt::format("{}", record.id), false);
  field("type", VariableTypeName(record.type), false);
  if (HasBounds(record.type)) {
    fmt::memory_buffer bound;
    FormatBound(bound, record.lower_bound, true);
    field("lower_bound", std::string_view(bound.data(), bound.size()), false);
    bound.clear();
    FormatBound(bound, record.upper_bound, false);
    field("upper_bound", std::string_view(bound.data(), bound.size()), false);
  }
  printer.attr("breakable")("");
  group.attr("__exit__")(nb::none(), nb::none(), nb::none());
}

}  // namespace libzor
