#include "clients/digital_annealer/fujitsu_da_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "clients/request_checks.hpp"
#include "constraint/penalty_fill.hpp"
#include "module/parallel_for.hpp"
#include "transport/http_client.hpp"
#include "transport/json_text.hpp"

namespace libzor {

// ---------------------------------------------------------------- parameters

namespace {

template <typename T>
std::function<void(std::optional<T>)> RangeSetter(std::optional<T>* field, int64_t lower, int64_t upper,
                                                  const char* name) {
  return [field, lower, upper, name](std::optional<T> value) {
    if (value) {
      int64_t x;
      if constexpr (std::is_same_v<T, std::chrono::seconds>) {
        x = value->count();
      } else {
        x = *value;
      }
      if (x < lower || x > upper) {
        throw std::invalid_argument(fmt::format("{} must be in [{}, {}]", name, lower, upper));
      }
    }
    *field = value;
  };
}

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

}  // namespace

FujitsuDA4ClientParameters::FujitsuDA4ClientParameters()
    : time_limit_sec(&values.time_limit_sec, RangeSetter(&values.time_limit_sec, 1, 3600, "time_limit_sec")),
      target_energy(&values.target_energy),
      num_run(&values.num_run, RangeSetter(&values.num_run, 1, 1024, "num_run")),
      num_group(&values.num_group, RangeSetter(&values.num_group, 1, 16, "num_group")),
      num_output_solution(&values.num_output_solution,
                          RangeSetter(&values.num_output_solution, 1, 1024, "num_output_solution")),
      gs_level(&values.gs_level, RangeSetter(&values.gs_level, 0, 100, "gs_level")),
      gs_cutoff(&values.gs_cutoff, RangeSetter(&values.gs_cutoff, 0, 1000000, "gs_cutoff")),
      one_hot_level(&values.one_hot_level, RangeSetter(&values.one_hot_level, 0, 100, "one_hot_level")),
      one_hot_cutoff(&values.one_hot_cutoff, RangeSetter(&values.one_hot_cutoff, 0, 1000000, "one_hot_cutoff")),
      internal_penalty(&values.internal_penalty, RangeSetter(&values.internal_penalty, 0, 1, "internal_penalty")),
      penalty_auto_mode(&values.penalty_auto_mode,
                        RangeSetter(&values.penalty_auto_mode, 0, 10000, "penalty_auto_mode")),
      penalty_coef(&values.penalty_coef, RangeSetter(&values.penalty_coef, 1, kInt64Max, "penalty_coef")),
      penalty_inc_rate(&values.penalty_inc_rate, RangeSetter(&values.penalty_inc_rate, 100, 200, "penalty_inc_rate")),
      max_penalty_coef(&values.max_penalty_coef,
                       RangeSetter(&values.max_penalty_coef, 0, kInt64Max, "max_penalty_coef")) {}

FujitsuDA4ClientParameters::FujitsuDA4ClientParameters(const FujitsuDA4ClientParameters& other)
    : FujitsuDA4ClientParameters() {
  values = other.values;
}

FujitsuDA4ClientParameters::FujitsuDA4ClientParameters(FujitsuDA4ClientParameters&& other)
    : FujitsuDA4ClientParameters() {
  values = std::move(other.values);
}

// ---------------------------------------------------------------- client

FujitsuDA4Client::FujitsuDA4Client() : FujitsuDA4Client(std::string_view("v4")) {}

FujitsuDA4Client::FujitsuDA4Client(std::string_view api_version)
    : url(&settings_.url,
          [this](std::string value) {
            if (value.empty()) throw std::invalid_argument("url is empty");
            settings_.url = std::move(value);
          }),
      token(&settings_.token),
      type_id(&settings_.type_id,
              [this](std::optional<std::string> value) {
                settings_.type_id = std::move(value);
                const bool has_type_id = settings_.type_id && !settings_.type_id->empty();
                if (settings_.url == kDefaultTypeIdUrl && !has_type_id) {
                  settings_.url = kDefaultUrl;
                } else if (settings_.url == kDefaultUrl && has_type_id) {
                  settings_.url = kDefaultTypeIdUrl;
                }
              }),
      proxy(&settings_.proxy),
      write_request_data(&settings_.write_request_data),
      write_response_data(&settings_.write_response_data),
      set_penalty_binary_polynomial(&settings_.set_penalty_binary_polynomial),
      set_one_way_one_hot_groups(&settings_.set_one_way_one_hot_groups),
      set_two_way_one_hot_groups(&settings_.set_two_way_one_hot_groups),
      set_inequalities(&settings_.set_inequalities),
      api_version_(api_version) {
  settings_.url = kDefaultUrl;
}

FujitsuDA4Client::FujitsuDA4Client(std::string_view api_version, std::string token_value,
                                   std::optional<std::string> type_id_value, std::string url_value,
                                   std::optional<std::string> proxy_value)
    : FujitsuDA4Client(api_version) {
  token.Set(std::move(token_value));
  type_id.Set(std::move(type_id_value));
  if (!url_value.empty()) url.Set(std::move(url_value));
  proxy.Set(std::move(proxy_value));
}

FujitsuDA4Client::FujitsuDA4Client(const FujitsuDA4Client& other) : FujitsuDA4Client(other.api_version_) {
  parameters.values = other.parameters.values;
  settings_ = other.settings_;
}

FujitsuDA4Client::FujitsuDA4Client(FujitsuDA4Client&& other) : FujitsuDA4Client(other.api_version_) {
  parameters.values = std::move(other.parameters.values);
  settings_ = std::move(other.settings_);
}

AcceptableDegrees FujitsuDA4Client::acceptable_degrees() const {
  AcceptableDegrees degrees;
  degrees.objective = {Degree::Quadratic, Degree::Zero, Degree::Zero, Degree::Zero};
  degrees.inequality_constraints = {settings_.set_inequalities ? Degree::Linear : Degree::Zero, Degree::Zero,
                                    Degree::Zero, Degree::Zero};
  return degrees;
}

FujitsuDA4Connection FujitsuDA4Client::connection() const {
  CheckConnectionTexts(settings_.token, settings_.url, settings_.proxy);
  return FujitsuDA4Connection{settings_.token, settings_.url, settings_.proxy, settings_.type_id, api_version_};
}

// ---------------------------------------------------------------- one-hot groups

namespace {

using ConstraintVector = std::vector<std::shared_ptr<Constraint>>;

bool IsOneHot(const Constraint& constraint) {
  const BinarySumForm& form = constraint.BinarySumForm();
  if (!form.valid || constraint.conditional().op != ConditionalOperator::EQ) return false;
  const double d = constraint.conditional().right - form.constant;
  return d <= 1.0000000001 && d + kTolerance >= 1;
}

struct OneHotCandidate {
  uint64_t first, last, step, index;
};

}  // namespace

FujitsuDA4ClientOneHotGroups DetectOneHotGroups(const ConstraintVector& constraints, bool one_way, bool two_way) {
  FujitsuDA4ClientOneHotGroups groups;
  if (!one_way && !two_way) return groups;
  std::vector<OneHotCandidate> candidates;
  for (std::size_t k = 0; k < constraints.size(); ++k) {
    if (!IsOneHot(*constraints[k])) continue;
    const auto& ids = constraints[k]->BinarySumForm().ids;
    uint64_t step = 1;
    if (ids.size() > 1) {
      step = uint64_t{ids[1]} - ids[0];
      bool progression = true;
      for (std::size_t i = 2; i < ids.size() && progression; ++i) progression = uint64_t{ids[i]} - ids[i - 1] == step;
      if (!progression) continue;
    }
    candidates.push_back({ids.front(), ids.back(), step, k});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const OneHotCandidate& a, const OneHotCandidate& b) { return a.first < b.first; });

  // The chain of step-1 groups covering 0, 1, 2, ... without gaps.
  std::vector<const OneHotCandidate*> chain;
  std::vector<uint32_t> one_way_numbers;
  uint64_t expected = 0;
  for (const auto& candidate : candidates) {
    if (candidate.step != 1) continue;
    if (candidate.first > expected) break;
    if (candidate.first < expected) continue;
    one_way_numbers.push_back(static_cast<uint32_t>(candidate.last - candidate.first + 1));
    chain.push_back(&candidate);
    expected = candidate.last + 1;
  }
  if (chain.empty()) return groups;

  const auto positions = [](const std::vector<const OneHotCandidate*>& picked) {
    std::vector<uint64_t> used;
    used.reserve(picked.size());
    for (const auto* candidate : picked) used.push_back(candidate->index);
    std::sort(used.begin(), used.end());
    return used;
  };

  if (two_way) {
    std::vector<const OneHotCandidate*> picked;
    std::vector<uint32_t> blocks;
    std::size_t position = 0;
    uint64_t v = 0;
    while (position < chain.size()) {
      const uint64_t g = one_way_numbers[position];
      if (g < 2 || position + g > chain.size()) break;
      std::vector<const OneHotCandidate*> block;
      bool complete = true;
      for (uint64_t j = 0; j < g && complete; ++j) {
        if (one_way_numbers[position + j] != g) {
          complete = false;
          break;
        }
        const auto column = std::find_if(candidates.begin(), candidates.end(), [&](const OneHotCandidate& c) {
          return c.first == v + j && c.last == v + j + g * (g - 1) && c.step == g;
        });
        if (column == candidates.end()) {
          complete = false;
          break;
        }
        block.push_back(chain[position + j]);
        block.push_back(&*column);
      }
      if (!complete) break;
      blocks.push_back(static_cast<uint32_t>(g * g));
      picked.insert(picked.end(), block.begin(), block.end());
      v += g * g;
      position += g;
    }
    if (!blocks.empty()) {
      groups.two_way_numbers = std::move(blocks);
      groups.used = positions(picked);
      return groups;
    }
  }
  if (one_way) {
    groups.one_way_numbers = std::move(one_way_numbers);
    groups.used = positions(chain);
  }
  return groups;
}

// ---------------------------------------------------------------- request

namespace {

// Calls scan(first, last) over runs of the terms, on the pool for a long polynomial.
void ScanTerms(const Poly& poly, const std::function<void(const Term*, const Term*)>& scan) {
  constexpr std::size_t kChunk = 32768;
  const Term* terms = poly.terms().data();
  const std::size_t n = poly.size();
  ParallelFor(n, kChunk, ParallelHelpers(n / kChunk, kChunk), [&](std::size_t begin, std::size_t end) {
    scan(terms + begin, terms + end);
  });
}

/// Highest degree per variable type of a polynomial: fits when only Binary variables occur in
/// terms of at most `binary_degree` variables.
bool FitsBinary(const Poly& poly, std::size_t binary_degree) {
  const VariableAllocator* allocator = poly.allocator().get();
  std::atomic<bool> fits = true;
  ScanTerms(poly, [&](const Term* first, const Term* last) {
    for (const Term* term = first; term != last; ++term) {
      const auto& key = term->first;
      if (key.size() == 0) continue;
      bool ok = key.size() <= binary_degree && allocator != nullptr;
      for (std::size_t k = 0; ok && k < key.size(); ++k) {
        ok = allocator->variables[key.ids()[k]].type == VariableType::Binary;
      }
      if (!ok) {
        fits.store(false, std::memory_order_relaxed);
        return;
      }
    }
  });
  return fits.load();
}

// Terms of more than two variables do not fit the request's two-slot id lists.
void CheckTermSizes(const Poly& poly) {
  for (const auto& [key, c] : poly.terms()) {
    if (key.size() > 2) throw std::bad_alloc();
  }
}

bool IsIntegral(double c) { return std::abs(c - std::round(c)) <= kTolerance; }

// A left side whose every value is an integer: Binary variables (all that reach here) and
// integer coefficients.
bool HasIntegralValues(const Poly& left) {
  return std::all_of(left.terms().begin(), left.terms().end(),
                     [](const auto& term) { return IsIntegral(term.second); });
}

int64_t Lambda(double weight) {
  if (weight < 2) return 1;
  if (weight >= 1000000000) return 1000000000;
  return static_cast<int64_t>(weight);
}

std::shared_ptr<const Poly> Shifted(const Poly& left, double add, bool negate) {
  auto terms = std::make_shared<Poly>(negate ? -left : left);
  *terms += add;
  return terms;
}

bool IsTrivialPenalty(const Poly& penalty) {
  return penalty.empty() ||
         (penalty.size() == 1 && penalty.terms().begin()->first.size() == 0 &&
          IsWithinTolerance(penalty.terms().begin()->second));
}

constexpr const char* kObjectiveTooHigh =
    "the degree of the objective polynomial is too high to solve. The binary quadratic polynomial or binary matrix "
    "is required.";
constexpr const char* kPenaltyTooHigh = "the degree of the penalty polynomial is too high to solve";

}  // namespace

uint64_t FujitsuDA4MaxSolutions(const FujitsuDA4ClientParameterValues& parameters) {
  // The setters bound both: 1..1024 and 1..16; unset, the service may choose up to the bound.
  return static_cast<uint64_t>(parameters.num_output_solution.value_or(1024) * parameters.num_group.value_or(16));
}

FujitsuDA4ClientQuboRequest FujitsuDA4Client::MakeQuboRequest(std::shared_ptr<const Poly> objective,
                                                              const ConstraintVector& constraints,
                                                              bool skip_checks) const {
  if (!skip_checks) {
    if (!FitsBinary(*objective, 2)) throw std::invalid_argument(kObjectiveTooHigh);
    CheckSameAllocator(objective->allocator(), constraints);
  }
  FujitsuDA4ClientQuboRequest request;
  request.parameters = parameters.values;

  const FujitsuDA4ClientOneHotGroups groups =
      DetectOneHotGroups(constraints, settings_.set_one_way_one_hot_groups, settings_.set_two_way_one_hot_groups);
  uint64_t count = 0;
  if (!groups.one_way_numbers.empty()) {
    request.parameters.one_way_one_hot_groups = groups.one_way_numbers;
    for (const uint32_t g : groups.one_way_numbers) count += g;
  } else if (!groups.two_way_numbers.empty()) {
    request.parameters.two_way_one_hot_groups = groups.two_way_numbers;
    for (const uint32_t g : groups.two_way_numbers) count += g;
  }
  // The service drops group members from the penalty itself only with internal_penalty on.
  const bool exclude = request.parameters.internal_penalty.value_or(0) != 0;
  std::vector<bool> excluded(constraints.size(), false);
  if (exclude) {
    for (const uint64_t k : groups.used) excluded[k] = true;
  }

  Poly penalty;
  const auto add_penalty = [&](const Constraint& constraint) {
    const std::shared_ptr<const Poly> weighted = constraint.penalty();
    if (!skip_checks && !FitsBinary(*weighted, 2)) throw std::invalid_argument(kPenaltyTooHigh);
    penalty += *weighted;
  };
  const auto penalised = [&](const Constraint& constraint) {
    const Conditional& conditional = constraint.conditional();
    return !settings_.set_inequalities || conditional.op == ConditionalOperator::EQ ||
           !FitsBinary(conditional.left, 1);
  };
  if (PenaltyPoolUsable(constraints.size())) {
    std::vector<const Constraint*> wanted;
    for (std::size_t k = 0; k < constraints.size(); ++k) {
      if (!excluded[k] && penalised(*constraints[k])) wanted.push_back(constraints[k].get());
    }
    FillPenalties(wanted);
  }
  if (settings_.set_inequalities) request.inequalities.emplace();
  for (std::size_t k = 0; k < constraints.size(); ++k) {
    if (excluded[k]) continue;
    const Constraint& constraint = *constraints[k];
    const Conditional& conditional = constraint.conditional();
    if (penalised(constraint)) {
      add_penalty(constraint);
      continue;
    }
    const int64_t lambda = Lambda(constraint.weight());
    const Poly& left = conditional.left;
    auto& list = *request.inequalities;
    const auto add = [&](std::shared_ptr<const Poly> terms) {
      CheckTermSizes(*terms);
      list.push_back({{std::move(terms), {}}, lambda});
    };
    // A strict condition on a left side of integer values is the non-strict one on the nearest
    // integer inside, by the same tolerance as the feasibility check (x < r - 1e-10, x > r + 1e-10).
    const bool integral = HasIntegralValues(left);
    switch (conditional.op) {
      case ConditionalOperator::LE: add(Shifted(left, -conditional.right, false)); break;
      case ConditionalOperator::LT:
        add(Shifted(left, integral ? -(std::ceil(conditional.right - kTolerance) - 1) : -conditional.right, false));
        break;
      case ConditionalOperator::GE: add(Shifted(left, conditional.right, true)); break;
      case ConditionalOperator::GT:
        add(Shifted(left, integral ? std::floor(conditional.right + kTolerance) + 1 : conditional.right, true));
        break;
      case ConditionalOperator::BW:
        add(Shifted(left, -conditional.right, false));
        add(Shifted(left, conditional.lower, true));
        break;
      default: break;
    }
  }

  const bool penalty_trivial = IsTrivialPenalty(penalty);
  std::shared_ptr<const Poly> body = objective;
  if (settings_.set_penalty_binary_polynomial) {
    if (!penalty_trivial) {
      CheckTermSizes(penalty);
      request.penalty_binary_polynomial = FujitsuDA4ClientTerms{std::make_shared<const Poly>(std::move(penalty)), {}};
    }
  } else if (!penalty_trivial) {
    auto sum = std::make_shared<Poly>(std::move(penalty));
    if (!sum->allocator()) sum->set_allocator(objective->allocator());
    *sum += *objective;
    body = std::move(sum);
  }
  // Every member of a group must appear in the binary polynomial, with 0.0 where it has no term.
  // One pass over the terms, with the size check: a look-up would build the term map's index for
  // a few ids.
  std::atomic<bool> too_long = false;
  const auto present = std::make_unique<std::atomic<bool>[]>(count);
  ScanTerms(*body, [&](const Term* first, const Term* last) {
    for (const Term* term = first; term != last; ++term) {
      const auto& key = term->first;
      if (key.size() > 2) too_long.store(true, std::memory_order_relaxed);
      if (key.size() == 1 && key.ids()[0] < count) present[key.ids()[0]].store(true, std::memory_order_relaxed);
    }
  });
  if (too_long.load()) throw std::bad_alloc();
  request.binary_polynomial.poly = body;
  for (uint64_t i = 0; i < count; ++i) {
    if (!present[i].load(std::memory_order_relaxed)) request.binary_polynomial.zero_ids.push_back(static_cast<uint32_t>(i));
  }
  return request;
}

void FujitsuDA4Client::DumpRequest(std::shared_ptr<const Poly> objective, const ConstraintVector& constraints,
                                   bool skip_checks) const {
  const FujitsuDA4ClientQuboRequest request = MakeQuboRequest(std::move(objective), constraints, skip_checks);
  const auto document = ToJsonDocument(request);
  // Written without a dump file too: a request that cannot be serialised fails the dry run.
  if (const auto& path = settings_.write_request_data; path && !path->empty()) {
    WriteJsonToFile(*path, document, yyjson::kWriteCompact);
  } else {
    ToJsonString(document, yyjson::kWriteCompact);
  }
}

// ---------------------------------------------------------------- request document

namespace {

/// The terms of a polynomial as {"c":..,"p":[..]} objects, then the zero terms; written in
/// blocks on the pool, straight from the polynomial.
class DATermsSource final : public yyjson::array_source {
  using json_output = yyjson::json_output;
  // A comma and one term of at most two ids (checked when the request was built).
  static constexpr std::size_t kTermRoom = 3 * json_output::kNumberRoom + 32;

 public:
  explicit DATermsSource(FujitsuDA4ClientTerms terms) : terms_(std::move(terms)) {}
  std::size_t size() const override { return terms_.poly->size() + terms_.zero_ids.size(); }
  std::size_t work() const override { return 3 * size(); }
  void write(std::size_t i, json_output& out) const override { write_block(i, i + 1, out); }

  // Runs of terms formatted into a buffer on the stack, one append per run.
  void write_block(std::size_t first, std::size_t last, json_output& out) const override {
    const Term* terms = terms_.poly->terms().data();
    const std::size_t n = terms_.poly->size();
    char buf[16384];
    char* p = buf;
    const auto put = [&p](std::string_view s) {
      std::memcpy(p, s.data(), s.size());
      p += s.size();
    };
    for (std::size_t i = first; i < last; ++i) {
      if (static_cast<std::size_t>(buf + sizeof(buf) - p) < kTermRoom) {
        out.raw(std::string_view(buf, static_cast<std::size_t>(p - buf)));
        p = buf;
      }
      if (i != first) *p++ = ',';
      put("{\"c\":");
      if (i < n) {
        const Term& term = terms[i];
        p = json_output::write_real(p, term.second);
        put(",\"p\":[");
        const auto& ids = term.first.ids();
        for (std::size_t k = 0; k < ids.size(); ++k) {
          if (k > 0) *p++ = ',';
          p = json_output::write_uint(p, ids[k]);
        }
      } else {
        put("0.0,\"p\":[");
        p = json_output::write_uint(p, terms_.zero_ids[i - n]);
      }
      put("]}");
    }
    out.raw(std::string_view(buf, static_cast<std::size_t>(p - buf)));
  }

 private:
  FujitsuDA4ClientTerms terms_;
};

void InsertTerms(yyjson::mutable_object_base object, const FujitsuDA4ClientTerms& terms) {
  object.insert_source("terms", std::make_shared<const DATermsSource>(terms));
}

void InsertFlags(yyjson::mutable_object_base& object, std::string_view key,
                 const std::optional<FujitsuDA4FlagMap>& map) {
  if (!map) return;
  auto inner = object.insert_object(key);
  for (const auto& [name, flag] : *map) inner.insert_bool(name, flag);
}

void InsertGroups(yyjson::mutable_object_base& object, std::string_view key,
                  const std::optional<std::vector<uint32_t>>& numbers) {
  if (!numbers) return;
  auto array = object.insert_object(key).insert_array("numbers");
  for (const uint32_t g : *numbers) array.push_back_uint(g);
}

void InsertInt(yyjson::mutable_object_base& object, std::string_view key, const std::optional<int64_t>& value) {
  if (value) object.insert_int64(key, *value);
}

// The three groups of settings that both orders below share.
void WriteRunSettings(yyjson::mutable_object_base& object, const FujitsuDA4ClientParameterValues& p) {
  if (p.time_limit_sec) object.insert_int64("time_limit_sec", p.time_limit_sec->count());
  if (p.target_energy) object.insert_real("target_energy", *p.target_energy);
  InsertInt(object, "num_run", p.num_run);
  InsertInt(object, "num_group", p.num_group);
  InsertInt(object, "num_output_solution", p.num_output_solution);
  InsertInt(object, "gs_level", p.gs_level);
  InsertInt(object, "gs_cutoff", p.gs_cutoff);
}

void WritePenaltySettings(yyjson::mutable_object_base& object, const FujitsuDA4ClientParameterValues& p) {
  InsertInt(object, "penalty_auto_mode", p.penalty_auto_mode);
  InsertInt(object, "penalty_coef", p.penalty_coef);
  InsertInt(object, "penalty_inc_rate", p.penalty_inc_rate);
  InsertInt(object, "max_penalty_coef", p.max_penalty_coef);
}

void WriteOneHotSettings(yyjson::mutable_object_base& object, const FujitsuDA4ClientParameterValues& p) {
  InsertInt(object, "one_hot_level", p.one_hot_level);
  InsertInt(object, "one_hot_cutoff", p.one_hot_cutoff);
  InsertInt(object, "internal_penalty", p.internal_penalty);
}

// The service's own order: the one-hot settings come last.
void WriteRequestParameters(yyjson::mutable_object_base object, const FujitsuDA4ClientParameterValues& p) {
  WriteRunSettings(object, p);
  WritePenaltySettings(object, p);
  InsertFlags(object, "guidance_config", p.guidance_config);
  InsertFlags(object, "fixed_config", p.fixed_config);
  InsertGroups(object, "one_way_one_hot_groups", p.one_way_one_hot_groups);
  InsertGroups(object, "two_way_one_hot_groups", p.two_way_one_hot_groups);
  WriteOneHotSettings(object, p);
}

// The field order of the parameters, for their text form.
void WriteParameters(yyjson::mutable_object_base& object, const FujitsuDA4ClientParameters& parameters) {
  WriteRunSettings(object, parameters.values);
  WriteOneHotSettings(object, parameters.values);
  WritePenaltySettings(object, parameters.values);
}

}  // namespace

yyjson::mutable_object_base ToJsonDocument(const FujitsuDA4ClientQuboRequest& request) {
  auto root = yyjson::mutable_document::new_object();
  WriteRequestParameters(root.insert_object("fujitsuDA3"), request.parameters);
  InsertTerms(root.insert_object("binary_polynomial"), request.binary_polynomial);
  if (request.penalty_binary_polynomial) {
    InsertTerms(root.insert_object("penalty_binary_polynomial"), *request.penalty_binary_polynomial);
  }
  if (request.inequalities) {
    auto list = root.insert_array("inequalities");
    for (const auto& inequality : *request.inequalities) {
      auto object = list.push_back_object();
      InsertTerms(object, inequality.terms);
      object.insert_int64("lambda", inequality.lambda);
    }
  }
  return root;
}

yyjson::mutable_object_base ToJsonDocument(const FujitsuDA4ClientParameters& parameters) {
  return yyjson::new_object_from(parameters, WriteParameters);
}

yyjson::mutable_object_base ToJsonDocument(const FujitsuDA4Client& client) {
  const FujitsuDA4ClientSettings& s = client.settings();
  auto root = yyjson::mutable_document::new_object();
  // Text forms never show a secret.
  root.insert_string("url", MaskUrlPassword(s.url));
  root.insert_string("token", MaskSecret(s.token));
  if (s.type_id) root.insert_string("type_id", *s.type_id);
  if (s.proxy) root.insert_string("proxy", MaskUrlPassword(*s.proxy));
  if (s.write_request_data) root.insert_path("write_request_data", *s.write_request_data);
  if (s.write_response_data) root.insert_path("write_response_data", *s.write_response_data);
  auto parameters = root.insert_object("parameters");
  WriteParameters(parameters, client.parameters);
  root.insert_bool("set_penalty_binary_polynomial", s.set_penalty_binary_polynomial);
  root.insert_bool("set_one_way_one_hot_groups", s.set_one_way_one_hot_groups);
  root.insert_bool("set_two_way_one_hot_groups", s.set_two_way_one_hot_groups);
  root.insert_bool("set_inequalities", s.set_inequalities);
  return root;
}

// ---------------------------------------------------------------- answers into values

std::vector<std::vector<double>> FujitsuDA4ValueLists(const FujitsuDA4ClientResult& result, uint32_t n,
                                                      const VariableDomains& domains) {
  std::vector<std::vector<double>> lists;
  lists.reserve(result.qubo_solution.solutions.size());
  for (const auto& solution : result.qubo_solution.solutions) {
    lists.push_back(domains.ReadLabelled(n, result.request.get(), solution.configuration.size(),
                                         solution.repeated_key, [&](const auto& give) {
                                           for (const auto& [key, value] : solution.configuration) {
                                             give(key, value ? 1.0 : 0.0);
                                           }
                                         }));
  }
  return lists;
}

RequestVariables FujitsuDA4RequestVariables(const FujitsuDA4ClientQuboRequest& request) {
  const auto& allocator = request.binary_polynomial.poly->allocator();
  RequestVariables variables(allocator ? allocator->size() : 0);
  const auto add = [&](const FujitsuDA4ClientTerms& terms) {
    if (terms.poly) variables.AddTermsOf(*terms.poly);
    for (const uint32_t id : terms.zero_ids) variables.Add(id);
  };
  add(request.binary_polynomial);
  if (request.penalty_binary_polynomial) add(*request.penalty_binary_polynomial);
  if (request.inequalities) {
    for (const auto& inequality : *request.inequalities) add(inequality.terms);
  }
  return variables;
}

std::vector<double> FujitsuDA4SolutionTimes(const FujitsuDA4ClientResult& result) {
  const auto& list = result.qubo_solution;
  std::vector<double> times;
  times.reserve(list.solutions.size());
  double t = list.timing.solve_time;
  for (const auto& solution : list.solutions) {
    const auto match = std::find_if(list.progress.begin(), list.progress.end(), [&](const FujitsuDA4ClientProgress& p) {
      return IsClose(p.energy, solution.energy) && IsClose(p.penalty_energy, solution.penalty_energy);
    });
    if (match != list.progress.end()) t = match->time * 1000.0;
    times.push_back(t);
  }
  return times;
}

}  // namespace libzor
