// Results built without a solver: solutions, value lists, client records, times
// and an embedding record, as the solve driver and the embedding clients fill them.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <chrono>
#include <future>
#include <thread>

#include "bindings/solve/result_variant_caster.hpp"
#include "model/intermediate_mapping.hpp"
#include "model/model.hpp"
#include "result/result.hpp"
#include "testing_parts.hpp"

namespace nb = nanobind;
using namespace libzor;

namespace {

/// (values by variable id, objective, feasible, time in ms) of one solution.
using SolutionSpec = std::tuple<std::vector<double>, double, bool, double>;
/// (total, response times, execution times, per-solve total times), all in ms.
using TimingSpec = std::tuple<double, std::vector<double>, std::vector<double>, std::vector<double>>;

// The vector's range constructor builds each Milliseconds directly from a double, so even an
// explicit constructor is enough; an empty list gives an empty vector.
std::vector<Milliseconds> Durations(const std::vector<double>& ms) {
  return std::vector<Milliseconds>(ms.begin(), ms.end());
}

/// A small Kings-like hardware graph of four qubits.
PhysicalGraphView TestGraph() {
  // The edges form the ring 0-1-3-2-0. The adjacency below lists the same edges once more by qubit
  // (row 0 holds 1 and 2, row 3 holds 1 and 2), so a change to one needs the same change to the
  // other.
  auto graph = std::make_shared<PhysicalGraph>();
  graph->graph_type = 1;
  graph->shape = {2, 2};
  graph->nodes = {0, 1, 2, 3};
  graph->edges = {{0, 1}, {0, 2}, {1, 3}, {2, 3}};
  graph->adjacency = QubitAdjacency({{1, 2}, {0, 3}, {0, 3}, {1, 2}});
  return PhysicalGraphView{std::move(graph)};
}

/// Element (s, i) of every per-solve list is tagged with s and i, so a test can tell
/// which solution a value list entry belongs to.
ResultVariant MakeResult(const std::vector<std::vector<SolutionSpec>>& per_solve, bool filter, bool sort,
                         const Poly* allocator_from, const Model* intermediate_model,
                         const IntermediateMapping* mapping, bool graph, std::optional<TimingSpec> timing_spec,
                         std::vector<std::size_t> missing_client_results, std::optional<std::size_t> num_client_results) {
  // Without a polynomial the solutions' value lists carry a null allocator.
  const Poly::AllocatorPtr allocator = allocator_from ? allocator_from->allocator() : nullptr;
  const std::size_t n = per_solve.size();

  PerSolveSolutions solutions;
  FlattenableList<Values>::Container intermediate_values;
  FlattenableList<Values>::Container physical_values;
  FlattenableList<double>::Container fractions;
  ModelConversion conversion;
  // The pointer arguments are only borrowed for the call, so the result gets its own shared copies
  // of the model and the mapping.
  if (intermediate_model) conversion.model = std::make_shared<const Model>(*intermediate_model);
  if (mapping) conversion.mapping = std::make_shared<const IntermediateMapping>(*mapping);
  const Poly::AllocatorPtr intermediate_allocator = intermediate_model ? intermediate_model->FindAllocator() : nullptr;
  auto physical_allocator = std::make_shared<VariableAllocator>();
  // Four variables, one for each qubit of TestGraph, and the length of every physical value list
  // built below.
  physical_allocator->AddArray(VariableType::Binary, "p", {4});

  for (std::size_t s = 0; s < n; ++s) {
    // The four lists grow in step, so index i means the same solution in each. A solve without
    // solutions still adds empty lists, which keeps index s aligned across the containers.
    auto solve = std::make_shared<std::vector<Solution>>();
    auto inter = std::make_shared<std::vector<Values>>();
    auto phys = std::make_shared<std::vector<Values>>();
    auto frac = std::make_shared<std::vector<double>>();
    for (std::size_t i = 0; i < per_solve[s].size(); ++i) {
      const auto& [values, objective, feasible, time] = per_solve[s][i];
      solve->push_back(Solution{Values(allocator, values), objective, feasible, Milliseconds(time)});
      // For s = 1 and i = 2 the intermediate values are {1, 2}, the physical ones {1, 2, 0, 1} and
      // the fraction 1.2. Fractions tell solutions apart only while i stays below 10: s = 0, i =
      // 10 gives 1.0, as does s = 1, i = 0.
      const double tag[] = {static_cast<double>(s), static_cast<double>(i)};
      inter->emplace_back(intermediate_allocator, std::vector<double>(tag, tag + 2));
      phys->emplace_back(physical_allocator, std::vector<double>{tag[0], tag[1], 0.0, 1.0});
      frac->push_back(static_cast<double>(s) + static_cast<double>(i) / 10.0);
    }
    solutions.push_back(std::move(solve));
    intermediate_values.push_back(std::move(inter));
    physical_values.push_back(std::move(phys));
    fractions.push_back(std::move(frac));
  }
  conversion.values_list = FlattenableList<Values>(std::move(intermediate_values));
  conversion.num_variables = intermediate_model ? CountModelVariables(*intermediate_model) : 0;

  std::optional<GraphConversion> graph_conversion;
  // The physical values and fractions are built either way, but reach the result only through this
  // conversion; without a graph they are dropped.
  if (graph) {
    // Ids 0 to 2 exist because the allocator above is fresh. The product couples qubits 0 and 1,
    // which share an edge and form the first chain; qubit 2 is a chain alone and qubit 3 is in
    // none.
    Poly poly = PolyFromMonomial(physical_allocator, MakeMonomial({0, 1}));
    poly += PolyFromMonomial(physical_allocator, MakeMonomial({2}));
    graph_conversion.emplace(GraphConversion::Edges{{0, 1}, {1, 1}}, TestGraph(), GraphConversion::Chains{{0, 1}, {2}},
                             std::move(poly), std::move(physical_values), std::move(fractions));
  }

  Result<TarnwellClient>::ClientResults records;
  // The record count may differ from the number of solves. With two solves and a count of 3, the
  // last record gets a message but no energies, since the check on n keeps per_solve from being
  // read past its end.
  for (std::size_t s = 0; s < num_client_results.value_or(n); ++s) {
    if (std::find(missing_client_results.begin(), missing_client_results.end(), s) != missing_client_results.end()) {
      // A null entry holds the place of a missing record, so later records keep the index of their
      // solve.
      records.push_back(nullptr);
      continue;
    }
    auto record = std::make_shared<TarnwellClientResult>();
    record->message = fmt::format("solve {}", s);
    if (s < n) {
      for (const auto& solution : per_solve[s]) record->energies.push_back(std::get<1>(solution));
    }
    records.push_back(std::move(record));
  }

  Timing timing;
  // Given times are taken as they are, whatever the number of solves.
  if (timing_spec) {
    const auto& [total, responses, executions, per_solve_totals] = *timing_spec;
    timing = Timing{Milliseconds(total), Durations(responses), Durations(executions), Durations(per_solve_totals)};
  } else {
    // By default solves 0 and 1 get response times of 1 and 2 ms, execution times of 0.25 and 0.5
    // ms and totals of 10 and 11 ms; the overall 100 ms does not depend on n.
    timing.total_time = Milliseconds(100.0);
    for (std::size_t s = 0; s < n; ++s) {
      timing.response_times.emplace_back(1.0 + static_cast<double>(s));
      timing.execution_times.emplace_back(0.25 * static_cast<double>(s + 1));
      timing.per_solve_total_times.emplace_back(10.0 + static_cast<double>(s));
    }
  }
  // Everything is handed over in input order; filter and sort are only passed on here.
  return Result<TarnwellClient>(std::move(solutions), std::move(conversion), std::move(graph_conversion),
                                std::move(records), std::move(timing), filter, sort);
}

}  // namespace

void BindTestingResults(nb::module_& m) {
  // The none() marks let Python pass None, which arrives as a null pointer or an empty optional.
  m.def("make_result", &MakeResult, nb::arg("per_solve"), nb::arg("filter") = true, nb::arg("sort") = false,
        nb::arg("allocator_from").none() = nb::none(), nb::arg("intermediate_model").none() = nb::none(),
        nb::arg("mapping").none() = nb::none(), nb::arg("graph") = false, nb::arg("timing").none() = nb::none(),
        nb::arg("missing_client_results") = std::vector<std::size_t>{},
        nb::arg("num_client_results").none() = nb::none());
  // A Values over the allocator of a polynomial (or none).
  m.def(
      "make_values",
      [](const Poly* allocator_from, std::vector<double> values) {
        return Values(allocator_from ? allocator_from->allocator() : nullptr, std::move(values));
      },
      nb::arg("allocator_from").none(), nb::arg("values"));
  // Copies a result and destroys the copy on another thread while this one holds the
  // interpreter lock, as a pool worker may: true when that finished without waiting for it.
  m.def("drop_copy_on_thread", [](const ResultVariant& result) {
    // The copy is made here and then owned by the worker's closure alone, so its destruction
    // happens on that thread.
    auto copy = std::make_unique<ResultVariant>(result);
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread worker([copy = std::move(copy), done = std::move(done)]() mutable {
      // Destroying before signalling makes a ready future mean that the destructor has finished.
      copy.reset();
      done.set_value();
    });
    // This wait keeps the interpreter lock, so a destructor that needed it would block until the
    // time limit and give false.
    const bool in_time = finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (in_time) {
      worker.join();
    } else {
      // Joining here could deadlock, as the worker may be waiting for the lock this thread holds,
      // and destroying a joinable thread would terminate the process. The closure owns the copy
      // and the promise, so the detached worker uses nothing on this stack.
      worker.detach();
    }
    return in_time;
  });
}
