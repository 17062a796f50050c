/*
 * Renders strided arrays as numpy-like bracketed text and rewrites that text into LaTeX.
 * PrintArrayText hands the shape, strides and element callback to an ArrayPrinter, which walks the
 * array twice: once to collect the printed texts and their greatest width, once to write them with
 * padding, line breaks and "..." for skipped parts. FormatPolyArray prints into a string first and
 * then shapes it by display mode, so the LaTeX form is made from the printed text and not from the
 * elements.
 */
#include "array/array_text.hpp"

#include <algorithm>

#include "core/poly_text.hpp"

namespace libzor {
namespace {

// Keeps references to the caller's shape, strides and callback, so all three must outlive the
// printer.
class ArrayPrinter {
 public:
  ArrayPrinter(const std::vector<uint64_t>& shape, const std::vector<std::ptrdiff_t>& strides,
               const std::function<std::string(std::ptrdiff_t)>& text_of)
      : shape_(shape), strides_(strides), text_of_(text_of) {}

  void Print(std::ostream& out) {
    // A 0-D array has the empty product 1 and prints its bare element without brackets. A zero
    // extent ends here, which also keeps n - 1 in Write from wrapping around.
    uint64_t size = 1;
    for (uint64_t extent : shape_) size *= extent;
    if (size == 0) {
      out << "[]";
      return;
    }
    const auto& options = kArrayPrintOptions;
    // With the threshold at 1000, 1000 elements are printed in full and 1001 are summarized to 3
    // at each end of a long axis; 0 means no summary.
    limit_ = size > static_cast<uint64_t>(options.threshold) ? static_cast<uint64_t>(options.edge_items) : 0;
    Collect(0, 0);
    // One text longer than 20 characters turns padding off for the whole array. The 2 added below
    // is the ", " after an element: width 5 gives 75 / 7 = 10 elements a line.
    if (width_ > 20) width_ = 0;
    line_limit_ = std::max<std::size_t>(3, static_cast<std::size_t>(options.line_width) / (width_ + 2));
    Write(out, 0, 0, 1);
  }

 private:
  // Visits the printed elements in the order Write writes them.
  void Collect(std::size_t axis, std::ptrdiff_t offset) {
    if (axis == shape_.size()) {
      texts_.push_back(text_of_(offset));
      width_ = std::max(width_, texts_.back().size());
      return;
    }
    const uint64_t n = shape_[axis];
    for (uint64_t i = 0; i < n; ++i) {
      // With limit 3 and n = 10 this visits 0, 1, 2, 7, 8, 9, while n = 6 is visited whole. Write
      // must skip by the same condition, since it takes the texts by position.
      if (limit_ != 0 && i == limit_ && n > 2 * limit_) i = n - limit_;
      Collect(axis + 1, offset + static_cast<std::ptrdiff_t>(i) * strides_[axis]);
    }
  }

  void Write(std::ostream& out, std::size_t axis, std::ptrdiff_t offset, std::size_t indent_count) {
    if (axis == shape_.size()) {
      const std::string& text = texts_[next_text_++];
      if (width_ > text.size()) out << std::string(width_ - text.size(), ' ');
      out << text;
      return;
    }
    const uint64_t n = shape_[axis];
    const bool one_dimensional = axis + 1 == shape_.size();
    const std::string indent(indent_count, ' ');
    out << '[';
    std::size_t on_line = 0;
    auto entry = [&](uint64_t i) {
      Write(out, axis + 1, offset + static_cast<std::ptrdiff_t>(i) * strides_[axis], indent_count + 1);
    };
    // Breaks before an element, not after one, so that a full last line leaves no empty line
    // behind it.
    auto wrap = [&] {
      if (one_dimensional && on_line == line_limit_) {
        out << '\n' << indent;
        on_line = 0;
      }
    };
    // Stops one short because the last element takes no comma. With limit 3 and n = 7, i jumps
    // from 3 to 4, and 6 is left for the code after the loop.
    for (uint64_t i = 0; i + 1 < n; ++i) {
      if (limit_ != 0 && i == limit_ && n > 2 * limit_) {
        out << "..., ";
        if (!one_dimensional) {
          out << '\n' << indent;
          on_line = 0;
        }
        i = n - limit_;
      }
      wrap();
      entry(i);
      out << ',';
      if (one_dimensional) {
        out << ' ';
      } else {
        out << '\n' << indent;
      }
      ++on_line;
    }
    wrap();
    entry(n - 1);
    out << ']';
  }

  const std::vector<uint64_t>& shape_;
  const std::vector<std::ptrdiff_t>& strides_;
  const std::function<std::string(std::ptrdiff_t)>& text_of_;
  uint64_t limit_ = 0;
  std::vector<std::string> texts_;
  std::size_t next_text_ = 0;
  std::size_t width_ = 0;
  std::size_t line_limit_ = 0;
};

std::string Repeat(std::string_view piece, std::ptrdiff_t count) {
  std::string result;
  for (std::ptrdiff_t i = 0; i < count; ++i) result += piece;
  return result;
}

}  // namespace

void PrintArrayText(const std::vector<uint64_t>& shape, const std::vector<std::ptrdiff_t>& strides,
                    const std::function<std::string(std::ptrdiff_t)>& text_of, std::ostream& out) {
  ArrayPrinter(shape, strides, text_of).Print(out);
}

// The result is a separate string, so a caller may assign it to the very string it passed as the
// text.
std::string ReplaceMatches(const std::string& text, const std::regex& expression,
                           const std::function<std::string(const std::smatch&)>& rule) {
  std::string result;
  auto begin = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), expression), end; it != end; ++it) {
    const std::smatch& match = *it;
    result.append(begin, match[0].first);
    // No rule produces a "$", so the replacement text is used as it is.
    result += rule(match);
    begin = match[0].second;
  }
  result.append(begin, text.cend());
  return result;
}

std::string ArrayTextToLatex(const std::string& text) {
  if (text.empty() || text.front() != '[') return text;
  static const std::regex openings(R"( *(\[+))", std::regex::ECMAScript);
  static const std::regex closings(R"((\]+)(,?\n?))", std::regex::ECMAScript);
  static const std::regex summaries(R"(( *)(\.\.\., \n))", std::regex::ECMAScript);
  static const std::regex columns(", ", std::regex::ECMAScript);
  // The number of leading brackets is the number of dimensions. In each rule k is the length of
  // one bracket run, so k < 2 marks the edge of a single row inside a matrix.
  const auto d = static_cast<std::ptrdiff_t>(text.find_first_not_of('[') == std::string::npos
                                                 ? text.size()
                                                 : text.find_first_not_of('['));
  std::string latex = ReplaceMatches(text, openings, [d](const std::smatch& m) -> std::string {
    const std::ptrdiff_t k = m.length(1);
    if (d == 1) return R"(&\left[\begin{matrix})";
    if (k < 2) return "";
    return "&" + Repeat(R"(\phantom{[}\left.)", d - k) + Repeat(R"(\left[)", k - 1) + R"(\begin{matrix})";
  });
  latex = ReplaceMatches(latex, closings, [d](const std::smatch& m) -> std::string {
    const std::ptrdiff_t k = m.length(1);
    if (d == 1) return R"(\end{matrix}\right])";
    if (k < 2) return R"(\\)";
    return R"(\end{matrix})" + Repeat(R"(\right])", k - 1) + Repeat(R"(\right.)", d - k) +
           (m.length(2) > 0 ? R"(\\)" : "");
  });
  // Write indents the row axis by d - 1 spaces, so that count means skipped rows within a matrix;
  // fewer spaces mean skipped blocks. This must precede the column pass, which would break up the
  // "..., " matched here.
  latex = ReplaceMatches(latex, summaries, [d](const std::smatch& m) -> std::string {
    if (m.length(1) == d - 1) return R"(..., \\)";
    return "&" + Repeat(R"(\phantom{[})", d - 1) + R"(..., \\)";
  });
  return std::regex_replace(latex, columns, "& ");
}

std::string FormatPolyArray(DisplayMode mode, const PolyArray& array) {
  std::ostringstream stream;
  PrintArrayText(array, stream);
  std::string text = stream.str();
  switch (mode) {
    case DisplayMode::Repr: {
      // Ten spaces, the length of "PolyArray(", keep later rows aligned with the first.
      static const std::regex newline("\n", std::regex::ECMAScript);
      return fmt::format("PolyArray({})", std::regex_replace(text, newline, "\n          "));
    }
    case DisplayMode::Latex:
      if (array.dimension() >= 2) return fmt::format("\\begin{{aligned}}{}\\end{{aligned}}", ArrayTextToLatex(text));
      return text;
    default:
      return text;
  }
}

}  // namespace libzor
