/*
 * Keeps a negligible coefficient from being stored as a term; the result still carries the
 * allocator.
 */
#include "array/single_term.hpp"

namespace libzor {

Poly PolyFromTerm(Poly::AllocatorPtr allocator, const Term& term) {
  if (IsWithinTolerance(term.second)) return Poly(std::move(allocator), Poly::TermMap());
  return Poly(std::move(allocator), Poly::TermMap::FromTerm(term));
}

}  // namespace libzor
