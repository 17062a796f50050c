// Products with the polynomial operand on the left and a numpy operand on the
// right: the kernel Contract<Poly, T> and every family built on it, for the
// eleven element types.
#include <variant>

#include "array/ops/contraction.hpp"
#include "array/ops/contraction_engine.hpp"

namespace libzor {

template <typename T>
PolyOrPolyArray MatMul(const PolyArray& a, const NdarrayView<T>& b) {
  return EvaluateProduct(PlanMatMul(LayoutOf(a), LayoutOf(b)), a.data(), b.data());
}

template <typename T>
PolyOrPolyArray Dot(const PolyArray& a, const NdarrayView<T>& b) {
  return EvaluateProduct(PlanDot(LayoutOf(a), LayoutOf(b)), a.data(), b.data());
}

template <typename T>
PolyArray PolyTimesNdarray(const Poly& p, const NdarrayView<T>& b) {
  return std::get<PolyArray>(EvaluateProduct(PlanScaledByScalar(LayoutOf(b), PolyScalarLayout(), false), &p, b.data()));
}

void ContractInto(const MatrixForm& form, SumOrder order, const Poly* left, const double* right, Poly* out) {
  Contract(form, order, left, right, out);
}

PolyOrPolyArray MatMul(const PolyArray& a, const NdarrayVariant& b) {
  return std::visit([&a](const auto& view) { return MatMul(a, view); }, b);
}

PolyOrPolyArray Dot(const PolyArray& a, const NdarrayVariant& b) {
  return std::visit([&a](const auto& view) { return Dot(a, view); }, b);
}

PolyArray PolyTimesNdarray(const Poly& p, const NdarrayVariant& b) {
  return std::visit([&p](const auto& view) { return PolyTimesNdarray(p, view); }, b);
}

#define LIBZOR_INSTANTIATE(T)                                                  \
  template PolyOrPolyArray MatMul<T>(const PolyArray&, const NdarrayView<T>&); \
  template PolyOrPolyArray Dot<T>(const PolyArray&, const NdarrayView<T>&);    \
  template PolyArray PolyTimesNdarray<T>(const Poly&, const NdarrayView<T>&);
LIBZOR_FOR_EACH_NDARRAY_TYPE(LIBZOR_INSTANTIATE)
#undef LIBZOR_INSTANTIATE

}  // namespace libzor
