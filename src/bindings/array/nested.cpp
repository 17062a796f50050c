#include "bindings/array/nested.hpp"

#include <boost/container/vector.hpp>
#include <fmt/format.h>

#include <climits>
#include <stdexcept>

#include "bindings/core/real_number.hpp"
#include "module/formatters.hpp"
#include "transport/python_text.hpp"

namespace nb = nanobind;

namespace libzor {
namespace {

bool IsExactFloat(nb::handle object) { return PyFloat_CheckExact(object.ptr()); }

// Python's float conversion, else (not for floats) the 64-bit integer conversion; complex numbers and
// conversions that warn are refused.
std::optional<double> NumberValue(nb::handle object) { return RealNumberValue(object, IntegerFallback::Int64); }

// The container kinds whose by-kind retry can only repeat the direct steps.
bool IsContainerKind(nb::handle object) {
  PyObject* o = object.ptr();
  return PyTuple_Check(o) || PyList_Check(o) || PyDict_Check(o) || PySlice_Check(o) || PyIter_Check(o) ||
         PySequence_Check(o);
}

template <typename T>
const char* ElementTypeName();
template <>
const char* ElementTypeName<Poly>() { return "Poly"; }
template <>
const char* ElementTypeName<double>() { return "double"; }
template <>
const char* ElementTypeName<bool>() { return "bool"; }

template <typename T>
std::optional<T> CastElement(nb::handle object);
template <>
std::optional<Poly> CastElement<Poly>(nb::handle object) { return CastToPoly(object, true); }
template <>
std::optional<double> CastElement<double>(nb::handle object) { return CastToDouble(object, true, true); }
template <>
std::optional<bool> CastElement<bool>(nb::handle object) {
  if (object.is(Py_True)) return true;
  if (object.is(Py_False)) return false;
  return CastByKindToBool(object);
}

// The most dimensions a nested list may describe, as in numpy.
constexpr std::size_t kMaxDimensions = 64;

[[noreturn]] void ThrowChangedDuringConversion() {
  throw std::runtime_error(
      "Inconsistent object during array creation? Content of sequences changed (length inconsistent).");
}

enum class Found : uint8_t { Nothing, Values, Sequences };

// Per level: the common length of its sequences and what their elements are.
struct LevelRecord {
  std::optional<uint64_t> length;
  Found elements = Found::Nothing;
};

template <typename T>
class NestedWalk {
 public:
  NestedWalk(bool lenient) : lenient_(lenient), values_(std::make_shared<boost::container::vector<T>>()) {}

  void WalkSequence(nb::handle sequence, std::size_t level) {
    // numpy's limit on dimensions; it also ends a list that contains itself.
    if (level >= kMaxDimensions) {
      throw std::invalid_argument(
          "setting an array element with a sequence. The requested array would exceed the maximum number of "
          "dimension of 64.");
    }
    PyObject* o = sequence.ptr();
    uint64_t count = 0;
    if (PyList_Check(o) || PyTuple_Check(o)) {
      // Conversions run Python code that may change a list: the item is held while it is converted, and
      // a length that changed meanwhile fails as it does in numpy.
      const Py_ssize_t length = Py_SIZE(o);
      for (Py_ssize_t i = 0; i < length; ++i) {
        if (Py_SIZE(o) != length) ThrowChangedDuringConversion();
        nb::object item = nb::borrow(PyList_Check(o) ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i));
        count += Visit(item, level + 1);
      }
      if (Py_SIZE(o) != length) ThrowChangedDuringConversion();
    } else {
      nb::object iterator = nb::steal(PyObject_GetIter(o));
      if (!iterator.is_valid()) throw nb::python_error();
      while (true) {
        nb::object item = nb::steal(PyIter_Next(iterator.ptr()));
        if (!item.is_valid()) {
          if (PyErr_Occurred()) throw nb::python_error();
          break;
        }
        count += Visit(item, level + 1);
      }
    }
    LevelRecord& record = Record(level);
    if (!record.length) {
      record.length = count;
    } else if (*record.length != count) {
      irregular_ = true;
    }
  }

  // One allocation for regular input: the product of the lengths down the first elements. A product no
  // array can hold (sublists shared many times over) fails here, before the walk would try to fill it.
  void Reserve(nb::handle source) {
    ArrayShape lengths;
    PyObject* o = source.ptr();
    for (std::size_t level = 0; level < kMaxDimensions && (PyList_Check(o) || PyTuple_Check(o)); ++level) {
      const Py_ssize_t length = Py_SIZE(o);
      lengths.push_back(static_cast<uint64_t>(length));
      if (length == 0) break;
      o = PyList_Check(o) ? PyList_GET_ITEM(o, 0) : PyTuple_GET_ITEM(o, 0);
    }
    if (!ShapeFits(lengths)) ThrowArrayTooBig();
    const uint64_t count = ShapeSize(lengths);
    values_->reserve(static_cast<std::size_t>(std::min<uint64_t>(count, uint64_t{1} << 26)));
  }

  SharedArray<T> Finish() {
    ArrayShape shape;
    if (irregular_) {
      if (!lenient_) throw std::invalid_argument("The requested array has an inhomogeneous shape");
      shape = {static_cast<uint64_t>(values_->size())};
    } else {
      for (const LevelRecord& record : levels_) {
        if (!record.length) break;
        shape.push_back(*record.length);
        if (record.elements != Found::Sequences) break;
      }
    }
    T* data = values_->data();
    const uint64_t n = values_->size();
    // Regular nesting fills its shape exactly; a list changed during the walk may not.
    if (ShapeSize(shape) != n) throw std::invalid_argument("The requested array has an inhomogeneous shape");
    // The owner shares the vector: the elements are adopted, never copied.
    std::shared_ptr<T[]> owner(values_, data);
    using Buffer = xt::xbuffer_adaptor<T*, xt::no_ownership, std::shared_ptr<T[]>>;
    return SharedArray<T>(Buffer(data, n, std::move(owner)), shape, xt::layout_type::row_major);
  }

 private:
  LevelRecord& Record(std::size_t level) {
    if (levels_.size() <= level) levels_.resize(level + 1);
    return levels_[level];
  }

  void Note(std::size_t level, Found found) {
    // Elements at `level` belong to the sequences of level - 1.
    LevelRecord& record = Record(level - 1);
    if (record.elements == Found::Nothing) {
      record.elements = found;
    } else if (record.elements != found) {
      irregular_ = true;
    }
  }

  // Whether the element was taken (a skipped one, lenient only, does not count).
  bool Visit(nb::handle element, std::size_t level) {
    if (std::optional<T> value = CastElement<T>(element)) {
      Note(level, Found::Values);
      values_->push_back(std::move(*value));
      return true;
    }
    PyObject* o = element.ptr();
    const bool sequence = PyTuple_Check(o) || PyList_Check(o) || PyIter_Check(o) ||
                          (PySequence_Check(o) && !PyUnicode_Check(o));
    if (!sequence) {
      if (lenient_) return false;
      throw nb::type_error(fmt::format("cannot cast an element of sequence from {} to {}", element,
                                       ElementTypeName<T>())
                               .c_str());
    }
    Note(level, Found::Sequences);
    WalkSequence(element, level);
    return true;
  }

  bool lenient_;
  bool irregular_ = false;
  std::shared_ptr<boost::container::vector<T>> values_;
  std::vector<LevelRecord> levels_;
};

}  // namespace

std::optional<Poly> CastToPoly(nb::handle object, bool allow_numbers) {
  // Exact floats are never Poly instances: take the common case first.
  if (allow_numbers && IsExactFloat(object)) return Poly(PyFloat_AS_DOUBLE(object.ptr()));
  if (object.is_none()) throw nb::next_overload();
  if (nb::isinstance<Poly>(object)) return nb::cast<const Poly&>(object);
  if (!allow_numbers) return std::nullopt;
  if (auto value = NumberValue(object)) return Poly(*value);
  return std::nullopt;
}

std::optional<Poly> CastByKindToPoly(nb::handle object, bool allow_numbers) {
  if (!IsContainerKind(object)) return std::nullopt;
  if (nb::isinstance<Poly>(object)) return nb::cast<const Poly&>(object);
  if (!allow_numbers) return std::nullopt;
  if (auto value = NumberValue(object)) return Poly(*value);
  return std::nullopt;
}

std::optional<double> CastToDouble(nb::handle object, bool allow_numbers, bool convert) {
  if (IsExactFloat(object)) return PyFloat_AS_DOUBLE(object.ptr());
  if (!allow_numbers && !convert) return std::nullopt;
  return RealNumberValue(object, allow_numbers ? IntegerFallback::Int64 : IntegerFallback::None);
}

std::optional<double> CastByKindToDouble(nb::handle object, bool allow_numbers, bool convert) {
  if (!IsContainerKind(object)) return std::nullopt;
  return CastToDouble(object, allow_numbers, convert);
}

std::optional<bool> CastByKindToBool(nb::handle) { return std::nullopt; }

template <typename T, typename Source>
SharedArray<T> nb_range_to_xtarray(const Source& source, bool lenient) {
  NestedWalk<T> walk(lenient);
  walk.Reserve(source);
  walk.WalkSequence(source, 0);
  return walk.Finish();
}

template SharedArray<Poly> nb_range_to_xtarray<Poly, nb::list>(const nb::list&, bool);
template SharedArray<double> nb_range_to_xtarray<double, nb::list>(const nb::list&, bool);
template SharedArray<bool> nb_range_to_xtarray<bool, nb::list>(const nb::list&, bool);

}  // namespace libzor
