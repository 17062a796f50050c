// The loop that every client solve function shares: `num_solves` solves one
// after another with the failure policy, then the reading of every answer into
// value lists over the intermediate variables. A client supplies its part
// through a Steps type with these members (static, or of a Steps object that
// carries what the client prepared for the whole call):
//   Record Solve(const Model&, const Client&)            one real solve
//   void DryRun(const Model&, const Client&)             build (and dump) one request
//   double ResponseTime(const Record&), ExecutionTime(const Record&)   milliseconds
//   std::vector<double> RecordTimes(const Record&)       every other time the record carries
//                                                        (queue, wait, progress...), milliseconds
//   std::vector<std::vector<double>> ValueLists(const Record&, uint32_t n)
//   std::vector<double> SolutionTimes(const Record&)     one per value list
// Every time must be one a timedelta can show, and every value a list gives a variable one
// of its domain, else the answer is bad. A client whose answers are real-valued and judged by
// a tolerance of its own says `static constexpr bool kRealValued = true;`, and its lists are
// taken as they are. Steps that read labels or positions (where a NaN, a label twice or a
// missing one is the answer's own fault) take the domains: ValueLists(const Record&, uint32_t n,
// const VariableDomains&). The loop checks the lists of either form, unless the steps say
// `static constexpr bool kChecksValues = true;`: they check every value as they read it (a
// given NaN is a value there, which a spread list no longer shows). Either way an Integer's
// value within 1e-9 of an integer becomes that integer in the lists.
// A client whose solves share state (an embedding, the physical values it keeps per
// kept solve) hands SolveLoopWith/DryRunLoopWith a Steps object; its members may then be
// non-static, and two more are optional:
//   bool IsTrivial(const Model&)                         in place of IsTrivialModel
//   std::vector<std::vector<double>> TrivialLists(uint32_t n)   the lists of a trivial solve
// ValueLists and TrivialLists run once per kept solve, in order, and a ValueLists that
// throws leaves no trace of its solve. A client that keeps state from ValueLists checks
// every value itself before it keeps anything (kChecksValues), so that no check after
// ValueLists can drop a solve with a trace.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "module/channels.hpp"
#include "module/errors.hpp"
#include "solve/answer_checks.hpp"
#include "solve/client_solve.hpp"

namespace libzor {
namespace solve_loop_detail {

using Clock = std::chrono::steady_clock;

inline Milliseconds Since(Clock::time_point start) { return Milliseconds(Clock::now() - start); }

// Reservations are a hint; a huge count must not allocate before anything ran.
inline std::size_t ReserveHint(uint64_t count) { return static_cast<std::size_t>(std::min<uint64_t>(count, 4096)); }

}  // namespace solve_loop_detail

/// The real loop. With `rethrow` false a solve failing with std::runtime_error (in the
/// exchange or in reading its answer) is logged and dropped; KeyboardInterrupt always
/// leaves; other exceptions are not caught.
template <typename Client, typename Steps>
ClientSolveOutput<Client> SolveLoopWith(Model&& model, IntermediateMapping&& mapping, const Client& client,
                                        uint64_t num_solves, bool rethrow, Steps& steps) {
  using namespace solve_loop_detail;
  using Record = typename ClientSolve<Client>::Record;
  const auto t0 = Clock::now();
  bool trivial;
  if constexpr (requires { steps.IsTrivial(model); }) {
    trivial = steps.IsTrivial(model);
  } else {
    trivial = IsTrivialModel(model);
  }

  ClientSolveOutput<Client> out;
  Timing& timing = out.timing;
  const std::size_t hint = ReserveHint(num_solves);
  timing.response_times.reserve(hint);
  timing.execution_times.reserve(hint);
  out.client_results.reserve(hint);
  out.solve_times.reserve(hint);
  std::vector<uint64_t> indices;  // solve index of each recorded solve, for the logs of the reading step
  indices.reserve(hint);

  Milliseconds execution_sum{0.0};
  const auto t1 = Clock::now();
  for (uint64_t i = 0; i < num_solves; ++i) {
    const auto ti = Clock::now();
    if (trivial) {
      LoggingOutput::Log(LogLevel::Warning, std::string(kTrivialModelMessage));
      out.client_results.push_back(nullptr);
      timing.response_times.emplace_back(0.0);
      timing.execution_times.emplace_back(0.0);
    } else {
      try {
        Record record = steps.Solve(model, client);
        const double response_time = steps.ResponseTime(record);
        const double execution_time = steps.ExecutionTime(record);
        // An answer whose time cannot be shown (alone or in the call's sum) is a bad answer.
        CheckAnswerTime(response_time);
        CheckAnswerTime(execution_time);
        CheckAnswerTime(execution_time + execution_sum.count());
        // The record is kept whole in the Result: none of its times may be one it cannot show.
        for (const double t : steps.RecordTimes(record)) CheckAnswerTime(t);
        execution_sum += Milliseconds(execution_time);
        timing.response_times.emplace_back(response_time);
        timing.execution_times.emplace_back(execution_time);
        out.client_results.push_back(std::make_shared<const Record>(std::move(record)));
      } catch (const KeyboardInterrupt&) {
        throw;
      } catch (const std::runtime_error& error) {
        if (rethrow) throw;
        LogSolveRuntimeError(i, error.what());
        continue;
      }
    }
    indices.push_back(i);
    out.solve_times.push_back(Since(ti));
  }
  out.solve_loop_time = Since(t1);

  const std::shared_ptr<VariableAllocator> allocator = model.FindAllocator();
  const uint32_t n = allocator ? allocator->size() : 0;
  constexpr bool real_valued = requires { requires Steps::kRealValued; };
  const VariableDomains domains(real_valued ? nullptr : allocator);
  constexpr bool checks_values = requires { requires Steps::kChecksValues; };

  // Reading the answers. A bad answer of one solve is handled like a failed solve, so
  // that it does not lose the others; every list keeps one entry per kept solve.
  const auto t2 = Clock::now();
  FlattenableList<Values>::Container values;
  values.reserve(out.client_results.size());
  std::size_t kept = 0;
  for (std::size_t k = 0; k < out.client_results.size(); ++k) {
    const auto tk = Clock::now();
    std::vector<std::vector<double>> lists;
    std::vector<double> times;
    if (const auto& record = out.client_results[k]) {
      try {
        if constexpr (requires { steps.ValueLists(*record, n, domains); }) {
          lists = steps.ValueLists(*record, n, domains);
        } else {
          lists = steps.ValueLists(*record, n);
        }
        // An Integer's value within rounding noise of an integer is that integer.
        for (auto& list : lists) {
          if constexpr (checks_values) {
            domains.SnapIntegers(list);
          } else {
            domains.SnapAndCheck(list);
          }
        }
        times = steps.SolutionTimes(*record);
        if (times.size() != lists.size()) times.resize(lists.size(), 0.0);
        for (const double t : times) CheckAnswerTime(t);
      } catch (const KeyboardInterrupt&) {
        throw;
      } catch (const std::runtime_error& error) {
        if (rethrow) throw;
        LogSolveRuntimeError(indices[k], error.what());
        continue;
      }
    } else {
      if constexpr (requires { steps.TrivialLists(n); }) {
        lists = steps.TrivialLists(n);
      } else {
        lists.emplace_back(n, std::numeric_limits<double>::quiet_NaN());
      }
      times.assign(lists.size(), 0.0);
    }
    auto solve_values = std::make_shared<std::vector<Values>>();
    solve_values->reserve(lists.size());
    for (auto& list : lists) solve_values->emplace_back(allocator, std::move(list));
    values.push_back(std::move(solve_values));
    std::vector<Milliseconds> solution_times;
    solution_times.reserve(times.size());
    for (const double t : times) solution_times.emplace_back(t);
    out.solution_times.push_back(std::move(solution_times));
    // Compact the per-solve lists over the dropped entries.
    out.client_results[kept] = std::move(out.client_results[k]);
    timing.response_times[kept] = timing.response_times[k];
    timing.execution_times[kept] = timing.execution_times[k];
    out.solve_times[kept] = out.solve_times[k] + Since(tk);
    ++kept;
  }
  out.client_results.resize(kept);
  timing.response_times.resize(kept);
  timing.execution_times.resize(kept);
  out.solve_times.resize(kept);
  out.solve_loop_time += Since(t2);

  out.model_conversion = MakeModelConversion(std::move(model), std::move(mapping), std::move(values));
  out.elapsed_time = Since(t0);
  return out;
}

/// The loop with stateless steps.
template <typename Client, typename Steps>
ClientSolveOutput<Client> SolveLoop(Model&& model, IntermediateMapping&& mapping, const Client& client,
                                    uint64_t num_solves, bool rethrow) {
  Steps steps;
  return SolveLoopWith<Client>(std::move(model), std::move(mapping), client, num_solves, rethrow, steps);
}

/// The dry run: every solve builds its request (nothing is caught); the output has
/// `num_solves` entries that all share one empty list of values.
template <typename Client, typename Steps>
ClientSolveOutput<Client> DryRunLoopWith(Model&& model, IntermediateMapping&& mapping, const Client& client,
                                         uint64_t num_solves, Steps& steps) {
  using namespace solve_loop_detail;
  const auto t0 = Clock::now();
  bool trivial;
  if constexpr (requires { steps.IsTrivial(model); }) {
    trivial = steps.IsTrivial(model);
  } else {
    trivial = IsTrivialModel(model);
  }
  for (uint64_t i = 0; i < num_solves; ++i) {
    if (trivial) {
      LoggingOutput::Log(LogLevel::Warning, std::string(kTrivialModelMessage));
    } else {
      steps.DryRun(model, client);
    }
  }
  ClientSolveOutput<Client> out;
  const auto count = static_cast<std::size_t>(num_solves);
  out.client_results.assign(count, nullptr);
  out.timing.response_times.assign(count, Milliseconds(0.0));
  out.timing.execution_times.assign(count, Milliseconds(0.0));
  out.solve_times.assign(count, Milliseconds(0.0));
  out.solution_times.assign(count, {});
  const auto none = std::make_shared<std::vector<Values>>();
  FlattenableList<Values>::Container values(count, none);
  out.model_conversion = MakeModelConversion(std::move(model), std::move(mapping), std::move(values));
  out.elapsed_time = Since(t0);
  return out;
}

/// The dry run with stateless steps.
template <typename Client, typename Steps>
ClientSolveOutput<Client> DryRunLoop(Model&& model, IntermediateMapping&& mapping, const Client& client,
                                     uint64_t num_solves) {
  Steps steps;
  return DryRunLoopWith<Client>(std::move(model), std::move(mapping), client, num_solves, steps);
}

}  // namespace libzor
