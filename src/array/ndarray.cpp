#include "array/ndarray.hpp"

#include <type_traits>

namespace libzor {
namespace {

template <typename T>
double ToDouble(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    // Read the byte: any non-zero byte is true, whatever wrote it.
    return *reinterpret_cast<const uint8_t*>(&value) != 0 ? 1.0 : 0.0;
  } else {
    return static_cast<double>(value);
  }
}

}  // namespace

PolyArray PolyArrayFromNdarray(const NdarrayVariant& variant) {
  return std::visit(
      [](const auto& view) {
        const auto& shape = view.shape();
        PolyArray result = MakePolyArray(ArrayShape(shape.begin(), shape.end()));
        // A fresh buffer's positions are its row-major positions.
        Poly* out = result.data();
        ForEachRowMajor(view, [&out](const auto& value) { *out++ += ToDouble(value); });
        return result;
      },
      variant);
}

}  // namespace libzor
