// The text form of a polynomial: "{}" plain text, "{:r}" "Poly(...)",
// "{:l}" the same text as plain (callers wrap it for LaTeX documents).
#pragma once

#include <fmt/format.h>

#include <iosfwd>
#include <vector>

#include "core/poly.hpp"
#include "module/formatters.hpp"

namespace libzor {

/// Copies of the terms in display order: more ids first, then ids ascending; the constant last.
TermVector SortedTerms(const Poly& poly);

/// Writes the plain text of already sorted terms, names looked up in the polynomial's allocator.
fmt::appender WritePolyTerms(fmt::appender out, const TermVector& terms, const Poly& poly);

/// Appends the text of `poly` for a display mode; std::runtime_error for an unknown mode.
fmt::appender FormatPoly(DisplayMode mode, fmt::appender out, const Poly& poly);

/// Inserts the plain text as one string, so the stream's width and fill apply to all of it.
std::ostream& operator<<(std::ostream& os, const Poly& poly);

}  // namespace libzor

/// The formatter of Poly (PolyFormatter).
template <>
struct fmt::formatter<libzor::Poly> : libzor::DisplayFormatter {
  auto format(const libzor::Poly& poly, fmt::format_context& ctx) const {
    return libzor::FormatPoly(mode, ctx.out(), poly);
  }
};

namespace libzor {
using PolyFormatter = fmt::formatter<Poly>;
}  // namespace libzor
