// Addition: p + q, and a number added to the constant term.
#include "array/ops/elementwise_impl.hpp"

namespace libzor {

// Elements of at most this many terms are added to in place.
constexpr std::size_t kSmall = Poly::TermMap::kScan;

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
  // The same changes made where the element lies. A large element goes the way of `a + b`, which
  // adds a few terms to a large one without indexing it.
  void Into(Poly& a, const Poly& b) const {
    if (a.size() <= kSmall) {
      a += b;
    } else {
      a = std::move(a) + b;
    }
  }
  void Into(Poly& a, double x) const { a += x; }
  void IntoSecond(double x, Poly& a) const { a += x; }
};

KESTRUM_INSTANTIATE_COMBINE(Plus)

}  // namespace libzor
