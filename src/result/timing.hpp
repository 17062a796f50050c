// How long one solve call took, as a whole and solve by solve.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

namespace libzor {

/// A duration in milliseconds held as a double.
using Milliseconds = std::chrono::duration<double, std::milli>;

/// Times of one solve call; the three lists hold one entry per solve.
struct Timing {
  Milliseconds total_time{0.0};                     ///< whole call, conversion to last decoding
  std::vector<Milliseconds> response_times;         ///< request to answer, per solve
  std::vector<Milliseconds> execution_times;        ///< the solver's own time, per solve
  std::vector<Milliseconds> per_solve_total_times;  ///< what total_time would be for that solve alone

  /// The times of solve `i` alone; the caller checks `i` against the number of solves.
  Timing At(std::size_t i) const;
};

/// The largest magnitude of a time that datetime.timedelta can show, in milliseconds
/// (999,999,999 whole days; the last day's fraction is left out for simplicity).
inline constexpr double kMaxShowableMilliseconds = 86400000.0 * 999999999.0;

/// Whether a time read from an answer can be shown as a timedelta: false for NaN,
/// infinities and magnitudes beyond timedelta's range.
inline bool IsShowableMilliseconds(double milliseconds) {
  return milliseconds <= kMaxShowableMilliseconds && milliseconds >= -kMaxShowableMilliseconds;
}

/// Entries added in list order; zero for an empty list.
Milliseconds SumDurations(const std::vector<Milliseconds>& durations);

}  // namespace libzor
