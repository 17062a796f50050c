/*
 * Both substitutions rebuild a polynomial term by term, splitting each key into mapped variables,
 * which are multiplied in, and kept ones, which form the remaining monomial. Numbers only scale
 * the coefficient, while polynomials need full products and an allocator shared by everything that
 * enters the result. An empty mapping returns a plain copy.
 */
#include "array/substitute.hpp"

#include "array/evaluate.hpp"
#include "array/single_term.hpp"

namespace libzor {

Poly SubstituteValues(const Poly& poly, const ValueSubstitution& substitution) {
  if (substitution.values.empty()) return poly;
  Poly result(poly.allocator(), Poly::TermMap());
  // Each source term yields at most one result term, so this room suffices.
  result.mutable_terms().reserve(poly.size());
  const VariableAllocator* allocator = poly.allocator().get();
  Symbols::Ids kept;
  for (const auto& [key, c] : poly.terms()) {
    double coefficient = c;
    kept.clear();
    for (uint32_t id : key.ids()) {
      const auto it = substitution.values.find(id);
      if (it == substitution.values.end()) {
        kept.push_back(id);
        continue;
      }
      WarnIfOutOfBounds(allocator->variables[id], it->second);
      coefficient *= it->second;
    }
    // Different terms can end on the same key: with y = 4, 2xy and 3x both land on x, with
    // coefficients 8 and 3.
    if (!IsWithinTolerance(coefficient)) result.AddTerm(MakeMonomial(kept.data(), kept.size()), coefficient);
  }
  return result;
}

Poly SubstitutePolys(const Poly& poly, const PolySubstitution& substitution, Poly::AllocatorPtr result_allocator) {
  if (substitution.polys.empty()) return poly;
  Poly::AllocatorPtr target = result_allocator ? std::move(result_allocator) : poly.allocator();
  Poly result(target, Poly::TermMap());
  Symbols::Ids kept;
  for (const auto& [key, c] : poly.terms()) {
    Poly q(c);
    kept.clear();
    for (uint32_t id : key.ids()) {
      const auto it = substitution.polys.find(id);
      if (it == substitution.polys.end()) {
        // A kept id is an index into its own allocator and means nothing in another. A polynomial
        // over a different allocator therefore passes only if every variable it uses is replaced.
        if (poly.allocator() != target) ThrowDifferentAllocator();
        kept.push_back(id);
        continue;
      }
      const Poly& replacement = it->second;
      // A replacement without an allocator fits any target.
      if (replacement.allocator() && replacement.allocator() != target) ThrowDifferentAllocator();
      q *= replacement;
    }
    // The product with the kept variables applies the kinds' rules, so a kept
    // variable that also came in through a replacement merges with it.
    if (!kept.empty()) q *= PolyFromMonomial(target, MakeMonomial(kept.data(), kept.size()));
    result += std::move(q);
  }
  return result;
}

void CheckSubstitutionAllocator(const Poly::AllocatorPtr& keys_allocator, const Poly& poly) {
  // A missing allocator on either side counts as compatible.
  if (keys_allocator && poly.allocator() && keys_allocator != poly.allocator()) ThrowDifferentAllocator();
}

}  // namespace libzor
