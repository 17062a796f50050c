#include "clients/parallel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cxxabi.h>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "clients/solve.hpp"
#include "embedding/embed.hpp"
#include "module/channels.hpp"
#include "module/errors.hpp"
#include "module/interruptible.hpp"
#include "module/thread_pool.hpp"

namespace libzor {
namespace {

using Clock = std::chrono::steady_clock;

// What a queued task does when it starts after the call has already failed; the call
// reports its own error, never this one.
struct TaskCancelled : std::runtime_error {
  TaskCancelled() : std::runtime_error("parallel_solve task cancelled") {}
};

/// One (model, client) pair between its submission and its collection.
template <typename Client>
struct SolveTask {
  /// What decoding reads of the user's model: a copy for a task that waits for an answer,
  /// since other Python threads may change the model while the call waits.
  std::shared_ptr<const Model> input;
  std::future<ClientSolveOutput<Client>> future;
  uint64_t num_solves = 0;
  uint32_t num_variables = 0;
  bool filter_solution = true;
  bool sort_solution = true;
  Milliseconds conversion_time{0.0};

  static constexpr bool kDeferred = RowOf<Client>().form == TaskForm::Deferred;

  /// Takes the task's output (running a deferred task now), delivers the messages the
  /// task queued, decodes every answer and builds the Result.
  Result<Client> Collect() {
    std::future<ClientSolveOutput<Client>> taken = std::move(future);
    try {
      ClientSolveOutput<Client> out = taken.get();
      taken = {};
      FlushDeferredOutput();
      const auto t0 = Clock::now();
      const Milliseconds base = conversion_time + out.elapsed_time;
      return FinishResult(std::move(out), *input, num_variables, filter_solution, sort_solution,
                          [base, t0](Clock::time_point now) { return base + Milliseconds(now - t0); });
    } catch (const std::exception&) {
      FlushDeferredOutput();
      throw;
    }
  }
};

template <typename List>
struct SolveTaskVariantOf;
template <typename... Clients>
struct SolveTaskVariantOf<ClientList<Clients...>> {
  using type = std::variant<SolveTask<Clients>...>;
};
using SolveTaskVariant = typename SolveTaskVariantOf<SolveClients>::type;

/// Hands the converted model to the client's solve function: on a task thread of the call,
/// which gets its own copy of the client's settings so that nothing Python owns is used or
/// released there; or deferred, to run on the calling thread at its collection.
template <typename Client>
std::future<ClientSolveOutput<Client>> Submit(bool dry_run, Model&& intermediate, IntermediateMapping&& mapping,
                                              const Client& client, uint64_t num_solves,
                                              const GraphEmbeddingParameters& embedding,
                                              const std::shared_ptr<std::atomic<bool>>& cancelled,
                                              const std::function<ThreadPool&()>& task_threads) {
  using Row = ClientSolve<Client>;
  struct Payload {
    Model model;
    IntermediateMapping mapping;
  };
  auto payload = std::make_shared<Payload>(Payload{std::move(intermediate), std::move(mapping)});
  GraphEmbeddingParameters own_embedding = embedding;
  if constexpr (RowOf<Client>().form == TaskForm::Pool && RowOf<Client>().embeds) {
    // The task embeds off the calling thread: the minor step's seed is drawn here, under the lock.
    if (own_embedding.method != EmbeddingMethod::Clique) own_embedding.minor_seed = DrawMinorSeed();
  }
  auto call = [dry_run, num_solves, embedding = std::move(own_embedding)](Payload& p, const Client& c) {
    return dry_run ? Row::DryRun(std::move(p.model), std::move(p.mapping), c, num_solves, embedding, false)
                   : Row::Run(std::move(p.model), std::move(p.mapping), c, num_solves, embedding, false);
  };
  if constexpr (RowOf<Client>().form == TaskForm::Pool) {
    auto own = std::make_shared<const Client>(client);
    return task_threads().submit_task([payload, own, cancelled, call]() {
      if (cancelled->load()) throw TaskCancelled();
      // A task that starts after Ctrl+C (or the exit) sends nothing.
      if (detail::InterruptRequested()) throw KeyboardInterrupt();
      const detail::BusyScope busy;
      return call(*payload, *own);
    });
  } else {
    return std::async(std::launch::deferred, [payload, &client, call]() { return call(*payload, client); });
  }
}

template <typename T>
std::vector<T> AsList(OneOrMany<T>&& value) {
  if (auto* one = std::get_if<0>(&value)) return std::vector<T>{std::move(*one)};
  return std::move(std::get<1>(value));
}

template <typename E, typename Parse>
std::vector<E> Members(OneOrMany<EnumArgument<E>>&& value, Parse parse) {
  std::vector<E> members;
  for (const auto& argument : AsList(std::move(value))) members.push_back(parse(argument));
  return members;
}

std::string_view kSameLength = "{} must have the same length as that of the model or client";

template <typename T>
void Broadcast(std::vector<T>& list, std::size_t n, std::string_view name) {
  if (list.size() == 1) {
    const T value = list[0];
    list.assign(n, value);
  } else if (list.size() != n) {
    throw std::invalid_argument(fmt::format(fmt::runtime(kSameLength), name));
  }
}

bool FutureReady(const SolveTaskVariant& task) {
  return std::visit(
      [](const auto& t) {
        return !t.future.valid() || t.future.wait_for(std::chrono::seconds(0)) != std::future_status::timeout;
      },
      task);
}

/// Waits in slices for a task thread to finish its task, delivering queued messages meanwhile;
/// false when Ctrl+C came first.
bool WaitForTask(const SolveTaskVariant& task) {
  return detail::WaitInterruptible([&task](std::chrono::milliseconds slice) {
    return std::visit(
        [slice](const auto& t) { return t.future.wait_for(slice) != std::future_status::timeout; }, task);
  });
}

/// After a failure: every task that may still run on a task thread is waited for, so that
/// none outlives the call. Deferred tasks never started and never will.
void WaitForAll(const std::vector<SolveTaskVariant>& tasks) noexcept {
  for (const auto& task : tasks) {
    if (FutureReady(task)) continue;
    detail::WaitUntilReady([&task](std::chrono::milliseconds slice) {
      return std::visit([slice](const auto& t) { return t.future.wait_for(slice) != std::future_status::timeout; },
                        task);
    });
  }
}

}  // namespace

std::vector<std::optional<ResultVariant>> ParallelSolve(
    const std::vector<Model*>& models, const OneOrMany<ClientVariant>& clients,
    OneOrMany<EnumArgument<IntegerEncodingMethod>> integer_encoding_method,
    OneOrMany<EnumArgument<QuadratizationMethod>> quadratization_method, OneOrMany<double> substitution_multiplier,
    OneOrMany<EnumArgument<EmbeddingMethod>> embedding_method,
    OneOrMany<std::chrono::duration<double>> embedding_timeout, OneOrMany<double> chain_strength,
    OneOrMany<bool> dry_run, OneOrMany<int64_t> num_solves, OneOrMany<bool> filter_solution,
    OneOrMany<bool> sort_solution, int32_t concurrency) {
  if (concurrency < 0) throw std::invalid_argument("concurrency must be greater than or equal to 0");

  // Every argument as a list, the names resolved first (a bad name is reported before any length).
  std::vector<Model*> model_list = models;
  std::vector<ClientVariant> client_list =
      std::holds_alternative<ClientVariant>(clients) ? std::vector<ClientVariant>{std::get<0>(clients)}
                                                     : std::get<1>(clients);
  auto integer_methods = Members(std::move(integer_encoding_method), ToIntegerEncodingMethod);
  auto quadratization_methods = Members(std::move(quadratization_method), ToQuadratizationMethod);
  auto multipliers = AsList(std::move(substitution_multiplier));
  auto embedding_methods = Members(std::move(embedding_method), ToEmbeddingMethod);
  auto timeouts = AsList(std::move(embedding_timeout));
  auto strengths = AsList(std::move(chain_strength));
  auto dry_runs = AsList(std::move(dry_run));
  auto solve_counts = AsList(std::move(num_solves));
  auto filters = AsList(std::move(filter_solution));
  auto sorts = AsList(std::move(sort_solution));

  const std::size_t n = std::max(model_list.size(), client_list.size());
  if (n == 0) throw std::invalid_argument("at least one of model, client must be specified");
  if (model_list.size() == 1) {
    model_list.assign(n, model_list[0]);
  } else if (model_list.size() < n) {
    throw std::invalid_argument("model and client must have the same length");
  }
  if (client_list.size() == 1) {
    const ClientVariant only = client_list[0];
    client_list.assign(n, only);
  } else if (client_list.size() != n) {
    throw std::invalid_argument("model and client must have the same length");
  }
  Broadcast(integer_methods, n, "integer_encoding_method");
  Broadcast(quadratization_methods, n, "quadratization_method");
  Broadcast(multipliers, n, "substitution_multiplier");
  Broadcast(embedding_methods, n, "embedding_method");
  Broadcast(timeouts, n, "embedding_timeout");
  Broadcast(strengths, n, "chain_strength");
  Broadcast(dry_runs, n, "dry_run");
  Broadcast(solve_counts, n, "num_solves");
  Broadcast(filters, n, "filter_solution");
  Broadcast(sorts, n, "sort_solution");
  for (const int64_t count : solve_counts) {
    if (count < 0) throw std::invalid_argument("num_solves must be greater than or equal to 0");
  }

  // From here on the call holds Ctrl+C, given back on every exit.
  detail::SigintGuard sigint;
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // Tasks that run native code wait for services: they get threads of their own, never the
  // compute pool's workers (einsum and the embeddings keep those), so that the pool's size is
  // neither changed nor restored here. One thread per task at most and never more than
  // `concurrency` (0: one per task) or the pool limit: further tasks queue. Made at the first
  // such task, destroyed (joined) after every task ended; declared before the tasks, whose
  // futures it fulfils.
  const uint32_t wanted = static_cast<uint32_t>(std::min<std::size_t>(
      {concurrency == 0 ? n : static_cast<std::size_t>(concurrency), n, std::size_t{kMaxThreadCount}}));
  std::optional<ThreadPool> waiters;
  const std::function<ThreadPool&()> task_threads = [&waiters, wanted]() -> ThreadPool& {
    if (!waiters) waiters.emplace(wanted, ThreadPool::Role::Waiting);
    return *waiters;
  };
  std::vector<SolveTaskVariant> tasks;
  tasks.reserve(n);
  std::vector<std::optional<ResultVariant>> slots(n);
  try {
    // One copy per distinct model that some task decodes after a wait.
    std::vector<std::pair<const Model*, std::shared_ptr<const Model>>> copies;
    const auto input_of = [&copies](Model& model, bool dry_run) -> std::shared_ptr<const Model> {
      if (dry_run) return std::shared_ptr<const Model>(std::shared_ptr<void>(), &model);
      for (const auto& [original, copy] : copies) {
        if (original == &model) return copy;
      }
      return copies.emplace_back(&model, std::make_shared<const Model>(model.DeepCopy())).second;
    };
    for (std::size_t i = 0; i < n; ++i) {
      const auto start = Clock::now();
      Model& model = *model_list[i];
      tasks.push_back(std::visit(
          [&](const auto& reference) -> SolveTaskVariant {
            using Client = std::remove_const_t<typename std::decay_t<decltype(reference)>::type>;
            const Client& client = reference.get();
            SolveTask<Client> task;
            task.num_solves = static_cast<uint64_t>(solve_counts[i]);
            task.filter_solution = filters[i];
            task.sort_solution = sorts[i];
            task.num_variables = CountModelVariables(model);
            const AcceptableDegrees degrees = ClientDegrees(client);
            ConversionOptions options;
            options.integer_encoding_method = integer_methods[i];
            options.real_encoding_method = RealEncodingMethod::Random16;
            options.quadratization_method = quadratization_methods[i];
            options.substitution_multiplier = multipliers[i];
            auto [intermediate, mapping] =
                model.to_intermediate_model(degrees.objective, degrees.equality_constraints,
                                            degrees.inequality_constraints, degrees.predicate, options);
            const GraphEmbeddingParameters embedding{embedding_methods[i], timeouts[i], strengths[i]};
            task.input = input_of(model, dry_runs[i]);
            task.future = Submit(dry_runs[i], std::move(intermediate), std::move(mapping), client, task.num_solves,
                                 embedding, cancelled, task_threads);
            task.conversion_time = Milliseconds(Clock::now() - start);
            return task;
          },
          client_list[i]));
      if (detail::InterruptRequested()) throw KeyboardInterrupt();
    }

    // Deferred tasks first, one after another on this thread, while the task threads work. After a
    // Ctrl+C none starts (one that runs sees it through its PythonInterruptWindow).
    for (std::size_t i = 0; i < n; ++i) {
      std::visit(
          [&](auto& task) {
            if constexpr (std::decay_t<decltype(task)>::kDeferred) {
              if (detail::InterruptRequested()) throw KeyboardInterrupt();
              auto result = task.Collect();
              if (result.num_solves() > 0) slots[i].emplace(std::in_place_type<decltype(result)>, std::move(result));
            }
          },
          tasks[i]);
    }
    for (std::size_t i = 0; i < n; ++i) {
      std::visit(
          [&](auto& task) {
            if constexpr (!std::decay_t<decltype(task)>::kDeferred) {
              if (!WaitForTask(tasks[i])) throw KeyboardInterrupt();
              auto result = task.Collect();
              if (result.num_solves() > 0) slots[i].emplace(std::in_place_type<decltype(result)>, std::move(result));
            }
          },
          tasks[i]);
    }
    // A Ctrl+C while the last answers were decoded still ends the call.
    if (detail::InterruptRequested()) throw KeyboardInterrupt();
  } catch (abi::__forced_unwind&) {
    ParkEndedThread();
  } catch (...) {
    cancelled->store(true);
    WaitForAll(tasks);
    try {
      FlushDeferredOutput();
    } catch (abi::__forced_unwind&) {
      ParkEndedThread();
    } catch (...) {
    }
    throw;
  }

  for (std::size_t i = 0; i < n; ++i) {
    const uint64_t asked = static_cast<uint64_t>(solve_counts[i]);
    if (!slots[i]) {
      LoggingOutput::Log(LogLevel::Error,
                         fmt::format("parallel {}: all solves failed. None will be put in the result.", i));
      continue;
    }
    const uint64_t kept = std::visit([](const auto& result) { return uint64_t{result.num_solves()}; }, *slots[i]);
    if (asked > kept) {
      LoggingOutput::Log(LogLevel::Error,
                         fmt::format("parallel {}: {} cases out of {} tries failed", i, asked - kept, asked));
    }
  }
  return slots;
}

}  // namespace libzor
