#include "bindings/array/export.hpp"

#include <nanobind/ndarray.h>

#include <memory>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "array/reduce.hpp"

namespace nb = nanobind;

namespace libzor {

namespace {

nb::object WrapPoly(const Poly& p) {
  try {
    return nb::cast(Poly(p));
  } catch (const nb::cast_error&) {
    throw std::bad_cast();
  }
}

// A numpy array over a native buffer that a capsule owns and frees.
template <typename T>
nb::object NumpyOwning(std::unique_ptr<std::vector<T>> values, const std::vector<std::size_t>& shape) {
  T* data = values->data();
  nb::capsule owner(values.get(), [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
  values.release();
  return nb::ndarray<nb::numpy, T>(data, shape.size(), shape.data(), owner).cast();
}

// Nested lists down to the first axis of length 0, which gives empty lists
// (numpy's form: shape (2, 0) gives [[], []]).
nb::list EmptyNestedList(const PolyArray& array, std::size_t axis) {
  nb::list list;
  if (array.shape()[axis] == 0) return list;
  for (uint64_t i = 0; i < array.shape()[axis]; ++i) list.append(EmptyNestedList(array, axis + 1));
  return list;
}

}  // namespace

nb::tuple NewTuple(std::size_t size) {
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(size));
  if (tuple == nullptr) {
    PyErr_Clear();
    throw std::invalid_argument("failed to create tuple object");
  }
  return nb::steal<nb::tuple>(tuple);
}

nb::object PolyArrayToList(const PolyArray& source) {
  const std::size_t d = source.dimension();
  if (d == 0) return WrapPoly(*source.data());
  // The walk below attaches a list only once an element completes it, which
  // would lose the leading axes of an array without elements.
  if (source.size() == 0) return EmptyNestedList(source, 0);
  // Creating Python objects may run finalizers that reshape the source: the walk keeps its own shape
  // and strides over the same elements.
  const PolyArray array = CreatePolyArrayView(const_cast<PolyArray&>(source));
  const ArrayShape shape(array.shape().begin(), array.shape().end());
  std::vector<nb::list> lists(d);
  std::vector<uint64_t> counters(d, 0);
  ForEachRowMajor(array, [&](const Poly& p) {
    lists[d - 1].append(WrapPoly(p));
    for (std::size_t j = d; j-- > 0;) {
      if (++counters[j] < shape[j] || j == 0) break;
      lists[j - 1].append(lists[j]);
      lists[j] = nb::list();
      counters[j] = 0;
    }
  });
  return std::move(lists[0]);
}

nb::object PolyArrayToNumpy(const PolyArray& array) {
  auto values = std::make_unique<std::vector<double>>();
  values->reserve(array.size());
  ForEachRowMajor(array, [&values](const Poly& p) { values->push_back(p.ConstantValue()); });
  return NumpyOwning(std::move(values), std::vector<std::size_t>(array.shape().begin(), array.shape().end()));
}

nb::tuple PolyArrayNonzero(const PolyArray& array) {
  std::vector<std::vector<uint64_t>> positions = NonzeroPositions(array);
  nb::tuple result = NewTuple(positions.size());
  for (std::size_t j = 0; j < positions.size(); ++j) {
    const std::size_t length = positions[j].size();
    nb::object column = NumpyOwning(std::make_unique<std::vector<uint64_t>>(std::move(positions[j])), {length});
    PyTuple_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(j), column.release().ptr());
  }
  return result;
}

}  // namespace libzor
