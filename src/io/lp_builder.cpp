#include "io/lp_builder.hpp"

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>

#include "constraint/constraint_blocks.hpp"
#include "constraint/range_estimate.hpp"
#include "core/monomial.hpp"
#include "core/poly_ops.hpp"
#include "core/term_sum.hpp"
#include "io/files.hpp"
#include "module/utf8.hpp"
#include "io/lp_parser.hpp"
#include "module/channels.hpp"
#include "module/parallel_for.hpp"

namespace libzor {

std::string FormatLpErrorBytes(std::string_view text, const std::string& filename, const LpParseError& error);

namespace {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return boost::hash<std::string_view>()(s); }
};
struct StringEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// Errors of the text travel up as this exception and are formatted once at the top.
struct LpBuildError {
  LpParseError error;
};

[[noreturn]] void Fail(std::string message, LpSpan span) { throw LpBuildError{{std::move(message), span}}; }

struct NarrowedBinary {
  bool zero = false;  ///< 0 lies within the bounds
  bool one = false;   ///< 1 does
  LpSpan span;        ///< the last bound line of the variable
};

class LpVariableTable {
 public:
  LpVariableTable() = default;

  /// The id of the identifier's variable, created on first use.
  uint32_t LookupId(std::string_view name) {
    if (auto it = ids_.find(name); it != ids_.end()) return it->second;
    VariableType type = VariableType::Real;
    if (binary_names.contains(name)) {
      type = narrowed_binaries.empty() || !narrowed_binaries.contains(name) ? VariableType::Binary
                                                                             : VariableType::Integer;
    } else if (general_names.contains(name)) {
      type = VariableType::Integer;
    }
    const Poly poly = generator.Scalar(type, std::string(name));
    if (poly.size() != 1 || poly.terms().begin()->first.size() != 1 ||
        !IsClose(poly.terms().begin()->second, 1.0)) {
      throw std::runtime_error("Not a single variable but a polynomial or constant");
    }
    const uint32_t id = poly.terms().begin()->first.ids()[0];
    generator.allocator->variables.Writable(id).SetLowerBound(0.0);
    ids_.emplace(name, id);
    return id;
  }

  /// The id of the document's name `index` (LpDocument::names), created on first use.
  uint32_t LookupIndex(uint32_t index) {
    uint32_t& id = by_index_[index];
    if (id == kNoId) id = LookupId(names_[index]);
    return id;
  }

  /// The id of a name whose variable LookupIndex made; reads only, so many threads may ask at once.
  uint32_t MadeIndex(uint32_t index) const { return by_index_[index]; }

  void SetNames(const std::vector<std::string_view>& names) {
    names_ = names;
    by_index_.assign(names.size(), kNoId);
  }

  /// Reads `name` as the number 1 instead of a variable (after SetNames).
  void Fold(std::string_view name) {
    folded_ = name;
    const auto it = std::find(names_.begin(), names_.end(), name);
    if (it != names_.end()) folded_index_ = static_cast<uint32_t>(it - names_.begin());
  }
  bool IsFolded(std::string_view name) const { return !folded_.empty() && name == folded_; }
  bool IsFoldedIndex(uint32_t index) const { return index == folded_index_; }

  Poly Lookup(std::string_view name) {
    const uint32_t id = LookupId(name);
    return PolyFromMonomial(generator.allocator, MakeMonomial({id}));
  }

  /// Takes `terms` from what products and powers may still make; fails past it.
  void SpendExpansion(double terms, LpSpan span) {
    if (terms > expansion_left) {
      Fail(fmt::format("the products and powers of the file make too many terms (more than {})", expansion_budget),
           span);
    }
    expansion_left -= terms;
  }

  void CheckDegree(double degree, LpSpan span) const {
    if (degree > max_degree) {
      Fail(fmt::format("a term of the file has too high a degree (more than {})", max_degree), span);
    }
  }

  VariableGenerator generator;
  std::string_view text;  ///< the file's text, which outlives the table
  double max_degree = kMinLpMaxDegree;
  double expansion_budget = kMinLpExpansionBudget;
  double expansion_left = kMinLpExpansionBudget;
  boost::unordered_flat_set<std::string_view, StringHash, StringEqual> binary_names;
  boost::unordered_flat_set<std::string_view, StringHash, StringEqual> general_names;
  /// Binaries whose bound lines leave them one value or none: each is an Integer (a Binary holds
  /// no bounds), fixed at that value once the bound lines are read.
  boost::unordered_flat_map<std::string_view, NarrowedBinary, StringHash, StringEqual> narrowed_binaries;

 private:
  static constexpr uint32_t kNoId = UINT32_MAX;
  // Names are views of the text, which outlives the table.
  boost::unordered_flat_map<std::string_view, uint32_t, StringHash, StringEqual> ids_;
  std::span<const std::string_view> names_;
  std::vector<uint32_t> by_index_;
  std::string_view folded_;
  uint32_t folded_index_ = kNoId;
};

Poly Evaluate(const LpExpr& expr, LpVariableTable& table);

// The key of the product of the variables `ids`, in any order.
Symbols MonomialOf(const std::vector<uint32_t>& ids, const VariableAllocator& allocator) {
  Symbols key(Symbols::Ids(ids.data(), ids.size()));
  NormalizeMonomial(key, allocator);
  return key;
}

// A product of single terms (x * x * ... * x), kept as its coefficient and unsorted ids and merged
// once at the end: merging factor by factor would copy the growing key each time, quadratic in
// the number of factors. The coefficient is multiplied in the same order as term by term, so the
// result is the same, a product falling within the tolerance included.
struct MonomialRun {
  bool active = false;
  double coefficient = 0.0;
  std::vector<uint32_t> ids;
  Poly::AllocatorPtr allocator;

  void Start(const Poly& single) {
    const auto& [key, c] = *single.terms().begin();
    active = true;
    coefficient = c;
    ids.assign(key.ids().begin(), key.ids().end());
    allocator = single.allocator();
  }

  /// Multiplies by a single term; false, ending the run, when the product falls within the tolerance.
  bool Multiply(const Poly& factor) {
    const auto& [key, c] = *factor.terms().begin();
    coefficient = coefficient * c;
    ids.insert(ids.end(), key.ids().begin(), key.ids().end());
    if (IsWithinTolerance(coefficient)) {
      active = false;
      return false;
    }
    return true;
  }

  /// The product as a polynomial; the run is over.
  Poly Finish() {
    Poly result;
    result.set_allocator(allocator);
    if (active) result.AddTerm(MonomialOf(ids, *allocator), coefficient);
    active = false;
    ids.clear();
    return result;
  }
};

// Adds c to the key's term; a new term within the tolerance of zero is not kept (a scaled
// group can make one from coefficients that are not).
void AddLpTerm(Poly& target, Symbols&& key, double c) {
  if (IsWithinTolerance(c) && target.terms().find(key) == target.terms().end()) return;
  target.AddTerm(std::move(key), c);
}

double ConstantOf(const Poly& poly) {
  if (poly.empty()) return 0.0;
  return poly.terms().begin()->second;
}

bool IsPlainConstant(const Poly& poly) {
  return poly.size() == 0 || (poly.size() == 1 && poly.terms().begin()->first.empty());
}

// The value of a run of exponents, right to left: x^2^3 is x^(2^3).
double EvaluateExponent(const LpExpr* first, const LpExpr* last, LpVariableTable& table) {
  if (first == last) return 1.0;
  // Check each operand left to right first, so the first bad one is reported.
  std::vector<double> values;
  for (const LpExpr* e = first; e != last; ++e) {
    const Poly poly = Evaluate(*e, table);
    if (!IsPlainConstant(poly)) Fail("rhs of exponentiation must be a number", e->span);
    const double c = ConstantOf(poly);
    if (c < 0) Fail("rhs of exponentiation must be positive", e->span);
    const double r = std::round(c);
    if (!(std::fabs(c - r) <= 1e-10)) Fail("rhs of exponentiation must be an integer", e->span);
    values.push_back(r);
  }
  double t = 1.0;
  for (auto it = values.rbegin(); it != values.rend(); ++it) t = std::round(std::pow(*it, t));
  return t;
}

// Upper estimate of the terms of base^n: the monomials of degree n in base's terms.
double PowerTermsEstimate(std::size_t size, double n) {
  if (size <= 1 || n <= 1) return double(size);
  double estimate = 1.0;
  // C(size + n - 1, n), stopping once it passes the limit.
  for (double k = 1; k <= n && estimate <= kMaxLpProductTerms; ++k) estimate = estimate * (double(size) - 1 + k) / k;
  return estimate;
}

Poly Evaluate(const LpExpr& expr, LpVariableTable& table) {
  switch (expr.kind) {
    case LpExprKind::Sum: {
      Poly result = Evaluate(expr.children.front(), table);
      for (std::size_t i = 1; i < expr.children.size(); ++i) result += Evaluate(expr.children[i], table);
      return result;
    }
    case LpExprKind::Product: {
      Poly result = Evaluate(expr.children.front(), table);
      MonomialRun run;
      for (std::size_t i = 1; i < expr.children.size(); ++i) {
        const LpExpr& child = expr.children[i];
        Poly factor = Evaluate(child, table);
        const double estimate = double(run.active ? 1 : result.size()) * double(factor.size());
        if (estimate > kMaxLpProductTerms) {
          Fail(fmt::format("the product has too many terms (more than {})", kMaxLpProductTerms), child.span);
        }
        table.SpendExpansion(estimate, child.span);
        if (!run.active && result.size() == 1 && !result.terms().begin()->first.empty() && factor.size() == 1) {
          run.Start(result);
        }
        if (run.active && factor.size() == 1) {
          if (run.Multiply(factor)) table.CheckDegree(double(run.ids.size()), child.span);
          if (run.active) continue;
          result = run.Finish();
          continue;
        }
        if (run.active) result = run.Finish();
        result *= factor;
      }
      if (run.active) result = run.Finish();
      return result;
    }
    case LpExprKind::Negation:
      return -Evaluate(expr.children.front(), table);
    case LpExprKind::Reciprocal: {
      const LpExpr& child = expr.children.front();
      const Poly divisor = Evaluate(child, table);
      if (!IsPlainConstant(divisor)) Fail("rhs of division must be a number", child.span);
      const double c = ConstantOf(divisor);
      if (IsWithinTolerance(c)) Fail("division by zero", child.span);
      return Poly(1.0 / c);
    }
    case LpExprKind::Power: {
      Poly base = Evaluate(expr.children.front(), table);
      const LpExpr* exponents = expr.children.data() + 1;
      const double n = EvaluateExponent(exponents, expr.children.data() + expr.children.size(), table);
      if (!(n <= kMaxLpExponent)) Fail(fmt::format("exponent must not exceed {}", kMaxLpExponent), exponents->span);
      table.CheckDegree(double(base.Degree()) * n, exponents->span);
      const double estimate = PowerTermsEstimate(base.size(), n);
      if (estimate > kMaxLpProductTerms) {
        Fail(fmt::format("the power has too many terms (more than {})", kMaxLpProductTerms), exponents->span);
      }
      table.SpendExpansion(estimate, exponents->span);
      return PolyPow(base, static_cast<unsigned>(n));
    }
    case LpExprKind::Name:
      if (table.IsFolded(expr.name)) return Poly(1.0);
      return table.Lookup(expr.name);
    case LpExprKind::Number:
      return IsWithinTolerance(expr.value) ? Poly() : Poly(expr.value);
  }
  return Poly();
}

bool IsSimpleProduct(const LpExpr& expr) {
  for (const LpExpr& child : expr.children) {
    if (child.kind == LpExprKind::Product ? !IsSimpleProduct(child)
                                          : child.kind != LpExprKind::Number && child.kind != LpExprKind::Name) {
      return false;
    }
  }
  return true;
}

// A term of the form number, name, or a product of numbers and names, read without
// building intermediate polynomials; false when the node is of another form.
bool TermOf(const LpExpr& expr, LpVariableTable& table, double& coefficient, std::vector<uint32_t>& ids) {
  switch (expr.kind) {
    case LpExprKind::Number:
      coefficient *= IsWithinTolerance(expr.value) ? 0.0 : expr.value;
      return true;
    case LpExprKind::Name:
      if (!table.IsFolded(expr.name)) ids.push_back(table.LookupId(expr.name));
      return true;
    case LpExprKind::Product:
      // "3 x * y" nests the coefficient's product inside the product.
      if (!IsSimpleProduct(expr)) return false;
      for (const LpExpr& child : expr.children) TermOf(child, table, coefficient, ids);
      return true;
    default:
      return false;
  }
}

// Adds scale * expr to target. Sums of simple terms, the bulk of any large file, are
// added term by term; everything else goes through the polynomial arithmetic.
void EvaluateInto(const LpExpr& expr, double scale, LpVariableTable& table, Poly& target,
                  std::vector<uint32_t>& ids) {
  switch (expr.kind) {
    case LpExprKind::Sum:
      for (const LpExpr& child : expr.children) EvaluateInto(child, scale, table, target, ids);
      return;
    case LpExprKind::Negation:
      EvaluateInto(expr.children.front(), -scale, table, target, ids);
      return;
    case LpExprKind::Number:
    case LpExprKind::Name:
    case LpExprKind::Product: {
      if (expr.kind == LpExprKind::Product) {
        // [ ... ] / 2 and similar: a sum scaled by constant factors that follow it.
        const LpExpr& head = expr.children.front();
        bool scaled_group = head.kind == LpExprKind::Sum && expr.children.size() >= 2;
        double factor = 1.0;
        for (std::size_t i = 1; scaled_group && i < expr.children.size(); ++i) {
          const LpExpr& c = expr.children[i];
          if (c.kind == LpExprKind::Number) {
            factor *= IsWithinTolerance(c.value) ? 0.0 : c.value;
          } else if (c.kind == LpExprKind::Reciprocal && c.children.front().kind == LpExprKind::Number &&
                     !IsWithinTolerance(c.children.front().value)) {
            factor *= 1.0 / c.children.front().value;
          } else {
            scaled_group = false;
          }
        }
        if (scaled_group && factor != 0.0) {
          EvaluateInto(head, scale * factor, table, target, ids);
          return;
        }
      }
      double coefficient = 1.0;
      ids.clear();
      if (TermOf(expr, table, coefficient, ids)) {
        if (coefficient == 0.0) return;
        Symbols key;
        if (!ids.empty()) {
          table.CheckDegree(double(ids.size()), expr.span);
          key = MonomialOf(ids, *table.generator.allocator);
          if (!target.allocator()) target.set_allocator(table.generator.allocator);
        }
        AddLpTerm(target, std::move(key), scale * coefficient);
        return;
      }
      break;
    }
    default:
      break;
  }
  Poly value = Evaluate(expr, table);
  if (scale != 1.0) value *= scale;
  target += value;
}

// Code of a key of at most two ids over `n` variables in a dense numbering, or -1 for a longer key.
int64_t KeyCode(const Symbols& key, uint64_t n) {
  const auto& ids = key.ids();
  switch (ids.size()) {
    case 0: return 0;
    case 1: return int64_t(1 + ids[0]);
    case 2: {
      const uint64_t lo = std::min(ids[0], ids[1]), hi = std::max(ids[0], ids[1]);
      return int64_t(1 + n + hi * (hi + 1) / 2 + lo);
    }
    default: return -1;
  }
}

// Whether the keys are pairwise distinct: by comparing every pair for a few terms (a row), else with a
// bit per possible key when that table is small; nullopt when it would not be.
std::optional<bool> KeysDistinct(const TermVector& terms, uint64_t n) {
  constexpr std::size_t kPairwise = 16;
  if (terms.size() <= kPairwise) {
    for (std::size_t i = 1; i < terms.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (terms[i].first == terms[j].first) return false;
      }
    }
    return true;
  }
  const uint64_t codes = 1 + n + n * (n + 1) / 2;
  if (codes > std::max<uint64_t>(uint64_t{1} << 20, 64 * uint64_t(terms.size()))) return std::nullopt;
  std::vector<uint64_t> seen((codes + 63) / 64, 0);
  for (const Term& term : terms) {
    const int64_t code = KeyCode(term.first, n);
    if (code < 0) return std::nullopt;
    uint64_t& word = seen[uint64_t(code) >> 6];
    const uint64_t bit = uint64_t{1} << (uint64_t(code) & 63);
    if (word & bit) return false;
    word |= bit;
  }
  return true;
}

constexpr std::string_view kNotFinite = "coefficient must be a finite number";

bool AllFinite(const Poly& poly) {
  for (const auto& [key, c] : poly.terms()) {
    if (!std::isfinite(c)) return false;
  }
  return true;
}

// Makes the variables the terms name, in the order they name them, as adding the terms one by one
// does.
void MakeVariables(std::span<const LpFlatTerm> flat, LpVariableTable& table) {
  for (const LpFlatTerm& term : flat) {
    for (uint8_t k = 0; k < term.count; ++k) {
      if (!table.IsFoldedIndex(term.names[k])) table.LookupIndex(term.names[k]);
    }
  }
}

// A sum of at least this many terms has its terms made on the pool.
constexpr std::size_t kParallelFlatTerms = std::size_t{1} << 15;
constexpr std::size_t kFlatTermsPerTask = std::size_t{1} << 13;

// The terms in order, each added as the tree's evaluation would add it, over variables MakeVariables
// made. Each is finite (the flat reader takes no other); the sum fails at `span` when adding them
// makes one that is not. With `pooled`, a long sum's terms are made on the pool.
Poly EvaluateFlat(std::span<const LpFlatTerm> flat, const LpVariableTable& table, const LpSpan& span,
                  bool pooled) {
  const VariableAllocator& allocator = *table.generator.allocator;
  // Every term built at its place; a skipped one (a zero coefficient) as a NaN, which no term has,
  // taken out after. A chunk builds every term of its own, so nothing is left unbuilt on a failure.
  TermVector terms;
  UnbuiltTerms room(terms, flat.size());
  AdviseHugePages(room.data(), flat.size() * sizeof(Term));
  constexpr double kSkipped = std::numeric_limits<double>::quiet_NaN();
  std::atomic<bool> has_variables{false}, skipped{false}, failed{false};
  std::exception_ptr failure;
  const auto build = [&](std::size_t first, std::size_t last) {
    bool variables = false, skips = false;
    for (std::size_t i = first; i < last; ++i) {
      const LpFlatTerm& term = flat[i];
      Term* out = room.data() + i;
      try {
        uint32_t ids[KeyIds::kInline];  // a key's inline size, so the compiler sees the key's reads stay inside
        uint8_t count = 0;
        for (uint8_t k = 0; k < term.count; ++k) {
          if (!table.IsFoldedIndex(term.names[k])) ids[count++] = table.MadeIndex(term.names[k]);
        }
        if (term.skip) {
          std::construct_at(out, Symbols(), kSkipped);
          skips = true;
          continue;
        }
        variables = variables || count != 0;
        if (count == 2) {
          std::construct_at(out, MultiplyVariables(ids[0], ids[1], allocator), term.value);
          continue;
        }
        std::construct_at(out, std::piecewise_construct, std::forward_as_tuple(ids, count),
                          std::forward_as_tuple(term.value));
      } catch (...) {
        std::construct_at(out, Symbols(), kSkipped);
        if (!failed.exchange(true)) failure = std::current_exception();
        for (std::size_t j = i + 1; j < last; ++j) std::construct_at(room.data() + j, Symbols(), kSkipped);
        break;
      }
    }
    if (variables) has_variables.store(true, std::memory_order_relaxed);
    if (skips) skipped.store(true, std::memory_order_relaxed);
  };
  const std::size_t helpers =
      pooled && flat.size() >= kParallelFlatTerms ? ParallelHelpers(flat.size() / kFlatTermsPerTask, kFlatTermsPerTask * 16) : 0;
  if (helpers == 0) {
    build(0, flat.size());
  } else {
    ParallelFor(flat.size(), kFlatTermsPerTask, helpers, build);
  }
  room.Finish();
  if (failure) std::rethrow_exception(failure);
  if (skipped.load()) std::erase_if(terms, [](const Term& term) { return std::isnan(term.second); });
  Poly result;
  if (has_variables.load()) result.set_allocator(table.generator.allocator);
  if (KeysDistinct(terms, table.generator.allocator->size()).value_or(false)) {
    // Every key new: the terms as they are, less those too small to keep, and no index yet.
    std::erase_if(terms, [](const Term& term) { return IsWithinTolerance(term.second); });
    result.mutable_terms() = TermMap::FromDistinct(std::move(terms));
    return result;
  }
  result.mutable_terms().reserve(terms.size());
  const std::size_t count = terms.size();
  double largest = 0.0;
  for (Term& term : terms) {
    largest = std::max(largest, std::fabs(term.second));
    AddLpTerm(result, std::move(term.first), term.second);
  }
  // Only terms that together pass the largest double can add up to one that is not finite.
  if (largest > std::numeric_limits<double>::max() / double(count) && !AllFinite(result)) {
    Fail(std::string(kNotFinite), span);
  }
  return result;
}

// The summand of the sum `tree` after which the sum first holds a coefficient that is not finite
// (evaluated again: the failure it leads to ends the build).
LpSpan NonFiniteSummand(const LpExpr& tree, LpVariableTable& table) {
  if (tree.kind != LpExprKind::Sum) return tree.span;
  table.expansion_left = table.expansion_budget;
  Poly partial;
  std::vector<uint32_t> ids;
  for (const LpExpr& child : tree.children) {
    Poly part;
    EvaluateInto(child, 1.0, table, part, ids);
    if (part.allocator() && !partial.allocator()) partial.set_allocator(part.allocator());
    for (const auto& [key, c] : part.terms()) {
      partial.AddTerm(key, c);
      const auto it = partial.terms().find(key);
      if (!std::isfinite(c) || (it != partial.terms().end() && !std::isfinite(it->second))) return child.span;
    }
  }
  return tree.span;
}

// The summand of a flat sum after which it first holds a coefficient that is not finite, as the
// general path finds it: the sum's text read again through the general grammar.
LpSpan NonFiniteFlatSummand(const LpSum& sum, LpVariableTable& table) {
  LpParser parser;
  parser.rest = std::string_view(sum.span.start, static_cast<std::size_t>(table.text.data() + table.text.size() -
                                                                          sum.span.start));
  parser.at_line_start = false;
  AdvanceLp(parser);
  auto tree = ParseLpSum(parser);
  if (const LpExpr* expr = std::get_if<LpExpr>(&tree)) return NonFiniteSummand(*expr, table);
  return sum.span;
}

Poly EvaluateLpSum(const LpSum& sum, const LpDocument& doc, LpVariableTable& table) {
  if (sum.flat) {
    const std::span<const LpFlatTerm> terms = doc.TermsOf(sum);
    MakeVariables(terms, table);
    try {
      return EvaluateFlat(terms, table, sum.span, true);
    } catch (LpBuildError& failure) {
      if (failure.error.message == kNotFinite) failure.error.span = NonFiniteFlatSummand(sum, table);
      throw;
    }
  }
  Poly result;
  std::vector<uint32_t> ids;
  EvaluateInto(*sum.tree, 1.0, table, result, ids);
  if (!AllFinite(result)) Fail(std::string(kNotFinite), NonFiniteSummand(*sum.tree, table));
  return result;
}

void ApplyBound(const LpBound& bound, LpVariableTable& table) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (table.IsFolded(bound.name)) return;
  const uint32_t id = table.LookupId(bound.name);
  const bool lower_side = bound.form != LpBoundForm::Upper;
  const bool upper_side = bound.form != LpBoundForm::Lower;
  // A two-sided or free line replaces both bounds, so the old upper bound must not
  // refuse the new lower one.
  if (lower_side && upper_side) table.generator.allocator->variables.Writable(id).SetUpperBound(std::nullopt);
  if (lower_side) {
    const double l = bound.lower.value;
    if (l == kInf) Fail(fmt::format("lower bound of the variable \"{}\" must not be inf", bound.name), bound.lower.span);
    VariableRecord& record = table.generator.allocator->variables.Writable(id);
    record.SetLowerBound(l == -kInf ? std::nullopt : std::optional<double>(l));
  }
  if (upper_side) {
    const double u = bound.upper.value;
    if (u == -kInf) {
      Fail(fmt::format("upper bound of the variable \"{}\" must not be negative inf", bound.name), bound.upper.span);
    }
    VariableRecord& record = table.generator.allocator->variables.Writable(id);
    if (u == kInf) {
      record.SetUpperBound(std::nullopt);
    } else {
      if (record.lower_bound && *record.lower_bound > u) {
        const double lo = *record.lower_bound;
        std::string message = fmt::format("the upper bound ({}) should not be less than the lower bound ({})", u, lo);
        if (IsWithinTolerance(std::fabs(lo))) message += "\nnote: the lower bound is set to zero by default";
        Fail(std::move(message), bound.upper.span);
      }
      record.SetUpperBound(u);
    }
  }
}

// Finds the binaries whose bound lines, applied as to an Integer, leave out 0 or 1 ("x = 0", as
// Gurobi writes a fixed binary; "x <= 0"; "1 <= x").
void FindNarrowedBinaries(const LpDocument& doc, LpVariableTable& table) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Range {
    double lower = 0.0, upper = kInf;
    LpSpan span;
  };
  boost::unordered_flat_map<std::string_view, Range, StringHash, StringEqual> ranges;
  for (const LpBound& bound : doc.bounds.entries) {
    if (!table.binary_names.contains(bound.name)) continue;
    Range& range = ranges[bound.name];
    if (bound.form != LpBoundForm::Upper) range.lower = bound.lower.value;
    if (bound.form != LpBoundForm::Lower) range.upper = bound.upper.value;
    range.span = bound.span;
  }
  for (const auto& [name, range] : ranges) {
    NarrowedBinary narrowed{range.lower <= 0 && 0 <= range.upper, range.lower <= 1 && 1 <= range.upper, range.span};
    if (!(narrowed.zero && narrowed.one)) table.narrowed_binaries.emplace(name, narrowed);
  }
}

// Fixes each narrowed binary, read as an Integer with the file's bounds, at the value it keeps;
// fails at the first binary (in the file) that keeps neither.
void FixNarrowedBinaries(LpVariableTable& table) {
  const std::pair<const std::string_view, NarrowedBinary>* empty = nullptr;
  for (const auto& entry : table.narrowed_binaries) {
    const NarrowedBinary& narrowed = entry.second;
    if (!narrowed.zero && !narrowed.one) {
      if (!empty || narrowed.span.start < empty->second.span.start) empty = &entry;
      continue;
    }
    VariableRecord& record = table.generator.allocator->variables.Writable(table.LookupId(entry.first));
    const double value = narrowed.zero ? 0.0 : 1.0;
    record.SetUpperBound(std::nullopt);
    record.SetLowerBound(value);
    record.SetUpperBound(value);
  }
  if (empty) {
    Fail(fmt::format("the bounds of the binary variable \"{}\" leave it neither 0 nor 1", empty->first),
         empty->second.span);
  }
}

// Gurobi writes an objective constant c as the term "c Constant" with the bound line "Constant = 1",
// and reads such a column back as the constant; so does save_lp.
constexpr std::string_view kConstantName = "Constant";

bool Mentions(const LpExpr& expr, std::string_view name) {
  if (expr.kind == LpExprKind::Name) return expr.name == name;
  for (const LpExpr& child : expr.children) {
    if (Mentions(child, name)) return true;
  }
  return false;
}

// With `zero_terms` false a flat term with a zero coefficient is no use of the name: a row's
// "0 Constant" (save_lp's row without variables) adds nothing.
bool Mentions(const LpSum& sum, const LpDocument& doc, std::string_view name, bool zero_terms) {
  if (!sum.flat) return Mentions(*sum.tree, name);
  for (const LpFlatTerm& term : doc.TermsOf(sum)) {
    if (term.skip && !zero_terms) continue;
    for (uint8_t k = 0; k < term.count; ++k) {
      if (doc.names[term.names[k]] == name) return true;
    }
  }
  return false;
}

// Whether the column "Constant" is the objective's constant: fixed at 1 by "Constant = 1" lines
// only, and used nowhere but in the objective (a row may hold it times 0). A file that read before
// never holds such a line.
bool IsObjectiveConstantColumn(const LpDocument& doc) {
  bool fixed = false;
  for (const LpBound& bound : doc.bounds.entries) {
    if (bound.name != kConstantName) continue;
    if (bound.form != LpBoundForm::Fixed || bound.lower.value != 1.0) return false;
    fixed = true;
  }
  if (!fixed) return false;
  for (const auto* list : {&doc.types.binaries, &doc.types.generals, &doc.types.semis}) {
    if (std::find(list->begin(), list->end(), kConstantName) != list->end()) return false;
  }
  for (const auto& run : doc.constraints.rows.runs()) {
    for (const LpRow& row : run) {
      if (Mentions(row.constraint.lhs, doc, kConstantName, false)) return false;
    }
  }
  return Mentions(doc.objective.expr, doc, kConstantName, true);
}

// The relation of a row as the factory's operator and formulation (equal_to with the Default
// formulation, less_equal and greater_equal with the given one).
void ReadRelation(const LpConstraint& c, PenaltyFormulation given, ConditionalOperator& op,
                  PenaltyFormulation& formulation) {
  formulation = given;
  if (c.relation == "=") {
    op = ConditionalOperator::EQ;
    formulation = PenaltyFormulation::Default;
  } else if (c.relation == "<" || c.relation == "<=") {
    op = ConditionalOperator::LE;
  } else if (c.relation == ">" || c.relation == ">=") {
    op = ConditionalOperator::GE;
  } else {
    Fail(fmt::format("unexpected relational operator \"{}\", expecting \"=\", \"<\", \"<=\", \">\" or \">=\"",
                     c.relation),
         c.span);
  }
}

// A row between its reading and its constraint.
struct PendingRow {
  Poly lhs;
  LhsRange range;
  bool evaluated = false;  // lhs holds the row's left side
  bool ranged = false;     // range holds its estimate
  ConditionalOperator op = ConditionalOperator::EQ;
  PenaltyFormulation formulation = PenaltyFormulation::Default;
};

// Rows a chunk, and rows a pool task of it takes at a time.
constexpr std::size_t kRowChunk = 8192;
constexpr std::size_t kRowsPerTask = 512;
// Rough operations of a row's polynomial and range, a term each.
constexpr std::size_t kOperationsPerRowTerm = 64;

// One constraint per row, as evaluating the rows and making their constraints one after another
// does. A chunk of rows at a time: the variables first, in row order, as the evaluation makes them
// (a row that is no plain sum evaluated whole, in order); then the plain sums' polynomials and the
// ranges, on the pool, where nothing warns or fails (what would is left to the next step); then
// the constraints in row order, with their warnings in order. A failure of the first step ends the
// chunk there, and is raised once the rows before it are made, as it would have been.
ConstraintList BuildRows(const LpDocument& doc, LpVariableTable& table, PenaltyFormulation formulation) {
  const std::vector<const LpRow*> rows = doc.constraints.rows.Index();
  ConstraintList constraints;
  constraints.reserve(rows.size());
  ConstraintBlocks blocks;
  RangeDomains domains;
  std::vector<PendingRow> pending;
  for (std::size_t start = 0; start < rows.size(); start += kRowChunk) {
    std::size_t end = std::min(rows.size(), start + kRowChunk);
    pending.clear();
    pending.resize(end - start);
    std::exception_ptr failure;
    std::size_t terms = 0;
    for (std::size_t i = start; i < end; ++i) {
      PendingRow& row = pending[i - start];
      const LpConstraint& c = rows[i]->constraint;
      try {
        if (c.lhs.flat) {
          MakeVariables(doc.TermsOf(c.lhs), table);
          terms += c.lhs.count;
        } else {
          row.lhs = EvaluateLpSum(c.lhs, doc, table);
          row.evaluated = true;
        }
        ReadRelation(c, formulation, row.op, row.formulation);
      } catch (...) {
        failure = std::current_exception();
        end = i;
        break;
      }
    }
    domains.Update(*table.generator.allocator);
    const auto evaluate = [&](std::size_t first, std::size_t last) {
      SideEffectFreeScope quiet;
      for (std::size_t k = first; k < last; ++k) {
        PendingRow& row = pending[k];
        try {
          if (!row.evaluated) {
            const LpSum& lhs = rows[start + k]->constraint.lhs;
            row.lhs = EvaluateFlat(doc.TermsOf(lhs), table, lhs.span, false);
            row.evaluated = true;
          }
          row.range = EstimatePolyRange(row.lhs, domains);
          row.ranged = true;
        } catch (...) {
          // Made again in order below, where it fails or warns as it would have.
        }
      }
    };
    const std::size_t count = end - start;
    const std::size_t cost = kOperationsPerRowTerm * (terms / std::max<std::size_t>(count, 1) + 1);
    ParallelFor(count, kRowsPerTask, ParallelHelpers(count, cost), evaluate);
    for (std::size_t i = start; i < end; ++i) {
      PendingRow& row = pending[i - start];
      const LpRow& source = *rows[i];
      if (!row.evaluated) row.lhs = EvaluateLpSum(source.constraint.lhs, doc, table);
      // An infinite right side leaves the row free, as the peers read it; nan has no reading.
      if (std::isnan(source.constraint.rhs.value)) {
        Fail("the right-hand side must not be nan", source.constraint.rhs.span);
      }
      Conditional conditional(std::move(row.lhs), row.op, {0.0, source.constraint.rhs.value});
      const LhsRange range = row.ranged ? row.range : EstimatePolyRange(conditional.left, domains);
      constraints.push_back(blocks.Make(std::move(conditional), range, std::string(source.label), row.formulation));
    }
    if (failure) std::rethrow_exception(failure);
  }
  return constraints;
}

}  // namespace

std::string FormatLpError(std::string_view text, const std::string& filename, const LpParseError& error) {
  return ReplaceInvalidUtf8(FormatLpErrorBytes(text, filename, error));
}

std::string FormatLpErrorBytes(std::string_view text, const std::string& filename, const LpParseError& error) {
  if (error.span.empty()) return fmt::format("{}:?:?:\n{}", filename, error.message);
  const std::size_t p = static_cast<std::size_t>(error.span.start - text.data());
  uint64_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < p; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  const uint64_t column = p - line_start + 1;
  std::size_t line_end = text.find('\n', p);
  if (line_end == std::string_view::npos) line_end = text.size();
  // A NUL would end the message where it is shown (a C string): it is shown as \x00, the caret
  // moved along with what it points at.
  const auto shown = [](std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
      if (c == '\0') {
        out += "\\x00";
      } else {
        out += c;
      }
    }
    return out;
  };
  const std::string_view before = text.substr(line_start, p - line_start);
  const std::string_view marked = text.substr(p, std::min(error.span.length, line_end - p));
  std::string out = fmt::format("{}:{}:{}:\n{}\n", filename, line, column, shown(error.message));
  out += shown(text.substr(line_start, line_end - line_start));
  out += '\n';
  out.append(shown(before).size(), ' ');
  out.append(error.span.length + shown(marked).size() - marked.size(), '^');
  return out;
}

std::pair<Model, VariableGenerator> BuildLpModelFromText(std::string text, const std::string& filename,
                                                         PenaltyFormulation formulation) {
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  LpParser parser;
  parser.rest = text;
  AdvanceLp(parser);
  auto parsed = ParseLp(parser);
  if (auto* error = std::get_if<LpParseError>(&parsed)) throw std::runtime_error(FormatLpError(text, filename, *error));
  const LpDocument& doc = std::get<LpDocument>(parsed);
  try {
    if (!doc.types.semis.empty()) Fail("semi-conti section must be empty", doc.types.span);
    LpVariableTable table;
    table.text = text;
    table.expansion_budget = std::max(kMinLpExpansionBudget, kLpExpansionTermsPerByte * double(text.size()));
    table.expansion_left = table.expansion_budget;
    table.max_degree = std::max(kMinLpMaxDegree, kLpDegreePerByte * double(text.size()));
    for (const std::string_view name : doc.types.binaries) table.binary_names.insert(name);
    for (const std::string_view name : doc.types.generals) table.general_names.insert(name);
    table.SetNames(doc.names);
    if (IsObjectiveConstantColumn(doc)) table.Fold(kConstantName);
    if (!table.binary_names.empty()) FindNarrowedBinaries(doc, table);

    Poly objective = EvaluateLpSum(doc.objective.expr, doc, table);
    if (doc.objective.maximize) {
      // As unary minus, without the copy.
      for (auto it = objective.mutable_terms().begin(); it != objective.mutable_terms().end(); ++it) {
        it.value() = -it->second;
      }
    }

    for (const LpBound& bound : doc.bounds.entries) ApplyBound(bound, table);
    FixNarrowedBinaries(table);

    ConstraintList constraints = BuildRows(doc, table, formulation);
    Model model(std::make_shared<Poly>(std::move(objective)), std::move(constraints));
    return {std::move(model), std::move(table.generator)};
  } catch (LpBuildError& failure) {
    throw std::runtime_error(FormatLpError(text, filename, failure.error));
  }
}

std::pair<Model, VariableGenerator> BuildLpModel(std::istream& in, const std::string& filename,
                                                 PenaltyFormulation formulation) {
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return BuildLpModelFromText(std::move(text), filename, formulation);
}

}  // namespace libzor
