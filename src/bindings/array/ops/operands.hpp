// The Python operands of the element-wise operators: which objects each kind
// of overload takes, in the binding layer's pass without implicit conversions
// and in the pass with them.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>

#include "array/ops/elementwise.hpp"
#include "bindings/array/nested.hpp"
#include "bindings/array/numpy_arrays.hpp"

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
  static constexpr OperandKind kind = Kind;
  PyOperand value;
};

/// Whether `source` is a complex scalar of numpy's (with `arrays`, also a numpy array of a complex type).
/// Python's own complex is not: it has no reflected method that takes an array.
bool IsNumpyComplex(nanobind::handle source, bool arrays) noexcept;

/// The single operand of a forward or in-place operator: what `Kind` takes, and besides a numpy complex
/// scalar, which the operator refuses itself. Answering NotImplemented would hand the scalar to numpy's
/// reflected method, which reads an empty PolyArray as an empty float array and returns a numpy array.
template <OperandKind Kind>
struct RefusingOperand {
  PyOperand value;
  PyObject* refused = nullptr;  ///< the refused operand, borrowed for the call
};

/// Whether `source` is a numpy scalar or array (its type or a base is numpy's).
bool IsNumpyObject(nanobind::handle source) noexcept;

/// Python's TypeError "unsupported operand type(s) for <symbol>: 'PolyArray' and '<operand type>'".
[[noreturn]] void RefuseOperand(const char* symbol, PyObject* operand);

/// The exponent of `**` and `**=`: a 32-bit int as the binding layer converts one, or a numpy complex
/// scalar or array (or any numpy operand that is no such int), refused for the reason RefusingOperand gives.
struct PowerExponent {
  int32_t value = 0;
  PyObject* refused = nullptr;
};

using ScalarOperand = KindOperand<OperandKind::Scalar>;
using NumberOperand = KindOperand<OperandKind::Number>;
using ArrayLikeOperand = KindOperand<OperandKind::ArrayLike>;
using LogicalOperand = KindOperand<OperandKind::Logical>;
using MaskOperand = KindOperand<OperandKind::Mask>;
using DivisorOperand = KindOperand<OperandKind::Divisor>;
using ComparisonOperand = KindOperand<OperandKind::Comparison>;

/// A list operand of the element-wise operators, converted strictly when an operator reads it.
class PythonListOperand final : public ListOperand {
 public:
  explicit PythonListOperand(nanobind::list list) : list_(std::move(list)) {}
  SharedArray<Poly> Polys() const override;
  SharedArray<double> Numbers() const override;
  SharedArray<bool> Booleans() const override;

 private:
  nanobind::list list_;
};

/// A numpy array operand of the element-wise operators, adapted when an operator reads it.
class NumpyOperand final : public NdarrayOperand {
 public:
  explicit NumpyOperand(AnyNdarray array) : array_(std::move(array)) {}
  NdarrayVariant View() const override { return AdaptNdarray(array_); }

 private:
  AnyNdarray array_;
};

/// The operand form of a numpy array.
inline PyOperand NdarrayOperandOf(AnyNdarray array) { return std::make_shared<const NumpyOperand>(std::move(array)); }

/// A numpy bool array over the result's storage, without a copy; the array owns the storage.
nanobind::ndarray<nanobind::numpy, bool> ToNumpyBoolArray(BoolArray&& result);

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

template <libzor::OperandKind Kind>
struct type_caster<libzor::RefusingOperand<Kind>> {
  NB_TYPE_CASTER(libzor::RefusingOperand<Kind>, const_name("object"))

  bool from_python(handle source, uint8_t flags, cleanup_list* cleanup) noexcept {
    if (libzor::ConvertOperand(Kind, source, flags, cleanup, value.value)) return true;
    if (!libzor::IsNumpyComplex(source, false)) return false;
    value.refused = source.ptr();
    return true;
  }
};

template <>
struct type_caster<libzor::PowerExponent> {
  NB_TYPE_CASTER(libzor::PowerExponent, const_name("int"))

  bool from_python(handle source, uint8_t flags, cleanup_list* cleanup) noexcept {
    make_caster<int32_t> exponent;
    if (exponent.from_python(source, flags, cleanup)) {
      value.value = exponent.value;
      return true;
    }
    // In the pass with conversions, any other numpy operand is refused here too: numpy's
    // reflected method would raise elementwise, or return a float or object array.
    const bool convert = flags & static_cast<uint8_t>(cast_flags::convert);
    if (!libzor::IsNumpyComplex(source, true) && !(convert && libzor::IsNumpyObject(source))) return false;
    value.refused = source.ptr();
    return true;
  }
};

}  // namespace nanobind::detail
