// Estimate of the interval of values a polynomial takes over its variables' domains.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "constraint/constraint.hpp"
#include "core/poly.hpp"

namespace libzor {

/// Beam width of the Binary search used by EstimatePolyRange.
inline constexpr std::size_t kRangeBeamWidth = 10;

/// (min, max) of the polynomial: a beam search for pure Binary, a closed form for pure Ising, per-term
/// intervals otherwise; unknown (with a warning for degree 3 and more) when no estimate can be made.
LhsRange EstimatePolyRange(const Poly& poly);

/// The domain of every variable of one allocator, read once, for estimating the ranges of many
/// polynomials over variables whose types and bounds do not change meanwhile (new variables may be added).
class RangeDomains {
 public:
  struct Entry {
    double lo;
    double hi;
    uint32_t type_bit;
  };

 private:
  friend LhsRange EstimatePolyRange(const Poly& poly, RangeDomains& domains);
  const VariableAllocator* allocator_ = nullptr;
  std::vector<Entry> entries_;
};

/// EstimatePolyRange, the domains taken from the table (filled as needed).
LhsRange EstimatePolyRange(const Poly& poly, RangeDomains& domains);

/// Beam search for the minimum over Binary assignments; may be NaN.
double EstimateBinaryPolyMin(const Poly& poly, std::size_t width);
/// Beam search for the maximum over Binary assignments; may be NaN.
double EstimateBinaryPolyMax(const Poly& poly, std::size_t width);

}  // namespace libzor
