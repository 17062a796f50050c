#include "bindings/array/module_sum.hpp"

#include <fmt/format.h>
#include <nanobind/stl/shared_ptr.h>

#include <stdexcept>

#include "bindings/core/real_number.hpp"
#include "constraint/constraint.hpp"
#include "model/model.hpp"

namespace nb = nanobind;

namespace libzor {

namespace {

constexpr const char* kDocumentationHost = "https://docs.tarnwell.example";

// The polynomial a callable returned: None declines the overload, another type is a bad cast.
const Poly& ReturnedPoly(const nb::object& result) { return nb::cast<const Poly&>(result); }

// A number from the Python sum: an exact float, or what float() makes of it (its __float__, else its
// __index__); never a complex number's real part.
bool PythonNumber(nb::handle value, double& number) {
  PyObject* object = value.ptr();
  if (PyFloat_CheckExact(object)) {
    number = PyFloat_AS_DOUBLE(object);
    return true;
  }
  PyNumberMethods* methods = Py_TYPE(object)->tp_as_number;
  if (methods == nullptr || (methods->nb_float == nullptr && methods->nb_index == nullptr)) return false;
  const std::optional<double> converted = RealNumberValue(value);
  if (!converted) return false;
  number = *converted;
  return true;
}

// Calls f with each item the iterator yields; the iterator need not be iterable itself (no __iter__).
template <typename F>
void ForEachYielded(nb::handle iterator, F&& f) {
  while (PyObject* item = PyIter_Next(iterator.ptr())) f(nb::steal(item));
  if (PyErr_Occurred()) throw nb::python_error();
}

nb::object Added(nb::handle left, nb::handle right) {
  PyObject* sum = PyNumber_Add(left.ptr(), right.ptr());
  if (sum == nullptr) throw nb::python_error();
  return nb::steal(sum);
}

}  // namespace

void ObjectSum::Add(nb::handle element) {
  if (nb::isinstance<Poly>(element)) {
    poly_ += nb::cast<const Poly&>(element);
    poly_seen_ = true;
    return;
  }
  if (nb::isinstance<Constraint>(element)) {
    if (!constraints_seen_ && is_list_) constraints_.reserve(expected_);
    constraints_.push_back(nb::cast<std::shared_ptr<Constraint>>(element));
    constraints_seen_ = true;
    return;
  }
  if (nb::isinstance<ConstraintList>(element)) {
    const ConstraintList& list = nb::cast<const ConstraintList&>(element);
    constraints_.reserve(constraints_.size() + list.size());
    constraints_.insert(constraints_.end(), list.begin(), list.end());
    constraints_seen_ = true;
    return;
  }
  PyObject* sum = PyNumber_InPlaceAdd(python_.ptr(), element.ptr());
  if (sum == nullptr) throw nb::python_error();
  python_ = nb::steal(sum);
  python_seen_ = true;
}

nb::object ObjectSum::Finish() {
  if (!poly_seen_) {
    if (!constraints_seen_) return python_;
    nb::object list = nb::cast(std::move(constraints_));
    return python_seen_ ? Added(list, python_) : list;
  }
  if (python_seen_) {
    double number = 0.0;
    if (!PythonNumber(python_, number)) {
      nb::object result = nb::cast(std::move(poly_));
      if (constraints_seen_) result = Added(result, nb::cast(std::move(constraints_)));
      return Added(result, python_);
    }
    poly_ += number;
  }
  if (constraints_seen_) return nb::cast(Model(std::make_shared<Poly>(std::move(poly_)), std::move(constraints_)));
  return nb::cast(std::move(poly_));
}

nb::object SumObjects(const nb::list& elements) {
  ObjectSum sum(elements.size());
  // As Python's own list iteration: an element's __radd__ may change the list, so its length is read
  // again before every element, and the element is held while it is added.
  for (std::size_t i = 0; i < elements.size(); ++i) sum.Add(nb::borrow(elements[i]));
  return sum.Finish();
}

nb::object SumObjects(const nb::iterator& elements) {
  ObjectSum sum;
  ForEachYielded(elements, [&sum](const nb::object& element) { sum.Add(element); });
  return sum.Finish();
}

std::string SumRangeDeprecationMessage(const char* parameters) {
  return fmt::format(
      "kestrum.sum({}) is deprecated since kestrum v1.0.0 and will no longer support in the near future.\n"
      "Use kestrum.sum(iterable, func) instead. Please see the migration guide for details: "
      "{}/docs/kestrum/v1/migration.html",
      parameters, kDocumentationHost);
}

int64_t RangeCount(int64_t start, int64_t stop, int64_t step) {
  if (step == 0) throw std::invalid_argument("'step' must not be zero");
  // In 128 bits: stop - start + step may leave the 64-bit range.
  const __int128 span = static_cast<__int128>(stop) - start;
  const __int128 count = step > 0 ? (span + step - 1) / step : (span + step + 1) / step;
  return count > 0 ? static_cast<int64_t>(count) : 0;
}

Poly SumRange(int64_t start, int64_t step, int64_t count, const nb::callable& func) {
  Poly sum;
  for (int64_t k = 0; k < count; ++k) {
    const __int128 value = static_cast<__int128>(start) + static_cast<__int128>(k) * step;
    sum += ReturnedPoly(func(static_cast<int64_t>(value)));
  }
  return sum;
}

Poly SumMappedSequence(const nb::sequence& sequence, const nb::callable& func) {
  PyObject* list = PySequence_List(sequence.ptr());
  if (list == nullptr) {
    PyErr_Clear();
    throw std::invalid_argument("failed to convert to list");
  }
  nb::list elements = nb::steal<nb::list>(list);
  Poly sum;
  for (nb::handle element : elements) sum += ReturnedPoly(func(element));
  return sum;
}

Poly SumMapped(const nb::iterator& elements, const nb::callable& func) {
  Poly sum;
  ForEachYielded(elements, [&sum, &func](const nb::object& element) { sum += ReturnedPoly(func(element)); });
  return sum;
}

nb::object SumFallback(nb::handle iterable, nb::handle start) {
  nb::module_ builtins = nb::module_::import_("builtins");
  return builtins.attr("sum")(iterable, nb::arg("start") = start);
}

}  // namespace libzor
