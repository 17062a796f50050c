/*
 * Computes the logical operators with ordinary polynomial arithmetic, and ApplyMask applies the
 * boolean ones element by element over a strided mask. The compound forms with a polynomial
 * operand build their whole increment in a temporary and touch self only in the last addition.
 * Forms with a boolean operand use the simplified result instead of multiplying by a constant.
 */
#include "array/poly_logic.hpp"

namespace libzor {

// Negates the coefficients in the storage taken from p, then adds x: for 1 - 2a, 2a becomes -2a,
// then -2a + 1.
Poly operator-(double x, Poly&& p) {
  Poly result = std::move(p);
  auto& terms = result.mutable_terms();
  for (auto it = terms.begin(); it != terms.end(); ++it) it.value() = -it->second;
  result += x;
  return result;
}

Poly operator|(const Poly& a, const Poly& b) {
  Poly product = a * b;
  Poly result = a;
  result += b;
  result -= std::move(product);
  return result;
}

Poly operator^(const Poly& a, const Poly& b) {
  Poly twice = 2.0 * a;
  twice *= b;
  Poly result = a;
  result += b;
  result -= std::move(twice);
  return result;
}

// o is read only before self changes, so both may be the same object: x |= x gives x + (1 - x)x =
// 2x - x^2.
Poly& operator|=(Poly& self, const Poly& o) {
  Poly t = -self;
  t += 1.0;
  t *= o;
  // The final addition checks the allocators before anything changes.
  return self += std::move(t);
}

Poly& operator^=(Poly& self, const Poly& o) {
  Poly s = 1.0 - (2.0 * self);
  s *= o;
  return self += std::move(s);
}

Poly operator|(const Poly& p, bool b) { return b ? Poly(p.allocator(), 1.0) : p; }
Poly operator|(bool b, const Poly& p) { return p | b; }

// With b as 1, p + b - 2pb shrinks to 1 - p.
Poly operator^(const Poly& p, bool b) {
  if (!b) return p;
  Poly result = -p;
  result += 1.0;
  return result;
}
Poly operator^(bool b, const Poly& p) { return p ^ b; }

Poly operator&(bool b, const Poly& p) { return p & b; }

Poly& operator|=(Poly& self, bool b) {
  if (b) self = Poly(self.allocator(), 1.0);
  return self;
}

Poly& operator^=(Poly& self, bool b) {
  if (b) {
    Poly t = -self;
    t += 1.0;
    self = std::move(t);
  }
  return self;
}

Poly& operator&=(Poly& self, bool b) {
  if (!b) self.clear();
  return self;
}

namespace {

template <typename F>
PolyArray FillFromMask(const bool* mask, const ArrayShape& shape, const std::vector<int64_t>& strides, F&& f) {
  PolyArray result = MakePolyArray(shape);
  const std::size_t dims = shape.size();
  std::vector<uint64_t> index(dims, 0);
  // The offset follows the mask's own strides while the result is walked in row-major order: shape
  // (2, 3) with strides (4, 1) reads the mask at 0, 1, 2, 4, 5, 6.
  std::ptrdiff_t offset = 0;
  ForEachRowMajor(result, [&](Poly& element) {
    element = f(mask[offset]);
    StepRowMajor(index, shape, strides, offset);
  });
  return result;
}

}  // namespace

PolyArray ApplyMask(const Poly& p, MaskOperation operation, const bool* mask, const ArrayShape& shape,
                    const std::vector<int64_t>& strides) {
  switch (operation) {
    case MaskOperation::And: return FillFromMask(mask, shape, strides, [&](bool b) { return p & b; });
    case MaskOperation::RAnd: return FillFromMask(mask, shape, strides, [&](bool b) { return b & p; });
    case MaskOperation::Or: return FillFromMask(mask, shape, strides, [&](bool b) { return p | b; });
    case MaskOperation::ROr: return FillFromMask(mask, shape, strides, [&](bool b) { return b | p; });
    case MaskOperation::Xor: return FillFromMask(mask, shape, strides, [&](bool b) { return p ^ b; });
    case MaskOperation::RXor: return FillFromMask(mask, shape, strides, [&](bool b) { return b ^ p; });
  }
  // Reached only by a value that names no enumerator; the result is then all zero polynomials.
  return MakePolyArray(shape);
}

}  // namespace libzor
