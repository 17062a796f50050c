#include "bindings/array/ops/poly_products_bind.hpp"

#include <nanobind/ndarray.h>

#include "array/ndarray.hpp"
#include "array/ops/contraction.hpp"
#include "bindings/array/numpy_arrays.hpp"

namespace nb = nanobind;

namespace libzor {

namespace {

// Imported for writing: read-only exporters (numpy scalars among them) decline here,
// so p * numpy.float64(2) reaches the number overload and stays a Poly.
using WritableNdarray = nb::ndarray<>;

constexpr const char* kMulSignature = "def __mul__(self, arg: ndarray[], /) -> kestrum.PolyArray[Dim]";
constexpr const char* kRMulSignature = "def __rmul__(self, arg: ndarray[], /) -> kestrum.PolyArray[Dim]";

}  // namespace

void BindPolyProducts(nb::class_<Poly>& cls) {
  cls.def(
      "__mul__",
      [](const Poly& p, const WritableNdarray& array) { return PolyTimesNdarray(p, AdaptNdarray(AnyNdarray(array))); },
      nb::is_operator(), nb::sig(kMulSignature));
  cls.def(
      "__rmul__",
      [](const Poly& p, const WritableNdarray& array) { return NdarrayTimesPoly(AdaptNdarray(AnyNdarray(array)), p); },
      nb::is_operator(), nb::sig(kRMulSignature));
}

}  // namespace libzor
