// Comparison: == and != of every polynomial with a polynomial (its terms within
// 1e-10) or a number (a constant within 1e-10), into numpy boolean arrays.
#include "array/ops/elementwise_impl.hpp"
#include "core/poly_ops.hpp"

#include <memory>
#include <vector>

namespace libzor {

struct Equal {
  using List = Poly;
  bool operator()(const Poly& a, const Poly& b) const { return a == b; }
  bool operator()(const Poly& a, double x) const { return IsEqualToNumber(a, x); }
};

struct NotEqual {
  using List = Poly;
  bool operator()(const Poly& a, const Poly& b) const { return !(a == b); }
  bool operator()(const Poly& a, double x) const { return !IsEqualToNumber(a, x); }
};

template BoolArray Compare<Equal>(const Strided<Poly>&, const PyOperand&);
template BoolArray Compare<NotEqual>(const Strided<Poly>&, const PyOperand&);

namespace {

void ArrayCapsuleDeleter(void* result) noexcept { delete static_cast<BoolArray*>(result); }

}  // namespace

nanobind::ndarray<nanobind::numpy, bool> ToNumpyBoolArray(BoolArray&& result) {
  auto held = std::make_unique<BoolArray>(std::move(result));
  BoolArray* owned = held.get();
  nanobind::capsule owner(owned, &ArrayCapsuleDeleter);
  // The capsule owns the storage from here on.
  held.release();
  std::vector<std::size_t> shape(owned->shape().begin(), owned->shape().end());
  std::vector<int64_t> strides(owned->strides().begin(), owned->strides().end());
  return nanobind::ndarray<nanobind::numpy, bool>(owned->data(), shape.size(), shape.data(), owner, strides.data());
}

}  // namespace libzor
