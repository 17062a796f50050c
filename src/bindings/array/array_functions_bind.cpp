// The module functions over arrays: sum, einsum, matmul and dot, registered
// in this order (the binding layer tries the overloads of a name in order).
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>

#include <fmt/format.h>

#include <iterator>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <string>
#include <vector>

#include "array/einsum.hpp"
#include "array/ndarray.hpp"
#include "array/ops/contraction.hpp"
#include "array/reduce.hpp"
#include "bindings/array/axis_argument.hpp"
#include "bindings/array/module_sum.hpp"
#include "bindings/array/numpy_arrays.hpp"
#include "bindings/array/ops/matmul_bind.hpp"
#include "bindings/array/poly_array_signatures.hpp"
#include "bindings/module/registrars.hpp"
#include "module/channels.hpp"

namespace nb = nanobind;

namespace libzor {

namespace {

// Also the result text of the sum over axes: whether an axis remains depends on the arguments, so
// the general form has to name both types.
constexpr const char* kProductResult = "typing.Union[kestrum.Poly, kestrum.PolyArray[Dim]]";

// Signature texts, alive for as long as the module: nanobind keeps pointers to them.
const char* Keep(std::string text) {
  // Each text has its own heap string. Growing the vector moves only the owning pointers, so the
  // character pointers returned earlier stay valid.
  static std::vector<std::unique_ptr<std::string>> texts;
  texts.push_back(std::make_unique<std::string>(std::move(text)));
  return texts.back()->c_str();
}

// "def name(p: T[ = d], ...) -> returns".
const char* FunctionSignature(const char* name, const std::vector<SignatureParam>& params, std::string_view returns) {
  // {"stop", "int"} and {"func", F} with result R give "def sum(stop: int, func: F) -> R"; a
  // default text of "None" would add " = None" after the type.
  std::vector<std::string> parts;
  for (const SignatureParam& param : params) {
    std::string part = fmt::format("{}: {}", param.name, param.type);
    if (!param.default_text.empty()) part += fmt::format(" = {}", param.default_text);
    parts.push_back(std::move(part));
  }
  return Keep(fmt::format("def {}({}) -> {}", name, fmt::join(parts, ", "), returns));
}

// Declared to return nb::object although it always throws, which gives the stub lambdas below a
// return type that nanobind can bind.
[[noreturn]] nb::object NotImplementedStub() { throw std::runtime_error("not implemented"); }

// The typing-only overloads: a Dim-n array summed over k of its axes is a Dim-(n-k) array.
void BindSumTypingOverloads(nb::module_& m) {
  // One typing overload: the array's dimension, the text of the axis type and the dimension left
  // after the sum.
  struct Row {
    const char* dim;
    const char* axis;
    const char* result;  // nullptr: a Poly
    // Selects the C++ type of the stub's `axis`: the int-or-tuple variant or a tuple alone. Keep
    // it in step with the `axis` text.
    bool accepts_int;
  };
  // Within a dimension the longer tuples come first. For Dim3, three axes leave a Poly (nullptr),
  // two leave Dim1, and one axis, as an int or a 1-tuple, leaves Dim2. The empty tuple in the last
  // row removes nothing, so the dimension stays as it is.
  static const Row rows[] = {
      {"Dim1", "typing.Union[int, tuple[int]]", nullptr, true},
      {"Dim2", "tuple[int, int]", nullptr, false},
      {"Dim2", "typing.Union[int, tuple[int]]", "Dim1", true},
      {"Dim3", "tuple[int, int, int]", nullptr, false},
      {"Dim3", "tuple[int, int]", "Dim1", false},
      {"Dim3", "typing.Union[int, tuple[int]]", "Dim2", true},
      {"Dim4", "tuple[int, int, int, int]", nullptr, false},
      {"Dim4", "tuple[int, int, int]", "Dim1", false},
      {"Dim4", "tuple[int, int]", "Dim2", false},
      {"Dim4", "typing.Union[int, tuple[int]]", "Dim3", true},
      {"_Dim", "tuple[()]", "_Dim", false},
  };
  for (const Row& row : rows) {
    const std::string result = row.result ? ArrayHint(row.result) : std::string(kPolyName);
    const char* signature = FunctionSignature("sum", {{"array", ArrayHint(row.dim)}, {"axis", row.axis}}, result);
    // `array` refuses None, so these never serve a call.
    if (row.accepts_int) {
      m.def("sum", [](std::nullptr_t, const std::variant<int32_t, nb::tuple>&) { return NotImplementedStub(); },
            nb::arg("array"), nb::arg("axis"), nb::sig(signature));
    } else {
      m.def("sum", [](std::nullptr_t, const nb::tuple&) { return NotImplementedStub(); }, nb::arg("array"),
            nb::arg("axis"), nb::sig(signature));
    }
  }
}

// Registers the forms of sum from narrow to wide, because the first overload that accepts the
// arguments serves the call. The last form takes any iterable with any object as `start`; placed
// earlier, it would also catch lists of polynomials and calls with a callback. A new form has to
// go before it.
void BindSum(nb::module_& m) {
  const std::string poly = kPolyName;
  // Serves calls with `axis` left out or None. An int or a tuple does not convert to nullptr_t and
  // moves on to the overloads below.
  m.def(
      "sum", [](const PolyArray& array, std::nullptr_t) { return SumPolyArray(array, Poly()); }, nb::arg("array"),
      nb::arg("axis") = nb::none(),
      nb::sig(FunctionSignature("sum", {{"array", ArrayHint("_Dim")}, {"axis", "typing.Literal[None]", "None"}},
                                poly)));
  BindSumTypingOverloads(m);
  // The form that does the work for an int or tuple axis; the stubs registered before it carry
  // only the more precise types.
  m.def("sum", &SumOverAxes, nb::arg("array"), nb::arg("axis"),
        nb::sig(FunctionSignature("sum", {{"array", ArrayHint("Dim")}, {"axis", "typing.Union[int, tuple[int, ...]]"}},
                                  kProductResult)));

  // Takes a real list only, narrower than the Sequence in the signature text. A tuple of
  // polynomials is neither a list nor an iterator and ends in the fallback registered last.
  m.def(
      "sum", [](const nb::list& elements) { return SumObjects(elements); },
      nb::sig("def sum(arg: Union[collections.abc.Sequence[Union[kestrum.Poly, float]], "
              "collections.abc.Iterator[Union[kestrum.Poly, float]]]) -> kestrum.Poly"));
  // Also the sum over constraints and constraint lists: its rules live in ObjectSum.
  m.def(
      "sum", [](const nb::iterator& elements) { return SumObjects(elements); },
      nb::sig("def sum(arg: Union[collections.abc.Sequence[Union[kestrum.Constraint, kestrum.ConstraintList]], "
              "collections.abc.Iterator[Union[kestrum.Constraint, kestrum.ConstraintList]]]) -> "
              "kestrum.ConstraintList"));

  const std::string func_int = fmt::format("collections.abc.Callable[[int], {}]", poly);
  // The three range forms differ in their number of arguments and share SumRange, which gets the
  // first value, the step and a count. Here the missing start and step are filled in as 0 and 1.
  m.def(
      "sum",
      [](int64_t stop, const nb::callable& func) {
        // The warning comes before the first use of the callback.
        WarnDeprecation(SumRangeDeprecationMessage("start, func"));
        return SumRange(0, 1, RangeCount(0, stop, 1), func);
      },
      nb::arg("stop"), nb::arg("func"), nb::sig(FunctionSignature("sum", {{"stop", "int"}, {"func", func_int}}, poly)));
  m.def(
      "sum",
      [](int64_t start, int64_t stop, const nb::callable& func) {
        WarnDeprecation(SumRangeDeprecationMessage("start, stop, func"));
        return SumRange(start, 1, RangeCount(start, stop, 1), func);
      },
      nb::arg("start"), nb::arg("stop"), nb::arg("func"),
      nb::sig(FunctionSignature("sum", {{"start", "int"}, {"stop", "int"}, {"func", func_int}}, poly)));
  m.def(
      "sum",
      [](int64_t start, int64_t stop, int64_t step, const nb::callable& func) {
        WarnDeprecation(SumRangeDeprecationMessage("start, stop, step, func"));
        return SumRange(start, step, RangeCount(start, stop, step), func);
      },
      nb::arg("start"), nb::arg("stop"), nb::arg("step"), nb::arg("func"),
      nb::sig(FunctionSignature("sum", {{"start", "int"}, {"stop", "int"}, {"step", "int"}, {"func", func_int}},
                                poly)));

  // The callback takes the items' own type; it must give a Poly (anything else is a bad cast).
  const std::string func_item = fmt::format("collections.abc.Callable[[_Item], {}]", poly);
  // A sequence is iterable too, so this form has to stand before the iterable one to be chosen for
  // positional arguments.
  m.def("sum", &SumMappedSequence, nb::arg("sequence"), nb::arg("func"),
        nb::sig(FunctionSignature("sum", {{"sequence", "collections.abc.Sequence[_Item]"}, {"func", func_item}},
                                  poly)));
  // nb::iter makes the iterator here, so this form and the next share SumMapped.
  m.def(
      "sum", [](const nb::iterable& iterable, const nb::callable& func) { return SumMapped(nb::iter(iterable), func); },
      nb::arg("iterable"), nb::arg("func"),
      nb::sig(FunctionSignature("sum", {{"iterable", "collections.abc.Iterable[_Item]"}, {"func", func_item}},
                                poly)));
  // An iterator that has __iter__ already matches the iterable form when passed by position; the
  // keyword `iterator` leads here.
  m.def("sum", &SumMapped, nb::arg("iterator"), nb::arg("func"),
        nb::sig(FunctionSignature("sum", {{"iterator", "collections.abc.Iterator[_Item]"}, {"func", func_item}},
                                  poly)));

  // `start` is added to (as the built-in sum does): typed so, a callback is no `start`, and a call with
  // one matches the forms above alone.
  m.def(
      "sum", [](const nb::iterable& iterable, nb::handle start) { return SumFallback(iterable, start); }, nb::arg(),
      nb::arg("start") = 0,
      nb::sig("def sum(iterable: Iterable, /, start: _typeshed.SupportsAdd[typing.Any, typing.Any] = 0) -> "
              "typing.Any"));
}

// "def name(arg0: first, arg1: second, /) -> result" for the two unnamed operands of matmul and dot.
std::string ProductSignature(const char* name, const char* first, const char* second) {
  return fmt::format("def {}(arg0: {}, arg1: {}, /) -> {}", name, first, second, kProductResult);
}

// Operands as the contraction takes them: PolyArrays in place, anything else imported as float64
// (other numeric types converted); the imports and their views live until the call returns.
PolyOrPolyArray EinSum(const std::string& subscripts, const nb::args& operands) {
  // A call with the subscripts alone ends here, so EinSumPolyArray gets at least one operand.
  if (operands.size() == 0) {
    throw nb::type_error("must specify the einstein sum subscripts string and at least one operand");
  }
  // The order of declaration matters: `list` points into `views`, and the views are made from
  // `arrays`. Destruction runs in reverse, so what is pointed to goes last.
  std::vector<TypedNdarray<double>> arrays;
  std::vector<NdarrayView<double>> views;
  std::vector<EinSumOperand> list;
  // `list` keeps addresses of elements of `views`, which a reallocation would leave dangling. Each
  // operand adds at most one element to each vector, so operands.size() is enough: for a PolyArray
  // followed by two numpy arrays, `list` ends with three entries, `arrays` and `views` with two.
  arrays.reserve(operands.size());
  views.reserve(operands.size());
  list.reserve(operands.size());
  for (nb::handle operand : operands) {
    if (nb::isinstance<PolyArray>(operand)) {
      // Points at the PolyArray inside its Python object, which the `operands` tuple keeps alive
      // during the call.
      list.emplace_back(&nb::cast<const PolyArray&>(operand));
      continue;
    }
    TypedNdarray<double> array;
    if (!nb::try_cast(operand, array, true)) throw nb::type_error("invalid data type for einsum");
    // Moved into `arrays` first, so that the view is made from the element that stays, not from
    // the loop's local variable.
    arrays.push_back(std::move(array));
    views.push_back(AdaptTypedNdarray(arrays.back()));
    list.emplace_back(&views.back());
  }
  return EinSumPolyArray(subscripts, list);
}

void BindProducts(nb::module_& m) {
  struct Row {
    const char* name;
    // The second operand is a plain handle, so this one function receives both PolyArrays and
    // numpy arrays there.
    PolyOrPolyArray (*array_first)(const PolyArray&, nb::handle);
    PolyOrPolyArray (*numpy_first)(const AnyNdarray&, const PolyArray&);
  };
  static const Row rows[] = {
      {"matmul", &MatMulOperands,
       [](const AnyNdarray& a, const PolyArray& b) { return MatMul(AdaptNdarray(a), b); }},
      {"dot", &DotOperands, [](const AnyNdarray& a, const PolyArray& b) { return Dot(AdaptNdarray(a), b); }},
  };
  // nanobind keeps pointers to these texts, hence the static vector. Unlike in Keep, the strings
  // sit directly in the vector, so growing it would move them and could invalidate pointers
  // already handed out. The reserve prevents that: two rows with two signatures each need four
  // places.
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
  BindSum(m);
  // nb::args collects everything after `subscripts`, so one registration serves any number of
  // operands.
  m.def("einsum", &EinSum, nb::arg("subscripts"), nb::arg("operands"),
        nb::sig("def einsum(subscripts: str, *operands: Union[kestrum.PolyArray, numpy.ndarray]) -> "
                "typing.Union[kestrum.Poly, kestrum.PolyArray[Dim]]"));
  BindProducts(m);
}

}  // namespace libzor
