/*
 * Exposes PolyArray to Python: construction from numpy arrays, lists or a single polynomial, then
 * indexing, plain and LaTeX text, and the shape properties that BindPolyArrayShape adds.
 * BindPolyArray registers the dimension markers first, since the type variables read Dim back from
 * the module as their bound. Indexing hands out references and views into the array's buffer
 * rather than copies, so their Python objects must keep the array's own alive.
 */
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <fmt/format.h>

#include "array/array_text.hpp"
#include "array/indexing.hpp"
#include "array/ndarray.hpp"
#include "array/nested.hpp"
#include "array/poly_array.hpp"
#include "array/poly_array_shape_bind.hpp"
#include "array/poly_array_signatures.hpp"
#include "module/registrars.hpp"

namespace nb = nanobind;

namespace libzor {

/// Markers of an array's number of dimensions, used only as typing subscripts.
struct Dim {};
struct Dim0 : Dim {};
struct Dim1 : Dim {};
struct Dim2 : Dim {};
struct Dim3 : Dim {};
struct Dim4 : Dim {};

namespace {

const std::string kSelfDim = fmt::format("{}[Dim]", kPolyArrayName);

// The constructor's argument: a numpy array, a list, or a Poly (copied into a 0-D array).
PolyArray ConstructPolyArray(nb::handle object) {
  AnyNdarray ndarray;
  if (nb::try_cast(object, ndarray)) return PolyArrayFromNdarray(AdaptNdarray(ndarray));
  if (PyList_Check(object.ptr())) return nb_range_to_xtarray<Poly>(nb::borrow<nb::list>(object), false);
  if (nb::isinstance<Poly>(object)) {
    PolyArray array = MakePolyArray({});
    *array.data() = nb::cast<const Poly&>(object);
    return array;
  }
  // Tells nanobind that this overload does not fit; with no other left to try, Python gets a
  // TypeError.
  throw nb::next_overload();
}

// An element of self as a reference into its buffer, or a view; either keeps self alive.
nb::object GetItem(nb::handle self, const IndexKey& key) {
  PolyArray& array = nb::cast<PolyArray&>(self);
  ParsedIndex index = ParseIndex(array, key);
  nb::object result;
  if (auto* entries = std::get_if<SliceList>(&index)) {
    result = nb::cast(ViewFromSliceList(array, *entries));
  } else {
    // The reference policy makes the Python object point at the element without owning it, so
    // changes made through it show in the array.
    result = nb::cast(&ElementAt(array, index), nb::rv_policy::reference);
  }
  // Neither result holds a share of the buffer; without this tie it would dangle once Python
  // dropped the array.
  nb::detail::keep_alive(result.ptr(), self.ptr());
  return result;
}

std::string Text(const PolyArray& array, DisplayMode mode) { return FormatPolyArray(mode, array); }

}  // namespace

void BindPolyArray(nb::module_& m) {
  nb::class_<Dim>(m, "Dim", "Base class of dimension type of PolyArray");
  nb::class_<Dim0, Dim>(m, "Dim0", "0D PolyArray");
  nb::class_<Dim1, Dim>(m, "Dim1", "1D PolyArray");
  nb::class_<Dim2, Dim>(m, "Dim2", "2D PolyArray");
  nb::class_<Dim3, Dim>(m, "Dim3", "3D PolyArray");
  nb::class_<Dim4, Dim>(m, "Dim4", "4D PolyArray");

  nb::module_ typing = nb::module_::import_("typing");
  m.attr("_Dim") = typing.attr("TypeVar")("_Dim", nb::arg("bound") = m.attr("Dim"));

  nb::class_<PolyArray> cls(m, "PolyArray", nb::sig("class PolyArray(typing.Generic[_Dim])"), nb::is_generic());
  // ndarray's priority is 0, so numpy's binary operators give way to this class where it defines
  // the reflected operator.
  cls.attr("__array_priority__") = 10;

  // nanobind passes raw storage for self, hence the placement new; if the conversion throws, no
  // PolyArray has been constructed there.
  cls.def(
      "__init__", [](PolyArray* self, nb::handle object) { new (self) PolyArray(ConstructPolyArray(object)); },
      nb::arg("object"),
      nb::sig(MethodSignature("__init__", "", {{"object", fmt::format("typing.Union[ndarray[], list, {}]", kPolyName)}},
                              "None")
                  .c_str()));

  cls.attr("__Dim") = typing.attr("TypeVar")("__Dim", nb::arg("bound") = m.attr("Dim"));

  cls.def("__getitem__", &GetItem, nb::arg("arg").none(),
          nb::sig(MethodSignature("__getitem__", kSelfDim,
                                  {{"arg", "typing.Union[tuple, slice, types.EllipsisType, int, None]"}},
                                  fmt::format("typing.Union[{}, {}]", kSelfDim, kPolyName))
                      .c_str()));

  cls.def("__str__", [](const PolyArray& self) { return Text(self, DisplayMode::Text); });
  cls.def("__repr__", [](const PolyArray& self) { return Text(self, DisplayMode::Repr); });
  cls.def("_repr_latex_",
          [](const PolyArray& self) { return fmt::format("$\\displaystyle {}$", Text(self, DisplayMode::Latex)); });

  BindPolyArrayShape(cls);

  // Indexing with newaxis is indexing with None, which is why __getitem__ accepts None.
  m.attr("newaxis") = nb::none();
}

}  // namespace libzor
