/*
 * Lowers the degree of the polynomials in a conversion state in two independent ways.
 * QuadratizeIshikawaKZFD replaces terms above degree 2 by quadratic forms over fresh auxiliary
 * variables whose minimum equals the term, and works on the objective and the odd, penalty entries
 * of polys. QuadratizeSubstitute instead names products of two Binary variables by new variables:
 * it counts pairs first, then reduces term by term while sharing one PairSubstitution, and returns
 * one constraint per pair. Both make their variables in the allocator and update the state's
 * degree records after rewriting.
 */
#include "model/quadratization.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "constraint/penalty_formulation.hpp"

namespace libzor {
namespace {

// Term addition that, unlike Poly::AddTerm, never stores a zero coefficient of a new key.
void Add(Poly& poly, Symbols&& key, double c) {
  if (!IsWithinTolerance(c)) poly.AddTerm(std::move(key), c);
}

Symbols Key1(uint32_t a) { return Symbols(Symbols::Ids{a}); }
// Auxiliary variables are newer than every id of the term, so (a, b) with a < b is sorted.
Symbols Key2(uint32_t a, uint32_t b) { return Symbols(Symbols::Ids{a, b}); }

// m auxiliaries: one scalar, or one array for two and more.
uint32_t AddAuxiliaries(VariableAllocator& allocator, VariableType type, uint64_t m) {
  // Returns the id of the first auxiliary; callers reach auxiliary k as w + k, so the array's ids
  // have to be consecutive.
  return m == 1 ? allocator.AddVariableAutoName(type) : allocator.AddArrayAutoName(type, Shape{m});
}

}  // namespace

// Needs d >= 3; for d = 1 the unsigned d / 2 - 1 would wrap. A positive coefficient takes all
// pairs of the term's variables plus (d - 1) / 2 auxiliaries, any other a single auxiliary and no
// pairs. For d = 3 and a = 1 the result is x1x2 + x1x3 + x2x3 - (x1 + x2 + x3)w + w: all ones give
// 3 - 2w, at best 1, and two ones give 1 - w, at best 0.
void QuadratizeBinaryTerm(const Symbols& key, double a, VariableAllocator& allocator, Poly& result) {
  const auto& x = key.ids();
  const uint64_t d = x.size();
  if (a > 0) {
    const uint64_t m = (d - 1) / 2;
    // The loop over k serves q auxiliaries. For even d that is all m of them, for odd d one is
    // left over: d = 4 gives m = q = 1, d = 5 gives m = 2 and q = 1.
    const uint64_t q = d / 2 - 1;
    const uint32_t w = AddAuxiliaries(allocator, VariableType::Binary, m);
    for (uint64_t i = 0; i < d; ++i) {
      for (uint64_t j = i + 1; j < d; ++j) Add(result, Key2(x[i], x[j]), a);
    }
    for (uint64_t k = 0; k < q; ++k) {
      const uint32_t wk = w + static_cast<uint32_t>(k);
      for (uint32_t xp : x) Add(result, Key2(xp, wk), -2 * a);
      Add(result, Key1(wk), a * static_cast<double>(4 * k + 3));
    }
    // The leftover auxiliary takes -a per variable, half of what the loop uses. With d = 5 and all
    // ones, the ten pairs give 10a, the loop's auxiliary 3a - 10a and this one 3a - 5a, which
    // leaves a.
    if (d % 2 == 1) {
      const uint32_t wl = w + static_cast<uint32_t>(m - 1);
      for (uint32_t xp : x) Add(result, Key2(xp, wl), -a);
      Add(result, Key1(wl), a * static_cast<double>(d - 2));
    }
  } else {
    // Adds a·w·(sum of x - (d - 1)). The bracket is 1 when every x is 1 and at most 0 otherwise,
    // so with a < 0 the minimum is a at w = 1, or 0 at w = 0.
    const uint32_t w = allocator.AddVariableAutoName(VariableType::Binary);
    for (uint32_t xp : x) Add(result, Key2(xp, w), a);
    Add(result, Key1(w), -a * static_cast<double>(d - 1));
  }
}

// All coefficients are built from |a|; the sign of a enters only through form_p, which picks
// between two sets of offsets. For d = 3 and a = 1, with S the sum of the spins, the result is the
// pair sum + S + 3 - 2wS - 2w. All spins +1 give 9 - 8w, at best 1; all -1 give 3 + 4w, at best
// -1.
void QuadratizeIsingTerm(const Symbols& key, double a, VariableAllocator& allocator, Poly& result) {
  const auto& s = key.ids();
  const int64_t d = static_cast<int64_t>(s.size());
  const double abs_a = std::abs(a);
  const bool odd = d % 2 == 1;
  const bool form_p = odd == (a > 0);
  // The two counts differ only for even d: with d = 4 a negative coefficient needs 2 auxiliaries,
  // a positive one 1. For odd d both divisions give the same number.
  const int64_t m = form_p ? d / 2 : (d - 1) / 2;
  const uint32_t w = AddAuxiliaries(allocator, VariableType::Ising, static_cast<uint64_t>(m));
  for (int64_t l = 0; l < d; ++l) {
    for (int64_t j = l + 1; j < d; ++j) Add(result, Key2(s[l], s[j]), abs_a);
    if (odd) Add(result, Key1(s[l]), form_p ? abs_a : -abs_a);
  }
  for (int64_t k = 0; k < m; ++k) {
    const uint32_t wk = w + static_cast<uint32_t>(k);
    for (uint32_t sp : s) Add(result, Key2(sp, wk), -2 * abs_a);
    Add(result, Key1(wk), abs_a * static_cast<double>(form_p ? 8 * k + 4 - 2 * d : 8 * k + 8 - 2 * d));
  }
  // Without this constant the minimum would be the term plus an offset. For d = 4 and a = 1 the
  // factor is 6, so 3 is added: all spins +1 then give 6 + 3 - 8w, at best 1.
  const int64_t factor = odd ? d * d - d : (form_p ? d * d + d - 2 : d * d - 3 * d + 2);
  result += abs_a / 2 * static_cast<double>(factor);
}

Poly QuadratizeTermsIshikawaKZFD(const Poly& poly) {
  Poly result(poly.allocator(), Poly::TermMap{});
  // Pairs of a term's own variables mostly merge across terms; the auxiliary terms never do.
  std::size_t estimate = poly.size();
  for (const auto& [key, c] : poly.terms()) {
    const std::size_t d = key.size();
    // A term of degree 4 adds (4 + 1) * (4 / 2) = 10 entries. The figure only sizes the table, so
    // it need not be exact.
    if (d > 2) estimate += (d + 1) * (d / 2);
  }
  result.mutable_terms().reserve(estimate);
  // Each expansion goes straight into the result: the same merging as adding it as a
  // polynomial of its own, without one term map per term.
  for (const auto& [key, c] : poly.terms()) {
    if (key.size() <= 2) {
      result.AddTerm(key, c);
      continue;
    }
    const auto& records = poly.allocator()->variables;
    const auto& ids = key.ids();
    // The two expansions hold only for 0/1 and -1/+1 values respectively, so a long term must be
    // of one kind throughout. Two Binary ids and one Ising id fail both tests and end in the
    // throw.
    auto first_other = std::find_if(ids.begin(), ids.end(),
                                    [&](uint32_t id) { return records.type(id) != VariableType::Binary; });
    if (first_other == ids.end()) {
      QuadratizeBinaryTerm(key, c, *poly.allocator(), result);
    } else if (std::all_of(ids.begin(), ids.end(),
                           [&](uint32_t id) { return records.type(id) == VariableType::Ising; })) {
      QuadratizeIsingTerm(key, c, *poly.allocator(), result);
    } else {
      throw std::invalid_argument(
          "Quadratization of a term other than binary-only or Ising-only is not supported");
    }
  }
  return result;
}

void QuadratizeIshikawaKZFD(ConversionState& state) {
  auto needs = [](const TypeDegrees& d) { return d[kBinary] > 2 || d[kIsing] > 2; };
  auto cap = [](TypeDegrees& d) {
    d[kBinary] = std::min<int8_t>(d[kBinary], 2);
    d[kIsing] = std::min<int8_t>(d[kIsing], 2);
  };
  // Alternative 0 is the polynomial objective; a matrix one is at most quadratic and is left
  // alone.
  if (state.objective.index() == 0 && needs(state.objective_degrees)) {
    PolyRef& objective = std::get<0>(state.objective);
    // The reduced polynomial is complete before emplace replaces the one it is computed from.
    Poly reduced = QuadratizeTermsIshikawaKZFD(Deref(objective));
    objective.emplace(std::move(reduced));
    cap(state.objective_degrees);
  }
  // Starts at 1 and steps by 2 because polys alternates left side and penalty per constraint; left
  // sides are not touched here.
  for (std::size_t i = 1; i < state.polys.size(); i += 2) {
    if (!needs(state.poly_degrees[i])) continue;
    Poly reduced = QuadratizeTermsIshikawaKZFD(Deref(state.polys[i]));
    state.polys[i].emplace(std::move(reduced));
    cap(state.poly_degrees[i]);
  }
}

namespace {

// An ordered pair of variable ids as one key: (first, second), not normalised.
using PairKey = uint64_t;
// The first id fills the upper 32 bits, so comparing keys as integers orders them by first id,
// then second. (1, 2) becomes 2^32 + 2.
inline PairKey MakePair(uint32_t a, uint32_t b) { return (uint64_t{a} << 32) | b; }
inline uint32_t PairFirst(PairKey k) { return static_cast<uint32_t>(k >> 32); }
inline uint32_t PairSecond(PairKey k) { return static_cast<uint32_t>(k); }

struct PairRecord {
  uint32_t variable;   // the pair variable
  double weight_sum;   // sum of |coefficient · source weight| over its replacements
};

using IdList = boost::container::small_vector<uint32_t, 8>;

// The context of one run: pair counts, and the pairs made so far in creation order.
struct PairSubstitution {
  std::shared_ptr<VariableAllocator> allocator;
  boost::unordered_flat_map<PairKey, int64_t> pair_counts;
  // Stores positions in pairs rather than pointers, because push_back may move the records.
  boost::unordered_flat_map<PairKey, std::size_t> pair_index;
  std::vector<std::pair<PairKey, PairRecord>> pairs;

  // Uses find, not operator[], so that asking about an uncounted pair does not insert it.
  int64_t Count(PairKey key) const {
    auto it = pair_counts.find(key);
    return it == pair_counts.end() ? 0 : it->second;
  }
  // The pointer holds only until the next push_back on pairs; callers finish with it before they
  // create another pair.
  PairRecord* Find(PairKey key) {
    auto it = pair_index.find(key);
    return it == pair_index.end() ? nullptr : &pairs[it->second].second;
  }
};

// The term's Binary ids in monomial order, and its other ids (with repeats).
void SplitTermIds(const Symbols& key, const VariableAllocator& allocator, IdList& binary, IdList& other) {
  binary.clear();
  other.clear();
  for (uint32_t id : key.ids()) {
    (allocator.variables.type(id) == VariableType::Binary ? binary : other).push_back(id);
  }
}

void AddToPairCounts(PairSubstitution& context, const IdList& list, int64_t delta) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    for (std::size_t j = i + 1; j < list.size(); ++j) context.pair_counts[MakePair(list[i], list[j])] += delta;
  }
}

// Terms already within the target need no pairs. Non-Binary ids are never replaced, so a term that
// has more of them than the target cannot be brought down by pairing and is not counted either.
void CountTermPairs(PairSubstitution& context, const Symbols& key, int32_t target, IdList& binary, IdList& other) {
  if (static_cast<int64_t>(key.size()) <= target) return;
  SplitTermIds(key, *context.allocator, binary, other);
  if (static_cast<int64_t>(other.size()) > target) return;
  AddToPairCounts(context, binary, +1);
}

// Removes positions i < j from the list, keeping the order of the rest, and appends v.
void ReplacePair(IdList& list, std::size_t i, std::size_t j, uint32_t v) {
  // Position j goes first: erasing i before it would shift the element at j down by one.
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(j));
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
  list.push_back(v);
}

// Takes the first known pair in list order and then scans again from the start, since the appended
// variable may itself be half of a known pair. Stops at t ids or when no pair is known. The weight
// w is added as given for each reuse, so it must already be a magnitude, whereas CreatePairs takes
// the absolute value itself.
void ApplyKnownPairs(PairSubstitution& context, IdList& list, std::size_t t, double w) {
  while (list.size() > t && list.size() >= 2) {
    bool found = false;
    for (std::size_t i = 0; i < list.size() && !found; ++i) {
      for (std::size_t j = i + 1; j < list.size(); ++j) {
        PairRecord* record = context.Find(MakePair(list[i], list[j]));
        if (!record) continue;
        record->weight_sum += w;
        ReplacePair(list, i, j, record->variable);
        found = true;
        break;
      }
    }
    if (!found) return;
  }
}

// Shortens the list to t ids, favouring pairs with the highest remaining count so that later terms
// can reuse them. Ties go to the smaller key, which keeps the choice independent of hash table
// order. With two or more ids in the list, t must be at least 1, or a single remaining id would
// leave no pair to form and the loop would not end.
void CreatePairs(PairSubstitution& context, IdList& list, std::size_t t, double w) {
  std::vector<PairKey> candidates;
  // The pairs formed from the list as it stands may run out before the list is short
  // enough (more than 2t ids); then the pairs of the shortened list are formed again.
  while (list.size() > t) {
    candidates.clear();
    for (std::size_t i = 0; i < list.size(); ++i) {
      for (std::size_t j = i + 1; j < list.size(); ++j) candidates.push_back(MakePair(list[i], list[j]));
    }
    std::vector<std::pair<int64_t, PairKey>> ranked;
    ranked.reserve(candidates.size());
    for (PairKey key : candidates) ranked.emplace_back(context.Count(key), key);
    std::sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) {
      if (x.first != y.first) return x.first > y.first;
      return x.second < y.second;  // first id, then second id, ascending
    });
    // Counts and candidates are fixed for the round, so pairs that lost an id to an earlier
    // replacement are skipped. With ids 1 to 5, equal counts and t = 2, round one replaces (1, 2)
    // by v1 and (3, 4) by v2, leaving {5, v1, v2}; round two pairs (5, v1) and ends with {v2, v3}.
    for (const auto& [count, key] : ranked) {
      if (list.size() <= t) break;
      auto pi = std::find(list.begin(), list.end(), PairFirst(key));
      auto pj = std::find(list.begin(), list.end(), PairSecond(key));
      if (pi == list.end() || pj == list.end()) continue;
      std::size_t i = static_cast<std::size_t>(pi - list.begin());
      std::size_t j = static_cast<std::size_t>(pj - list.begin());
      if (i > j) std::swap(i, j);
      // A later round works on pair variables, and an earlier term may already have paired the
      // same ones.
      if (PairRecord* known = context.Find(key)) {
        known->weight_sum += std::abs(w);
        ReplacePair(list, i, j, known->variable);
        continue;
      }
      const uint32_t v = context.allocator->AddVariableAutoName(VariableType::Binary);
      context.pair_index.emplace(key, context.pairs.size());
      context.pairs.push_back({key, PairRecord{v, std::abs(w)}});
      ReplacePair(list, i, j, v);
    }
  }
}

// Returns the key to use in place of the given one and records its pairs in the context. A target
// of 5 means no reduction. The lists binary and other are scratch space owned by the caller and
// are overwritten.
Symbols ReduceTermDegree(PairSubstitution& context, const Symbols& key, int32_t target, double c, double weight,
                         bool left_side, IdList& binary, IdList& other) {
  if (target == 5 || static_cast<int64_t>(key.size()) < target) return key;
  SplitTermIds(key, *context.allocator, binary, other);
  const std::size_t nb = binary.size();
  const std::size_t nn = other.size();
  // Room is demanded for all non-Binary ids plus two Binary ones if the term has that many. Two
  // Binary ids and one Ising id with target 2 throw, as 2 < 1 + 2. Passing the check also gives
  // CreatePairs a t it can reach.
  if (static_cast<std::size_t>(target) < nn + std::min<std::size_t>(nb, 2)) {
    throw std::invalid_argument("Cannot reduce degree");
  }
  const std::size_t t = static_cast<std::size_t>(target) - nn;
  const double w = c * weight;
  const IdList original = binary;
  ApplyKnownPairs(context, binary, t, std::abs(w));
  // Left sides come with weight 0, which makes w zero, so the coefficient itself is passed and a
  // new pair still gets |c| as its weight.
  CreatePairs(context, binary, t, left_side ? c : w);
  // Uses the ids from before the replacement, because CountTermPairs counted the unreduced term
  // while binary may by now hold pair variables.
  AddToPairCounts(context, original, -1);
  other.insert(other.end(), binary.begin(), binary.end());
  return MakeMonomial(other.data(), other.size());
}

// Only the keys change; each coefficient is carried over, and AddTerm merges terms whose reduced
// keys coincide.
Poly ReducePolyDegree(PairSubstitution& context, const Poly& poly, int32_t target, double weight, bool left_side) {
  Poly result(poly.allocator(), Poly::TermMap{});
  result.mutable_terms().reserve(poly.size());
  IdList binary, other;
  for (const auto& [key, c] : poly.terms()) {
    result.AddTerm(ReduceTermDegree(context, key, target, c, weight, left_side, binary, other), c);
  }
  return result;
}

// Ties v to the product ab by the equality ab - v = 0. The penalty ab - 2av - 2bv + 3v is 0
// exactly when v = ab: for a = b = 1 it is 1 - v, for a single one it is v, and for a = b = 0 it
// is 3v. The weight scales with how strongly the replaced terms count: uses of magnitude 2 and 3
// with multiplier 1 give 5.
Constraint MakePairConstraint(const std::shared_ptr<VariableAllocator>& allocator, double substitution_multiplier,
                              bool native_equalities, uint32_t a, uint32_t b, uint32_t v, double weight_sum) {
  Poly left(allocator, Poly::TermMap{});
  left.mutable_terms().reserve(2);
  left.AddTerm(MakeMonomial({a, b}), 1.0);
  left.AddTerm(Key1(v), -1.0);
  Poly penalty;
  if (!native_equalities) {
    penalty = Poly(allocator, Poly::TermMap{});
    penalty.mutable_terms().reserve(4);
    penalty.AddTerm(MakeMonomial({a, b}), 1.0);
    penalty.AddTerm(MakeMonomial({a, v}), -2.0);
    penalty.AddTerm(MakeMonomial({b, v}), -2.0);
    penalty.AddTerm(Key1(v), 3.0);
  }
  Constraint constraint(Conditional(std::move(left), ConditionalOperator::EQ, {0.0, 0.0}),
                        std::make_shared<const Poly>(std::move(penalty)), "", PenaltyFormulation::Default);
  constraint.set_weight(weight_sum * substitution_multiplier);
  return constraint;
}

}  // namespace

// Counting runs over the polynomials before any reduction, since the ranking in CreatePairs looks
// at pairs shared between them. The reductions then go objective, penalties, left sides, all with
// one context, so a pair made for an earlier polynomial is reused in a later one.
std::vector<Constraint> QuadratizeSubstitute(ConversionState& state, const std::shared_ptr<VariableAllocator>& allocator,
                                             int32_t objective_target, int32_t equality_target,
                                             int32_t inequality_target, double substitution_multiplier,
                                             bool native_equalities) {
  PairSubstitution context;
  context.allocator = allocator;
  const int32_t a = objective_target;
  auto left_target = [&](std::size_t k) {
    const std::optional<bool>& native = state.native[k];
    // An unset entry gives the target that leaves the left side as it is; otherwise the flag tells
    // equality from inequality.
    if (!native) return 5;
    return *native ? equality_target : inequality_target;
  };
  const bool poly_objective = state.objective.index() == 0;
  IdList binary, other;

  // Counting.
  if (poly_objective) {
    for (const auto& [key, c] : Deref(std::get<0>(state.objective)).terms()) CountTermPairs(context, key, a, binary, other);
  }
  for (std::size_t i = 0; i < state.polys.size(); i += 2) {
    const int32_t target = left_target(i / 2);
    for (const auto& [key, c] : Deref(state.polys[i]).terms()) CountTermPairs(context, key, target, binary, other);
  }
  for (std::size_t i = 1; i < state.polys.size(); i += 2) {
    // The reduction loop below applies the same test, so penalties that will not be reduced do not
    // sway the ranking.
    if (state.poly_degrees[i][kBinary] <= a) continue;
    for (const auto& [key, c] : Deref(state.polys[i]).terms()) CountTermPairs(context, key, a, binary, other);
  }

  // Reduction.
  if (poly_objective && a < state.objective_degrees[kBinary]) {
    PolyRef& objective = std::get<0>(state.objective);
    Poly reduced = ReducePolyDegree(context, Deref(objective), a, 1.0, false);
    objective.emplace(std::move(reduced));
    state.objective_degrees[kBinary] = a;
  }
  for (std::size_t i = 1; i < state.polys.size(); i += 2) {
    if (state.poly_degrees[i][kBinary] <= a) continue;
    Poly reduced = ReducePolyDegree(context, Deref(state.polys[i]), a, state.weights[i / 2], false);
    state.polys[i].emplace(std::move(reduced));
    state.poly_degrees[i][kBinary] = a;
  }
  for (std::size_t i = 0; i < state.polys.size(); i += 2) {
    const int32_t target = left_target(i / 2);
    if (target == 5 || target >= state.poly_degrees[i][kBinary]) continue;
    Poly reduced = ReducePolyDegree(context, Deref(state.polys[i]), target, 0.0, true);
    state.polys[i].emplace(std::move(reduced));
    state.poly_degrees[i][kBinary] = target;
  }

  std::vector<Constraint> constraints;
  constraints.reserve(context.pairs.size());
  // A pair may contain the variable of an earlier pair; creation order puts the constraint
  // defining that variable first.
  for (const auto& [key, record] : context.pairs) {
    constraints.push_back(MakePairConstraint(allocator, substitution_multiplier, native_equalities, PairFirst(key),
                                             PairSecond(key), record.variable, record.weight_sum));
  }

  state.objective_degrees[kBinary] = std::min<int8_t>(state.objective_degrees[kBinary], 2);
  for (TypeDegrees& d : state.poly_degrees) d[kBinary] = std::min<int8_t>(d[kBinary], 2);
  return constraints;
}

}  // namespace libzor
