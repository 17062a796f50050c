// Substitution between the two two-valued kinds: Ising s = 2x - 1 and Binary x = (s + 1) / 2.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstdint>

#include "array/matrix.hpp"
#include "core/poly.hpp"
#include "model/conversion_state.hpp"

namespace libzor {

/// Replaced variable -> its new variable; block variables of a rebuilt matrix -> their copies.
using RenamingTable = boost::unordered_flat_map<uint32_t, uint32_t>;

/// `poly` with every variable of kind `from` (Ising or Binary) replaced by a variable of the other
/// kind, through the renaming table; new variables and step-map entries are made on first use.
Poly SubstituteTwoValuedVariables(const Poly& poly, VariableType from, RenamingTable& renaming,
                                  SubstitutionMap& step_map);

/// The matrix rebuilt over a new block with its variables of kind `from` replaced and the others copied.
Matrix ConvertMatrixTwoValued(const Matrix& matrix, VariableType from, RenamingTable& renaming,
                              SubstitutionMap& step_map);

/// Ising -> Binary in the objective and the entries that hold both kinds; returns the step map.
SubstitutionMap ConvertMixedIsingToBinary(ConversionState& state);
/// Ising -> Binary in every polynomial holding an Ising variable; returns the step map.
SubstitutionMap ConvertIsingToBinary(ConversionState& state);
/// Binary -> Ising in every polynomial holding a Binary variable; returns the step map.
SubstitutionMap ConvertBinaryToIsing(ConversionState& state);

}  // namespace libzor
