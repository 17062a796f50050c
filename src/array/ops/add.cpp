// Addition: p + q, and a number added to the constant term.
#include "array/ops/elementwise_impl.hpp"

namespace libzor {

struct Plus {
  using List = Poly;
  Poly operator()(const Poly& a, const Poly& b) const { return a + b; }
  Poly operator()(const Poly& a, double x) const {
    Poly result = a;
    result += x;
    return result;
  }
  Poly operator()(double x, const Poly& a) const { return (*this)(a, x); }
  // An operand given up is the result, changed in place.
  Poly operator()(Poly&& a, const Poly& b) const { return std::move(a) + b; }
  Poly operator()(Poly&& a, double x) const { return std::move(a += x); }
  Poly operator()(double x, Poly&& a) const { return std::move(a += x); }
};

KESTRUM_INSTANTIATE_COMBINE(Plus)

}  // namespace libzor
