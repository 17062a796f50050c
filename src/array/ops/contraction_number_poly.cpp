// Products with a numpy operand on the left and the polynomial operand on the
// right: the kernel Contract<T, Poly> and every family built on it, for the
// eleven element types.
#include <variant>

#include "array/ops/contraction.hpp"
#include "array/ops/contraction_engine.hpp"

namespace libzor {

template <typename T>
PolyOrPolyArray MatMul(const NdarrayView<T>& a, const PolyArray& b) {
  // The plan sees only shapes and strides, so the data pointers must follow in the same order as
  // the two layouts.
  return EvaluateProduct(PlanMatMul(LayoutOf(a), LayoutOf(b)), a.data(), b.data());
}

template <typename T>
PolyOrPolyArray Dot(const NdarrayView<T>& a, const PolyArray& b) {
  // Shapes (2, 3) and (4, 3, 5) give (2, 4, 5) here, where MatMul broadcasts the batch to (4, 2,
  // 5).
  return EvaluateProduct(PlanDot(LayoutOf(a), LayoutOf(b)), a.data(), b.data());
}

template <typename T>
PolyArray NdarrayTimesPoly(const NdarrayView<T>& a, const Poly& p) {
  // The flag `true` keeps the array as left operand, matching the pointer order; std::get throws
  // if the result holds a single Poly.
  return std::get<PolyArray>(EvaluateProduct(PlanScaledByScalar(LayoutOf(a), PolyScalarLayout(), true), a.data(), &p));
}

// Takes operands in the form's order: with `form.swapped` set, `left` is the plan's second
// operand.
void ContractInto(const MatrixForm& form, SumOrder order, const double* left, const Poly* right, Poly* out) {
  Contract(form, order, left, right, out);
}

PolyOrPolyArray MatMul(const NdarrayVariant& a, const PolyArray& b) {
  // `view` matches the template exactly, which beats converting back to NdarrayVariant and
  // recursing.
  return std::visit([&b](const auto& view) { return MatMul(view, b); }, a);
}

PolyOrPolyArray Dot(const NdarrayVariant& a, const PolyArray& b) {
  return std::visit([&b](const auto& view) { return Dot(view, b); }, a);
}

PolyArray NdarrayTimesPoly(const NdarrayVariant& a, const Poly& p) {
  return std::visit([&p](const auto& view) { return NdarrayTimesPoly(view, p); }, a);
}

// The template bodies live in this source file, so other files link against these instantiations.
#define LIBZOR_INSTANTIATE(T)                                                  \
  template PolyOrPolyArray MatMul<T>(const NdarrayView<T>&, const PolyArray&); \
  template PolyOrPolyArray Dot<T>(const NdarrayView<T>&, const PolyArray&);    \
  template PolyArray NdarrayTimesPoly<T>(const NdarrayView<T>&, const Poly&);
LIBZOR_FOR_EACH_NDARRAY_TYPE(LIBZOR_INSTANTIATE)
#undef LIBZOR_INSTANTIATE

}  // namespace libzor
