#include "solve/answer_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "result/timing.hpp"

namespace libzor {

void CheckAnswerTime(double milliseconds) {
  if (!IsShowableMilliseconds(milliseconds)) {
    throw std::runtime_error("the answer's time is not a finite duration within the range of datetime.timedelta");
  }
}

TwoValuedVariables::TwoValuedVariables(std::shared_ptr<const VariableAllocator> allocator)
    : allocator_(std::move(allocator)) {
  if (!allocator_) return;
  const auto& records = allocator_->variables;
  std::vector<TwoValuedKind> kinds(records.size());
  bool any = false;
  for (std::size_t id = 0; id < records.size(); ++id) {
    kinds[id] = TwoValuedKindOf(records[id].type);
    any |= kinds[id] != TwoValuedKind::kOther;
  }
  if (any) kinds_ = std::move(kinds);
}

bool TwoValuedVariables::Fits(TwoValuedKind kind, double x) {
  const bool none = x != x;  // NaN: no value
  return none | (kind == TwoValuedKind::kOther) | IsTwoValuedValue(kind, x);
}

bool TwoValuedVariables::Valid(const double* values, std::size_t count) const noexcept {
  const std::size_t n = std::min(count, kinds_.size());
  bool valid = true;
  for (std::size_t id = 0; id < n; ++id) valid &= Fits(kinds_[id], values[id]);
  return valid;
}

void TwoValuedVariables::Check(const double* values, std::size_t count) const {
  if (Valid(values, count)) return;
  const std::size_t n = std::min(count, kinds_.size());
  for (std::size_t id = 0; id < n; ++id) {
    if (!Fits(kinds_[id], values[id])) ThrowValue(id, values[id]);
  }
}

bool TwoValuedVariables::ValidGiven(const double* values, const uint64_t* ids, std::size_t count) const noexcept {
  if (kinds_.empty()) return true;
  bool valid = true;
  for (std::size_t c = 0; c < count; ++c) {
    const TwoValuedKind kind = KindOf(ids[c]);
    valid &= (kind == TwoValuedKind::kOther) | IsTwoValuedValue(kind, values[c]);
  }
  return valid;
}

void TwoValuedVariables::CheckGiven(const double* values, const uint64_t* ids, std::size_t count) const {
  if (ValidGiven(values, ids, count)) return;
  for (std::size_t c = 0; c < count; ++c) {
    const TwoValuedKind kind = KindOf(ids[c]);
    if (kind != TwoValuedKind::kOther && !IsTwoValuedValue(kind, values[c])) ThrowValue(ids[c], values[c]);
  }
}

void TwoValuedVariables::ThrowValue(std::size_t id, double x) const {
  const bool binary = kinds_[id] == TwoValuedKind::kBinary;
  throw std::runtime_error(fmt::format("the answer gives the {} variable {} the value {}, which is not {}",
                                       binary ? "Binary" : "Ising", allocator_->variables[id].name, x,
                                       binary ? "0 or 1" : "-1 or 1"));
}

}  // namespace libzor
