// Division by numbers: every coefficient divided, the divisor never examined.
#include "array/ops/elementwise_impl.hpp"

namespace libzor {

struct DividedBy {
  using List = double;
  Poly operator()(const Poly& a, double x) const { return a / x; }
};

KESTRUM_INSTANTIATE_COMBINE(DividedBy)

}  // namespace libzor
