// Degree reduction: Ishikawa / Kolmogorov-Zabih-Freedman-Drineas forms with
// per-term auxiliary variables, and substitution of Binary pairs by new variables.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "constraint/constraint.hpp"
#include "core/poly.hpp"
#include "model/conversion_state.hpp"

namespace libzor {

/// Adds to `result` the quadratic expansion of a·x_1⋯x_d (Binary, d >= 3) whose minimum over its new
/// auxiliary variables (made in `allocator`) is the term.
void QuadratizeBinaryTerm(const Symbols& key, double a, VariableAllocator& allocator, Poly& result);
/// The same for a·s_1⋯s_d over Ising variables.
void QuadratizeIsingTerm(const Symbols& key, double a, VariableAllocator& allocator, Poly& result);
/// Every term of degree 3 or more replaced by its expansion; mixed-kind terms throw std::invalid_argument.
Poly QuadratizeTermsIshikawaKZFD(const Poly& poly);

/// Reduces the objective (a Poly) and the penalty entries above degree 2.
void QuadratizeIshikawaKZFD(ConversionState& state);

/// Reduces the objective and penalties to `objective_target`, kept equality left sides to
/// `equality_target` and kept inequality left sides to `inequality_target` by pairing Binary
/// variables; returns the constraints tying each pair variable to its pair, in creation order.
/// `native_equalities`: the solver keeps equality constraints of degree 2 (pair constraints get no penalty).
std::vector<Constraint> QuadratizeSubstitute(ConversionState& state, const std::shared_ptr<VariableAllocator>& allocator,
                                             int32_t objective_target, int32_t equality_target,
                                             int32_t inequality_target, double substitution_multiplier,
                                             bool native_equalities);

}  // namespace libzor
