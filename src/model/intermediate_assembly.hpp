// The last stage of a conversion: the used variables renumbered into a new
// allocator, the intermediate model rebuilt from the converted polynomials,
// and the mapping of the input variables.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "constraint/constraint_list.hpp"
#include "core/matrix.hpp"
#include "core/poly.hpp"
#include "model/conversion_state.hpp"
#include "model/intermediate_mapping.hpp"
#include "model/model.hpp"

namespace libzor {

/// Marks an id with no new number in a renumbering table.
inline constexpr uint32_t kUnmapped = UINT32_MAX;

/// `poly` re-keyed onto `allocator` through `renumbering` (old id -> new id, kUnmapped for none);
/// an id without a new number throws std::out_of_range.
Poly RenumberPoly(const Poly& poly, const std::vector<uint32_t>& renumbering,
                  const std::shared_ptr<VariableAllocator>& allocator);

/// A matrix over `size` variables from `first` of the allocator (else the source's) holding the
/// source's coefficients at ids offset .. offset + n - 1 and zeros elsewhere.
Matrix EmbedMatrix(const Matrix& source, uint32_t first, uint32_t size, uint32_t offset,
                   std::optional<std::shared_ptr<VariableAllocator>> allocator);

/// std::invalid_argument when the objective or a constraint holds NaN or an infinity.
void CheckModelFinite(const Model& model);

/// The intermediate model from the converted state (after CompactVariables) and the final mapping,
/// moved out of the state.
std::pair<Model, IntermediateMapping::Map> BuildIntermediateModel(ConversionState& state,
                                                                  const ConstraintList& input_constraints,
                                                                  ConstraintPredicate predicate);

}  // namespace libzor
