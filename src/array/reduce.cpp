#include "array/reduce.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "array/copy.hpp"

namespace libzor {

namespace {

[[noreturn]] void ThrowAxisOutOfBounds(int32_t axis, std::size_t d) {
  throw std::out_of_range(fmt::format("axis {} is out of bounds for array of dimension {}", axis, d));
}

// Adds every element of `array` into the result element its kept axes name,
// in row-major order of the input, so each output element receives its inputs
// in increasing order of the summed indices.
PolyArray SumOver(const PolyArray& array, const std::vector<bool>& kept) {
  const std::size_t d = array.dimension();
  ArrayShape out_shape;
  for (std::size_t k = 0; k < d; ++k) {
    if (kept[k]) out_shape.push_back(array.shape()[k]);
  }
  PolyArray result = MakePolyArray(out_shape);
  const uint64_t n = array.size();
  if (n == 0) return result;

  // The result seen with the input's axes: stride 0 along the summed ones.
  std::vector<std::ptrdiff_t> out_strides(d, 0);
  for (std::size_t k = 0, j = 0; k < d; ++k) {
    if (kept[k]) out_strides[k] = result.strides()[j++];
  }
  const auto& shape = array.shape();
  const auto& strides = array.strides();
  const Poly* in = array.data();
  Poly* out = result.data();
  std::vector<uint64_t> index(d, 0);
  std::ptrdiff_t in_offset = 0;
  std::ptrdiff_t out_offset = 0;
  for (uint64_t count = 0; count < n; ++count) {
    out[out_offset] += in[in_offset];
    for (std::size_t k = d; k-- > 0;) {
      if (++index[k] < shape[k]) {
        in_offset += strides[k];
        out_offset += out_strides[k];
        break;
      }
      const auto back = static_cast<std::ptrdiff_t>(shape[k] - 1);
      in_offset -= strides[k] * back;
      out_offset -= out_strides[k] * back;
      index[k] = 0;
    }
  }
  return result;
}

}  // namespace

Poly SumPolyArray(const PolyArray& array, Poly start) {
  ForEachRowMajor(array, [&start](const Poly& p) { start += p; });
  return start;
}

PolyArray SumPolyArrayAxis(const PolyArray& array, int32_t axis) {
  const std::size_t d = array.dimension();
  if (d == 0 && (axis == 0 || axis == -1)) return CopyPolyArray(array, false);
  const int64_t a = axis < 0 ? int64_t{axis} + static_cast<int64_t>(d) : axis;
  if (a < 0 || a >= static_cast<int64_t>(d)) ThrowAxisOutOfBounds(axis, d);
  std::vector<bool> kept(d, true);
  kept[static_cast<std::size_t>(a)] = false;
  return SumOver(array, kept);
}

PolyArray SumPolyArrayAxes(const PolyArray& array, std::vector<int32_t>& axes) {
  const std::size_t d = array.dimension();
  if (d == 0 && (axes.empty() || (axes.size() == 1 && (axes[0] == 0 || axes[0] == -1)))) {
    return CopyPolyArray(array, false);
  }
  for (int32_t& axis : axes) {
    const int32_t passed = axis;
    if (axis < 0) axis += static_cast<int32_t>(d);
    if (axis < 0 || axis >= static_cast<int32_t>(d)) ThrowAxisOutOfBounds(passed, d);
  }
  std::sort(axes.begin(), axes.end());
  if (std::adjacent_find(axes.begin(), axes.end()) != axes.end()) {
    throw std::invalid_argument("duplicate value in 'axis'");
  }
  std::vector<bool> kept(d, true);
  for (int32_t axis : axes) kept[static_cast<std::size_t>(axis)] = false;
  return SumOver(array, kept);
}

PolyOrPolyArray CollapseZeroDim(PolyArray&& array) {
  if (array.dimension() == 0) return std::move(*array.data());
  return std::move(array);
}

bool IsZeroPoly(const Poly& p) {
  if (p.empty()) return true;
  if (p.size() != 1) return false;
  const auto& [key, c] = *p.terms().begin();
  return key.empty() && IsWithinTolerance(c);
}

std::vector<std::vector<uint64_t>> NonzeroPositions(const PolyArray& array) {
  const std::size_t d = array.dimension();
  if (d == 0) {
    std::vector<std::vector<uint64_t>> single(1);
    if (!IsZeroPoly(*array.data())) single[0].push_back(0);
    return single;
  }
  std::vector<std::vector<uint64_t>> positions(d);
  std::vector<uint64_t> index(d, 0);
  const auto& shape = array.shape();
  ForEachRowMajor(array, [&](const Poly& p) {
    if (!IsZeroPoly(p)) {
      for (std::size_t j = 0; j < d; ++j) positions[j].push_back(index[j]);
    }
    for (std::size_t k = d; k-- > 0;) {
      if (++index[k] < shape[k]) break;
      index[k] = 0;
    }
  });
  return positions;
}

}  // namespace libzor
