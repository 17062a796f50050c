// Building a term map from terms whose keys are known to be distinct.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "core/poly.hpp"

namespace libzor {

/// A term map of `count` terms with pairwise distinct keys, in the order given; make(k) returns term k.
/// No key is looked up: the map's index is built when something first needs it.
template <typename Make>
Poly::TermMap BuildTermMap(std::size_t count, Make&& make) {
  std::vector<Term> terms;
  terms.reserve(count);
  for (std::size_t k = 0; k < count; ++k) terms.push_back(make(k));
  return Poly::TermMap::FromDistinct(std::move(terms));
}

}  // namespace libzor
