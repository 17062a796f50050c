#include "model/encoding.hpp"

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <optional>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/monomial.hpp"
#include "core/term_sink.hpp"
#include "module/errors.hpp"
#include "module/parallel_for.hpp"
#include "module/runtime.hpp"

namespace libzor {
namespace {

constexpr double kExactIntegerLimit = 9007199254740992.0;  // 2^53: larger widths are not exact in a double

uint64_t BitLength(uint64_t x) { return x == 0 ? 0 : 64 - static_cast<uint64_t>(__builtin_clzll(x)); }

// Smallest k with k(k+1)/2 >= D: the double estimate, corrected in integers
// where rounding would leave a gap or a negative last coefficient.
uint64_t TriangularCount(uint64_t d) {
  uint64_t k = static_cast<uint64_t>(std::ceil(std::sqrt(2.0 * static_cast<double>(d) + 0.25) - 0.5));
  auto triangular = [](uint64_t x) { return static_cast<unsigned __int128>(x) * (x + 1) / 2; };
  while (triangular(k) < d) ++k;
  while (k > 0 && triangular(k - 1) >= d) --k;
  return k;
}

[[noreturn]] void ThrowTooWide(std::string_view name) {
  throw std::invalid_argument(fmt::format("Integer variable {} has a range too wide to encode", name));
}

}  // namespace

IntegerEncodingPlan PlanIntegerEncoding(double lower, double upper, IntegerEncodingMethod method,
                                        std::string_view name) {
  IntegerEncodingPlan plan;
  const double l = std::ceil(lower);
  const double u = std::floor(upper);
  if (!(l <= u)) {
    throw std::invalid_argument(
        fmt::format("Integer variable {} has no integer between its bounds {} and {}", name, lower, upper));
  }
  const double width = u - l;
  if (!(width < kExactIntegerLimit)) ThrowTooWide(name);
  plan.lower = l;
  plan.width = static_cast<uint64_t>(width);
  const uint64_t d = plan.width;
  if (d == 0) return plan;

  const uint64_t k = TriangularCount(d);
  const uint64_t bits = BitLength(d);
  if (method == IntegerEncodingMethod::Default) {
    if (bits < std::min(k, d)) {
      method = IntegerEncodingMethod::Binary;
    } else if (k < d) {
      method = IntegerEncodingMethod::Linear;
    } else {
      method = IntegerEncodingMethod::Unary;
    }
  }
  auto& coefficients = plan.coefficients;
  switch (method) {
    case IntegerEncodingMethod::Unary:
      // One variable per unit: beyond the id space no allocator can hold them.
      if (d > std::numeric_limits<uint32_t>::max()) ThrowTooWide(name);
      coefficients.assign(d, 1);
      break;
    case IntegerEncodingMethod::Linear:
      coefficients.reserve(k);
      for (uint64_t i = 1; i < k; ++i) coefficients.push_back(i);
      coefficients.push_back(d - k * (k - 1) / 2);
      break;
    case IntegerEncodingMethod::Binary:
      coefficients.reserve(bits);
      for (uint64_t i = 0; i + 1 < bits; ++i) coefficients.push_back(uint64_t{1} << i);
      coefficients.push_back(d - (uint64_t{1} << (bits - 1)) + 1);
      break;
    default: throw std::logic_error("Unknown IntegerEncodingMethod");
  }
  return plan;
}

Poly EncodeInteger(double lower, double upper, IntegerEncodingMethod method,
                   const std::shared_ptr<VariableAllocator>& allocator) {
  const IntegerEncodingPlan plan = PlanIntegerEncoding(lower, upper, method, "");
  Poly result(allocator, plan.lower);
  if (plan.width == 0) return result;
  const std::size_t n = plan.coefficients.size();
  if (n > std::numeric_limits<uint32_t>::max() - allocator->size()) ThrowTooWide("");
  const uint32_t first = allocator->AddArrayAutoName(VariableType::Binary, Shape{n});
  result.mutable_terms().reserve(n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    const double c = static_cast<double>(plan.coefficients[i]);
    if (c != 0.0) result.AddTerm(Symbols(Symbols::Ids{first + static_cast<uint32_t>(i)}), c);
  }
  ReleaseIndex(result);  // one per encoded variable: a look-up index each would outweigh its terms
  return result;
}

Poly EncodeReal(double lower, double upper, RealEncodingMethod method,
                const std::shared_ptr<VariableAllocator>& allocator) {
  const double width = upper - lower;
  if (IsWithinTolerance(width)) return Poly(allocator, lower);
  switch (method) {
    case RealEncodingMethod::Random4:
    case RealEncodingMethod::Random8:
    case RealEncodingMethod::Random16:
    case RealEncodingMethod::Random32: break;
    default: throw std::logic_error("Unknown RealEncodingMethodType");
  }
  const uint32_t n = static_cast<uint32_t>(method) & 0xFFu;
  Poly result(allocator, Poly::TermMap{});
  result.mutable_terms().reserve(n + 1);
  const uint32_t first = allocator->AddArrayAutoName(VariableType::Binary, Shape{n});
  double sum = 0.0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t w = GlobalRandom.UniformInt(1, 10000);
    result.AddTerm(Symbols(Symbols::Ids{first + i}), static_cast<double>(w));
    sum += static_cast<double>(w);
  }
  result *= width;
  result /= sum;
  result += lower;
  return result;
}

namespace {

// Terms per piece of a rewrite on the pool.
constexpr std::size_t kRewritePiece = std::size_t{1} << 14;
// Operations a term of a small polynomial's rewrite costs, about (its expansion into bit products).
constexpr std::size_t kRewriteCost = 64;

// A replacement's terms, as the rewrites read them.
std::span<const Term> TermsOf(const Poly& replacement) { return {replacement.terms().data(), replacement.size()}; }

// Rewrites terms [first, last) of `poly`, each variable of the kind replaced by replacement(id), giving each
// new term to out(key, coefficient) in the order the additions take them.
template <typename Replacement, typename Out>
void RewriteTerms(const Poly& poly, std::size_t first, std::size_t last, VariableType type,
                  const SubstitutionMap& step_map, bool renames_others, Replacement&& replacement_of, Out&& out) {
  const VariableAllocator& allocator = *poly.allocator();
  auto type_of = [&](uint32_t id) { return allocator.variables.type(id); };
  const Term* terms = poly.terms().data();
  Symbols::Ids ids;
  boost::container::small_vector<TermView, 4> replacements;
  boost::container::small_vector<std::size_t, 4> choice;
  for (std::size_t t = first; t < last; ++t) {
    const auto& [key, c] = terms[t];
    ids.assign(key.ids().begin(), key.ids().end());
    const std::size_t kept = PartitionKindLast(ids, type_of, type);
    if (kept == ids.size() && !renames_others) {
      out(Symbols(key), c);
      continue;
    }
    for (std::size_t i = 0; renames_others && i < kept; ++i) {
      auto it = step_map.find(ids[i]);
      if (it != step_map.end()) ids[i] = it->second.terms().begin()->first.ids()[0];
    }
    if (kept == ids.size()) {
      out(MakeMonomial(ids.data(), ids.size()), c);
      continue;
    }
    replacements.clear();
    bool vanishes = false;
    for (std::size_t i = kept; i < ids.size(); ++i) {
      const std::span<const Term> replacement = replacement_of(ids[i]);
      replacements.push_back(TermView(replacement.data(), replacement.size(), replacement.size()));
      vanishes |= replacement.empty();
    }
    if (vanishes) continue;

    // Expand the product, the first replacement varying fastest.
    const std::size_t m = replacements.size();
    choice.assign(m, 0);
    for (;;) {
      double coefficient = c;
      Symbols monomial;
      auto& ids_out = monomial.mutable_ids();
      ids_out.assign(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(kept));
      for (std::size_t r = 0; r < m; ++r) {
        const Term& term = replacements[r][choice[r]];
        coefficient *= term.second;
        ids_out.insert(ids_out.end(), term.first.ids().begin(), term.first.ids().end());
      }
      if (!IsWithinTolerance(coefficient)) {
        NormalizeMonomial(monomial, allocator);
        out(std::move(monomial), coefficient);
      }
      std::size_t r = 0;
      while (r < m && ++choice[r] == replacements[r].size()) choice[r++] = 0;
      if (r == m) break;
    }
  }
}

// The product of at most two variables, in any order, emitted as the monomial rule makes it.
template <TermEmitter E>
inline void EmitProduct(E& out, const uint32_t* ids, std::size_t n, const VariableAllocator& allocator, double c) {
  if (n == 0) return out.Emit(kNoId, kNoId, c);
  if (n == 1) return out.Emit(ids[0], kNoId, c);
  const uint32_t a = std::min(ids[0], ids[1]), b = std::max(ids[0], ids[1]);
  if (a != b) return out.Emit(a, b, c);
  switch (SquareOf(a, allocator)) {
    case Square::kOne: return out.Emit(kNoId, kNoId, c);
    case Square::kSelf: return out.Emit(a, kNoId, c);
    case Square::kSquare: break;
  }
  out.Emit(a, a, c);
}

// The rewrite of a polynomial of degree at most two whose replacements are linear, its new terms emitted
// one by one as one group: a small constraint's penalty expands into hundreds of bit products, most of
// them met more than once, which a sink of packed keys sums without building a key. False where the
// polynomial or a replacement met is not of that form; the replacements met so far stay made, in the
// order the general rewrite would make them.
template <TermEmitter E, typename Replacement>
bool RewriteQuadraticLinear(const Poly& poly, VariableType type, Replacement&& replacement_of, E& out) {
  const VariableAllocator& allocator = *poly.allocator();
  for (const auto& [key, c] : poly.terms()) {
    if (key.size() > 2) return false;
  }
  auto linear = [](std::span<const Term> replacement) {
    for (const auto& [key, c] : replacement) {
      if (key.size() > 1) return false;
    }
    return true;
  };
  for (const auto& [key, c] : poly.terms()) {
    const auto& ids = key.ids();
    const std::size_t n = ids.size();
    uint32_t kept_id = 0;
    std::size_t kept = 0;
    std::optional<std::span<const Term>> first;
    std::optional<std::span<const Term>> second;
    // The order PartitionKindLast leaves: a kept id leads, the encoded ones follow in their order.
    for (std::size_t i = 0; i < n; ++i) {
      if (allocator.variables.type(ids[i]) != type) {
        kept_id = ids[i];
        ++kept;
      }
    }
    if (kept == n) {
      out.Emit(key, c);
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (allocator.variables.type(ids[i]) != type) continue;
      const std::span<const Term> replacement = replacement_of(ids[i]);
      if (!linear(replacement)) return false;
      (first ? second : first) = replacement;
    }
    if (first->empty() || (second && second->empty())) continue;
    uint32_t product[2];
    if (!second) {
      for (const auto& [rk, rc] : *first) {
        const double coefficient = c * rc;
        if (IsWithinTolerance(coefficient)) continue;
        std::size_t m = 0;
        if (kept) product[m++] = kept_id;
        if (!rk.empty()) product[m++] = rk.ids()[0];
        EmitProduct(out, product, m, allocator, coefficient);
      }
      continue;
    }
    // Two encoded ids: the first replacement varies fastest.
    for (const auto& [sk, sc] : *second) {
      for (const auto& [fk, fc] : *first) {
        const double coefficient = c * fc * sc;
        if (IsWithinTolerance(coefficient)) continue;
        std::size_t m = 0;
        if (!fk.empty()) product[m++] = fk.ids()[0];
        if (!sk.empty()) product[m++] = sk.ids()[0];
        EmitProduct(out, product, m, allocator, coefficient);
      }
    }
  }
  return true;
}

// The encoded variables of `poly` that `step_map` lacks, in the order a rewrite meets them; found in
// pieces on the pool.
std::vector<uint32_t> NewEncodedVariables(const Poly& poly, VariableType type, const SubstitutionMap& step_map,
                                          std::size_t pieces, std::size_t helpers) {
  const VariableAllocator& allocator = *poly.allocator();
  auto type_of = [&](uint32_t id) { return allocator.variables.type(id); };
  std::vector<std::vector<uint32_t>> found(pieces);
  const Term* terms = poly.terms().data();
  ParallelFor(pieces, 1, helpers, [&](std::size_t begin, std::size_t end) {
    Symbols::Ids ids;
    boost::unordered_flat_set<uint32_t> seen;
    for (std::size_t p = begin; p < end; ++p) {
      seen.clear();
      for (std::size_t t = p * kRewritePiece; t < std::min(poly.size(), (p + 1) * kRewritePiece); ++t) {
        ids.assign(terms[t].first.ids().begin(), terms[t].first.ids().end());
        const std::size_t kept = PartitionKindLast(ids, type_of, type);
        for (std::size_t i = kept; i < ids.size(); ++i) {
          if (!step_map.count(ids[i]) && seen.insert(ids[i]).second) found[p].push_back(ids[i]);
        }
      }
    }
  });
  std::vector<uint32_t> order;
  boost::unordered_flat_set<uint32_t> seen;
  for (const auto& list : found) {
    for (uint32_t id : list) {
      if (seen.insert(id).second) order.push_back(id);
    }
  }
  return order;
}

}  // namespace

namespace {

// `poly` rewritten; the new terms are summed as one pass of additions sums them, into `shared` where the
// steps share one sink. With `owner`, the polynomial it holds (`poly` itself) is dropped once its terms are
// rewritten, so that it is never held beside its rewritten form.
Poly SubstituteEncoded(const Poly& poly, VariableType type, const VariableEncoder& encoder, SubstitutionMap& step_map,
                       TermSink* shared, std::optional<bool>& renames_others_known, PolyRef* owner = nullptr,
                       const ReplacementIndex* index = nullptr) {
  // A polynomial of numbers alone has no variables to encode.
  if (!poly.allocator()) return poly;
  const Poly::AllocatorPtr target = poly.allocator();
  // Variables of other kinds are mapped only where a matrix was rebuilt, before any rewrite: the
  // encoder adds only variables of this kind, so one look over the map serves a whole step.
  if (!renames_others_known) {
    renames_others_known = std::any_of(step_map.begin(), step_map.end(), [&](const auto& entry) {
      return poly.allocator()->variables.type(entry.first) != type;
    });
  }
  const bool renames_others = *renames_others_known;
  // A replacement's terms: the index's where it has them, else the map's entry. With `adds`, a variable met
  // first is encoded into the map here (its nodes never move, so a replacement stays where it is while the
  // map grows); the pool's pieces only read it, every variable they meet encoded before.
  auto replacement_of = [&](uint32_t id, bool adds) -> std::span<const Term> {
    if (index) {
      if (const std::optional<std::span<const Term>> indexed = index->Find(id)) return *indexed;
    }
    if (!adds) return TermsOf(step_map.at(id));
    auto it = step_map.find(id);
    if (it == step_map.end()) it = step_map.emplace(id, encoder(poly.allocator()->variables[id])).first;
    return TermsOf(it->second);
  };
  const std::size_t pieces = (poly.size() + kRewritePiece - 1) / kRewritePiece;
  const std::size_t helpers = pieces < 2 ? 0 : ParallelHelpers(pieces, kRewritePiece * 8);
  std::vector<TermVector> rewritten(helpers == 0 ? 1 : pieces);
  // The rewritten terms are one group: a sum of its own plans for them, and for a rewrite that emits its
  // products one by one where the planner packs them.
  SumProfile profile{.terms = poly.size(), .threads = helpers + 1, .distinct = true};
  // The replacements met on the way add variables: packed keys must cover every id a table can hold.
  profile.fresh_keys = !shared && !renames_others && PackedPairKeys::Below(poly.allocator()->size()).has_value();
  if (profile.fresh_keys && PlanSum(profile).first == SumBackend::kPacked) {
    PackedEmitter emitter(PackedPairKeys::Wide());
    const bool rewritten =
        RewriteQuadraticLinear(poly, type, [&](uint32_t id) { return replacement_of(id, true); }, emitter);
    if (std::optional<TermVector> terms = rewritten ? emitter.Finish() : std::nullopt) {
      if (owner) owner->Clear();
      return Poly(target, Poly::TermMap::FromDistinct(std::move(*terms)));
    }
  }
  if (helpers == 0) {
    // One pass: each variable is encoded when first met, and the encoder appends to the allocator's table.
    rewritten[0].reserve(poly.size());
    RewriteTerms(
        poly, 0, poly.size(), type, step_map, renames_others, [&](uint32_t id) { return replacement_of(id, true); },
        [&](Symbols&& key, double c) { rewritten[0].emplace_back(std::move(key), c); });
  } else {
    // On the pool: the variables met first are encoded here, in the order a single pass meets them; the
    // pieces are then rewritten side by side.
    for (uint32_t id : NewEncodedVariables(poly, type, step_map, pieces, helpers)) {
      step_map.emplace(id, encoder(poly.allocator()->variables[id]));
    }
    ParallelFor(pieces, 1, helpers, [&](std::size_t begin, std::size_t end) {
      for (std::size_t p = begin; p < end; ++p) {
        TermVector& out = rewritten[p];
        out.reserve(kRewritePiece);
        RewriteTerms(
            poly, p * kRewritePiece, std::min(poly.size(), (p + 1) * kRewritePiece), type, step_map, renames_others,
            [&](uint32_t id) { return replacement_of(id, false); },
            [&](Symbols&& key, double c) { out.emplace_back(std::move(key), c); });
      }
    });
  }
  if (owner) owner->Clear();
  std::size_t total = 0;
  for (const TermVector& piece : rewritten) total += piece.size();
  profile.terms = total;
  profile.fresh_keys = false;
  std::optional<TermSink> own;
  TermSink& sink = shared ? *shared : own.emplace(profile);
  sink.Adopt(target);
  // Each new term is at most one term of the sum: room for all at once spares the copies of growing.
  sink.Reserve(total);
  for (TermVector& piece : rewritten) sink.Add(std::move(piece), 0);
  Poly result = sink.Take();
  ReleaseIndex(result);  // the room a sum that cancelled did not use
  return result;
}

}  // namespace

Poly SubstituteEncodedVariables(const Poly& poly, VariableType type, const VariableEncoder& encoder,
                                SubstitutionMap& step_map) {
  std::optional<bool> renames_others;
  return SubstituteEncoded(poly, type, encoder, step_map, nullptr, renames_others);
}

Poly RewriteEncoded(const Poly& poly, VariableType type, const SubstitutionMap& step_map, bool renames,
                    const ReplacementIndex* index) {
  const VariableEncoder none = [](const VariableRecord&) -> Poly {
    throw std::logic_error("a variable to rewrite has no encoding");
  };
  std::optional<bool> renames_others = renames;
  // With an entry for every variable met, the rewrite only looks the map up.
  return SubstituteEncoded(poly, type, none, const_cast<SubstitutionMap&>(step_map), nullptr, renames_others, nullptr,
                           index);
}

Matrix EncodeMatrixVariables(const Matrix& matrix, VariableType type, const VariableEncoder& encoder,
                             SubstitutionMap& step_map) {
  const std::shared_ptr<VariableAllocator>& allocator = matrix.allocator();
  const uint32_t base = allocator->size();
  const uint64_t n = matrix.size();
  const uint32_t first = matrix.first_id();

  // Each replacement as (new block position or -1 for the constant, coefficient).
  using LinearForm = std::vector<std::pair<int64_t, double>>;
  std::vector<LinearForm> forms(n);
  std::vector<bool> encoded(n);
  step_map.reserve(step_map.size() + n);
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t v = first + static_cast<uint32_t>(i);
    Poly replacement;
    if (allocator->variables.type(v) == type) {
      encoded[i] = true;
      replacement = encoder(allocator->variables[v]);
    } else {
      const VariableRecord source = allocator->variables[v];
      // Infinite bounds are none, as the record's own.
      constexpr double kNone = std::numeric_limits<double>::infinity();
      const uint32_t copy = allocator->EmplaceVariable(source.type, source.name, source.lower_bound.value_or(-kNone),
                                                       source.upper_bound.value_or(kNone));
      replacement = PolyFromMonomial(allocator, Symbols(Symbols::Ids{copy}));
    }
    LinearForm& form = forms[i];
    form.reserve(replacement.size());
    for (const auto& [key, c] : replacement.terms()) {
      form.emplace_back(key.empty() ? -1 : static_cast<int64_t>(key.ids()[0]) - base, c);
    }
    step_map.insert_or_assign(v, std::move(replacement));
  }

  const uint64_t m = allocator->size() - base;
  Matrix result(allocator, base, Shape{m});
  double* q_new = result.quadratic.data();
  double* p_new = result.linear.data();
  double constant = 0.0;
  const double* q = matrix.quadratic.data();
  const double* p = matrix.linear.data();
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t j = i; j < n; ++j) {
      const double u = q[i * n + j];
      if (u == 0.0) continue;
      for (const auto& [a, ca] : forms[i]) {
        for (const auto& [b, cb] : forms[j]) {
          const double product = ca * cb;
          if (IsWithinTolerance(product)) continue;
          const double x = u * product;
          if (a < 0 && b < 0) {
            constant += x;
          } else if (a < 0 || b < 0) {
            p_new[std::max(a, b)] += x;
          } else if (a == b) {
            switch (SquareOf(static_cast<uint32_t>(base + a), *allocator)) {
              case Square::kOne: constant += x; break;
              case Square::kSelf: p_new[a] += x; break;
              case Square::kSquare: q_new[a * m + a] += x; break;
            }
          } else {
            q_new[std::min(a, b) * m + std::max(a, b)] += x;
          }
        }
      }
    }
  }
  for (uint64_t i = 0; i < n; ++i) {
    const double t = p[i];
    if (t == 0.0) continue;
    for (const auto& [a, c] : forms[i]) {
      if (a < 0) {
        constant += c * t;
      } else {
        p_new[a] += c * t;
      }
    }
  }
  result.constant = matrix.constant + constant;
  return result;
}

namespace {

// How one variable of the encoded kind is checked and what its replacement costs.
struct EncodingCost {
  uint64_t terms;      // terms of its replacement (at most)
  uint64_t variables;  // new variables it takes
};

std::string_view KindName(VariableType type) { return type == VariableType::Integer ? "Integer" : "Real"; }

void CheckBoundsPresent(const VariableRecord& record, bool in_matrix) {
  if (record.lower_bound && record.upper_bound) return;
  // The texts are fixed; the note says which variable and what to give it.
  const bool lower = !record.lower_bound, upper = !record.upper_bound;
  std::string note = fmt::format(
      "The {} variable {} has no {}: give it bounds=(lower, upper) where it is created (gen.scalar, gen.array or "
      "gen.matrix), or set its {} (gen.variables[{}]).",
      KindName(record.type), record.name, lower && upper ? "bounds" : lower ? "lower bound" : "upper bound",
      lower && upper ? "lower_bound and upper_bound" : lower ? "lower_bound" : "upper_bound", record.id);
  if (in_matrix) {
    throw WithNote<std::runtime_error>(
        record.type == VariableType::Integer ? "Unbounded integer variable exists" : "Unbounded real variable exists",
        std::move(note));
  }
  throw WithNote<std::invalid_argument>(
      fmt::format("The conversion from {} variables to Binary variables does not support infinite bounds",
                  KindName(record.type)),
      std::move(note));
}

// Checks every variable the step will encode and every term it will expand
// before the step creates anything, so that a refused model leaves no
// encoding variable behind.
// Returns the number of variables the step will add.
uint64_t ValidateEncoding(const ConversionState& state, const VariableAllocator& allocator, VariableType type,
                          const std::function<EncodingCost(const VariableRecord&)>& cost) {
  const std::size_t t = static_cast<std::size_t>(type);
  // Each variable's new ones are counted once, by the part that costs it first; each part keeps the costs it
  // met, and stops at its first error.
  std::vector<uint8_t> counted(allocator.size(), 0);
  struct Part {
    uint64_t new_variables = 0;
    std::exception_ptr error;
  };
  struct Costs {
    Part& part;
    boost::unordered_flat_map<uint32_t, EncodingCost> met;
  };
  auto cost_of = [&](Costs& costs, uint32_t id, bool in_matrix) -> const EncodingCost& {
    auto it = costs.met.find(id);
    if (it != costs.met.end()) return it->second;
    const VariableRecord& record = allocator.variables[id];
    CheckBoundsPresent(record, in_matrix);
    const EncodingCost c = cost(record);
    if (std::atomic_ref<uint8_t>(counted[id]).exchange(1, std::memory_order_relaxed) == 0) {
      costs.part.new_variables += c.variables;
    }
    return costs.met.emplace(id, c).first->second;
  };
  auto check_poly = [&](Costs& costs, const Poly& poly) {
    for (const auto& [key, c] : poly.terms()) {
      uint64_t expansion = 1;
      for (uint32_t id : key.ids()) {
        if (allocator.variables.type(id) != type) continue;
        const uint64_t terms = cost_of(costs, id, false).terms;
        expansion = terms == 0 ? 0 : (expansion > kMaxTermExpansion / terms ? kMaxTermExpansion + 1 : expansion * terms);
      }
      if (expansion > kMaxTermExpansion) {
        throw std::invalid_argument(
            fmt::format("Encoding the {} variables of a term would expand it into more than {} terms",
                        KindName(type), kMaxTermExpansion));
      }
    }
  };
  Part objective_part;
  Costs objective_costs{objective_part, {}};
  uint64_t new_variables = 0;
  bool rebuilt = false;
  if (state.objective.index() == 1) {
    const Matrix& matrix = std::get<1>(state.objective);
    if (state.objective_degrees[t] > 0) {
      rebuilt = true;
      for (uint64_t k = 0; k < matrix.size(); ++k) {
        const uint32_t id = matrix.first_id() + static_cast<uint32_t>(k);
        if (allocator.variables.type(id) == type) {
          cost_of(objective_costs, id, true);
        } else {
          ++new_variables;  // its copy
        }
      }
    }
  } else if (state.objective_degrees[t] > 0) {
    check_poly(objective_costs, Deref(std::get<0>(state.objective)));
  }
  new_variables += objective_part.new_variables;
  // The polynomials a run at a time on the pool (each read is a miss: they lie apart); the first error of
  // the first run that met one is the one a pass in order meets.
  const std::vector<Part> parts = RowChunkParts<Part>(state.polys.size(), [&](std::size_t begin, std::size_t end) {
    Part part;
    Costs costs{part, {}};
    try {
      for (std::size_t i = begin; i < end; ++i) {
        if (!rebuilt && state.poly_degrees[i][t] == 0) continue;
        if (const DeferredPenalty* deferred = state.DeferredAt(i)) {
          // Its one variable of the kind is its slack (its left side's were met in the left side): met
          // first in a term with a Binary variable or alone, then in its square, which expands the most.
          const uint64_t terms = cost_of(costs, deferred->plan.slack, false).terms;
          const uint64_t square =
              terms == 0 ? 0 : (terms > kMaxTermExpansion / terms ? kMaxTermExpansion + 1 : terms * terms);
          if (std::max(terms, square) > kMaxTermExpansion) {
            throw std::invalid_argument(
                fmt::format("Encoding the {} variables of a term would expand it into more than {} terms",
                            KindName(type), kMaxTermExpansion));
          }
          continue;
        }
        check_poly(costs, Deref(state.polys[i]));
      }
    } catch (...) {
      part.error = std::current_exception();
    }
    return part;
  });
  for (const Part& part : parts) {
    if (part.error) std::rethrow_exception(part.error);
    new_variables += part.new_variables;
  }
  if (new_variables > std::numeric_limits<uint32_t>::max() - allocator.size()) {
    throw std::invalid_argument(
        fmt::format("Encoding the {} variables needs more variables than an allocator can hold", KindName(type)));
  }
  return new_variables;
}

// No polynomial meets the variable (the first polynomial that does, where the rewrites run side by side).
constexpr uint32_t kNotMet = UINT32_MAX;

SubstitutionMap EncodeVariables(ConversionState& state, VariableType type, const VariableEncoder& encoder,
                                uint64_t id_bound) {
  const std::size_t t = static_cast<std::size_t>(type);
  SubstitutionMap step_map;
  // Where every key is a pair of ids of a small table, the rewrites are summed in one table indexed by
  // the key, which each sum leaves empty for the next.
  std::size_t terms = 0;
  for (std::size_t i = 0; i < state.polys.size(); ++i) {
    if (state.poly_degrees[i][t] > 0) terms += Deref(state.polys[i]).size();
  }
  const SumProfile profile{.id_bound = id_bound, .terms = terms, .distinct = true, .sums = SumProfile::kUnknown};
  std::optional<TermSink> table;
  if (PlanSum(profile).first == SumBackend::kDenseTable) table.emplace(profile);
  TermSink* const sum_table = table ? &*table : nullptr;
  std::optional<bool> renames_others;
  bool rebuilt = false;
  if (state.objective.index() == 1) {
    if (state.objective_degrees[t] > 0) {
      Matrix rebuilt_matrix = EncodeMatrixVariables(std::get<1>(state.objective), type, encoder, step_map);
      state.objective.emplace<1>(std::move(rebuilt_matrix));
      rebuilt = true;
    }
  } else if (state.objective_degrees[t] > 0) {
    PolyRef& objective = std::get<0>(state.objective);
    Poly rewritten = SubstituteEncoded(Deref(objective), type, encoder, step_map, sum_table, renames_others, &objective);
    objective.emplace(std::move(rewritten));
  }
  // Many polynomials are rewritten side by side on the pool, each variable encoded first in the order
  // one pass over them meets it, so that the rewrites only read the map (the matrix's renamings and the
  // shared table keep the pass in order).
  std::size_t rewrite_count = 0, rewrite_terms = 0;
  if (!rebuilt && !sum_table) {
    for (std::size_t i = 0; i < state.polys.size(); ++i) {
      if (state.poly_degrees[i][t] == 0 || state.DeferredAt(i)) continue;
      ++rewrite_count;
      rewrite_terms += Deref(state.polys[i]).size();
    }
  }
  const std::size_t rewrite_helpers =
      rewrite_count < 2 ? 0 : ParallelHelpers(rewrite_count, kRewriteCost * (rewrite_terms / rewrite_count + 1));
  std::vector<std::size_t> side_by_side;
  // Which entries this step rewrites, for penalties built again from how they were made.
  state.encoded_by.resize(state.polys.size(), 0);
  const uint8_t step_bit = static_cast<uint8_t>(1u << state.encoding_steps.size());
  // A penalty the conversion built and no step after this one reads is made again from its record when
  // asked for: once rewritten, only what the steps after need of it is kept (its ids, its size), so that
  // the encoded penalties are never all held at once. One with a coefficient that is not finite stays, for
  // the model's check to report.
  const bool drops = state.ReplaysEncodedPenalties() && (type == VariableType::Real || !state.encode_reals);
  if (drops) {
    state.replay_terms.resize(state.built_plans.size(), 0);
    state.replay_marks.resize(std::max<std::size_t>(state.replay_marks.size(), id_bound), 0);
  }
  auto drop_rewritten = [&state, drops](std::size_t i) {
    if (!drops || i % 2 == 0 || i / 2 >= state.built_plans.size() || !state.built_plans[i / 2]) return;
    if (state.encoded_by[i] == 0 || state.polys[i].borrowed()) return;
    const Poly& penalty = Deref(state.polys[i]);
    if (penalty.size() == 0 || penalty.size() > UINT32_MAX) return;
    for (const auto& [key, c] : penalty.terms()) {
      if (!std::isfinite(c)) return;
    }
    for (const auto& [key, c] : penalty.terms()) {
      for (uint32_t id : key.ids()) std::atomic_ref<uint8_t>(state.replay_marks[id]).store(1, std::memory_order_relaxed);
    }
    state.replay_terms[i / 2] = static_cast<uint32_t>(penalty.size());
    state.polys[i].emplace(Poly());
  };
  // Side by side, only the polynomials where some variable is met first are read in order to encode it:
  // the first polynomial meeting each variable is found on the pool.
  std::vector<uint8_t> meets_first;
  if (rewrite_helpers != 0 && state.polys.size() < kNotMet) {
    std::vector<uint32_t> first(id_bound, kNotMet);
    ForEachRow(state.polys.size(), [&](std::size_t i) {
      if (state.poly_degrees[i][t] == 0 || state.DeferredAt(i)) return;
      const Poly& poly = Deref(state.polys[i]);
      if (!poly.allocator()) return;
      const VariableAllocator& allocator = *poly.allocator();
      for (const auto& [key, c] : poly.terms()) {
        for (uint32_t id : key.ids()) {
          if (allocator.variables.type(id) != type) continue;
          std::atomic_ref<uint32_t> slot(first[id]);
          uint32_t seen = slot.load(std::memory_order_relaxed);
          while (i < seen && !slot.compare_exchange_weak(seen, static_cast<uint32_t>(i), std::memory_order_relaxed)) {
          }
        }
      }
    });
    meets_first.assign(state.polys.size(), 0);
    for (const uint32_t i : first) {
      if (i != kNotMet) meets_first[i] = 1;
    }
  }
  Symbols::Ids met_ids;
  auto encode_met = [&](const Poly& poly) {
    if (!poly.allocator()) return;
    VariableAllocator& allocator = *poly.allocator();
    auto type_of = [&](uint32_t id) { return allocator.variables.type(id); };
    for (const auto& [key, c] : poly.terms()) {
      met_ids.assign(key.ids().begin(), key.ids().end());
      const std::size_t kept = PartitionKindLast(met_ids, type_of, type);
      for (std::size_t k = kept; k < met_ids.size(); ++k) {
        if (!step_map.count(met_ids[k])) step_map.emplace(met_ids[k], encoder(allocator.variables[met_ids[k]]));
      }
    }
  };
  for (std::size_t i = 0; i < state.polys.size(); ++i) {
    if (!rebuilt && state.poly_degrees[i][t] == 0) continue;
    if (DeferredPenalty* deferred = state.DeferredAt(i)) {
      // Not rewritten: its slack, the one variable of the kind it meets first, is encoded in its turn.
      const uint32_t slack = deferred->plan.slack;
      auto it = step_map.find(slack);
      if (it == step_map.end()) {
        const VariableAllocator& allocator = *deferred->source->conditional().left.allocator();
        it = step_map.emplace(slack, encoder(allocator.variables[slack])).first;
      }
      deferred->encoding = VariableEncoding{type, slack, it->second};
      continue;
    }
    state.encoded_by[i] |= step_bit;
    if (rewrite_helpers != 0) {
      if (meets_first.empty() || meets_first[i]) encode_met(Deref(state.polys[i]));
      side_by_side.push_back(i);
      continue;
    }
    Poly rewritten =
        SubstituteEncoded(Deref(state.polys[i]), type, encoder, step_map, sum_table, renames_others, &state.polys[i]);
    state.polys[i].emplace(std::move(rewritten));
    drop_rewritten(i);
  }
  if (!side_by_side.empty()) {
    const VariableEncoder none = [](const VariableRecord&) -> Poly {
      throw std::logic_error("a variable to rewrite has no encoding");
    };
    // Every variable met is encoded by now: the rewrites read the map only.
    const ReplacementIndex index(step_map);
    ParallelFor(side_by_side.size(), 16, rewrite_helpers, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        const std::size_t i = side_by_side[k];
        std::optional<bool> renames = false;  // the map holds encodings alone
        Poly rewritten =
            SubstituteEncoded(Deref(state.polys[i]), type, none, step_map, nullptr, renames, &state.polys[i], &index);
        state.polys[i].emplace(std::move(rewritten));
        drop_rewritten(i);
      }
    });
  }
  // The penalties an earlier step rewrote and this one did not.
  for (std::size_t i = 1; drops && i < state.polys.size(); i += 2) drop_rewritten(i);
  auto fold = [t](TypeDegrees& d) {
    d[kBinary] = std::max(d[kBinary], d[t]);
    d[t] = 0;
  };
  fold(state.objective_degrees);
  for (TypeDegrees& d : state.poly_degrees) fold(d);
  return step_map;
}

}  // namespace

SubstitutionMap EncodeIntegerVariables(ConversionState& state, const std::shared_ptr<VariableAllocator>& allocator,
                                       IntegerEncodingMethod method) {
  const uint64_t added = ValidateEncoding(state, *allocator, VariableType::Integer, [method](const VariableRecord& record) {
    const IntegerEncodingPlan plan =
        PlanIntegerEncoding(*record.lower_bound, *record.upper_bound, method, record.name);
    return EncodingCost{plan.coefficients.size() + (IsWithinTolerance(plan.lower) ? 0 : 1),
                        plan.coefficients.size()};
  });
  allocator->ReserveMore(added);
  const VariableEncoder encoder = [&allocator, method](const VariableRecord& record) {
    CheckBoundsPresent(record, false);
    return EncodeInteger(*record.lower_bound, *record.upper_bound, method, allocator);
  };
  return EncodeVariables(state, VariableType::Integer, encoder, uint64_t{allocator->size()} + added);
}

SubstitutionMap EncodeRealVariables(ConversionState& state, const std::shared_ptr<VariableAllocator>& allocator,
                                    RealEncodingMethod method) {
  const uint64_t added = ValidateEncoding(state, *allocator, VariableType::Real, [method](const VariableRecord& record) {
    if (IsWithinTolerance(*record.upper_bound - *record.lower_bound)) {
      return EncodingCost{IsWithinTolerance(*record.lower_bound) ? 0u : 1u, 0};
    }
    const uint64_t n = static_cast<uint32_t>(method) & 0xFFu;
    return EncodingCost{n + 1, n};
  });
  allocator->ReserveMore(added);
  const VariableEncoder encoder = [&allocator, method](const VariableRecord& record) {
    CheckBoundsPresent(record, false);
    return EncodeReal(*record.lower_bound, *record.upper_bound, method, allocator);
  };
  return EncodeVariables(state, VariableType::Real, encoder, uint64_t{allocator->size()} + added);
}

void ConversionState::EncodeIntegers(const Poly::AllocatorPtr& allocator, IntegerEncodingMethod method) {
  SubstitutionMap step = EncodeIntegerVariables(*this, allocator, method);
  KeepEncodingStep(VariableType::Integer, step, allocator);
  Compose(std::move(step), allocator);
}

void ConversionState::EncodeReals(const Poly::AllocatorPtr& allocator, RealEncodingMethod method) {
  SubstitutionMap step = EncodeRealVariables(*this, allocator, method);
  KeepEncodingStep(VariableType::Real, step, allocator);
  Compose(std::move(step), allocator);
}

void ConversionState::KeepEncodingStep(VariableType type, const SubstitutionMap& step,
                                       const Poly::AllocatorPtr& allocator) {
  const uint8_t bit = static_cast<uint8_t>(1u << encoding_steps.size());
  EncodingStep& kept = encoding_steps.emplace_back();
  kept.type = type;
  // Only a penalty built here is made again from its record: the map is kept where one was rewritten.
  bool wanted = false;
  for (std::size_t i = 1; ReplaysEncodedPenalties() && i < encoded_by.size() && !wanted; i += 2) {
    wanted = (encoded_by[i] & bit) != 0 && i / 2 < built_plans.size() && static_cast<bool>(built_plans[i / 2]);
  }
  if (!wanted) return;
  auto map = std::make_shared<const SubstitutionMap>(step);
  kept.index = std::make_shared<const ReplacementIndex>(*map);
  kept.map = std::move(map);
  kept.renames_others = std::any_of(step.begin(), step.end(), [&](const auto& entry) {
    return allocator->variables.type(entry.first) != type;
  });
}

}  // namespace libzor
