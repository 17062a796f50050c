// Tokens of LP text, read one at a time on the parser's demand.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace libzor {

/// A run of bytes of the parsed text; a null start means no position.
struct LpSpan {
  const char* start = nullptr;  ///< first byte, or null
  std::size_t length = 0;       ///< bytes

  bool empty() const { return start == nullptr; }
};

/// A failure of the LP reader: what went wrong and where.
struct LpParseError {
  std::string message;  ///< the text shown to the user
  LpSpan span;          ///< the offending text; empty when there is no position
};

/// The six kinds of token.
enum class LpTokenKind : uint8_t { Ident = 0, Keyword = 1, NumLiteral = 2, Punct = 3, Eof = 4, Invalid = 5 };

/// One token: its kind, its payload and the text it was made from.
struct LpToken {
  LpTokenKind kind = LpTokenKind::Ident;
  std::string_view text;   ///< Ident: the name as written; Keyword: its canonical form; Invalid: the message
  std::string_view punct;  ///< Punct: the operator as written
  double value = 0.0;      ///< NumLiteral: the value
  bool word = false;       ///< NumLiteral: spelled inf, infinity or nan, a name wherever a name can stand
  LpSpan span;             ///< the characters it was made from
};

/// State of one parse.
struct LpParser {
  LpToken current;                ///< the token the grammar looks at
  std::string_view rest;          ///< the text after `current`
  bool at_line_start = true;      ///< the next token begins a line
  bool bounds_mode = false;       ///< newlines are tokens (Bounds section)
};

/// Reads the next token into `parser.current`.
void AdvanceLp(LpParser& parser);

/// A term "number name" or "number name * name" read from bytes (in a row also "name" alone).
struct LpQuickTerm {
  double value = 0.0;             ///< the number (1 for a name alone)
  std::string_view names[2];      ///< as written
  uint8_t count = 0;              ///< names
  bool bare = false;              ///< a name alone, without a number
  LpSpan first;                   ///< its first token: the number, or the name
  const char* end = nullptr;      ///< just after the last name
};

/// Whether `text` (the text after a token) begins with a number that starts with a digit, a name,
/// and perhaps "*" and a second name, with nothing but blanks and line ends around them, each
/// piece read as AdvanceLp would read its token there (a name as an Ident or the keyword free).
/// Skips the token machinery for the bulk of a sum.
bool ReadLpQuickTerm(std::string_view text, bool bounds_mode, LpQuickTerm& term);

/// A row after its label, read from bytes: ": t1 s2 t2 ... relation number", each term as
/// ReadLpQuickTerm reads one or a name alone, with the signs s2, ... (and perhaps one before t1) and
/// blanks and line ends around the pieces, each piece read as AdvanceLp would read its token there.
struct LpQuickRow {
  static constexpr std::size_t kMaxTerms = 16;
  LpQuickTerm terms[kMaxTerms];
  double signs[kMaxTerms];     ///< the sign before each term: 1 or -1 (1 when none is written)
  std::size_t count = 0;       ///< terms
  LpSpan lhs;                  ///< the first token of the left side (a sign, a number or a name)
  std::string_view relation;   ///< "=", "<", "<=", ">" or ">=" as written
  double rhs = 0.0;            ///< the right-hand side, its sign applied
  LpSpan rhs_span;             ///< its number token
  const char* end = nullptr;   ///< just after that number
};

/// Whether `text` (the text after a row's label) holds a row of that shape; it fails, reading nothing
/// for sure, on anything else (a comment, a keyword, more terms, another form of term or number).
bool ReadLpQuickRow(std::string_view text, bool bounds_mode, LpQuickRow& row);

/// Whether the next token AdvanceLp reads from `text` (the text after a token other than a
/// newline) is the operator "+" or "-" (`sign`), read without making the token; the text after
/// it, or null. A comment, a newline token (bounds mode) or any other token gives null.
const char* PeekLpSign(std::string_view text, bool bounds_mode, char& sign);

/// The token as messages print it, e.g. Ident("x"), Punct("\n"), Eof().
std::string FormatLpToken(const LpToken& token);

}  // namespace libzor

template <>
struct fmt::formatter<libzor::LpToken> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    if (ctx.begin() != ctx.end() && *ctx.begin() != '}') throw fmt::format_error("invalid format specifier");
    return ctx.begin();
  }
  auto format(const libzor::LpToken& token, fmt::format_context& ctx) const {
    const std::string text = libzor::FormatLpToken(token);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
