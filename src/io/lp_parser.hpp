// The grammar of LP text: tokens to a parse tree that keeps every span.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "io/lp_lexer.hpp"

namespace libzor {

/// Brackets nest at most this deep; deeper input is refused instead of exhausting the stack.
inline constexpr int kMaxLpNesting = 200;

/// A signed number of a row or bound line.
struct LpNumber {
  double value = 0.0;  ///< sign applied
  LpSpan span;         ///< the number token
};

/// The seven kinds of expression node.
enum class LpExprKind : uint8_t { Sum = 0, Product = 1, Negation = 2, Reciprocal = 3, Power = 4, Name = 5, Number = 6 };

/// An expression tree node.
struct LpExpr {
  LpExprKind kind = LpExprKind::Number;
  std::vector<LpExpr> children;  ///< terms, factors, operand(s), or base and exponents
  std::string_view name;         ///< Name: the identifier
  double value = 0.0;            ///< Number: the value
  LpSpan span;
};

/// One term of a sum read without a tree: value times up to two names, which index
/// LpDocument::names. `skip` marks a zero coefficient: its names are still used, the term not added.
struct LpFlatTerm {
  double value = 0.0;
  uint32_t names[2] = {0, 0};
  uint8_t count = 0;
  bool skip = false;
};

/// A sum as terms in order (the common shapes), or else as a tree. The terms of every flat sum of
/// a document lie in one vector (LpDocument::flat_terms), so that a row costs no allocation.
struct LpSum {
  bool flat = false;
  uint32_t part = 0;            ///< when flat: 0 for LpDocument::flat_terms, k for its term_parts[k - 1]
  std::size_t first = 0;        ///< when flat: the first term in that vector
  std::size_t count = 0;        ///< when flat: the number of terms
  std::unique_ptr<LpExpr> tree;  ///< otherwise
  LpSpan span;                  ///< first term, as the tree's span
};

struct LpObjective {
  bool maximize = false;
  std::string_view name;
  LpSum expr;
  LpSpan span;
};

struct LpConstraint {
  std::string_view relation;  ///< "=", "<", "<=", ">" or ">="
  LpSum lhs;
  LpNumber rhs;
  LpSpan span;
};

struct LpRow {
  std::string_view label;
  LpConstraint constraint;
  LpSpan span;
};

/// Which sides a bound line writes; Fixed is "x = v", which sets both to v.
enum class LpBoundForm : uint8_t { Upper = 0, Lower = 1, Free = 2, Both = 3, Fixed = 4 };

struct LpBound {
  std::string_view name;
  LpNumber lower;
  LpNumber upper;
  LpSpan span;
  LpBoundForm form = LpBoundForm::Both;  ///< the sides the line wrote; only these change
};

/// The rows of a constraints section in order, as runs of rows: the rows read ahead in a part join
/// the document as the part's vector, not one by one.
class LpRows {
 public:
  /// The run the next row is appended to.
  std::vector<LpRow>& Tail() {
    if (!open_) runs_.emplace_back();
    open_ = true;
    return runs_.back();
  }
  /// Appends `run` whole; the next row starts a run of its own.
  void Join(std::vector<LpRow>&& run) {
    runs_.push_back(std::move(run));
    open_ = false;
  }
  const std::vector<std::vector<LpRow>>& runs() const { return runs_; }
  /// Every row, in order.
  std::vector<const LpRow*> Index() const {
    std::vector<const LpRow*> rows;
    for (const auto& run : runs_) {
      for (const LpRow& row : run) rows.push_back(&row);
    }
    return rows;
  }

 private:
  std::vector<std::vector<LpRow>> runs_;
  bool open_ = false;  // the last run takes the next row
};

struct LpDocument {
  LpObjective objective;
  struct {
    LpRows rows;
    LpSpan span;
  } constraints;
  struct {
    std::vector<LpBound> entries;
    LpSpan span;
  } bounds;
  struct {
    std::vector<std::string_view> binaries;
    std::vector<std::string_view> generals;
    std::vector<std::string_view> semis;
    LpSpan span;
  } types;
  LpSpan span;
  std::vector<std::string_view> names;  ///< the names flat terms refer to, by index
  std::vector<LpFlatTerm> flat_terms;   ///< the terms of the flat sums, each sum's a run of them
  std::vector<std::vector<LpFlatTerm>> term_parts;  ///< the same for rows read ahead, a vector a part

  /// The terms of a flat sum.
  std::span<const LpFlatTerm> TermsOf(const LpSum& sum) const {
    const std::vector<LpFlatTerm>& terms = sum.part == 0 ? flat_terms : term_parts[sum.part - 1];
    return std::span<const LpFlatTerm>(terms).subspan(sum.first, sum.count);
  }
};

/// The document of a parser already advanced to its first token, or the first failure. Names
/// point into the parsed text, which must outlive the document.
std::variant<LpDocument, LpParseError> ParseLp(LpParser& parser);

/// The sum at the parser read through the general grammar alone, as a tree, or its failure.
std::variant<LpExpr, LpParseError> ParseLpSum(LpParser& parser);

/// Whether `text`, with blanks around it, reads as one name (not at a line start): every name the
/// writer writes must.
bool ReadsAsLpName(std::string_view text);

}  // namespace libzor
