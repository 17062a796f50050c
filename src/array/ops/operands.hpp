// The Python operands of the element-wise operators: which objects each kind
// of overload takes, in the binding layer's pass without implicit conversions
// and in the pass with them.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

#include "array/ops/elementwise.hpp"

namespace libzor {

/// The operand kinds of the overloads. Without conversion a kind takes a Poly or PolyArray instance, an
/// exact float, an exact int within 32 bits (as its double), True or False, a list (or list subclass) or a
/// numpy array (read-only ones too); with conversion also what Python's float conversion gives, else an
/// int within 32 bits from Python's int conversion (not for floats).
enum class OperandKind : uint8_t {
  Scalar,      ///< Poly, float or int
  Number,      ///< float or int
  ArrayLike,   ///< list or numpy array
  Logical,     ///< Poly, True or False
  Mask,        ///< list or boolean numpy array (other element types converted by numpy with conversion)
  Divisor,     ///< float, int, list or numpy array
  Comparison,  ///< PolyArray, Poly, float, int, list or numpy array
};

/// Converts `source` for an overload of `kind`; false leaves the overload unmatched (no Python error set).
bool ConvertOperand(OperandKind kind, nanobind::handle source, uint8_t flags,
                    nanobind::detail::cleanup_list* cleanup, PyOperand& value) noexcept;

/// An overload's operand of one kind.
template <OperandKind Kind>
struct KindOperand {
  PyOperand value;
};

using ScalarOperand = KindOperand<OperandKind::Scalar>;
using NumberOperand = KindOperand<OperandKind::Number>;
using ArrayLikeOperand = KindOperand<OperandKind::ArrayLike>;
using LogicalOperand = KindOperand<OperandKind::Logical>;
using MaskOperand = KindOperand<OperandKind::Mask>;
using DivisorOperand = KindOperand<OperandKind::Divisor>;
using ComparisonOperand = KindOperand<OperandKind::Comparison>;

}  // namespace libzor

namespace nanobind::detail {

template <libzor::OperandKind Kind>
struct type_caster<libzor::KindOperand<Kind>> {
  // Signatures are given per overload; this name is never shown.
  NB_TYPE_CASTER(libzor::KindOperand<Kind>, const_name("object"))

  bool from_python(handle source, uint8_t flags, cleanup_list* cleanup) noexcept {
    return libzor::ConvertOperand(Kind, source, flags, cleanup, value.value);
  }
};

}  // namespace nanobind::detail
