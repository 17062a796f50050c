// Queries and small derived operations of a polynomial shared by the Python
// classes of polynomials, arrays and values.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/poly.hpp"
#include "core/poly_power.hpp"  // PolyPow

namespace libzor {

/// The id when the polynomial is one variable with coefficient 1 (within 1e-10): one term, one id.
std::optional<uint32_t> SingleVariableId(const Poly& poly);

/// The records of the distinct variables in order of first occurrence (terms in storage order).
std::vector<const VariableRecord*> CollectVariables(const Poly& poly);

/// The record of the single variable; std::runtime_error "Not a single variable ..." otherwise.
const VariableRecord& SingleVariableRecord(const Poly& poly);
/// The same record, to change (VariableTable::Writable).
VariableRecord& WritableVariableRecord(const Poly& poly);

/// p == v: no terms and v within 1e-10 of 0, or only the constant term within 1e-10 of v.
bool IsEqualToNumber(const Poly& poly, double v);

/// Hash of a polynomial with variables that agrees with ==: independent of the terms' order.
uint64_t HashTerms(const Poly& poly);

/// The constant's value (0 without terms); std::invalid_argument for a polynomial with variables.
double NumberValue(const Poly& poly);

/// false without terms, true for the constant 1 (within 1e-10); std::invalid_argument otherwise.
bool TruthValue(const Poly& poly);

/// No terms, or only the constant term.
inline bool IsNumber(const Poly& poly) { return poly.IsConstant(); }
/// No term with more than `degree` ids.
bool HasDegreeAtMost(const Poly& poly, std::size_t degree);
/// Largest number of ids in a term; -1 for the zero polynomial.
int64_t PolyDegree(const Poly& poly);
/// One past the largest variable id of the terms (0 without variables).
uint64_t IdBound(const Poly& poly);

/// 1 - p on p's allocator.
Poly InvertPoly(const Poly& p);

}  // namespace libzor
