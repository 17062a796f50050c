#include "io/lp_lexer.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <utility>

#include "module/utf8.hpp"

namespace libzor {
namespace {

// ASCII rules only: the host's locale must not change how a file reads.
constexpr bool IsBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
constexpr bool IsLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAlnum(unsigned char c) { return IsLetter(c) || IsDigit(c); }
constexpr bool IsPunctuation(unsigned char c) { return c > ' ' && c < 127 && !IsAlnum(c); }
constexpr unsigned char Lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// "(", ")" and "," have no place in the grammar: like "/" inside a name, they are part of names,
// as every peer reads them. "/" at the start of a token divides, unless a name follows it.
constexpr std::string_view kOperators = "+-*/^<>=[]:";
constexpr std::string_view kNameStops = "+-*^[]:";

constexpr bool IsNameByte(unsigned char c) {
  return IsAlnum(c) || (IsPunctuation(c) && kNameStops.find(static_cast<char>(c)) == std::string_view::npos);
}

struct Form {
  std::string_view written;
  std::string_view canonical;
};

constexpr std::array<Form, 5> kPrefixForms{{{"subject to", "subject to"},
                                             {"such that", "subject to"},
                                             {"s.t.", "subject to"},
                                             {"st.", "subject to"},
                                             {"st", "subject to"}}};

constexpr std::array<Form, 16> kWordForms{{{"minimize", "minimize"},
                                           {"minimum", "minimize"},
                                           {"min", "minimize"},
                                           {"maximize", "maximize"},
                                           {"maximum", "maximize"},
                                           {"max", "maximize"},
                                           {"binaries", "binaries"},
                                           {"binary", "binaries"},
                                           {"bin", "binaries"},
                                           {"generals", "generals"},
                                           {"general", "generals"},
                                           {"gen", "generals"},
                                           {"semis", "semis"},
                                           {"semi", "semis"},
                                           {"bounds", "bounds"},
                                           {"end", "end"}}};

bool EqualsLowered(std::string_view text, std::string_view lower_form) {
  if (text.size() != lower_form.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (Lower(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(lower_form[i])) return false;
  }
  return true;
}

constexpr Form kSemiContinuous{"semi-continuous", "semis"};

// The keyword whose written form `text` (at a line start) begins with, whatever follows it.
const Form* PrefixKeyword(std::string_view text) {
  for (const Form& form : kPrefixForms) {
    if (EqualsLowered(text.substr(0, form.written.size()), form.written)) return &form;
  }
  if (EqualsLowered(text.substr(0, kSemiContinuous.written.size()), kSemiContinuous.written)) return &kSemiContinuous;
  return nullptr;
}

// The keyword that the whole word spells (at a line start).
const Form* WordKeyword(std::string_view word) {
  if (word.size() > 8) return nullptr;
  for (const Form& form : kWordForms) {
    if (EqualsLowered(word, form.written)) return &form;
  }
  return nullptr;
}

// The message of an Invalid token, one per byte value, made once.
std::string_view InvalidMessage(unsigned char c) {
  static const std::array<std::string, 256> messages = [] {
    std::array<std::string, 256> all;
    for (int i = 0; i < 256; ++i) all[i] = fmt::format("invalid character \"{}\"", static_cast<char>(i));
    return all;
  }();
  return messages[c];
}

// A name can only read as a number when it spells inf, infinity or nan.
constexpr bool MayStartNumberWord(unsigned char c) { return Lower(c) == 'i' || Lower(c) == 'n'; }

// Byte classes, one table look-up per byte.
enum : uint8_t { kBlankClass = 1, kLetterClass = 2, kNameClass = 4, kOperatorClass = 8, kNumberStartClass = 16,
                 kNameStartClass = 32 };

constexpr std::array<uint8_t, 256> kClasses = [] {
  std::array<uint8_t, 256> classes{};
  for (int i = 0; i < 256; ++i) {
    const auto c = static_cast<unsigned char>(i);
    uint8_t k = 0;
    if (IsBlank(c)) k |= kBlankClass;
    if (IsLetter(c)) k |= kLetterClass;
    if (IsNameByte(c)) k |= kNameClass;
    if (kOperators.find(static_cast<char>(c)) != std::string_view::npos) k |= kOperatorClass;
    // Text std::from_chars can read: a sign, a digit, a point, inf or nan.
    if (IsDigit(c) || c == '-' || c == '.' || MayStartNumberWord(c)) k |= kNumberStartClass;
    if (IsLetter(c) || IsPunctuation(c)) k |= kNameStartClass;
    classes[i] = k;
  }
  return classes;
}();

inline uint8_t ClassOf(char c) { return kClasses[static_cast<unsigned char>(c)]; }

// The length of the well-formed UTF-8 sequence of two or more bytes at `p`, or 0: such characters
// are name characters, as Gurobi and HiGHS read them. Out of line: rare, and the name loop stays tight.
[[gnu::noinline]] std::size_t Utf8NameCharacterAt(const char* p, const char* end) {
  return Utf8SequenceLength(std::string_view(p, static_cast<std::size_t>(end - p)));
}
inline std::size_t Utf8NameCharacter(const char* p, const char* end) {
  return static_cast<unsigned char>(*p) < 0xC2 ? 0 : Utf8NameCharacterAt(p, end);
}

// The end of the name whose bytes begin at `p`.
const char* NameEnd(const char* p, const char* end) {
  while (true) {
    while (p < end && (ClassOf(*p) & kNameClass)) ++p;
    if (p == end) return p;
    const std::size_t n = Utf8NameCharacter(p, end);
    if (n == 0) return p;
    p += n;
  }
}

// Whether a name begins at `p` with a byte other than a letter: punctuation outside the
// operators, a UTF-8 character, or "/" before a name character ("/a", as GLPK and Gurobi read
// it). "/" before a digit or a point divides ("] /2", "x /.5").
bool StartsOtherName(const char* p, const char* end) {
  const uint8_t cls = ClassOf(*p);
  if ((cls & kNameStartClass) && !(cls & kOperatorClass)) return true;
  if (Utf8NameCharacter(p, end) != 0) return true;
  if (*p != '/' || p + 1 == end) return false;
  const char next = p[1];
  if (IsDigit(static_cast<unsigned char>(next)) || next == '.') return false;
  return (ClassOf(next) & kNameClass) || Utf8NameCharacter(p + 1, end) != 0;
}

void SetToken(LpParser& parser, LpTokenKind kind, const char* start, std::size_t length) {
  LpToken& token = parser.current;
  token.kind = kind;
  token.text = {};
  token.punct = {};
  token.value = 0.0;
  token.word = false;
  token.span = {start, length};
}

// Length of a plain number at `p` ([-]digits, or [-]digits.digits, at most 19 digits in all) whose end
// no further digit or exponent follows, and its value; 0 when the text is no such number. Such a
// value converts exactly as std::from_chars reads it (one correct rounding): an integer directly, a
// decimal m / 10^k when m and 10^k are both exact in a double, as a quotient of two exact values is
// correctly rounded.
std::size_t PlainNumber(const char* p, const char* end, double& value) {
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const char* q = p;
  if (q < end && *q == '-') ++q;
  const char* digits = q;
  uint64_t n = 0;
  while (q < end && IsDigit(static_cast<unsigned char>(*q)) && q - digits < 19) n = n * 10 + uint64_t(*q++ - '0');
  if (q == digits) return 0;
  std::size_t decimals = 0;
  if (q + 1 < end && *q == '.' && IsDigit(static_cast<unsigned char>(q[1]))) {
    const char* f = ++q;
    while (q < end && IsDigit(static_cast<unsigned char>(*q)) && (q - digits) - 1 < 19) {
      n = n * 10 + uint64_t(*q++ - '0');
    }
    decimals = static_cast<std::size_t>(q - f);
    if (n > (uint64_t{1} << 53)) return 0;
  }
  if (q < end && (IsDigit(static_cast<unsigned char>(*q)) || *q == '.' || *q == 'e' || *q == 'E')) return 0;
  value = decimals == 0 ? static_cast<double>(n) : static_cast<double>(n) / kPowers[decimals];
  if (*p == '-') value = -value;
  return static_cast<std::size_t>(q - p);
}

// Length of the number std::from_chars reads at `p` (a plain number without it), and its value;
// 0 for none.
std::size_t NumberAt(const char* p, const char* end, double& value) {
  const std::size_t n = PlainNumber(p, end, value);
  if (n != 0) return n;
  const auto result = std::from_chars(p, end, value, std::chars_format::general);
  return result.ec == std::errc() ? static_cast<std::size_t>(result.ptr - p) : 0;
}

// Whether the word [p, q) that starts with a letter spells a number whole (inf, infinity, nan).
bool IsNumberWord(const char* p, const char* q, double& value) {
  if (!MayStartNumberWord(static_cast<unsigned char>(*p))) return false;
  const auto number = std::from_chars(p, q, value, std::chars_format::general);
  return number.ec == std::errc() && number.ptr == q;
}

// The number AdvanceLp reads at a digit, as its length (0 for none).
std::size_t DigitNumber(const char* p, const char* end, double& value) {
  if (p == end || !IsDigit(static_cast<unsigned char>(*p))) return 0;
  return NumberAt(p, end, value);
}

// The end of the name AdvanceLp reads at a letter (an Ident, or the keyword free), or null when it
// reads something else there: a number word, or at a line start a section keyword.
const char* LetterName(const char* p, const char* end, bool line_start) {
  if (p == end || !(ClassOf(*p) & kLetterClass)) return nullptr;
  const char* q = NameEnd(p + 1, end);
  const std::string_view word(p, static_cast<std::size_t>(q - p));
  if (line_start && (PrefixKeyword(std::string_view(p, static_cast<std::size_t>(end - p))) || WordKeyword(word))) {
    return nullptr;
  }
  double value = 0.0;
  return IsNumberWord(p, q, value) ? nullptr : q;
}

// The start of the next token after blanks and line ends as AdvanceLp skips them after a token,
// with `line_start` as it sets it there; null at a comment or at a newline token (bounds mode).
const char* SkipSpace(const char* p, const char* end, bool bounds_mode, bool& line_start) {
  line_start = false;
  for (; p < end; ++p) {
    if (ClassOf(*p) & kBlankClass) {
      line_start = false;
    } else if (*p == '\n' && !bounds_mode) {
      line_start = true;
    } else if (*p == '\\' || *p == '\n') {
      return nullptr;
    } else {
      break;
    }
  }
  return p;
}

// ReadLpQuickTerm, or with `kBare` also a name alone (value 1, and no "*" read after it).
template <bool kBare>
bool QuickTerm(std::string_view text, bool bounds_mode, LpQuickTerm& term) {
  const char* const end = text.data() + text.size();
  bool line_start;
  const char* p = SkipSpace(text.data(), end, bounds_mode, line_start);
  if (!p) return false;
  if (kBare && p < end && (ClassOf(*p) & kLetterClass)) {
    const char* q = LetterName(p, end, line_start);
    if (!q) return false;
    term.value = 1.0;
    term.names[0] = std::string_view(p, static_cast<std::size_t>(q - p));
    term.count = 1;
    term.bare = true;
    term.first = {p, static_cast<std::size_t>(q - p)};
    term.end = q;
    return true;
  }
  // A digit begins no keyword, so a line start changes nothing for the number.
  const std::size_t n = DigitNumber(p, end, term.value);
  if (n == 0) return false;
  term.bare = false;
  term.first = {p, n};
  p = SkipSpace(p + n, end, bounds_mode, line_start);
  const char* q = p ? LetterName(p, end, line_start) : nullptr;
  if (!q) return false;
  term.names[0] = std::string_view(p, static_cast<std::size_t>(q - p));
  term.count = 1;
  term.end = q;
  const char* star = SkipSpace(q, end, bounds_mode, line_start);
  if (star && star < end && *star == '*') {
    p = SkipSpace(star + 1, end, bounds_mode, line_start);
    q = p ? LetterName(p, end, line_start) : nullptr;
    if (!q) return false;
    term.names[1] = std::string_view(p, static_cast<std::size_t>(q - p));
    term.count = 2;
    term.end = q;
  }
  return true;
}

std::string_view From(const char* p, const char* end) { return std::string_view(p, static_cast<std::size_t>(end - p)); }

}  // namespace

bool ReadLpQuickTerm(std::string_view text, bool bounds_mode, LpQuickTerm& term) {
  return QuickTerm<false>(text, bounds_mode, term);
}

bool ReadLpQuickRow(std::string_view text, bool bounds_mode, LpQuickRow& row) {
  const char* const end = text.data() + text.size();
  bool line_start;
  // The label's colon, a punctuator wherever it stands.
  const char* p = SkipSpace(text.data(), end, bounds_mode, line_start);
  if (!p || p == end || *p != ':') return false;
  ++p;
  // Terms, each read from just after the token before it, so that a line start is seen.
  double sign = 1.0;
  char written = 0;
  const char* sign_at = nullptr;
  if (const char* after = PeekLpSign(From(p, end), bounds_mode, written)) {
    sign = written == '-' ? -1.0 : 1.0;
    sign_at = after - 1;
    p = after;
  }
  row.count = 0;
  while (true) {
    if (row.count == LpQuickRow::kMaxTerms) return false;
    LpQuickTerm& term = row.terms[row.count];
    if (!QuickTerm<true>(From(p, end), bounds_mode, term)) return false;
    row.signs[row.count++] = sign;
    p = term.end;
    const char* after = PeekLpSign(From(p, end), bounds_mode, written);
    if (!after) break;
    sign = written == '-' ? -1.0 : 1.0;
    p = after;
  }
  row.lhs = sign_at ? LpSpan{sign_at, 1} : row.terms[0].first;
  // The relation: "<=" and ">=" are one token, "=<" and "=>" two (which no row reads).
  p = SkipSpace(p, end, bounds_mode, line_start);
  if (!p || p == end || (*p != '<' && *p != '>' && *p != '=')) return false;
  const std::size_t r = (*p != '=' && p + 1 < end && p[1] == '=') ? 2 : 1;
  row.relation = std::string_view(p, r);
  // The right-hand side: a sign token, then a number; or a number with its minus attached.
  const char* q = p + r;
  double rhs_sign = 1.0;
  if (const char* after = PeekLpSign(From(q, end), bounds_mode, written)) {
    rhs_sign = written == '-' ? -1.0 : 1.0;
    q = after;
  }
  p = SkipSpace(q, end, bounds_mode, line_start);
  if (!p || p == end) return false;
  // Only numbers that begin with a digit, or a minus and a digit; anything else goes the long way.
  if (!(IsDigit(static_cast<unsigned char>(*p)) ||
        (*p == '-' && p + 1 < end && IsDigit(static_cast<unsigned char>(p[1]))))) {
    return false;
  }
  double value = 0.0;
  const std::size_t n = NumberAt(p, end, value);
  if (n == 0) return false;
  row.rhs = value * rhs_sign;
  row.rhs_span = {p, n};
  row.end = p + n;
  return true;
}

const char* PeekLpSign(std::string_view text, bool bounds_mode, char& sign) {
  const char* const end = text.data() + text.size();
  bool line_start;
  const char* p = SkipSpace(text.data(), end, bounds_mode, line_start);
  // No keyword starts with a sign, so a line start changes nothing here; "-" before a blank or a
  // line end is no number.
  if (!p || p == end) return nullptr;
  // One branch whichever sign it is: the signs of a sum's terms follow no pattern.
  const bool blank_after = p + 1 < end && ((ClassOf(p[1]) & kBlankClass) | (p[1] == '\n'));
  if (!((*p == '+') | ((*p == '-') & blank_after))) return nullptr;
  sign = *p;
  return p + 1;
}

void AdvanceLp(LpParser& parser) {
  const char* p = parser.rest.data();
  const char* const end = p + parser.rest.size();
  auto finish = [&](const char* next) { parser.rest = std::string_view(next, static_cast<std::size_t>(end - next)); };

  // 1. Blanks, comments and newlines.
  while (p < end) {
    const char c = *p;
    if (ClassOf(c) & kBlankClass) {
      ++p;
      while (p < end && (ClassOf(*p) & kBlankClass)) ++p;
      parser.at_line_start = false;
    } else if (c == '\\') {
      const void* newline = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      p = newline ? static_cast<const char*>(newline) : end;
      parser.at_line_start = false;
    } else if (c == '\n') {
      const char* q = p + 1;
      while (q < end && *q == '\n') ++q;
      parser.at_line_start = true;
      if (parser.bounds_mode) {
        SetToken(parser, LpTokenKind::Punct, p, 1);
        parser.current.punct = std::string_view(p, 1);
        return finish(q);
      }
      p = q;
    } else {
      break;
    }
  }
  if (p == end) {
    SetToken(parser, LpTokenKind::Eof, nullptr, 0);
    return finish(p);
  }

  const std::string_view text(p, static_cast<std::size_t>(end - p));
  const unsigned char first = static_cast<unsigned char>(*p);
  const uint8_t cls = kClasses[first];

  // 2. Keywords matched as a prefix, whatever follows them.
  if (parser.at_line_start) {
    if (const Form* form = PrefixKeyword(text)) {
      SetToken(parser, LpTokenKind::Keyword, p, form->written.size());
      parser.current.text = form->canonical;
      parser.at_line_start = false;
      parser.bounds_mode = false;
      return finish(p + form->written.size());
    }
  }

  // 3. Whole-word keywords; a word that is none is a name unless it spells a number whole.
  if (cls & kLetterClass) {
    const char* q = NameEnd(p + 1, end);
    const std::size_t n = static_cast<std::size_t>(q - p);
    const std::string_view word(p, n);
    if (n == 4 && EqualsLowered(word, "free")) {
      SetToken(parser, LpTokenKind::Keyword, p, n);
      parser.current.text = "free";
      parser.at_line_start = false;
      return finish(q);
    }
    if (parser.at_line_start) {
      if (const Form* form = WordKeyword(word)) {
        SetToken(parser, LpTokenKind::Keyword, p, n);
        parser.current.text = form->canonical;
        parser.at_line_start = false;
        parser.bounds_mode = form->canonical == "bounds";
        return finish(q);
      }
    }
    // inf, infinity and nan are numbers only as whole words: "inflow" and "name" are names, as
    // the peers read them. Even whole, such a word is a name wherever a name can stand.
    if (double value = 0.0; IsNumberWord(p, q, value)) {
      SetToken(parser, LpTokenKind::NumLiteral, p, n);
      parser.current.value = value;
      parser.current.word = true;
      parser.at_line_start = false;
      return finish(q);
    }
    SetToken(parser, LpTokenKind::Ident, p, n);
    parser.current.text = word;
    parser.at_line_start = false;
    return finish(q);
  }

  // 4. Numbers. A minus before a letter is an operator: "-inf" is the negation of the name or
  // number inf, as "-inflow" is that of the name inflow.
  if ((cls & kNumberStartClass) && !(first == '-' && end - p > 1 && (ClassOf(p[1]) & kLetterClass))) {
    double value = 0.0;
    const std::size_t n = NumberAt(p, end, value);
    if (n != 0) {
      SetToken(parser, LpTokenKind::NumLiteral, p, n);
      parser.current.value = value;
      parser.at_line_start = false;
      return finish(p + n);
    }
  }

  // 5. Operators.
  if ((cls & kOperatorClass) && !StartsOtherName(p, end)) {
    const std::size_t n = (end - p >= 2 && (first == '<' || first == '>') && p[1] == '=') ? 2 : 1;
    SetToken(parser, LpTokenKind::Punct, p, n);
    parser.current.punct = std::string_view(p, n);
    parser.at_line_start = false;
    return finish(p + n);
  }

  // 6. Names (the first character, which StartsOtherName took, is a name character too).
  if (StartsOtherName(p, end)) {
    const char* q = NameEnd(p, end);
    const std::size_t n = static_cast<std::size_t>(q - p);
    SetToken(parser, LpTokenKind::Ident, p, n);
    parser.current.text = std::string_view(p, n);
    parser.at_line_start = false;
    return finish(q);
  }

  // 7. Anything else.
  SetToken(parser, LpTokenKind::Invalid, p, 1);
  parser.current.text = InvalidMessage(first);
  parser.at_line_start = false;
  return finish(p + 1);
}

std::string FormatLpToken(const LpToken& token) {
  switch (token.kind) {
    case LpTokenKind::Ident:
      return fmt::format("Ident(\"{}\")", token.text);
    case LpTokenKind::Keyword:
      return fmt::format("Keyword(\"{}\")", token.text);
    case LpTokenKind::NumLiteral:
      return fmt::format("NumLiteral({})", token.value);
    case LpTokenKind::Punct: {
      std::string escaped;
      for (const char c : token.punct) {
        switch (c) {
          case '\t': escaped += "\\t"; break;
          case '\n': escaped += "\\n"; break;
          case '"': escaped += "\\\""; break;
          case '\\': escaped += "\\\\"; break;
          default: escaped += c;
        }
      }
      return fmt::format("Punct(\"{}\")", escaped);
    }
    case LpTokenKind::Eof:
      return "Eof()";
    case LpTokenKind::Invalid:
      return fmt::format("Invalid(\"{}\")", token.text);
  }
  return {};
}

}  // namespace libzor
