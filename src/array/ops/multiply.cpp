// Multiplication: the product of polynomials, and a polynomial scaled by a number.
#include "array/ops/elementwise_impl.hpp"

namespace libzor {

struct Times {
  using List = Poly;
  Poly operator()(const Poly& a, const Poly& b) const { return a * b; }
  Poly operator()(const Poly& a, double x) const { return a * x; }
  Poly operator()(double x, const Poly& a) const { return a * x; }
  void InPlace(Poly& e, const Poly& p) const { e *= p; }
  void InPlace(Poly& e, double x) const { e *= x; }
};

KESTRUM_INSTANTIATE_COMBINE(Times)

template <typename S>
PolyArray PolyArrayTimesScalar(const PolyArray& a, const S& s) {
  return EvaluatePolyArray<PolyArray>(StridedOf(a), Single(s), Times{});
}

template <typename S>
PolyArray ScalarTimesPolyArray(const S& s, const PolyArray& a) {
  return EvaluatePolyArray<PolyArray>(Single(s), StridedOf(a), Times{});
}

template PolyArray PolyArrayTimesScalar<Poly>(const PolyArray&, const Poly&);
template PolyArray PolyArrayTimesScalar<double>(const PolyArray&, const double&);
template PolyArray PolyArrayTimesScalar<int>(const PolyArray&, const int&);
template PolyArray ScalarTimesPolyArray<Poly>(const Poly&, const PolyArray&);
template PolyArray ScalarTimesPolyArray<double>(const double&, const PolyArray&);
template PolyArray ScalarTimesPolyArray<int>(const int&, const PolyArray&);

}  // namespace libzor
