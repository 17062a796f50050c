#include "array/poly_array_shape_bind.hpp"

#include <nanobind/stl/vector.h>

namespace nb = nanobind;

namespace libzor {

// Only the read-only shape queries so far; the full set of shape methods replaces this.
void BindPolyArrayShape(nb::class_<PolyArray>& cls) {
  cls.def_prop_ro("size", [](const PolyArray& self) -> uint64_t { return self.size(); });
  cls.def_prop_ro("ndim", [](const PolyArray& self) -> uint64_t { return self.dimension(); });
  cls.def_prop_ro("shape", [](const PolyArray& self) {
    nb::tuple shape = nb::steal<nb::tuple>(PyTuple_New(static_cast<Py_ssize_t>(self.dimension())));
    for (std::size_t k = 0; k < self.dimension(); ++k) {
      PyTuple_SET_ITEM(shape.ptr(), static_cast<Py_ssize_t>(k), PyLong_FromUnsignedLongLong(self.shape()[k]));
    }
    return shape;
  });
}

}  // namespace libzor
