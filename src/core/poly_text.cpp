/*
 * Turns a polynomial into text by copying its terms, sorting the copy and writing each term as
 * sign, magnitude and variable names. Plain and LaTeX modes share that path, while Repr wraps the
 * result of formatting the polynomial again with "{}". Names come from the allocator's records,
 * indexed by id.
 */
#include "core/poly_text.hpp"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <stdexcept>
#include <string>

namespace libzor {

TermVector SortedTerms(const Poly& poly) {
  TermVector terms(poly.terms().begin(), poly.terms().end());
  std::sort(terms.begin(), terms.end(), [](const Term& a, const Term& b) {
    const auto& x = a.first.ids();
    const auto& y = b.first.ids();
    if (x.size() != y.size()) return x.size() > y.size();
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
  });
  return terms;
}

namespace {

// A coefficient of magnitude 1 (within the tolerance) is not written before variables.
bool IsUnitMagnitude(double magnitude) { return magnitude <= 1.0000000001 && magnitude + kTolerance >= 1; }

}  // namespace

fmt::appender WritePolyTerms(fmt::appender out, const TermVector& terms, const Poly& poly) {
  if (terms.empty()) return fmt::format_to(out, "0");
  // A lone constant keeps its own sign, so -3 gives "-3"; the loop below would give "- 3".
  if (terms.size() == 1 && terms.front().first.empty()) return fmt::format_to(out, "{}", terms.front().second);
  // Null without an allocator, so it may be dereferenced only for terms that have ids.
  const auto* records = poly.allocator() ? &poly.allocator()->variables : nullptr;
  for (std::size_t k = 0; k < terms.size(); ++k) {
    const auto& [key, c] = terms[k];
    // NaN is not >= 0, so it takes the negative branch.
    const bool negative = !(c >= 0);
    if (negative) {
      out = fmt::format_to(out, "{}", k == 0 ? "- " : " - ");
    } else if (k > 0) {
      out = fmt::format_to(out, " + ");
    }
    const double magnitude = std::fabs(c);
    if (key.empty()) {
      out = fmt::format_to(out, "{}", magnitude);
      continue;
    }
    bool need_separator = true;
    if (IsUnitMagnitude(magnitude)) {
      // Nothing was written after the sign, so the first name needs no space: -1 on x gives "- x".
      need_separator = false;
    } else {
      // Fifteen significant digits hide rounding noise: 0.1 + 0.2 prints as 0.3 here, but as
      // 0.30000000000000004 in a constant term.
      out = fmt::format_to(out, "{}{:.15}", "", magnitude);
    }
    const auto& ids = key.ids();
    // Equal ids must be adjacent to merge into one power: ids x, x, y give "x^2 y".
    for (std::size_t i = 0; i < ids.size();) {
      std::size_t j = i + 1;
      while (j < ids.size() && ids[j] == ids[i]) ++j;
      out = fmt::format_to(out, "{}{}", need_separator ? " " : "", (*records)[ids[i]].name);
      if (j - i > 1) out = fmt::format_to(out, "^{}", j - i);
      need_separator = true;
      i = j;
    }
  }
  return out;
}

fmt::appender FormatPoly(DisplayMode mode, fmt::appender out, const Poly& poly) {
  switch (mode) {
    case DisplayMode::Text:
    case DisplayMode::Latex:
      return WritePolyTerms(out, SortedTerms(poly), poly);
    case DisplayMode::Repr:
      return fmt::format_to(out, "Poly({})", poly);
  }
  throw std::runtime_error("invalid format specifier");
}

std::ostream& operator<<(std::ostream& os, const Poly& poly) { return os << fmt::format("{}", poly); }

}  // namespace libzor
