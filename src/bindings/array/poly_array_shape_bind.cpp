/*
 * Gives the Python PolyArray class its methods for shape, views, copying, reduction, selection,
 * evaluation and export. BindPolyArrayShape is the entry point: it registers the short ones itself
 * and hands reshape, sum, take, evaluate and the list exports to helpers. At call time the bound
 * functions turn Python arguments into C++ values, often through the shared readers of ints and
 * int sequences, and then call the array operations. Several names also carry overloads that exist
 * only for type hints, beside the ones that do the work.
 */
#include "bindings/array/poly_array_shape_bind.hpp"

#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/variant.h>

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "array/copy.hpp"
#include "array/evaluate.hpp"
#include "array/poly_or_poly_array.hpp"
#include "array/rearrange.hpp"
#include "array/reduce.hpp"
#include "array/shape.hpp"
#include "bindings/array/axis_argument.hpp"
#include "bindings/array/export.hpp"
#include "bindings/array/poly_array_signatures.hpp"
#include "bindings/array/substitute_mapping.hpp"
#include "bindings/core/real_number.hpp"
#include "core/values.hpp"
#include "module/channels.hpp"

namespace nb = nanobind;

namespace libzor {

namespace {

/// The rendered signature of a method of PolyArray.
nb::sig Sig(std::string_view name, std::string_view self_hint, const std::vector<SignatureParam>& params,
            std::string_view returns) {
  // nb::sig only points at the text, which nanobind copies once the overload
  // is registered; keeping every text here outlives each registration.
  static std::vector<std::unique_ptr<std::string>> texts;
  // The strings sit behind pointers because the vector moves its entries as it grows. A short
  // std::string keeps its characters inside itself, so storing it directly would leave earlier
  // signatures pointing at the old place.
  texts.push_back(std::make_unique<std::string>(MethodSignature(name, self_hint, params, returns)));
  return nb::sig(texts.back()->c_str());
}

/// Calls f(item) for each item of a tuple or a list. A list is walked by position with its length read
/// again at every step, each item held while f runs: f may run Python code that changes the list.
template <typename F>
void ForEachItem(nb::handle sequence, F&& f) {
  PyObject* o = sequence.ptr();
  if (PyList_Check(o)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) f(nb::borrow(PyList_GET_ITEM(o, i)));
    return;
  }
  // A tuple cannot change its length or its items, and the borrowed reference holds it for the
  // whole loop, so this path needs neither precaution of the list branch.
  for (nb::handle item : nb::borrow<nb::tuple>(sequence)) f(item);
}

/// An exact Python int within [lo, hi], read without running Python code; nothing for anything else.
std::optional<long long> ExactIntIn(PyObject* item, long long lo, long long hi) {
  // The exact check turns away bool and other subclasses of int as well, so True is left to the
  // caller's general conversion.
  if (!PyLong_CheckExact(item)) return std::nullopt;
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(item, &overflow);
  // The overflow flag has to be tested along with the range. For 2**70 the call returns -1 and
  // sets the flag, and -1 alone would pass as an ordinary in-range value. For T = int32_t, 2**31
  // does not overflow long long but is above hi = 2147483647.
  if (overflow != 0 || value < lo || value > hi) return std::nullopt;
  return value;
}

/// Each item as an integer of type T (objects with __index__; floats and numeric strings refused);
/// TypeError `message` otherwise.
template <typename T>
std::vector<T> IntegerItems(nb::handle sequence, const char* message) {
  std::vector<T> result;
  const auto convert = [&](nb::handle item) {
    T value = 0;
    // A failed try_cast returns false without raising, which leaves the wording of the TypeError
    // to the caller of IntegerItems.
    if (!nb::try_cast(item, value, true)) throw nb::type_error(message);
    result.push_back(value);
  };
  PyObject* o = sequence.ptr();
  if (!PyList_Check(o)) {
    ForEachItem(sequence, convert);
    return result;
  }
  // The reservation only saves reallocations. If the list grows during a conversion, push_back
  // still makes room.
  result.reserve(static_cast<std::size_t>(PyList_GET_SIZE(o)));
  // An exact int in range is read directly: no Python code runs, so the item need not be held. Anything
  // else (an overflow included) takes the general conversion, which may run Python code that changes
  // the list: its length is read again at every step.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
    PyObject* item = PyList_GET_ITEM(o, i);
    // The limits passed are those of T, so the narrowing cast below cannot lose anything.
    if (const auto value = ExactIntIn(item, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())) {
      result.push_back(static_cast<T>(*value));
      continue;
    }
    // From here Python code may run and drop the list's own reference to the item, so a reference
    // is held for the length of the call.
    convert(nb::borrow(item));
  }
  return result;
}

constexpr const char* kShapeMessage = "shape must be int or tuple of ints";

// A single int is read as a one-axis shape, so 6 and (6,) mean the same. The braces make a vector
// holding that one length, not a vector of that many zeros.
std::vector<int32_t> ShapeLengths(const std::variant<int32_t, nb::tuple>& shape) {
  if (const auto* length = std::get_if<int32_t>(&shape)) return {*length};
  return IntegerItems<int32_t>(std::get<nb::tuple>(shape), kShapeMessage);
}

PolyArray Reshape(const PolyArray& self, const std::vector<int32_t>& lengths) {
  return ReshapePolyArray(self, ResolveShape(self.size(), lengths), true);
}

// Serves both the flat property and ravel(): the new shape is one axis as long as the element
// count, so (2, 3) becomes (6,).
PolyArray Ravel(const PolyArray& self) { return ReshapePolyArray(self, {self.size()}); }

/// Repeat counts from an int or a list; list items are converted and checked in order.
RepeatCounts RepeatCountsOf(const std::variant<int64_t, nb::list>& repeats) {
  // A lone int stays a single count in RepeatCounts and is not expanded into a list.
  if (const auto* count = std::get_if<int64_t>(&repeats)) return *count;
  std::vector<int64_t> counts;
  ForEachItem(std::get<nb::list>(repeats), [&counts](nb::handle item) {
    int64_t count = 0;
    if (!nb::try_cast(item, count, true)) throw nb::type_error("repeats must be int or list of ints");
    // Checked inside the loop rather than afterwards, so that of two bad items the earlier one is
    // reported, whether its type or its value is at fault.
    CheckRepeatCount(count);
    counts.push_back(count);
  });
  return counts;
}

// Thrown by TakeAsRead's reading of an item it leaves to the general road.
struct ItemDeclined {};

/// take of a 1-d array by a list of exact ints in bounds, read as the copies need them when the gather
/// runs on this thread: no table of positions. Nothing when an item is anything else; the general road
/// then converts the list and reports as usual. No Python code runs here, so the list stays as it is.
std::optional<PolyArray> TakeAsRead(const PolyArray& self, nb::handle indices) {
  // The caller passes the nb::list alternative of its variant, which is what makes the unchecked
  // PyList macros valid here.
  PyObject* list = indices.ptr();
  if (self.dimension() != 1) return std::nullopt;
  const auto count = static_cast<uint64_t>(PyList_GET_SIZE(list));
  if (count == 0) return std::nullopt;
  std::optional<PolyArrayBuilder> builder;
  try {
    builder.emplace(ArrayShape{count});
  } catch (const std::bad_alloc&) {
    // The general road reports a bad item before the room.
    return std::nullopt;
  }
  // The callback below reads Python objects, which needs the interpreter lock held by this thread.
  // Running it on worker threads would break that, so such a gather goes to the general road.
  if (!builder->GathersOnCallingThread()) return std::nullopt;
  // Made signed so that -size is a true negative bound; negating the unsigned count would wrap
  // around to a huge value.
  const auto size = static_cast<long long>(self.size());
  const std::ptrdiff_t stride = self.strides()[0];
  try {
    return std::move(*builder).GatherCopies(self.data(), [&](uint64_t begin, uint64_t end, std::ptrdiff_t* out) {
      for (uint64_t i = begin; i < end; ++i) {
        // Indices run from -size to size - 1, negative ones counting from the end. With size 5 and
        // stride 2, index -2 becomes position 3 and offset 6 from data(); index 5 or -6 is
        // declined.
        const auto read = ExactIntIn(PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i)), -size, size - 1);
        // Throwing is the way out of the middle of a gather. The catch below turns it into an
        // empty result, the partial builder is dropped, and since neither self nor the list was
        // changed, the general road can start again from the first item.
        if (!read) throw ItemDeclined();
        const long long position = *read < 0 ? *read + size : *read;
        *out++ = static_cast<std::ptrdiff_t>(position) * stride;
      }
    });
  } catch (const ItemDeclined&) {
    return std::nullopt;
  }
}

// An int gives one position and a list gives several; without an axis the call takes no axis
// argument. The quick reading is tried only for a list without an axis, and an empty answer from
// it means not handled, not an error.
PolyOrPolyArray Take(const PolyArray& self, const std::variant<int64_t, nb::list>& indices,
                     std::optional<int64_t> axis) {
  const auto* index = std::get_if<int64_t>(&indices);
  if (!axis) {
    if (index) return TakePolyArray(self, *index);
    if (auto taken = TakeAsRead(self, std::get<nb::list>(indices))) return std::move(*taken);
    return TakePolyArray(self,
                         IntegerItems<int64_t>(std::get<nb::list>(indices), "indices must be an int or list of ints"));
  }
  // The axis is checked before the positions are converted.
  NormalizeTakeAxis(self, *axis);
  if (index) return TakePolyArray(self, *index, *axis);
  return TakePolyArray(self, IntegerItems<int64_t>(std::get<nb::list>(indices), "indices must be int or list of ints"),
                       *axis);
}

void BindReshape(nb::class_<PolyArray>& cls) {
  const std::string array = kPolyArrayName;
  const char* dims[] = {"Dim1", "Dim2", "Dim3", "Dim4"};
  const char* tuples[] = {"typing.Union[int, tuple[int]]", "tuple[int, int]", "tuple[int, int, int]",
                          "tuple[int, int, int, int]"};
  // Typing only: the number of lengths in the shape tuple is the number of dimensions of the
  // result, so tuple[int, int] gives Dim2.
  for (int k = 0; k < 4; ++k) {
    DefTypingOverload<std::nullptr_t>(cls, "reshape",
                                      MethodSignature("reshape", "", {{"shape", tuples[k]}}, ArrayHint(dims[k])));
  }
  DefTypingOverload<std::nullptr_t, std::nullptr_t>(
      cls, "reshape", MethodSignature("reshape", "", {{"arg0", "int"}, {"arg1", "int"}}, ArrayHint("Dim2")));
  DefTypingOverload<std::nullptr_t, std::nullptr_t, std::nullptr_t>(
      cls, "reshape",
      MethodSignature("reshape", "", {{"arg0", "int"}, {"arg1", "int"}, {"arg2", "int"}}, ArrayHint("Dim3")));
  DefTypingOverload<std::nullptr_t, std::nullptr_t, std::nullptr_t, std::nullptr_t>(
      cls, "reshape",
      MethodSignature("reshape", "", {{"arg0", "int"}, {"arg1", "int"}, {"arg2", "int"}, {"arg3", "int"}},
                      ArrayHint("Dim4")));
  // This overload has to come before the variadic one. reshape(6) and reshape((2, 3)) match here,
  // while reshape(2, 3) has one argument too many and moves on. In the other order, reshape((2,
  // 3)) would reach IntegerItems with a tuple as its item and raise TypeError instead of trying
  // further.
  cls.def(
      "reshape",
      [](const PolyArray& self, const std::variant<int32_t, nb::tuple>& shape) {
        return Reshape(self, ShapeLengths(shape));
      },
      nb::arg("shape"), nb::keep_alive<0, 1>(),
      Sig("reshape", "", {{"shape", "tuple[int, int, int, int, int, typing_extensions.Unpack[tuple[int, ...]]]"}},
          ArrayHint("Dim")));
  cls.def(
      "reshape",
      [](const PolyArray& self, const nb::args& shape) {
        return Reshape(self, IntegerItems<int32_t>(shape, kShapeMessage));
      },
      nb::keep_alive<0, 1>(), Sig("reshape", "", {{"*shape", "int"}}, ArrayHint("Dim")));
}

void BindSum(nb::class_<PolyArray>& cls) {
  const std::string self_dim = ArrayHint("Dim");
  // Matches only when axis is None, which is also its default, so a.sum() ends here and adds every
  // element onto an empty Poly. Any other axis falls through to the overloads below.
  cls.def(
      "sum", [](const PolyArray& self, std::nullptr_t) { return SumPolyArray(self, Poly()); },
      nb::arg("axis") = nb::none(), Sig("sum", self_dim, {{"axis", "typing.Literal[None]", "None"}}, kPolyName));

  // (self dimension, axis text, result): a tuple naming every axis leaves a Poly.
  struct Row {
    const char* self;
    const char* axis;
    std::string result;
    bool accepts_int;
  };
  // The result loses one dimension per axis named: Dim3 with tuple[int, int] gives Dim1. The empty
  // tuple names no axis and so keeps the dimension.
  const Row rows[] = {
      {"Dim1", "typing.Union[int, tuple[int]]", kPolyName, true},
      {"Dim2", "tuple[int, int]", kPolyName, false},
      {"Dim2", "typing.Union[int, tuple[int]]", ArrayHint("Dim1"), true},
      {"Dim3", "tuple[int, int, int]", kPolyName, false},
      {"Dim3", "tuple[int, int]", ArrayHint("Dim1"), false},
      {"Dim3", "typing.Union[int, tuple[int]]", ArrayHint("Dim2"), true},
      {"Dim4", "tuple[int, int, int, int]", kPolyName, false},
      {"Dim4", "tuple[int, int, int]", ArrayHint("Dim1"), false},
      {"Dim4", "tuple[int, int]", ArrayHint("Dim2"), false},
      {"Dim4", "typing.Union[int, tuple[int]]", ArrayHint("Dim3"), true},
      {"_Dim", "tuple[()]", ArrayHint("_Dim"), false},
  };
  for (const Row& row : rows) {
    const std::string signature = MethodSignature("sum", ArrayHint(row.self), {{"axis", row.axis}}, row.result);
    // The C++ parameter type follows the hint: rows that allow a bare int need the variant, the
    // others take just a tuple.
    if (row.accepts_int) {
      DefTypingOverload<const std::variant<int32_t, nb::tuple>&>(cls, "sum", signature);
    } else {
      DefTypingOverload<const nb::tuple&>(cls, "sum", signature);
    }
  }

  // The overload that does the work for an int or a tuple of any length; its hint is a union
  // because the kind of result depends on how many axes are named.
  cls.def(
      "sum", &SumOverAxes, nb::arg("axis"),
      Sig("sum", self_dim, {{"axis", "typing.Union[int, tuple[int, ...]]"}}, "typing.Union[Poly, PolyArray[Dim]]"));
}

void BindTake(nb::class_<PolyArray>& cls) {
  const SignatureParam no_axis = {"axis", "typing.Literal[None]", "None"};
  DefTypingOverload<int64_t, std::nullptr_t>(
      cls, "take", MethodSignature("take", "", {{"indices", "int"}, no_axis}, kPolyName));
  DefTypingOverload<const nb::list&, std::nullptr_t>(
      cls, "take", MethodSignature("take", "", {{"indices", "list[int]"}, no_axis}, ArrayHint("Dim1")));
  cls.def("take", &Take, nb::arg("indices"), nb::arg("axis") = nb::none(),
          Sig("take", ArrayHint("Dim"),
              {{"indices", "typing.Union[int, list[int]]"}, {"axis", "typing.Optional[int]", "None"}},
              ArrayHint("Dim")));
  const char* dims[] = {"Dim2", "Dim3", "Dim4"};
  const char* lower[] = {"Dim1", "Dim2", "Dim3"};
  // Typing only, with the two tables read in step: on Dim3 an int index removes the axis and gives
  // Dim2, while a list of indices keeps the axis and gives Dim3.
  for (int k = 0; k < 3; ++k) {
    DefTypingOverload<int64_t, int64_t>(
        cls, "take",
        MethodSignature("take", ArrayHint(dims[k]), {{"indices", "int"}, {"axis", "int"}}, ArrayHint(lower[k])));
    DefTypingOverload<const nb::list&, int64_t>(
        cls, "take",
        MethodSignature("take", ArrayHint(dims[k]), {{"indices", "list[int]"}, {"axis", "int"}}, ArrayHint(dims[k])));
  }
}

void BindToList(nb::class_<PolyArray>& cls, const char* name) {
  const char* dims[] = {"Dim0", "Dim1", "Dim2", "Dim3", "Dim4"};
  std::string result = kPolyName;
  for (const char* dim : dims) {
    DefTypingOverload<>(cls, name, MethodSignature(name, ArrayHint(dim), {}, result));
    // Each further dimension wraps one more list around the hint: Poly for Dim0, list[Poly] for
    // Dim1, list[list[Poly]] for Dim2.
    result = fmt::format("list[{}]", result);
  }
}

/// A float64 numpy array of `shape` that owns `values` (row-major).
nb::object ToNumpyFloatArray(std::vector<double>&& values, const ArrayShape& shape) {
  // The values move to the heap because the numpy array uses this memory without copying it. The
  // capsule is the array's owner and deletes the vector when the last array referring to it is
  // gone. For shape (2, 3), element [1, 1] is values[4], that is 1 * 3 + 1.
  auto* owned = new std::vector<double>(std::move(values));
  nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<double>*>(p); });
  const std::vector<std::size_t> extents(shape.begin(), shape.end());
  return nb::cast(nb::ndarray<nb::numpy, double>(owned->data(), extents.size(), extents.data(), owner));
}

/// evaluate (or the deprecated decode) at the values of a result: without default, with a
/// number for the variables without value, or with None for a partial evaluation.
void BindEvaluate(nb::class_<PolyArray>& cls, const char* name) {
  const bool deprecated = std::string_view(name) == "decode";
  // The overloads capture this by copy, and it holds only a bool, so they stay valid after
  // BindEvaluate has returned.
  const auto warn = [deprecated] {
    if (deprecated) WarnDeprecation(DecodeDeprecationMessage("PolyArray"));
  };
  const std::string values_type = "kestrum.Values";
  // Three overloads are told apart by default: absent, a number, or None. In each the warning
  // comes before the evaluation, so it is issued even if the evaluation then fails.
  cls.def(
      name,
      [warn](const PolyArray& self, const Values& values) {
        warn();
        return ToNumpyFloatArray(EvaluatePolyArray(self, values, std::nullopt),
                                 ArrayShape(self.shape().begin(), self.shape().end()));
      },
      nb::arg("values"), Sig(name, "", {{"values", values_type}}, "numpy.ndarray[dtype=float64]"));
  cls.def(
      name,
      [warn](const PolyArray& self, const Values& values, RealArgument default_value) {
        warn();
        return ToNumpyFloatArray(EvaluatePolyArray(self, values, default_value.value),
                                 ArrayShape(self.shape().begin(), self.shape().end()));
      },
      nb::arg("values"), nb::arg("default"),
      Sig(name, "", {{"values", values_type}, {"default", "float"}}, "numpy.ndarray[dtype=float64]"));
  // Only this overload admits None for default. It returns a PolyArray rather than floats, since
  // variables without a value stay in the elements.
  cls.def(
      name,
      [warn](const PolyArray& self, const Values& values, std::nullptr_t) {
        warn();
        return PartialEvaluatePolyArray(self, values);
      },
      nb::arg("values"), nb::arg("default").none(),
      Sig(name, "", {{"values", values_type}, {"default", "None"}}, ArrayHint("_Dim")));
}

}  // namespace

void BindPolyArrayShape(nb::class_<PolyArray>& cls) {
  cls.def_prop_ro("size", [](const PolyArray& self) -> uint64_t { return self.size(); },
                  nb::for_getter(Sig("size", "", {}, "int")));
  cls.def_prop_ro("ndim", [](const PolyArray& self) -> uint64_t { return self.dimension(); },
                  nb::for_getter(Sig("ndim", "", {}, "int")));
  // A property has no call on which to hang a policy, so the keep-alive is passed to its getter
  // through for_getter.
  cls.def_prop_ro("flat", &Ravel, nb::for_getter(nb::keep_alive<0, 1>()),
                  nb::for_getter(Sig("flat", "", {}, ArrayHint("Dim1"))));
  cls.def_prop_rw(
      "shape",
      [](const PolyArray& self) {
        nb::tuple shape = NewTuple(self.dimension());
        for (std::size_t k = 0; k < self.dimension(); ++k) {
          // PyTuple_SET_ITEM takes over the reference it is given, hence release(): without it the
          // int would be freed while still in the tuple. Each slot has to be filled before the
          // tuple reaches Python.
          PyTuple_SET_ITEM(shape.ptr(), static_cast<Py_ssize_t>(k), nb::int_(self.shape()[k]).release().ptr());
        }
        return shape;
      },
      [](PolyArray& self, const std::variant<int32_t, nb::tuple>& shape) {
        // Assigning to shape works on this array itself, unlike reshape, which returns another
        // one. It accepts the same int or tuple and gives the same message for bad items.
        SetPolyArrayShape(self, ShapeLengths(shape));
      },
      nb::for_getter(Sig("shape", "", {}, "tuple[int, ...]")),
      nb::for_setter(nb::sig("def shape(self, arg: typing.Union[int, tuple[int, ...]], /) -> None")));
  cls.def_prop_ro("T", [](const PolyArray& self) { return TransposedView(self); },
                  nb::for_getter(nb::keep_alive<0, 1>()), nb::for_getter(Sig("T", "", {}, ArrayHint("_Dim"))));

  cls.def("view", &PlainView, nb::keep_alive<0, 1>(), Sig("view", "", {}, ArrayHint("_Dim")));
  // Takes transpose() and transpose((1, 0)). Axes given as separate ints, as in transpose(1, 0),
  // do not fit an optional tuple and go to the variadic overload that follows.
  cls.def(
      "transpose",
      [](const PolyArray& self, const std::optional<nb::tuple>& axes) {
        if (!axes) return TransposedView(self);
        return TransposedView(self, IntegerItems<int64_t>(*axes, "axes must be a tuple of ints"));
      },
      nb::arg("axes") = nb::none(), nb::keep_alive<0, 1>(),
      Sig("transpose", "", {{"axes", "typing.Optional[tuple[int, ...]]", "None"}}, ArrayHint("_Dim")));
  cls.def(
      "transpose",
      [](const PolyArray& self, const nb::args& axes) {
        return TransposedView(self, IntegerItems<int64_t>(axes, "axes must be a tuple of ints"));
      },
      nb::keep_alive<0, 1>(), Sig("transpose", "", {{"*axes", "int"}}, ArrayHint("_Dim")));
  cls.def("swapaxes", &SwapAxesView, nb::arg("axis1"), nb::arg("axis2"), nb::keep_alive<0, 1>(),
          Sig("swapaxes", "", {{"axis1", "int"}, {"axis2", "int"}}, ArrayHint("_Dim")));

  const std::vector<SignatureParam> diagonal_params = {
      {"offset", "int", "0"}, {"axis1", "int", "0"}, {"axis2", "int", "1"}};
  cls.def("diagonal", &DiagonalPolyArray, nb::arg("offset") = 0, nb::arg("axis1") = 0, nb::arg("axis2") = 1,
          Sig("diagonal", ArrayHint("Dim"), diagonal_params, ArrayHint("Dim")));
  // Typing only: the two axes that span the diagonal are replaced by one, so the result has one
  // dimension fewer.
  const char* diagonal_dims[][2] = {{"Dim2", "Dim1"}, {"Dim3", "Dim2"}, {"Dim4", "Dim3"}};
  for (const auto& [from, to] : diagonal_dims) {
    DefTypingOverload<int32_t, int32_t, int32_t>(
        cls, "diagonal", MethodSignature("diagonal", ArrayHint(from), diagonal_params, ArrayHint(to)));
  }

  cls.def(
      "fill",
      [](PolyArray& self, const std::variant<Poly, RealArgument, int32_t>& value) {
        if (const auto* poly = std::get_if<Poly>(&value)) return FillPolyArray(self, *poly);
        // A number is added to an empty Poly to make a constant one, so both kinds of value go
        // through the same fill. The conditional brings a real or an int32_t to a common type
        // before the addition.
        Poly constant;
        constant += std::holds_alternative<RealArgument>(value) ? std::get<RealArgument>(value).value
                                                                : std::get<int32_t>(value);
        FillPolyArray(self, constant);
      },
      nb::arg("value"), Sig("fill", "", {{"value", fmt::format("typing.Union[{}, float, int]", kPolyName)}}, "None"));
  // This is a copy with storage of its own, so it needs no keep-alive on self, whereas ravel below
  // has one.
  cls.def("flatten", [](const PolyArray& self) { return CopyPolyArray(self, true); },
          Sig("flatten", "", {}, ArrayHint("Dim1")));
  cls.def("ravel", &Ravel, nb::keep_alive<0, 1>(), Sig("ravel", "", {}, ArrayHint("Dim1")));
  cls.def("roll", &RollPolyArray, nb::arg("shift"), nb::arg("axis") = nb::none(),
          Sig("roll", "", {{"shift", "int"}, {"axis", "typing.Optional[int]", "None"}}, ArrayHint("_Dim")));
  // The two repeat overloads differ in axis alone. None, the default, arrives as nullptr_t and is
  // passed on as std::nullopt; an int goes to the second one.
  cls.def(
      "repeat",
      [](const PolyArray& self, const std::variant<int64_t, nb::list>& repeats, std::nullptr_t) {
        return RepeatPolyArray(self, RepeatCountsOf(repeats), std::nullopt);
      },
      nb::arg("repeats"), nb::arg("axis") = nb::none(),
      Sig("repeat", "", {{"repeats", "typing.Union[int, list[int]]"}, {"axis", "typing.Literal[None]", "None"}},
          ArrayHint("Dim1")));
  cls.def(
      "repeat",
      [](const PolyArray& self, const std::variant<int64_t, nb::list>& repeats, int64_t axis) {
        return RepeatPolyArray(self, RepeatCountsOf(repeats), axis);
      },
      nb::arg("repeats"), nb::arg("axis"),
      Sig("repeat", "", {{"repeats", "typing.Union[int, list[int]]"}, {"axis", "int"}}, ArrayHint("_Dim")));

  BindReshape(cls);
  BindSum(cls);
  BindTake(cls);
  cls.def("nonzero", &PolyArrayNonzero, Sig("nonzero", "", {}, "tuple[numpy.ndarray[dtype=uint64], ...]"));
  // Both names share one set of overloads; the name itself decides whether a deprecation warning
  // is issued.
  BindEvaluate(cls, "evaluate");
  BindEvaluate(cls, "decode");
  cls.def(
      "substitute", [](const PolyArray& self, nb::mapping mapping) { return SubstitutePolyArray(self, mapping); },
      nb::arg("mapping"),
      Sig("substitute", "", {{"mapping", kSubstituteMappingHint}}, ArrayHint("_Dim")));
  // The precise hints for Dim0 to Dim4 go in first, followed by the general overload, which can
  // promise no more than a list. The alias tolist repeats the same pair.
  BindToList(cls, "to_list");
  cls.def("to_list", &PolyArrayToList, Sig("to_list", ArrayHint("Dim"), {}, "list"));
  BindToList(cls, "tolist");
  cls.def("tolist", &PolyArrayToList, Sig("tolist", ArrayHint("Dim"), {}, "list"),
          "alias of :meth:`~kestrum.PolyArray.to_list`");
  cls.def("to_numpy", &PolyArrayToNumpy, Sig("to_numpy", "", {}, "numpy.ndarray[dtype=float64]"));
  cls.def("tonumpy", &PolyArrayToNumpy, Sig("tonumpy", "", {}, "numpy.ndarray[dtype=float64]"),
          "alias of :meth:`~kestrum.PolyArray.to_numpy`");
}

}  // namespace libzor
