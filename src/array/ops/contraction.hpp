// Matrix and dot products of polynomial arrays with polynomial or numeric
// arrays, and the products of one polynomial with a numeric array: each
// spelling plans its product (contraction_plan.hpp) and the product engine
// evaluates it; the families over the eleven numpy element types are
// instantiated once, in the translation unit of their kernel.
#pragma once

#include <cstdint>

#include "array/ndarray.hpp"
#include "array/poly_or_poly_array.hpp"

/// Calls X(T) for the element type of every NdarrayVariant alternative, in the variant's order.
#define LIBZOR_FOR_EACH_NDARRAY_TYPE(X) \
  X(int64_t) X(int32_t) X(int16_t) X(int8_t) X(uint64_t) X(uint32_t) X(uint16_t) X(uint8_t) X(bool) X(double) X(float)

namespace libzor {

/// a @ b by numpy's matmul rules: a Poly when both are 1-D, otherwise a new array.
PolyOrPolyArray MatMul(const PolyArray& a, const PolyArray& b);
/// a @ b with numeric b; each element of b scales a copy of the polynomial it meets.
template <typename T>
PolyOrPolyArray MatMul(const PolyArray& a, const NdarrayView<T>& b);
/// a @ b with numeric a.
template <typename T>
PolyOrPolyArray MatMul(const NdarrayView<T>& a, const PolyArray& b);
/// The member of the numeric family for b's element type.
PolyOrPolyArray MatMul(const PolyArray& a, const NdarrayVariant& b);
/// The member of the numeric family for a's element type.
PolyOrPolyArray MatMul(const NdarrayVariant& a, const PolyArray& b);

/// numpy's dot(a, b): 0-D operands scale, otherwise a's last axis meets b's second-to-last.
PolyOrPolyArray Dot(const PolyArray& a, const PolyArray& b);
/// dot(a, b) with numeric b.
template <typename T>
PolyOrPolyArray Dot(const PolyArray& a, const NdarrayView<T>& b);
/// dot(a, b) with numeric a.
template <typename T>
PolyOrPolyArray Dot(const NdarrayView<T>& a, const PolyArray& b);
/// The member of the numeric family for b's element type.
PolyOrPolyArray Dot(const PolyArray& a, const NdarrayVariant& b);
/// The member of the numeric family for a's element type.
PolyOrPolyArray Dot(const NdarrayVariant& a, const PolyArray& b);

/// p times every element of b, as a new array of b's shape (a 0-D b gives a 0-D array).
template <typename T>
PolyArray PolyTimesNdarray(const Poly& p, const NdarrayView<T>& b);
/// Every element of a times p, as a new array of a's shape; equal to PolyTimesNdarray(p, a).
template <typename T>
PolyArray NdarrayTimesPoly(const NdarrayView<T>& a, const Poly& p);
/// The member for b's element type.
PolyArray PolyTimesNdarray(const Poly& p, const NdarrayVariant& b);
/// The member for a's element type.
PolyArray NdarrayTimesPoly(const NdarrayVariant& a, const Poly& p);

#define LIBZOR_DECLARE_NUMERIC_PRODUCTS(T)                                                  \
  extern template PolyOrPolyArray MatMul<T>(const PolyArray&, const NdarrayView<T>&);      \
  extern template PolyOrPolyArray MatMul<T>(const NdarrayView<T>&, const PolyArray&);      \
  extern template PolyOrPolyArray Dot<T>(const PolyArray&, const NdarrayView<T>&);         \
  extern template PolyOrPolyArray Dot<T>(const NdarrayView<T>&, const PolyArray&);         \
  extern template PolyArray PolyTimesNdarray<T>(const Poly&, const NdarrayView<T>&);       \
  extern template PolyArray NdarrayTimesPoly<T>(const NdarrayView<T>&, const Poly&);
LIBZOR_FOR_EACH_NDARRAY_TYPE(LIBZOR_DECLARE_NUMERIC_PRODUCTS)
#undef LIBZOR_DECLARE_NUMERIC_PRODUCTS

}  // namespace libzor
