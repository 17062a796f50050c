// A converted model folded into one objective for solvers without constraints:
// every constraint's weighted penalty added, a Matrix objective kept a Matrix.
#pragma once

#include <variant>

#include "array/matrix.hpp"
#include "core/poly.hpp"
#include "model/model.hpp"

namespace libzor {

/// The objective plus the penalty of every constraint, in list order. For a Matrix
/// objective the penalties' terms are added into a copy of its entries:
/// std::invalid_argument for a penalty term of more than two variables or over a
/// variable outside the matrix.
std::variant<Poly, Matrix> ToUnconstrainedObjective(const Model& model);

/// True for a polynomial without terms or with the constant alone.
bool HasNoVariables(const Poly& poly);

}  // namespace libzor
