/*
 * Turns an objective and its constraints into a QPLIB text body for either the qplib or the pubo
 * solver. Both BuildQplibPayload overloads first split the constraints into native linear rows and
 * one penalty polynomial, then collect the variables used, write the header, the objective
 * sections and finally the tail. The text is positional, so the order of the writer calls is part
 * of the format, and each section starts with a count that must match the lines after it. The
 * Header value returned by WriteHeader decides which tail sections appear. Ids count from 0 in
 * memory and are written from 1.
 */
#include "clients/sqbm/qplib_payload.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "array/degree_profile.hpp"
#include "constraint/non_strict.hpp"
#include "constraint/penalty_fill.hpp"
#include "io/qplib.hpp"
#include "module/channels.hpp"
#include "module/errors.hpp"

namespace libzor {
namespace {

// Stands for "no bound": the header declares it, with either sign, as the default for constraint
// sides and variable bounds.
constexpr double kLargest = std::numeric_limits<double>::max();
// Threshold for keeping a summed coefficient in the matrix overload; zeros and subnormal values
// fall below it and are left out.
constexpr double kSmallestNormal = std::numeric_limits<double>::min();
constexpr DegreeProfile kQuadraticLimit{2, 0, 0, 2};
constexpr DegreeProfile kQuarticLimit{4, 0, 0, 4};

using Buffer = fmt::memory_buffer;

// Appends the number alone; the caller adds the separator or the newline.
void Real(Buffer& out, double x) {
  const std::string text = QplibNumber(x);
  out.append(text.data(), text.data() + text.size());
}

// One native constraint: lhs <= sum of terms <= rhs, the left side's constant moved to the bounds.
struct QplibLinearConstraint {
  // Both sides start open, so a one-sided operator sets just its own side and the other keeps the
  // value the header declares as default.
  double lhs = -kLargest;
  double rhs = kLargest;
  std::vector<std::pair<uint32_t, double>> terms;
};

// Expects a left side with terms of at most one id, which SplitConstraints checks: a longer term
// would land in the constant sum `s`. For x0 + 2*x1 + 3 <= 5, `s` is 3, the terms are (0, 1) and
// (1, 2), and rhs becomes 5 - 3 = 2.
QplibLinearConstraint MakeLinearConstraint(const Conditional& conditional) {
  QplibLinearConstraint row;
  double s = 0.0;
  for (const auto& [key, c] : conditional.left.terms()) {
    if (key.size() == 1) {
      row.terms.emplace_back(key.ids()[0], c);
    } else {
      s += c;
    }
  }
  ConditionalOperator op = conditional.op;
  double r = conditional.right;
  // A strict bound on an integral left side is the non-strict bound next to it.
  if (const auto non_strict = IntegralNonStrict(conditional)) std::tie(op, r) = *non_strict;
  // LT and GT get here only when no integral rewrite was found. They are then approximated by
  // moving the bound 1e-10 inwards, since a row can state inclusive bounds only. For BW, `r` is
  // the upper bound and `conditional.lower` the lower one.
  switch (op) {
    case ConditionalOperator::EQ: row.lhs = row.rhs = r - s; break;
    case ConditionalOperator::LE: row.rhs = r - s; break;
    case ConditionalOperator::GE: row.lhs = r - s; break;
    case ConditionalOperator::LT: row.rhs = r - 1e-10 - s; break;
    case ConditionalOperator::GT: row.lhs = r + 1e-10 - s; break;
    case ConditionalOperator::BW: row.lhs = conditional.lower - s, row.rhs = r - s; break;
  }
  return row;
}

// `native` stays empty for the pubo solver; `penalty` is the sum of the penalties of the
// constraints that were not kept as rows.
struct QplibSplit {
  std::vector<QplibLinearConstraint> native;
  Poly penalty;
};

// Always-satisfied constraints are dropped; the pubo solver takes every other one as its
// penalty, the qplib solver those whose left side is not linear.
QplibSplit SplitConstraints(const SqbmConstraints& constraints, bool pubo) {
  QplibSplit split;
  // A constant left side counts as linear too.
  const auto linear = [](const Poly& left) {
    return std::all_of(left.terms().begin(), left.terms().end(), [](const auto& term) { return term.first.size() <= 1; });
  };
  // Must run before the loop below, which dereferences penalty(). The predicate selects exactly
  // the constraints that reach the else branch there, so a change to one condition needs the same
  // change in the other.
  FillPenalties(constraints, [&](const Constraint& constraint) {
    return !constraint.IsAlwaysSatisfied() && (pubo || !linear(constraint.conditional().left));
  });
  for (const auto& constraint : constraints) {
    if (constraint->IsAlwaysSatisfied()) continue;
    const Conditional& conditional = constraint->conditional();
    if (!pubo && linear(conditional.left)) {
      split.native.push_back(MakeLinearConstraint(conditional));
    } else {
      split.penalty += *constraint->penalty();
    }
  }
  return split;
}

// Appends without removing duplicates; VariableRecords sorts and deduplicates later.
void AddIds(std::vector<uint32_t>& ids, const Poly& poly) {
  for (const auto& [key, c] : poly.terms()) ids.insert(ids.end(), key.ids().begin(), key.ids().end());
}

// The records of the variables, by id, each once.
std::vector<const VariableRecord*> VariableRecords(std::vector<uint32_t> ids, const VariableAllocator* allocator) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<const VariableRecord*> records;
  records.reserve(ids.size());
  for (const uint32_t id : ids) records.push_back(&allocator->variables[id]);
  return records;
}

// Takes the first allocator found, the polynomial's before those of the constraints. All ids are
// then looked up in this one, so objective and constraints must share it. The returned pointer
// does not own anything.
const VariableAllocator* FindAllocator(const Poly& poly, const SqbmConstraints& constraints) {
  if (poly.allocator()) return poly.allocator().get();
  for (const auto& constraint : constraints) {
    if (const auto& allocator = constraint->conditional().left.allocator()) return allocator.get();
  }
  return nullptr;
}

// The header, and what it decided about the sections that follow.
struct Header {
  // 'G' for Binary and Real variables together, 'C' for Real without Binary, 'B' when there is no
  // Real variable. It selects the defaults in the header as well as the bounds and types sections
  // in WriteTail.
  char variable_letter = 'B';
  // True when native rows exist and the solver is not pubo; WriteTail then writes their section.
  bool constraints = false;
};

Header WriteHeader(Buffer& out, const std::vector<const VariableRecord*>& variables, std::size_t native, bool pubo) {
  bool any_binary = false, any_real = false;
  for (const auto* v : variables) {
    any_binary |= v->type == VariableType::Binary;
    any_real |= v->type == VariableType::Real;
  }
  Header header;
  header.variable_letter = any_real ? (any_binary ? 'G' : 'C') : 'B';
  header.constraints = !pubo && native > 0;
  // The empty test comes first because back() needs an element. The limits on the highest id, 1 to
  // 9999999, match 2 to 10,000,000 variables, since n is that id plus one. Callers use back()
  // after this call without testing again.
  if (variables.empty() || variables.back()->id < 1 || variables.back()->id > 9999999) {
    throw std::invalid_argument("The number of variables must be in [2, 10,000,000]");
  }
  // Gaps count as variables: ids 0 and 6 alone give n = 7.
  const uint32_t n = variables.back()->id + 1;
  fmt::format_to(std::back_inserter(out), "QPLIB_\nQ{}{}\nminimize\n{} # number of variables\n",
                 header.variable_letter, header.constraints ? 'L' : 'B', n);
  if (!pubo) {
    fmt::format_to(std::back_inserter(out), "{} # number of constraints\n", native);
    if (native > 0) {
      Real(out, -kLargest);
      fmt::format_to(std::back_inserter(out), " # default left-hand-side value\n");
      Real(out, kLargest);
      fmt::format_to(std::back_inserter(out), " # default right-hand-side value\n");
    }
  }
  // Linear coefficients not listed later are therefore zero, so the builders write just the ones
  // they have.
  fmt::format_to(std::back_inserter(out), "0 # default value for linear coefficients in objective\n");
  if (header.variable_letter == 'G') fmt::format_to(std::back_inserter(out), "0 # default variable type\n");
  if (header.variable_letter != 'B') {
    Real(out, kLargest);
    fmt::format_to(std::back_inserter(out), " # default variable upper bound value\n");
    Real(out, -kLargest);
    fmt::format_to(std::back_inserter(out), " # default variable lower bound value\n");
  }
  return header;
}

// Writes its own count line as well as the entry, so the caller must not write a count before it.
// The zero coefficient on position (1, 1) leaves the objective unchanged.
void WriteQuadraticAuxiliary(Buffer& out) {
  LoggingOutput::Log(LogLevel::Warning,
                     "Cannot send requests with no quadratic terms in the QPLIB format; an auxiliary "
                     "zero-coefficient quadratic term added");
  fmt::format_to(std::back_inserter(out), "1 # number of quadratic terms in objective\n1 1 0\n");
}

void WritePuboAuxiliary(Buffer& out) {
  LoggingOutput::Log(LogLevel::Warning,
                     "Cannot send requests with no PUBO terms in the QPLIB format; an auxiliary zero-coefficient "
                     "quartic term added");
  fmt::format_to(std::back_inserter(out), "1 # number of pubo terms in objective\n1 1 1 1 0\n");
}

// One term of three or four ids: the ids in decreasing order (1-based) and the coefficient
// times 3! or 4!.
void WritePuboTerm(Buffer& out, const Symbols& key, double c) {
  const auto& ids = key.ids();
  // The index is unsigned, so it is tested before being decremented, which ends the loop after k =
  // 0. Ids 0, 1, 4 with coefficient 0.5 give "5 2 1" followed by 0.5 * 6 = 3.
  for (std::size_t k = ids.size(); k-- > 0;) fmt::format_to(std::back_inserter(out), "{} ", ids[k] + 1);
  Real(out, (ids.size() == 3 ? 6.0 : 24.0) * c);
  out.push_back('\n');
}

void WritePuboSection(Buffer& out, const std::vector<const Term*>& terms) {
  if (terms.empty()) {
    WritePuboAuxiliary(out);
    return;
  }
  fmt::format_to(std::back_inserter(out), "{} # number of pubo terms in objective\n", terms.size());
  for (const auto* term : terms) WritePuboTerm(out, term->first, term->second);
}

// The row number i + 1 ties the three lists together, so all of them must walk `rows` in the same
// order. Both sides are written for every row, even where a side equals the default; a row without
// terms adds nothing to the first list but still gets its bounds.
void WriteConstraints(Buffer& out, const std::vector<QplibLinearConstraint>& rows) {
  std::size_t total = 0;
  for (const auto& row : rows) total += row.terms.size();
  fmt::format_to(std::back_inserter(out), "{} # number of linear terms in all constraints\n", total);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (const auto& [id, c] : rows[i].terms) {
      fmt::format_to(std::back_inserter(out), "{} {} ", i + 1, id + 1);
      Real(out, c);
      out.push_back('\n');
    }
  }
  fmt::format_to(std::back_inserter(out), "{} # number of non-default left-hand-sides\n", rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "{} ", i + 1);
    Real(out, rows[i].lhs);
    out.push_back('\n');
  }
  fmt::format_to(std::back_inserter(out), "{} # number of non-default right-hand-sides\n", rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "{} ", i + 1);
    Real(out, rows[i].rhs);
    out.push_back('\n');
  }
}

void WriteBounds(Buffer& out, const std::vector<const VariableRecord*>& variables) {
  std::vector<std::pair<uint32_t, double>> upper, lower;
  for (const auto* v : variables) {
    // The header's defaults leave variables unbounded, so a Binary variable needs its 0 and 1
    // spelled out here. A Real variable is listed only for the bounds it has and otherwise keeps
    // the default.
    if (v->type == VariableType::Binary) {
      upper.emplace_back(v->id, 1.0);
      lower.emplace_back(v->id, 0.0);
    } else if (v->type == VariableType::Real) {
      if (v->upper_bound) upper.emplace_back(v->id, *v->upper_bound);
      if (v->lower_bound) lower.emplace_back(v->id, *v->lower_bound);
    } else {
      throw std::invalid_argument("Toshiba SQBM+ Qplib format can handle binary and continuous (real) variables only");
    }
  }
  const auto section = [&out](const auto& bounds, const char* title) {
    fmt::format_to(std::back_inserter(out), "{} # number of non-default variable {} bounds\n", bounds.size(), title);
    for (const auto& [id, value] : bounds) {
      fmt::format_to(std::back_inserter(out), "{} ", id + 1);
      Real(out, value);
      out.push_back('\n');
    }
  };
  section(upper, "upper");
  section(lower, "lower");
}

void WriteVariableTypes(Buffer& out, const std::vector<const VariableRecord*>& variables) {
  std::size_t count = 0;
  for (const auto* v : variables) count += v->type == VariableType::Binary;
  if (count == 0) return;
  // The header sets the default type to 0, so Real variables need no line and only Binary ones are
  // listed, with type 1.
  fmt::format_to(std::back_inserter(out), "{} # number of non-default variable types\n", count);
  for (const auto* v : variables) {
    if (v->type == VariableType::Binary) fmt::format_to(std::back_inserter(out), "{} 1\n", v->id + 1);
  }
}

// What follows the objective's terms: native constraints, bounds and types.
void WriteTail(Buffer& out, const Header& header, const QplibSplit& split,
               const std::vector<const VariableRecord*>& variables) {
  if (header.constraints) WriteConstraints(out, split.native);
  if (header.variable_letter != 'B') WriteBounds(out, variables);
  if (header.variable_letter == 'G') WriteVariableTypes(out, variables);
}

// `what` only words the message. The limit is quartic for pubo and quadratic for qplib, which is
// why the builders can sort terms by size afterwards without handling longer ones.
void CheckDegree(const Poly& poly, bool pubo, const char* what) {
  if (!FitsProfile(MakeDegreeProfile(poly), pubo ? kQuarticLimit : kQuadraticLimit)) {
    throw std::invalid_argument(fmt::format(
        "the degree of the penalty polynomial is too high to solve; A {} {} is required in {} solver API",
        pubo ? "quartic" : "quadratic", what, pubo ? "pubo" : "qplib"));
  }
}

}  // namespace

SqbmPayload BuildQplibPayload(const Poly& objective, const SqbmConstraints& constraints, bool pubo) {
  QplibSplit split = SplitConstraints(constraints, pubo);
  // Leaves `split.penalty` moved from; from here on only `split.native` is used.
  Poly p = std::move(split.penalty);
  p += objective;

  std::vector<uint32_t> ids;
  AddIds(ids, p);
  // Includes constraints that were dropped or kept as native rows, so variables that occur nowhere
  // in the objective are still declared and counted.
  for (const auto& constraint : constraints) AddIds(ids, constraint->conditional().left);
  if (HasNoVariables(p) && AllAlwaysSatisfied(constraints)) throw TrivialModelError(kSqbmTrivialModel);
  CheckDegree(p, pubo, "polynomial");
  const VariableAllocator* allocator = FindAllocator(p, constraints);
  const auto variables = VariableRecords(std::move(ids), allocator);

  Buffer out;
  const Header header = WriteHeader(out, variables, split.native.size(), pubo);

  // Terms by number of ids, each group in term order.
  std::vector<const Term*> by_degree[5];
  SqbmPayload payload;
  payload.positions = variables.back()->id + 1;  // the header's number of variables
  for (const auto& term : p.terms()) {
    const std::size_t degree = term.first.size();
    if (degree == 0) payload.offset += term.second;
    if (degree <= 4) by_degree[degree].push_back(&term);
  }
  if (by_degree[2].empty()) {
    WriteQuadraticAuxiliary(out);
  } else {
    fmt::format_to(std::back_inserter(out), "{} # number of quadratic terms in objective\n", by_degree[2].size());
    for (const auto* term : by_degree[2]) {
      const auto& key = term->first.ids();
      // The larger id comes first, giving the lower triangle. The coefficient is doubled: 3 on ids
      // 0 and 1 is written as "2 1" followed by 6.
      fmt::format_to(std::back_inserter(out), "{} {} ", key[1] + 1, key[0] + 1);
      Real(out, 2 * term->second);
      out.push_back('\n');
    }
  }
  if (pubo) {
    std::vector<const Term*> higher = by_degree[3];
    // One count covers both sizes, so terms of three and four ids are joined into a single list,
    // the shorter ones first.
    higher.insert(higher.end(), by_degree[4].begin(), by_degree[4].end());
    WritePuboSection(out, higher);
  }
  fmt::format_to(std::back_inserter(out), "{} # number of non-default linear coefficients in objective\n",
                 by_degree[1].size());
  for (const auto* term : by_degree[1]) {
    fmt::format_to(std::back_inserter(out), "{} ", term->first.ids()[0] + 1);
    Real(out, term->second);
    out.push_back('\n');
  }
  WriteTail(out, header, split, variables);
  payload.body.assign(out.data(), out.size());
  return payload;
}

SqbmPayload BuildQplibPayload(const Matrix& objective, const SqbmConstraints& constraints, bool pubo) {
  QplibSplit split = SplitConstraints(constraints, pubo);
  const uint32_t f = objective.first_id();
  const uint64_t k = objective.size();

  std::vector<uint32_t> ids;
  ids.reserve(k);
  // Every id of the matrix block is declared, even one whose row and column are all zero.
  for (uint64_t d = 0; d < k; ++d) ids.push_back(static_cast<uint32_t>(f + d));
  for (const auto& constraint : constraints) AddIds(ids, constraint->conditional().left);
  AddIds(ids, split.penalty);
  if (ids.empty()) throw TrivialModelError(kSqbmTrivialModel);
  CheckDegree(split.penalty, pubo, "penalty");
  const auto variables = VariableRecords(std::move(ids), objective.allocator().get());

  // The quadratic part as (row, column, value) with row >= column, the linear part by id; both
  // sparse, so that a block of variables far from id 0 costs nothing for the ids below it.
  SqbmPayload payload;
  payload.offset = objective.constant;
  // The header's number of variables (WriteHeader below refuses a model without one).
  if (!variables.empty()) payload.positions = variables.back()->id + 1;
  std::vector<std::tuple<uint32_t, uint32_t, double>> entries;
  std::map<uint32_t, double> linear;
  const double* q = objective.quadratic.data();
  const double* p = objective.linear.data();
  for (uint64_t d = 0; d < k; ++d) {
    const auto i = static_cast<uint32_t>(f + d);
    // Both halves of the matrix are folded into the lower triangle: 1 at (0, 1) and 2 at (1, 0)
    // become one entry of 3. This works for symmetric and triangular input alike.
    for (uint64_t j = 0; j < d; ++j) entries.emplace_back(i, static_cast<uint32_t>(f + j), q[d * k + j] + q[j * k + d]);
    entries.emplace_back(i, i, q[d * k + d]);
    linear[i] += p[d];
  }
  std::vector<const Term*> higher;
  for (const auto& term : split.penalty.terms()) {
    const auto& key = term.first.ids();
    switch (key.size()) {
      case 0: payload.offset += term.second; break;
      case 1: linear[key[0]] += term.second; break;
      // May hit a position the matrix already filled, or one outside its block; the merge below
      // handles both. Longer terms are kept by pointer, so `split.penalty` must stay unchanged
      // until they are written.
      case 2: entries.emplace_back(key[1], key[0], term.second); break;
      default: higher.push_back(&term); break;
    }
  }
  // Entries of one position summed, in row-major order of the lower triangle.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  });
  const auto& records = objective.allocator()->variables;
  std::vector<std::tuple<uint32_t, uint32_t, double>> quadratic;
  for (std::size_t at = 0; at < entries.size();) {
    const auto [i, j, first] = entries[at];
    double v = first;
    // Consumes the whole run of one position: (4, 2, 1.5) and (4, 2, 0.5) give v = 2. The inner
    // loop advances `at`, which is why the outer one has no increment.
    for (++at; at < entries.size() && std::get<0>(entries[at]) == i && std::get<1>(entries[at]) == j; ++at) {
      v += std::get<2>(entries[at]);
    }
    if (i == j && records.type(i) == VariableType::Binary) {
      linear[i] += v;  // x*x = x: the diagonal of a Binary variable is linear
    } else if (std::abs(v) >= kSmallestNormal) {
      quadratic.emplace_back(i, j, v);
    }
  }

  Buffer out;
  const Header header = WriteHeader(out, variables, split.native.size(), pubo);
  if (quadratic.empty()) {
    WriteQuadraticAuxiliary(out);
  } else {
    fmt::format_to(std::back_inserter(out), "{} # number of quadratic terms in objective\n", quadratic.size());
    for (const auto& [i, j, v] : quadratic) {
      fmt::format_to(std::back_inserter(out), "{} {} ", i + 1, j + 1);
      Real(out, 2 * v);
      out.push_back('\n');
    }
  }
  if (pubo) WritePuboSection(out, higher);
  // Must come after the merge loop, which still adds Binary diagonals to `linear`. The map holds
  // an entry for each matrix variable, zero or not, so the values worth writing have to be counted
  // first.
  std::size_t count = 0;
  for (const auto& [i, v] : linear) count += std::abs(v) >= kSmallestNormal;
  fmt::format_to(std::back_inserter(out), "{} # number of non-default linear coefficients in objective\n", count);
  for (const auto& [i, v] : linear) {
    // Negated form of the counting test, so that a NaN is skipped here just as it was not counted
    // above, and the count still matches the lines.
    if (!(std::abs(v) >= kSmallestNormal)) continue;
    fmt::format_to(std::back_inserter(out), "{} ", i + 1);
    Real(out, v);
    out.push_back('\n');
  }
  WriteTail(out, header, split, variables);
  payload.body.assign(out.data(), out.size());
  return payload;
}

}  // namespace libzor
