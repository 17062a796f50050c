/*
 * Checks that the times, values and labels of an answer suit the request before they are used.
 * VariableDomains turns the allocator's records into flat arrays by id, so that whole answers can
 * be tested quickly. The value checks run a pass without early exit first and search for the
 * culprit just when that pass fails, to name it in the message. SnapIntegers belongs before Check
 * where exact integers are wanted, since Check accepts rounding noise but does not remove it.
 */
#include "solve/answer_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "result/timing.hpp"

namespace libzor {
namespace {

// How far an Integer's value may lie from the integer it stands for.
constexpr double kIntegerTolerance = 1e-9;

}  // namespace

void CheckAnswerTime(double milliseconds) {
  if (!IsShowableMilliseconds(milliseconds)) {
    throw std::runtime_error("the answer's time is not a finite duration within the range of datetime.timedelta");
  }
}

// A variable occurring in several terms counts once, because Add raises the count just for an id
// not yet held.
void RequestVariables::AddTermsOf(const Poly& poly) {
  for (const auto& [key, coefficient] : poly.terms()) {
    for (const uint32_t id : key.ids()) Add(id);
  }
}

VariableDomains::VariableDomains(std::shared_ptr<const VariableAllocator> allocator)
    : allocator_(std::move(allocator)) {
  // With no allocator the kinds stay empty, which makes the value checks accept everything.
  if (!allocator_) return;
  const auto& records = allocator_->variables;
  kinds_.resize(records.size());
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (std::size_t id = 0; id < records.size(); ++id) {
    const VariableRecord& record = records[id];
    switch (record.type) {
      case VariableType::Binary: kinds_[id] = Kind::kBinary; break;
      case VariableType::Ising: kinds_[id] = Kind::kIsing; break;
      case VariableType::Real: kinds_[id] = Kind::kReal; break;
      case VariableType::Integer:
        kinds_[id] = Kind::kInteger;
        integers_.push_back(static_cast<uint32_t>(id));
        // The bounds are allocated at the first Integer and then cover all ids, so they can be
        // indexed by id like the kinds.
        if (bounds_.empty()) bounds_.assign(records.size(), Bounds{-kInf, kInf});
        // A missing bound becomes an infinity, so the range test needs no special case.
        bounds_[id] = {record.lower_bound.value_or(-kInf), record.upper_bound.value_or(kInf)};
        break;
    }
  }
}

// Without a branch on the value: answers are checked whole, and values come in no pattern.
inline bool VariableDomains::Fits(std::size_t id, double x) const noexcept {
  const Kind kind = kinds_[id];
  // Infinity minus infinity is NaN, as is NaN minus NaN, so the comparison holds for finite
  // numbers alone.
  const bool finite = x - x == 0.0;
  bool integer = false;
  // This branch has to stay: the bounds array is empty when the allocator has no Integer.
  if (kind == Kind::kInteger) {
    const Bounds& b = bounds_[id];
    const double r = std::nearbyint(x);
    // The bounds are tested against the rounded value. With an upper bound of 3, x = 3.0000000005
    // rounds to 3, lies 5e-10 away and passes, though x itself exceeds the bound.
    integer = finite & (std::fabs(x - r) <= kIntegerTolerance) & (r >= b.lower) & (r <= b.upper);
  }
  return ((kind == Kind::kBinary) & ((x == 0.0) | (x == 1.0))) |
         ((kind == Kind::kIsing) & ((x == -1.0) | (x == 1.0))) | integer | ((kind == Kind::kReal) & finite) |
         (kind == Kind::kAny);
}

void VariableDomains::SnapIntegers(std::vector<double>& values) const {
  for (const uint32_t id : integers_) {
    // The ids were collected in ascending order, so after the first one past the end none can fit.
    if (id >= values.size()) break;
    const double r = std::nearbyint(values[id]);
    // For NaN and infinities the difference is NaN, the comparison fails and the value stays as it
    // is.
    if (std::fabs(values[id] - r) <= kIntegerTolerance) values[id] = r;
  }
}

bool VariableDomains::Valid(const double* values, std::size_t count) const noexcept {
  const std::size_t n = std::min(count, kinds_.size());
  bool valid = true;
  // NaN differs from itself and so passes as "no value". The non-short-circuit operators keep the
  // loop free of branches on the value.
  for (std::size_t id = 0; id < n; ++id) valid &= (values[id] != values[id]) | Fits(id, values[id]);
  return valid;
}

void VariableDomains::Check(const double* values, std::size_t count) const {
  if (Valid(values, count)) return;
  const std::size_t n = std::min(count, kinds_.size());
  for (std::size_t id = 0; id < n; ++id) {
    if (values[id] == values[id] && !Fits(id, values[id])) ThrowValue(id, values[id]);
  }
}

bool VariableDomains::ValidGiven(const double* values, const uint64_t* ids, std::size_t count) const noexcept {
  if (kinds_.empty()) return true;
  bool valid = true;
  // Here || must short-circuit, because Fits indexes the kinds without a range check.
  for (std::size_t c = 0; c < count; ++c) valid &= ids[c] >= kinds_.size() || Fits(ids[c], values[c]);
  return valid;
}

void VariableDomains::CheckGiven(const double* values, const uint64_t* ids, std::size_t count) const {
  if (ValidGiven(values, ids, count)) return;
  for (std::size_t c = 0; c < count; ++c) {
    if (ids[c] < kinds_.size() && !Fits(ids[c], values[c])) ThrowValue(ids[c], values[c]);
  }
}

void VariableDomains::CheckLabels(const uint64_t* labels, std::size_t count, const RequestVariables& request,
                                  bool every) const {
  std::vector<uint8_t> seen(request.bound(), 0);
  for (std::size_t c = 0; c < count; ++c) {
    const uint64_t id = labels[c];
    // Must come before the lookup in seen: a held id is below bound(), which is the size of that
    // array.
    if (!request.Holds(id)) ThrowUnknownLabel(fmt::format("{}", id));
    if (seen[id]) ThrowRepeated(id);
    seen[id] = 1;
  }
  // The labels are now known to be distinct and held, so an equal count means none is missing. For
  // a request of {0, 2, 5} and labels {5, 0}, the count is 2, not 3, and the loop reports variable
  // 2.
  if (!every || count == request.size()) return;
  for (std::size_t id = 0; id < seen.size(); ++id) {
    if (request.Holds(id) && !seen[id]) ThrowMissing(id);
  }
}

void VariableDomains::CheckEveryValue(const std::vector<double>& values, const RequestVariables& request) const {
  const std::size_t n = request.bound();
  for (std::size_t id = 0; id < n; ++id) {
    if (request.Holds(id) && (id >= values.size() || values[id] != values[id])) ThrowMissing(id);
  }
}

void VariableDomains::CheckPositions(std::size_t count, const RequestVariables& request) const {
  const std::size_t n = request.bound();
  if (count > n) {
    throw std::runtime_error(fmt::format("the answer gives {} values, more than the {} variables of the request", count,
                                         n));
  }
  // Position i is id i, so the ids from count on got nothing. That is an error just for those the
  // request holds; gaps in its ids may be left out.
  for (std::size_t id = count; id < n; ++id) {
    if (request.Holds(id)) ThrowMissing(id);
  }
}

uint64_t VariableDomains::LabelledId(std::string_view label, uint32_t n, const RequestVariables* request) {
  const uint64_t id = DecimalLabel(label);
  // The test against n also protects ReadLabelled, which uses the returned id as an index into its
  // n values.
  if (id >= n || (request && !request->Holds(id))) ThrowUnknownLabel(fmt::format("\"{}\"", label));
  return id;
}

void VariableDomains::FinishLabelled(std::vector<double>& values, const RequestVariables* request, std::size_t count,
                                     const std::optional<std::string>& repeated) const {
  // Runs after all labels were read, so a malformed or unknown label is reported ahead of a
  // repeated one.
  if (repeated) ThrowRepeated(DecimalLabel(*repeated));
  if (!request) return;
  // A variable the request fixed keeps its value unless the answer gives it one.
  for (const auto& [id, value] : request->fixed()) {
    // NaN marks a variable left without a value. Filling it raises the count: with 3 variables,
    // one of them fixed and left out, 2 given values become 3 and the scan below is skipped.
    if (id < values.size() && values[id] != values[id]) {
      values[id] = value;
      ++count;
    }
  }
  if (count != request->size()) CheckEveryValue(values, *request);
}

uint64_t VariableDomains::DecimalLabel(std::string_view label) {
  // Rejects signs, spaces and the empty label, and makes reading label[0] valid further down.
  if (label.empty() || label[0] < '0' || label[0] > '9') {
    throw std::runtime_error(fmt::format("invalid variable index: {}", label));
  }
  uint64_t id = 0;
  const auto [end, error] = std::from_chars(label.data(), label.data() + label.size(), id);
  if (error == std::errc::result_out_of_range) {
    throw std::runtime_error(fmt::format("variable index out of range: {}", label));
  }
  // Parsing stops at the first non-digit, so "1a" ends early and is refused. A leading zero is
  // refused too, except in "0" itself, so that one id has one spelling.
  if (end != label.data() + label.size() || (label[0] == '0' && label.size() > 1)) {
    ThrowUnknownLabel(fmt::format("\"{}\"", label));
  }
  return id;
}

std::string VariableDomains::Name(std::size_t id) const {
  if (allocator_ && id < allocator_->variables.size()) return allocator_->variables[id].name;
  return fmt::format("{}", id);
}

// The reason, when given, follows the name after a colon.
void VariableDomains::ThrowMissing(std::size_t id, std::string_view why) const {
  throw std::runtime_error(fmt::format("the answer gives no value for the variable {}{}{}", Name(id),
                                       why.empty() ? "" : ": ", why));
}

void VariableDomains::ThrowRepeated(std::size_t id) const {
  throw std::runtime_error(fmt::format("the answer gives the variable {} more than one value", Name(id)));
}

void VariableDomains::ThrowUnknownLabel(std::string_view label) {
  throw std::runtime_error(fmt::format("the answer's label {} names no variable of the request", label));
}

void VariableDomains::ThrowValue(std::size_t id, double x) const {
  const std::string name = Name(id);
  switch (kinds_[id]) {
    case Kind::kBinary:
      throw std::runtime_error(fmt::format("the answer gives the Binary variable {} the value {}, which is not 0 or 1",
                                           name, x));
    case Kind::kIsing:
      throw std::runtime_error(fmt::format("the answer gives the Ising variable {} the value {}, which is not -1 or 1",
                                           name, x));
    case Kind::kInteger:
      throw std::runtime_error(fmt::format(
          "the answer gives the Integer variable {} the value {}, which is not an integer within [{}, {}]", name, x,
          bounds_[id].lower, bounds_[id].upper));
    case Kind::kReal:
      throw std::runtime_error(
          fmt::format("the answer gives the Real variable {} the value {}, which is not finite", name, x));
    case Kind::kAny: break;
  }
  // Reached for kAny, whose values Fits accepts, so a call that gets here is a programming error
  // rather than a bad answer.
  throw std::logic_error("a value of no domain");
}

}  // namespace libzor
