// The numpy-like array printer and its LaTeX rewriting, shared by the text
// forms of PolyArray and Matrix, and the formatter of PolyArray.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "array/poly_array.hpp"
#include "module/formatters.hpp"

namespace libzor {

/// Print settings fixed for the process; precision -1 leaves the stream's own.
struct ArrayPrintOptions {
  int32_t edge_items = 3;
  int32_t line_width = 75;
  int32_t threshold = 1000;
  int32_t precision = -1;
};

inline constexpr ArrayPrintOptions kArrayPrintOptions{};

/// Writes the bracketed text of an array given by shape and element strides; `text_of(offset)`
/// gives the text of the element at that offset from the first element. Only printed elements are asked.
void PrintArrayText(const std::vector<uint64_t>& shape, const std::vector<std::ptrdiff_t>& strides,
                    const std::function<std::string(std::ptrdiff_t)>& text_of, std::ostream& out);

/// Writes the bracketed text of any strided array whose elements insert into a stream
/// (each element text is what `stream << element` writes into a fresh string stream).
template <typename A>
void PrintArrayText(const A& array, std::ostream& out) {
  const auto* data = array.data();
  std::vector<uint64_t> shape(array.shape().begin(), array.shape().end());
  std::vector<std::ptrdiff_t> strides(array.strides().begin(), array.strides().end());
  PrintArrayText(
      shape, strides,
      [data](std::ptrdiff_t offset) {
        std::ostringstream text;
        text << data[offset];
        return text.str();
      },
      out);
}

/// Replaces every match, left to right, by what `rule` computes from it; the rest is copied unchanged.
std::string ReplaceMatches(const std::string& text, const std::regex& expression,
                           const std::function<std::string(const std::smatch&)>& rule);

/// Rewrites the printed text of an array of two or more dimensions into LaTeX rows.
std::string ArrayTextToLatex(const std::string& text);

/// The text of the array for a display mode: plain, "PolyArray(...)", or (two or more dimensions) LaTeX.
std::string FormatPolyArray(DisplayMode mode, const PolyArray& array);

/// "{}" the text form, "{:r}" the representation, "{:l}" the LaTeX form.
struct PolyArrayFormatter : DisplayFormatter {
  template <typename Context>
  auto format(const PolyArray& array, Context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", FormatPolyArray(mode, array));
  }
};

}  // namespace libzor

template <>
struct fmt::formatter<libzor::PolyArray> : libzor::PolyArrayFormatter {};
