// LP text to a Model: variables by first use, bounds, objective and one constraint per row.
#pragma once

#include <istream>
#include <string>
#include <string_view>
#include <utility>

#include "constraint/penalty_formulation.hpp"
#include "core/variable_generator.hpp"
#include "io/lp_lexer.hpp"
#include "model/model.hpp"

namespace libzor {

/// An exponent in LP text may be at most this large.
inline constexpr double kMaxLpExponent = 64;
/// A product or power whose result could exceed this many terms is refused.
inline constexpr double kMaxLpProductTerms = double(1 << 24);

/// The model of the stream's LP text and the generator owning its variables; every failure
/// of the text is a std::runtime_error naming `filename`, line and column.
std::pair<Model, VariableGenerator> BuildLpModel(std::istream& in, const std::string& filename,
                                                 PenaltyFormulation formulation);

/// As BuildLpModel on text already in memory (a line feed is appended when missing).
std::pair<Model, VariableGenerator> BuildLpModelFromText(std::string text, const std::string& filename,
                                                         PenaltyFormulation formulation);

/// The message of a failure: "file:line:col:", the message, the source line and carets.
std::string FormatLpError(std::string_view text, const std::string& filename, const LpParseError& error);

}  // namespace libzor
