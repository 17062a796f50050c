#include "io/lp_writer.hpp"

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/lp_parser.hpp"
#include "io/model_variables.hpp"
#include "module/channels.hpp"

namespace libzor {
namespace {

constexpr std::size_t kMaxWidth = 80;
// Completed lines are handed to the stream in blocks of this size.
constexpr std::size_t kFlushBytes = 1 << 20;
// Room for any number FormatNumber writes.
constexpr std::size_t kNumberBytes = 32;

// Round-trip form, as fmt's "{}" writes a double: the shortest text that reads back to the same
// value. An integral value below 1e15 in magnitude (below 2^53, where every integer is a double)
// is exactly its digits in that form; those are written here without the general algorithm.
std::size_t FormatNumber(double value, char* out) {
  const double magnitude = std::fabs(value);
  if (magnitude < 1e15 && value == std::trunc(value)) {
    char* p = out;
    if (std::signbit(value)) *p++ = '-';  // -0 too, as fmt writes it
    char digits[16];
    int n = 0;
    for (uint64_t v = static_cast<uint64_t>(magnitude);; v /= 10) {
      digits[n++] = static_cast<char>('0' + v % 10);
      if (v < 10) break;
    }
    while (n > 0) *p++ = digits[--n];
    return static_cast<std::size_t>(p - out);
  }
  return static_cast<std::size_t>(fmt::format_to(out, FMT_COMPILE("{}"), value) - out);
}

// Lines of at most 80 bytes, unless one run alone is longer. Text is laid out in runs (items
// separated by single blanks, such as a term's sign, coefficient and name): a run is never split,
// and one that does not fit the line starts the next. So a line break falls only before a term's
// sign, never before a name, which a peer may read as a section keyword at a line start.
class LpLineWriter {
 public:
  explicit LpLineWriter(std::ostream& out) : out_(out) { Grow(kFlushBytes + 4096); }
  // Complete lines only: after a failure the file holds the lines before it.
  ~LpLineWriter() { WriteOut(line_start_); }

  /// Lines inside a section start with a blank, as the peers write them: GLPK reads a name in
  /// the first column that begins like a keyword as that keyword.
  void SetIndent(bool indent) { indent_ = indent; }
  void WriteToken(std::string_view text) { Text(text); }
  void EndLine() {
    Put('\n');
    line_start_ = size_;
    if (size_ >= kFlushBytes) Flush();
  }
  bool AtLineStart() const { return Column() == 0; }

  /// Starts a run, after a blank when `leading`.
  void BeginRun(bool leading) {
    run_start_ = size_;
    run_column_ = Column();
    run_leading_ = leading;
    run_items_ = 0;
    if (leading) Put(' ');
  }
  /// An item of the run; its parts are one item.
  void Item(std::string_view text, std::string_view more = {}) {
    Ensure(text.size() + more.size() + 1);
    if (run_items_++ > 0) data_[size_++] = ' ';
    if (!text.empty()) std::memcpy(data_.get() + size_, text.data(), text.size());
    if (!more.empty()) std::memcpy(data_.get() + size_ + text.size(), more.data(), more.size());
    size_ += text.size() + more.size();
  }
  void NumberItem(double value) {
    Ensure(kNumberBytes + 1);
    if (run_items_++ > 0) data_[size_++] = ' ';
    size_ += FormatNumber(value, data_.get() + size_);
  }
  /// Ends the run, with a blank after it when `trailing`.
  void EndRun(bool trailing = false) {
    if (trailing) Put(' ');
    // A first item at the start of an indented line gets the indent, which the copy lacks.
    const bool indented = indent_ && run_column_ == 0 && !run_leading_ && run_items_ > 0;
    if (Column() <= kMaxWidth && !indented) return;
    MoveRun(trailing);
  }

  /// A line that is never broken (a bound line is read only on one line), from these parts.
  void BeginWholeLine() {
    if (Column() > 0) EndLine();
    if (indent_) Put(' ');
  }
  void Text(std::string_view text) {
    Ensure(text.size());
    if (!text.empty()) std::memcpy(data_.get() + size_, text.data(), text.size());
    size_ += text.size();
  }
  void Number(double value) {
    Ensure(kNumberBytes);
    size_ += FormatNumber(value, data_.get() + size_);
  }

 private:
  std::size_t Column() const { return size_ - line_start_; }

  void Ensure(std::size_t n) {
    if (size_ + n > capacity_) Grow(std::max(size_ + n, 2 * capacity_));
  }
  void Grow(std::size_t capacity) {
    std::unique_ptr<char[]> data(new char[capacity]);
    if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    capacity_ = capacity;
  }
  void Put(char c) {
    Ensure(1);
    data_[size_++] = c;
  }

  // The run, less its leading blank (which the line before keeps), at the start of a line of its
  // own; a trailing blank that would pass the width ends that line instead.
  void MoveRun(bool trailing) {
    const std::size_t body = run_start_ + (run_leading_ ? 1 : 0);
    scratch_.assign(data_.get() + body, size_ - body);
    size_ = body;
    if (run_leading_ && Column() > kMaxWidth) --size_;  // no room for the blank either
    if (Column() > 0) EndLine();
    if (indent_) Put(' ');
    Text(scratch_);
    if (trailing && Column() > kMaxWidth) {
      --size_;
      EndLine();
    }
  }

  void WriteOut(std::size_t n) {
    if (n == 0) return;
    out_.write(data_.get(), static_cast<std::streamsize>(n));
    out_.flush();
  }
  void Flush() {
    WriteOut(line_start_);
    std::memmove(data_.get(), data_.get() + line_start_, size_ - line_start_);
    size_ -= line_start_;
    line_start_ = 0;
  }

  std::ostream& out_;
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::size_t line_start_ = 0;  ///< where the pending line begins
  bool indent_ = false;
  std::size_t run_start_ = 0;
  std::size_t run_column_ = 0;
  bool run_leading_ = false;
  std::size_t run_items_ = 0;
  std::string scratch_;
};

struct KeyedTerm {
  uint64_t key;
  double coefficient;
};

// Sorts distinct keys ascending: a radix sort over the keys' significant bits, skipped when they
// are in order already.
void SortByKey(std::vector<KeyedTerm>& terms) {
  const auto less = [](const KeyedTerm& a, const KeyedTerm& b) { return a.key < b.key; };
  if (std::is_sorted(terms.begin(), terms.end(), less)) return;
  const std::size_t n = terms.size();
  if (n < 1024) {
    std::sort(terms.begin(), terms.end(), less);
    return;
  }
  uint64_t top = 0;
  for (const KeyedTerm& term : terms) top |= term.key;
  const unsigned bits = static_cast<unsigned>(std::bit_width(top));
  constexpr unsigned kDigitBits = 11;
  constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
  std::unique_ptr<KeyedTerm[]> buffer(new KeyedTerm[n]);
  KeyedTerm* from = terms.data();
  KeyedTerm* to = buffer.get();
  std::vector<std::size_t> start(kBuckets);
  for (unsigned shift = 0; shift < bits; shift += kDigitBits) {
    std::fill(start.begin(), start.end(), 0);
    for (std::size_t i = 0; i < n; ++i) ++start[(from[i].key >> shift) & (kBuckets - 1)];
    std::size_t sum = 0;
    for (std::size_t& s : start) sum += std::exchange(s, sum);
    for (std::size_t i = 0; i < n; ++i) to[start[(from[i].key >> shift) & (kBuckets - 1)]++] = from[i];
    std::swap(from, to);
  }
  if (from != terms.data()) std::copy(from, from + n, terms.data());
}

// A polynomial's terms in the written order: linear ones by id, then quadratic ones by their
// first id and then their second (as the key holds them), then the constant.
struct OrderedTerms {
  std::vector<KeyedTerm> linear;     ///< key: the id
  std::vector<KeyedTerm> quadratic;  ///< key: first id << id_bits | second id
  unsigned id_bits = 1;
  bool has_constant = false;
  double constant = 0.0;
  const VariableAllocator* allocator = nullptr;

  uint32_t First(const KeyedTerm& t) const { return static_cast<uint32_t>(t.key >> id_bits); }
  uint32_t Second(const KeyedTerm& t) const {
    return static_cast<uint32_t>(t.key & ((uint64_t{1} << id_bits) - 1));
  }
};

// Into `ordered`, whose vectors keep their room from the row before (no allocation per row).
// CheckModelTerms has refused every term of degree above two.
void OrderTerms(const Poly& poly, OrderedTerms& ordered) {
  ordered.linear.clear();
  ordered.quadratic.clear();
  ordered.has_constant = false;
  ordered.constant = 0.0;
  ordered.allocator = poly.allocator().get();
  std::size_t linear = 0, quadratic = 0;
  uint32_t top = 0;
  for (const auto& [key, c] : poly.terms()) {
    const auto& ids = key.ids();
    switch (ids.size()) {
      case 0:
        ordered.has_constant = true;
        ordered.constant = c;
        break;
      case 1:
        ++linear;
        break;
      case 2:
        ++quadratic;
        top = std::max({top, ids[0], ids[1]});
        break;
    }
  }
  ordered.id_bits = std::max(1u, static_cast<unsigned>(std::bit_width(top)));
  ordered.linear.reserve(linear);
  ordered.quadratic.reserve(quadratic);
  for (const auto& [key, c] : poly.terms()) {
    const auto& ids = key.ids();
    if (ids.size() == 1) {
      ordered.linear.push_back({ids[0], c});
    } else if (ids.size() == 2) {
      ordered.quadratic.push_back({(uint64_t{ids[0]} << ordered.id_bits) | ids[1], c});
    }
  }
  SortByKey(ordered.linear);
  SortByKey(ordered.quadratic);
}

// How the parts that the LP text cannot state as they are get written.
struct LpForms {
  /// A column of the file: "0 v" stands for an empty objective or a row without variables,
  /// since GLPK reads neither an empty objective nor an empty row. The model's first variable,
  /// else the objective constant's column; empty when the file has no column.
  std::string_view zero_name;
  /// The column that carries the objective constant c as "c Constant" with "Constant = 1":
  /// Gurobi reads it as the constant, GLPK and HiGHS as a column fixed at 1; a bare number is
  /// a column named after it for Gurobi and an error for GLPK.
  std::string constant_name;
};

// A term's sign, "+" or "-" before it unless it comes first and is positive.
void SignItem(LpLineWriter& w, double c, bool first) {
  if (c < 0) {
    w.Item("-");
  } else if (!first) {
    w.Item("+");
  }
}

// The polynomial's non-constant terms (and, in the objective, its constant); true when anything
// was written.
bool WriteLpPolynomial(LpLineWriter& w, const OrderedTerms& terms, bool objective, const LpForms& forms) {
  bool any = false;
  for (const KeyedTerm& t : terms.linear) {
    w.BeginRun(any);
    SignItem(w, t.coefficient, !any);
    w.NumberItem(std::fabs(t.coefficient));
    w.Item(terms.allocator->variables[t.key].name);
    w.EndRun();
    any = true;
  }
  if (!terms.quadratic.empty()) {
    w.BeginRun(any);
    if (any) w.Item("+");
    w.Item("[");
    w.EndRun();
    const double scale = objective ? 2.0 : 1.0;
    bool first = true;
    for (const KeyedTerm& t : terms.quadratic) {
      const double c = t.coefficient * scale;
      w.BeginRun(true);
      SignItem(w, c, first);
      w.NumberItem(std::fabs(c));
      w.Item(terms.allocator->variables[terms.First(t)].name);
      w.Item("*");
      w.Item(terms.allocator->variables[terms.Second(t)].name);
      w.EndRun();
      first = false;
    }
    w.BeginRun(true);
    w.Item("]");
    if (objective) {
      w.Item("/");
      w.Item("2");
    }
    w.EndRun();
    any = true;
  }
  if (objective && terms.has_constant) {
    w.BeginRun(any);
    SignItem(w, terms.constant, !any);
    w.NumberItem(std::fabs(terms.constant));
    w.Item(forms.constant_name);
    w.EndRun();
    any = true;
  }
  if (!any && !forms.zero_name.empty()) {
    w.BeginRun(false);
    w.Item("0");
    w.Item(forms.zero_name);
    w.EndRun();
    any = true;
  }
  return any;
}

void WriteRow(LpLineWriter& w, std::string_view name, std::string_view suffix, const OrderedTerms& left,
              std::string_view relation, double rhs, const LpForms& forms) {
  if (!name.empty()) {
    // One item: a line break inside would split the name from its suffix or colon.
    w.BeginRun(false);
    w.Item(name, suffix);
    w.EndRun(true);
  }
  // Without any column in the file the left side stays empty ("c: >= -1"), which Gurobi and
  // HiGHS read; GLPK reads no file without columns at all.
  const bool any = WriteLpPolynomial(w, left, false, forms);
  w.BeginRun(any);
  w.Item(relation);
  w.NumberItem(rhs);
  w.EndRun();
  w.EndLine();
}

void WriteBoundLine(LpLineWriter& w, const VariableRecord& record) {
  w.BeginWholeLine();
  if (record.type == VariableType::Binary) {
    // "free" would leave a binary unbounded below for readers that take the Binaries
    // section as integrality only (HiGHS).
    w.Text("0 <= ");
    w.Text(record.name);
    w.Text(" <= 1");
  } else if (record.lower_bound && record.upper_bound) {
    w.Number(*record.lower_bound);
    w.Text(" <= ");
    w.Text(record.name);
    w.Text(" <= ");
    w.Number(*record.upper_bound);
  } else if (record.lower_bound) {
    // "l <= x", not "x >= l", and "-inf <= x", not "x free": HiGHS reads a name that is a keyword
    // of the format ("bounds", "st", "inf") only after a number.
    w.Number(*record.lower_bound);
    w.Text(" <= ");
    w.Text(record.name);
  } else if (record.upper_bound) {
    // A one-sided upper line keeps the reader's default lower bound 0, so the missing lower
    // bound is written out.
    w.Text("-inf <= ");
    w.Text(record.name);
    w.Text(" <= ");
    w.Number(*record.upper_bound);
  } else {
    w.Text("-inf <= ");
    w.Text(record.name);
  }
  w.EndLine();
}

// "Constant", or the first of "Constant_1", "Constant_2", ... that no variable of the model is named.
std::string ConstantColumnName(const boost::unordered_flat_set<std::string_view>& names) {
  std::string name = "Constant";
  for (uint64_t k = 1; names.contains(name); ++k) name = fmt::format("Constant_{}", k);
  return name;
}

}  // namespace

std::string ConstraintPlace(std::size_t index, std::string_view label) {
  return label.empty() ? fmt::format("the constraint at index {}", index) : "the constraint " + QuotedName(label);
}

std::string QuotedName(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (const auto u = static_cast<unsigned char>(c); u < 0x20 || u == 0x7f) {
          out += fmt::format("\\x{:02x}", u);
        } else {
          out += c;
        }
    }
  }
  return out + '"';
}

namespace {

// Refuses a name that would not read back as itself (a blank or a line break in it, a "+", ...)
// or that the solvers would read otherwise (a backslash starts their comments), before anything is
// written.
void CheckName(std::string_view what, std::string_view name) {
  if (!ReadsAsLpName(name)) {
    throw std::invalid_argument(
        fmt::format("an LP file cannot hold the {} {}: it would not read back as one name", what, QuotedName(name)));
  }
  if (name.find('\\') != std::string_view::npos) {
    throw std::invalid_argument(fmt::format(
        "an LP file cannot hold the {} {}: the solvers read a backslash as the start of a comment", what,
        QuotedName(name)));
  }
}

// gurobipy's section words, which it reads as keywords wherever they stand, in any case: with such a
// column it refuses the file or reads another model (found by trying every place the writer puts a
// name), so no file holds one as a column.
constexpr std::string_view kGurobiKeywords[] = {
    "minimize", "minimum", "min", "maximize", "maximum", "max", "st", "s.t.", "st.", "bounds", "bound", "general",
    "generals", "gen", "integer", "integers", "binary", "binaries", "bin", "semi", "semis", "sos", "end", "pwlobj",
    "scenario"};
// The other words that HiGHS or GLPK read as a section keyword at the start of a line, in any case
// and after any indent (found by trying each of them).
constexpr std::string_view kLineStartKeywords[] = {"minimise", "maximise", "int"};
// Keywords of two words, which Gurobi reads as such wherever the two stand together on a line.
constexpr std::pair<std::string_view, std::string_view> kKeywordPairs[] = {
    {"subject", "to"}, {"such", "that"}, {"lazy", "constraints"}, {"user", "cuts"}};

bool SameWord(std::string_view name, std::string_view lower) {
  return name.size() == lower.size() && std::equal(name.begin(), name.end(), lower.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

template <std::size_t N>
bool IsOneOf(std::string_view name, const std::string_view (&words)[N]) {
  if (name.size() > 8) return false;  // longer than any of them
  return std::any_of(std::begin(words), std::end(words), [&](std::string_view word) { return SameWord(name, word); });
}

bool IsLineStartKeyword(std::string_view name) { return IsOneOf(name, kLineStartKeywords); }

// Refuses a column name that a file cannot hold (CheckName), that gurobipy reads as a keyword, or
// that two variables share (the file would make them one column); the names, for the constant's
// column.
boost::unordered_flat_set<std::string_view> CheckColumnNames(const std::vector<const VariableRecord*>& variables) {
  boost::unordered_flat_set<std::string_view> names;
  names.reserve(variables.size());
  for (const VariableRecord* record : variables) {
    const std::string_view name = record->name;
    CheckName("variable name", name);
    if (IsOneOf(name, kGurobiKeywords)) {
      throw std::invalid_argument(fmt::format(
          "an LP file cannot hold the variable name {}: Gurobi reads it as a section keyword wherever it stands",
          QuotedName(name)));
    }
    if (!names.insert(name).second) {
      throw std::invalid_argument(
          fmt::format("an LP file cannot hold two variables named {}: the file would make them one", QuotedName(name)));
    }
  }
  return names;
}

bool MakesKeywordPair(std::string_view first, std::string_view second) {
  return std::any_of(std::begin(kKeywordPairs), std::end(kKeywordPairs), [&](const auto& pair) {
    return SameWord(first, pair.first) && SameWord(second, pair.second);
  });
}

bool IsRange(const Constraint& constraint) { return constraint.conditional().op == ConditionalOperator::BW; }

// The row names, each label checked first: a label as it is, a range's with "_l" and "_r". A range
// whose names another row holds (a second range "c", or a row "c_l" beside a range "c") takes the
// label with the first of "_1", "_2", ... that makes both its names new, before the suffixes: GLPK
// reads no file in which two rows share a name. Labels of one-row constraints stay as they are.
class RowNames {
 public:
  explicit RowNames(const ConstraintList& constraints) {
    using Set = boost::unordered_flat_set<std::string_view>;
    Set ranges;    // labels of ranges
    Set prefixes;  // labels of one-row constraints less a suffix "_l" or "_r"
    std::vector<std::size_t> clashing;
    for (std::size_t i = 0; i < constraints.size(); ++i) {
      const std::string_view label = constraints[i]->label();
      if (label.empty()) continue;
      CheckName("constraint label", label);
      if (IsRange(*constraints[i])) {
        if (!ranges.insert(label).second) clashing.push_back(i);
      } else if (const std::string_view prefix = LessRangeSuffix(label); prefix.size() < label.size()) {
        prefixes.insert(prefix);
      }
    }
    if (!prefixes.empty()) {
      for (std::size_t i = 0; i < constraints.size(); ++i) {
        if (IsRange(*constraints[i]) && prefixes.contains(constraints[i]->label())) clashing.push_back(i);
      }
      std::sort(clashing.begin(), clashing.end());
      clashing.erase(std::unique(clashing.begin(), clashing.end()), clashing.end());
    }
    if (clashing.empty()) return;
    Set singles;  // labels of one-row constraints
    for (const auto& constraint : constraints) {
      if (!IsRange(*constraint) && !constraint->label().empty()) singles.insert(constraint->label());
    }
    boost::unordered_flat_set<std::string> made;
    // A base that no range has, so its suffixed names are no range's own.
    const auto free_base = [&](const std::string& base) {
      for (const char* suffix : {"_l", "_r"}) {
        const std::string name = base + suffix;
        if (singles.contains(std::string_view(name)) || made.contains(name)) return false;
      }
      return !ranges.contains(std::string_view(base));
    };
    for (const std::size_t i : clashing) {
      const std::string_view label = constraints[i]->label();
      std::string base;
      for (uint64_t k = 1; base.empty() || !free_base(base); ++k) base = fmt::format("{}_{}", label, k);
      made.insert(base + "_l");
      made.insert(base + "_r");
      renamed_.emplace(i, std::move(base));
    }
    const std::size_t first = clashing.front();
    Warn(fmt::format("the rows of {} range(s) would repeat another row's name in the LP file, so they are written "
                     "under new names (the range {} as {} with \"_l\" and \"_r\"), which load_lp reads as labels",
                     clashing.size(), QuotedName(constraints[first]->label()), QuotedName(renamed_.at(first))));
  }

  /// The name that constraint `i`'s rows carry (before a range's suffixes).
  std::string_view Of(std::size_t i, std::string_view label) const {
    if (renamed_.empty()) return label;
    const auto it = renamed_.find(i);
    return it == renamed_.end() ? label : std::string_view(it->second);
  }

 private:
  // The label without a last "_l" or "_r", or the label itself.
  static std::string_view LessRangeSuffix(std::string_view label) {
    return label.ends_with("_l") || label.ends_with("_r") ? label.substr(0, label.size() - 2) : label;
  }

  boost::unordered_flat_map<std::size_t, std::string> renamed_;
};

// Refuses the first term of a model that a file cannot hold, naming the objective or the row and
// the term for a number, before anything is written.
class TermCheck {
 public:
  TermCheck(std::string_view format, bool finite_only, std::string_view why)
      : format_(format), finite_only_(finite_only), why_(why) {}

  void Run(const Model& model) const {
    CheckPoly(*model.objective_poly(), [] { return std::string("the objective"); });
    for (std::size_t i = 0; i < model.constraints.size(); ++i) {
      const Constraint& constraint = *model.constraints[i];
      const Conditional& cond = constraint.conditional();
      // Made only for the message.
      const auto where = [&] { return ConstraintPlace(i, constraint.label()); };
      CheckPoly(cond.left, where);
      const bool nan = std::isnan(cond.right) || (cond.op == ConditionalOperator::BW && std::isnan(cond.lower));
      if (nan) Refuse(fmt::format("the right-hand side nan of {}", where()));
    }
  }

 private:
  template <typename Where>
  void CheckPoly(const Poly& poly, const Where& where) const {
    for (const auto& [key, c] : poly.terms()) {
      if (key.size() > 2) throw std::runtime_error("The degree of the polynomial should be less than 3");
      if (finite_only_ ? std::isfinite(c) : !std::isnan(c)) continue;
      if (key.empty()) Refuse(fmt::format("the constant {} in {}", c, where()));
      std::string term;
      for (const uint32_t id : key.ids()) {
        if (!term.empty()) term += " * ";
        term += poly.allocator()->variables[id].name;
      }
      Refuse(fmt::format("the coefficient {} of the term {} in {}", c, QuotedName(term), where()));
    }
  }
  [[noreturn]] void Refuse(const std::string& what) const {
    throw std::invalid_argument(fmt::format("{} file cannot hold {}: {}", format_, what, why_));
  }

  std::string_view format_;
  bool finite_only_;
  std::string_view why_;
};

}  // namespace

void CheckModelTerms(const Model& model, std::string_view format, bool finite_only, std::string_view why) {
  TermCheck(format, finite_only, why).Run(model);
}

void WriteLp(const Model& model, const std::function<std::ostream&()>& open) {
  // Every refusal comes before `open`: a file written in place would be cut by a late one.
  const Poly* objective = model.objective_poly();
  if (!objective) throw std::runtime_error("Matrix objective is contained in the given model");
  const std::vector<const VariableRecord*> variables = CollectModelVariables(model);
  const boost::unordered_flat_set<std::string_view> names = CheckColumnNames(variables);
  const RowNames row_names(model.constraints);
  CheckModelTerms(model, "an LP", true,
                  "load_lp and the solvers read no coefficient that is not finite and no nan right-hand side");
  for (const VariableRecord* record : variables) {
    if (record->type == VariableType::Ising) throw std::runtime_error("Ising variable is contained in the given model");
  }
  OrderedTerms objective_terms;
  OrderTerms(*objective, objective_terms);
  LpForms forms;
  const bool has_constant = objective_terms.has_constant && objective_terms.constant != 0.0;
  if (has_constant) {
    forms.constant_name = ConstantColumnName(names);
    if (forms.constant_name != "Constant") {
      // Before `open` too: the warning may be made an error.
      Warn(fmt::format("a variable is named Constant, so the objective constant is written as the column {} "
                       "fixed at 1, which load_lp and the solvers read as a variable",
                       forms.constant_name));
    }
  }
  forms.zero_name = variables.empty() ? std::string_view(forms.constant_name) : variables.front()->name;
  LpLineWriter w(open());
  w.WriteToken("Minimize");
  w.EndLine();
  w.SetIndent(true);
  WriteLpPolynomial(w, objective_terms, true, forms);
  w.EndLine();
  w.SetIndent(false);
  w.WriteToken("Subject To");
  w.EndLine();
  w.SetIndent(true);
  OrderedTerms left;
  for (std::size_t i = 0; i < model.constraints.size(); ++i) {
    const Conditional& cond = model.constraints[i]->conditional();
    const std::string_view label = row_names.Of(i, model.constraints[i]->label());
    OrderTerms(cond.left, left);
    const double k = left.has_constant ? left.constant : 0.0;
    switch (cond.op) {
      case ConditionalOperator::BW:
        WriteRow(w, label, "_l:", left, ">=", cond.lower - k, forms);
        WriteRow(w, label, "_r:", left, "<=", cond.right - k, forms);
        break;
      case ConditionalOperator::EQ:
        WriteRow(w, label, ":", left, "=", cond.right - k, forms);
        break;
      case ConditionalOperator::LE:
        WriteRow(w, label, ":", left, "<=", cond.right - k, forms);
        break;
      case ConditionalOperator::GE:
        WriteRow(w, label, ":", left, ">=", cond.right - k, forms);
        break;
      case ConditionalOperator::LT:
        WriteRow(w, label, ":", left, "<=", cond.right - k - kTolerance, forms);
        break;
      case ConditionalOperator::GT:
        WriteRow(w, label, ":", left, ">=", cond.right - k + kTolerance, forms);
        break;
    }
  }
  w.SetIndent(false);
  w.WriteToken("Bounds");
  w.EndLine();
  w.SetIndent(true);
  for (const VariableRecord* record : variables) WriteBoundLine(w, *record);
  if (has_constant) {
    w.BeginWholeLine();
    w.Text(forms.constant_name);
    w.Text(" = 1");
    w.EndLine();
  }
  // A name that a peer reads as a keyword at a line start stays on the line before (the header's,
  // if it comes first), and the second word of a two-word keyword starts a line after its first.
  const auto write_names = [&](std::string_view header, VariableType type) {
    w.SetIndent(false);
    w.WriteToken(header);
    w.SetIndent(true);
    bool on_header = true;
    std::string_view previous;
    for (const VariableRecord* record : variables) {
      if (record->type != type) continue;
      const std::string_view name = record->name;
      if (IsLineStartKeyword(name)) {
        w.WriteToken(" ");
        w.WriteToken(name);
      } else {
        if (on_header || MakesKeywordPair(previous, name)) w.EndLine();
        on_header = false;
        w.BeginRun(!w.AtLineStart());
        w.Item(name);
        w.EndRun();
      }
      previous = name;
    }
    w.EndLine();
  };
  write_names("Binaries", VariableType::Binary);
  write_names("Generals", VariableType::Integer);
  w.SetIndent(false);
  w.WriteToken("End");
  w.EndLine();
}

}  // namespace libzor
