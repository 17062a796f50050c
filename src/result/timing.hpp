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

/// Entries added in list order; zero for an empty list.
Milliseconds SumDurations(const std::vector<Milliseconds>& durations);

}  // namespace libzor
