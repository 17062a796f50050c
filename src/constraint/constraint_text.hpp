// Text, representation and LaTeX forms of conditionals and constraints.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "constraint/constraint.hpp"
#include "module/formatters.hpp"

namespace libzor {

/// "left op right" (BW: "lower op left op right"); the polynomial always in its text form.
std::string ConditionalText(const Conditional& conditional, bool latex);

/// The plain, representation or LaTeX form of a constraint.
std::string FormatConstraint(const Constraint& constraint, DisplayMode mode);

/// Escapes the LaTeX specials of a label, each character once.
std::string EscapeLatex(std::string_view text);

}  // namespace libzor

/// Spec: a run of "r" and "l", the last one deciding ("l" LaTeX, otherwise plain).
template <>
struct fmt::formatter<libzor::Conditional> {
  bool latex = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    for (; it != ctx.end() && *it != '}'; ++it) {
      if (*it == 'l') {
        latex = true;
      } else if (*it == 'r') {
        latex = false;
      } else {
        throw fmt::format_error("invalid format");
      }
    }
    return it;
  }
  template <typename Context>
  auto format(const libzor::Conditional& conditional, Context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", libzor::ConditionalText(conditional, latex));
  }
};

template <>
struct fmt::formatter<libzor::Constraint> : libzor::DisplayFormatter {
  template <typename Context>
  auto format(const libzor::Constraint& constraint, Context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", libzor::FormatConstraint(constraint, mode));
  }
};
