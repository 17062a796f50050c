// numpy's basic indexing of PolyArray: integers, slices, ellipsis and new
// axes, alone or in a tuple, into an element or a view of the same buffer.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "array/ndarray.hpp"
#include "array/poly_array.hpp"

namespace libzor {

/// The key None (numpy.newaxis).
struct NewAxisKey {};
/// The key Ellipsis.
struct EllipsisKey {};

/// A converted key: new axis, tuple (items read later), exact slice, ellipsis, or a 64-bit integer.
using IndexKey = std::variant<NewAxisKey, nanobind::tuple, nanobind::slice, EllipsisKey, int64_t>;

/// A slice with its given parts; an absent part is nullopt.
struct SliceRange {
  std::optional<int64_t> start;
  std::optional<int64_t> stop;
  std::optional<int64_t> step;
};

/// One entry of a slice list: a validated position, a range, an ellipsis or a new axis.
using SliceEntry = std::variant<int64_t, SliceRange, EllipsisKey, NewAxisKey>;
using SliceList = std::vector<SliceEntry>;

/// One validated position along the only axis of a one-dimensional array.
struct AxisPosition {
  uint64_t position;
};
/// One validated position per axis (empty for a 0-D array).
using FullIndex = std::vector<uint64_t>;

/// What a key selects: an element (position or full index) or a view (slice list).
using ParsedIndex = std::variant<AxisPosition, FullIndex, SliceList>;

/// Parses a key against a shape; numpy's IndexError, TypeError and ValueError texts.
ParsedIndex ParseIndex(const ArrayShape& shape, const IndexKey& key);
inline ParsedIndex ParseIndex(const PolyArray& array, const IndexKey& key) {
  return ParseIndex(ArrayShape(array.shape().begin(), array.shape().end()), key);
}

/// The range entry of a Python slice; non-integer parts are a TypeError, a zero step a ValueError.
SliceRange SliceToRange(nanobind::handle slice);

/// The element an element-form index names.
Poly& ElementAt(PolyArray& array, const ParsedIndex& index);

/// The view of `array` a slice list selects (shares the buffer, owns nothing).
PolyArray ViewFromSliceList(PolyArray& array, const SliceList& entries);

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

/// The Python key conversion: None, tuple, exact slice, Ellipsis, then the 64-bit integer conversion.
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
