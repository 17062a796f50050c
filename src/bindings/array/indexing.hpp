// numpy's basic indexing of PolyArray: integers, slices, ellipsis, new axes
// and boolean scalars, alone or in a tuple, into an element or a view of the
// same buffer.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "array/ndarray.hpp"
#include "array/poly_array.hpp"
#include "bindings/array/numpy_arrays.hpp"

namespace libzor {

/// The key None (numpy.newaxis).
struct NewAxisKey {};
/// The key Ellipsis.
struct EllipsisKey {};
/// A boolean scalar key (bool, numpy.bool_, 0-d boolean array): numpy's 0-d boolean index, which adds
/// an axis of length 1 (True) or 0 (False) and makes the selection a copy.
struct BoolKey {
  bool value;
};

/// A converted key: new axis, tuple (items read later), exact slice, ellipsis, a 64-bit integer, or any
/// other object (read later as a boolean, an integer through __index__, or refused with IndexError).
using IndexKey =
    std::variant<NewAxisKey, nanobind::tuple, nanobind::slice, EllipsisKey, int64_t, nanobind::object>;

/// A slice as Python unpacks it: absent parts filled in, huge parts clamped to 64 bits, step never below -INT64_MAX.
struct SliceRange {
  int64_t start;
  int64_t stop;
  int64_t step;
};

/// A position given as a 0-d integer numpy array: numpy's advanced index, which makes the selection a copy.
struct ArrayPosition {
  int64_t value;
};

/// A slice whose unpacking failed: numpy reports that only where it reaches the slice, after the count of
/// indices and the positions before it are checked.
struct FailedSlice {
  std::shared_ptr<nanobind::python_error> error;
};

/// One item of a key in native form (all Python conversion done), not yet checked against a shape.
using KeyItem = std::variant<int64_t, SliceRange, EllipsisKey, NewAxisKey, BoolKey, ArrayPosition, FailedSlice>;

/// A slice resolved against its axis: how many positions, the first one and the step between them.
struct AxisRange {
  uint64_t length;
  int64_t start;
  int64_t step;
};

/// One entry of a slice list: a validated position, a resolved range, an ellipsis, a new axis, a boolean,
/// or a validated position that came from a numpy array.
using SliceEntry = std::variant<int64_t, AxisRange, EllipsisKey, NewAxisKey, BoolKey, ArrayPosition>;
using SliceList = std::vector<SliceEntry>;

/// One validated position per axis (empty for a 0-D array).
using FullIndex = std::vector<uint64_t>;

/// What a key selects: one element (full index) or a view (slice list).
using ParsedIndex = std::variant<FullIndex, SliceList>;

/// Reads a key into native items; runs every Python conversion the key needs (__index__ of its parts).
/// numpy's IndexError for items of no valid kind and for a second ellipsis; Python's errors for slices.
std::vector<KeyItem> ReadIndexKey(const IndexKey& key);

/// Checks key items against a shape; numpy's IndexError texts. Runs no Python code.
ParsedIndex ResolveIndex(const ArrayShape& shape, const std::vector<KeyItem>& items);

/// ReadIndexKey, then ResolveIndex against the shape.
ParsedIndex ParseIndex(const ArrayShape& shape, const IndexKey& key);
/// The same against the array's shape as it is once the key has been read.
ParsedIndex ParseIndex(const PolyArray& array, const IndexKey& key);

/// Python's unpacking of a slice (PySlice_Unpack): TypeError for non-integer parts, ValueError for a zero step.
SliceRange SliceToRange(nanobind::handle slice);

/// Python's adjustment of an unpacked slice to an axis of `length` (PySlice_AdjustIndices), without overflow.
AxisRange ResolveRange(const SliceRange& range, uint64_t length);

/// The element an element-form index names.
Poly& ElementAt(PolyArray& array, const ParsedIndex& index);

/// What a slice list selects, as numpy's __getitem__ gives it: a view sharing the buffer (owning nothing),
/// or, when the list holds an advanced index (a boolean, a position from a numpy array), a copy.
PolyArray ViewFromSliceList(PolyArray& array, const SliceList& entries);

/// The view of `array` a slice list selects, boolean keys included (item assignment writes through it).
PolyArray TargetView(PolyArray& array, const SliceList& entries);

/// A converted item-assignment value: Poly (copied), number, int, list, numpy array (None arrives
/// as an empty one), or PolyArray (a shallow copy sharing the buffer).
using SetItemValue = std::variant<Poly, double, int32_t, nanobind::list, AnyNdarray, PolyArray>;

/// Writes `value` into the element or the view `key` selects; every check runs before the first write.
void SetItem(PolyArray& array, const IndexKey& key, SetItemValue& value);

/// Broadcasts `source` into `target` (numpy's assignment rule; the source may share the target's buffer).
/// `source_is_fresh` allows taking its elements instead of copying them through a temporary.
void AssignBroadcast(PolyArray& target, PolyArray& source, bool source_is_fresh);

/// The Python value conversion of item assignment, in the order of SetItemValue.
bool ConvertSetItemValue(nanobind::handle source, SetItemValue& value) noexcept;

/// The Python key conversion: None, tuple, exact slice, Ellipsis, an int of 64 bits, any other object
/// except a list or a numpy array of one or more dimensions (advanced indexing, not supported).
bool ConvertIndexKey(nanobind::handle source, uint8_t flags, IndexKey& key) noexcept;

}  // namespace libzor

namespace nanobind::detail {

template <>
struct type_caster<libzor::IndexKey> {
  NB_TYPE_CASTER(libzor::IndexKey, const_name("typing.Union[tuple, slice, types.EllipsisType, int]"))

  bool from_python(handle source, uint8_t flags, cleanup_list*) noexcept {
    return libzor::ConvertIndexKey(source, flags, value);
  }
};

template <>
struct type_caster<libzor::SetItemValue> {
  NB_TYPE_CASTER(libzor::SetItemValue,
                 const_name("typing.Union[kestrum.Poly, float, int, list, ndarray[], kestrum.PolyArray]"))

  bool from_python(handle source, uint8_t, cleanup_list*) noexcept {
    return libzor::ConvertSetItemValue(source, value);
  }
};

}  // namespace nanobind::detail
