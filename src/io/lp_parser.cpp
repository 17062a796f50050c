#include "io/lp_parser.hpp"

#include "core/poly.hpp"
#include "core/term_sum.hpp"
#include "module/parallel_for.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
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

// "free" is the bound keyword only after a name on a bound line, and inf, infinity and nan are
// numbers only where no name can stand (right sides, bound values); everywhere else they are
// names, as each peer writes and reads a variable or row of that name.
bool AtName(const LpParser& p) {
  const LpToken& t = p.current;
  return t.kind == LpTokenKind::Ident || (t.kind == LpTokenKind::Keyword && t.text == "free") ||
         (t.kind == LpTokenKind::NumLiteral && t.word);
}

// A number that is a number wherever it stands.
bool AtPlainNumber(const LpParser& p) { return p.current.kind == LpTokenKind::NumLiteral && !p.current.word; }

// The name as written: a keyword or number token carries its canonical text or value.
std::string_view NameText(const LpToken& token) {
  return token.kind == LpTokenKind::Ident ? token.text : std::string_view(token.span.start, token.span.length);
}

std::optional<std::string_view> AcceptIdentifier(LpParser& p) {
  if (!AtName(p)) return std::nullopt;
  const std::string_view name = NameText(p.current);
  AdvanceLp(p);
  return name;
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

Parsed<std::string_view> ParseLabel(LpParser& p) {
  if (!AtName(p)) return Unexpected(p, "identifier");
  std::string_view name = NameText(p.current);
  AdvanceLp(p);
  if (auto error = ExpectPunct(p, ":")) return std::move(*error);
  return name;
}

std::string_view TryParseLabel(LpParser& p) {
  // Only a name can start a label: skip the save for every other token.
  if (!AtName(p)) return {};
  Saved saved = Save(p);
  auto label = ParseLabel(p);
  if (auto* name = std::get_if<std::string_view>(&label)) return *name;
  Restore(p, std::move(saved));
  return {};
}

Parsed<LpNumber> ParseSignedNumber(LpParser& p) {
  double sign = 1.0;
  const LpSpan sign_span = p.current.span;
  if (AcceptPunct(p, "+")) {
  } else if (AcceptPunct(p, "-")) {
    sign = -1.0;
  }
  auto number = ExpectNumber(p);
  if (auto* n = std::get_if<LpNumber>(&number)) {
    n->value *= sign;
    // "-inf" is two tokens; it is shown whole, as "-5" is.
    if (sign < 0 && sign_span.start + 1 == n->span.start) n->span = {sign_span.start, n->span.length + 1};
  }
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
    const LpSpan open = p.current.span;
    AdvanceLp(p);
    if (IsPunct(p, "]")) {
      // "[ ]", as Gurobi writes the quadratic part of a row that has none: nothing, a zero.
      AdvanceLp(p);
      LpExpr zero;
      zero.kind = LpExprKind::Number;
      zero.span = open;
      return zero;
    }
    auto sum = ParseSum(p, depth + 1);
    if (std::holds_alternative<LpParseError>(sum)) return sum;
    if (auto error = ExpectPunct(p, "]")) return std::move(*error);
    return sum;
  }
  if (AtName(p)) {
    LpExpr node;
    node.kind = LpExprKind::Name;
    node.span = p.current.span;
    node.name = NameText(p.current);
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

// A number written with its minus sign attached ("x -3 y", as HiGHS writes rows) goes on
// with the sum; without this such text would only fail later.
bool IsNegativeLiteral(const LpParser& p) {
  return p.current.kind == LpTokenKind::NumLiteral && p.current.span.length > 0 && *p.current.span.start == '-';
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
      const bool word = p.current.word;
      AdvanceLp(p);
      // "2 -4.7" is two terms, as the peers read it (HiGHS writes "] / 2 -4.7" for a negative
      // objective offset), not the coefficient 2 of the number -4.7.
      auto power = IsNegativeLiteral(p) ? Parsed<LpExpr>(LpParseError{}) : ParsePower(p, depth);
      if (auto* factor = std::get_if<LpExpr>(&power)) {
        // "inf x": a coefficient that no peer takes, and no name, since a factor follows.
        if (word) throw FatalLpError{{"coefficient must be a finite number", number.span}};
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

// ---- Sums of the common shapes, read straight into terms ----
//
// number name, number name * name, name, name * name, number, each after an optional sign,
// and [ sum ] or [ sum ] / number over them: the bulk of any large file. Each accepted form
// stands for exactly the tree the general grammar builds from the same tokens, and each term
// carries the value that tree's evaluation would add; anything else is left to that grammar.


uint64_t Load32(const char* p) {
  uint32_t word;
  std::memcpy(&word, p, 4);
  return word;
}

uint64_t Load64(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

// A name's first bytes as one word (for a short name, a word that with its length fixes the
// name) and its hash. Every byte is read by whole loads, overlapping ones at the end, never byte by
// byte into a word: reading such a word back stalls.
struct NameKey {
  uint64_t head;
  uint64_t hash;
};

NameKey KeyOfName(std::string_view name) {
  const char* p = name.data();
  const std::size_t n = name.size();
  uint64_t head = 0;
  if (n >= 8) {
    head = Load64(p);
  } else if (n >= 4) {
    head = Load32(p) | Load32(p + n - 4) << 32;
  } else if (n > 0) {
    const auto byte = [&](std::size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
    head = byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16;
  }
  uint64_t hash = MixBits(0x9e3779b97f4a7c15ULL ^ n ^ head);
  if (n > 8) {
    std::size_t at = 8;
    for (; at + 8 <= n; at += 8) hash = MixBits(hash ^ Load64(p + at));
    if (at < n) hash = MixBits(hash ^ Load64(p + n - 8));
  }
  return {head, hash};
}

// The number of each distinct name, in order of first appearance. A slot holds the name's first
// bytes, its length and a tag of its hash, so that a look-up of a name of up to 8 bytes reads one
// slot and nothing else; longer names are compared with copies kept side by side here, not with
// their first appearance, which may lie anywhere in a large file.
class NameIndex {
 public:
  NameIndex() : slots_(1024) {}

  /// The number of `name` and whether it is new; new names are numbered 0, 1, 2, ...
  std::pair<uint32_t, bool> Insert(std::string_view name) {
    if (2 * (copies_.size() + 1) > slots_.size()) Grow();
    const NameKey key = KeyOfName(name);
    const uint32_t check = CheckOf(key.hash, name.size());
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = key.hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.number == kEmpty) {
        const auto number = static_cast<uint32_t>(copies_.size());
        slot = {key.head, number, check};
        copies_.push_back({bytes_.size(), name.size()});
        bytes_.append(name);
        return {number, true};
      }
      if (slot.check != check || slot.head != key.head) continue;
      if (name.size() <= 8) return {slot.number, false};
      const Copy& copy = copies_[slot.number];
      if (copy.length == name.size() && std::memcmp(bytes_.data() + copy.offset, name.data(), name.size()) == 0) {
        return {slot.number, false};
      }
    }
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    uint64_t head = 0;
    uint32_t number = kEmpty;
    uint32_t check = 0;  ///< hash tag and length (saturated)
  };
  struct Copy {
    std::size_t offset;  ///< in bytes_
    std::size_t length;
  };

  static uint32_t CheckOf(uint64_t hash, std::size_t length) {
    return static_cast<uint32_t>(hash >> 40) << 8 | static_cast<uint32_t>(std::min<std::size_t>(length, 255));
  }

  void Grow() {
    std::vector<Slot> slots(2 * slots_.size());
    const std::size_t mask = slots.size() - 1;
    for (const Slot& slot : slots_) {
      if (slot.number == kEmpty) continue;
      const Copy& copy = copies_[slot.number];
      const uint64_t hash = KeyOfName(std::string_view(bytes_.data() + copy.offset, copy.length)).hash;
      std::size_t i = hash & mask;
      while (slots[i].number != kEmpty) i = (i + 1) & mask;
      slots[i] = slot;
    }
    slots_ = std::move(slots);
  }

  std::vector<Slot> slots_;
  std::vector<Copy> copies_;
  std::string bytes_;
};

// ---- Long sums read ahead on the pool ----
//
// The text of a long objective is cut into parts, and each part is read on a pool thread from its
// first line start on (read there as the parse reads it when it gets there): every sign followed
// by a plain term, and each such pair after it, as QuickTerms reads them. When QuickTerms stands on
// a sign that begins such pairs, it takes them over instead of reading them again.

// A text is read ahead from this many bytes on, in parts of at least this size.
constexpr std::size_t kReadAheadFrom = std::size_t{1} << 18;
constexpr std::size_t kReadAheadPart = std::size_t{1} << 17;

// The parts of `text` read ahead, each by read(part, first, begin, end, stop) on the pool: first
// tells the part that starts at the parser's place, and stop is lowered to where a section keyword
// was met (no part beyond it is read). Then the parts' names (each part's `names`, numbered within
// it) get the document's numbers from number_of, and renumber(part, numbers) puts those in each
// part, on the pool. Nothing when the text is short or the pool cannot help.
template <typename Part, typename Read, typename NumberOf, typename Renumber>
void ReadParts(std::string_view text, std::vector<Part>& parts, Read read, NumberOf number_of, Renumber renumber) {
  if (text.size() < kReadAheadFrom) return;
  const std::size_t helpers = ParallelHelpers(text.size() / kReadAheadPart, kReadAheadPart);
  if (helpers == 0) return;
  const std::size_t part_size = std::max(kReadAheadPart, text.size() / (8 * (helpers + 1)));
  parts.resize((text.size() + part_size - 1) / part_size);
  std::atomic<std::size_t> stop{text.size()};
  ParallelFor(parts.size(), 1, helpers, [&](std::size_t first, std::size_t last) {
    for (std::size_t k = first; k < last; ++k) {
      const std::size_t begin = k * part_size;
      if (begin >= stop.load(std::memory_order_relaxed)) continue;
      try {
        read(parts[k], k == 0, begin, std::min(text.size(), begin + part_size), stop);
      } catch (...) {
        parts[k] = Part();  // the parse reads this text itself
      }
    }
  });
  std::vector<std::vector<uint32_t>> numbers(parts.size());
  for (std::size_t k = 0; k < parts.size(); ++k) {
    for (const std::string_view name : parts[k].names) numbers[k].push_back(number_of(name));
  }
  ParallelFor(parts.size(), 1, helpers, [&](std::size_t first, std::size_t last) {
    for (std::size_t k = first; k < last; ++k) renumber(parts[k], numbers[k]);
  });
}

// Gives the names of the terms (numbered within a part) the numbers in `numbers`.
template <typename Terms>
void Renumber(Terms& terms, const std::vector<uint32_t>& numbers) {
  for (auto& term : terms) {
    for (uint8_t i = 0; i < term.count; ++i) term.names[i] = numbers[term.names[i]];
  }
}

// The text from the parser's token on.
std::string_view FromToken(const LpParser& p) {
  if (p.current.span.empty()) return {};
  const char* const end = p.rest.data() + p.rest.size();
  return std::string_view(p.current.span.start, static_cast<std::size_t>(end - p.current.span.start));
}

// Lowers `stop` to `offset`.
void StopAt(std::atomic<std::size_t>& stop, std::size_t offset) {
  std::size_t seen = stop.load(std::memory_order_relaxed);
  while (offset < seen && !stop.compare_exchange_weak(seen, offset, std::memory_order_relaxed)) {
  }
}

// Whether a read-ahead part goes on at `token`: not at the end of the text, of its part or of
// what another part has found to end the section; a keyword ends the section here.
bool PartGoesOn(const LpToken& token, std::string_view text, std::size_t end, std::atomic<std::size_t>& stop) {
  if (token.kind == LpTokenKind::Eof) return false;
  const auto offset = static_cast<std::size_t>(token.span.start - text.data());
  if (offset >= end || offset >= stop.load(std::memory_order_relaxed)) return false;
  if (token.kind == LpTokenKind::Keyword && token.text != "free") {
    StopAt(stop, offset);
    return false;
  }
  return true;
}

// Places the local parser at the first token after the line end at or after `from`; false at the
// end of the text.
bool StartAtLine(LpParser& local, std::string_view text, std::size_t from) {
  const void* newline = std::memchr(text.data() + from, '\n', text.size() - from);
  if (!newline) return false;
  const char* line = static_cast<const char*>(newline) + 1;
  local.rest = text.substr(static_cast<std::size_t>(line - text.data()));
  local.at_line_start = true;
  local.bounds_mode = false;
  AdvanceLp(local);
  return true;
}

// The flat term `scale` times `coefficient` times the names, as the tree's evaluation makes it: a
// coefficient within the tolerance is zero, and a zero term adds nothing.
LpFlatTerm FlatTerm(double scale, double coefficient, const uint32_t* names, uint8_t count) {
  if (IsWithinTolerance(coefficient)) coefficient = 0.0;
  LpFlatTerm term;
  term.skip = coefficient == 0.0;
  term.value = scale * coefficient;
  term.count = count;
  for (uint8_t i = 0; i < count; ++i) term.names[i] = names[i];
  return term;
}

class TermsAhead {
 public:
  // A sign and the plain term after it.
  struct Pair {
    const char* sign;   // the sign's place
    double value;       // the term's number
    uint32_t names[2];  // the part's numbers of its names, the document's once renumbered
    uint8_t count;      // names
    bool chained;       // the pair follows the one before it directly
  };

  /// Reads the text from the parser's token on ahead on the pool, when it is long; `number_of` gives a name
  /// the document's number.
  template <typename NumberOf>
  TermsAhead(const LpParser& p, NumberOf number_of) {
    const std::string_view text = FromToken(p);
    ReadParts(
        text, parts_,
        [&](Part& part, bool first, std::size_t begin, std::size_t end, std::atomic<std::size_t>& stop) {
          Read(p, first, text, begin, end, stop, part);
        },
        number_of, [](Part& part, const std::vector<uint32_t>& numbers) {
          Renumber(part.pairs, numbers);
          part.terms.reserve(part.pairs.size());
          for (const Pair& pair : part.pairs) {
            part.terms.push_back(FlatTerm(*pair.sign == '-' ? -1.0 : 1.0, pair.value, pair.names, pair.count));
          }
        });
  }

  /// A run of pairs, and their terms as FlatTerm makes them with their signs.
  struct Run {
    std::span<const Pair> pairs;
    std::span<const LpFlatTerm> terms;
  };

  /// The pairs read ahead from the one whose sign stands at `at` to the end of its run, one after
  /// another; empty when no pair starts there. Places are asked in increasing order.
  Run RunAt(const char* at) {
    for (; part_ < parts_.size(); ++part_, pair_ = 0) {
      const std::vector<Pair>& pairs = parts_[part_].pairs;
      while (pair_ < pairs.size() && pairs[pair_].sign < at) ++pair_;
      if (pair_ < pairs.size()) break;
    }
    if (part_ == parts_.size() || parts_[part_].pairs[pair_].sign != at) return {};
    const Part& part = parts_[part_];
    std::size_t last = pair_ + 1;
    while (last < part.pairs.size() && part.pairs[last].chained) ++last;
    const Run run{std::span<const Pair>(part.pairs.data() + pair_, last - pair_),
                  std::span<const LpFlatTerm>(part.terms.data() + pair_, last - pair_)};
    pair_ = last;
    return run;
  }

 private:
  struct Part {
    std::vector<Pair> pairs;
    std::vector<LpFlatTerm> terms;        // the pairs' terms, once renumbered
    std::vector<std::string_view> names;  // the part's numbering of names
  };

  // The pairs of runs whose first sign lies in [begin, end) of `text`, from its first line start on
  // (from the parser's place for the first part), until a section keyword.
  static void Read(const LpParser& start, bool first, std::string_view text, std::size_t begin, std::size_t end,
                   std::atomic<std::size_t>& stop, Part& part) {
    LpParser local = start;
    if (!first && !StartAtLine(local, text, begin - 1)) return;
    NameIndex index;
    const auto number = [&](std::string_view name) {
      const auto [n, inserted] = index.Insert(name);
      if (inserted) part.names.push_back(name);
      return n;
    };
    const char* const text_end = text.data() + text.size();
    const auto from = [text_end](const char* p) { return std::string_view(p, static_cast<std::size_t>(text_end - p)); };
    for (;;) {
      const LpToken& token = local.current;
      if (!PartGoesOn(token, text, end, stop)) return;
      LpQuickTerm term;
      const bool sign = token.kind == LpTokenKind::Punct && (token.punct == "+" || token.punct == "-");
      if (!sign || !ReadLpQuickTerm(local.rest, local.bounds_mode, term)) {
        AdvanceLp(local);
        continue;
      }
      // As QuickTerms goes on from a sign: each sign and plain term after the last term.
      const char* at = token.span.start;
      char written = *at;
      for (bool chained = false;; chained = true) {
        Pair pair{at, term.value, {number(term.names[0]), 0}, term.count, chained};
        if (term.count == 2) pair.names[1] = number(term.names[1]);
        part.pairs.push_back(pair);
        const char* after = PeekLpSign(from(term.end), local.bounds_mode, written);
        LpQuickTerm next;
        // The next part reads on from its own first line.
        if (!after || static_cast<std::size_t>(after - text.data()) > end) break;
        if (!ReadLpQuickTerm(from(after), local.bounds_mode, next)) break;
        at = after - 1;
        term = next;
      }
      local.rest = from(term.end);
      local.at_line_start = false;
      AdvanceLp(local);
    }
  }

  std::vector<Part> parts_;
  std::size_t part_ = 0;  // the part and pair where the next run is looked for
  std::size_t pair_ = 0;
};

class FlatReader {
 public:
  /// `part` is the number of `terms` among the document's term vectors (LpSum::part).
  FlatReader(LpParser& p, std::vector<std::string_view>& names, std::vector<LpFlatTerm>& terms, uint32_t part = 0)
      : p_(p), names_(names), terms_(terms), part_(part) {}

  /// The document's number of a name, given one on first use.
  uint32_t NumberOf(std::string_view name) { return Intern(name); }

  /// Takes over the pairs read ahead where it reads them (none for null).
  void ReadAhead(TermsAhead* ahead) { ahead_ = ahead; }

  /// The sum at the parser as terms appended to the document's, as the run [first, first + count);
  /// false (the parser somewhere inside it, nothing appended) for another shape.
  bool ReadSum(std::size_t& first, std::size_t& count) {
    first = terms_.size();
    if (Sum(terms_, false) > 0) {
      count = terms_.size() - first;
      return true;
    }
    terms_.resize(first);
    return false;
  }

  /// A whole row at the parser (its label the current token) read from bytes and appended to `rows`,
  /// as ParseRow would read it, the parser then at the token after it; false, nothing read, when the
  /// row has another shape.
  bool QuickRow(std::vector<LpRow>& rows) {
    if (p_.current.kind != LpTokenKind::Ident || !ReadLpQuickRow(p_.rest, p_.bounds_mode, row_)) return false;
    LpRow& row = rows.emplace_back();
    row.label = p_.current.text;
    LpSum& lhs = row.constraint.lhs;
    lhs.flat = true;
    lhs.part = part_;
    lhs.first = terms_.size();
    for (std::size_t i = 0; i < row_.count; ++i) {
      const LpQuickTerm& term = row_.terms[i];
      uint32_t ids[2] = {Intern(term.names[0]), 0};
      if (term.count == 2) ids[1] = Intern(term.names[1]);
      // As Term and Sum emit: a sign before the first number joins it as its coefficient.
      if (i == 0 && !term.bare) {
        Emit(terms_, 1.0, row_.signs[i] * term.value, ids, term.count);
      } else {
        Emit(terms_, row_.signs[i], term.value, ids, term.count);
      }
    }
    lhs.count = terms_.size() - lhs.first;
    lhs.span = row_.lhs;
    row.constraint.relation = row_.relation;
    row.constraint.rhs = {row_.rhs, row_.rhs_span};
    row.constraint.span = lhs.span;
    row.span = lhs.span;
    p_.rest = std::string_view(row_.end, static_cast<std::size_t>(p_.rest.data() + p_.rest.size() - row_.end));
    p_.at_line_start = false;
    AdvanceLp(p_);
    return true;
  }

 private:
  bool Is(char c) const {
    return p_.current.kind == LpTokenKind::Punct && p_.current.punct.size() == 1 && p_.current.punct[0] == c;
  }
  bool IsNumber() const { return AtPlainNumber(p_); }
  bool IsName() const { return AtName(p_); }
  // A negative number after a number is the next term, not a factor (as ParseTerm reads it).
  bool StartsPrimary() const { return IsName() || (IsNumber() && !IsNegativeNumber()) || Is('['); }
  // Tokens that would carry a finished factor into a power or product.
  bool ContinuesProduct() const { return Is('^') || Is('*') || Is('/'); }

  uint32_t Intern(std::string_view name) {
    const auto [number, inserted] = index_.Insert(name);
    if (inserted) names_.push_back(name);
    return number;
  }


  static void Emit(std::vector<LpFlatTerm>& out, double scale, double coefficient, const uint32_t* names, uint8_t count) {
    if (out.size() == out.capacity()) Grow(out, out.size() + 1);
    out.push_back(FlatTerm(scale, coefficient, names, count));
  }

  // Terms made as Emit makes them, appended whole.
  static void Append(std::vector<LpFlatTerm>& out, std::span<const LpFlatTerm> terms) {
    if (out.capacity() - out.size() < terms.size()) Grow(out, out.size() + terms.size());
    out.insert(out.end(), terms.begin(), terms.end());
  }

  // Room for `size` terms at least, doubling, with huge pages asked for before the terms are
  // copied into it.
  static void Grow(std::vector<LpFlatTerm>& out, std::size_t size) {
    std::vector<LpFlatTerm> bigger;
    bigger.reserve(std::max<std::size_t>({64, 2 * out.capacity(), size}));
    AdviseHugePages(bigger.data(), bigger.capacity() * sizeof(LpFlatTerm));
    bigger.insert(bigger.end(), out.begin(), out.end());
    out.swap(bigger);
  }

  // The name at the parser, taken; false when it is a number word that a factor follows, which the
  // general grammar reads as a coefficient.
  bool TakeName(uint32_t& id) {
    const bool word = p_.current.kind == LpTokenKind::NumLiteral;
    id = Intern(NameText(p_.current));
    AdvanceLp(p_);
    return !(word && StartsPrimary());
  }

  // name or name * name at the parser, times `coefficient`.
  bool NameTerm(std::vector<LpFlatTerm>& out, double scale, double coefficient) {
    uint32_t id;
    return TakeName(id) && AfterName(out, scale, coefficient, id);
  }

  // The rest of a term after its first name, at the token after that name: "* name" or nothing.
  bool AfterName(std::vector<LpFlatTerm>& out, double scale, double coefficient, uint32_t id) {
    if (Is('^') || Is('/')) return false;
    uint32_t ids[2] = {id, 0};
    uint8_t count = 1;
    if (Is('*')) {
      AdvanceLp(p_);
      if (!IsName() || !TakeName(ids[1]) || ContinuesProduct()) return false;
      count = 2;
    }
    Emit(out, scale, coefficient, ids, count);
    return true;
  }

  // The term ReadLpQuickTerm found in the text after the sign at the parser, and each such term
  // after it with a sign between: the tokens NameTerm and Sum would read, without making them
  // until the run ends. The parser is then at the token after the last term. The number of terms,
  // or 0 when the sum has another shape.
  int QuickTerms(std::vector<LpFlatTerm>& out, double sign, LpQuickTerm quick) {
    const char* const end = p_.rest.data() + p_.rest.size();
    const auto from = [end](const char* p) { return std::string_view(p, static_cast<std::size_t>(end - p)); };
    for (int terms = 1;; ++terms) {
      uint32_t ids[2] = {Intern(quick.names[0]), 0};
      if (quick.count == 2) ids[1] = Intern(quick.names[1]);
      char next = 0;
      const char* after_sign = PeekLpSign(from(quick.end), p_.bounds_mode, next);
      LpQuickTerm following;
      if (after_sign && ReadLpQuickTerm(from(after_sign), p_.bounds_mode, following)) {
        // A sign follows, so neither a power, a product nor a division does.
        Emit(out, sign, quick.value, ids, quick.count);
        sign = next == '-' ? -1.0 : 1.0;
        quick = following;
        if (!ahead_) continue;
        // The pairs read ahead from this sign on: all but the last as they are, the last as here.
        const TermsAhead::Run run = ahead_->RunAt(after_sign - 1);
        if (run.pairs.size() < 2) continue;
        Append(out, run.terms.first(run.terms.size() - 1));
        terms += static_cast<int>(run.pairs.size() - 1);
        sign = *run.pairs.back().sign == '-' ? -1.0 : 1.0;
        ReadLpQuickTerm(from(run.pairs.back().sign + 1), p_.bounds_mode, quick);
        continue;
      }
      p_.rest = from(quick.end);
      p_.at_line_start = false;
      AdvanceLp(p_);
      if (quick.count == 1) return AfterName(out, sign, quick.value, ids[0]) ? terms : 0;
      if (ContinuesProduct()) return 0;
      Emit(out, sign, quick.value, ids, 2);
      return terms;
    }
  }

  // A number standing alone as a term.
  bool ConstantTerm(std::vector<LpFlatTerm>& out, double scale, double value) {
    if (ContinuesProduct()) return false;
    Emit(out, scale, value, nullptr, 0);
    return true;
  }

  bool Term(std::vector<LpFlatTerm>& out, double scale, bool in_group) {
    if (Is('+') || Is('-')) {
      const double sign = Is('-') ? -1.0 : 1.0;
      AdvanceLp(p_);
      if (IsNumber()) {
        const double value = p_.current.value;
        AdvanceLp(p_);
        // The sign joins the number as its coefficient; alone, the number is negated as a term.
        if (IsName()) return NameTerm(out, scale, sign * value);
        if (StartsPrimary()) return false;
        return ConstantTerm(out, sign * scale, value);
      }
      uint32_t id;
      if (!IsName() || !TakeName(id) || ContinuesProduct()) return false;
      Emit(out, sign * scale, 1.0, &id, 1);
      return true;
    }
    if (IsNumber()) {
      const double value = p_.current.value;
      AdvanceLp(p_);
      if (IsName()) return NameTerm(out, scale, value);
      if (StartsPrimary()) return false;
      return ConstantTerm(out, scale, value);
    }
    if (IsName()) return NameTerm(out, scale, 1.0);
    if (Is('[') && !in_group) return Group(out, scale);
    return false;
  }

  // [ sum ] or [ sum ] / number, with at least two terms inside (one would be no sum), or with
  // nothing inside: "[ ]", as Gurobi writes the quadratic part of a row that has none, adds no term.
  bool Group(std::vector<LpFlatTerm>& out, double scale) {
    AdvanceLp(p_);
    const std::size_t first = out.size();
    if (!Is(']') && (Sum(out, true) < 2 || !Is(']'))) return false;
    AdvanceLp(p_);
    if (Is('^') || Is('*')) return false;
    double group_scale = scale;
    if (Is('/')) {
      AdvanceLp(p_);
      if (!IsNumber()) return false;
      const double divisor = p_.current.value;
      AdvanceLp(p_);
      if (StartsPrimary() || ContinuesProduct() || IsWithinTolerance(divisor)) return false;
      const double factor = 1.0 / divisor;
      if (factor == 0.0) return false;
      group_scale = scale * factor;
    }
    // Inner terms hold only their sign so far: (sign * g) * c == g * (sign * c) exactly.
    for (std::size_t i = first; i < out.size(); ++i) out[i].value = group_scale * out[i].value;
    // Scaling up may pass the largest double; the general grammar reports where.
    if (std::fabs(group_scale) > 1.0) {
      for (std::size_t i = first; i < out.size(); ++i) {
        if (!std::isfinite(out[i].value)) return false;
      }
    }
    return true;
  }

  bool IsNegativeNumber() const {
    return IsNumber() && p_.current.span.length > 0 && *p_.current.span.start == '-';
  }

  // The number of terms read, or 0 when the sum has another shape. A group scales its sum after it.
  int Sum(std::vector<LpFlatTerm>& out, bool in_group) {
    if (!Term(out, 1.0, in_group)) return 0;
    int terms = 1;
    while (true) {
      double sign = 1.0;
      if (Is('+') || Is('-')) {
        if (Is('-')) sign = -1.0;
        if (LpQuickTerm quick; ReadLpQuickTerm(p_.rest, p_.bounds_mode, quick)) {
          const int quick_terms = QuickTerms(out, sign, quick);
          if (quick_terms == 0) return 0;
          terms += quick_terms;
          continue;
        }
        AdvanceLp(p_);
      } else if (!IsNegativeNumber()) {
        return terms;
      }
      if (!Term(out, sign, in_group)) return 0;
      ++terms;
    }
  }

  LpParser& p_;
  std::vector<std::string_view>& names_;
  std::vector<LpFlatTerm>& terms_;
  uint32_t part_;
  NameIndex index_;
  LpQuickRow row_;
  TermsAhead* ahead_ = nullptr;
};

// Room to reserve for the rows in `text`: a row per line (rows may share or span lines, so this only
// spares moving the rows as they come), but no more than one per 16 bytes.
std::size_t RowsEstimate(std::string_view text) {
  std::size_t lines = 0;
  for (const char* p = text.data(); const void* newline = std::memchr(p, '\n', text.data() + text.size() - p);
       p = static_cast<const char*>(newline) + 1) {
    ++lines;
  }
  return std::min(lines, text.size() / 16);
}

// ---- Rows read ahead on the pool ----
//
// A long constraints section is cut into parts, and each part is read by QuickRow on a pool thread
// from its first line start on, with names numbered within the part. The tokens at a line start
// are those the parse makes when it gets there (no token holds a line end, so the parse passes the
// line end, and what follows it is read the same way from there), and so is everything after a row
// read from such a place. The parse then takes over every row read ahead that starts at the token
// it stands on, with what QuickRow makes of it there, and reads the rest itself.

struct RowsAhead {
  std::vector<LpRow> rows;
  std::vector<uint8_t> chained;  // the row starts at the token after the row before it
  std::vector<LpFlatTerm> terms;
  std::vector<std::string_view> names;  // the part's numbering of names
};

class RowReadAhead {
 public:
  /// Reads the text from the parser's token on, which stands at the start of the constraints
  /// section, ahead on the pool when it is long and the pool can take it. The parts' terms go to
  /// the document's term vectors at once, part k as number k + 1, the number its rows carry.
  RowReadAhead(const LpParser& p, FlatReader& flat, LpDocument& doc) {
    const std::string_view text = FromToken(p);
    ReadParts(
        text, parts_,
        [&](RowsAhead& part, bool first, std::size_t begin, std::size_t end, std::atomic<std::size_t>& stop) {
          const auto number = static_cast<uint32_t>(&part - parts_.data()) + 1;
          Read(p, first, text, begin, end, stop, part, number);
        },
        [&flat](std::string_view name) { return flat.NumberOf(name); },
        [](RowsAhead& part, const std::vector<uint32_t>& numbers) { Renumber(part.terms, numbers); });
    for (RowsAhead& part : parts_) doc.term_parts.push_back(std::move(part.terms));
  }

  /// Whether rows were read ahead.
  bool empty() const { return parts_.empty(); }

  /// Appends the rows read ahead that start at the parser's token, one after another, and leaves the
  /// parser after them; false when no row read ahead starts there.
  bool TakeOver(LpParser& p, LpDocument& doc) {
    if (p.current.kind != LpTokenKind::Ident) return false;
    const char* at = p.current.span.start;
    for (; part_ < parts_.size(); ++part_, row_ = 0) {
      const std::vector<LpRow>& rows = parts_[part_].rows;
      while (row_ < rows.size() && rows[row_].label.data() < at) ++row_;
      if (row_ < rows.size()) break;
    }
    if (part_ == parts_.size() || parts_[part_].rows[row_].label.data() != at) return false;
    std::vector<LpRow>& rows = parts_[part_].rows;
    std::size_t last = row_ + 1;
    while (last < rows.size() && parts_[part_].chained[last]) ++last;
    // As QuickRow leaves the parser after a row.
    const LpNumber rhs = rows[last - 1].constraint.rhs;
    if (row_ == 0 && last == rows.size()) {
      doc.constraints.rows.Join(std::move(rows));
      ++part_;
      row_ = 0;
    } else {
      std::vector<LpRow>& tail = doc.constraints.rows.Tail();
      tail.insert(tail.end(), std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(row_)),
                  std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(last)));
      row_ = last;
    }
    const char* after = rhs.span.start + rhs.span.length;
    p.rest = std::string_view(after, static_cast<std::size_t>(p.rest.data() + p.rest.size() - after));
    p.at_line_start = false;
    AdvanceLp(p);
    return true;
  }

 private:
  // QuickRow over the part [begin, end) of `text`: rows that start in it, from its first line start
  // on (from the parser's place for the first part), until the section ends.
  static void Read(const LpParser& start, bool first, std::string_view text, std::size_t begin, std::size_t end,
                   std::atomic<std::size_t>& stop, RowsAhead& part, uint32_t number) {
    LpParser local = start;
    if (!first && !StartAtLine(local, text, begin - 1)) return;
    const std::size_t rows = RowsEstimate(text.substr(begin, end - begin));
    part.rows.reserve(rows);
    part.chained.reserve(rows);
    FlatReader reader(local, part.names, part.terms, number);
    bool chained = false;
    for (;;) {
      const LpToken& token = local.current;
      if (!PartGoesOn(token, text, end, stop)) return;
      const auto offset = static_cast<std::size_t>(token.span.start - text.data());
      if (reader.QuickRow(part.rows)) {
        part.chained.push_back(chained);
        chained = true;
        continue;
      }
      chained = false;
      if (!StartAtLine(local, text, offset)) return;
    }
  }

  std::vector<RowsAhead> parts_;
  std::size_t part_ = 0;  // the part and row where the next row to take over is looked for
  std::size_t row_ = 0;
};

// A sum: as terms when it has the common shapes, else through the general grammar from the
// same place, so that every failure and tree is the general one.
Parsed<LpSum> ParseExpression(LpParser& p, FlatReader& flat) {
  LpSum sum;
  sum.span = p.current.span;
  Saved saved = Save(p);
  if (flat.ReadSum(sum.first, sum.count)) {
    sum.flat = true;
    return sum;
  }
  Restore(p, std::move(saved));
  auto tree = ParseSum(p, 0);
  if (auto* error = std::get_if<LpParseError>(&tree)) return std::move(*error);
  sum.tree = std::make_unique<LpExpr>(std::get<LpExpr>(std::move(tree)));
  sum.span = sum.tree->span;
  return sum;
}

constexpr std::string_view kNewline = "\n";

constexpr std::string_view kRelations[] = {"=", "<", "<=", ">", ">="};

bool AtRelation(const LpParser& p) {
  for (std::string_view relation : kRelations) {
    if (IsPunct(p, relation)) return true;
  }
  return false;
}

// A sum with no terms at the current token, which it does not consume.
LpSum EmptySum(const LpParser& p) {
  LpSum sum;
  sum.flat = true;
  sum.span = p.current.span;
  return sum;
}

// One row; nullopt (with the parser where it was) when the row does not parse.
std::optional<LpRow> ParseRow(LpParser& p, FlatReader& flat) {
  LpRow row;
  row.label = TryParseLabel(p);
  if (AtRelation(p)) {
    // No left side ("c: >= -1"): a row without variables, as Gurobi and HiGHS write it.
    row.constraint.lhs = EmptySum(p);
  } else {
    auto lhs = ParseExpression(p, flat);
    if (std::holds_alternative<LpParseError>(lhs)) return std::nullopt;
    row.constraint.lhs = std::get<LpSum>(std::move(lhs));
  }
  bool found = false;
  for (std::string_view relation : kRelations) {
    if (AcceptPunct(p, relation)) {
      row.constraint.relation = relation;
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

constexpr double kInf = std::numeric_limits<double>::infinity();

// A bound line that begins with its name.
std::optional<LpBound> ParseNameFirstBound(LpParser& p) {
  LpBound bound;
  bound.span = p.current.span;
  if (auto name = AcceptIdentifier(p)) {
    bound.name = *name;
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
    } else if (AcceptPunct(p, "=")) {
      // "x = 3", as all three peers write a fixed variable.
      auto value = ParseSignedNumber(p);
      if (std::holds_alternative<LpParseError>(value) || !AcceptPunct(p, kNewline)) return std::nullopt;
      bound.lower = std::get<LpNumber>(value);
      bound.upper = std::get<LpNumber>(value);
      bound.form = LpBoundForm::Fixed;
    } else {
      return std::nullopt;
    }
    return bound;
  }
  return std::nullopt;
}

// A bound line that begins with its lower bound.
std::optional<LpBound> ParseNumberFirstBound(LpParser& p) {
  LpBound bound;
  auto lower = ParseSignedNumber(p);
  if (std::holds_alternative<LpParseError>(lower)) return std::nullopt;
  bound.span = std::get<LpNumber>(lower).span;
  if (!AcceptPunct(p, "<=")) return std::nullopt;
  auto name = AcceptIdentifier(p);
  if (!name) return std::nullopt;
  if (p.current.kind == LpTokenKind::Punct && p.current.punct == kNewline) {
    // "l <= x" alone, as HiGHS writes a lower bound: only the lower side.
    AdvanceLp(p);
    bound.name = *name;
    bound.lower = std::get<LpNumber>(lower);
    bound.upper = {kInf, bound.span};
    bound.form = LpBoundForm::Lower;
    return bound;
  }
  if (!AcceptPunct(p, "<=")) return std::nullopt;
  auto upper = ParseSignedNumber(p);
  if (std::holds_alternative<LpParseError>(upper) || !AcceptPunct(p, kNewline)) return std::nullopt;
  bound.name = *name;
  bound.lower = std::get<LpNumber>(lower);
  bound.upper = std::get<LpNumber>(upper);
  bound.form = LpBoundForm::Both;
  return bound;
}

std::optional<LpBound> ParseBoundLine(LpParser& p) {
  if (!AtName(p)) return ParseNumberFirstBound(p);
  if (p.current.kind != LpTokenKind::NumLiteral) return ParseNameFirstBound(p);
  // inf, infinity or nan: the name of "inf <= 4", the bound of "-inf <= x" and "inf <= x <= 4".
  Saved saved = Save(p);
  if (auto bound = ParseNameFirstBound(p)) return bound;
  Restore(p, std::move(saved));
  return ParseNumberFirstBound(p);
}

bool AtSectionKeyword(const LpParser& p) {
  return p.current.kind == LpTokenKind::Keyword && p.current.text != "free";
}

std::variant<LpDocument, LpParseError> ParseDocument(LpParser& p) {
  LpDocument doc;
  // Room for the terms of a text made mostly of them (about 10 bytes each in the files of modellers
  // and of save_lp), so that they are not copied to ever larger buffers as they come: each copy
  // would touch fresh memory again.
  doc.flat_terms.reserve(p.rest.size() / 10);
  AdviseHugePages(doc.flat_terms.data(), doc.flat_terms.capacity() * sizeof(LpFlatTerm));
  FlatReader flat(p, doc.names, doc.flat_terms);
  LpSpan sense;
  if (AcceptKeyword(p, "minimize", &sense)) {
    doc.objective.maximize = false;
  } else if (AcceptKeyword(p, "maximize", &sense)) {
    doc.objective.maximize = true;
  } else if (!AtSectionKeyword(p)) {
    return Unexpected(p, "\"minimize\" or \"maximize\"");
  }
  doc.objective.span = sense;
  doc.span = sense;
  if (sense.empty()) {
    // No objective section: nothing to minimise, as Gurobi and HiGHS read it (GLPK writes a
    // problem without rows and columns as "End" alone).
    doc.objective.expr = EmptySum(p);
  } else if (doc.objective.name = TryParseLabel(p); AtSectionKeyword(p)) {
    // An empty objective ("Minimize" and then the next section), as Gurobi and HiGHS write it.
    doc.objective.expr = EmptySum(p);
  } else {
    std::optional<TermsAhead> ahead;
    ahead.emplace(p, [&flat](std::string_view name) { return flat.NumberOf(name); });
    flat.ReadAhead(&*ahead);
    auto objective = ParseExpression(p, flat);
    flat.ReadAhead(nullptr);
    ahead.reset();
    if (auto* error = std::get_if<LpParseError>(&objective)) return std::move(*error);
    doc.objective.expr = std::get<LpSum>(std::move(objective));
  }

  if (AcceptKeyword(p, "subject to", &doc.constraints.span)) {
    RowReadAhead ahead(p, flat, doc);
    if (ahead.empty()) {
      std::vector<LpRow>& rows = doc.constraints.rows.Tail();
      rows.reserve(RowsEstimate(p.rest));
      AdviseHugePages(rows.data(), rows.capacity() * sizeof(LpRow));
    }
    while (true) {
      if (ahead.TakeOver(p, doc)) continue;
      if (flat.QuickRow(doc.constraints.rows.Tail())) continue;
      Saved saved = Save(p);
      const std::size_t terms = doc.flat_terms.size();
      auto row = ParseRow(p, flat);
      if (!row) {
        Restore(p, std::move(saved));
        doc.flat_terms.resize(terms);
        break;
      }
      doc.constraints.rows.Tail().push_back(std::move(*row));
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
    std::vector<std::string_view>* names = nullptr;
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
    while (auto name = AcceptIdentifier(p)) names->push_back(*name);
  }

  if (!AcceptKeyword(p, "end")) {
    return LpParseError{fmt::format("unexpected token `{}`, expecting keyword \"{}\"", p.current, "end"),
                        p.current.span};
  }
  if (p.current.kind != LpTokenKind::Eof) return Unexpected(p, "eof");
  return doc;
}

// Bytes of the names most models have: 1 for a digit or "_", 2 for a letter.
constexpr std::array<uint8_t, 256> kPlainNameBytes = [] {
  std::array<uint8_t, 256> bytes{};
  for (int c = '0'; c <= '9'; ++c) bytes[c] = 1;
  for (int c = 'a'; c <= 'z'; ++c) bytes[c] = bytes[c - 'a' + 'A'] = 2;
  bytes['_'] = 1;
  return bytes;
}();

}  // namespace

bool ReadsAsLpName(std::string_view text) {
  // A letter, then letters, digits and "_": an identifier, the keyword free or a number word, each
  // a name off a line start. The common case, without a token.
  const auto plain = [](char c) { return kPlainNameBytes[static_cast<unsigned char>(c)] != 0; };
  if (!text.empty() && kPlainNameBytes[static_cast<unsigned char>(text[0])] == 2 &&
      std::all_of(text.begin() + 1, text.end(), plain)) {
    return true;
  }
  LpParser parser;
  parser.rest = text;
  parser.at_line_start = false;
  AdvanceLp(parser);
  return AtName(parser) && parser.current.span.start == text.data() && parser.current.span.length == text.size();
}

std::variant<LpExpr, LpParseError> ParseLpSum(LpParser& parser) {
  try {
    return ParseSum(parser, 0);
  } catch (FatalLpError& fatal) {
    return std::move(fatal.error);
  }
}

std::variant<LpDocument, LpParseError> ParseLp(LpParser& parser) {
  try {
    return ParseDocument(parser);
  } catch (FatalLpError& fatal) {
    return std::move(fatal.error);
  }
}

}  // namespace libzor
