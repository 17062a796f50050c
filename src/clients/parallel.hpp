// The core of `parallel_solve`: one task per (model, client) pair, run on a
// task thread of the call (clients that only use native code) or deferred on
// the calling thread (clients that call Python), collected in task order.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "clients/clients.hpp"
#include "constraint/conversion_types.hpp"
#include "model/model.hpp"
#include "result/result.hpp"
#include "solve/embedding_parameters.hpp"

namespace libzor {

/// One value for every task, or one value per task.
template <typename T>
using OneOrMany = std::variant<T, std::vector<T>>;

/// Checks and broadcasts the arguments, converts every model on the calling thread and
/// submits its task, then collects the tasks in order: slot i holds task i's Result, or
/// nothing when none of its solves succeeded. Native tasks run on task threads of the call,
/// at most `concurrency` at once (0: one per task), never on the compute pool, whose size
/// the call leaves alone. Before it returns or throws it waits for every submitted task.
/// Ctrl+C ends the call with KeyboardInterrupt.
std::vector<std::optional<ResultVariant>> ParallelSolve(
    const std::vector<Model*>& models, const OneOrMany<ClientVariant>& clients,
    OneOrMany<EnumArgument<IntegerEncodingMethod>> integer_encoding_method,
    OneOrMany<EnumArgument<QuadratizationMethod>> quadratization_method, OneOrMany<double> substitution_multiplier,
    OneOrMany<EnumArgument<EmbeddingMethod>> embedding_method,
    OneOrMany<std::chrono::duration<double>> embedding_timeout, OneOrMany<double> chain_strength,
    OneOrMany<bool> dry_run, OneOrMany<int64_t> num_solves, OneOrMany<bool> filter_solution,
    OneOrMany<bool> sort_solution, int32_t concurrency);

}  // namespace libzor
