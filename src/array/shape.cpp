#include "array/shape.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <stdexcept>

#include "module/channels.hpp"

namespace libzor {

namespace {

template <typename Lengths>
[[noreturn]] void ThrowCannotReshape(uint64_t size, const Lengths& lengths) {
  throw std::invalid_argument(
      fmt::format("cannot reshape array of size {} into shape ({})", size, fmt::join(lengths, ", ")));
}

// A view over `array`'s elements with another shape and strides.
PolyArray ViewWith(const PolyArray& array, const ArrayShape& shape, const ArrayStrides& strides) {
  Poly* data = const_cast<Poly*>(array.data());
  return MakePolyArrayOver(data, NonOwning(data), shape, strides);
}

PolyArray ViewOfPermutation(const PolyArray& array, const std::vector<std::size_t>& permutation) {
  ArrayShape shape(permutation.size());
  ArrayStrides strides(permutation.size());
  for (std::size_t i = 0; i < permutation.size(); ++i) {
    shape[i] = array.shape()[permutation[i]];
    strides[i] = array.strides()[permutation[i]];
  }
  return ViewWith(array, shape, strides);
}

// Strides laying `shape` over the elements of `source` in row-major order, or
// nothing when its strides do not allow it. Length-1 axes carry no layout.
std::optional<ArrayStrides> ViewStrides(const PolyArray& source, const ArrayShape& shape) {
  std::vector<std::pair<uint64_t, std::ptrdiff_t>> kept;
  for (std::size_t k = 0; k < source.dimension(); ++k) {
    if (source.shape()[k] != 1) kept.emplace_back(source.shape()[k], source.strides()[k]);
  }
  if (kept.empty()) return RowMajorStrides(shape);
  for (std::size_t j = kept.size() - 1; j > 0; --j) {
    if (kept[j - 1].second != kept[j].second * static_cast<std::ptrdiff_t>(kept[j].first)) return std::nullopt;
  }
  ArrayStrides strides(shape.size());
  // Unsigned: past a zero extent the products describe no element and may exceed any stride.
  auto step = static_cast<uint64_t>(kept.back().second);
  for (std::size_t i = shape.size(); i-- > 0;) {
    strides[i] = static_cast<std::ptrdiff_t>(step);
    step *= shape[i];
  }
  // The chain above needs the strides of length-1 axes; resizing with them
  // sets them to 0 as the array invariant wants.
  return strides;
}

}  // namespace

PolyArray ReshapePolyArray(const PolyArray& source, const ArrayShape& shape, bool copy_allowed) {
  const uint64_t n = source.size();
  if (!ShapeFits(shape)) {
    // A zero extent matches an empty array whatever the other extents; any other such shape matches nothing.
    if (n == 0 && std::find(shape.begin(), shape.end(), 0) != shape.end()) ThrowArrayTooBig();
    ThrowCannotReshape(n, shape);
  }
  if (ShapeSize(shape) != n) ThrowCannotReshape(n, shape);
  if (auto strides = ViewStrides(source, shape)) {
    // A shallow copy shares the source's owner, so a reshape of an owning
    // array keeps the buffer alive by itself; only the index vectors change.
    PolyArray view(source);
    view.resize(shape, *strides);
    return view;
  }
  if (!copy_allowed) throw std::runtime_error("Incompatible shape for in-place modification.");
  PolyArray result = MakePolyArray(shape);
  Poly* out = result.data();
  ForEachRowMajor(source, [&out](const Poly& p) { *out++ = p; });
  LoggingOutput::Log(LogLevel::Warning, "Incompatible shape for in-place modification; returning copy");
  return result;
}

PolyArray ReshapePolyArray(const PolyArray& source, std::initializer_list<uint64_t> shape) {
  return ReshapePolyArray(source, ArrayShape(shape), true);
}

PolyArray ReshapePolyArray(const PolyArray& source, const std::vector<int32_t>& shape, bool copy_allowed) {
  return ReshapePolyArray(source, ArrayShape(shape.begin(), shape.end()), copy_allowed);
}

ArrayShape ResolveShape(uint64_t size, const std::vector<int32_t>& lengths) {
  std::optional<std::size_t> unknown;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    if (lengths[i] >= 0) continue;
    if (unknown) throw std::invalid_argument("can only specify one unknown dimension");
    unknown = i;
  }
  // Product of the known lengths; an overflowing product matches no size.
  uint64_t known = 1;
  bool zero = false;
  bool overflow = false;
  for (int32_t length : lengths) {
    if (length < 0) continue;
    if (length == 0) {
      zero = true;
    } else if (__builtin_mul_overflow(known, static_cast<uint64_t>(length), &known)) {
      overflow = true;
    }
  }
  if (zero) {
    // Zero times anything: the overflow of the other lengths says nothing.
    known = 0;
    overflow = false;
  } else if (overflow) {
    known = UINT64_MAX;
  }
  ArrayShape shape(lengths.begin(), lengths.end());
  if (unknown) {
    if (known == 0 || size % known != 0) ThrowCannotReshape(size, lengths);
    shape[*unknown] = size / known;
  } else if (known != size || overflow) {
    ThrowCannotReshape(size, lengths);
  }
  return shape;
}

void SetPolyArrayShape(PolyArray& array, const std::vector<int32_t>& lengths) {
  const ArrayShape shape = ResolveShape(array.size(), lengths);
  PolyArray view = ReshapePolyArray(array, shape, false);
  // Same first element and owner: only the index vectors change.
  array.resize(view.shape(), view.strides());
}

PolyArray TransposedView(const PolyArray& array) {
  const std::size_t d = array.dimension();
  std::vector<std::size_t> permutation(d);
  for (std::size_t i = 0; i < d; ++i) permutation[i] = d - 1 - i;
  return ViewOfPermutation(array, permutation);
}

PolyArray TransposedView(const PolyArray& array, const std::vector<int64_t>& axes) {
  const auto d = static_cast<int64_t>(array.dimension());
  std::vector<std::size_t> permutation;
  permutation.reserve(axes.size());
  for (int64_t axis : axes) {
    if (axis < -d || axis >= d) {
      throw std::invalid_argument(
          fmt::format("axis {} is out of bounds for self of dimension {}", axis, static_cast<uint64_t>(d)));
    }
    permutation.push_back(static_cast<std::size_t>(axis < 0 ? axis + d : axis));
  }
  std::vector<bool> seen(static_cast<std::size_t>(d), false);
  bool valid = permutation.size() == static_cast<std::size_t>(d);
  for (std::size_t a : permutation) {
    if (!valid) break;
    valid = !seen[a];
    seen[a] = true;
  }
  if (!valid) throw std::invalid_argument("Wrong permutation");
  return ViewOfPermutation(array, permutation);
}

PolyArray SwapAxesView(const PolyArray& array, int64_t axis1, int64_t axis2) {
  const auto d = static_cast<int64_t>(array.dimension());
  if (axis1 < -d || axis1 >= d) {
    throw std::invalid_argument(fmt::format("axis1: axis {} is out of bounds for array of dimension {}", axis1,
                                            static_cast<uint64_t>(d)));
  }
  if (axis2 < -d || axis2 >= d) {
    throw std::invalid_argument(fmt::format("axis2: axis {} is out of bounds for array of dimension {}", axis2,
                                            static_cast<uint64_t>(d)));
  }
  std::vector<std::size_t> permutation(static_cast<std::size_t>(d));
  for (std::size_t i = 0; i < permutation.size(); ++i) permutation[i] = i;
  std::swap(permutation[static_cast<std::size_t>(axis1 < 0 ? axis1 + d : axis1)],
            permutation[static_cast<std::size_t>(axis2 < 0 ? axis2 + d : axis2)]);
  return ViewOfPermutation(array, permutation);
}

PolyArray PlainView(const PolyArray& array) {
  return ViewWith(array, ArrayShape(array.shape().begin(), array.shape().end()), array.strides());
}

}  // namespace libzor
