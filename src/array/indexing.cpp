/*
 * Turns Python index keys into an element reference or a strided view of a PolyArray, and carries
 * out item assignment on either. ConvertIndexKey classifies the Python object, ParseIndex checks
 * it against the shape, and the outcome goes to ElementAt or ViewFromSliceList. SetItem follows
 * that path and writes the value that ConvertSetItemValue prepared, with AssignBroadcast handling
 * array sources. Integers are range-checked and made non-negative during parsing, so the later
 * steps use them unchecked. Views own nothing and need the array's buffer to stay alive.
 */
#include "array/indexing.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "array/nested.hpp"

#include <stdexcept>

namespace nb = nanobind;

namespace libzor {
namespace {

bool IsExactSlice(nb::handle object) { return Py_TYPE(object.ptr()) == &PySlice_Type; }

// Returns nullopt on failure so that each caller can raise its own error: IndexError in
// ParseTuple, TypeError in SliceToRange.
std::optional<int64_t> ConvertInt64(nb::handle object) {
  int64_t value = 0;
  if (!nb::detail::load_i64(object.ptr(), static_cast<uint8_t>(nb::detail::cast_flags::convert), &value)) {
    return std::nullopt;
  }
  return value;
}

[[noreturn]] void ThrowZeroDimensional() {
  throw nb::index_error("too many indices for array: array is 0-dimensional, but 1 were indexed");
}

// The position of index `value` along an axis of `length`; out of range names the axis.
uint64_t Normalize(int64_t value, uint64_t length, std::size_t axis) {
  // Negative values are shifted once: with length 5, -2 becomes 3, while -6 becomes -1 and is
  // refused. The message shows the value as given.
  const int64_t p = value < 0 ? value + static_cast<int64_t>(length) : value;
  if (p < 0 || static_cast<uint64_t>(p) >= length) {
    throw nb::index_error(fmt::format("index {} is out of bounds for axis {} with size {}", value, axis, length).c_str());
  }
  return static_cast<uint64_t>(p);
}

// Works in two passes. The first counts n, the items that use up an axis, and c, the non-slices
// among them. The second converts the items and relies on n <= n_dim when it reads shape[axis].
ParsedIndex ParseTuple(const ArrayShape& shape, const nb::tuple& items) {
  const std::size_t n_dim = shape.size();
  bool has_new_axis = false;
  bool has_ellipsis = false;
  std::size_t n = 0;
  std::size_t c = 0;
  for (nb::handle item : items) {
    if (item.is_none()) {
      has_new_axis = true;
    } else if (item.is(Py_Ellipsis)) {
      if (has_ellipsis) throw nb::index_error("an index can only have a single ellipsis ('...')");
      has_ellipsis = true;
    } else {
      ++n;
      if (!IsExactSlice(item)) ++c;
    }
  }
  if (n > n_dim) {
    throw nb::index_error(
        fmt::format("too many indices for array: array is {}-dimensional, but {} were indexed", n_dim, n).c_str());
  }
  // An element needs an integer on every axis and nothing else. The empty tuple qualifies on a 0-D
  // array, with an empty FullIndex; adding an ellipsis or None gives a view instead.
  const bool full = !has_new_axis && !has_ellipsis && c == n_dim;
  FullIndex full_index;
  SliceList entries;
  if (full) {
    full_index.reserve(n_dim);
  } else {
    entries.reserve(items.size());
  }
  std::size_t axis = 0;
  for (nb::handle item : items) {
    if (item.is_none()) {
      entries.emplace_back(NewAxisKey{});
    } else if (item.is(Py_Ellipsis)) {
      entries.emplace_back(EllipsisKey{});
      // The ellipsis covers the axes no other item uses. For shape (4, 5, 6) and key (..., 2), n
      // is 1, so two axes are skipped and 2 is checked against size 6.
      axis += n_dim - n;
    } else if (IsExactSlice(item)) {
      entries.emplace_back(SliceToRange(item));
      ++axis;
    } else {
      const std::optional<int64_t> value = ConvertInt64(item);
      if (!value) {
        throw nb::index_error(
            "only integers, slices (`:`), ellipsis (`...`), numpy.newaxis (`None`) and integer or boolean arrays "
            "are valid indices");
      }
      const uint64_t p = Normalize(*value, shape[axis], axis);
      if (full) {
        full_index.push_back(p);
      } else {
        entries.emplace_back(static_cast<int64_t>(p));
      }
      ++axis;
    }
  }
  if (full) return full_index;
  return entries;
}

// Positions are start + i * step for i below length. When length is 0, start may lie outside the
// axis and must not be used as a position.
struct AxisRange {
  uint64_t length;
  int64_t start;
  int64_t step;
};

// Python's slice.indices for an axis of length L.
AxisRange NormalizeRange(const SliceRange& range, uint64_t axis_length) {
  const auto L = static_cast<int64_t>(axis_length);
  const int64_t step = range.step.value_or(1);
  int64_t start;
  int64_t stop;
  if (step > 0) {
    start = range.start ? *range.start : 0;
    stop = range.stop ? *range.stop : L;
    if (start < 0) start += L;
    if (stop < 0) stop += L;
    start = std::clamp<int64_t>(start, 0, L);
    stop = std::clamp<int64_t>(stop, 0, L);
  } else {
    // An absent stop means one before index 0, while a given -1 means L - 1, so the defaults must
    // not pass through the negative shift.
    start = L - 1;
    stop = -1;
    if (range.start) start = *range.start < 0 ? *range.start + L : *range.start;
    if (range.stop) stop = *range.stop < 0 ? *range.stop + L : *range.stop;
    start = std::clamp<int64_t>(start, -1, L - 1);
    stop = std::clamp<int64_t>(stop, -1, L - 1);
  }
  uint64_t length = 0;
  if (step > 0 && stop > start) {
    // Rounds up to count a partial last step: 1:5:3 on length 5 gives (5 - 1 + 3 - 1) / 3 = 2,
    // positions 1 and 4.
    length = static_cast<uint64_t>((stop - start + step - 1) / step);
  } else if (step < 0 && start > stop) {
    // Counts downwards: ::-2 on length 5 runs from 4 to -1 and gives (4 + 1 + 2 - 1) / 2 = 3,
    // positions 4, 2 and 0.
    length = static_cast<uint64_t>((start - stop - step - 1) / -step);
  }
  return {length, start, step};
}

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
    // Advances like an odometer: the last axis with room left moves on, and the axes after it
    // rewind by shape - 1 strides to index 0.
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

// Axes are matched from the last one backwards, and a source axis must have length 1 or the
// target's length. Source (3) fits target (2, 3), with aligned strides of 0 and the source's own.
// A source with more axes than the target is refused, even if the extra ones have length 1.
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
    // Moving needs each source element to be read once; a repeated one would already be moved from
    // at its second target.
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
  // The temporary is read in row-major order by a running pointer, which pairs its elements with
  // the target's own row-major walk.
  Poly* next = temporary.data();
  ForEachRowMajor(target, [&next](Poly& to) { to = std::move(*next++); });
}

void SetItem(PolyArray& array, const IndexKey& key, SetItemValue& value) {
  ParsedIndex index = ParseIndex(array, key);
  auto number = [&value]() -> std::optional<double> {
    if (const auto* x = std::get_if<double>(&value)) return *x;
    if (const auto* i = std::get_if<int32_t>(&value)) return static_cast<double>(*i);
    return std::nullopt;
  };
  if (!std::holds_alternative<SliceList>(index)) {
    // A single element takes only a Poly or a number; lists and arrays throw before the element is
    // touched.
    Poly& element = ElementAt(array, index);
    if (auto* poly = std::get_if<Poly>(&value)) {
      element = std::move(*poly);
    } else if (const std::optional<double> x = number()) {
      element.clear();
      element += *x;
    } else {
      throw std::invalid_argument("setting an array element with a not-Poly object.");
    }
    return;
  }
  PolyArray view = ViewFromSliceList(array, std::get<SliceList>(index));
  if (auto* poly = std::get_if<Poly>(&value)) {
    ForEachRowMajor(view, [poly](Poly& element) { element = *poly; });
  } else if (const std::optional<double> x = number()) {
    const Poly constant(*x);
    ForEachRowMajor(view, [&constant](Poly& element) { element = constant; });
  } else if (auto* list = std::get_if<nb::list>(&value)) {
    PolyArray source = nb_range_to_xtarray<Poly>(*list, false);
    AssignBroadcast(view, source, true);
  } else if (auto* ndarray = std::get_if<AnyNdarray>(&value)) {
    PolyArray source = PolyArrayFromNdarray(AdaptNdarray(*ndarray));
    AssignBroadcast(view, source, true);
  } else {
    // The value may share the array's buffer, as in a[1:] = a[:-1], where direct writes would
    // overwrite elements still to be read.
    AssignBroadcast(view, std::get<PolyArray>(value), false);
  }
}

// The first matching test wins, so an object with a float conversion becomes a number before the
// list and array tests are reached. The function-level try keeps exceptions from leaving a
// noexcept function.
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
    const double x = PyFloat_AsDouble(o);
    // PyFloat_AsDouble reports failure as -1.0 with a pending exception, so PyErr_Occurred tells a
    // real -1 apart. The exception must be cleared before other conversions run.
    if (!(x == -1.0 && PyErr_Occurred())) {
      value = x;
      return true;
    }
    PyErr_Clear();
    if (!PyFloat_Check(o)) {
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
} catch (...) {
  // A copy that cannot be made leaves the value unconverted.
  return false;
}

// Tuple items stay unread until ParseTuple. Whatever matches no other kind must convert to an
// integer under the caller's flags; on failure `key` is left unchanged.
bool ConvertIndexKey(nb::handle source, uint8_t flags, IndexKey& key) noexcept {
  PyObject* o = source.ptr();
  if (o == Py_None) {
    key = NewAxisKey{};
  } else if (PyTuple_Check(o)) {
    key = nb::borrow<nb::tuple>(source);
  } else if (IsExactSlice(source)) {
    key = nb::borrow<nb::slice>(source);
  } else if (o == Py_Ellipsis) {
    key = EllipsisKey{};
  } else {
    int64_t value = 0;
    if (!nb::detail::load_i64(o, flags, &value)) return false;
    key = value;
  }
  return true;
}

SliceRange SliceToRange(nb::handle slice) {
  SliceRange range;
  // Defers the error until all three parts are read, so a zero step is reported only when every
  // part converts.
  bool failed = false;
  auto part = [&](const char* name, std::optional<int64_t>& out) {
    nb::object value = slice.attr(name);
    if (value.is_none()) return;
    out = ConvertInt64(value);
    if (!out) failed = true;
  };
  part("start", range.start);
  part("stop", range.stop);
  part("step", range.step);
  if (failed) throw nb::type_error("slice indices must be integers or None or have an __index__ method");
  if (range.step && *range.step == 0) throw std::invalid_argument("slice step cannot be zero");
  return range;
}

ParsedIndex ParseIndex(const ArrayShape& shape, const IndexKey& key) {
  const std::size_t n_dim = shape.size();
  // The case numbers are positions in the IndexKey variant, so reordering its alternatives means
  // changing these cases.
  switch (key.index()) {
    case 0:
      return SliceList{NewAxisKey{}};
    case 1:
      return ParseTuple(shape, std::get<nb::tuple>(key));
    case 2:
      if (n_dim == 0) ThrowZeroDimensional();
      return SliceList{SliceToRange(std::get<nb::slice>(key))};
    case 3:
      return SliceList{EllipsisKey{}};
    default: {
      if (n_dim == 0) ThrowZeroDimensional();
      const uint64_t p = Normalize(std::get<int64_t>(key), shape[0], 0);
      if (n_dim == 1) return AxisPosition{p};
      // The braces make a list of one entry holding p, not p entries. ViewFromSliceList adds the
      // remaining axes whole, so a[1] on shape (4, 5) is a view of length 5.
      return SliceList{static_cast<int64_t>(p)};
    }
  }
}

// Accepts only the two element forms; a SliceList makes std::get throw. An empty FullIndex leaves
// the offset at 0, the one element of a 0-D array.
Poly& ElementAt(PolyArray& array, const ParsedIndex& index) {
  const auto& strides = array.strides();
  if (const auto* position = std::get_if<AxisPosition>(&index)) {
    return array.data()[static_cast<std::ptrdiff_t>(position->position) * strides.back()];
  }
  const auto& full = std::get<FullIndex>(index);
  std::ptrdiff_t offset = 0;
  for (std::size_t k = 0; k < full.size(); ++k) offset += static_cast<std::ptrdiff_t>(full[k]) * strides[k];
  return array.data()[offset];
}

// Works on offset, shape and strides alone, without touching elements. For shape (4, 5, 6) with
// strides (30, 6, 1), the entries 1 and 1:5:3 give offset 30 + 6 = 36, shape (2, 6) and strides
// (18, 1).
PolyArray ViewFromSliceList(PolyArray& array, const SliceList& entries) {
  const auto& shape = array.shape();
  const auto& strides = array.strides();
  const std::size_t n_dim = shape.size();
  std::size_t consumed = 0;
  for (const SliceEntry& entry : entries) {
    if (!std::holds_alternative<NewAxisKey>(entry) && !std::holds_alternative<EllipsisKey>(entry)) ++consumed;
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
  for (const SliceEntry& entry : entries) {
    if (const auto* position = std::get_if<int64_t>(&entry)) {
      offset += *position * strides[axis];
      ++axis;
    } else if (const auto* range = std::get_if<SliceRange>(&entry)) {
      const AxisRange r = NormalizeRange(*range, shape[axis]);
      view_shape.push_back(r.length);
      view_strides.push_back(r.step * strides[axis]);
      // An empty axis visits nothing; keep the first element where it was.
      if (r.length > 0) offset += r.start * strides[axis];
      ++axis;
    } else if (std::holds_alternative<EllipsisKey>(entry)) {
      for (std::size_t k = consumed; k < n_dim; ++k) whole_axis();
    } else {
      // A new axis uses up no source axis, so `axis` stays put; its only index is 0, which makes
      // stride 0 sufficient.
      view_shape.push_back(1);
      view_strides.push_back(0);
    }
  }
  while (axis < n_dim) whole_axis();
  Poly* data = array.data() + offset;
  return MakePolyArrayOver(data, NonOwning(data), view_shape, view_strides);
}

}  // namespace libzor
