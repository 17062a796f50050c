// Einstein summation over polynomial arrays and float64 arrays in numpy's
// notation and wording: parsing and resolution of the subscripts into the
// product's plan, evaluated by the product engine (array/ops/contraction_plan.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "array/ndarray.hpp"
#include "array/ops/contraction_plan.hpp"
#include "array/poly_or_poly_array.hpp"

namespace libzor {

/// One operand in argument order: a float64 view (kept alive by the caller) or a PolyArray.
using EinSumOperand = ProductOperandData;

/// The parsed subscripts: label codes per input group, and the output labels when "->" is present.
struct EinSumSubscripts {
  std::vector<std::vector<char>> input_labels;
  std::optional<std::vector<char>> output_labels;
};

/// Label code of "..." while parsing; sorts before every letter.
inline constexpr char kEinSumEllipsis = 64;
/// Code of an ellipsis axis whose size differs from the broadcast size: it always reads index 0.
inline constexpr char kEinSumStretched = 127;

/// Splits at the first "->" and reads both parts; ValueError texts as numpy's.
EinSumSubscripts ParseEinSumSubscripts(const std::string& subscripts);

/// The contraction of the operands by the subscripts: a Poly without output labels, else a new array.
PolyOrPolyArray EinSumPolyArray(const std::string& subscripts, const std::vector<EinSumOperand>& operands);

}  // namespace libzor
