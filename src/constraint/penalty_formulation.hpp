// How a constraint's penalty polynomial is formed when it is generated.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "constraint/conversion_types.hpp"

namespace libzor {

/// Selects the penalty built for a constraint; the last three are the relaxation formulations.
enum class PenaltyFormulation : int32_t {
  Default = 0,
  IntegerVariable = 1,
  RealVariable = 2,
  Relaxation = 3,
  LinearRelaxation = 4,
  QuadraticRelaxation = 5,
};

/// The member names indexed by value.
inline constexpr std::array<std::string_view, 6> kPenaltyFormulationNames{
    "Default", "IntegerVariable", "RealVariable", "Relaxation", "LinearRelaxation", "QuadraticRelaxation"};

/// The type's own name in texts.
inline constexpr std::string_view kPenaltyFormulationTypeName = "PenaltyFormulation";

/// The member name; empty for a value outside the members.
std::string_view PenaltyFormulationName(PenaltyFormulation formulation);

/// Whether the formulation is one of the three relaxations.
inline bool IsRelaxation(PenaltyFormulation f) {
  return f == PenaltyFormulation::Relaxation || f == PenaltyFormulation::LinearRelaxation ||
         f == PenaltyFormulation::QuadraticRelaxation;
}

/// A `penalty_formulation` argument: a name as the caller wrote it, or a member.
using PenaltyFormulationArgument = std::variant<std::string, PenaltyFormulation>;

/// The member named by `text` (ASCII case-insensitive, same length only); std::invalid_argument otherwise.
PenaltyFormulation ParsePenaltyFormulation(std::string_view text);

/// The member of an argument: unchanged, or parsed from its name.
PenaltyFormulation ToPenaltyFormulation(const PenaltyFormulationArgument& argument);

template <>
struct EnumTraits<PenaltyFormulation> {
  static constexpr std::string_view name = kPenaltyFormulationTypeName;
  static std::string_view MemberName(PenaltyFormulation v) { return PenaltyFormulationName(v); }
};

}  // namespace libzor

template <>
struct fmt::formatter<libzor::PenaltyFormulation> : libzor::ConversionEnumFormatter<libzor::PenaltyFormulation> {};
