// Replacement of variables by numbers or by polynomials.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstdint>

#include "core/poly.hpp"

namespace libzor {

/// Variable id -> number, and the allocator of the keys (empty only for an empty mapping).
struct ValueSubstitution {
  boost::unordered_flat_map<uint32_t, double> values;
  Poly::AllocatorPtr allocator;
};

/// Variable id -> replacement polynomial, and the allocator of the keys.
struct PolySubstitution {
  boost::unordered_flat_map<uint32_t, Poly> polys;
  Poly::AllocatorPtr allocator;
};

/// Mapped variables multiplied into the coefficients (with the out-of-bounds warning); the rest stay.
Poly SubstituteValues(const Poly& poly, const ValueSubstitution& substitution);

/// Each term becomes its coefficient times the replacements of its mapped variables times its other
/// variables; `result_allocator` empty means the polynomial's own.
Poly SubstitutePolys(const Poly& poly, const PolySubstitution& substitution,
                     Poly::AllocatorPtr result_allocator = nullptr);

/// Throws the different-allocator error when the keys' and the polynomial's allocators are both present and differ.
void CheckSubstitutionAllocator(const Poly::AllocatorPtr& keys_allocator, const Poly& poly);

}  // namespace libzor
