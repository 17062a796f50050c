/*
 * Replaces two-valued variables of one kind by the other throughout a conversion state, Ising s by
 * 2x - 1 or Binary x by 0.5s + 0.5. The three conversions differ in direction, renaming table and
 * choice of polynomials, and share RunTwoValuedStep, which selects, checks, rewrites the objective
 * and then the other polynomials, and updates the degree records. The renaming table maps old ids
 * to new ones so that a variable gets the same replacement everywhere; the step map holds each
 * replaced variable as a polynomial in the new one, and the ConversionState methods hand it to
 * Compose.
 */
#include "model/substitution.hpp"

#include <boost/unordered/unordered_flat_set.hpp>
#include <fmt/format.h>

#include <limits>
#include <stdexcept>

#include "core/monomial.hpp"

namespace libzor {
namespace {

VariableType OtherKind(VariableType from) {
  return from == VariableType::Ising ? VariableType::Binary : VariableType::Ising;
}

// s -> 2x - 1, or x -> 0.5s + 0.5.
Poly Replacement(const Poly::AllocatorPtr& allocator, uint32_t new_id, VariableType from) {
  // The entry with the empty key is the constant part.
  Poly::TermMap terms;
  terms.reserve(2);
  const bool ising = from == VariableType::Ising;
  terms.emplace(Symbols(Symbols::Ids{new_id}), ising ? 2.0 : 0.5);
  terms.emplace(Symbols(), ising ? -1.0 : 0.5);
  return Poly(allocator, std::move(terms));
}

// The new variable of a replaced one: from the renaming table, else made now.
uint32_t NewVariableOf(uint32_t id, VariableType from, const Poly::AllocatorPtr& allocator, RenamingTable& renaming,
                       SubstitutionMap& step_map) {
  // A variable met in several polynomials is created once; later calls find it here. That keeps
  // the polynomials consistent with each other.
  auto it = renaming.find(id);
  if (it != renaming.end()) {
    // Known from an earlier run of the conversion: this run replaces it too.
    if (!step_map.count(id)) step_map.emplace(id, Replacement(allocator, it->second, from));
    return it->second;
  }
  const uint32_t new_id = allocator->AddVariableAutoName(OtherKind(from));
  renaming.emplace(id, new_id);
  step_map.emplace(id, Replacement(allocator, new_id, from));
  return new_id;
}

// A term with n replaced variables becomes 2^n terms.
void CheckExpansion(const Poly& poly, VariableType from) {
  constexpr std::size_t kMaxReplaced = 20;
  static_assert((uint64_t{1} << kMaxReplaced) == kMaxTermExpansion);
  // An empty polynomial has nothing to expand, and without an allocator there are no types to look
  // up.
  if (poly.empty() || !poly.allocator()) return;
  const auto& records = poly.allocator()->variables;
  for (const auto& [key, c] : poly.terms()) {
    // A term with at most 20 ids cannot hold more than 20 of the replaced kind, so the type
    // lookups are saved for long terms.
    if (key.size() <= kMaxReplaced) continue;
    std::size_t n = 0;
    for (uint32_t id : key.ids()) n += records.type(id) == from;
    if (n > kMaxReplaced) {
      throw std::invalid_argument(fmt::format(
          "Substituting the {} variables of a term would expand it into more than {} terms",
          VariableTypeName(from), kMaxTermExpansion));
    }
  }
}

}  // namespace

// Multiplies out each term directly instead of multiplying polynomials. An Ising term 3·s1·s2
// becomes 12·x1·x2 - 6·x1 - 6·x2 + 3; a Binary term 4·x1·x2 becomes s1·s2 + s1 + s2 + 1. Terms
// without a replaced variable still pass through the renaming table. Both renaming and step_map
// may grow.
Poly SubstituteTwoValuedVariables(const Poly& poly, VariableType from, RenamingTable& renaming,
                                  SubstitutionMap& step_map) {
  const Poly::AllocatorPtr& allocator = poly.allocator();
  Poly result(allocator, Poly::TermMap{});
  result.mutable_terms().reserve(poly.size());
  if (poly.empty()) return result;
  const bool ising = from == VariableType::Ising;
  auto type_of = [&](uint32_t id) { return allocator->variables.type(id); };

  Symbols::Ids ids;
  Symbols::Ids fresh;
  for (const auto& [key, c] : poly.terms()) {
    ids.assign(key.ids().begin(), key.ids().end());
    // Afterwards the first kept ids are of other kinds and the rest are the ones to replace.
    const std::size_t kept = PartitionKindLast(ids, type_of, from);
    for (std::size_t i = 0; i < kept; ++i) {
      // Ids that are not of the replaced kind can still have moved: a matrix rebuild gives every
      // variable of its block a new id, and variables made by an earlier step may have been
      // superseded.
      auto it = renaming.find(ids[i]);
      if (it != renaming.end()) ids[i] = it->second;
    }
    const std::size_t n = ids.size() - kept;
    if (n == 0) {
      // Renaming can put the ids out of order, so the monomial is normalised before it serves as a
      // key.
      Symbols monomial(ids);
      NormalizeMonomial(monomial, *allocator);
      result.AddTerm(std::move(monomial), c);
      continue;
    }
    // This term alone already exceeds the limit, so the call throws. Beyond this point n is at
    // most 20 and the shifts by n stay in range.
    if (n > 20) CheckExpansion(poly, from);
    fresh.clear();
    for (std::size_t i = kept; i < ids.size(); ++i) {
      fresh.push_back(NewVariableOf(ids[i], from, allocator, renaming, step_map));
    }
    const double scale = 1.0 / static_cast<double>(uint64_t{1} << n);
    // Each mask is one choice per factor: a set bit i takes the new variable, a clear bit takes
    // the constant.
    for (uint64_t mask = 0; mask < (uint64_t{1} << n); ++mask) {
      Symbols monomial;
      auto& out = monomial.mutable_ids();
      out.assign(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(kept));
      for (std::size_t i = 0; i < n; ++i) {
        if (mask >> i & 1) out.push_back(fresh[i]);
      }
      double coefficient;
      if (ising) {
        const int k = __builtin_popcountll(mask);
        // Each chosen variable brings a factor 2 and each constant a -1. With n = 3 and k = 1 the
        // coefficient is 2c, as two minus signs cancel; with k = 2 it is -4c.
        coefficient = c * static_cast<double>(uint64_t{1} << k);
        if ((n - static_cast<std::size_t>(k)) % 2 == 1) coefficient = -coefficient;
      } else {
        // For x = 0.5s + 0.5 both choices bring a factor 0.5, so all 2^n terms share the
        // coefficient c / 2^n.
        coefficient = c * scale;
      }
      if (IsWithinTolerance(coefficient)) continue;
      NormalizeMonomial(monomial, *allocator);
      result.AddTerm(std::move(monomial), coefficient);
    }
  }
  return result;
}

// A matrix addresses its variables as first_id + k, so replacing some of them in place is not
// possible. The whole block is made anew, with the other variables copied, and then each entry is
// expanded into quadratic, linear and constant parts. The renaming entries written at the end let
// the remaining polynomials follow the move.
Matrix ConvertMatrixTwoValued(const Matrix& matrix, VariableType from, RenamingTable& renaming,
                              SubstitutionMap& step_map) {
  const Poly::AllocatorPtr& allocator = matrix.allocator();
  const VariableType to = OtherKind(from);
  const bool ising = from == VariableType::Ising;
  const uint64_t n = matrix.size();
  const uint32_t first = matrix.first_id();
  // Read before any variable is added, so that variable k of the new block gets the id base + k.
  const uint32_t base = allocator->size();

  std::vector<bool> replaced(n);
  for (uint64_t k = 0; k < n; ++k) {
    const uint32_t v = first + static_cast<uint32_t>(k);
    // Held by value, since adding a variable changes the table this record comes from.
    const VariableRecord source = allocator->variables[v];
    if (source.type == from) {
      replaced[k] = true;
      allocator->AddVariableAutoName(to);
    } else {
      // Infinite bounds are none, as the record's own.
      constexpr double kNone = std::numeric_limits<double>::infinity();
      allocator->EmplaceVariable(source.type, source.name, source.lower_bound.value_or(-kNone),
                                 source.upper_bound.value_or(kNone));
    }
  }

  Matrix result(allocator, base, matrix.shape());
  double* q_new = result.quadratic.data();
  double* p_new = result.linear.data();
  double constant = 0.0;
  const double* q = matrix.quadratic.data();
  const double* p = matrix.linear.data();
  for (uint64_t i = 0; i < n; ++i) {
    // Only entries with j >= i are read, so the quadratic part is taken as upper triangular,
    // diagonal included.
    for (uint64_t j = i; j < n; ++j) {
      const double u = q[i * n + j];
      double& target = q_new[i * n + j];
      if (!replaced[i] && !replaced[j]) {
        target += u;
      } else if (replaced[i] != replaced[j]) {
        // One replaced variable: its linear part lands on the other one.
        const uint64_t other = replaced[i] ? j : i;
        // u·s·y = u·(2x - 1)·y = 2u·x·y - u·y, so the linear share goes to the variable that is
        // not replaced.
        if (ising) {
          target += 2 * u;
          p_new[other] -= u;
        } else {
          // u·x·y = u·(0.5s + 0.5)·y, which splits evenly between the product and the linear term
          // of y.
          target += u / 2;
          p_new[other] += u / 2;
        }
      } else if (ising) {
        // u·(2x - 1)·(2y - 1) = 4u·xy - 2u·x - 2u·y + u. On the diagonal i equals j, so the two
        // linear updates add up to -4u, as the square requires.
        target += 4 * u;
        p_new[i] -= 2 * u;
        p_new[j] -= 2 * u;
        constant += u;
      } else {
        // u·(0.5s + 0.5)·(0.5r + 0.5) gives u / 4 to the product, to each variable and to the
        // constant.
        target += u / 4;
        p_new[i] += u / 4;
        p_new[j] += u / 4;
        constant += u / 4;
      }
    }
    const double t = p[i];
    if (!replaced[i]) {
      p_new[i] += t;
    } else if (ising) {
      // t·(2x - 1) leaves -t for the constant. Example: t = 3 gives 6x - 3.
      p_new[i] += 2 * t;
      constant -= t;
    } else {
      p_new[i] += t / 2;
      constant += t / 2;
    }
  }
  result.constant = constant + matrix.constant;

  step_map.reserve(step_map.size() + n);
  for (uint64_t k = 0; k < n; ++k) {
    const uint32_t v = first + static_cast<uint32_t>(k);
    const uint32_t new_id = base + static_cast<uint32_t>(k);
    if (replaced[k]) {
      auto previous = renaming.find(v);
      if (previous != renaming.end()) {
        // Replaced before in another polynomial: that variable now becomes this one too.
        const uint32_t old_id = previous->second;
        // If an earlier step turned v into old_id, polynomials may still contain old_id. Mapping
        // it to new_id makes their next rewrite use the same variable as the matrix. Its step
        // entry is a plain variable, not 2x - 1, because old_id already has the target kind.
        renaming.insert_or_assign(old_id, new_id);
        step_map.insert_or_assign(old_id, PolyFromMonomial(allocator, Symbols(Symbols::Ids{new_id})));
      }
      step_map.insert_or_assign(v, Replacement(allocator, new_id, from));
    } else {
      // A variable that only moved is recorded as equal to its copy.
      step_map.insert_or_assign(v, PolyFromMonomial(allocator, Symbols(Symbols::Ids{new_id})));
    }
    renaming.insert_or_assign(v, new_id);
  }
  return result;
}

namespace {

// One run of a substitution step over the state. `qualifies` tells from a
// polynomial's degrees whether it is rewritten; `all_degrees` whether every
// degree record changes, or only those of rewritten polynomials.
// Marks, besides the qualifying polynomials, every polynomial that shares a
// variable of kind `from` with a marked one, until nothing changes: a
// variable replaced in one polynomial must not stay in another.
void CloseOverSharedVariables(const ConversionState& state, VariableType from, bool& objective_rewrite,
                              std::vector<bool>& rewrite) {
  // Example: with polynomials x·s1, s2·s3 and s1·s2, only the first qualifies as mixed. The first
  // pass marks the third through s1, which adds s2, and the next pass marks the second through s2.
  // Order in the list therefore does not matter, only the number of passes.
  const std::size_t f = static_cast<std::size_t>(from);
  const bool matrix = state.objective.index() == 1;
  const Poly::AllocatorPtr* allocator = nullptr;
  if (matrix) {
    allocator = &std::get<1>(state.objective).allocator();
  } else if (const Poly& objective = Deref(std::get<0>(state.objective)); objective.allocator()) {
    allocator = &objective.allocator();
  }
  // Takes the allocator of the first polynomial that has one; if none does, there are no variables
  // and nothing to close over.
  for (std::size_t i = 0; !allocator && i < state.polys.size(); ++i) {
    if (Deref(state.polys[i]).allocator()) allocator = &Deref(state.polys[i]).allocator();
  }
  if (!allocator || !*allocator) return;
  const auto& records = (*allocator)->variables;
  // A set, not a table of the generator's size: the model may use a small part of it.
  boost::unordered_flat_set<uint32_t> replaced;
  auto mark_poly = [&](const Poly& poly) {
    for (const auto& [key, c] : poly.terms()) {
      for (uint32_t id : key.ids()) {
        if (records.type(id) == from) replaced.insert(id);
      }
    }
  };
  auto shares = [&](const Poly& poly) {
    for (const auto& [key, c] : poly.terms()) {
      for (uint32_t id : key.ids()) {
        if (replaced.contains(id)) return true;
      }
    }
    return false;
  };
  auto mark_matrix = [&](const Matrix& m) {
    for (uint64_t k = 0; k < m.size(); ++k) {
      const uint32_t id = m.first_id() + static_cast<uint32_t>(k);
      if (records.type(id) == from) replaced.insert(id);
    }
  };
  auto matrix_shares = [&](const Matrix& m) {
    for (uint64_t k = 0; k < m.size(); ++k) {
      if (replaced.contains(m.first_id() + static_cast<uint32_t>(k))) return true;
    }
    return false;
  };
  bool any = false;
  if (objective_rewrite) {
    any = true;
    if (matrix) {
      mark_matrix(std::get<1>(state.objective));
    } else {
      mark_poly(Deref(std::get<0>(state.objective)));
    }
  }
  for (std::size_t i = 0; i < state.polys.size(); ++i) {
    if (rewrite[i]) {
      any = true;
      mark_poly(Deref(state.polys[i]));
    }
  }
  if (!any) return;
  for (bool changed = true; changed;) {
    changed = false;
    // A degree of 0 in the replaced kind means no such variable occurs, so the scan of the terms
    // can be skipped.
    if (!objective_rewrite && state.objective_degrees[f] > 0) {
      const bool share = matrix ? matrix_shares(std::get<1>(state.objective))
                                : shares(Deref(std::get<0>(state.objective)));
      if (share) {
        objective_rewrite = changed = true;
        if (matrix) {
          // A rebuilt matrix moves its block, so every entry follows.
          rewrite.assign(rewrite.size(), true);
          mark_matrix(std::get<1>(state.objective));
          for (const PolyRef& ref : state.polys) mark_poly(Deref(ref));
          // Everything is marked now, so further passes could add nothing.
          return;
        }
        mark_poly(Deref(std::get<0>(state.objective)));
      }
    }
    for (std::size_t i = 0; i < state.polys.size(); ++i) {
      if (rewrite[i] || state.poly_degrees[i][f] == 0) continue;
      if (shares(Deref(state.polys[i]))) {
        rewrite[i] = changed = true;
        mark_poly(Deref(state.polys[i]));
      }
    }
  }
}

// Rewrites in a fixed order: choose the polynomials, check them all, convert the objective, then
// the entries of polys, then the degree records. Selection has to use the old degree records,
// which is why they are folded last. Returns only the replacements of this run.
template <typename Qualifies>
SubstitutionMap RunTwoValuedStep(ConversionState& state, VariableType from, RenamingTable& renaming,
                                 Qualifies qualifies, bool all_degrees, bool close_over_shared) {
  const std::size_t f = static_cast<std::size_t>(from);
  const std::size_t t = static_cast<std::size_t>(OtherKind(from));
  bool objective_qualifies = qualifies(state.objective_degrees);
  const bool matrix = state.objective.index() == 1;
  std::vector<bool> rewrite(state.polys.size());
  for (std::size_t i = 0; i < state.polys.size(); ++i) {
    // Rebuilding the matrix gives its variables new ids, so all polynomials have to be rewritten
    // along with it, whether they qualify or not.
    rewrite[i] = (matrix && objective_qualifies) || qualifies(state.poly_degrees[i]);
  }
  if (close_over_shared) CloseOverSharedVariables(state, from, objective_qualifies, rewrite);
  const bool rebuild = matrix && objective_qualifies;

  // Every polynomial is checked before the first variable is made.
  if (!matrix && objective_qualifies) CheckExpansion(Deref(std::get<0>(state.objective)), from);
  for (std::size_t i = 0; i < state.polys.size(); ++i) {
    if (rewrite[i]) CheckExpansion(Deref(state.polys[i]), from);
  }

  SubstitutionMap step_map;
  if (rebuild) {
    // Must come before the loop over polys: it fills the renaming table through which they find
    // the new ids.
    Matrix rebuilt = ConvertMatrixTwoValued(std::get<1>(state.objective), from, renaming, step_map);
    state.objective.emplace<1>(std::move(rebuilt));
  } else if (!matrix && objective_qualifies) {
    PolyRef& objective = std::get<0>(state.objective);
    Poly rewritten = SubstituteTwoValuedVariables(Deref(objective), from, renaming, step_map);
    objective.emplace(std::move(rewritten));
  }
  for (std::size_t i = 0; i < state.polys.size(); ++i) {
    if (!rewrite[i]) continue;
    Poly rewritten = SubstituteTwoValuedVariables(Deref(state.polys[i]), from, renaming, step_map);
    state.polys[i].emplace(std::move(rewritten));
  }

  // The replaced kind disappears from the record, and the other kind takes over the larger of the
  // two degrees.
  auto fold = [f, t](TypeDegrees& d) {
    d[t] = std::max(d[t], d[f]);
    d[f] = 0;
  };
  if (all_degrees || objective_qualifies) fold(state.objective_degrees);
  for (std::size_t i = 0; i < state.polys.size(); ++i) {
    if (all_degrees || rewrite[i]) fold(state.poly_degrees[i]);
  }
  return step_map;
}

}  // namespace

// Rewrites polynomials in which both kinds occur. This is the one conversion that needs the
// closure, because an Ising-only polynomial may share a variable with a mixed one yet not qualify
// by itself. Only the records of rewritten polynomials are folded, as Ising variables can stay
// elsewhere.
SubstitutionMap ConvertMixedIsingToBinary(ConversionState& state) {
  return RunTwoValuedStep(
      state, VariableType::Ising, state.ising_renaming,
      [](const TypeDegrees& d) { return d[kBinary] > 0 && d[kIsing] > 0; }, false, true);
}

// Every polynomial with an Ising variable qualifies by itself, so no closure is needed. Sharing
// ising_renaming with the mixed step gives a variable already replaced there the same Binary
// counterpart.
SubstitutionMap ConvertIsingToBinary(ConversionState& state) {
  return RunTwoValuedStep(
      state, VariableType::Ising, state.ising_renaming, [](const TypeDegrees& d) { return d[kIsing] > 0; }, true, false);
}

SubstitutionMap ConvertBinaryToIsing(ConversionState& state) {
  // The table lives for one run: a variable shared by several polynomials gets one replacement,
  // but nothing is carried over to a later run, unlike with ising_renaming.
  RenamingTable renaming;
  return RunTwoValuedStep(
      state, VariableType::Binary, renaming, [](const TypeDegrees& d) { return d[kBinary] > 0; }, true, false);
}

void ConversionState::SubstituteIsingInMixed(const Poly::AllocatorPtr& allocator) {
  // The conversion finishes rewriting the state before Compose receives its step map.
  Compose(ConvertMixedIsingToBinary(*this), allocator);
}

void ConversionState::SubstituteIsingToBinary(const Poly::AllocatorPtr& allocator) {
  Compose(ConvertIsingToBinary(*this), allocator);
}

void ConversionState::SubstituteBinaryToIsing(const Poly::AllocatorPtr& allocator) {
  Compose(ConvertBinaryToIsing(*this), allocator);
}

}  // namespace libzor
