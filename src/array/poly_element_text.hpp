// Stream insertion of a Poly for the array printer. Temporary local text form
// until the polynomial text module is available; replace by its header.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "core/poly.hpp"

namespace libzor {

// Orders terms by falling degree, then by variable ids, so the text does not depend on the order
// of the term map. With x's id before y's, the terms 3, -x and 2xy give "2 x y - x + 3".
inline std::string PolyPlainText(const Poly& poly) {
  if (poly.empty()) return "0";
  std::vector<Term> terms(poly.terms().begin(), poly.terms().end());
  std::sort(terms.begin(), terms.end(), [](const Term& a, const Term& b) {
    if (a.first.size() != b.first.size()) return a.first.size() > b.first.size();
    return std::lexicographical_compare(a.first.ids().begin(), a.first.ids().end(), b.first.ids().begin(),
                                        b.first.ids().end());
  });
  // A lone constant keeps its sign attached, as in "-3"; the loop below would write "- 3".
  if (terms.size() == 1 && terms[0].first.empty()) return fmt::format("{}", terms[0].second);
  std::string out;
  for (std::size_t k = 0; k < terms.size(); ++k) {
    const double c = terms[k].second;
    // NaN fails c < 0, so it needs its own test to be written after a minus sign.
    if (c < 0 || std::isnan(c)) {
      out += k == 0 ? "- " : " - ";
    } else if (k > 0) {
      out += " + ";
    }
    const double magnitude = std::fabs(c);
    const auto& ids = terms[k].first.ids();
    if (ids.empty()) {
      out += fmt::format("{}", magnitude);
      continue;
    }
    // A coefficient within about 1e-10 of 1 in size is left out: -1 times x prints as "- x".
    const bool unit = magnitude <= 1.0000000001 && magnitude + 1e-10 >= 1;
    if (!unit) out += fmt::format("{}{:.15}", "", magnitude);
    bool first = unit;
    for (std::size_t i = 0; i < ids.size();) {
      // Equal ids standing together form one power: the ids of x, x, y give "x^2 y".
      std::size_t j = i;
      while (j < ids.size() && ids[j] == ids[i]) ++j;
      if (!first) out += ' ';
      first = false;
      out += poly.allocator()->variables[ids[i]].name;
      if (j - i > 1) out += fmt::format("^{}", j - i);
      i = j;
    }
  }
  return out;
}

inline std::ostream& operator<<(std::ostream& stream, const Poly& poly) { return stream << PolyPlainText(poly); }

}  // namespace libzor
