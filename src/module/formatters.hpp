// The formatter protocol shared by every printable type: "{}" gives the text
// form (__str__), "{:r}" the representation (__repr__), "{:l}" the LaTeX form.
// Any other spec is fmt::format_error "invalid format".
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace libzor {

/// The form a parsed spec selects.
enum class DisplayMode : int32_t { Text = 0, Repr = 1, Latex = 3 };

/// Reads at most one spec letter ("r", and "l" when the type has a LaTeX form).
constexpr fmt::format_parse_context::iterator ParseDisplaySpec(fmt::format_parse_context& ctx, DisplayMode& mode,
                                                               bool allow_latex = true) {
  auto it = ctx.begin();
  const auto end = ctx.end();
  mode = DisplayMode::Text;
  if (it == end || *it == '}') return it;
  if (*it == 'r') {
    mode = DisplayMode::Repr;
  } else if (allow_latex && *it == 'l') {
    mode = DisplayMode::Latex;
  } else {
    throw fmt::format_error("invalid format");
  }
  ++it;
  if (it != end && *it != '}') throw fmt::format_error("invalid format");
  return it;
}

/// Base of the formatters of types with all three forms.
struct DisplayFormatter {
  DisplayMode mode = DisplayMode::Text;
  constexpr auto parse(fmt::format_parse_context& ctx) { return ParseDisplaySpec(ctx, mode, true); }
};

/// Base of the formatters of types without a LaTeX form.
struct PlainDisplayFormatter {
  DisplayMode mode = DisplayMode::Text;
  constexpr auto parse(fmt::format_parse_context& ctx) { return ParseDisplaySpec(ctx, mode, false); }
};

}  // namespace libzor
