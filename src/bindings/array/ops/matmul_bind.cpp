#include "bindings/array/ops/matmul_bind.hpp"

#include <nanobind/ndarray.h>
#include <nanobind/stl/variant.h>

#include "array/ndarray.hpp"
#include "array/ops/contraction.hpp"
#include "bindings/array/numpy_arrays.hpp"
#include "bindings/array/poly_array_signatures.hpp"

namespace nb = nanobind;

namespace libzor {

namespace {

// The other operand as a PolyArray first, then as a numpy array; nothing is converted into a PolyArray.
template <typename Product>
PolyOrPolyArray WithArrayOperand(nb::handle other, Product&& product) {
  if (nb::isinstance<PolyArray>(other)) return product(nb::cast<const PolyArray&>(other));
  AnyNdarray array;
  if (!nb::try_cast(other, array)) throw nb::next_overload();
  // From here on a failure is an error, not a decline.
  return product(AdaptNdarray(array));
}

}  // namespace

PolyOrPolyArray MatMulOperands(const PolyArray& a, nb::handle b) {
  return WithArrayOperand(b, [&a](const auto& right) { return MatMul(a, right); });
}

PolyOrPolyArray DotOperands(const PolyArray& a, nb::handle b) {
  return WithArrayOperand(b, [&a](const auto& right) { return Dot(a, right); });
}

void BindPolyArrayMatmul(nb::class_<PolyArray>& cls) {
  static const std::string matmul_signature = MethodSignature(
      "__matmul__", "", {{"arg", "typing.Union[kestrum.PolyArray, ndarray[]]"}}, "typing.Union[Poly, PolyArray[_Dim]]",
      true);
  cls.def("__matmul__", &MatMulOperands, nb::is_operator(), nb::sig(matmul_signature.c_str()));

  // arg @ self: arg is operand 0 in every message.
  static const std::string rmatmul_signature =
      MethodSignature("__rmatmul__", "", {{"arg", "typing.Union[NDArray, PolyArray[__Dim]]"}},
                      "typing.Union[Poly, PolyArray[__Dim]]", true);
  cls.def(
      "__rmatmul__",
      [](const PolyArray& self, nb::handle arg) {
        return WithArrayOperand(arg, [&self](const auto& left) { return MatMul(left, self); });
      },
      nb::arg("arg"), nb::is_operator(), nb::sig(rmatmul_signature.c_str()));
}

}  // namespace libzor
