#include "io/lp_parser.hpp"

#include <limits>
#include <optional>
#include <utility>

namespace libzor {
namespace {

// Failures of one alternative travel as values so that backtracking can drop them; a
// failure that must not be dropped (nesting too deep) is thrown instead.
template <typename T>
using Parsed = std::variant<T, LpParseError>;

struct FatalLpError {
  LpParseError error;
};

struct Saved {
  LpToken current;
  std::string_view rest;
  bool at_line_start;
  bool bounds_mode;
};

Saved Save(const LpParser& p) { return {p.current, p.rest, p.at_line_start, p.bounds_mode}; }
void Restore(LpParser& p, Saved&& s) {
  p.current = std::move(s.current);
  p.rest = s.rest;
  p.at_line_start = s.at_line_start;
  p.bounds_mode = s.bounds_mode;
}

LpParseError Unexpected(const LpParser& p, std::string_view expecting) {
  return {fmt::format("unexpected token `{}`, expecting {}", p.current, expecting), p.current.span};
}

bool IsPunct(const LpParser& p, std::string_view text) {
  return p.current.kind == LpTokenKind::Punct && p.current.punct == text;
}

bool AcceptKeyword(LpParser& p, std::string_view text, LpSpan* span = nullptr) {
  if (p.current.kind != LpTokenKind::Keyword || p.current.text != text) return false;
  if (span) *span = p.current.span;
  AdvanceLp(p);
  return true;
}

bool AcceptPunct(LpParser& p, std::string_view text) {
  if (!IsPunct(p, text)) return false;
  AdvanceLp(p);
  return true;
}

std::optional<LpToken> AcceptIdentifier(LpParser& p) {
  if (p.current.kind != LpTokenKind::Ident) return std::nullopt;
  LpToken token = std::move(p.current);
  AdvanceLp(p);
  return token;
}

std::optional<LpParseError> ExpectPunct(LpParser& p, std::string_view text) {
  if (AcceptPunct(p, text)) return std::nullopt;
  return LpParseError{fmt::format("unexpected token `{}`, expecting punctuator \"{}\"", p.current, text),
                      p.current.span};
}

Parsed<LpNumber> ExpectNumber(LpParser& p) {
  if (p.current.kind != LpTokenKind::NumLiteral) return Unexpected(p, "number");
  LpNumber number{p.current.value, p.current.span};
  AdvanceLp(p);
  return number;
}

Parsed<std::string> ParseLabel(LpParser& p) {
  if (p.current.kind != LpTokenKind::Ident) return Unexpected(p, "identifier");
  std::string name = p.current.text;
  AdvanceLp(p);
  if (auto error = ExpectPunct(p, ":")) return std::move(*error);
  return name;
}

std::string TryParseLabel(LpParser& p) {
  // Only a name can start a label: skip the save for every other token.
  if (p.current.kind != LpTokenKind::Ident) return {};
  Saved saved = Save(p);
  auto label = ParseLabel(p);
  if (auto* name = std::get_if<std::string>(&label)) return std::move(*name);
  Restore(p, std::move(saved));
  return {};
}

Parsed<LpNumber> ParseSignedNumber(LpParser& p) {
  double sign = 1.0;
  if (AcceptPunct(p, "+")) {
  } else if (AcceptPunct(p, "-")) {
    sign = -1.0;
  }
  auto number = ExpectNumber(p);
  if (auto* n = std::get_if<LpNumber>(&number)) n->value *= sign;
  return number;
}

LpExpr Wrap(LpExprKind kind, LpExpr&& operand) {
  LpExpr node;
  node.kind = kind;
  node.span = operand.span;
  node.children.push_back(std::move(operand));
  return node;
}

LpExpr Group(LpExprKind kind, std::vector<LpExpr>&& children) {
  if (children.size() == 1) return std::move(children.front());
  LpExpr node;
  node.kind = kind;
  node.span = children.front().span;
  node.children = std::move(children);
  return node;
}

Parsed<LpExpr> ParseSum(LpParser& p, int depth);

Parsed<LpExpr> ParsePrimary(LpParser& p, int depth) {
  if (IsPunct(p, "[")) {
    if (depth >= kMaxLpNesting) {
      throw FatalLpError{{fmt::format("brackets are nested deeper than {} levels", kMaxLpNesting), p.current.span}};
    }
    AdvanceLp(p);
    auto sum = ParseSum(p, depth + 1);
    if (std::holds_alternative<LpParseError>(sum)) return sum;
    if (auto error = ExpectPunct(p, "]")) return std::move(*error);
    return sum;
  }
  if (p.current.kind == LpTokenKind::Ident) {
    LpExpr node;
    node.kind = LpExprKind::Name;
    node.span = p.current.span;
    node.name = std::move(p.current.text);
    AdvanceLp(p);
    return node;
  }
  if (p.current.kind == LpTokenKind::NumLiteral) {
    LpExpr node;
    node.kind = LpExprKind::Number;
    node.value = p.current.value;
    node.span = p.current.span;
    AdvanceLp(p);
    return node;
  }
  return Unexpected(p, "\"[\", identifier or number");
}

Parsed<LpExpr> ParsePower(LpParser& p, int depth) {
  auto first = ParsePrimary(p, depth);
  if (std::holds_alternative<LpParseError>(first) || !IsPunct(p, "^")) return first;
  std::vector<LpExpr> operands;
  operands.push_back(std::get<LpExpr>(std::move(first)));
  while (AcceptPunct(p, "^")) {
    auto next = ParsePrimary(p, depth);
    if (auto* error = std::get_if<LpParseError>(&next)) return std::move(*error);
    operands.push_back(std::get<LpExpr>(std::move(next)));
  }
  return Group(LpExprKind::Power, std::move(operands));
}

Parsed<LpExpr> ParseTerm(LpParser& p, int depth) {
  const LpToken& t = p.current;
  const bool sign_token = t.kind == LpTokenKind::Punct && (t.punct == "+" || t.punct == "-");
  // The coefficient alternative can only succeed from a sign or a number; elsewhere its
  // failure would be dropped at once, so skip saving the state.
  if (sign_token || t.kind == LpTokenKind::NumLiteral) {
    Saved saved = Save(p);
    double sign = 1.0;
    if (AcceptPunct(p, "+")) {
    } else if (AcceptPunct(p, "-")) {
      sign = -1.0;
    }
    if (p.current.kind == LpTokenKind::NumLiteral) {
      LpExpr number;
      number.kind = LpExprKind::Number;
      number.value = sign * p.current.value;
      number.span = p.current.span;
      AdvanceLp(p);
      auto power = ParsePower(p, depth);
      if (auto* factor = std::get_if<LpExpr>(&power)) {
        std::vector<LpExpr> factors;
        factors.reserve(2);
        factors.push_back(std::move(number));
        factors.push_back(std::move(*factor));
        LpExpr node;
        node.kind = LpExprKind::Product;
        node.span = factors.front().span;
        node.children = std::move(factors);
        return node;
      }
    }
    Restore(p, std::move(saved));
  }
  if (AcceptPunct(p, "+")) return ParsePower(p, depth);
  if (AcceptPunct(p, "-")) {
    auto power = ParsePower(p, depth);
    if (auto* operand = std::get_if<LpExpr>(&power)) return Wrap(LpExprKind::Negation, std::move(*operand));
    return power;
  }
  return ParsePower(p, depth);
}

Parsed<LpExpr> ParseProduct(LpParser& p, int depth) {
  auto first = ParseTerm(p, depth);
  if (std::holds_alternative<LpParseError>(first) || !(IsPunct(p, "*") || IsPunct(p, "/"))) return first;
  std::vector<LpExpr> factors;
  factors.push_back(std::get<LpExpr>(std::move(first)));
  while (true) {
    bool reciprocal = false;
    if (AcceptPunct(p, "*")) {
    } else if (AcceptPunct(p, "/")) {
      reciprocal = true;
    } else {
      break;
    }
    auto next = ParseTerm(p, depth);
    if (auto* error = std::get_if<LpParseError>(&next)) return std::move(*error);
    LpExpr& factor = std::get<LpExpr>(next);
    factors.push_back(reciprocal ? Wrap(LpExprKind::Reciprocal, std::move(factor)) : std::move(factor));
  }
  return Group(LpExprKind::Product, std::move(factors));
}

// A number written with its minus sign attached ("x -3 y", as HiGHS writes rows) goes on
// with the sum; without this such text would only fail later.
bool IsNegativeLiteral(const LpParser& p) {
  return p.current.kind == LpTokenKind::NumLiteral && p.current.span.length > 0 && *p.current.span.start == '-';
}

Parsed<LpExpr> ParseSum(LpParser& p, int depth) {
  auto first = ParseProduct(p, depth);
  if (std::holds_alternative<LpParseError>(first) ||
      !(IsPunct(p, "+") || IsPunct(p, "-") || IsNegativeLiteral(p))) {
    return first;
  }
  std::vector<LpExpr> terms;
  terms.push_back(std::get<LpExpr>(std::move(first)));
  while (true) {
    bool negate = false;
    if (AcceptPunct(p, "+")) {
    } else if (AcceptPunct(p, "-")) {
      negate = true;
    } else if (!IsNegativeLiteral(p)) {
      break;
    }
    auto next = ParseProduct(p, depth);
    if (auto* error = std::get_if<LpParseError>(&next)) return std::move(*error);
    LpExpr& term = std::get<LpExpr>(next);
    terms.push_back(negate ? Wrap(LpExprKind::Negation, std::move(term)) : std::move(term));
  }
  return Group(LpExprKind::Sum, std::move(terms));
}

constexpr std::string_view kNewline = "\n";

// One row; nullopt (with the parser where it was) when the row does not parse.
std::optional<LpRow> ParseRow(LpParser& p) {
  LpRow row;
  row.label = TryParseLabel(p);
  auto lhs = ParseSum(p, 0);
  if (std::holds_alternative<LpParseError>(lhs)) return std::nullopt;
  row.constraint.lhs = std::get<LpExpr>(std::move(lhs));
  static constexpr std::string_view kRelations[] = {"=", "<", "<=", ">", ">="};
  bool found = false;
  for (std::string_view relation : kRelations) {
    if (AcceptPunct(p, relation)) {
      row.constraint.relation = std::string(relation);
      found = true;
      break;
    }
  }
  if (!found) return std::nullopt;
  auto rhs = ParseSignedNumber(p);
  if (std::holds_alternative<LpParseError>(rhs)) return std::nullopt;
  row.constraint.rhs = std::get<LpNumber>(rhs);
  row.constraint.span = row.constraint.lhs.span;
  row.span = row.constraint.span;
  return row;
}

std::optional<LpBound> ParseBoundLine(LpParser& p) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  LpBound bound;
  bound.span = p.current.span;
  if (auto name = AcceptIdentifier(p)) {
    bound.name = std::move(name->text);
    const LpSpan op_span = p.current.span;
    if (AcceptPunct(p, "<=")) {
      auto upper = ParseSignedNumber(p);
      if (std::holds_alternative<LpParseError>(upper) || !AcceptPunct(p, kNewline)) return std::nullopt;
      bound.lower = {0.0, op_span};
      bound.upper = std::get<LpNumber>(upper);
      bound.form = LpBoundForm::Upper;
    } else if (AcceptPunct(p, ">=")) {
      auto lower = ParseSignedNumber(p);
      if (std::holds_alternative<LpParseError>(lower) || !AcceptPunct(p, kNewline)) return std::nullopt;
      bound.lower = std::get<LpNumber>(lower);
      bound.upper = {kInf, op_span};
      bound.form = LpBoundForm::Lower;
    } else if (AcceptKeyword(p, "free")) {
      if (!AcceptPunct(p, kNewline)) return std::nullopt;
      bound.lower = {-kInf, op_span};
      bound.upper = {kInf, op_span};
      bound.form = LpBoundForm::Free;
    } else {
      return std::nullopt;
    }
    return bound;
  }
  auto lower = ParseSignedNumber(p);
  if (std::holds_alternative<LpParseError>(lower)) return std::nullopt;
  bound.span = std::get<LpNumber>(lower).span;
  if (!AcceptPunct(p, "<=")) return std::nullopt;
  auto name = AcceptIdentifier(p);
  if (!name) return std::nullopt;
  if (p.current.kind == LpTokenKind::Punct && p.current.punct == kNewline) {
    // "l <= x" alone, as HiGHS writes a lower bound: only the lower side.
    AdvanceLp(p);
    bound.name = std::move(name->text);
    bound.lower = std::get<LpNumber>(lower);
    bound.upper = {kInf, bound.span};
    bound.form = LpBoundForm::Lower;
    return bound;
  }
  if (!AcceptPunct(p, "<=")) return std::nullopt;
  auto upper = ParseSignedNumber(p);
  if (std::holds_alternative<LpParseError>(upper) || !AcceptPunct(p, kNewline)) return std::nullopt;
  bound.name = std::move(name->text);
  bound.lower = std::get<LpNumber>(lower);
  bound.upper = std::get<LpNumber>(upper);
  bound.form = LpBoundForm::Both;
  return bound;
}

std::variant<LpDocument, LpParseError> ParseDocument(LpParser& p) {
  LpDocument doc;
  LpSpan sense;
  if (AcceptKeyword(p, "minimize", &sense)) {
    doc.objective.maximize = false;
  } else if (AcceptKeyword(p, "maximize", &sense)) {
    doc.objective.maximize = true;
  } else {
    return Unexpected(p, "\"minimize\" or \"maximize\"");
  }
  doc.objective.span = sense;
  doc.span = sense;
  doc.objective.name = TryParseLabel(p);
  auto objective = ParseSum(p, 0);
  if (auto* error = std::get_if<LpParseError>(&objective)) return std::move(*error);
  doc.objective.expr = std::get<LpExpr>(std::move(objective));

  if (AcceptKeyword(p, "subject to", &doc.constraints.span)) {
    while (true) {
      Saved saved = Save(p);
      auto row = ParseRow(p);
      if (!row) {
        Restore(p, std::move(saved));
        break;
      }
      doc.constraints.rows.push_back(std::move(*row));
    }
  }

  if (AcceptKeyword(p, "bounds", &doc.bounds.span)) {
    if (auto error = ExpectPunct(p, kNewline)) return std::move(*error);
    while (true) {
      while (AcceptPunct(p, kNewline)) {
      }
      Saved saved = Save(p);
      auto bound = ParseBoundLine(p);
      if (!bound) {
        Restore(p, std::move(saved));
        break;
      }
      doc.bounds.entries.push_back(std::move(*bound));
    }
  }

  while (true) {
    std::vector<std::string>* names = nullptr;
    const LpSpan span = p.current.span;
    if (AcceptKeyword(p, "binaries")) {
      names = &doc.types.binaries;
    } else if (AcceptKeyword(p, "generals")) {
      names = &doc.types.generals;
    } else if (AcceptKeyword(p, "semis")) {
      names = &doc.types.semis;
    } else {
      break;
    }
    if (doc.types.span.empty()) doc.types.span = span;
    while (auto name = AcceptIdentifier(p)) names->push_back(std::move(name->text));
  }

  if (!AcceptKeyword(p, "end")) {
    return LpParseError{fmt::format("unexpected token `{}`, expecting keyword \"{}\"", p.current, "end"),
                        p.current.span};
  }
  if (p.current.kind != LpTokenKind::Eof) return Unexpected(p, "eof");
  return doc;
}

}  // namespace

std::variant<LpDocument, LpParseError> ParseLp(LpParser& parser) {
  try {
    return ParseDocument(parser);
  } catch (FatalLpError& fatal) {
    return std::move(fatal.error);
  }
}

}  // namespace libzor
