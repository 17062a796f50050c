// Element-wise power and inversion of polynomial arrays, and the conversions
// of a one-element array into Python numbers.
#pragma once

#include <cstdint>
#include <typeinfo>

#include "array/poly_array.hpp"

namespace libzor {

/// The failure of asking a non-constant polynomial for its value; its text is "bad cast".
struct BadConstantCast : std::bad_cast {
  const char* what() const noexcept override { return "bad cast"; }
};

/// A new array of every element to the power `exponent`; a negative exponent is a ValueError.
PolyArray PowPolyArray(const PolyArray& array, int32_t exponent);

/// Raises every element to the power `exponent` in place (checked before any element changes).
void PowPolyArrayInPlace(PolyArray& array, int32_t exponent);

/// A new array of the complement of every element.
PolyArray InvertPolyArray(const PolyArray& array);

/// Whether the array holds exactly one element (always for a 0-D array).
bool HasSingleElement(const PolyArray& array);

/// The constant value of the single element; "bad cast" for a non-constant one.
/// The caller has checked HasSingleElement.
double SingleConstantValue(const PolyArray& array);

/// The truth value of a one-element array; ValueError unless it is 0 or the constant 1.
bool ArrayTruthValue(const PolyArray& array);

}  // namespace libzor
