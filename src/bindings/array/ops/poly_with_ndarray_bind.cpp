/*
 * Adds sums, differences and quotients with a numpy array to the Python Poly class. One table
 * drives the registration: the loop defines one overload per row, and at call time the Poly
 * becomes the strided operand and the array the other one.
 */
#include "bindings/array/ops/poly_with_ndarray_bind.hpp"

#include <nanobind/ndarray.h>

#include "array/ops/elementwise.hpp"
#include "bindings/array/numpy_arrays.hpp"
#include "bindings/array/ops/operands.hpp"
#include "bindings/array/poly_array_signatures.hpp"

namespace nb = nanobind;

namespace libzor {
namespace {

struct PolyOperatorRow {
  const char* name;
  PolyArray (*combine)(const Strided<Poly>&, const PyOperand&, Order);
  Order order;
};

// For array - p Python calls p.__rsub__(array), so the reflected rows pass Order::OtherFirst to
// keep the operands as written.
const PolyOperatorRow kRows[] = {
    {"__add__", &Combine<Plus>, Order::PolysFirst},   {"__radd__", &Combine<Plus>, Order::OtherFirst},
    {"__sub__", &Combine<Minus>, Order::PolysFirst},  {"__rsub__", &Combine<Minus>, Order::OtherFirst},
    {"__truediv__", &Combine<DividedBy>, Order::PolysFirst},
};

}  // namespace

void BindPolyWithNdarray(nb::class_<Poly>& cls) {
  for (const PolyOperatorRow& row : kRows) {
    // Copied out of the row, so the lambda captures plain values rather than a reference into the
    // table.
    const auto combine = row.combine;
    const Order order = row.order;
    // A writable array only: numpy scalars (read-only buffers) stay numbers for the number overloads.
    cls.def(
        row.name,
        [combine, order](const Poly& self, const nb::ndarray<>& array) {
          return combine(Single(self), NdarrayOperandOf(AnyNdarray(array)), order);
        },
        nb::is_operator(),
        nb::sig(MethodSignature(row.name, "", {{"arg", "ndarray[]"}}, ArrayHint("Dim"), true).c_str()));
  }
}

}  // namespace libzor
