/*
 * Cuts one solve out of a call's times and adds up durations.
 */
#include "result/timing.hpp"

namespace libzor {

Timing Timing::At(std::size_t i) const {
  Timing cut;
  // The slice counts as a call of its own, so its total is that solve's total.
  cut.total_time = per_solve_total_times[i];
  cut.response_times = {response_times[i]};
  cut.execution_times = {execution_times[i]};
  cut.per_solve_total_times = {per_solve_total_times[i]};
  return cut;
}

Milliseconds SumDurations(const std::vector<Milliseconds>& durations) {
  Milliseconds sum{0.0};
  for (const auto& d : durations) sum += d;
  return sum;
}

}  // namespace libzor
