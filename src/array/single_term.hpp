// Constructors of single-term polynomials, used wherever one variable or one
// term becomes a Poly. MakeMonomial and PolyFromMonomial live with Symbols and Poly.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "core/poly.hpp"
#include "core/symbols.hpp"

namespace libzor {

/// The polynomial of one term over `allocator`; without terms when the coefficient is within the tolerance.
Poly PolyFromTerm(Poly::AllocatorPtr allocator, const Term& term);

/// The polynomial 1·x of the variable `id`.
inline Poly PolyFromVariable(Poly::AllocatorPtr allocator, uint32_t id) {
  return PolyFromMonomial(std::move(allocator), MakeMonomial({id}));
}

}  // namespace libzor
