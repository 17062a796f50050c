#include "clients/request_checks.hpp"

#include <algorithm>
#include <cmath>

namespace libzor {

bool IsQuadraticOver(const Poly& poly, VariableType type) {
  const VariableAllocator* allocator = poly.allocator().get();
  for (const auto& [key, c] : poly.terms()) {
    if (key.size() > 2) return false;
    for (const uint32_t id : key.ids()) {
      if (allocator == nullptr || allocator->variables.type(id) != type) return false;
    }
  }
  return true;
}

bool AllAlwaysSatisfied(const std::vector<std::shared_ptr<Constraint>>& constraints) {
  return std::all_of(constraints.begin(), constraints.end(),
                     [](const std::shared_ptr<Constraint>& c) { return c->IsAlwaysSatisfied(); });
}

void CheckSameAllocator(const Poly::AllocatorPtr& start, const std::vector<std::shared_ptr<Constraint>>& constraints) {
  const VariableAllocator* held = start.get();
  for (const auto& constraint : constraints) {
    const VariableAllocator* allocator = constraint->conditional().left.allocator().get();
    if (allocator == nullptr) continue;
    if (held == nullptr) {
      held = allocator;
    } else if (allocator != held) {
      ThrowDifferentAllocator();
    }
  }
}

std::optional<yyjson::reader::value> RecordMember(const yyjson::reader::value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  for (std::size_t i = object.size(); i-- > 0;) {
    if (object.key(i) == key) return object.member(i);
  }
  return std::nullopt;
}

std::optional<double> FractionOf(const yyjson::reader::value& v) {
  if (v.kind() != yyjson::reader::kind::real) return std::nullopt;
  const double x = v.get_real();
  if (x == std::trunc(x)) return std::nullopt;
  return x;
}

namespace {

std::optional<GivenFraction> FractionInList(const yyjson::reader::value& list, std::size_t l,
                                            std::optional<std::size_t> field) {
  if (!list.is_array()) return std::nullopt;
  for (std::size_t k = 0; k < list.size(); ++k) {
    yyjson::reader::value item = list.element(k);
    if (field) {
      if (!item.is_array() || item.size() <= *field) continue;
      item = item.element(*field);
    }
    if (const auto x = FractionOf(item)) return GivenFraction{l, k, {}, *x};
  }
  return std::nullopt;
}

}  // namespace

std::optional<GivenFraction> FirstFraction(const yyjson::reader::value& lists, std::optional<std::size_t> field) {
  if (!lists.is_array()) return std::nullopt;
  for (std::size_t l = 0; l < lists.size(); ++l) {
    if (auto found = FractionInList(lists.element(l), l, field)) return found;
  }
  return std::nullopt;
}

void FractionFinder::begin() {
  found.reset();
  index_ = 0;
}

void FractionFinder::element(const yyjson::reader::value& list) {
  if (!found) found = FractionInList(list, index_, std::nullopt);
  ++index_;
}

}  // namespace libzor
