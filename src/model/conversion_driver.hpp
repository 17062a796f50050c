// Planning of a model conversion: which steps run, and which constraints stay
// constraints for the solver. The driver itself is Model::to_intermediate_model.
#pragma once

#include <cstdint>
#include <optional>

#include "array/matrix.hpp"
#include "constraint/conversion_types.hpp"
#include "model/conversion_state.hpp"
#include "model/model.hpp"

namespace libzor {

/// Adds the quadratic array's lower triangle onto the upper one and zeroes it (x^T Q x unchanged).
void FoldUpperTriangle(Matrix& matrix);

/// What one polynomial needs to fit a set of acceptable degrees.
struct DegreeAssessment {
  bool encode_integers = false;  ///< it holds Integer variables above their accepted degree
  bool encode_reals = false;     ///< the same for Real variables
  bool quadratize = false;       ///< a degree reduction is needed
  int32_t binary_cost = 0;       ///< 0 nothing to substitute, 1 a substitution into Binary would do, 2 Binary cannot hold it
  int32_t ising_cost = 0;        ///< the same for Ising
};

/// The role of an assessed polynomial.
enum class PolyRole { Objective, Penalty, LeftSide };

/// The assessment of degrees `d` against `accepted`; empty when the polynomial cannot be made to fit.
std::optional<DegreeAssessment> AssessDegrees(const TypeDegrees& d, const TypeDegreeLimits& accepted,
                                              QuadratizationMethod method, PolyRole role);

/// The working state with the plan of the conversion; borrows the model's polynomials.
ConversionState PlanConversion(const Model& model, const TypeDegreeLimits& objective_degrees,
                               const TypeDegreeLimits& equality_degrees, const TypeDegreeLimits& inequality_degrees,
                               const ConversionOptions& options);

}  // namespace libzor
