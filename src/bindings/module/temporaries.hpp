// Operands that only the interpreter's evaluation of an expression holds, which an operator may take over.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>

namespace libzor {

/// Operands smaller than this are copied as before: taking one over saves less than the check costs.
inline constexpr std::size_t kTakeOverFrom = 256;

/// Learns, at start-up, the ways from the interpreter's operator instructions to an operator of this
/// module; without them (another interpreter build, a failure) operators always copy.
void LearnOperatorChains();

/// Whether `operand` is held by nothing but the interpreter's value stack for the operator instruction
/// being evaluated: its one reference is the stack's, the object owns its value, and the operator was
/// reached from that instruction through the interpreter's own operator slots alone. A borrowed operand
/// (a tuple's item passed by `f(*t)`, `functools.partial`'s arguments, a bound method's `__self__`,
/// numpy's loop over an object array) has one reference too, but is reached through a call instead.
bool IsStackTemporary(nanobind::handle operand);

/// IsStackTemporary for an operand of exactly class T: an instance of a subclass is never taken over,
/// since the operator gives the base class.
template <typename T>
bool IsInterpreterTemporary(nanobind::handle operand) {
  return operand.type().is(nanobind::type<T>()) && IsStackTemporary(operand);
}

/// A Python object that signatures show as T: the result of an operator that hands back either a new
/// object or its left operand taken over.
template <typename T>
class Returned : public nanobind::object {
 public:
  static constexpr auto Name = nanobind::detail::make_caster<T>::Name;
  using nanobind::object::object;
  Returned(nanobind::object o) : nanobind::object(std::move(o)) {}
  static bool check_(nanobind::handle h) { return nanobind::isinstance<T>(h); }
};

}  // namespace libzor
