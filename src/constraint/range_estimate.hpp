// Estimate of the interval of values a polynomial takes over its variables' domains.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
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
/// polynomials over variables whose types and bounds do not change meanwhile.
class RangeDomains {
 public:
  /// Reads the variables of the allocator not read yet (all of them when it is another allocator);
  /// variables are only ever appended.
  void Update(const VariableAllocator& allocator);

 private:
  friend LhsRange EstimatePolyRange(const Poly& poly, const RangeDomains& domains);
  const VariableAllocator* allocator_ = nullptr;
  // A byte per variable for its type, which stays in the cache where a table of bounds for every id
  // would miss it at every id; the bounds are held (by id, up to the last) and read for the other
  // types alone.
  std::vector<uint8_t> type_bits_;
  std::vector<std::pair<double, double>> bounds_;
};

/// EstimatePolyRange with the domains taken from the table, when it has been updated since the
/// polynomial's variables were made (else as EstimatePolyRange); reads the table only, so several
/// threads may use one table at once.
LhsRange EstimatePolyRange(const Poly& poly, const RangeDomains& domains);

/// Beam search for the minimum over Binary assignments; may be NaN.
double EstimateBinaryPolyMin(const Poly& poly, std::size_t width);
/// Beam search for the maximum over Binary assignments; may be NaN.
double EstimateBinaryPolyMax(const Poly& poly, std::size_t width);

}  // namespace libzor
