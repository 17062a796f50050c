// Operands that only the interpreter's evaluation of an expression holds, which an operator may take over.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>

namespace libzor {

/// Operands smaller than this are copied as before: taking one over saves less than the check costs.
inline constexpr std::size_t kTakeOverFrom = 256;

/// Whether `operand` is a temporary nothing but the running expression can reach: its one reference is
/// the interpreter's, the object owns its value, and the operator was called by the interpreter itself
/// (not by a library that holds the object borrowed, as numpy's object loops do). The type's own part
/// (an array that owns its elements) is the caller's to check.
bool IsInterpreterTemporary(nanobind::handle operand);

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
