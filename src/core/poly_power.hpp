// Integer powers of polynomials: square-and-multiply, with the size of the
// result and the work bounded before anything large is computed.
#pragma once

#include <cstdint>

#include "core/poly.hpp"

namespace libzor {

/// Most variable factors (a power counted with its multiplicity) one term of a power may hold;
/// each takes 4 bytes of the term's key, and a product merges keys id by id.
inline constexpr uint64_t kMaxPowerDegree = uint64_t{1} << 24;
/// Most memory that the results of one power call may take, by an upper estimate of their terms.
inline constexpr double kMaxPowerBytes = 4294967296.0;
/// Most work one power may take, reckoned from its products' sizes (roughly nanoseconds: 10 s).
inline constexpr double kMaxPowerWork = 1e10;

struct PowerBaseShape;

/// Upper bounds of the results of raising polynomials to one exponent (a power, or the elements of an
/// array power), checked as each base is added.
class PowerBudget {
 public:
  explicit PowerBudget(uint64_t exponent) : exponent_(exponent) {}
  /// Adds the bounds of p ** exponent; std::overflow_error when one term would hold more than
  /// kMaxPowerDegree factors or the results together would take more than kMaxPowerBytes.
  void Add(const Poly& p);

 private:
  friend Poly PolyPow(const Poly& p, uint64_t n);
  void Add(const Poly& p, const PowerBaseShape& shape);

  uint64_t exponent_;
  std::size_t bases_ = 0;
  double bytes_ = 0;
};

/// p to the power n (n = 0: the constant 1 without allocator; otherwise on p's allocator, with the
/// product rule of the variable kinds) by square-and-multiply; p^k is doubled by k products with p
/// instead of a square when it has more than k times p's terms (Binary and Ising powers that stop
/// growing). n = 2 and 3 are p * p and p * p * p as written. std::overflow_error, before any large
/// product, when the result or the work would pass the limits above; AllocationError when memory
/// runs out all the same.
Poly PolyPow(const Poly& p, uint64_t n);

}  // namespace libzor
