// Comparison: == and != of every polynomial with a polynomial (its terms within
// 1e-10) or a number (a constant within 1e-10), into boolean arrays.
#include "array/ops/elementwise_impl.hpp"
#include "core/poly_ops.hpp"

namespace libzor {

struct Equal {
  using List = Poly;
  bool operator()(const Poly& a, const Poly& b) const { return a == b; }
  bool operator()(const Poly& a, double x) const { return IsEqualToNumber(a, x); }
};

struct NotEqual {
  using List = Poly;
  bool operator()(const Poly& a, const Poly& b) const { return !(a == b); }
  bool operator()(const Poly& a, double x) const { return !IsEqualToNumber(a, x); }
};

template BoolArray Compare<Equal>(const Strided<Poly>&, const PyOperand&);
template BoolArray Compare<NotEqual>(const Strided<Poly>&, const PyOperand&);

}  // namespace libzor
