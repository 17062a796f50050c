// The grammar of LP text: tokens to a parse tree that keeps every span.
#pragma once

#include <string>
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
  std::string name;              ///< Name: the identifier
  double value = 0.0;            ///< Number: the value
  LpSpan span;
};

struct LpObjective {
  bool maximize = false;
  std::string name;
  LpExpr expr;
  LpSpan span;
};

struct LpConstraint {
  std::string relation;  ///< "=", "<", "<=", ">" or ">="
  LpExpr lhs;
  LpNumber rhs;
  LpSpan span;
};

struct LpRow {
  std::string label;
  LpConstraint constraint;
  LpSpan span;
};

/// Which sides a bound line writes.
enum class LpBoundForm : uint8_t { Upper = 0, Lower = 1, Free = 2, Both = 3 };

struct LpBound {
  std::string name;
  LpNumber lower;
  LpNumber upper;
  LpSpan span;
  LpBoundForm form = LpBoundForm::Both;  ///< the sides the line wrote; only these change
};

struct LpDocument {
  LpObjective objective;
  struct {
    std::vector<LpRow> rows;
    LpSpan span;
  } constraints;
  struct {
    std::vector<LpBound> entries;
    LpSpan span;
  } bounds;
  struct {
    std::vector<std::string> binaries;
    std::vector<std::string> generals;
    std::vector<std::string> semis;
    LpSpan span;
  } types;
  LpSpan span;
};

/// The document of a parser already advanced to its first token, or the first failure.
std::variant<LpDocument, LpParseError> ParseLp(LpParser& parser);

}  // namespace libzor
