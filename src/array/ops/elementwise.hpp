// Element-wise operators of polynomial arrays (+, -, *, /, &, |, ^, ==, !=
// and their reflected and in-place forms) and of a polynomial with a numeric
// array. Each operator's element operation lives in its own unit, which
// instantiates the templates below for it once.
#pragma once

#include <memory>
#include <type_traits>
#include <variant>

#include "array/ndarray.hpp"
#include "array/ops/broadcast.hpp"

namespace libzor {

/// A list operand, read by the binding layer when an operator uses it: an array of the operator's element
/// kind, in walk order (an element of another kind is a TypeError, irregular nesting a ValueError).
class ListOperand {
 public:
  virtual ~ListOperand() = default;
  virtual SharedArray<Poly> Polys() const = 0;
  virtual SharedArray<double> Numbers() const = 0;
  virtual SharedArray<bool> Booleans() const = 0;

  /// The list as an array of T (Poly, double or bool).
  template <typename T>
  SharedArray<T> As() const {
    if constexpr (std::is_same_v<T, Poly>) {
      return Polys();
    } else if constexpr (std::is_same_v<T, double>) {
      return Numbers();
    } else {
      static_assert(std::is_same_v<T, bool>);
      return Booleans();
    }
  }
};

/// A numeric array operand (numpy's), read in place: the binding layer gives its view when an operator
/// uses it; an unsupported element type, lane count or device throws then.
class NdarrayOperand {
 public:
  virtual ~NdarrayOperand() = default;
  virtual NdarrayVariant View() const = 0;
};

/// The other operand of an element-wise operator as its overload took it: a polynomial or a polynomial
/// array (referred to, not copied), a number (Python ints arrive as their exact double), a boolean, a list
/// (converted when used) or a numeric array (read in place).
using PyOperand = std::variant<const Poly*, const PolyArray*, double, bool, std::shared_ptr<const ListOperand>,
                               std::shared_ptr<const NdarrayOperand>>;

/// Which operand stands first in every element operation.
enum class Order { PolysFirst, OtherFirst };

/// Element operations, one per operator unit.
struct Plus;
struct Minus;
struct Times;
struct DividedBy;
struct LogicalAnd;
struct LogicalOr;
struct LogicalXor;
struct Equal;
struct NotEqual;

/// A new array: Op of the polynomials and the other operand, element by element under numpy broadcasting
/// (`order` puts the polynomials first or second). A list becomes an array of the operator's element kind.
template <typename Op>
PolyArray Combine(const Strided<Poly>& polys, const PyOperand& other, Order order);

/// Combine's result written over `target`, whose elements op may change or consume, when the result has
/// the target's shape (false otherwise, the target unchanged): for a target that nothing else can see.
/// The errors are Combine's; after one the target is partly changed.
template <typename Op>
bool CombineTakingOver(PolyArray& target, const PyOperand& other, Order order);

/// target Op= other in place, through the target's strides; all or nothing, the target's shape never changes.
template <typename Op>
void CombineInPlace(PolyArray& target, const PyOperand& other);

/// A new boolean array: Op of every polynomial and the other operand's element under numpy broadcasting.
template <typename Op>
BoolArray Compare(const Strided<Poly>& polys, const PyOperand& other);

/// A new array of the negated elements.
PolyArray NegatePolyArray(const PolyArray& array);

}  // namespace libzor
