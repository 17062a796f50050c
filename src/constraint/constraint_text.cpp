#include "constraint/constraint_text.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "core/poly_text.hpp"

namespace libzor {
namespace {

struct OperatorSymbols {
  std::string_view plain;
  std::string_view latex;
};

constexpr std::array<OperatorSymbols, 5> kSymbols{{{"==", "="}, {"<=", "\\le"}, {">=", "\\ge"}, {"<", "\\lt"}, {">", "\\gt"}}};

}  // namespace

std::string ConditionalText(const Conditional& conditional, bool latex) {
  const auto op = static_cast<int32_t>(conditional.op);
  if (op < 0 || op > 5) return {};
  // BW reads as two LE comparisons.
  const OperatorSymbols& symbols = kSymbols[op == 5 ? 1 : op];
  const std::string_view symbol = latex ? symbols.latex : symbols.plain;
  if (conditional.op == ConditionalOperator::BW) {
    return fmt::format("{} {} {} {} {}", conditional.lower, symbol, conditional.left, symbol, conditional.right);
  }
  return fmt::format("{} {} {}", conditional.left, symbol, conditional.right);
}

std::string EscapeLatex(std::string_view text) {
  // One left-to-right pass replaces exactly what the successive passes would:
  // no pass matches inside the text an earlier one inserted, because the
  // words inserted hold no special character except the backslash, which
  // only the first pass escapes.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\textbackslash"; break;
      case '#': out += "\\#"; break;
      case '$': out += "\\$"; break;
      case '%': out += "\\%"; break;
      case '&': out += "\\&"; break;
      case '~': out += "\\textasciitilde"; break;
      case '_': out += "\\_"; break;
      case '^': out += "\\textasciicircum"; break;
      case '{': out += "\\{"; break;
      case '}': out += "\\}"; break;
      default: out += c; break;
    }
  }
  return out;
}

std::string FormatConstraint(const Constraint& constraint, DisplayMode mode) {
  const Conditional& conditional = constraint.conditional();
  const std::string_view label = constraint.label();
  switch (mode) {
    case DisplayMode::Repr:
      return fmt::format("Constraint({{conditional: {}, weight: {}, label: \"{}\"}})", conditional,
                         constraint.weight(), label);
    case DisplayMode::Latex: {
      std::string prefix = label.empty() ? std::string() : fmt::format("\\text{{{}}}\\colon\\ ", EscapeLatex(label));
      return fmt::format("{}{:l}\\ (\\text{{weight}}\\colon\\ {})", prefix, conditional, constraint.weight());
    }
    default: {
      std::string prefix = label.empty() ? std::string() : fmt::format("{}: ", label);
      return fmt::format("{}{} (weight: {})", prefix, conditional, constraint.weight());
    }
  }
}

}  // namespace libzor
