// Element-wise operators of polynomial arrays (+, -, *, /, &, |, ^, ==, !=
// and their reflected and in-place forms) and of a polynomial with a numpy
// array. Each operator's element operation lives in its own unit, which
// instantiates the templates below for it once.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <variant>

#include "array/ndarray.hpp"
#include "array/ops/broadcast.hpp"

namespace libzor {

/// The other operand of an element-wise operator as its overload took it: a polynomial or a polynomial
/// array (referred to, not copied), a number (Python ints arrive as their exact double), a boolean, a list
/// (converted when used) or a numpy array (read in place).
using PyOperand = std::variant<const Poly*, const PolyArray*, double, bool, nanobind::list, AnyNdarray>;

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

/// A numpy bool array over the result's storage, without a copy; the array owns the storage.
nanobind::ndarray<nanobind::numpy, bool> ToNumpyBoolArray(BoolArray&& result);

/// A new array of the negated elements.
PolyArray NegatePolyArray(const PolyArray& array);

}  // namespace libzor
