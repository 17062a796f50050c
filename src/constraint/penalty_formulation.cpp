/*
 * Converts penalty formulations to and from their names through one table indexed by enum value;
 * an argument holding text is parsed, while one already holding a member skips the table.
 */
#include "constraint/penalty_formulation.hpp"

#include <stdexcept>

namespace libzor {
namespace {

// Bytes outside A-Z pass through unchanged, whatever the locale.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view PenaltyFormulationName(PenaltyFormulation formulation) {
  const auto index = static_cast<int32_t>(formulation);
  // An enum can carry a cast integer outside the table; the signed comparison also stops negatives
  // before they become huge indices.
  if (index < 0 || index >= static_cast<int32_t>(kPenaltyFormulationNames.size())) return {};
  return kPenaltyFormulationNames[static_cast<std::size_t>(index)];
}

PenaltyFormulation ParsePenaltyFormulation(std::string_view text) {
  // The names all differ in length, so at most one candidate can match.
  for (std::size_t i = 0; i < kPenaltyFormulationNames.size(); ++i) {
    const std::string_view name = kPenaltyFormulationNames[i];
    if (name.size() != text.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k) same = AsciiLower(name[k]) == AsciiLower(text[k]);
    // Table position is the enum value: "realvariable" (12 characters) matches at i = 2,
    // RealVariable.
    if (same) return static_cast<PenaltyFormulation>(i);
    break;
  }
  throw std::invalid_argument(
      fmt::format("conversion from string {} to enum type {} failed", text, kPenaltyFormulationTypeName));
}

PenaltyFormulation ToPenaltyFormulation(const PenaltyFormulationArgument& argument) {
  // A member is returned without a range check.
  if (const auto* member = std::get_if<PenaltyFormulation>(&argument)) return *member;
  return ParsePenaltyFormulation(std::get<std::string>(argument));
}

}  // namespace libzor
