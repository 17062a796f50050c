// Integer and Real variables replaced by linear polynomials of new Binary variables.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "array/matrix.hpp"
#include "constraint/conversion_types.hpp"
#include "core/poly.hpp"
#include "model/conversion_state.hpp"

namespace libzor {

/// The Binary variables one Integer variable needs: its lowest value and the coefficients.
struct IntegerEncodingPlan {
  double lower = 0.0;                  ///< l = ceil(lower bound)
  uint64_t width = 0;                  ///< D = u - l
  std::vector<uint64_t> coefficients;  ///< one per new variable; their subset sums are exactly 0..D
};

/// The plan for bounds [lower, upper] of the variable `name`: std::invalid_argument when no integer lies between them or the
/// range is too wide to encode (D not exact in a double, or more variables than ids remain).
IntegerEncodingPlan PlanIntegerEncoding(double lower, double upper, IntegerEncodingMethod method,
                                        std::string_view name);

/// l + c_1·b_1 + ... + c_n·b_n over new Binary variables (one array) in `allocator`.
Poly EncodeInteger(double lower, double upper, IntegerEncodingMethod method,
                   const std::shared_ptr<VariableAllocator>& allocator);

/// a_1·b_1 + ... + a_n·b_n + l with random integer weights scaled to the width; the constant l when the
/// bounds are within 1e-10.
Poly EncodeReal(double lower, double upper, RealEncodingMethod method,
                const std::shared_ptr<VariableAllocator>& allocator);

/// The replacement of one variable to encode (bounds already checked).
using VariableEncoder = std::function<Poly(const VariableRecord&)>;

/// A copy of `poly` with every variable of `type` replaced by its encoding (from `step_map`, or made
/// by `encoder` and stored there); kept ids with a step-map entry are renamed to its variable.
Poly SubstituteEncodedVariables(const Poly& poly, VariableType type, const VariableEncoder& encoder,
                                SubstitutionMap& step_map);

/// `poly` with every variable of `type` replaced by its entry of `step_map`, which must hold one for each:
/// the rewrite the encoding step makes, reading the map only. The map also renames variables of other
/// kinds where `renames_others` (as a step whose matrix was rebuilt made it). `index`, where given, is the
/// map's.
Poly RewriteEncoded(const Poly& poly, VariableType type, const SubstitutionMap& step_map,
                    bool renames_others = false, const ReplacementIndex* index = nullptr);

/// The matrix rebuilt over a new block: variables of `type` encoded, every other one copied.
Matrix EncodeMatrixVariables(const Matrix& matrix, VariableType type, const VariableEncoder& encoder,
                             SubstitutionMap& step_map);

/// The encoding step for Integer variables; returns its step map.
SubstitutionMap EncodeIntegerVariables(ConversionState& state, const std::shared_ptr<VariableAllocator>& allocator,
                                       IntegerEncodingMethod method);
/// The encoding step for Real variables; returns its step map.
SubstitutionMap EncodeRealVariables(ConversionState& state, const std::shared_ptr<VariableAllocator>& allocator,
                                    RealEncodingMethod method);

}  // namespace libzor
