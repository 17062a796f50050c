/*
 * Decides which Python objects an element-wise operator accepts and turns them into a PyOperand.
 * ConvertOperand tries the Take functions in an order set by the operand kind; each one writes the
 * value only when it succeeds, so a declined object leaves the next one free to try. Poly and
 * PolyArray operands are borrowed pointers, while lists and numpy arrays are held by reference and
 * read later, when the operator asks for their elements. ToNumpyBoolArray covers the way back,
 * handing a comparison's result to numpy.
 */
#include "bindings/array/ops/operands.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "bindings/array/numpy_arrays.hpp"
#include "bindings/core/real_number.hpp"
#include "module/call_state.hpp"

namespace nb = nanobind;

namespace libzor {
namespace {

using Cleanup = nb::detail::cleanup_list;

// The value points into the Python object, so it is valid only while the caller keeps that object
// alive.
bool TakePoly(nb::handle source, PyOperand& value) {
  if (!nb::isinstance<Poly>(source)) return false;
  value = &nb::cast<const Poly&>(source);
  return true;
}

bool TakePolyArray(nb::handle source, PyOperand& value) {
  if (!nb::isinstance<PolyArray>(source)) return false;
  value = &nb::cast<const PolyArray&>(source);
  return true;
}

bool TakeBool(nb::handle source, PyOperand& value) {
  // The test is by identity, so ints such as 0 and 1 and numpy's own booleans are declined.
  if (!source.is(Py_True) && !source.is(Py_False)) return false;
  value = source.is(Py_True);
  return true;
}

// An exact float, or an exact int within 32 bits (every such int is an exact double).
bool TakeExactNumber(nb::handle source, PyOperand& value) {
  PyObject* o = source.ptr();
  if (PyFloat_CheckExact(o)) {
    value = PyFloat_AS_DOUBLE(o);
    return true;
  }
  int32_t i = 0;
  // The exact check leaves out bool, a subclass of int. An int such as 2**40 does not fit and is
  // declined here; the converting pass can still take it, as 1099511627776.0.
  if (PyLong_CheckExact(o) && nb::detail::load_i32(o, 0, &i)) {
    value = static_cast<double>(i);
    return true;
  }
  return false;
}

// Python's float conversion, else (not for floats) its int conversion within 32 bits; complex numbers and
// conversions that warn are refused. Errors are cleared.
bool TakeConvertedNumber(nb::handle source, PyOperand& value) {
  const std::optional<double> x = RealNumberValue(source, IntegerFallback::Int32);
  if (!x) return false;
  value = *x;
  return true;
}

bool TakeList(nb::handle source, PyOperand& value) {
  if (!PyList_Check(source.ptr())) return false;
  // Only a reference is taken here. A bad element therefore raises when the operator reads the
  // list, instead of making the overload look unmatched.
  value = std::make_shared<const PythonListOperand>(nb::borrow<nb::list>(source));
  return true;
}

template <typename Array>
bool TakeNdarray(nb::handle source, uint8_t flags, Cleanup* cleanup, PyOperand& value) {
  // numpy's complex scalars would import as 0-D arrays: like Python's complex they are no operand at all.
  if (IsComplexScalar(source)) return false;
  nb::detail::make_caster<Array> caster;
  if (!caster.from_python(source, flags, cleanup)) return false;
  // The copy shares the imported array and keeps it alive after the caster is gone. An unsupported
  // element type is reported only when the operand's view is requested.
  value = NdarrayOperandOf(AnyNdarray(caster.value));
  return true;
}

// Whether a class of numpy's is among the object's type and its bases; no numpy import needed.
bool FromNumpy(PyObject* object) {
  PyObject* mro = Py_TYPE(object)->tp_mro;
  if (mro == nullptr) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    // Numpy's built-in types carry the module in tp_name, whereas a subclass written in Python
    // shows its bare name. Walking the bases finds numpy.ndarray for such a subclass too.
    const std::string_view name = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_name;
    if (name == "numpy.generic" || name == "numpy.ndarray") return true;
  }
  return false;
}

}  // namespace

bool IsNumpyComplex(nb::handle source, bool arrays) noexcept try {
  if (!FromNumpy(source.ptr())) return false;
  return arrays ? IsComplexNumber(source) : IsComplexScalar(source);
} catch (abi::__forced_unwind&) {
  // A forced unwind is the platform ending this thread. It must not be swallowed by the catch-all
  // below, and it cannot leave a noexcept function without terminating the process, so it has its
  // own handler ahead of the general one.
  ParkEndedThread();
} catch (...) {
  return false;
}

bool IsNumpyObject(nb::handle source) noexcept { return FromNumpy(source.ptr()); }

void RefuseOperand(const char* symbol, PyObject* operand) {
  throw nb::type_error(
      fmt::format("unsupported operand type(s) for {}: 'PolyArray' and '{}'", symbol, Py_TYPE(operand)->tp_name)
          .c_str());
}

bool ConvertOperand(OperandKind kind, nb::handle source, uint8_t flags, Cleanup* cleanup,
                    PyOperand& value) noexcept try {
  // The convert flag is clear in nanobind's first pass, so an overload further down that matches
  // directly wins over a number conversion in an earlier one.
  const bool convert = flags & static_cast<uint8_t>(nb::detail::cast_flags::convert);
  switch (kind) {
    case OperandKind::Scalar:
      return TakePoly(source, value) || TakeExactNumber(source, value) ||
             (convert && TakeConvertedNumber(source, value));
    case OperandKind::Number:
      return TakeExactNumber(source, value) || (convert && TakeConvertedNumber(source, value));
    case OperandKind::ArrayLike:
      return TakeList(source, value) || TakeNdarray<AnyNdarray>(source, flags, cleanup, value);
    case OperandKind::Logical:
      return TakePoly(source, value) || TakeBool(source, value);
    case OperandKind::Mask:
      return TakeList(source, value) || TakeNdarray<TypedNdarray<bool>>(source, flags, cleanup, value);
    case OperandKind::Divisor:
      // The number conversion comes last because a 0-D numpy array also supports Python's float
      // conversion; tried earlier, it could turn an array operand into a plain number.
      return TakeExactNumber(source, value) || TakeList(source, value) ||
             TakeNdarray<AnyNdarray>(source, flags, cleanup, value) ||
             (convert && TakeConvertedNumber(source, value));
    case OperandKind::Comparison:
      return TakePolyArray(source, value) || TakePoly(source, value) || TakeExactNumber(source, value) ||
             TakeList(source, value) || TakeNdarray<AnyNdarray>(source, flags, cleanup, value) ||
             (convert && TakeConvertedNumber(source, value));
  }
  return false;
} catch (abi::__forced_unwind&) {
  ParkEndedThread();
} catch (...) {
  return false;
}

// Nothing is cached: each call walks the Python list again and sees its elements as they are then.
SharedArray<Poly> PythonListOperand::Polys() const { return nb_range_to_xtarray<Poly>(list_, false); }
SharedArray<double> PythonListOperand::Numbers() const { return nb_range_to_xtarray<double>(list_, false); }
SharedArray<bool> PythonListOperand::Booleans() const { return nb_range_to_xtarray<bool>(list_, false); }

namespace {

void ArrayCapsuleDeleter(void* result) noexcept { delete static_cast<BoolArray*>(result); }

}  // namespace

nanobind::ndarray<nanobind::numpy, bool> ToNumpyBoolArray(BoolArray&& result) {
  auto held = std::make_unique<BoolArray>(std::move(result));
  BoolArray* owned = held.get();
  // If creating the capsule throws, held still frees the array; releasing held any earlier would
  // leak it.
  nanobind::capsule owner(owned, &ArrayCapsuleDeleter);
  // The capsule owns the storage from here on.
  held.release();
  std::vector<std::size_t> shape(owned->shape().begin(), owned->shape().end());
  // Both xtensor and nanobind count strides in elements, so they pass through without scaling by
  // the element size.
  std::vector<int64_t> strides(owned->strides().begin(), owned->strides().end());
  return nanobind::ndarray<nanobind::numpy, bool>(owned->data(), shape.size(), shape.data(), owner, strides.data());
}

}  // namespace libzor
