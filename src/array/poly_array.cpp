#include "array/poly_array.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <stdexcept>

namespace libzor {

namespace {

// A byte count in the largest binary unit that keeps it at or above 1.
std::string SizeText(long double bytes) {
  static constexpr const char* kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
  std::size_t unit = 0;
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  return fmt::format("{:.3g} {}", static_cast<double>(bytes), kUnits[unit]);
}

std::string ShapeTuple(const ArrayShape& shape) {
  if (shape.size() == 1) return fmt::format("({},)", shape[0]);
  return fmt::format("({})", fmt::join(shape, ", "));
}

}  // namespace

ArrayAllocationError::ArrayAllocationError(const ArrayShape& shape) {
  long double bytes = sizeof(Poly);
  for (uint64_t extent : shape) bytes *= static_cast<long double>(extent);
  message_ = fmt::format("Unable to allocate {} for an array with shape {} and data type Poly", SizeText(bytes),
                         ShapeTuple(shape));
}

bool ShapeFits(const ArrayShape& shape) {
  uint64_t bytes = sizeof(Poly);
  for (uint64_t extent : shape) {
    if (extent != 0 && __builtin_mul_overflow(bytes, extent, &bytes)) return false;
  }
  return bytes <= static_cast<uint64_t>(PTRDIFF_MAX);
}

void ThrowArrayTooBig() {
  throw std::length_error(
      "array is too big; `arr.size * arr.dtype.itemsize` is larger than the maximum possible size.");
}

uint64_t ShapeSize(const ArrayShape& shape) {
  uint64_t n = 1;
  for (uint64_t extent : shape) n *= extent;
  return n;
}

ArrayStrides RowMajorStrides(const ArrayShape& shape) {
  ArrayStrides strides(shape.size());
  // Unsigned: a shape without elements may have extents whose product no stride could hold.
  uint64_t p = 1;
  for (std::size_t k = shape.size(); k-- > 0;) {
    strides[k] = shape[k] == 1 ? 0 : static_cast<std::ptrdiff_t>(p);
    p *= shape[k];
  }
  return strides;
}

PolyOwner NonOwning(Poly* data) { return PolyOwner(data, [](Poly*) {}); }

PolyArray MakePolyArrayOver(Poly* data, PolyOwner owner, const ArrayShape& shape, const ArrayStrides& strides) {
  const uint64_t n = ShapeSize(shape);
  ArrayStrides fixed = strides;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    if (shape[k] == 1) fixed[k] = 0;
  }
  return PolyArray(PolyBuffer(data, n, std::move(owner)), shape, fixed);
}

PolyArray MakePolyArray(const ArrayShape& shape) {
  const uint64_t n = ShapeSize(shape);
  if (!ShapeFits(shape)) {
    // Without elements there is nothing to allocate, only a shape no stride can describe.
    if (std::find(shape.begin(), shape.end(), 0) != shape.end()) ThrowArrayTooBig();
    throw ArrayAllocationError(shape);
  }
  PolyOwner owner;
  try {
    owner = std::make_shared<Poly[]>(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    throw ArrayAllocationError(shape);
  }
  Poly* data = owner.get();
  return PolyArray(PolyBuffer(data, n, std::move(owner)), shape, xt::layout_type::row_major);
}

}  // namespace libzor
