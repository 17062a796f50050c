/*
 * Unpacks a Python pair into optional lower and upper limits, answering false when the shape or an
 * item does not fit.
 */
#include "bindings/constraint/real_bounds.hpp"

#include <cxxabi.h>

#include "module/call_state.hpp"

namespace nb = nanobind;

namespace libzor {

bool ConvertRealBounds(nb::handle source, uint8_t flags, RealBounds& value) noexcept try {
  PyObject* o = source.ptr();
  if (PyUnicode_Check(o) || PyBytes_Check(o) || !PySequence_Check(o)) return false;
  nb::object items = PyTuple_Check(o) ? nb::borrow(o) : nb::steal(PySequence_Tuple(o));
  if (!items.is_valid()) {
    // A failed PySequence_Tuple leaves an exception set, which must not stay pending behind a
    // plain false.
    PyErr_Clear();
    return false;
  }
  if (PyTuple_GET_SIZE(items.ptr()) != 2) return false;
  std::optional<double>* targets[2] = {&value.lower, &value.upper};
  for (Py_ssize_t k = 0; k < 2; ++k) {
    PyObject* item = PyTuple_GET_ITEM(items.ptr(), k);
    if (item == Py_None) {
      targets[k]->reset();
      continue;
    }
    double x = 0.0;
    // If the second item fails, lower is already overwritten, so value counts only after true.
    if (!ConvertRealArgument(item, flags, x)) return false;
    *targets[k] = x;
  }
  return true;
} catch (abi::__forced_unwind&) {
  // Must precede the catch-all, which would otherwise swallow a thread's forced unwind.
  ParkEndedThread();
} catch (...) {
  return false;
}

}  // namespace libzor
