// The Python class Matrix: coefficient arrays shared with numpy, conversion to
// Poly, joining with constraints into a Model, evaluation and text forms.
#include <nanobind/ndarray.h>
#include <nanobind/operators.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include "array/matrix.hpp"
#include "array/ndarray.hpp"
#include "bindings/core/real_number.hpp"
#include "bindings/module/registrars.hpp"

#include <nanobind/stl/variant.h>

#include "bindings/array/numpy_arrays.hpp"
#include "constraint/constraint.hpp"
#include "constraint/constraint_list.hpp"
#include "core/values.hpp"
#include "model/model.hpp"

namespace nb = nanobind;

namespace libzor {
namespace {

// A writable numpy view of the matrix's own storage; the Matrix object owns it.
nb::ndarray<nb::numpy, double> StorageView(MatrixArray& array, nb::handle owner) {
  // nanobind counts strides in elements, not bytes, so a row-major 2 by 3 array has strides 3 and
  // 1. Both vectors may end with this call, because nanobind copies them into the handle it
  // builds.
  const std::vector<std::size_t> shape(array.shape().begin(), array.shape().end());
  const std::vector<int64_t> strides(array.strides().begin(), array.strides().end());
  // Passing `owner` makes the numpy array hold a reference to the Matrix, so the view stays usable
  // after the caller drops its own. A write such as `m.linear[0] = 2.0` reaches the matrix without
  // passing through the setter.
  return nb::ndarray<nb::numpy, double>(array.data(), shape.size(), shape.data(), owner, strides.data());
}

// In Python `m.quadratic += a` fetches the view, changes it in place and assigns that same view
// back, so `source` can be the very storage of `target`.
void AssignFromNdarray(MatrixArray& target, const nb::ndarray<double>& source) {
  AssignCoefficients(target, AdaptTypedNdarray<double>(TypedNdarray<double>(source)));
}

}  // namespace

// No constructor is registered here, so Python cannot call Matrix() to make one. Unlike the two
// array properties, `constant` travels by value: `m.constant += 1` reads a float and stores the
// sum through the setter.
void BindMatrix(nb::module_& m) {
  nb::class_<Matrix> cls(m, "Matrix");
  // A plain ndarray has priority 0, so in `array + matrix` numpy steps back and Python tries
  // `__radd__` instead of numpy adding element by element.
  cls.attr("__array_priority__") = 10;

  cls.def(nb::self == nb::self, nb::sig("def __eq__(self, arg: object, /) -> bool"))
      .def(nb::self != nb::self, nb::sig("def __ne__(self, arg: object, /) -> bool"))
      .def("__str__", [](const Matrix& self) { return fmt::format("{}", self); })
      .def("__repr__", [](const Matrix& self) { return fmt::format("{:r}", self); })
      .def("_repr_latex_", [](const Matrix& self) { return fmt::format("$\\displaystyle {:l}$", self); })
      .def_prop_rw(
          "quadratic", [](Matrix& self) { return StorageView(self.quadratic, nb::find(&self)); },
          [](Matrix& self, const nb::ndarray<double>& value) { AssignFromNdarray(self.quadratic, value); },
          nb::for_setter(nb::arg("value").none()),
          nb::for_setter(nb::sig("def quadratic(self, value: ndarray[dtype=float64], /) -> None")))
      .def_prop_rw(
          "linear", [](Matrix& self) { return StorageView(self.linear, nb::find(&self)); },
          [](Matrix& self, const nb::ndarray<double>& value) { AssignFromNdarray(self.linear, value); },
          nb::for_setter(nb::arg("value").none()),
          nb::for_setter(nb::sig("def linear(self, value: ndarray[dtype=float64], /) -> None")))
      .def_prop_rw(
          "constant", [](const Matrix& self) { return self.constant; },
          [](Matrix& self, RealArgument value) { self.constant = value.value; })
      .def_prop_ro(
          "variable_array", [](Matrix& self) -> PolyArray& { return self.variable_array(); },
          nb::rv_policy::reference_internal,
          nb::for_getter(nb::sig("def variable_array(self) -> kestrum.PolyArray[Dim]")))
      .def("to_poly", [](const Matrix& self) { return self.to_poly(); });

  // The model holds the very matrix object, so later changes to it are seen by the model.
  auto add = [](std::shared_ptr<Matrix> self, std::variant<std::shared_ptr<Constraint>, ConstraintList> other) {
    // Only the alternative held by the variant is visited, so `self` is moved from once.
    return std::visit([&](auto&& constraints) { return Model(std::move(self), std::move(constraints)); },
                      std::move(other));
  };
  // One function serves both orders, so `c + m` builds the same Model as `m + c`. With is_operator
  // an operand of another type yields NotImplemented rather than an immediate TypeError.
  cls.def("__add__", add, nb::is_operator()).def("__radd__", add, nb::is_operator());

  // Values count only when they belong to this very allocator.
  cls.def(
         "evaluate",
         [](const Matrix& self, const Values& values) {
           if (values.allocator() != self.allocator()) ThrowDifferentAllocator();
           return self.evaluate(values);
         },
         nb::arg("values"))
      .def(
          "evaluate",
          [](const Matrix& self, const Values& values, RealArgument default_value) {
            // None does not convert to RealArgument, so `evaluate(values, None)` is a TypeError
            // here, whereas Poly has a separate overload for it.
            if (values.allocator() != self.allocator()) ThrowDifferentAllocator();
            return self.evaluate(values, default_value.value);
          },
          nb::arg("values"), nb::arg("default"));
}

}  // namespace libzor
