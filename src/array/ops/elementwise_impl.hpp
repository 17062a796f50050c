// Definitions of the element-wise operator templates. Included only by the
// operator units, each of which instantiates them for its own element
// operation: the families of eleven numpy element types are built once each.
#pragma once

#include <stdexcept>
#include <type_traits>

#include "array/ops/elementwise.hpp"

namespace libzor {

/// Calls f with the other operand as a strided operand of its element type, converting a list into an
/// array of List and dispatching a numpy array once on its element type. Converted storage lives
/// through the call.
template <typename List, typename F>
decltype(auto) VisitOperand(const PyOperand& other, F&& f) {
  return std::visit(
      [&f](const auto& x) -> decltype(auto) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, const Poly*>) {
          return f(Single(*x));
        } else if constexpr (std::is_same_v<X, const PolyArray*>) {
          return f(StridedOf(*x));
        } else if constexpr (std::is_same_v<X, double> || std::is_same_v<X, bool>) {
          return f(Single(x));
        } else if constexpr (std::is_same_v<X, std::shared_ptr<const ListOperand>>) {
          const SharedArray<List> converted = x->template As<List>();
          return f(StridedOf(converted));
        } else {
          const NdarrayVariant view = x->View();
          return std::visit([&f](const auto& typed) -> decltype(auto) { return f(StridedOf(typed)); }, view);
        }
      },
      other);
}

/// Whether Op takes an element of A first and one of B second.
template <typename Op, typename A, typename B>
inline constexpr bool kTakes = std::is_invocable_v<const Op&, OperandValueType<A>, OperandValueType<B>>;

[[noreturn]] inline void ThrowUnservedOperand() {
  throw std::logic_error("operand kind not served by this operator");
}

// Visits the other operand and calls run(polys_first, other) with the order as a std::bool_constant, for
// the orders the operator serves.
template <typename Op, typename Result, typename Run>
Result VisitInOrder(const PyOperand& other, Order order, Run&& run) {
  return VisitOperand<typename Op::List>(other, [&](const auto& o) -> Result {
    using V = typename std::decay_t<decltype(o)>::value_type;
    if constexpr (kTakes<Op, Poly, V>) {
      if (order == Order::PolysFirst) return run(std::true_type{}, o);
    }
    if constexpr (kTakes<Op, V, Poly>) {
      if (order == Order::OtherFirst) return run(std::false_type{}, o);
    }
    ThrowUnservedOperand();
  });
}

template <typename Result, typename Op>
Result EvaluateWith(const Strided<Poly>& polys, const PyOperand& other, Order order) {
  const Op op{};
  return VisitInOrder<Op, Result>(other, order, [&](auto polys_first, const auto& o) -> Result {
    if constexpr (decltype(polys_first)::value) {
      return EvaluatePolyArray<Result>(polys, o, op);
    } else {
      return EvaluatePolyArray<Result>(o, polys, op);
    }
  });
}

template <typename Op>
PolyArray Combine(const Strided<Poly>& polys, const PyOperand& other, Order order) {
  return EvaluateWith<PolyArray, Op>(polys, other, order);
}

template <typename Op>
bool CombineTakingOver(PolyArray& target, const PyOperand& other, Order order) {
  const Op op{};
  return VisitInOrder<Op, bool>(other, order, [&](auto polys_first, const auto& o) -> bool {
    return EvaluateIntoTarget<decltype(polys_first)::value>(target, o, op);
  });
}

template <typename Op>
BoolArray Compare(const Strided<Poly>& polys, const PyOperand& other) {
  return EvaluateWith<BoolArray, Op>(polys, other, Order::PolysFirst);
}

template <typename Op>
void CombineInPlace(PolyArray& target, const PyOperand& other) {
  const Op op{};
  VisitOperand<typename Op::List>(other, [&](const auto& o) {
    using V = typename std::decay_t<decltype(o)>::value_type;
    if constexpr (kTakes<Op, Poly, V>) {
      UpdateInPlace(target, o, op);
    } else {
      ThrowUnservedOperand();
    }
  });
}

/// Explicit instantiations of an operator's templates, in its own unit.
#define KESTRUM_INSTANTIATE_COMBINE(Op)                                                          \
  template PolyArray Combine<Op>(const Strided<Poly>&, const PyOperand&, Order);                 \
  template bool CombineTakingOver<Op>(PolyArray&, const PyOperand&, Order);                     \
  template void CombineInPlace<Op>(PolyArray&, const PyOperand&);

}  // namespace libzor
