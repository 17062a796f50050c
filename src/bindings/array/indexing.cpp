#include "bindings/array/indexing.hpp"

#include <cxxabi.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "array/copy.hpp"
#include "bindings/array/nested.hpp"
#include "bindings/array/numpy_arrays.hpp"
#include "bindings/core/real_number.hpp"
#include "module/call_state.hpp"
#include "transport/python_text.hpp"

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace nb = nanobind;

namespace libzor {
namespace {

bool IsExactSlice(nb::handle object) { return Py_TYPE(object.ptr()) == &PySlice_Type; }

[[noreturn]] void ThrowInvalidIndex() {
  throw nb::index_error(
      "only integers, slices (`:`), ellipsis (`...`), numpy.newaxis (`None`) and integer or boolean arrays are "
      "valid indices");
}

// Whether an object's type is the numpy type of that name or derives from it; no numpy import needed.
bool HasNumpyType(PyObject* object, std::string_view name) {
  PyObject* mro = Py_TYPE(object)->tp_mro;
  if (mro == nullptr) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    if (reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_name == name) return true;
  }
  return false;
}

bool IsNumpyArray(PyObject* object) { return HasNumpyType(object, "numpy.ndarray"); }

// Dimensions of a numpy array.
Py_ssize_t NumpyDimensions(nb::handle array) { return nb::cast<Py_ssize_t>(array.attr("ndim")); }

// A boolean scalar as numpy reads one in an index: bool, numpy.bool_ or a 0-d boolean array.
std::optional<bool> BoolScalar(nb::handle object) {
  PyObject* o = object.ptr();
  if (PyBool_Check(o)) return o == Py_True;
  const bool scalar = HasNumpyType(o, "numpy.bool") || HasNumpyType(o, "numpy.bool_");
  if (!scalar) {
    if (!IsNumpyArray(o) || NumpyDimensions(object) != 0) return std::nullopt;
    if (nb::cast<std::string>(object.attr("dtype").attr("kind")) != "b") return std::nullopt;
  }
  const int truth = PyObject_IsTrue(o);
  if (truth < 0) throw nb::python_error();
  return truth == 1;
}

// numpy's integer index: an int, or any object with __index__ (booleans are read before). A value beyond
// 64 bits is no valid index, except that numpy takes ints of 2**63 to 2**64 - 1 as unsigned and reports
// their conversion as an overflow.
int64_t IntegerIndex(nb::handle object) {
  PyObject* o = object.ptr();
  nb::object number;
  if (PyLong_CheckExact(o)) {
    number = nb::borrow(object);
  } else if (PyIndex_Check(o)) {
    PyObject* converted = PyNumber_Index(o);
    if (converted == nullptr) {
      // numpy drops the conversion's own error for its IndexError; an interruption still goes through.
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
      PyErr_Clear();
      ThrowInvalidIndex();
    }
    number = nb::steal(converted);
  } else {
    ThrowInvalidIndex();
  }
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (overflow == 0) {
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    return value;
  }
  if (overflow > 0 && (PyLong_Check(o) || HasNumpyType(o, "numpy.generic") || IsNumpyArray(o))) {
    PyLong_AsUnsignedLongLong(number.ptr());
    if (!PyErr_Occurred()) throw std::overflow_error("Python int too large to convert to C long");
    PyErr_Clear();
  }
  ThrowInvalidIndex();
}

// One item of a key, read as numpy reads it.
KeyItem ReadItem(nb::handle item) {
  PyObject* o = item.ptr();
  if (o == Py_None) return NewAxisKey{};
  if (o == Py_Ellipsis) return EllipsisKey{};
  if (IsExactSlice(item)) {
    try {
      return SliceToRange(item);
    } catch (nb::python_error& error) {
      return FailedSlice{std::make_shared<nb::python_error>(std::move(error))};
    }
  }
  if (PyLong_CheckExact(o)) return IntegerIndex(item);
  if (const std::optional<bool> value = BoolScalar(item)) return BoolKey{*value};
  if (IsNumpyArray(o)) return ArrayPosition{IntegerIndex(item)};
  return IntegerIndex(item);
}

// The position of index `value` along an axis of `length`; out of range names the axis.
uint64_t Normalize(int64_t value, uint64_t length, std::size_t axis) {
  // Extents of real arrays stay far below 2**63 (ShapeFits); the clamp only keeps the sum defined.
  const auto n = static_cast<int64_t>(std::min<uint64_t>(length, INT64_MAX));
  const int64_t p = value < 0 ? value + n : value;
  if (p < 0 || p >= n) {
    throw nb::index_error(fmt::format("index {} is out of bounds for axis {} with size {}", value, axis, length).c_str());
  }
  return static_cast<uint64_t>(p);
}

ArrayShape ShapeOf(const PolyArray& array) { return ArrayShape(array.shape().begin(), array.shape().end()); }

// Calls f(a_element, b_element) over `shape` in row-major order, each array read through its own strides.
template <typename F>
void ForEachPair(const ArrayShape& shape, Poly* a, const ArrayStrides& a_strides, Poly* b,
                 const std::vector<std::ptrdiff_t>& b_strides, F&& f) {
  const std::size_t dims = shape.size();
  const uint64_t n = ShapeSize(shape);
  std::vector<uint64_t> index(dims, 0);
  std::ptrdiff_t a_offset = 0;
  std::ptrdiff_t b_offset = 0;
  for (uint64_t count = 0; count < n; ++count) {
    f(a[a_offset], b[b_offset]);
    for (std::size_t k = dims; k-- > 0;) {
      if (++index[k] < shape[k]) {
        a_offset += a_strides[k];
        b_offset += b_strides[k];
        break;
      }
      a_offset -= a_strides[k] * static_cast<std::ptrdiff_t>(shape[k] - 1);
      b_offset -= b_strides[k] * static_cast<std::ptrdiff_t>(shape[k] - 1);
      index[k] = 0;
    }
  }
}

std::string ShapeText(const ArrayShape& shape) { return fmt::format("({})", fmt::join(shape, ", ")); }

bool IsPoly(nb::handle object) { return nb::isinstance<Poly>(object); }

}  // namespace

void AssignBroadcast(PolyArray& target, PolyArray& source, bool source_is_fresh) {
  const ArrayShape target_shape(target.shape().begin(), target.shape().end());
  const ArrayShape source_shape(source.shape().begin(), source.shape().end());
  const std::size_t t = target_shape.size();
  const std::size_t s = source_shape.size();
  bool fits = s <= t;
  for (std::size_t k = 0; fits && k < s; ++k) {
    const uint64_t length = source_shape[s - 1 - k];
    fits = length == 1 || length == target_shape[t - 1 - k];
  }
  if (!fits) {
    throw std::invalid_argument(fmt::format("could not broadcast input array from shape {} into shape {}",
                                            ShapeText(source_shape), ShapeText(target_shape)));
  }
  // Source strides aligned to the target's axes: 0 where the source repeats.
  std::vector<std::ptrdiff_t> aligned(t, 0);
  for (std::size_t k = 0; k < s; ++k) {
    aligned[t - s + k] = source_shape[k] == 1 ? 0 : source.strides()[k];
  }
  if (source_is_fresh) {
    if (source_shape == target_shape) {
      ForEachPair(target_shape, target.data(), target.strides(), source.data(), aligned,
                  [](Poly& to, Poly& from) { to = std::move(from); });
    } else {
      ForEachPair(target_shape, target.data(), target.strides(), source.data(), aligned,
                  [](Poly& to, const Poly& from) { to = from; });
    }
    return;
  }
  // The source may share the target's buffer: read all of it before the first write.
  PolyArray temporary = MakePolyArray(target_shape);
  ForEachPair(target_shape, temporary.data(), temporary.strides(), source.data(), aligned,
              [](Poly& to, const Poly& from) { to = from; });
  Poly* next = temporary.data();
  ForEachRowMajor(target, [&next](Poly& to) { to = std::move(*next++); });
}

void SetItem(PolyArray& array, const IndexKey& key, SetItemValue& value) {
  const std::vector<KeyItem> items = ReadIndexKey(key);
  ParsedIndex index = ResolveIndex(ShapeOf(array), items);
  auto number = [&value]() -> std::optional<double> {
    if (const auto* x = std::get_if<double>(&value)) return *x;
    if (const auto* i = std::get_if<int32_t>(&value)) return static_cast<double>(*i);
    return std::nullopt;
  };
  const bool element_value = std::holds_alternative<Poly>(value) || number().has_value();
  if (!std::holds_alternative<SliceList>(index)) {
    if (!element_value) throw std::invalid_argument("setting an array element with a not-Poly object.");
    Poly& element = ElementAt(array, index);
    if (auto* poly = std::get_if<Poly>(&value)) {
      element = std::move(*poly);
    } else {
      element.clear();
      element += *number();
    }
    return;
  }
  // A list is converted before the view is made: its elements' conversions run Python code, which may
  // give the array another shape. The key is then checked again against the shape it has now.
  std::optional<PolyArray> source;
  if (auto* list = std::get_if<nb::list>(&value)) {
    source = nb_range_to_xtarray<Poly>(*list, false);
    index = ResolveIndex(ShapeOf(array), items);
    if (!std::holds_alternative<SliceList>(index)) {
      throw std::invalid_argument("setting an array element with a not-Poly object.");
    }
  } else if (auto* ndarray = std::get_if<AnyNdarray>(&value)) {
    source = PolyArrayFromNdarray(AdaptNdarray(*ndarray));
  }
  PolyArray view = TargetView(array, std::get<SliceList>(index));
  if (auto* poly = std::get_if<Poly>(&value)) {
    ForEachRowMajor(view, [poly](Poly& element) { element = *poly; });
  } else if (const std::optional<double> x = number()) {
    const Poly constant(*x);
    ForEachRowMajor(view, [&constant](Poly& element) { element = constant; });
  } else if (source) {
    AssignBroadcast(view, *source, true);
  } else {
    AssignBroadcast(view, std::get<PolyArray>(value), false);
  }
}

bool ConvertSetItemValue(nb::handle source, SetItemValue& value) noexcept try {
  PyObject* o = source.ptr();
  if (IsPoly(source)) {
    value = nb::cast<const Poly&>(source);
    return true;
  }
  if (PyFloat_CheckExact(o)) {
    value = PyFloat_AS_DOUBLE(o);
    return true;
  }
  if (o != Py_None) {
    // Complex numbers, and conversions that warn, are no real value.
    if (std::optional<double> x = RealNumberValue(source)) {
      value = *x;
      return true;
    }
    if (IsComplexNumber(source)) return false;
    // Only what is an integer by nature: a numeric string is no number here.
    if (!PyFloat_Check(o) && PyIndex_Check(o)) {
      int32_t i = 0;
      if (nb::detail::load_i32(o, static_cast<uint8_t>(nb::detail::cast_flags::convert), &i)) {
        value = i;
        return true;
      }
    }
  }
  if (PyList_Check(o)) {
    value = nb::borrow<nb::list>(source);
    return true;
  }
  AnyNdarray ndarray;
  if (o == Py_None || nb::try_cast(source, ndarray)) {
    value = std::move(ndarray);
    return true;
  }
  if (nb::isinstance<PolyArray>(source)) {
    value = nb::cast<const PolyArray&>(source);
    return true;
  }
  return false;
} catch (abi::__forced_unwind&) {
  ParkEndedThread();
} catch (...) {
  // A copy that cannot be made leaves the value unconverted.
  return false;
}

bool ConvertIndexKey(nb::handle source, uint8_t, IndexKey& key) noexcept try {
  PyObject* o = source.ptr();
  if (o == Py_None) {
    key = NewAxisKey{};
  } else if (PyTuple_Check(o)) {
    key = nb::borrow<nb::tuple>(source);
  } else if (IsExactSlice(source)) {
    key = nb::borrow<nb::slice>(source);
  } else if (o == Py_Ellipsis) {
    key = EllipsisKey{};
  } else if (int64_t value = 0; PyLong_CheckExact(o) && nb::detail::load_i64(o, 0, &value)) {
    key = value;
  } else if (PyList_Check(o) || (IsNumpyArray(o) && NumpyDimensions(source) != 0)) {
    // numpy's advanced indexing (arrays and lists of positions or flags) is not supported.
    return false;
  } else {
    key = nb::borrow(source);
  }
  return true;
} catch (abi::__forced_unwind&) {
  ParkEndedThread();
} catch (...) {
  PyErr_Clear();
  return false;
}

std::vector<KeyItem> ReadIndexKey(const IndexKey& key) {
  std::vector<KeyItem> items;
  switch (key.index()) {
    case 0:
      items.emplace_back(NewAxisKey{});
      break;
    case 1: {
      const auto& tuple = std::get<nb::tuple>(key);
      items.reserve(tuple.size());
      bool has_ellipsis = false;
      // A tuple cannot change while its items convert, and it holds them.
      for (nb::handle item : tuple) {
        items.push_back(ReadItem(item));
        if (std::holds_alternative<EllipsisKey>(items.back())) {
          if (has_ellipsis) throw nb::index_error("an index can only have a single ellipsis ('...')");
          has_ellipsis = true;
        }
      }
      break;
    }
    case 2:
      items.push_back(ReadItem(std::get<nb::slice>(key)));
      break;
    case 3:
      items.emplace_back(EllipsisKey{});
      break;
    case 4:
      items.emplace_back(std::get<int64_t>(key));
      break;
    default:
      items.push_back(ReadItem(std::get<nb::object>(key)));
      break;
  }
  return items;
}

SliceRange SliceToRange(nb::handle slice) {
  Py_ssize_t start = 0;
  Py_ssize_t stop = 0;
  Py_ssize_t step = 0;
  // Python's own unpacking: its errors (also those of a part's __index__) and its clamping of huge parts.
  if (PySlice_Unpack(slice.ptr(), &start, &stop, &step) < 0) throw nb::python_error();
  return {start, stop, step};
}

AxisRange ResolveRange(const SliceRange& range, uint64_t axis_length) {
  const auto length = static_cast<int64_t>(std::min<uint64_t>(axis_length, INT64_MAX));
  const int64_t step = range.step;
  // Both ends land in [-1, length]: no difference below can overflow.
  auto adjust = [&](int64_t value) {
    if (value < 0) {
      value += length;
      if (value < 0) value = step < 0 ? -1 : 0;
    } else if (value >= length) {
      value = step < 0 ? length - 1 : length;
    }
    return value;
  };
  const int64_t start = adjust(range.start);
  const int64_t stop = adjust(range.stop);
  uint64_t count = 0;
  if (step < 0) {
    if (stop < start) count = static_cast<uint64_t>((start - stop - 1) / -step) + 1;
  } else if (start < stop) {
    count = static_cast<uint64_t>((stop - start - 1) / step) + 1;
  }
  return {count, start, step};
}

ParsedIndex ResolveIndex(const ArrayShape& shape, const std::vector<KeyItem>& items) {
  const std::size_t n_dim = shape.size();
  bool has_new_axis = false;
  bool has_ellipsis = false;
  bool has_bool = false;
  std::size_t n = 0;         // items that take an axis
  std::size_t integers = 0;  // of those, the positions
  for (const KeyItem& item : items) {
    if (std::holds_alternative<NewAxisKey>(item)) {
      has_new_axis = true;
    } else if (std::holds_alternative<EllipsisKey>(item)) {
      has_ellipsis = true;
    } else if (std::holds_alternative<BoolKey>(item)) {
      has_bool = true;
    } else {
      ++n;
      if (std::holds_alternative<int64_t>(item) || std::holds_alternative<ArrayPosition>(item)) ++integers;
    }
  }
  if (n > n_dim) {
    throw nb::index_error(
        fmt::format("too many indices for array: array is {}-dimensional, but {} were indexed", n_dim, n).c_str());
  }
  const bool full = !has_new_axis && !has_ellipsis && !has_bool && integers == n_dim;
  FullIndex full_index;
  SliceList entries;
  if (full) {
    full_index.reserve(n_dim);
  } else {
    entries.reserve(items.size());
  }
  std::size_t axis = 0;
  for (const KeyItem& item : items) {
    const auto* from_array = std::get_if<ArrayPosition>(&item);
    if (const auto* value = from_array ? &from_array->value : std::get_if<int64_t>(&item)) {
      const uint64_t p = Normalize(*value, shape[axis], axis);
      if (full) {
        full_index.push_back(p);
      } else if (from_array) {
        entries.emplace_back(ArrayPosition{static_cast<int64_t>(p)});
      } else {
        entries.emplace_back(static_cast<int64_t>(p));
      }
      ++axis;
    } else if (const auto* range = std::get_if<SliceRange>(&item)) {
      entries.emplace_back(ResolveRange(*range, shape[axis]));
      ++axis;
    } else if (const auto* failed = std::get_if<FailedSlice>(&item)) {
      throw nb::python_error(*failed->error);
    } else if (std::holds_alternative<EllipsisKey>(item)) {
      entries.emplace_back(EllipsisKey{});
      axis += n_dim - n;
    } else if (std::holds_alternative<NewAxisKey>(item)) {
      entries.emplace_back(NewAxisKey{});
    } else {
      entries.emplace_back(std::get<BoolKey>(item));
    }
  }
  if (full) return full_index;
  return entries;
}

ParsedIndex ParseIndex(const ArrayShape& shape, const IndexKey& key) { return ResolveIndex(shape, ReadIndexKey(key)); }

ParsedIndex ParseIndex(const PolyArray& array, const IndexKey& key) {
  // The key first: reading it may run Python code that gives the array another shape.
  const std::vector<KeyItem> items = ReadIndexKey(key);
  return ResolveIndex(ShapeOf(array), items);
}

Poly& ElementAt(PolyArray& array, const ParsedIndex& index) {
  const auto& strides = array.strides();
  const auto& full = std::get<FullIndex>(index);
  std::ptrdiff_t offset = 0;
  for (std::size_t k = 0; k < full.size(); ++k) offset += static_cast<std::ptrdiff_t>(full[k]) * strides[k];
  return array.data()[offset];
}

PolyArray TargetView(PolyArray& array, const SliceList& entries) {
  const auto& shape = array.shape();
  const auto& strides = array.strides();
  const std::size_t n_dim = shape.size();
  std::size_t consumed = 0;
  for (const SliceEntry& entry : entries) {
    if (std::holds_alternative<int64_t>(entry) || std::holds_alternative<AxisRange>(entry) ||
        std::holds_alternative<ArrayPosition>(entry)) {
      ++consumed;
    }
  }
  ArrayShape view_shape;
  ArrayStrides view_strides;
  view_shape.reserve(n_dim + entries.size());
  view_strides.reserve(n_dim + entries.size());
  std::ptrdiff_t offset = 0;
  std::size_t axis = 0;
  auto whole_axis = [&] {
    view_shape.push_back(shape[axis]);
    view_strides.push_back(strides[axis]);
    ++axis;
  };
  // numpy gives all boolean keys one axis: where the first position or boolean key stands when those
  // keys are adjacent in the key, else in front.
  enum class Run { None, Open, Closed, Split } run = Run::None;
  std::size_t run_place = 0;
  bool has_bool = false;
  bool all_true = true;
  auto joins_run = [&] {
    if (run == Run::None) {
      run = Run::Open;
      run_place = view_shape.size();
    } else if (run == Run::Closed) {
      run = Run::Split;
    }
  };
  auto leaves_run = [&] {
    if (run == Run::Open) run = Run::Closed;
  };
  for (const SliceEntry& entry : entries) {
    const auto* from_array = std::get_if<ArrayPosition>(&entry);
    if (const auto* position = from_array ? &from_array->value : std::get_if<int64_t>(&entry)) {
      joins_run();
      offset += *position * strides[axis];
      ++axis;
    } else if (const auto* range = std::get_if<AxisRange>(&entry)) {
      leaves_run();
      view_shape.push_back(range->length);
      // Two or more positions lie inside the axis, so |step| < length and the product stays within its span.
      view_strides.push_back(range->length > 1 ? range->step * strides[axis] : 0);
      // An empty axis visits nothing; keep the first element where it was.
      if (range->length > 0) offset += range->start * strides[axis];
      ++axis;
    } else if (std::holds_alternative<EllipsisKey>(entry)) {
      leaves_run();
      for (std::size_t k = consumed; k < n_dim; ++k) whole_axis();
    } else if (std::holds_alternative<NewAxisKey>(entry)) {
      leaves_run();
      view_shape.push_back(1);
      view_strides.push_back(0);
    } else {
      joins_run();
      has_bool = true;
      all_true = all_true && std::get<BoolKey>(entry).value;
    }
  }
  while (axis < n_dim) whole_axis();
  if (has_bool) {
    const std::size_t place = run == Run::Split ? 0 : run_place;
    view_shape.insert(view_shape.begin() + static_cast<std::ptrdiff_t>(place), all_true ? 1 : 0);
    view_strides.insert(view_strides.begin() + static_cast<std::ptrdiff_t>(place), 0);
  }
  Poly* data = array.data() + offset;
  return MakePolyArrayOver(data, NonOwning(data), view_shape, view_strides);
}

PolyArray ViewFromSliceList(PolyArray& array, const SliceList& entries) {
  PolyArray view = TargetView(array, entries);
  const bool advanced = std::any_of(entries.begin(), entries.end(), [](const SliceEntry& e) {
    return std::holds_alternative<BoolKey>(e) || std::holds_alternative<ArrayPosition>(e);
  });
  // numpy's advanced indexing selects a copy.
  if (advanced) return CopyPolyArray(view, false);
  return view;
}

}  // namespace libzor
