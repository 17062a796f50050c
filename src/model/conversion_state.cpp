#include "model/conversion_state.hpp"

#include <algorithm>

namespace libzor {

TypeDegrees ComputeTypeDegrees(const Poly& poly) {
  TypeDegrees degrees{};
  if (poly.empty() || !poly.allocator()) return degrees;
  const auto& records = poly.allocator()->variables;
  for (const auto& [key, c] : poly.terms()) {
    const int32_t d = static_cast<int32_t>(std::min<std::size_t>(key.size(), 5));
    for (uint32_t id : key.ids()) {
      int32_t& entry = degrees[static_cast<std::size_t>(records[id].type)];
      entry = std::max(entry, d);
    }
  }
  return degrees;
}

TypeDegrees ComputeTypeDegrees(const Matrix& matrix) {
  TypeDegrees degrees{};
  const auto& records = matrix.allocator()->variables;
  const uint32_t first = matrix.first_id();
  for (uint64_t k = 0; k < matrix.size(); ++k) {
    degrees[static_cast<std::size_t>(records[first + k].type)] = 2;
  }
  return degrees;
}

void ReleaseIndex(Poly& poly) {
  TermVector terms = poly.mutable_terms().TakeValues();
  if (terms.capacity() > terms.size() + terms.size() / 4) terms.shrink_to_fit();
  poly.mutable_terms() = Poly::TermMap::FromDistinct(std::move(terms));
}

void NormalizeMonomial(Symbols& key, const VariableAllocator& allocator) {
  auto& ids = key.mutable_ids();
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
    // A power of a two-valued variable: reduce by the product rule.
    const auto& records = allocator.variables;
    std::size_t out = 0;
    for (std::size_t i = 0; i < ids.size();) {
      const uint32_t id = ids[i];
      std::size_t n = 0;
      while (i < ids.size() && ids[i] == id) ++i, ++n;
      switch (records[id].type) {
        case VariableType::Binary: n = 1; break;
        case VariableType::Ising: n %= 2; break;
        default: break;
      }
      for (std::size_t k = 0; k < n; ++k) ids[out++] = id;
    }
    ids.resize(out);
  }
}

Poly ApplySubstitution(const Poly& poly, const SubstitutionMap& map, const Poly::AllocatorPtr& target) {
  Poly result(target, Poly::TermMap{});
  result.mutable_terms().reserve(poly.size());
  const bool same_allocator = poly.allocator() == target;
  Symbols::Ids kept;
  for (const auto& [key, c] : poly.terms()) {
    Poly t(target, c);
    kept.clear();
    bool vanished = false;
    for (uint32_t id : key.ids()) {
      auto it = map.find(id);
      if (it != map.end()) {
        const Poly& replacement = it->second;
        if (replacement.allocator() && target && replacement.allocator() != target) ThrowDifferentAllocator();
        t *= replacement;
      } else if (same_allocator) {
        kept.push_back(id);
      } else {
        vanished = true;  // no counterpart on another allocator
        break;
      }
    }
    if (vanished) continue;
    if (!kept.empty()) t *= PolyFromMonomial(target, MakeMonomial(kept.data(), kept.size()));
    result += std::move(t);
  }
  return result;
}

SubstitutionMap ComposeSubstitution(const SubstitutionMap& accumulated, SubstitutionMap&& step,
                                    const Poly::AllocatorPtr& target, std::optional<uint32_t> bound) {
  auto below = [&](uint32_t id) { return !bound || id < *bound; };
  SubstitutionMap result;
  if (accumulated.empty()) {
    result.reserve(step.size());
    for (auto& [id, q] : step) {
      if (below(id)) result.emplace(id, std::move(q));
    }
    return result;
  }
  result.reserve(accumulated.size() + step.size());
  for (const auto& [id, p] : accumulated) {
    if (below(id)) result.emplace(id, ApplySubstitution(p, step, target));
  }
  for (auto& [id, q] : step) {
    if (below(id) && !accumulated.count(id)) result.emplace(id, std::move(q));
  }
  return result;
}

void ConversionState::Compose(SubstitutionMap&& step, const Poly::AllocatorPtr& allocator) {
  substitution = ComposeSubstitution(substitution, std::move(step), allocator, std::nullopt);
}

void ConversionState::AppendConstraints(std::vector<Constraint>&& constraints) {
  added_constraints.reserve(added_constraints.size() + constraints.size());
  polys.reserve(polys.size() + 2 * constraints.size());
  poly_degrees.reserve(poly_degrees.size() + 2 * constraints.size());
  for (Constraint& constraint : constraints) {
    const Constraint& stored = added_constraints.emplace_back(std::move(constraint));
    // Both live in blocks the constraint shares, so they stay put when the vector grows.
    const Poly* left = &stored.conditional().left;
    const Poly* penalty = stored.UnweightedPenalty().get();
    polys.emplace_back(left);
    poly_degrees.push_back(ComputeTypeDegrees(*left));
    polys.emplace_back(penalty);
    poly_degrees.push_back(ComputeTypeDegrees(*penalty));
  }
}

}  // namespace libzor
