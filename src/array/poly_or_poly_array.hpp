// One polynomial or an array of them: the result of sums over axes and of
// products whose operands may collapse to a single element.
#pragma once

#include <variant>

#include "array/poly_array.hpp"

namespace libzor {

/// Alternative 0 a Poly, alternative 1 a PolyArray.
using PolyOrPolyArray = std::variant<Poly, PolyArray>;

}  // namespace libzor
