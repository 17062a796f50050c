// Solve-driver internals: the two decoders side by side, the decoding of many
// solutions as the driver runs it, and the pool hand-over from a worker.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "model/intermediate_mapping.hpp"
#include "model/model.hpp"
#include "module/runtime.hpp"
#include "result/conversions.hpp"
#include "solve/decode.hpp"
#include "module/parallel_for.hpp"
#include "testing_parts.hpp"

namespace nb = nanobind;
using namespace libzor;

namespace {

using Decoded = std::tuple<std::vector<double>, double, bool>;

Decoded Unpack(const Solution& solution) {
  return {solution.values.values(), solution.objective, solution.feasible};
}

}  // namespace

void BindTestingSolve(nb::module_& m) {
  // Every value list decoded by the prepared decoder or by the one-solution routine.
  m.def("decode_lists", [](const Model& input, const IntermediateMapping& mapping,
                           const std::vector<std::vector<double>>& lists, uint32_t num_variables, bool prepared) {
    std::vector<Values> values;
    for (const auto& list : lists) values.emplace_back(nullptr, list);
    std::vector<Solution> solutions(values.size());
    if (prepared) {
      // In runs of lanes, as the driver decodes.
      SolutionDecoder(mapping, input, num_variables).DecodeRange(values, 0, values.size(), nullptr, solutions);
    } else {
      for (std::size_t i = 0; i < values.size(); ++i) {
        solutions[i] = DecodeSolution(values[i], Milliseconds(0.0), mapping, input, num_variables);
      }
    }
    std::vector<Decoded> decoded;
    for (const Solution& solution : solutions) decoded.push_back(Unpack(solution));
    return decoded;
  });

  // The driver's decoding of one solve whose value lists are the rows of `rows`: seconds
  // spent (value lists built beforehand), objectives and feasibilities.
  m.def("decode_rows", [](const Model& input, const IntermediateMapping& mapping,
                          nb::ndarray<const double, nb::ndim<2>, nb::c_contig> rows, uint32_t num_variables) {
    ModelConversion conversion;
    conversion.mapping = std::make_shared<const IntermediateMapping>(mapping);
    auto values = std::make_shared<std::vector<Values>>();
    const std::size_t count = rows.shape(0), width = rows.shape(1);
    values->reserve(count);
    for (std::size_t r = 0; r < count; ++r) {
      values->emplace_back(nullptr, std::vector<double>(rows.data() + r * width, rows.data() + (r + 1) * width));
    }
    conversion.values_list = FlattenableList<Values>({values});
    std::vector<Milliseconds> solve_times{Milliseconds(0.0)};
    const std::vector<std::vector<Milliseconds>> times{std::vector<Milliseconds>(count, Milliseconds(0.0))};
    const auto start = std::chrono::steady_clock::now();
    const PerSolveSolutions solutions = DecodeSolves(conversion, times, input, num_variables, solve_times);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<double> objectives;
    std::vector<bool> feasible;
    for (const Solution& s : *solutions.front()) {
      objectives.push_back(s.objective);
      feasible.push_back(s.feasible);
    }
    return std::make_tuple(seconds, objectives, feasible);
  });

  // As decode_rows from 8-bit rows (as an answer holds them) of the ids from `offset` on (none before,
  // as a client lists them), the value lists built inside the timed stretch; the value lists and
  // solutions are kept in the returned capsule, as a result keeps them, until it is released.
  m.def("decode_rows_kept", [](const Model& input, const IntermediateMapping& mapping,
                               nb::ndarray<const int8_t, nb::ndim<2>, nb::c_contig> rows, std::size_t offset,
                               uint32_t num_variables) {
    struct Kept {
      ModelConversion conversion;
      PerSolveSolutions solutions;
    };
    auto kept = std::make_unique<Kept>();
    const std::size_t count = rows.shape(0), width = rows.shape(1);
    const auto start = std::chrono::steady_clock::now();
    kept->conversion.mapping = std::make_shared<const IntermediateMapping>(mapping);
    auto values = std::make_shared<std::vector<Values>>();
    values->reserve(count);
    // As a client reads an answer: a list over the whole table, NaN where it gives nothing.
    std::vector<double> row(offset + width, std::numeric_limits<double>::quiet_NaN());
    for (std::size_t r = 0; r < count; ++r) {
      std::copy(rows.data() + r * width, rows.data() + (r + 1) * width, row.begin() + offset);
      values->emplace_back(mapping.allocator, row);
    }
    kept->conversion.values_list = FlattenableList<Values>({values});
    std::vector<Milliseconds> solve_times{Milliseconds(0.0)};
    const std::vector<std::vector<Milliseconds>> times{std::vector<Milliseconds>(count, Milliseconds(0.0))};
    kept->solutions = DecodeSolves(kept->conversion, times, input, num_variables, solve_times);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    nb::capsule owner(kept.release(), [](void* p) noexcept { delete static_cast<Kept*>(p); });
    return std::make_pair(seconds, owner);
  });

  // ParallelFor over `count` items with `helpers` helpers, called here or from a worker of
  // a pool of `pool_threads`; the number of distinct threads that ran items and whether
  // the caller's thread ran all of them.
  m.def("parallel_for_threads", [](std::size_t count, std::size_t helpers, bool on_worker, uint32_t pool_threads) {
    nb::gil_scoped_release release;
    if (GlobalThreadPool.get_thread_count() != pool_threads) GlobalThreadPool.reset(pool_threads);
    auto run = [count, helpers] {
      std::mutex mutex;
      std::set<std::thread::id> ids;
      ParallelFor(count, 1, helpers, [&](std::size_t begin, std::size_t end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * (end - begin)));
        std::lock_guard lock(mutex);
        ids.insert(std::this_thread::get_id());
      });
      const bool caller_only = ids.size() == 1 && *ids.begin() == std::this_thread::get_id();
      return std::make_pair(ids.size(), caller_only);
    };
    if (!on_worker) return run();
    return GlobalThreadPool.submit_task(run).get();
  });
  // A ParallelRun over `count` items of 1 ms each (item `fail_at` throwing), started here or on a worker of
  // a pool of `pool_threads`, while the caller sleeps `caller_ms`; then joined (or only dropped). The items
  // done before the join, how many times each ran (after it), and the error the join raised.
  m.def("parallel_run", [](std::size_t count, std::size_t helpers, int caller_ms, int64_t fail_at, bool join,
                           bool on_worker, uint32_t pool_threads) {
    nb::gil_scoped_release release;
    if (GlobalThreadPool.get_thread_count() != pool_threads) GlobalThreadPool.reset(pool_threads);
    auto run = [=] {
      std::vector<std::atomic<int>> runs(count);
      std::size_t before = 0;
      std::string error;
      {
        ParallelRun work(count, 1, helpers, [&](std::size_t begin, std::size_t end) {
          for (std::size_t i = begin; i < end; ++i) {
            if (static_cast<int64_t>(i) == fail_at) throw std::runtime_error("item " + std::to_string(i));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            runs[i].fetch_add(1);
          }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(caller_ms));
        for (const auto& r : runs) before += r.load();
        ParallelRun moved = std::move(work);  // a run may move while its helpers work
        if (join) {
          try {
            moved.Join();
            moved.Join();  // only the first does anything
          } catch (const std::exception& e) {
            error = e.what();
          }
        }
      }
      std::vector<int> times;
      for (const auto& r : runs) times.push_back(r.load());
      return std::make_tuple(before, times, error);
    };
    if (!on_worker) return run();
    return GlobalThreadPool.submit_task(run).get();
  });
  m.def("parallel_helpers_on_worker", [](std::size_t count, std::size_t cost) {
    nb::gil_scoped_release release;
    const std::size_t here = ParallelHelpers(count, cost);
    const std::size_t there = GlobalThreadPool.submit_task([=] { return ParallelHelpers(count, cost); }).get();
    return std::make_pair(here, there);
  });
}
