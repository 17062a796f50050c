// Test-only module: drives the runtime internals that have no Python surface
// of their own. It links its own copy of the runtime (pool, channels,
// generator), connected to the same "kestrum" logger.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "bindings/module/docstrings.hpp"

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <xtensor/xexception.hpp>

#include "array/evaluate.hpp"
#include "array/matrix.hpp"
#include "array/poly_array.hpp"
#include "bindings/module/python_runtime.hpp"
#include "constraint/constraint.hpp"
#include "constraint/constraint_list.hpp"
#include "constraint/penalty_fill.hpp"
#include "constraint/range_estimate.hpp"
#include "core/poly.hpp"
#include "core/variable.hpp"
#include "module/channels.hpp"
#include "module/errors.hpp"
#include "module/formatters.hpp"
#include "module/runtime.hpp"
#include "testing_parts.hpp"
#include "transport/python_text.hpp"

namespace nb = nanobind;
using namespace libzor;

namespace {

// A term map of `count` terms with distinct keys, its index deferred; make(k) returns term k.
template <typename Make>
TermMap DistinctTermMap(std::size_t count, Make&& make) {
  TermVector terms;
  for (std::size_t k = 0; k < count; ++k) terms.push_back(make(k));
  return TermMap::FromDistinct(std::move(terms));
}

// (type, name, lower, upper) of one variable; infinite bounds mean none.
using VariableSpec = std::tuple<int, std::string, double, double>;

// A matrix over the variables of `specs`, appended to a fresh allocator after
// `first_id` Binary variables; q is read row-major as the n x n matrix.
Matrix MatrixOver(uint32_t first_id, const std::vector<VariableSpec>& specs, const Shape& shape,
                  const std::vector<double>& q, const std::vector<double>& p, double c) {
  auto allocator = std::make_shared<VariableAllocator>();
  for (uint32_t k = 0; k < first_id; ++k) allocator->AddVariableAutoName(VariableType::Binary);
  for (const auto& [type, name, lower, upper] : specs) allocator->EmplaceVariable(VariableType(type), name, lower, upper);
  Matrix matrix(allocator, first_id, shape);
  if (q.size() != matrix.quadratic.size() || p.size() != matrix.linear.size()) throw std::length_error("sizes");
  std::copy(q.begin(), q.end(), matrix.quadratic.data());
  std::copy(p.begin(), p.end(), matrix.linear.data());
  matrix.constant = c;
  return matrix;
}

// Emits on a pool worker, which holds no interpreter lock, and waits for it.
template <typename Emit>
std::vector<bool> EmitOnWorker(const std::vector<std::string>& messages, Emit emit) {
  return GlobalThreadPool
      .submit_task([messages, emit] {
        std::vector<bool> delivered;
        for (const auto& message : messages) delivered.push_back(emit(message));
        return delivered;
      })
      .get();
}

}  // namespace

NB_MODULE(kestrum_testing, m) {
  nb::module_ logging = nb::module_::import_("logging");
  InstallPythonSinks(logging.attr("getLogger")("kestrum"));
  RegisterExceptionTranslators();
  InstallDocstringRenderer();

  m.def("log", [](int level, std::string message) { return LoggingOutput::Log(LogLevel(level), std::move(message)); });
  m.def("warn", [](int category, std::string message) {
    return WarningOutput::Warn(WarnCategory(category), std::move(message));
  });
  m.def("warn_on_worker", [](int category, const std::vector<std::string>& messages) {
    return EmitOnWorker(messages, [category](const std::string& s) { return WarningOutput::Warn(WarnCategory(category), s); });
  });
  m.def("log_on_worker", [](int level, const std::vector<std::string>& messages) {
    return EmitOnWorker(messages, [level](const std::string& s) { return LoggingOutput::Log(LogLevel(level), s); });
  });
  m.def("flush", &FlushDeferredOutput);
  m.def("backlog_sizes", [] {
    return std::make_pair(LoggingOutput::Channel().BacklogSize(), WarningOutput::Channel().BacklogSize());
  });
  m.def("use_default_sinks", [] {
    LoggingOutput::Channel().SetSink(&LoggingOutput::DefaultSink);
    WarningOutput::Channel().SetSink(&WarningOutput::DefaultSink);
  });
  m.def("use_python_sinks", [logging] { InstallPythonSinks(logging.attr("getLogger")("kestrum")); });

  m.def("thread_count", [] { return GlobalThreadPool.get_thread_count(); });
  // Whether each way a polynomial leaves a gathered array's first element (which borrows its allocator)
  // still borrows it: only the element itself may.
  m.def("borrowing_after_escapes", [](const PolyArray& gathered) {
    const Poly& element = *gathered.data();
    // A one-element array gathered from the element, whose own element borrows too.
    const std::ptrdiff_t first = 0;
    const auto gather = [&element, &first] { return PolyArrayBuilder(ArrayShape{1}).GatherCopies(&element, &first); };
    std::vector<std::pair<std::string, bool>> found;
    found.emplace_back("element", element.BorrowsAllocator());
    found.emplace_back("copied", Poly(element).BorrowsAllocator());
    Poly assigned;
    assigned = element;
    found.emplace_back("copy-assigned", assigned.BorrowsAllocator());
    PolyArray from = gather();
    Poly moved(std::move(*from.data()));
    found.emplace_back("moved", moved.BorrowsAllocator());
    Poly move_assigned;
    move_assigned = std::move(*gather().data());
    found.emplace_back("move-assigned", move_assigned.BorrowsAllocator());
    Poly added;
    added += element;
    found.emplace_back("added to nothing", added.BorrowsAllocator());
    Poly added_moved;
    added_moved += std::move(*gather().data());
    found.emplace_back("moved into nothing", added_moved.BorrowsAllocator());
    Poly scaled(2.0);
    scaled *= element;
    found.emplace_back("multiplied into a constant", scaled.BorrowsAllocator());
    found.emplace_back("allocator handle", Poly(element.allocator(), Poly::TermMap()).BorrowsAllocator());
    return found;
  });
  // Throws a standard exception of `kind` whose message is `text` as raw bytes.
  m.def("throw_with_bytes", [](const std::string& kind, nb::bytes text) {
    const std::string what(text.c_str(), text.size());
    if (kind == "invalid_argument") throw std::invalid_argument(what);
    if (kind == "out_of_range") throw std::out_of_range(what);
    if (kind == "overflow_error") throw std::overflow_error(what);
    throw std::runtime_error(what);
  });
  m.def("hardware_thread_count", [] { return HardwareThreadCount; });
  // Fills the penalties on this module's pool; which constraints hold one afterwards.
  m.def("fill_penalties", [](const ConstraintList& constraints) {
    FillPenalties(constraints);
    std::vector<bool> filled;
    for (const auto& constraint : constraints) filled.push_back(constraint->HasPenalty());
    return filled;
  });
  m.def("set_num_threads", [](uint32_t count) { GlobalThreadPool.reset(count); });
  // Each task waits (up to 2 s) until `together` tasks run at once, so the
  // ids show how many workers really serve the queue.
  m.def("distinct_workers", [](int tasks, int together) {
    auto running = std::make_shared<std::atomic<int>>(0);
    std::vector<std::future<std::thread::id>> futures;
    for (int i = 0; i < tasks; ++i) {
      futures.push_back(GlobalThreadPool.submit_task([running, together] {
        ++*running;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (*running < together && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        return std::this_thread::get_id();
      }));
    }
    std::set<std::thread::id> ids;
    for (auto& f : futures) ids.insert(f.get());
    return ids.size();
  });
  m.def("block_sums", [](int64_t first, int64_t last, std::size_t blocks) {
    auto futures = GlobalThreadPool.submit_blocks(first, last, [](int64_t a, int64_t b) {
      return std::make_pair(a, b);
    }, blocks);
    std::vector<std::pair<int64_t, int64_t>> ranges;
    for (auto& f : futures) ranges.push_back(f.get());
    return ranges;
  });
  m.def("task_error", [] {
    GlobalThreadPool.submit_task([] { throw std::out_of_range("from a worker"); }).get();
  });

  m.def("seed", [](uint32_t seed) { GlobalRandom.Seed(seed); });
  m.def("draws", [](int count) {
    std::vector<uint32_t> out;
    for (int i = 0; i < count; ++i) out.push_back(GlobalRandom.Next());
    return out;
  });
  m.def("uniform_ints", [](int count, uint32_t low, uint32_t high) {
    std::vector<uint32_t> out;
    for (int i = 0; i < count; ++i) out.push_back(GlobalRandom.UniformInt(low, high));
    return out;
  });

  m.def("throw_error", [](const std::string& kind) {
    if (kind == "invalid_argument") throw std::invalid_argument("bad value");
    if (kind == "domain_error") throw std::domain_error("bad value");
    if (kind == "length_error") throw std::length_error("bad value");
    if (kind == "range_error") throw std::range_error("bad value");
    if (kind == "out_of_range") throw std::out_of_range("bad value");
    if (kind == "overflow_error") throw std::overflow_error("bad value");
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "keyboard_interrupt") throw KeyboardInterrupt();
    if (kind == "broadcast_error") throw xt::broadcast_error("shapes differ");
    throw std::runtime_error("bad value");
  });

  m.def("format_object", [](const std::string& format, nb::handle object) {
    return fmt::format(fmt::runtime(format), object);
  });

  m.def("matrix_to_poly", [](uint32_t first_id, const std::vector<VariableSpec>& specs, const Shape& shape,
                             const std::vector<double>& q, const std::vector<double>& p, double c) {
    const Poly poly = MatrixOver(first_id, specs, shape, q, p, c).to_poly();
    std::vector<std::pair<std::vector<uint32_t>, double>> terms;
    for (const auto& [key, coefficient] : poly.terms()) {
      terms.emplace_back(std::vector<uint32_t>(key.ids().begin(), key.ids().end()), coefficient);
    }
    return terms;
  });
  m.def("matrix_evaluate", [](uint32_t first_id, const std::vector<VariableSpec>& specs, const Shape& shape,
                              const std::vector<double>& q, const std::vector<double>& p, double c,
                              const std::vector<double>& values, std::optional<double> default_value) {
    return MatrixOver(first_id, specs, shape, q, p, c).evaluate(values, default_value);
  }, nb::arg("first_id"), nb::arg("specs"), nb::arg("shape"), nb::arg("q"), nb::arg("p"), nb::arg("c"),
     nb::arg("values"), nb::arg("default").none());
  // Equality of a copy before and after one of the two builds its variable
  // array, and whether a copy made afterwards shares the built array's elements.
  m.def("matrix_copy_equalities", [] {
    auto allocator = std::make_shared<VariableAllocator>();
    Matrix matrix = MakeMatrix(allocator, VariableType::Binary, "", {2});
    Matrix copy(matrix);
    const bool before = matrix == copy;
    matrix.variable_array();
    const bool one_built = matrix == copy && copy == matrix;
    copy.quadratic(0, 1) = 1.0;
    const bool changed = matrix == copy;
    Matrix later(matrix);
    const bool shared = later.variable_array().data() == matrix.variable_array().data();
    return std::make_tuple(before, one_built, changed, shared);
  });
  m.def("repeat_shape", &RepeatShape);
  // The evaluation routines, reached with kestrum.Poly and kestrum.Variable
  // objects and plain value lists (indexed by variable id, NaN = no value).
  m.def(
      "evaluate_poly",
      [](const Poly& poly, const std::vector<double>& values, std::optional<double> default_value) {
        return EvaluatePoly(poly, values, default_value);
      },
      nb::arg("poly"), nb::arg("values"), nb::arg("default").none() = nb::none());
  m.def("partial_evaluate_poly",
        [](const Poly& poly, const std::vector<double>& values) { return PartialEvaluatePoly(poly, values); });
  m.def("is_valid_variable_value",
        [](const VariableWrapper& variable, double value) { return IsValidVariableValue(variable.record(), value); });
  m.def("default_variable_value",
        [](const VariableWrapper& variable) { return DefaultVariableValue(variable.record()); });

  // Constraints of every operator (the factories state only EQ, LE, GE and BW)
  // and the range estimate of a left side.
  m.def("make_constraint", [](const Poly& left, int op, double lower, double right, int formulation) {
    return Constraint(Conditional(left, ConditionalOperator(op), {lower, right}), nullptr, "",
                      PenaltyFormulation(formulation));
  });
  m.def("estimate_poly_range", [](const Poly& poly) { return EstimatePolyRange(poly); });
  m.def("estimate_poly_ranges", [](const std::vector<Poly>& polys) {
    RangeDomains domains;
    std::vector<LhsRange> ranges;
    for (const Poly& poly : polys) {
      if (poly.allocator()) domains.Update(*poly.allocator());
      ranges.push_back(EstimatePolyRange(poly, domains));
    }
    return ranges;
  });

  // A polynomial whose term map is built in one pass from distinct keys (sorted id lists) over
  // Integer variables 0 .. the largest id, with those variables.
  m.def("poly_from_distinct_keys", [](const std::vector<std::vector<uint32_t>>& keys, const std::vector<double>& c) {
    auto allocator = std::make_shared<VariableAllocator>();
    uint32_t top = 0;
    for (const auto& key : keys) {
      for (uint32_t id : key) top = std::max(top, id + 1);
    }
    for (uint32_t k = 0; k < top; ++k) allocator->AddVariableAutoName(VariableType::Integer);
    auto terms = DistinctTermMap(keys.size(), [&](std::size_t k) {
      return Term(MakeMonomial(keys[k].data(), keys[k].size()), c.at(k));
    });
    std::vector<Poly> variables;
    for (uint32_t k = 0; k < top; ++k) variables.push_back(PolyFromMonomial(allocator, MakeMonomial({k})));
    return std::make_pair(Poly(allocator, std::move(terms)), std::move(variables));
  });

  // Runs operations on a term map that starts from distinct keys (its index deferred) and returns
  // each operation's result and the final terms in order. An operation is (name, key, value):
  // "insert" -> inserted, "erase" -> erased count, "find" -> value or None, "reserve" (value as
  // count), "clear", "shrink", "copy" (continue on a copy), "move" (continue on a moved-to map).
  using Key = std::vector<uint32_t>;
  using Operation = std::tuple<std::string, Key, double>;
  m.def("term_map_script", [](const std::vector<std::pair<Key, double>>& start, const std::vector<Operation>& script) {
    TermMap map = DistinctTermMap(start.size(), [&](std::size_t k) {
      return Term(MakeMonomial(start[k].first.data(), start[k].first.size()), start[k].second);
    });
    std::vector<nb::object> results;
    for (const auto& [name, ids, value] : script) {
      const Symbols key = MakeMonomial(ids.data(), ids.size());
      if (name == "insert") {
        results.push_back(nb::cast(map.try_emplace(key, value).second));
      } else if (name == "erase") {
        results.push_back(nb::cast(map.unordered_erase(key)));
      } else if (name == "find") {
        auto it = map.find(key);
        results.push_back(it == map.end() ? nb::none() : nb::cast(it->second));
      } else if (name == "reserve") {
        map.reserve(static_cast<std::size_t>(value));
        results.push_back(nb::none());
      } else if (name == "clear") {
        map.clear();
        results.push_back(nb::none());
      } else if (name == "shrink") {
        map.shrink_to_fit();
        results.push_back(nb::none());
      } else if (name == "copy") {
        TermMap copy = map;
        map = copy;
        results.push_back(nb::none());
      } else if (name == "move") {
        TermMap moved = std::move(map);
        map = std::move(moved);
        results.push_back(nb::none());
      } else {
        throw std::invalid_argument(name);
      }
    }
    std::vector<std::pair<Key, double>> terms;
    for (const auto& [key, c] : map) terms.emplace_back(Key(key.ids().begin(), key.ids().end()), c);
    return std::make_pair(std::move(results), std::move(terms));
  });

  // Looks every key of a map of `count` pair keys up from `threads` threads at once, starting with
  // the index deferred; the number of wrong answers (present keys not found, absent ones found).
  m.def("concurrent_term_lookups", [](std::size_t count, std::size_t threads) {
    nb::gil_scoped_release release;
    const TermMap map = DistinctTermMap(count, [](std::size_t k) {
      return Term(MakeMonomial({static_cast<uint32_t>(k), static_cast<uint32_t>(k + 1)}), 1.0);
    });
    std::atomic<std::size_t> wrong{0};
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads; ++t) {
      pool.emplace_back([&map, &wrong, count, t] {
        for (std::size_t k = 0; k < count; ++k) {
          const auto id = static_cast<uint32_t>((k + t * 7919) % count);
          if (map.count(MakeMonomial({id, id + 1})) != 1) ++wrong;
          if (map.count(MakeMonomial({id, id + 2})) != 0) ++wrong;
        }
      });
    }
    for (auto& thread : pool) thread.join();
    return wrong.load();
  });

  BindTestingJson(m);
  BindTestingTransport(m);
  BindTestingClients(m);
  BindTestingConversion(m);
  BindTestingFork(m);
  BindTestingSums(m);
  BindTestingTerms(m);
  BindTestingDigitalAnnealer(m);
  BindTestingGurobi(m);
  BindTestingSqbm(m);
  BindTestingResults(m);
  BindTestingSolve(m);
  BindTestingIo(m);
  BindTestingDocstrings(m);
  nb::module_ graph = m.def_submodule("graph");
  BindTestingEmbeddingGraph(graph);
  nb::module_ embedding = m.def_submodule("embedding");
  BindTestingEmbedding(embedding);
  nb::module_ dwave = m.def_submodule("dwave");
  BindTestingDWave(dwave);
  BindTestingMinorEmbedding(m);
}
