// LP text to a Model: variables by first use, bounds, objective and one constraint per row.
#pragma once

#include <istream>
#include <string>
#include <string_view>
#include <utility>

#include "array/variable_generator.hpp"
#include "constraint/penalty_formulation.hpp"
#include "io/lp_lexer.hpp"
#include "model/model.hpp"

namespace libzor {

/// An exponent in LP text may be at most this large.
inline constexpr double kMaxLpExponent = 64;
/// A product or power whose result could exceed this many terms is refused (such a power of a
/// few hundred bytes of text took seconds and gigabytes at 2^24).
inline constexpr double kMaxLpProductTerms = double(1 << 19);
/// All products and powers of one file together may make at most this many terms, or this many
/// per byte of text if that is more: many small expansions stay bounded by the file's size.
inline constexpr double kMinLpExpansionBudget = double(1 << 20);
inline constexpr double kLpExpansionTermsPerByte = 8;
/// A term may hold at most this many variable factors, or this many per byte of text if that is
/// more ("x^64 * x^64 * ..." holds 64 per 7 bytes).
inline constexpr double kMinLpMaxDegree = double(1 << 20);
inline constexpr double kLpDegreePerByte = 16;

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
