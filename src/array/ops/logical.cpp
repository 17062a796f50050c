// Logical operators: a & b = ab, a | b = a + b - ab, a ^ b = a + b - 2ab, a
// boolean acting as the constant 1 or 0. Numbers are no operands here.
#include "array/ops/elementwise_impl.hpp"
#include "array/poly_logic.hpp"

namespace libzor {

// Polynomials and booleans only: a number operand is refused at compile time.
struct BooleanOperands {
  using List = bool;
  Poly operator()(const Poly&, double) const = delete;
  Poly operator()(double, const Poly&) const = delete;
};

struct LogicalAnd : BooleanOperands {
  using BooleanOperands::operator();
  Poly operator()(const Poly& a, const Poly& b) const { return a * b; }
  Poly operator()(const Poly& a, bool b) const { return a & b; }
  Poly operator()(bool b, const Poly& a) const { return b & a; }
};

struct LogicalOr : BooleanOperands {
  using BooleanOperands::operator();
  Poly operator()(const Poly& a, const Poly& b) const { return a | b; }
  Poly operator()(const Poly& a, bool b) const { return a | b; }
  Poly operator()(bool b, const Poly& a) const { return b | a; }
};

struct LogicalXor : BooleanOperands {
  using BooleanOperands::operator();
  Poly operator()(const Poly& a, const Poly& b) const { return a ^ b; }
  Poly operator()(const Poly& a, bool b) const { return a ^ b; }
  Poly operator()(bool b, const Poly& a) const { return b ^ a; }
};

KESTRUM_INSTANTIATE_COMBINE(LogicalAnd)
KESTRUM_INSTANTIATE_COMBINE(LogicalOr)
KESTRUM_INSTANTIATE_COMBINE(LogicalXor)

}  // namespace libzor
