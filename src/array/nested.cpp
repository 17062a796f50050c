/*
 * Turns a nested Python list into one flat row-major array of Poly, double or bool, and supplies
 * the casts from a single Python object. nb_range_to_xtarray drives a NestedWalk in a fixed order:
 * Reserve estimates the size, WalkSequence goes depth first and tries each element as a value
 * before treating it as a sequence, and Finish works out the shape. Values are appended as they
 * are met, while one record per depth keeps the length and kind of elements seen there. Any
 * disagreement sets irregular_, which Finish refuses or, if lenient, answers with a flat array.
 */
#include "array/nested.hpp"

#include <boost/container/vector.hpp>
#include <fmt/format.h>

#include <climits>
#include <stdexcept>

#include "module/formatters.hpp"

namespace nb = nanobind;

namespace libzor {
namespace {

bool IsExactFloat(nb::handle object) { return PyFloat_CheckExact(object.ptr()); }

// Python's float protocol (a float subclass, __float__, else __index__); errors are cleared.
std::optional<double> FloatProtocol(nb::handle object) {
  const double value = PyFloat_AsDouble(object.ptr());
  // -1.0 is both a legal value and the error mark, so only the pending error tells them apart. It
  // must be cleared, or it would surface in a later Python call.
  if (value == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return value;
}

// Python's int() within signed 64 bits, never for floats; errors are cleared.
std::optional<double> IntWithin64Bits(nb::handle object) {
  // int() would cut 2.7 down to 2, so floats are turned away before the conversion.
  if (PyFloat_Check(object.ptr())) return std::nullopt;
  PyObject* integer = PyNumber_Long(object.ptr());
  if (integer == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(integer, &overflow);
  Py_DECREF(integer);
  // A number beyond 64 bits is reported through the flag without a Python error; a real error
  // shows as -1 with one pending.
  if (overflow != 0 || (value == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return std::nullopt;
  }
  // Beyond 2^53 the result is rounded to the nearest double: 2^53 + 1 becomes 2^53.
  return static_cast<double>(value);
}

// The integer route comes last and serves objects that offer __int__ but no float conversion.
// 10**400 fails both ways and gives no value.
std::optional<double> NumberValue(nb::handle object) {
  if (IsExactFloat(object)) return PyFloat_AS_DOUBLE(object.ptr());
  if (auto value = FloatProtocol(object)) return value;
  return IntWithin64Bits(object);
}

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

// Has no general body, so an element type without its own specialisation cannot be built.
template <typename T>
std::optional<T> CastElement(nb::handle object);
template <>
std::optional<Poly> CastElement<Poly>(nb::handle object) { return CastToPoly(object, true); }
template <>
std::optional<double> CastElement<double>(nb::handle object) { return CastToDouble(object, true, true); }
template <>
std::optional<bool> CastElement<bool>(nb::handle object) {
  // Only the two bool objects themselves count: 1 and 0 are not taken as bool, and end as a type
  // error or, if lenient, as skipped elements.
  if (object.is(Py_True)) return true;
  if (object.is(Py_False)) return false;
  return CastByKindToBool(object);
}

enum class Found : uint8_t { Nothing, Values, Sequences };

// Per level: the common length of its sequences and what their elements are.
struct LevelRecord {
  std::optional<uint64_t> length;
  Found elements = Found::Nothing;
};

// State of a single walk. Depth 0 is the outermost sequence, and the elements of a sequence at
// depth k are visited at k + 1. For [[1, 2], [3, 4]], record 0 holds length 2 and Sequences,
// record 1 length 2 and Values, which gives the shape {2, 2}.
template <typename T>
class NestedWalk {
 public:
  // boost's vector stores real bool elements; std::vector<bool> packs bits and could not give
  // Finish a bool pointer.
  NestedWalk(bool lenient) : lenient_(lenient), values_(std::make_shared<boost::container::vector<T>>()) {}

  void WalkSequence(nb::handle sequence, std::size_t level) {
    PyObject* o = sequence.ptr();
    uint64_t count = 0;
    if (PyList_Check(o)) {
      // The size is read anew on each pass, because casting an element can run Python code that
      // changes the list.
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) count += Visit(PyList_GET_ITEM(o, i), level + 1);
    } else if (PyTuple_Check(o)) {
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i) count += Visit(PyTuple_GET_ITEM(o, i), level + 1);
    } else {
      nb::object iterator = nb::steal(PyObject_GetIter(o));
      if (!iterator.is_valid()) throw nb::python_error();
      while (true) {
        nb::object item = nb::steal(PyIter_Next(iterator.ptr()));
        if (!item.is_valid()) {
          // A null item means either the end or an error; only the pending error tells which.
          if (PyErr_Occurred()) throw nb::python_error();
          break;
        }
        count += Visit(item, level + 1);
      }
    }
    // Fetched after the loop on purpose: visiting deeper elements can grow levels_, which would
    // leave an earlier reference dangling.
    LevelRecord& record = Record(level);
    if (!record.length) {
      record.length = count;
    } else if (*record.length != count) {
      // The first sequence finished at a depth sets the length for all others there: [[1, 2], [3]]
      // records 2, then meets 1.
      irregular_ = true;
    }
  }

  // One allocation for regular input: the product of the lengths down the first elements.
  void Reserve(nb::handle source) {
    uint64_t count = 1;
    PyObject* o = source.ptr();
    while (PyList_Check(o) || PyTuple_Check(o)) {
      const Py_ssize_t length = PyList_Check(o) ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o);
      count *= static_cast<uint64_t>(length);
      // An empty sequence has no first element to go down into, and past 2^26 the estimate is
      // capped anyway.
      if (length == 0 || count > (uint64_t{1} << 26)) break;
      o = PyList_Check(o) ? PyList_GET_ITEM(o, 0) : PyTuple_GET_ITEM(o, 0);
    }
    // Only a hint, taken from the first elements alone; the vector still grows if the walk finds
    // more.
    values_->reserve(static_cast<std::size_t>(std::min<uint64_t>(count, uint64_t{1} << 26)));
  }

  SharedArray<T> Finish() {
    ArrayShape shape;
    if (irregular_) {
      if (!lenient_) throw std::invalid_argument("The requested array has an inhomogeneous shape");
      // All values in the order met, with the nesting dropped: [[1, 2], [3]] becomes {1, 2, 3} of
      // shape {3}.
      shape = {static_cast<uint64_t>(values_->size())};
    } else {
      for (const LevelRecord& record : levels_) {
        if (!record.length) break;
        shape.push_back(*record.length);
        // The shape ends at the first depth whose elements are not sequences: [[], []] gives {2,
        // 0}, and an empty list {0}.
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
      // Values and sequences side by side, as in [1, [2]], have no common shape.
      irregular_ = true;
    }
  }

  // Whether the element was taken (a skipped one, lenient only, does not count).
  bool Visit(nb::handle element, std::size_t level) {
    // Comes before the sequence test, so an object that is both a number and a sequence counts as
    // one value.
    if (std::optional<T> value = CastElement<T>(element)) {
      Note(level, Found::Values);
      values_->push_back(std::move(*value));
      return true;
    }
    PyObject* o = element.ptr();
    // Strings are excluded because each character is again a string, and the descent would never
    // end.
    const bool sequence = PyTuple_Check(o) || PyList_Check(o) || PyIter_Check(o) ||
                          (PySequence_Check(o) && !PyUnicode_Check(o));
    if (!sequence) {
      if (lenient_) return false;
      throw nb::type_error(fmt::format("cannot cast an element of sequence from {} to {} ", element,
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
  // Makes nanobind try the next overload. Through CastElement, a None inside a list of Poly
  // therefore gives up the whole call, even in lenient mode.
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

// The flags widen the choice step by step: with both off only an exact float passes, convert adds
// the float protocol, and allow_numbers adds both the float protocol and the 64-bit integers.
std::optional<double> CastToDouble(nb::handle object, bool allow_numbers, bool convert) {
  if (IsExactFloat(object)) return PyFloat_AS_DOUBLE(object.ptr());
  if (convert) {
    if (auto value = FloatProtocol(object)) return value;
  }
  if (auto value = CastByKindToDouble(object, allow_numbers, convert)) return value;
  if (!allow_numbers) return std::nullopt;
  if (auto value = FloatProtocol(object)) return value;
  return IntWithin64Bits(object);
}

std::optional<double> CastByKindToDouble(nb::handle object, bool allow_numbers, bool convert) {
  if (!IsContainerKind(object)) return std::nullopt;
  if (IsExactFloat(object)) return PyFloat_AS_DOUBLE(object.ptr());
  if (convert) {
    if (auto value = FloatProtocol(object)) return value;
  }
  if (!allow_numbers) return std::nullopt;
  if (auto value = FloatProtocol(object)) return value;
  return IntWithin64Bits(object);
}

// No container counts as a bool, so CastElement<bool> ends without a value here.
std::optional<bool> CastByKindToBool(nb::handle) { return std::nullopt; }

template <typename T, typename Source>
SharedArray<T> nb_range_to_xtarray(const Source& source, bool lenient) {
  NestedWalk<T> walk(lenient);
  walk.Reserve(source);
  walk.WalkSequence(source, 0);
  return walk.Finish();
}

// The template's body is visible only in this source file, so other units can link just these
// three element types; a further one needs a line here and its own CastElement.
template SharedArray<Poly> nb_range_to_xtarray<Poly, nb::list>(const nb::list&, bool);
template SharedArray<double> nb_range_to_xtarray<double, nb::list>(const nb::list&, bool);
template SharedArray<bool> nb_range_to_xtarray<bool, nb::list>(const nb::list&, bool);

}  // namespace libzor
