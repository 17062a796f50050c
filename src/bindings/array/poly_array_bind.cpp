/*
 * Creates the Python PolyArray class together with its dimension markers, its iterator and its
 * error translation. BindPolyArray puts the markers and type variables on the module first,
 * because the class and its signatures refer to them, then defines the class and lets one helper
 * per topic add operators, conversions, indexing, copies, iteration and text. Indexing and
 * iteration hand out references and views into an array's buffer, so such a result keeps the
 * object it came from alive.
 */
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <fmt/format.h>
#include <xtensor/xexception.hpp>

#include <cmath>
#include <string>
#include <utility>

#include "array/array_text.hpp"
#include "array/copy.hpp"
#include "array/iteration.hpp"
#include "array/ndarray.hpp"
#include "array/poly_array.hpp"
#include "array/scalar.hpp"
#include "bindings/array/indexing.hpp"
#include "bindings/array/nested.hpp"
#include "bindings/array/numpy_arrays.hpp"
#include "bindings/array/ops/elementwise_bind.hpp"
#include "bindings/array/ops/matmul_bind.hpp"
#include "bindings/array/ops/operands.hpp"
#include "bindings/array/poly_array_shape_bind.hpp"
#include "bindings/array/poly_array_signatures.hpp"
#include "bindings/core/real_number.hpp"
#include "bindings/module/registrars.hpp"

namespace nb = nanobind;

namespace libzor {

/// Markers of an array's number of dimensions, used only as typing subscripts.
struct Dim {};
// The numbered markers derive from Dim so that the type variable _Dim, whose bound is Dim, accepts
// them. An array of more than four dimensions has no marker of its own and is described by the
// general Dim.
struct Dim0 : Dim {};
struct Dim1 : Dim {};
struct Dim2 : Dim {};
struct Dim3 : Dim {};
struct Dim4 : Dim {};

namespace {

using ArrayClass = nb::class_<PolyArray>;

const std::string kSelfDim = ArrayHint("Dim");
const std::string kSameDim = ArrayHint("_Dim");
constexpr const char* kKeyType = "typing.Union[tuple, slice, types.EllipsisType, int]";

// Nanobind offers a C++ exception to its translators in turn. Rethrowing it here lets the catch
// clause pick out the broadcast error; an exception of another type leaves this function, which
// tells nanobind to go on to the next translator.
void TranslateBroadcastError(const std::exception_ptr& error, void*) {
  try {
    std::rethrow_exception(error);
  } catch (const xt::broadcast_error&) {
    PyErr_SetString(PyExc_ValueError, "operands could not be broadcast together");
  }
}

// The constructor's argument: a numpy array, a list, or a Poly (copied into a 0-D array).
PolyArray ConstructPolyArray(nb::handle object) {
  // The source kinds are tried one by one: first whatever casts to a numpy array, then a list,
  // then a single Poly. The array test is a cast that reports failure by its return value, so a
  // list or a Poly simply falls through to its own branch.
  AnyNdarray ndarray;
  if (nb::try_cast(object, ndarray)) return PolyArrayFromNdarray(AdaptNdarray(ndarray));
  if (PyList_Check(object.ptr())) return nb_range_to_xtarray<Poly>(nb::borrow<nb::list>(object), false);
  if (nb::isinstance<Poly>(object)) {
    // An empty shape means zero dimensions and exactly one element, so data() points at the single
    // slot that the next line assigns.
    PolyArray array = MakePolyArray({});
    *array.data() = nb::cast<const Poly&>(object);
    return array;
  }
  // No branch matched. With no further constructor overload to try, nanobind reports its usual
  // TypeError about incompatible arguments.
  throw nb::next_overload();
}

// A result that refers into `parent`'s buffer keeps `parent` alive.
nb::object Tied(nb::object result, nb::handle parent) {
  // The first argument is the object that does the keeping and the second the one being kept.
  // Swapping them would let the parent's buffer go while the result still points into it.
  nb::detail::keep_alive(result.ptr(), parent.ptr());
  return result;
}

// The reference policy makes a Python object that neither copies nor owns the Poly. A change made
// through it therefore lands in the array, and the tie to the parent is what keeps the pointer
// valid.
nb::object ElementReference(Poly& element, nb::handle parent) {
  return Tied(nb::cast(&element, nb::rv_policy::reference), parent);
}

// An element of self as a reference into its buffer, or a view; either keeps self alive.
nb::object GetItem(nb::handle self, const IndexKey& key) {
  // Cast to a non-const reference because the element or view returned below gives Python write
  // access to this very buffer.
  PolyArray& array = nb::cast<PolyArray&>(self);
  ParsedIndex index = ParseIndex(array, key);
  // ParseIndex decides between the two kinds of result: a SliceList stands for a view, and any
  // other alternative names one element for ElementAt to find.
  if (auto* entries = std::get_if<SliceList>(&index)) return Tied(nb::cast(ViewFromSliceList(array, *entries)), self);
  return ElementReference(ElementAt(array, index), self);
}

// The value of the single constant element; the size failure's type differs per conversion.
double ScalarValue(const PolyArray& array, bool size_is_type_error) {
  // The size is checked before the constant is read. With the flag set the failure is a TypeError,
  // as __index__ asks for; otherwise std::invalid_argument reaches Python as a ValueError, which
  // is what __int__ and __float__ give.
  if (!HasSingleElement(array)) {
    constexpr const char* message = "only size-1 arrays with constants can be converted to Python scalars";
    if (size_is_type_error) throw nb::type_error(message);
    throw std::invalid_argument(message);
  }
  return SingleConstantValue(array);
}

// The exact Python int of the constant, truncated toward zero.
// NaN and the infinities raise Python's own errors, as int() of a float does.
nb::object ExactInt(double value) {
  // Python's own conversion has no 64-bit limit: 2.9 gives 2, -2.9 gives -2, and 1e20 gives
  // 100000000000000000000, which a cast to a C integer could not hold. A null result means that a
  // Python error is already set, and python_error carries it on.
  PyObject* integer = PyLong_FromDouble(value);
  if (integer == nullptr) throw nb::python_error();
  return nb::steal(integer);
}

void BindScalarConversions(ArrayClass& cls) {
  // A numpy exponent that is no int is refused here: NotImplemented would let numpy's reflected power
  // read an empty array as an empty float array, or power a filled one elementwise into an object array.
  cls.def(
      "__pow__",
      [](const PolyArray& self, PowerExponent exponent) {
        // The exponent arrives with a marker for an operand that must be refused, so the marker is
        // tested before the value is used.
        if (exponent.refused != nullptr) RefuseOperand("** or pow()", exponent.refused);
        return PowPolyArray(self, exponent.value);
      },
      nb::is_operator(), nb::sig(MethodSignature("__pow__", "", {{"arg", "int"}}, kSameDim, true).c_str()));
  cls.def(
      "__ipow__",
      [](PolyArray& self, PowerExponent exponent) -> PolyArray& {
        if (exponent.refused != nullptr) RefuseOperand("**=", exponent.refused);
        PowPolyArrayInPlace(self, exponent.value);
        // Returning self under rv_policy::none makes nanobind look up the Python object that
        // already wraps this array instead of making a new one. After a **= 2 the name a is still
        // bound to the same object.
        return self;
      },
      nb::is_operator(), nb::rv_policy::none,
      nb::sig(MethodSignature("__ipow__", "", {{"arg", "int"}}, kSameDim, true).c_str()));
  cls.def("__index__",
          [](const PolyArray& self) {
            // Two checks apply in turn: the array must hold a single constant, and IndexValue then
            // gets that constant with the message for one that is no integer.
            return IndexValue(ScalarValue(self, true), "only integer scalar arrays can be converted to a scalar index");
          },
          nb::sig("def __index__(self) -> int"));
  cls.def("__int__",
          [](const PolyArray& self) { return ExactInt(ScalarValue(self, false)); },
          nb::sig("def __int__(self) -> int"));
  cls.def("__float__", [](const PolyArray& self) { return ScalarValue(self, false); });
  cls.def("__bool__", [](const PolyArray& self) { return ArrayTruthValue(self); });
  cls.def(
      "__invert__", [](const PolyArray& self) { return InvertPolyArray(self); },
      nb::sig(MethodSignature("__invert__", "", {}, kSameDim).c_str()));
}

// The typing-only overloads of __getitem__: per marker class, which keys give an element or fewer axes.
void BindGetItemTypingOverloads(ArrayClass& cls) {
  struct Row {
    const char* self_dim;
    const char* key;
    const char* result_dim;  // nullptr: the result is a Poly
  };
  // The result has one axis fewer for each int in the key. For Dim4, tuple[int, slice, int, slice]
  // holds two ints and gives Dim2, while four ints leave no axis and give a Poly. Dim0 shows the
  // edge: the empty tuple selects the element, but an ellipsis keeps a 0-D array. A new key form
  // needs a row under every dimension it applies to.
  static const Row rows[] = {
      {"Dim0", "tuple[()]", nullptr},
      {"Dim0", "types.EllipsisType", "Dim0"},
      {"Dim1", "typing.Union[tuple[int], int]", nullptr},
      {"Dim1", "typing.Union[types.EllipsisType, tuple[()], slice, tuple[slice]]", "Dim1"},
      {"Dim2", "tuple[int, int]", nullptr},
      {"Dim2", "typing.Union[int, tuple[int], tuple[slice, int], tuple[int, slice]]", "Dim1"},
      {"Dim2", "typing.Union[types.EllipsisType, tuple[()], slice, tuple[slice], tuple[slice, slice]]", "Dim2"},
      {"Dim3", "tuple[int, int, int]", nullptr},
      {"Dim3",
       "typing.Union[tuple[int, int], tuple[slice, int, int], tuple[int, slice, int], tuple[int, int, slice]]",
       "Dim1"},
      {"Dim3",
       "typing.Union[int, tuple[int], tuple[slice, int], tuple[int, slice], tuple[slice, slice, int], "
       "tuple[slice, int, slice], tuple[int, slice, slice]]",
       "Dim2"},
      {"Dim3",
       "typing.Union[types.EllipsisType, tuple[()], slice, tuple[slice], tuple[slice, slice], "
       "tuple[slice, slice, slice]]",
       "Dim3"},
      {"Dim4", "tuple[int, int, int, int]", nullptr},
      {"Dim4",
       "typing.Union[tuple[int, int, int], tuple[slice, int, int, int], tuple[int, slice, int, int], "
       "tuple[int, int, slice, int], tuple[int, int, int, slice]]",
       "Dim1"},
      {"Dim4",
       "typing.Union[tuple[int, int], tuple[slice, int, int], tuple[int, slice, int], tuple[int, int, slice], "
       "tuple[slice, slice, int, int], tuple[slice, int, slice, int], tuple[slice, int, int, slice], "
       "tuple[int, slice, slice, int], tuple[int, slice, int, slice], tuple[int, int, slice, slice]]",
       "Dim2"},
      {"Dim4",
       "typing.Union[int, tuple[int], tuple[slice, int], tuple[int, slice], tuple[slice, slice, int], "
       "tuple[int, slice, slice], tuple[slice, int, slice], tuple[slice, slice, slice, int], "
       "tuple[slice, slice, int, slice], tuple[slice, int, slice, slice], tuple[int, slice, slice, slice]]",
       "Dim3"},
      {"Dim4",
       "typing.Union[types.EllipsisType, tuple[()], slice, tuple[slice], tuple[slice, slice], "
       "tuple[slice, slice, slice], tuple[slice, slice, slice, slice]]",
       "Dim4"},
  };
  for (const Row& row : rows) {
    const std::string result = row.result_dim ? ArrayHint(row.result_dim) : std::string(kPolyName);
    DefTypingOverload<nb::object>(
        cls, "__getitem__", MethodSignature("__getitem__", ArrayHint(row.self_dim), {{"arg", row.key}}, result, true));
  }
}

// The typing rows go in ahead of the general overload because type checkers take the first
// signature that fits, and the general one would hide the precise results.
void BindItemAccess(ArrayClass& cls) {
  BindGetItemTypingOverloads(cls);
  const std::string optional_key = fmt::format("typing.Optional[{}]", kKeyType);
  // Nanobind refuses None for an argument unless .none() is given. Since newaxis is None,
  // a[newaxis] depends on it here, and so does the key of __setitem__ below.
  cls.def("__getitem__", &GetItem, nb::arg("arg").none(),
          nb::sig(MethodSignature("__getitem__", kSelfDim, {{"arg", optional_key}}, kSelfDim).c_str()));
  cls.def(
      "__setitem__",
      [](PolyArray& self, const IndexKey& key, SetItemValue value) { SetItem(self, key, value); },
      nb::arg("arg").none(), nb::arg("value").none(),
      nb::sig(MethodSignature("__setitem__", "",
                              {{"arg", optional_key},
                               {"value", fmt::format("typing.Union[{}, float, int, list, ndarray[], {}]", kPolyName,
                                                     kPolyArrayName)}},
                              "None")
                  .c_str()));
}

// Both protocols run the same copy, so copy.copy and copy.deepcopy give equivalent arrays. The
// memo dictionary that deepcopy passes is accepted and ignored.
void BindCopies(ArrayClass& cls) {
  cls.def(
      "__copy__", [](const PolyArray& self) { return CopyPolyArray(self, false); },
      nb::sig(MethodSignature("__copy__", "", {}, kSameDim).c_str()));
  cls.def(
      "__deepcopy__", [](const PolyArray& self, const nb::dict&) { return CopyPolyArray(self, false); },
      nb::sig(MethodSignature("__deepcopy__", "", {{"arg", "dict"}}, kSameDim, true).c_str()));
}

// The end is tested before anything is fetched. Items are tied to the iterator rather than to the
// array, and the iterator in turn holds the array through the keep_alive on __iter__, so an item
// kept after the loop still has its buffer.
nb::object NextItem(nb::handle iterator_object) {
  auto& iterator = nb::cast<PolyArrayIterator&>(iterator_object);
  if (iterator.AtEnd()) throw nb::stop_iteration();
  if (iterator.walks_elements()) return ElementReference(iterator.NextElement(), iterator_object);
  return Tied(nb::cast(iterator.NextSubArray()), iterator_object);
}

void BindIteration(ArrayClass& cls) {
  // Generic in what it yields, so that each array's __iter__ can say what that is.
  nb::class_<PolyArrayIterator> iterator(cls, "Iterator", nb::sig("class Iterator(typing.Generic[_Item])"),
                                         nb::is_generic());
  // An iterator returns itself from __iter__, which lets a for loop take up a partly used one
  // where it stopped.
  iterator.def(
      "__iter__", [](nb::handle self) { return nb::borrow(self); },
      nb::sig("def __iter__(self) -> kestrum.PolyArray.Iterator[_Item]"));
  iterator.def("__next__", &NextItem, nb::sig("def __next__(self) -> _Item"));
  // Typing only: the items of an array of each number of dimensions, as indexing by an int gives them
  // (a 0-D array yields its one element).
  static const std::pair<const char*, const char*> items[] = {
      {"Dim0", nullptr}, {"Dim1", nullptr}, {"Dim2", "Dim1"}, {"Dim3", "Dim2"}, {"Dim4", "Dim3"}};
  // For example, Dim3 yields Dim2 arrays, while Dim1 has no item marker and so yields Poly.
  for (const auto& [dim, item] : items) {
    const std::string item_hint = item ? ArrayHint(item) : std::string(kPolyName);
    DefTypingOverload<>(cls, "__iter__",
                        MethodSignature("__iter__", ArrayHint(dim), {},
                                        fmt::format("kestrum.PolyArray.Iterator[{}]", item_hint)));
  }
  cls.def(
      "__iter__", [](const PolyArray& self) { return PolyArrayIterator(self); }, nb::keep_alive<0, 1>(),
      nb::sig(MethodSignature("__iter__", "", {},
                              fmt::format("kestrum.PolyArray.Iterator[typing.Union[{}, {}]]", kPolyName, kSelfDim))
                  .c_str()));
  cls.def("__len__", [](const PolyArray& self) { return PolyArrayLength(self); });
}

void BindTextForms(ArrayClass& cls) {
  cls.def("__str__", [](const PolyArray& self) { return FormatPolyArray(DisplayMode::Text, self); });
  cls.def("__repr__", [](const PolyArray& self) { return FormatPolyArray(DisplayMode::Repr, self); });
  cls.def("_repr_latex_", [](const PolyArray& self) {
    // Jupyter looks for _repr_latex_ and renders its text as mathematics. The dollar signs open
    // inline math, and \displaystyle asks for full-size layout within it.
    return fmt::format("$\\displaystyle {}$", FormatPolyArray(DisplayMode::Latex, self));
  });
}

}  // namespace

// The order of the steps matters. Dim has to be registered before the markers that name it as
// their base, and must be an attribute of the module before it can bound the type variables. The
// class comes next, since the helpers at the end add methods to it.
void BindPolyArray(nb::module_& m) {
  nb::register_exception_translator(&TranslateBroadcastError);

  nb::class_<Dim>(m, "Dim", "Base class of dimension type of PolyArray");
  nb::class_<Dim0, Dim>(m, "Dim0", "0D PolyArray");
  nb::class_<Dim1, Dim>(m, "Dim1", "1D PolyArray");
  nb::class_<Dim2, Dim>(m, "Dim2", "2D PolyArray");
  nb::class_<Dim3, Dim>(m, "Dim3", "3D PolyArray");
  nb::class_<Dim4, Dim>(m, "Dim4", "4D PolyArray");

  nb::module_ typing = nb::module_::import_("typing");
  m.attr("_Dim") = typing.attr("TypeVar")("_Dim", nb::arg("bound") = m.attr("Dim"));
  // The items of an iterable: what an array's iterator yields, what `sum`'s callback takes.
  m.attr("_Item") = typing.attr("TypeVar")("_Item");

  ArrayClass cls(m, "PolyArray", nb::sig("class PolyArray(typing.Generic[_Dim])"), nb::is_generic());
  // The numpy array's own priority is 0. With a higher one here, an expression such as ndarray +
  // PolyArray is left by numpy to the reflected method of PolyArray, instead of being worked out
  // element by element into an object array.
  cls.attr("__array_priority__") = 10;

  // Nanobind hands over uninitialised storage, so the array is built in place with placement new.
  // ConstructPolyArray runs first, and if it throws, nothing has been constructed in that storage.
  cls.def(
      "__init__", [](PolyArray* self, nb::handle object) { new (self) PolyArray(ConstructPolyArray(object)); },
      nb::arg("object"),
      nb::sig(MethodSignature("__init__", "", {{"object", fmt::format("typing.Union[ndarray[], list, {}]", kPolyName)}},
                              "None")
                  .c_str()));

  cls.attr("__Dim") = typing.attr("TypeVar")("__Dim", nb::arg("bound") = m.attr("Dim"));

  // The arithmetic, comparison, logical and matrix-product operators come here, in that order.
  BindPolyArrayElementwise(cls);
  // matrix products
  BindPolyArrayMatmul(cls);
  BindScalarConversions(cls);
  BindItemAccess(cls);
  BindCopies(cls);
  BindIteration(cls);
  BindTextForms(cls);
  BindPolyArrayShape(cls);

  // Just None under a readable name, so a[newaxis] and a[None] pass the same key.
  m.attr("newaxis") = nb::none();
}

}  // namespace libzor
