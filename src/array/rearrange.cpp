#include "array/rearrange.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "array/copy.hpp"
#include "array/shape.hpp"

namespace libzor {

namespace {

ArrayShape ShapeOf(const PolyArray& array) { return ArrayShape(array.shape().begin(), array.shape().end()); }

// A new array of `shape` whose element j is a copy of base[offsets[j]].
PolyArray GatherPolys(PolyArrayBuilder&& builder, const Poly* base, const std::vector<std::ptrdiff_t>& offsets) {
  return std::move(builder).GatherCopies(base, offsets.data());
}

// A new array of `source`'s shape with axis `axis` of length `count`, whose slice t along it is a copy of
// the source's slice position(t), for t < count in any order and from any thread.
template <typename Position>
PolyArray GatherAlongAxis(const PolyArray& source, std::size_t axis, uint64_t count, Position&& position) {
  ArrayShape shape = ShapeOf(source);
  shape[axis] = count;
  const uint64_t n = ShapeSize(shape);
  if (n == 0) return MakePolyArray(shape);
  PolyArrayBuilder builder(shape);
  const auto& strides = source.strides();
  const std::size_t d = shape.size();
  const auto at = [&](uint64_t t) { return static_cast<std::ptrdiff_t>(position(t)) * strides[axis]; };
  // The offsets of a run of row-major positions: the first one's index worked out, then stepped along.
  return std::move(builder).GatherCopies(source.data(), [&](uint64_t begin, uint64_t end, std::ptrdiff_t* out) {
    std::vector<uint64_t> index(d);
    std::ptrdiff_t offset = 0;
    for (std::size_t k = d, rest = begin; k-- > 0;) {
      index[k] = rest % shape[k];
      rest /= shape[k];
      offset += k == axis ? at(index[k]) : static_cast<std::ptrdiff_t>(index[k]) * strides[k];
    }
    for (uint64_t done = begin; done < end; ++done) {
      *out++ = offset;
      for (std::size_t k = d; k-- > 0;) {
        if (++index[k] < shape[k]) {
          offset += k == axis ? at(index[k]) - at(index[k] - 1) : strides[k];
          break;
        }
        offset -= k == axis ? at(shape[k] - 1) - at(0) : strides[k] * static_cast<std::ptrdiff_t>(shape[k] - 1);
        index[k] = 0;
      }
    }
  });
}

PolyArray GatherAlongAxis(const PolyArray& source, std::size_t axis, const std::vector<uint64_t>& positions) {
  return GatherAlongAxis(source, axis, positions.size(), [&positions](uint64_t t) { return positions[t]; });
}

// The element at a row-major position, through the strides.
const Poly& ElementAtRowMajor(const PolyArray& array, uint64_t position) {
  std::ptrdiff_t offset = 0;
  for (std::size_t k = array.dimension(); k-- > 0;) {
    const uint64_t extent = array.shape()[k];
    offset += static_cast<std::ptrdiff_t>(position % extent) * array.strides()[k];
    position /= extent;
  }
  return array.data()[offset];
}

// Position i checked against [-size, size) and counted from the end when negative.
uint64_t NormalizeIndex(int64_t index, uint64_t size, std::size_t axis) {
  const auto n = static_cast<int64_t>(size);
  if (index < -n || index >= n) {
    throw std::out_of_range(fmt::format("index {} is out of bounds for axis {} with size {}", index, axis, size));
  }
  return static_cast<uint64_t>(index < 0 ? index + n : index);
}

// shift reduced into [0, n); n > 0.
uint64_t ReduceShift(int64_t shift, uint64_t n) {
  int64_t s = shift % static_cast<int64_t>(n);
  if (s < 0) s += static_cast<int64_t>(n);
  return static_cast<uint64_t>(s);
}

// The slices along an axis of `length` repeated as `repeats` says, gathered into a new array. No table of
// positions is built: the result is the only allocation that grows with the counts.
PolyArray GatherRepeats(const PolyArray& source, std::size_t axis, const RepeatCounts& repeats, uint64_t length) {
  auto too_big = [&](unsigned __int128 total) {
    ArrayShape shape = ShapeOf(source);
    shape[axis] = 1;
    if (ShapeSize(shape) == 0) ThrowArrayTooBig();
    // The reported shape saturates where the count has no 64-bit value.
    shape[axis] = total > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(total);
    return ArrayAllocationError(shape);
  };
  if (const auto* count = std::get_if<int64_t>(&repeats)) {
    const auto each = static_cast<uint64_t>(*count);
    const unsigned __int128 total = static_cast<unsigned __int128>(length) * each;
    if (total > UINT64_MAX) throw too_big(total);
    return GatherAlongAxis(source, axis, static_cast<uint64_t>(total), [each](uint64_t t) { return t / each; });
  }
  const auto& counts = std::get<std::vector<int64_t>>(repeats);
  // ends[j]: one past the last repeated position of slice j.
  std::vector<uint64_t> ends(counts.size());
  unsigned __int128 total = 0;
  for (std::size_t j = 0; j < counts.size(); ++j) {
    total += static_cast<uint64_t>(counts[j]);
    if (total > UINT64_MAX) throw too_big(total);
    ends[j] = static_cast<uint64_t>(total);
  }
  return GatherAlongAxis(source, axis, static_cast<uint64_t>(total), [&ends](uint64_t t) {
    return static_cast<uint64_t>(std::upper_bound(ends.begin(), ends.end(), t) - ends.begin());
  });
}

void CheckRepeatLength(const RepeatCounts& repeats, uint64_t length) {
  if (const auto* counts = std::get_if<std::vector<int64_t>>(&repeats); counts && counts->size() != length) {
    throw std::invalid_argument(
        fmt::format("operands could not be broadcast together with shape ({},) ({},)", length, counts->size()));
  }
}

}  // namespace

PolyArray DiagonalPolyArray(const PolyArray& array, int32_t offset, int32_t axis1, int32_t axis2) {
  const auto d = static_cast<int64_t>(array.dimension());
  int64_t a1 = axis1 < 0 ? axis1 + d : axis1;
  if (a1 < 0 || a1 >= d) {
    throw std::invalid_argument(fmt::format("axis1: axis {} is out of bounds for array of dimension {}", axis1, d));
  }
  int64_t a2 = axis2 < 0 ? axis2 + d : axis2;
  if (a2 < 0 || a2 >= d) {
    throw std::invalid_argument(fmt::format("axis2: axis {} is out of bounds for array of dimension {}", axis2, d));
  }
  if (a1 == a2) throw std::invalid_argument("axis1 and axis2 cannot be the same");
  const auto l1 = static_cast<int64_t>(array.shape()[a1]);
  const auto l2 = static_cast<int64_t>(array.shape()[a2]);
  const int64_t off = offset;
  const int64_t length =
      (off < l2 && off > -l1) ? std::min(l2 - std::max<int64_t>(off, 0), l1 + std::min<int64_t>(off, 0)) : 0;

  ArrayShape shape;
  ArrayStrides strides;
  for (int64_t k = 0; k < d; ++k) {
    if (k == a1 || k == a2) continue;
    shape.push_back(array.shape()[k]);
    strides.push_back(array.strides()[k]);
  }
  shape.push_back(static_cast<uint64_t>(length));
  if (length == 0) return MakePolyArray(shape);
  strides.push_back(array.strides()[a1] + array.strides()[a2]);
  // The diagonal as a strided window on the source, then copied out of it.
  Poly* start = const_cast<Poly*>(array.data()) + std::max<int64_t>(-off, 0) * array.strides()[a1] +
                std::max<int64_t>(off, 0) * array.strides()[a2];
  const PolyArray window = MakePolyArrayOver(start, NonOwning(start), shape, strides);
  return CopyPolyArray(window, false);
}

void FillPolyArray(PolyArray& array, const Poly& value) {
  ForEachRowMajor(array, [&value](Poly& p) { p = value; });
}

PolyArray RollPolyArray(const PolyArray& array, int32_t shift, std::optional<int32_t> axis) {
  if (!axis) {
    const uint64_t n = array.size();
    PolyArray result = MakePolyArray(ShapeOf(array));
    // Nothing to shift in an empty array: its empty copy.
    if (n == 0) return result;
    uint64_t j = ReduceShift(shift, n);
    Poly* out = result.data();
    ForEachRowMajor(array, [&](const Poly& p) {
      out[j] = p;
      if (++j == n) j = 0;
    });
    return result;
  }
  const auto d = static_cast<int64_t>(array.dimension());
  const int64_t a = *axis < 0 ? *axis + d : *axis;
  if (a < 0 || a >= d) {
    throw std::invalid_argument(
        fmt::format("*axis: *axis {} is out of bounds for array of dimension {}", *axis, d));
  }
  const uint64_t n = array.shape()[a];
  // An empty axis (or any empty array) has nothing to shift: its empty copy.
  if (array.size() == 0) return MakePolyArray(ShapeOf(array));
  const uint64_t s = ReduceShift(shift, n);
  std::vector<uint64_t> positions(n);
  for (uint64_t t = 0; t < n; ++t) positions[t] = (t + n - s) % n;
  return GatherAlongAxis(array, static_cast<std::size_t>(a), positions);
}

void CheckRepeatCount(int64_t count) {
  if (count < 0) throw std::invalid_argument("negative dimensions are not allowed");
}

PolyArray RepeatPolyArray(const PolyArray& array, const RepeatCounts& repeats, std::optional<int64_t> axis) {
  if (const auto* count = std::get_if<int64_t>(&repeats)) {
    CheckRepeatCount(*count);
  } else {
    for (int64_t c : std::get<std::vector<int64_t>>(repeats)) CheckRepeatCount(c);
  }
  if (!axis) {
    const uint64_t n = array.size();
    CheckRepeatLength(repeats, n);
    const PolyArray flat = ReshapePolyArray(array, {n});
    return GatherRepeats(flat, 0, repeats, n);
  }
  const auto d = static_cast<int64_t>(array.dimension());
  if (*axis < -d || *axis >= d) {
    throw std::invalid_argument(fmt::format("axis {} is out of bounds for array of dimension {}", *axis, d));
  }
  const auto a = static_cast<std::size_t>(*axis < 0 ? *axis + d : *axis);
  const uint64_t m = array.shape()[a];
  CheckRepeatLength(repeats, m);
  return GatherRepeats(array, a, repeats, m);
}

std::size_t NormalizeTakeAxis(const PolyArray& array, int64_t axis) {
  const auto d = static_cast<int64_t>(array.dimension());
  if (axis < -d || axis >= d) {
    throw std::invalid_argument(fmt::format("axis {} is out of bounds for array of dimension {}", axis, d));
  }
  return static_cast<std::size_t>(axis < 0 ? axis + d : axis);
}

Poly TakePolyArray(const PolyArray& array, int64_t index) {
  return ElementAtRowMajor(array, NormalizeIndex(index, array.size(), 0));
}

PolyArray TakePolyArray(const PolyArray& array, std::vector<int64_t> indices) {
  // Each index becomes its element's offset in place: no second table of a million entries.
  static_assert(std::is_same_v<std::ptrdiff_t, int64_t>);
  std::vector<std::ptrdiff_t> offsets(std::move(indices));
  const uint64_t size = array.size();
  if (array.dimension() == 1) {
    const std::ptrdiff_t stride = array.strides()[0];
    for (std::ptrdiff_t& offset : offsets) offset = static_cast<std::ptrdiff_t>(NormalizeIndex(offset, size, 0)) * stride;
  } else {
    for (std::ptrdiff_t& offset : offsets) offset = &ElementAtRowMajor(array, NormalizeIndex(offset, size, 0)) - array.data();
  }
  return GatherPolys(PolyArrayBuilder({offsets.size()}), array.data(), offsets);
}

PolyOrPolyArray TakePolyArray(const PolyArray& array, int64_t index, int64_t axis) {
  const std::size_t a = NormalizeTakeAxis(array, axis);
  const uint64_t position = NormalizeIndex(index, array.shape()[a], a);
  if (array.dimension() == 1) return Poly(array.data()[static_cast<std::ptrdiff_t>(position) * array.strides()[0]]);
  PolyArray result = GatherAlongAxis(array, a, {position});
  ArrayShape shape = ShapeOf(result);
  shape.erase(shape.begin() + static_cast<std::ptrdiff_t>(a));
  // Dropping a length-1 axis of a fresh row-major buffer keeps it row-major.
  result.resize(shape, RowMajorStrides(shape));
  return result;
}

PolyArray TakePolyArray(const PolyArray& array, const std::vector<int64_t>& indices, int64_t axis) {
  const std::size_t a = NormalizeTakeAxis(array, axis);
  std::vector<uint64_t> positions;
  positions.reserve(indices.size());
  for (int64_t index : indices) positions.push_back(NormalizeIndex(index, array.shape()[a], a));
  return GatherAlongAxis(array, a, positions);
}

}  // namespace libzor
