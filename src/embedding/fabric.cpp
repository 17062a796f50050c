#include "embedding/fabric.hpp"

#include <limits>
#include <utility>

namespace libzor {
namespace {

uint64_t Saturated(unsigned __int128 value) {
  return value > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                      : static_cast<uint64_t>(value);
}

uint64_t Distance(uint64_t a, uint64_t b) { return a < b ? b - a : a - b; }

}  // namespace

std::vector<uint32_t> FullShape(GraphType type, std::vector<uint32_t> shape) {
  // The tile size of every production machine.
  constexpr uint32_t kTile = 4;
  if (type == GraphType::Chimera && (shape.size() == 1 || shape.size() == 2)) {
    if (shape.size() == 1) shape.push_back(shape[0]);
    shape.push_back(kTile);
  } else if (type == GraphType::Zephyr && shape.size() == 1) {
    shape.push_back(kTile);
  }
  return shape;
}

std::optional<Fabric> Fabric::Of(GraphType type, const std::vector<uint32_t>& shape) {
  using Wide = unsigned __int128;
  const std::vector<uint32_t> s = FullShape(type, shape);
  switch (type) {
    case GraphType::Chimera:
      if (s.size() < 3) return std::nullopt;
      return Fabric(type, s, Saturated(Wide{s[0]} * s[1] * 2 * s[2]));
    case GraphType::Pegasus:
      if (s.size() < 1) return std::nullopt;
      return Fabric(type, s, s[0] == 0 ? 0 : Saturated(Wide{24} * s[0] * (s[0] - 1)));
    case GraphType::Zephyr:
      if (s.size() < 2) return std::nullopt;
      return Fabric(type, s, Saturated(Wide{4} * s[1] * s[0] * (Wide{2} * s[0] + 1)));
    case GraphType::Kings:
      if (s.size() < 2) return std::nullopt;
      return Fabric(type, s, uint64_t{s[0]} * s[1]);
    default: return std::nullopt;
  }
}

bool Fabric::HasQubit(uint32_t q) const {
  if (q >= size_) return false;
  if (type_ != GraphType::Pegasus) return true;
  // Pegasus: the first two qubits of the first column and the last two of the last lie
  // off the fabric.
  const Pegasus c = PegasusAt(q);
  return !((c.w == 0 && c.k < 2) || (c.w == m_ - 1 && c.k >= 10));
}

bool Fabric::HasCoupler(uint32_t a, uint32_t b) const {
  if (a == b || !HasQubit(a) || !HasQubit(b)) return false;
  switch (type_) {
    case GraphType::Chimera: return ChimeraCoupler(a, b);
    case GraphType::Pegasus: return PegasusCoupler(a, b);
    case GraphType::Zephyr: return ZephyrCoupler(a, b);
    default: return KingsCoupler(a, b);
  }
}

Fabric::Chimera Fabric::ChimeraAt(uint64_t q) const {
  const uint64_t k = q % t_, cell = q / t_ / 2;
  return {cell / n_, cell % n_, q / t_ % 2, k};
}

bool Fabric::ChimeraCoupler(uint32_t a, uint32_t b) const {
  const Chimera x = ChimeraAt(a), y = ChimeraAt(b);
  if (x.i == y.i && x.j == y.j) return x.u != y.u;  // inside a cell: every pair across its sides
  if (x.u != y.u || x.k != y.k) return false;
  // Between cells: side 0 to the cell above or below, side 1 to the cell left or right.
  return x.u == 0 ? x.j == y.j && Distance(x.i, y.i) == 1 : x.i == y.i && Distance(x.j, y.j) == 1;
}

// Qubit (0, w, k, z) of Pegasus is the vertical segment at x = 12w + k over y in
// 12z + its offset .. + 11; (1, w, k, z) the horizontal one.
Fabric::Pegasus Fabric::PegasusAt(uint64_t q) const {
  const uint64_t z = q % (m_ - 1), rest = q / (m_ - 1);
  return {rest / 12 / m_, rest / 12 % m_, rest % 12, z};
}

bool Fabric::PegasusCoupler(uint32_t a, uint32_t b) const {
  static constexpr uint64_t kVertical[12] = {2, 2, 2, 2, 10, 10, 10, 10, 6, 6, 6, 6};
  static constexpr uint64_t kHorizontal[12] = {6, 6, 6, 6, 2, 2, 2, 2, 10, 10, 10, 10};
  Pegasus x = PegasusAt(a), y = PegasusAt(b);
  if (x.u == y.u) {
    if (x.w != y.w) return false;
    if (x.k == y.k) return Distance(x.z, y.z) == 1;  // along the line
    return x.z == y.z && x.k / 2 == y.k / 2;         // the pair 2i, 2i + 1 side by side
  }
  if (x.u == 1) std::swap(x, y);
  // Crossing segments.
  const uint64_t column = 12 * x.w + x.k, row = 12 * y.w + y.k;
  const uint64_t left = 12 * y.z + kHorizontal[y.k], top = 12 * x.z + kVertical[x.k];
  return left <= column && column <= left + 11 && top <= row && row <= top + 11;
}

Fabric::Zephyr Fabric::ZephyrAt(uint64_t q) const {
  const uint64_t t = n_;  // the shape is [m, t]
  const uint64_t z = q % m_, rest = q / m_;
  const uint64_t j = rest % 2, k = rest / 2 % t, line = rest / 2 / t;
  return {line / (2 * m_ + 1), line % (2 * m_ + 1), k, j, z};
}

bool Fabric::ZephyrCoupler(uint32_t a, uint32_t b) const {
  Zephyr x = ZephyrAt(a), y = ZephyrAt(b);
  if (x.u == y.u) {
    if (x.w != y.w || x.k != y.k) return false;
    if (x.j == y.j) return Distance(x.z, y.z) == 1;
    if (x.j == 1) std::swap(x, y);
    return y.z == x.z || y.z + 1 == x.z;
  }
  if (x.u == 1) std::swap(x, y);
  const auto near = [](uint64_t line, uint64_t j, uint64_t z) { return line == 2 * z + j || line == 2 * z + j + 1; };
  return near(y.w, x.j, x.z) && near(x.w, y.j, y.z);
}

// Kings [rows, columns]: id = row * columns + column, each touching its up to eight neighbours.
bool Fabric::KingsCoupler(uint32_t a, uint32_t b) const {
  return Distance(a / n_, b / n_) <= 1 && Distance(a % n_, b % n_) <= 1;
}

}  // namespace libzor
