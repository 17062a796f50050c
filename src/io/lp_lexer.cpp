#include "io/lp_lexer.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <utility>

namespace libzor {
namespace {

// ASCII rules only: the host's locale must not change how a file reads.
constexpr bool IsBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
constexpr bool IsLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAlnum(unsigned char c) { return IsLetter(c) || IsDigit(c); }
constexpr bool IsPunctuation(unsigned char c) { return c > ' ' && c < 127 && !IsAlnum(c); }
constexpr unsigned char Lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

constexpr std::string_view kOperators = "+-*/^<>=()[],:";
constexpr std::string_view kNameStops = "+-*/^[]:";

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

LpToken MakeToken(LpTokenKind kind, const char* start, std::size_t length) {
  LpToken token;
  token.kind = kind;
  token.span = {start, length};
  return token;
}

}  // namespace

std::pair<LpToken, std::string_view> NextLpToken(LpParser& parser, std::string_view text) {
  // 1. Blanks, comments and newlines.
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text.front());
    if (IsBlank(c)) {
      std::size_t n = 1;
      while (n < text.size() && IsBlank(static_cast<unsigned char>(text[n]))) ++n;
      text.remove_prefix(n);
      parser.at_line_start = false;
    } else if (c == '\\') {
      const std::size_t end = text.find('\n');
      text.remove_prefix(end == std::string_view::npos ? text.size() : end);
      parser.at_line_start = false;
    } else if (c == '\n') {
      std::size_t n = 1;
      while (n < text.size() && text[n] == '\n') ++n;
      parser.at_line_start = true;
      if (parser.bounds_mode) {
        LpToken token = MakeToken(LpTokenKind::Punct, text.data(), 1);
        token.punct = text.substr(0, 1);
        return {std::move(token), text.substr(n)};
      }
      text.remove_prefix(n);
    } else {
      break;
    }
  }
  if (text.empty()) return {LpToken{LpTokenKind::Eof, {}, {}, 0.0, {}}, text};

  const char* start = text.data();
  const unsigned char first = static_cast<unsigned char>(text.front());

  // 2. Keywords matched as a prefix, whatever follows them.
  if (parser.at_line_start) {
    for (const Form& form : kPrefixForms) {
      const std::string_view head = text.substr(0, form.written.size());
      if (EqualsLowered(head, form.written)) {
        LpToken token = MakeToken(LpTokenKind::Keyword, start, head.size());
        token.text = std::string(form.canonical);
        parser.at_line_start = false;
        parser.bounds_mode = false;
        return {std::move(token), text.substr(head.size())};
      }
    }
    const std::string_view head = text.substr(0, 15);
    if (EqualsLowered(head, "semi-continuous")) {
      LpToken token = MakeToken(LpTokenKind::Keyword, start, head.size());
      token.text = "semis";
      parser.at_line_start = false;
      parser.bounds_mode = false;
      return {std::move(token), text.substr(head.size())};
    }
  }

  // 3. Whole-word keywords.
  if (IsLetter(first)) {
    std::size_t n = 1;
    while (n < text.size() && IsNameByte(static_cast<unsigned char>(text[n]))) ++n;
    const std::string_view word = text.substr(0, n);
    if (EqualsLowered(word, "free")) {
      LpToken token = MakeToken(LpTokenKind::Keyword, start, n);
      token.text = "free";
      parser.at_line_start = false;
      return {std::move(token), text.substr(n)};
    }
    if (parser.at_line_start && n <= 8) {
      for (const Form& form : kWordForms) {
        if (!EqualsLowered(word, form.written)) continue;
        LpToken token = MakeToken(LpTokenKind::Keyword, start, n);
        token.text = std::string(form.canonical);
        parser.at_line_start = false;
        if (form.canonical == "bounds") {
          parser.bounds_mode = true;
        } else {
          parser.bounds_mode = false;
        }
        return {std::move(token), text.substr(n)};
      }
    }
  }

  // 4. Numbers.
  {
    double value = 0.0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (result.ec == std::errc() && result.ptr != text.data()) {
      const std::size_t n = static_cast<std::size_t>(result.ptr - text.data());
      LpToken token = MakeToken(LpTokenKind::NumLiteral, start, n);
      token.value = value;
      parser.at_line_start = false;
      return {std::move(token), text.substr(n)};
    }
  }

  // 5. Operators.
  if (kOperators.find(static_cast<char>(first)) != std::string_view::npos) {
    const std::size_t n = (text.size() >= 2 && (first == '<' || first == '>') && text[1] == '=') ? 2 : 1;
    LpToken token = MakeToken(LpTokenKind::Punct, start, n);
    token.punct = text.substr(0, n);
    parser.at_line_start = false;
    return {std::move(token), text.substr(n)};
  }

  // 6. Names.
  if (IsLetter(first) || IsPunctuation(first)) {
    std::size_t n = 1;
    while (n < text.size() && IsNameByte(static_cast<unsigned char>(text[n]))) ++n;
    LpToken token = MakeToken(LpTokenKind::Ident, start, n);
    token.text = std::string(text.substr(0, n));
    parser.at_line_start = false;
    return {std::move(token), text.substr(n)};
  }

  // 7. Anything else.
  LpToken token = MakeToken(LpTokenKind::Invalid, start, 1);
  token.text = fmt::format("invalid character \"{}\"", text.front());
  parser.at_line_start = false;
  return {std::move(token), text.substr(1)};
}

void AdvanceLp(LpParser& parser) {
  auto [token, rest] = NextLpToken(parser, parser.rest);
  parser.current = std::move(token);
  parser.rest = rest;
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
