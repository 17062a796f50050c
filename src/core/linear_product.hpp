// The product of two polynomials of degree at most one, the shape of every
// squared constraint left-hand side.
#pragma once

#include "core/poly.hpp"

namespace libzor {

/// Fills `product` (empty) with the terms of a·b exactly as the general product makes them (keys, order,
/// sums and erasures alike), finding repeated keys by position instead of by lookup. Returns false and
/// leaves `product` alone when a key of degree 2 or more occurs or the product is too large to index.
bool LinearProductTerms(const Poly::TermMap& a, const Poly::TermMap& b, const VariableAllocator& allocator,
                        Poly::TermMap& product);

}  // namespace libzor
