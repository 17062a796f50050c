/*
 * Powers and complements are built element by element into a fresh array, filled through a running
 * pointer while the source is walked in row-major order. The in-place power computes that fresh
 * array first and then moves its elements back. The conversions to a number or truth value read
 * only the first element, so they are meaningful for one-element arrays alone.
 */
#include "array/scalar.hpp"

#include <stdexcept>
#include <utility>

#include "core/poly_ops.hpp"

namespace libzor {
namespace {

void CheckExponent(int32_t exponent) {
  if (exponent < 0) throw std::invalid_argument("exponent value must be greater than or equal to 0");
}

}  // namespace

PolyArray PowPolyArray(const PolyArray& array, int32_t exponent) {
  CheckExponent(exponent);
  const auto n = static_cast<uint64_t>(exponent);
  // Every element's power is bounded before the first is computed.
  PowerBudget budget(n);
  // A separate pass, so that an element the budget rejects stops the call before any power is
  // computed.
  ForEachRowMajor(array, [&budget](const Poly& element) { budget.Add(element); });
  PolyArray result = MakePolyArray(ArrayShape(array.shape().begin(), array.shape().end()));
  Poly* out = result.data();
  ForEachRowMajor(array, [&](const Poly& element) { *out++ = PolyPow(element, n); });
  return result;
}

void PowPolyArrayInPlace(PolyArray& array, int32_t exponent) {
  // Computed apart first, so that a failure leaves every element as it was.
  PolyArray powers = PowPolyArray(array, exponent);
  Poly* in = powers.data();
  // Both sides run in row-major order, so each power returns to its own element even when the
  // array is a view with other strides.
  ForEachRowMajor(array, [&in](Poly& element) { element = std::move(*in++); });
}

PolyArray InvertPolyArray(const PolyArray& array) {
  PolyArray result = MakePolyArray(ArrayShape(array.shape().begin(), array.shape().end()));
  Poly* out = result.data();
  ForEachRowMajor(array, [&out](const Poly& element) { *out++ = InvertPoly(element); });
  return result;
}

bool HasSingleElement(const PolyArray& array) { return array.dimension() == 0 || array.size() == 1; }

double SingleConstantValue(const PolyArray& array) {
  const Poly& element = *array.data();
  if (!element.IsConstant()) throw BadConstantCast();
  return element.ConstantValue();
}

bool ArrayTruthValue(const PolyArray& array) {
  if (HasSingleElement(array)) {
    const Poly& element = *array.data();
    if (element.empty()) return false;
    // An empty key marks the constant term. Constants within about 1e-10 of 1 count as true; 2 or
    // a lone variable falls through to the throw.
    if (element.size() == 1 && element.terms().begin()->first.empty()) {
      const double c = element.terms().begin()->second;
      if (c <= 1.0000000001 && c + 1e-10 >= 1) return true;
    }
  }
  throw std::invalid_argument("only size-1 arrays with constants of 0 or 1 can be converted to bool");
}

}  // namespace libzor
