#include "array/single_term.hpp"

namespace libzor {

Poly PolyFromTerm(Poly::AllocatorPtr allocator, const Term& term) {
  if (IsWithinTolerance(term.second)) return Poly(std::move(allocator), Poly::TermMap());
  Poly::TermMap terms;
  terms.emplace(term.first, term.second);
  return Poly(std::move(allocator), std::move(terms));
}

}  // namespace libzor
