// Subtraction: p - q; a number subtracted from, or taken minus, the polynomial.
#include "array/ops/elementwise_impl.hpp"

namespace libzor {

struct Minus {
  using List = Poly;
  Poly operator()(const Poly& a, const Poly& b) const { return a - b; }
  Poly operator()(const Poly& a, double x) const {
    Poly result = a;
    // The sign flips after the conversion: the most negative integers subtract exactly.
    result += -x;
    return result;
  }
  // An operand given up is the result, changed in place.
  Poly operator()(Poly&& a, const Poly& b) const { return std::move(a) - b; }
  Poly operator()(Poly&& a, double x) const { return std::move(a += -x); }
  // The same changes made where the element lies. A large element goes the way of `a - b`, which
  // subtracts a few terms from a large one without indexing it.
  void Into(Poly& a, const Poly& b) const {
    if (a.size() <= Poly::TermMap::kScan) {
      a -= b;
    } else {
      a = std::move(a) - b;
    }
  }
  void Into(Poly& a, double x) const { a += -x; }
  Poly operator()(double x, const Poly& a) const {
    Poly result = -a;
    result += x;
    return result;
  }
};

KESTRUM_INSTANTIATE_COMBINE(Minus)

}  // namespace libzor
