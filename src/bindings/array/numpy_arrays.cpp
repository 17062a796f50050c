/*
 * Turns arrays imported through nanobind into xtensor views over the same memory, without copying
 * elements. AdaptNdarray reads the element type at run time and picks the matching alternative of
 * the variant, while AdaptTypedNdarray has T fixed already; both end in MakeView. The views own
 * nothing, so the imported array must stay alive for as long as its view is read.
 */
#include "bindings/array/numpy_arrays.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <vector>

namespace libzor {
namespace {

constexpr int32_t kCpuDevice = 1;

// The lane and device check, then shape and element strides as the array gives them.
template <typename T, typename A>
NdarrayView<T> MakeView(const A& array) {
  if (array.dtype().lanes != 1 || array.device_type() != kCpuDevice) {
    throw std::invalid_argument("incompatible with tensor of vectorized types or not cpu types");
  }
  const std::size_t dims = array.ndim();
  std::vector<uint64_t> shape(dims);
  std::vector<int64_t> strides(dims);
  // The product starts at 1, so a 0-D array counts one element, and an extent of 0 makes it 0.
  uint64_t size = 1;
  for (std::size_t k = 0; k < dims; ++k) {
    shape[k] = static_cast<uint64_t>(array.shape(k));
    // An axis of length 1 gets stride 0, as xtensor expects for its own strided layouts; a
    // contiguous array of shape (1, 3) thus gets strides (0, 1).
    strides[k] = shape[k] == 1 ? 0 : array.stride(k);
    size *= shape[k];
  }
  // The binding layer's data pointer already includes the byte offset.
  const T* data = static_cast<const T*>(array.data());
  using Buffer = xt::xbuffer_adaptor<const T*, xt::no_ownership, std::allocator<T>>;
  typename NdarrayView<T>::strides_type view_strides(strides.begin(), strides.end());
  return NdarrayView<T>(Buffer(data, size), std::move(shape), std::move(view_strides));
}

}  // namespace

NdarrayVariant AdaptNdarray(const AnyNdarray& array) {
  // Lanes and device first, as for the typed form.
  if (array.dtype().lanes != 1 || array.device_type() != kCpuDevice) {
    throw std::invalid_argument("incompatible with tensor of vectorized types or not cpu types");
  }
  const auto dtype = array.dtype();
  using Code = nanobind::dlpack::dtype_code;
  switch (static_cast<Code>(dtype.code)) {
    case Code::Int:
      switch (dtype.bits) {
        case 64: return MakeView<int64_t>(array);
        case 32: return MakeView<int32_t>(array);
        case 16: return MakeView<int16_t>(array);
        case 8: return MakeView<int8_t>(array);
        default: throw std::invalid_argument(fmt::format("incompatible with int{} tensor", dtype.bits));
      }
    case Code::UInt:
      switch (dtype.bits) {
        case 64: return MakeView<uint64_t>(array);
        case 32: return MakeView<uint32_t>(array);
        case 16: return MakeView<uint16_t>(array);
        case 8: return MakeView<uint8_t>(array);
        default: throw std::invalid_argument(fmt::format("incompatible with uint{} tensor", dtype.bits));
      }
    case Code::Float:
      switch (dtype.bits) {
        case 64: return MakeView<double>(array);
        case 32: return MakeView<float>(array);
        default: throw std::invalid_argument(fmt::format("incompatible with float{} tensor", dtype.bits));
      }
    case Code::Bool:
      // A boolean of another width falls through and is reported by its type code, like the kinds
      // that have no case here.
      if (dtype.bits == 8) return MakeView<bool>(array);
      [[fallthrough]];
    default:
      throw std::invalid_argument(fmt::format("incompatible with dtype code {} tensor", dtype.code));
  }
}

template <typename T>
NdarrayView<T> AdaptTypedNdarray(const TypedNdarray<T>& array) {
  return MakeView<T>(array);
}

// These match the extern declarations in the header. A further T needs both lines, since the
// template body is visible only here.
template NdarrayView<bool> AdaptTypedNdarray<bool>(const TypedNdarray<bool>&);
template NdarrayView<double> AdaptTypedNdarray<double>(const TypedNdarray<double>&);

}  // namespace libzor
