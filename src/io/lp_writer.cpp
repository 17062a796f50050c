#include "io/lp_writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "io/model_variables.hpp"

namespace libzor {
namespace {

constexpr std::size_t kMaxWidth = 80;
// Completed lines are handed to the stream in blocks of this size.
constexpr std::size_t kFlushBytes = 1 << 20;

unsigned char Lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

bool StartsWithLowered(std::string_view text, std::string_view form) {
  if (text.size() < form.size()) return false;
  for (std::size_t i = 0; i < form.size(); ++i) {
    if (Lower(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(form[i])) return false;
  }
  return true;
}

// Whether a name written in the first column would be read as a section keyword.
bool ReadsAsKeyword(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kPrefixes{"subject to", "such that", "s.t.", "st.", "st",
                                                             "semi-continuous"};
  for (std::string_view form : kPrefixes) {
    if (StartsWithLowered(name, form)) return true;
  }
  static constexpr std::array<std::string_view, 16> kWords{"minimize", "minimum", "min",      "maximize",
                                                           "maximum",  "max",     "binaries", "binary",
                                                           "bin",      "generals", "general", "gen",
                                                           "semis",    "semi",    "bounds",   "end"};
  constexpr std::string_view kStops = "+-*/^[]:";
  std::size_t n = 0;
  while (n < name.size()) {
    const unsigned char c = static_cast<unsigned char>(name[n]);
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool punct = c > ' ' && c < 127 && !alnum && kStops.find(static_cast<char>(c)) == std::string_view::npos;
    if (!alnum && !punct) break;
    ++n;
  }
  const std::string_view word = name.substr(0, n);
  for (std::string_view form : kWords) {
    if (word.size() == form.size() && StartsWithLowered(word, form)) return true;
  }
  return false;
}

// Round-trip form: the shortest text that reads back to the same double.
std::string_view FormatNumber(double value, std::array<char, 64>& buffer) {
  const auto end = fmt::format_to(buffer.data(), "{}", value);
  return {buffer.data(), static_cast<std::size_t>(end - buffer.data())};
}

class LpLineWriter {
 public:
  explicit LpLineWriter(std::ostream& out) : out_(out) {}
  ~LpLineWriter() { Flush(); }

  void WriteToken(std::string_view text) { Append(text, false); }
  void WriteName(std::string_view name) { Append(name, true); }
  void WriteNumber(double value) {
    std::array<char, 64> buffer;
    Append(FormatNumber(value, buffer), false);
  }
  void WriteSpace() {
    if (line_.size() < kMaxWidth) {
      line_ += ' ';
    } else {
      EndLine();
    }
  }
  void EndLine() {
    done_ += line_;
    done_ += '\n';
    line_.clear();
    if (done_.size() >= kFlushBytes) Flush();
  }
  /// A whole line that must not be broken (a bound line is read only on one line).
  void WriteLine(std::string_view text) {
    if (!line_.empty()) EndLine();
    done_ += text;
    done_ += '\n';
    if (done_.size() >= kFlushBytes) Flush();
  }
  void Flush() {
    if (done_.empty()) return;
    out_.write(done_.data(), static_cast<std::streamsize>(done_.size()));
    out_.flush();
    done_.clear();
  }

 private:
  void StartItem(std::string_view item, bool is_name) {
    // A name in the first column may read as a section keyword; a blank before it keeps it a name.
    if (line_.empty() && is_name && ReadsAsKeyword(item)) line_ += ' ';
    line_ += item;
  }
  void Append(std::string_view item, bool is_name) {
    const std::size_t before = line_.size();
    StartItem(item, is_name);
    if (line_.size() <= kMaxWidth) return;
    line_.resize(before);
    if (before > 0) EndLine();
    StartItem(item, is_name);
    if (line_.size() > kMaxWidth) EndLine();
  }

  std::ostream& out_;
  std::string line_;
  std::string done_;
};

using TermRef = const std::pair<Symbols, double>*;

void WriteTerm(LpLineWriter& w, const VariableAllocator& allocator, const Symbols& key, double c) {
  if (c < 0) {
    w.WriteToken("-");
    w.WriteSpace();
  }
  w.WriteNumber(std::fabs(c));
  w.WriteSpace();
  w.WriteName(allocator.variables[key.ids()[0]].name);
  if (key.size() == 2) {
    w.WriteSpace();
    w.WriteToken("*");
    w.WriteSpace();
    w.WriteName(allocator.variables[key.ids()[1]].name);
  }
}

void WriteLpPolynomial(LpLineWriter& w, const Poly& poly, bool objective) {
  if (poly.empty()) {
    w.WriteToken("0");
    return;
  }
  if (poly.size() == 1 && poly.terms().begin()->first.empty()) {
    // A constraint's constant moves to the right-hand side, so its left side is 0.
    if (objective) {
      w.WriteNumber(poly.terms().begin()->second);
    } else {
      w.WriteToken("0");
    }
    return;
  }
  for (const auto& term : poly.terms()) {
    if (term.first.size() > 2) throw std::runtime_error("The degree of the polynomial should be less than 3");
  }
  std::vector<TermRef> terms;
  terms.reserve(poly.size());
  for (const auto& term : poly.terms()) terms.push_back(&term);
  std::sort(terms.begin(), terms.end(), [](TermRef a, TermRef b) {
    const std::size_t na = a->first.size(), nb = b->first.size();
    // The constant term last, then by degree, then by ids.
    const std::size_t ra = na == 0 ? 3 : na, rb = nb == 0 ? 3 : nb;
    if (ra != rb) return ra < rb;
    const auto& ia = a->first.ids();
    const auto& ib = b->first.ids();
    return std::lexicographical_compare(ia.begin(), ia.end(), ib.begin(), ib.end());
  });
  const VariableAllocator& allocator = *poly.allocator();
  std::size_t i = 0;
  bool any_linear = false;
  for (; i < terms.size() && terms[i]->first.size() == 1; ++i) {
    if (any_linear) {
      if (terms[i]->second > 0) {
        w.WriteSpace();
        w.WriteToken("+");
      }
      w.WriteSpace();
    }
    WriteTerm(w, allocator, terms[i]->first, terms[i]->second);
    any_linear = true;
  }
  const bool has_constant = !terms.empty() && terms.back()->first.empty();
  const bool quadratic = i < terms.size() && terms[i]->first.size() == 2;
  const auto write_constant = [&] {
    const double c = terms.back()->second;
    if (any_linear || quadratic) w.WriteSpace();
    w.WriteToken(c > 0 ? "+" : "-");
    w.WriteSpace();
    w.WriteNumber(std::fabs(c));
    any_linear = true;
  };
  if (quadratic) {
    if (any_linear) {
      w.WriteSpace();
      w.WriteToken("+");
    }
    if (any_linear) w.WriteSpace();
    w.WriteToken("[");
    const double scale = objective ? 2.0 : 1.0;
    bool first = true;
    for (; i < terms.size() && terms[i]->first.size() == 2; ++i) {
      const double c = terms[i]->second * scale;
      if (!first && c > 0) {
        w.WriteSpace();
        w.WriteToken("+");
      }
      w.WriteSpace();
      WriteTerm(w, allocator, terms[i]->first, c);
      first = false;
    }
    w.WriteSpace();
    w.WriteToken("]");
    if (objective) {
      w.WriteSpace();
      w.WriteToken("/");
      w.WriteSpace();
      w.WriteToken("2");
    }
  }
  if (objective && has_constant) write_constant();
}

double ConstantTerm(const Poly& poly) {
  const auto it = poly.terms().find(Symbols());
  return it == poly.terms().end() ? 0.0 : it->second;
}

void WriteRow(LpLineWriter& w, const std::string& label, std::string_view suffix, const Poly& left,
              std::string_view relation, double rhs) {
  if (!label.empty()) {
    w.WriteName(label);
    w.WriteToken(suffix);
    w.WriteSpace();
  }
  WriteLpPolynomial(w, left, false);
  w.WriteSpace();
  w.WriteToken(relation);
  w.WriteSpace();
  w.WriteNumber(rhs);
  w.EndLine();
}

std::string BoundLine(const VariableRecord& record) {
  std::array<char, 64> a;
  std::array<char, 64> b;
  // The same keyword guard as the line writer: the name may start the line.
  const std::string name = ReadsAsKeyword(record.name) ? " " + record.name : record.name;
  // "free" would leave a binary unbounded below for readers that take the Binaries
  // section as integrality only (HiGHS).
  if (record.type == VariableType::Binary) return fmt::format("0 <= {} <= 1", record.name);
  if (record.lower_bound && record.upper_bound) {
    return fmt::format("{} <= {} <= {}", FormatNumber(*record.lower_bound, a), record.name,
                       FormatNumber(*record.upper_bound, b));
  }
  if (record.lower_bound) return fmt::format("{} >= {}", name, FormatNumber(*record.lower_bound, a));
  // A one-sided upper line keeps the reader's default lower bound 0, so the missing lower
  // bound is written out.
  if (record.upper_bound) return fmt::format("-inf <= {} <= {}", record.name, FormatNumber(*record.upper_bound, a));
  return name + " free";
}

}  // namespace

void WriteLp(const Model& model, std::ostream& out) {
  LpLineWriter w(out);
  w.WriteToken("Minimize");
  w.EndLine();
  const Poly* objective = model.objective_poly();
  if (!objective) throw std::runtime_error("Matrix objective is contained in the given model");
  WriteLpPolynomial(w, *objective, true);
  w.EndLine();
  w.WriteToken("Subject To");
  w.EndLine();
  for (const auto& constraint : model.constraints) {
    const Conditional& cond = constraint->conditional();
    const std::string& label = constraint->label();
    const double k = ConstantTerm(cond.left);
    switch (cond.op) {
      case ConditionalOperator::BW:
        WriteRow(w, label, "_l:", cond.left, ">=", cond.lower - k);
        WriteRow(w, label, "_r:", cond.left, "<=", cond.right - k);
        break;
      case ConditionalOperator::EQ:
        WriteRow(w, label, ":", cond.left, "=", cond.right - k);
        break;
      case ConditionalOperator::LE:
        WriteRow(w, label, ":", cond.left, "<=", cond.right - k);
        break;
      case ConditionalOperator::GE:
        WriteRow(w, label, ":", cond.left, ">=", cond.right - k);
        break;
      case ConditionalOperator::LT:
        WriteRow(w, label, ":", cond.left, "<=", cond.right - k - kTolerance);
        break;
      case ConditionalOperator::GT:
        WriteRow(w, label, ":", cond.left, ">=", cond.right - k + kTolerance);
        break;
    }
  }
  const std::vector<const VariableRecord*> variables = CollectModelVariables(model);
  w.WriteToken("Bounds");
  w.EndLine();
  for (const VariableRecord* record : variables) w.WriteLine(BoundLine(*record));
  for (const VariableRecord* record : variables) {
    if (record->type == VariableType::Ising) throw std::runtime_error("Ising variable is contained in the given model");
  }
  const auto write_names = [&](std::string_view header, VariableType type) {
    w.WriteToken(header);
    w.EndLine();
    bool any = false;
    for (const VariableRecord* record : variables) {
      if (record->type != type) continue;
      if (any) w.WriteSpace();
      w.WriteName(record->name);
      any = true;
    }
    if (any) w.EndLine();
  };
  write_names("Binaries", VariableType::Binary);
  write_names("Generals", VariableType::Integer);
  w.WriteToken("End");
  w.EndLine();
}

}  // namespace libzor
