// Logical operators of polynomials: a & b = ab, a | b = a + b - ab,
// a ^ b = a + b - 2ab; a boolean acts as the constant 1 or 0. The Boolean
// reading holds for Binary variables (x·x = x); no kind is checked.
#pragma once

#include <cstdint>
#include <vector>

#include "array/poly_array.hpp"
#include "core/poly.hpp"

namespace libzor {

/// a + b - ab.
Poly operator|(const Poly& a, const Poly& b);
/// a + b - 2ab.
Poly operator^(const Poly& a, const Poly& b);
/// this + (1 - this)·o; this unchanged on error.
Poly& operator|=(Poly& self, const Poly& o);
/// this + (1 - 2·this)·o; this unchanged on error.
Poly& operator^=(Poly& self, const Poly& o);

/// true: the constant 1 on p's allocator; false: a copy of p.
Poly operator|(const Poly& p, bool b);
Poly operator|(bool b, const Poly& p);
/// true: 1 - p; false: a copy of p.
Poly operator^(const Poly& p, bool b);
Poly operator^(bool b, const Poly& p);
/// true: a copy of p; false: the zero polynomial on p's allocator.
Poly operator&(bool b, const Poly& p);
/// true: the constant 1 on this allocator; false: unchanged.
Poly& operator|=(Poly& self, bool b);
/// true: 1 - this; false: unchanged.
Poly& operator^=(Poly& self, bool b);
/// true: unchanged; false: the terms removed, the allocator kept.
Poly& operator&=(Poly& self, bool b);

/// x - p, consuming p.
Poly operator-(double x, Poly&& p);

/// The element operation of a polynomial combined with a boolean mask.
enum class MaskOperation { And, RAnd, Or, ROr, Xor, RXor };

/// A new array of the mask's shape: element i is `operation` of p and mask[i] (row-major walk of a
/// strided boolean buffer; strides in elements).
PolyArray ApplyMask(const Poly& p, MaskOperation operation, const bool* mask, const ArrayShape& shape,
                    const std::vector<int64_t>& strides);

}  // namespace libzor
