#include "clients/hosted/tarnwell_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "clients/request_checks.hpp"
#include "constraint/penalty_fill.hpp"
#include "core/poly_ops.hpp"
#include "model/intermediate_assembly.hpp"
#include "model/unconstrained_objective.hpp"
#include "module/channels.hpp"
#include "module/interruptible.hpp"
#include "transport/http_client.hpp"

namespace libzor {

// ---------------------------------------------------------------- settings

TarnwellClientParametersOutputs::TarnwellClientParametersOutputs()
    : spins(&spins_),
      energies(&energies_),
      sort(&sort_),
      duplicate(&duplicate_),
      feasibilities(&feasibilities_),
      num_outputs(&num_outputs_) {}

TarnwellClientParametersOutputs::TarnwellClientParametersOutputs(const TarnwellClientParametersOutputs& other)
    : TarnwellClientParametersOutputs() {
  spins_ = other.spins_;
  energies_ = other.energies_;
  sort_ = other.sort_;
  duplicate_ = other.duplicate_;
  feasibilities_ = other.feasibilities_;
  num_outputs_ = other.num_outputs_;
}

TarnwellClientParameters::TarnwellClientParameters() : TarnwellClientParameters(TarnwellClientParametersOutputs()) {}

TarnwellClientParameters::TarnwellClientParameters(const TarnwellClientParametersOutputs& outputs_source)
    : outputs(outputs_source),
      timeout(&timeout_,
              [this](std::optional<std::chrono::milliseconds> value) {
                if (value && value->count() < 0) throw std::invalid_argument("timeout must be >= 0");
                timeout_ = value;
              }),
      num_gpus(&num_gpus_,
               [this](std::optional<int> value) {
                 if (value && *value < 0) throw std::invalid_argument("num_gpus must be >= 0");
                 num_gpus_ = value;
               }),
      penalty_calibration(&penalty_calibration_) {}

TarnwellClientParameters::TarnwellClientParameters(const TarnwellClientParameters& other)
    : TarnwellClientParameters(other.outputs) {
  timeout_ = other.timeout_;
  num_gpus_ = other.num_gpus_;
  penalty_calibration_ = other.penalty_calibration_;
}

TarnwellClient::TarnwellClient() : TarnwellClient(TarnwellClientParameters()) {}

TarnwellClient::TarnwellClient(const TarnwellClientParameters& parameters_source)
    : ServiceSettings(kDefaultUrl, true), parameters(parameters_source), compression(&compression_) {}

TarnwellClient::TarnwellClient(std::string token_value, std::string url_value, std::optional<std::string> proxy_value)
    : TarnwellClient() {
  SetAccess(std::move(token_value), std::move(url_value), std::move(proxy_value));
}

TarnwellClient::TarnwellClient(const TarnwellClient& other) : TarnwellClient(other.parameters) {
  CopyValues(other);
  compression_ = other.compression_;
}

TarnwellClient::TarnwellClient(TarnwellClient&& other) : TarnwellClient(other.parameters) {
  TakeValues(std::move(other));
  compression_ = other.compression_;
}

AcceptableDegrees TarnwellClient::acceptable_degrees() const {
  AcceptableDegrees degrees;
  degrees.objective = {Degree::Quadratic, Degree::Zero, Degree::Zero, Degree::Zero};
  return degrees;
}

// ---------------------------------------------------------------- JSON forms

namespace {

void WriteOutputs(yyjson::mutable_object_base object, const TarnwellClientParametersOutputs& outputs) {
  yyjson::insert_if_set(object, "spins", outputs.spins.Get());
  yyjson::insert_if_set(object, "energies", outputs.energies.Get());
  yyjson::insert_if_set(object, "sort", outputs.sort.Get());
  yyjson::insert_if_set(object, "duplicate", outputs.duplicate.Get());
  yyjson::insert_if_set(object, "feasibilities", outputs.feasibilities.Get());
  yyjson::insert_if_set(object, "num_outputs", outputs.num_outputs.Get());
}

// "outputs" always first, then the set parameters in a fixed order.
void WriteParameters(yyjson::mutable_object_base& object, const TarnwellClientParameters& parameters) {
  WriteOutputs(object.insert_object("outputs"), parameters.outputs);
  if (const auto timeout = parameters.timeout.Get()) object.insert_int64("timeout", timeout->count());
  yyjson::insert_if_set(object, "num_gpus", parameters.num_gpus.Get());
  yyjson::insert_if_set(object, "penalty_calibration", parameters.penalty_calibration.Get());
}

void WriteExecutionTime(yyjson::mutable_object_base object, const TarnwellClientResultExecutionTime& record) {
  object.insert_real("annealing_time", record.annealing_time);
  object.insert_real("queue_time", record.queue_time);
  object.insert_real("cpu_time", record.cpu_time);
  std::vector<double> stamps;
  stamps.reserve(record.time_stamps.size());
  for (const auto& stamp : record.time_stamps) stamps.push_back(stamp.count());
  object.insert_real_array("time_stamps", stamps);
}

void WriteExecutionParameters(yyjson::mutable_object_base object, const TarnwellClientResultExecutionParameters& record) {
  object.insert_int("num_gpus", record.num_gpus);
  object.insert_int64("timeout", record.timeout.count());
  object.insert_int("num_iterations", record.num_iterations);
  object.insert_bool("penalty_calibration", record.penalty_calibration);
  object.insert_real_array("penalty_multipliers", record.penalty_multipliers);
  object.insert_string("version", record.version);
}

}  // namespace

namespace {

void WriteClient(yyjson::mutable_object_base& root, const TarnwellClient& client) {
  // Text forms never show a secret: the token and URL passwords are masked.
  root.insert_string("url", MaskUrlPassword(client.url.Get()));
  root.insert_string("token", MaskSecret(client.token.Get()));
  if (const auto proxy = client.proxy.Get()) root.insert_string("proxy", MaskUrlPassword(*proxy));
  root.insert_bool("compression", client.compression.Get());
  if (const auto path = client.write_request_data.Get()) root.insert_path("write_request_data", *path);
  if (const auto path = client.write_response_data.Get()) root.insert_path("write_response_data", *path);
  auto parameters = root.insert_object("parameters");
  WriteParameters(parameters, client.parameters);
}

}  // namespace

yyjson::mutable_object_base ToJsonDocument(const TarnwellClientParametersOutputs& outputs) {
  return yyjson::new_object_from(outputs, WriteOutputs);
}

yyjson::mutable_object_base ToJsonDocument(const TarnwellClientParameters& parameters) {
  return yyjson::new_object_from(parameters, WriteParameters);
}

yyjson::mutable_object_base ToJsonDocument(const TarnwellClient& client) { return yyjson::new_object_from(client, WriteClient); }

yyjson::mutable_object_base ToJsonDocument(const TarnwellClientResultExecutionTime& record) {
  return yyjson::new_object_from(record, WriteExecutionTime);
}

yyjson::mutable_object_base ToJsonDocument(const TarnwellClientResultExecutionParameters& record) {
  return yyjson::new_object_from(record, WriteExecutionParameters);
}

yyjson::mutable_object_base ToJsonDocument(const TarnwellClientResult& record) {
  auto root = yyjson::mutable_document::new_object();
  WriteExecutionTime(root.insert_object("execution_time"), record.execution_time);
  root.insert_real_array("energies", record.energies);
  auto spins = root.insert_array("spins");
  for (const auto& spin : record.spins) {
    auto row = spins.push_back_array();
    for (const signed char s : spin) row.push_back_int(s);
  }
  auto feasibilities = root.insert_array("feasibilities");
  for (const bool f : record.feasibilities) feasibilities.push_back_bool(f);
  WriteExecutionParameters(root.insert_object("execution_parameters"), record.execution_parameters);
  root.insert_string("message", record.message);
  return root;
}

// ---------------------------------------------------------------- request document

namespace {

using ConstraintVector = std::vector<std::shared_ptr<Constraint>>;

/// All variables Binary and no term of more than two variables.
bool FitsHostedDegrees(const Poly& poly) { return IsQuadraticOver(poly, VariableType::Binary); }

constexpr const char* kTrivialModel = "TarnwellClient cannot treat models with no variables";
constexpr const char* kPenaltyTooHigh = "the degree of the penalty polynomial is too high to solve";

/// What the constraint entries leave behind: the folded weighted penalties and one past the
/// largest variable id sent natively (0 for none).
struct ConstraintEntries {
  Poly folded;
  uint64_t id_bound = 0;
};

ConstraintEntries WriteConstraintEntries(yyjson::mutable_object_base& root, const ConstraintVector& constraints,
                                         bool skip_checks) {
  ConstraintEntries result;
  if (constraints.empty()) return result;
  auto entries = root.insert_array("constraints");
  FillPenalties(constraints);
  for (const auto& constraint : constraints) {
    const Conditional& conditional = constraint->conditional();
    std::shared_ptr<const Poly> penalty = constraint->UnweightedPenalty();
    // A range is sent as two entries, so each carries half of the penalty.
    if (conditional.op == ConditionalOperator::BW) penalty = std::make_shared<const Poly>(*penalty / 2.0);
    if (!skip_checks && !FitsHostedDegrees(*penalty)) throw std::invalid_argument(kPenaltyTooHigh);
    if (!FitsHostedDegrees(conditional.left)) {
      if (result.folded.empty() && !result.folded.allocator()) result.folded.set_allocator(conditional.left.allocator());
      result.folded += *constraint->penalty();
      continue;
    }
    result.id_bound = std::max({result.id_bound, IdBound(*penalty), IdBound(conditional.left)});
    const std::shared_ptr<const void> left_owner(constraint->shared_conditional(), &conditional.left);
    const auto write_entry = [&](std::string_view op, double right) {
      auto entry = entries.push_back_object();
      entry.insert_terms("penalty", *penalty, penalty);
      entry.insert_real("multiplier", constraint->weight());
      auto condition = entry.insert_object("condition");
      condition.insert_terms("left", conditional.left, left_owner);
      condition.insert_string("op", op);
      condition.insert_real("right", right);
    };
    if (conditional.op == ConditionalOperator::BW) {
      write_entry("GE", conditional.lower);
      write_entry("LE", conditional.right);
    } else {
      write_entry(ConditionalOperatorName(conditional.op), conditional.right);
    }
  }
  return result;
}

bool IsEmptyFold(const Poly& folded) {
  return folded.empty() || (folded.size() == 1 && folded.terms().begin()->first.size() == 0 &&
                            IsWithinTolerance(folded.terms().begin()->second));
}

}  // namespace

yyjson::mutable_object_base TarnwellClient::BuildPolyRequest(const Poly& objective, const ConstraintVector& constraints,
                                                             bool skip_checks,
                                                             std::shared_ptr<const void> objective_owner,
                                                             uint64_t* positions) const {
  if (!skip_checks) {
    if (HasNoVariables(objective) && AllAlwaysSatisfied(constraints)) throw TrivialModelError(kTrivialModel);
    if (!FitsHostedDegrees(objective)) {
      throw std::invalid_argument(
          "the degree of the objective polynomial is too high to solve. The binary quadratic polynomial or binary "
          "matrix is required.");
    }
    CheckSameAllocator(objective.allocator(), constraints);
  }
  auto root = ToJsonDocument(parameters);
  if (constraints.empty()) {
    if (positions) *positions = IdBound(objective);
    root.insert_terms("polynomial", objective, std::move(objective_owner));
    return root;
  }
  ConstraintEntries entries = WriteConstraintEntries(root, constraints, skip_checks);
  if (entries.folded.empty()) {
    // Nothing folded: the objective is sent as it is, without a copy.
    if (positions) *positions = std::max(IdBound(objective), entries.id_bound);
    root.insert_terms("polynomial", objective, std::move(objective_owner));
  } else {
    // Folded penalties first, the objective's new terms after them.
    auto sum = std::make_shared<Poly>(std::move(entries.folded));
    if (!sum->allocator()) sum->set_allocator(objective.allocator());
    *sum += objective;
    if (positions) *positions = std::max(IdBound(*sum), entries.id_bound);
    root.insert_terms("polynomial", *sum, sum);
  }
  return root;
}

yyjson::mutable_object_base TarnwellClient::BuildMatrixRequest(const Matrix& objective,
                                                               const ConstraintVector& constraints, bool skip_checks,
                                                               std::shared_ptr<const void> objective_owner,
                                                               uint64_t* positions) const {
  const uint32_t f = objective.first_id();
  const uint64_t n = objective.size();
  if (!skip_checks) {
    if (n == 0 && AllAlwaysSatisfied(constraints)) throw TrivialModelError(kTrivialModel);
    const auto& records = objective.allocator()->variables;
    for (uint64_t k = 0; k < n; ++k) {
      if (records.type(f + k) != VariableType::Binary) {
        throw std::invalid_argument("the degree of the matrix is too high to solve. A binary matrix is required.");
      }
    }
    CheckSameAllocator(objective.allocator(), constraints);
    if (f != 0) Warn("the first variable id in the matrix is not 0, which may cause an inefficiency in the solver.");
  }
  auto root = ToJsonDocument(parameters);
  // The stored lower triangle is folded into the upper one unless the driver already did it.
  const bool upper_only = skip_checks;
  if (positions) *positions = uint64_t{f} + n;  // the rows of the matrix sent
  if (constraints.empty()) {
    root.insert_matrix_rows("matrix", objective, upper_only, std::move(objective_owner));
    root.insert_double("constant", objective.constant);
    return root;
  }
  ConstraintEntries entries = WriteConstraintEntries(root, constraints, skip_checks);
  // At least one row either way: a model of no variables is sent as one of zeros.
  const uint64_t native_bound = std::max<uint64_t>(entries.id_bound, 1);
  if (IsEmptyFold(entries.folded) && native_bound <= f + n) {
    root.insert_matrix_rows("matrix", objective, upper_only, std::move(objective_owner));
    root.insert_double("constant", objective.constant);
    return root;
  }
  // The folded terms count too: a variable only they hold must still have a row of its own.
  const uint64_t s = std::max({native_bound, IdBound(entries.folded), uint64_t{f} + n});
  if (s > std::numeric_limits<uint32_t>::max()) throw std::length_error("matrix too large");
  if (positions) *positions = s;
  auto embedded =
      std::make_shared<Matrix>(EmbedMatrix(objective, 0, static_cast<uint32_t>(s), f, std::nullopt));
  double* q = embedded->quadratic.data();
  double* p = embedded->linear.data();
  for (const auto& [key, c] : entries.folded.terms()) {
    const auto& ids = key.ids();
    if (ids.size() > 2) throw std::invalid_argument(kPenaltyTooHigh);
    if (ids.size() == 2) {
      q[uint64_t{ids[0]} * s + ids[1]] += c;
    } else if (ids.size() == 1) {
      p[ids[0]] += c;
    } else {
      embedded->constant += c;
    }
  }
  root.insert_matrix_rows("matrix", *embedded, upper_only, embedded);
  root.insert_double("constant", embedded->constant);
  return root;
}

namespace {

void DumpDocument(const std::optional<std::filesystem::path>& path, const yyjson::mutable_object_base& document) {
  if (!path || path->empty()) return;
  WriteJsonToFile(*path, document, yyjson::kWriteCompact);
}

}  // namespace

void TarnwellClient::DumpRequest(const Poly& objective, const ConstraintVector& constraints, bool skip_checks) const {
  const auto document = BuildPolyRequest(objective, constraints, skip_checks);
  DumpDocument(write_request_data.Get(), document);
}

void TarnwellClient::DumpRequest(const Matrix& objective, const ConstraintVector& constraints, bool skip_checks) const {
  const auto document = BuildMatrixRequest(objective, constraints, skip_checks);
  DumpDocument(write_request_data.Get(), document);
}

// ---------------------------------------------------------------- exchange

namespace {

[[noreturn]] void ThrowErrorBody(int status, const std::string& reason, const std::string& body) {
  throw std::runtime_error(ErrorBodyMessage(status, reason, body));
}

[[noreturn]] void ThrowUnparsable(const std::string& body) {
  throw std::runtime_error(fmt::format("Failed to parse JSON response: {}", ReplaceInvalidUtf8(body)));
}

HttpClient MakeHttpClient(const TarnwellClient& client) {
  const std::string address = client.url.Get();
  const std::optional<std::string> proxy = client.proxy.Get();
  CheckConnectionTexts(client.token.Get(), address, proxy);
  return HttpClient(address, proxy.value_or(""));
}

// An answer with more outputs than the request asked for is a bad answer.
void CheckOutputCount(const TarnwellClientResult& result, std::optional<int> asked) {
  // A count of 0 or below asks for none in particular.
  if (!asked || *asked <= 0) return;
  const std::size_t count = std::max({result.spins.size(), result.energies.size(), result.feasibilities.size()});
  if (count > static_cast<std::size_t>(*asked)) {
    throw std::runtime_error(
        fmt::format("the answer holds {} outputs, more than the {} the request asked for", count, *asked));
  }
}

}  // namespace

TarnwellClientResult TarnwellClient::SolveImpl(const yyjson::mutable_object_base& request) const {
  const yyjson::json_string text = ToJsonString(request, yyjson::kWriteCompact);
  if (const auto path = write_request_data.Get(); path && !path->empty()) WriteJsonToFile(*path, text);

  // Every setting the exchange uses is read now: while it runs, other Python threads may
  // change this client.
  const std::optional<std::filesystem::path> response_path = write_response_data.Get();
  const std::optional<bool> sort = parameters.outputs.sort.Get();
  const std::optional<int> num_outputs = parameters.outputs.num_outputs.Get();
  auto http = std::make_shared<HttpClient>(MakeHttpClient(*this));
  const auto tb = std::chrono::steady_clock::now();
  // The worker owns its client, body and settings: an abandoned request touches nothing of ours.
  std::string body = RunInterruptible([http, text, token = token.Get(), compress = compression.Get()] {
    http->GetRequest("/health", RequestSettings{token, {}, false, false});
    return http->PostRequest("/solve", text.view(), "application/json", RequestSettings{token, {}, compress, false},
                             ThrowErrorBody);
  });
  http.reset();
  const auto te = std::chrono::steady_clock::now();
  if (response_path && !response_path->empty()) WriteStringToFile(*response_path, body);

  TarnwellClientResult result;
  try {
    // The spin lists are read as they are parsed: a long answer never lies in memory parsed whole.
    FractionFinder fraction;
    result = yyjson::from_json_streaming(body, "spins", &TarnwellClientResult::spins, &fraction);
    result.fraction = fraction.found;
  } catch (const std::runtime_error&) {
    ThrowUnparsable(body);
  } catch (const std::logic_error&) {
    ThrowUnparsable(body);
  }
  CheckOutputCount(result, num_outputs);
  if (sort) result.sort = *sort;
  result.response_time = std::chrono::duration<double, std::milli>(te - tb).count();
  if (!result.message.empty()) LoggingOutput::Log(LogLevel::Warning, result.message);
  return result;
}

std::string TarnwellClient::version() const {
  // On the runner like a solve: Ctrl+C ends it, and other Python threads run while it waits.
  HttpClient http = MakeHttpClient(*this);
  const std::string body = RunInterruptible([http = std::move(http), token = token.Get()]() mutable {
    return http.GetRequest("/health", RequestSettings{token, {}, false, false});
  });
  try {
    return yyjson::from_json<TarnwellClientHealth>(yyjson::reader::value(body)).version;
  } catch (const std::runtime_error&) {
    ThrowUnparsable(body);
  } catch (const std::logic_error&) {
    ThrowUnparsable(body);
  }
}

// ---------------------------------------------------------------- answers into values

std::vector<std::vector<double>> TarnwellValueLists(const TarnwellClientResult& result, uint32_t n,
                                                    const VariableDomains& domains) {
  std::vector<std::vector<double>> lists;
  lists.reserve(result.spins.size());
  for (const auto& spins : result.spins) {
    if (spins.size() > n) {
      throw std::runtime_error(fmt::format(
          "the length of spin array in response too large; expected length is <={}, actual {}", n, spins.size()));
    }
    if (result.request) domains.CheckPositions(spins.size(), *result.request);
    std::vector<double> values(n, std::numeric_limits<double>::quiet_NaN());
    std::transform(spins.begin(), spins.end(), values.begin(), [](signed char s) { return static_cast<double>(s); });
    // The value as given, not as the record keeps it.
    if (const auto& f = result.fraction; f && f->list == lists.size() && f->position < n) {
      values[f->position] = f->value;
    }
    lists.push_back(std::move(values));
  }
  return lists;
}

std::vector<double> TarnwellSolutionTimes(const TarnwellClientResult& result) {
  const auto& stamps = result.execution_time.time_stamps;
  const std::size_t count = result.spins.size();
  const std::size_t m = std::min(count, stamps.size());
  // Solutions without a time stamp of their own get 0, the time of a solve without an answer.
  std::vector<double> times(count, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    const std::size_t stamp = result.sort ? stamps.size() - 1 - i : stamps.size() - m + i;
    times[i] = stamps[stamp].count();
  }
  return times;
}

}  // namespace libzor
