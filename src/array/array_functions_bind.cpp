// The module functions over arrays: sum, einsum, matmul and dot, registered
// in this order (the binding layer tries the overloads of a name in order).
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>

#include <fmt/format.h>

#include <iterator>
#include <string>
#include <vector>

#include "array/einsum.hpp"
#include "array/ndarray.hpp"
#include "array/ops/contraction.hpp"
#include "array/ops/matmul_bind.hpp"
#include "module/registrars.hpp"

namespace nb = nanobind;

namespace libzor {

namespace {

constexpr const char* kProductResult = "typing.Union[kestrum.Poly, kestrum.PolyArray[Dim]]";

// "def name(arg0: first, arg1: second, /) -> result" for the two unnamed operands of matmul and dot.
std::string ProductSignature(const char* name, const char* first, const char* second) {
  return fmt::format("def {}(arg0: {}, arg1: {}, /) -> {}", name, first, second, kProductResult);
}

// Operands as the contraction takes them: PolyArrays in place, anything else imported as float64
// (other numeric types converted); the imports and their views live until the call returns.
PolyOrPolyArray EinSum(const std::string& subscripts, const nb::args& operands) {
  if (operands.size() == 0) throw nb::type_error("must specify the einstein sum subscripts string and at least one operand");
  std::vector<TypedNdarray<double>> arrays;
  std::vector<NdarrayView<double>> views;
  std::vector<EinSumOperand> list;
  arrays.reserve(operands.size());
  views.reserve(operands.size());
  list.reserve(operands.size());
  for (nb::handle operand : operands) {
    if (nb::isinstance<PolyArray>(operand)) {
      list.emplace_back(&nb::cast<const PolyArray&>(operand));
      continue;
    }
    TypedNdarray<double> array;
    if (!nb::try_cast(operand, array, true)) throw nb::type_error("invalid data type for einsum");
    arrays.push_back(std::move(array));
    views.push_back(AdaptTypedNdarray(arrays.back()));
    list.emplace_back(&views.back());
  }
  return EinSumPolyArray(subscripts, list);
}

void BindProducts(nb::module_& m) {
  struct Row {
    const char* name;
    PolyOrPolyArray (*array_first)(const PolyArray&, nb::handle);
    PolyOrPolyArray (*numpy_first)(const AnyNdarray&, const PolyArray&);
  };
  static const Row rows[] = {
      {"matmul", &MatMulOperands,
       [](const AnyNdarray& a, const PolyArray& b) { return MatMul(AdaptNdarray(a), b); }},
      {"dot", &DotOperands, [](const AnyNdarray& a, const PolyArray& b) { return Dot(AdaptNdarray(a), b); }},
  };
  static std::vector<std::string> signatures;
  signatures.reserve(2 * std::size(rows));
  for (const Row& row : rows) {
    signatures.push_back(ProductSignature(row.name, "kestrum.PolyArray", "typing.Union[kestrum.PolyArray, ndarray[]]"));
    m.def(row.name, row.array_first, nb::sig(signatures.back().c_str()));
    signatures.push_back(ProductSignature(row.name, "ndarray[]", "kestrum.PolyArray"));
    m.def(row.name, row.numpy_first, nb::sig(signatures.back().c_str()));
  }
}

}  // namespace

void BindPolyArrayFunctions(nb::module_& m) {
  m.def("einsum", &EinSum, nb::arg("subscripts"), nb::arg("operands"),
        nb::sig("def einsum(subscripts: str, *operands: Union[kestrum.PolyArray, numpy.ndarray]) -> "
                "typing.Union[kestrum.Poly, kestrum.PolyArray[Dim]]"));
  BindProducts(m);
}

}  // namespace libzor
