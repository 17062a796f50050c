// What the solve driver needs to know of each client, one row per position of
// the client variant: the degrees the conversion must reach, whether the
// embedding settings are read, and where a parallel task runs.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "constraint/conversion_types.hpp"

namespace libzor {

/// Where a task of `parallel_solve` runs.
enum class TaskForm {
  Pool,      ///< native code only (HTTP, the Gurobi library): a worker of the process-wide pool
  Deferred,  ///< calls Python packages: later, on the calling thread, under the interpreter lock
};

/// Where the acceptable degrees come from.
enum class DegreeSource {
  Table,   ///< the row's three arrays, no native constraint
  Client,  ///< the client object decides (ClientSolve<Client>::Degrees)
};

/// One client's row.
struct ClientCase {
  std::string_view name;
  TypeDegreeLimits objective;   ///< (Binary, Ising, Integer, Real)
  TypeDegreeLimits equality;
  TypeDegreeLimits inequality;
  DegreeSource source;
  bool embeds;                  ///< reads the GraphEmbeddingParameters
  TaskForm form;
};

namespace client_table_detail {
constexpr Degree Z = Degree::Zero;
constexpr Degree L = Degree::Linear;
constexpr Degree Q = Degree::Quadratic;
constexpr TypeDegreeLimits kNone{Z, Z, Z, Z};
}  // namespace client_table_detail

/// The rows in client variant order. A row is wired once its client type exists:
/// that type's ClientSolve specialisation names the row's index.
inline constexpr std::array<ClientCase, 10> kClientCases = [] {
  using namespace client_table_detail;
  return std::array<ClientCase, 10>{{
      {"TarnwellClient", {Q, Z, Z, Z}, kNone, kNone, DegreeSource::Table, false, TaskForm::Pool},
      {"DWaveSamplerClient", {Q, Q, Z, Z}, kNone, kNone, DegreeSource::Table, true, TaskForm::Deferred},
      {"LeapHybridSamplerClient", {Q, Q, Z, Z}, kNone, kNone, DegreeSource::Table, false, TaskForm::Deferred},
      {"LeapHybridCQMSamplerClient", {Q, Q, Q, L}, {Q, Q, Q, L}, {Q, Q, Q, L}, DegreeSource::Table, false,
       TaskForm::Deferred},
      // Binary inequalities are Linear when the client's set_inequalities is true.
      {"FujitsuDA4Client", {Q, Z, Z, Z}, kNone, kNone, DegreeSource::Client, false, TaskForm::Pool},
      // All three arrays and the predicate from the client's acceptable_degrees.
      {"ToshibaSQBM2Client", kNone, kNone, kNone, DegreeSource::Client, false, TaskForm::Pool},
      {"GurobiClient", {Q, Z, Q, Q}, {Q, Z, Q, Q}, {Q, Z, Q, Q}, DegreeSource::Table, false, TaskForm::Pool},
      {"NECVA2Client", {Q, Z, Z, Z}, kNone, kNone, DegreeSource::Table, false, TaskForm::Pool},
      {"DASClient", {Q, Q, Z, Z}, kNone, kNone, DegreeSource::Table, false, TaskForm::Deferred},
      {"HitachiClient", {Z, Q, Z, Z}, kNone, kNone, DegreeSource::Table, true, TaskForm::Pool},
  }};
}();

}  // namespace libzor
