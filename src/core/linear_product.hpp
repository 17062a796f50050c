// The product of two polynomials of degree at most one, the shape of every
// squared constraint left-hand side.
#pragma once

#include <cstdint>
#include <span>

#include "core/poly.hpp"

namespace libzor {

/// Fills `product` (empty) with the terms of a·b exactly as the general product makes them (keys, order,
/// sums and erasures alike), finding repeated keys by position instead of by lookup. Returns false and
/// leaves `product` alone when a key of degree 2 or more occurs or the product is too large to index.
bool LinearProductTerms(const Poly::TermMap& a, const Poly::TermMap& b, const VariableAllocator& allocator,
                        Poly::TermMap& product);

/// The id that stands for the constant term below.
inline constexpr uint32_t kLinearConstant = UINT32_MAX;

/// The same over factors given term by term in order: each term's variable id (kLinearConstant for the
/// constant term, at most one) and coefficient. `terms` gets the product's terms in order.
bool LinearProductTerms(std::span<const uint32_t> ida, std::span<const double> ca, std::span<const uint32_t> idb,
                        std::span<const double> cb, const VariableAllocator& allocator, TermVector& terms);

}  // namespace libzor
