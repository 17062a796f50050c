// Multiplication: the product of polynomials, and a polynomial scaled by a number.
#include "array/ops/elementwise_impl.hpp"

namespace libzor {

struct Times {
  using List = Poly;
  Poly operator()(const Poly& a, const Poly& b) const { return a * b; }
  Poly operator()(const Poly& a, double x) const { return a * x; }
  Poly operator()(double x, const Poly& a) const { return a * x; }
  // An operand given up is the result, scaled in place.
  Poly operator()(Poly&& a, double x) const { return std::move(a) * x; }
  Poly operator()(double x, Poly&& a) const { return std::move(a) * x; }
  // The same products made where the element lies: `a *= b` gives a * b's terms, order and allocator.
  void Into(Poly& a, const Poly& b) const { a *= b; }
  void Into(Poly& a, double x) const { a *= x; }
  void IntoSecond(double x, Poly& a) const { a *= x; }
};

KESTRUM_INSTANTIATE_COMBINE(Times)

}  // namespace libzor
