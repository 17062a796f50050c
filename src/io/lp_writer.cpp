#include "io/lp_writer.hpp"

#include <boost/unordered/unordered_flat_set.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "io/model_variables.hpp"
#include "module/channels.hpp"

namespace libzor {
namespace {

constexpr std::size_t kMaxWidth = 80;
// Completed lines are handed to the stream in blocks of this size.
constexpr std::size_t kFlushBytes = 1 << 20;

// Round-trip form: the shortest text that reads back to the same double.
std::string_view FormatNumber(double value, std::array<char, 64>& buffer) {
  const auto end = fmt::format_to(buffer.data(), "{}", value);
  return {buffer.data(), static_cast<std::size_t>(end - buffer.data())};
}

class LpLineWriter {
 public:
  explicit LpLineWriter(std::ostream& out) : out_(out) {}
  ~LpLineWriter() { Flush(); }

  /// Lines inside a section start with a blank, as the peers write them: GLPK reads a name in
  /// the first column that begins like a keyword as that keyword.
  void SetIndent(bool indent) { indent_ = indent; }
  void WriteToken(std::string_view text) { Append(text); }
  void WriteName(std::string_view name) { Append(name); }
  void WriteNumber(double value) {
    std::array<char, 64> buffer;
    Append(FormatNumber(value, buffer));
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
    if (indent_) done_ += ' ';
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
  void StartItem(std::string_view item) {
    if (line_.empty() && indent_) line_ += ' ';
    line_ += item;
  }
  void Append(std::string_view item) {
    const std::size_t before = line_.size();
    StartItem(item);
    if (line_.size() <= kMaxWidth) return;
    line_.resize(before);
    if (before > 0) EndLine();
    StartItem(item);
    if (line_.size() > kMaxWidth) EndLine();
  }

  std::ostream& out_;
  std::string line_;
  std::string done_;
  bool indent_ = false;
};

using TermRef = const std::pair<Symbols, double>*;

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

// A term's sign and coefficient, "+" or "-" before it unless it comes first.
void WriteSignedCoefficient(LpLineWriter& w, double c, bool first) {
  if (c < 0) {
    if (!first) w.WriteSpace();
    w.WriteToken("-");
    w.WriteSpace();
  } else if (!first) {
    w.WriteSpace();
    w.WriteToken("+");
    w.WriteSpace();
  }
  w.WriteNumber(std::fabs(c));
}

// The polynomial's non-constant terms (and, in the objective, its constant); true when anything
// was written.
bool WriteLpPolynomial(LpLineWriter& w, const Poly& poly, bool objective, const LpForms& forms) {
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
  bool any = false;
  std::size_t i = 0;
  for (; i < terms.size() && terms[i]->first.size() == 1; ++i) {
    WriteSignedCoefficient(w, terms[i]->second, !any);
    w.WriteSpace();
    w.WriteName(poly.allocator()->variables[terms[i]->first.ids()[0]].name);
    any = true;
  }
  if (i < terms.size() && terms[i]->first.size() == 2) {
    if (any) {
      w.WriteSpace();
      w.WriteToken("+");
      w.WriteSpace();
    }
    w.WriteToken("[");
    const double scale = objective ? 2.0 : 1.0;
    for (bool first = true; i < terms.size() && terms[i]->first.size() == 2; ++i, first = false) {
      const auto& ids = terms[i]->first.ids();
      if (first) w.WriteSpace();
      WriteSignedCoefficient(w, terms[i]->second * scale, first);
      w.WriteSpace();
      w.WriteName(poly.allocator()->variables[ids[0]].name);
      w.WriteSpace();
      w.WriteToken("*");
      w.WriteSpace();
      w.WriteName(poly.allocator()->variables[ids[1]].name);
    }
    w.WriteSpace();
    w.WriteToken("]");
    if (objective) {
      w.WriteSpace();
      w.WriteToken("/");
      w.WriteSpace();
      w.WriteToken("2");
    }
    any = true;
  }
  if (objective && i < terms.size()) {
    WriteSignedCoefficient(w, terms[i]->second, !any);
    w.WriteSpace();
    w.WriteName(forms.constant_name);
    any = true;
  }
  if (!any && !forms.zero_name.empty()) {
    w.WriteToken("0");
    w.WriteSpace();
    w.WriteName(forms.zero_name);
    any = true;
  }
  return any;
}

double ConstantTerm(const Poly& poly) {
  const auto it = poly.terms().find(Symbols());
  return it == poly.terms().end() ? 0.0 : it->second;
}

void WriteRow(LpLineWriter& w, const std::string& label, std::string_view suffix, const Poly& left,
              std::string_view relation, double rhs, const LpForms& forms) {
  if (!label.empty()) {
    // One item: a line break inside would split the name from its suffix or colon.
    w.WriteName(label + std::string(suffix));
    w.WriteSpace();
  }
  // Without any column in the file the left side stays empty ("c: >= -1"), which Gurobi and
  // HiGHS read; GLPK reads no file without columns at all.
  if (WriteLpPolynomial(w, left, false, forms)) w.WriteSpace();
  w.WriteToken(relation);
  w.WriteSpace();
  w.WriteNumber(rhs);
  w.EndLine();
}

std::string BoundLine(const VariableRecord& record) {
  std::array<char, 64> a;
  std::array<char, 64> b;
  // "free" would leave a binary unbounded below for readers that take the Binaries
  // section as integrality only (HiGHS).
  if (record.type == VariableType::Binary) return fmt::format("0 <= {} <= 1", record.name);
  if (record.lower_bound && record.upper_bound) {
    return fmt::format("{} <= {} <= {}", FormatNumber(*record.lower_bound, a), record.name,
                       FormatNumber(*record.upper_bound, b));
  }
  if (record.lower_bound) return fmt::format("{} >= {}", record.name, FormatNumber(*record.lower_bound, a));
  // A one-sided upper line keeps the reader's default lower bound 0, so the missing lower
  // bound is written out.
  if (record.upper_bound) return fmt::format("-inf <= {} <= {}", record.name, FormatNumber(*record.upper_bound, a));
  return record.name + " free";
}

// "Constant", or the first of "Constant_1", "Constant_2", ... that no variable of the model is named.
std::string ConstantColumnName(const std::vector<const VariableRecord*>& variables) {
  boost::unordered_flat_set<std::string_view> names;
  for (const VariableRecord* record : variables) names.insert(record->name);
  std::string name = "Constant";
  for (uint64_t k = 1; names.contains(name); ++k) name = fmt::format("Constant_{}", k);
  return name;
}

}  // namespace

void WriteLp(const Model& model, std::ostream& out) {
  LpLineWriter w(out);
  w.WriteToken("Minimize");
  w.EndLine();
  const Poly* objective = model.objective_poly();
  if (!objective) throw std::runtime_error("Matrix objective is contained in the given model");
  const std::vector<const VariableRecord*> variables = CollectModelVariables(model);
  LpForms forms;
  const bool has_constant = ConstantTerm(*objective) != 0.0;
  if (has_constant) {
    forms.constant_name = ConstantColumnName(variables);
    if (forms.constant_name != "Constant") {
      Warn(fmt::format("a variable is named Constant, so the objective constant is written as the column {} "
                       "fixed at 1, which load_lp and the solvers read as a variable",
                       forms.constant_name));
    }
  }
  forms.zero_name = variables.empty() ? std::string_view(forms.constant_name) : variables.front()->name;
  w.SetIndent(true);
  WriteLpPolynomial(w, *objective, true, forms);
  w.EndLine();
  w.SetIndent(false);
  w.WriteToken("Subject To");
  w.EndLine();
  w.SetIndent(true);
  for (const auto& constraint : model.constraints) {
    const Conditional& cond = constraint->conditional();
    const std::string& label = constraint->label();
    const double k = ConstantTerm(cond.left);
    switch (cond.op) {
      case ConditionalOperator::BW:
        WriteRow(w, label, "_l:", cond.left, ">=", cond.lower - k, forms);
        WriteRow(w, label, "_r:", cond.left, "<=", cond.right - k, forms);
        break;
      case ConditionalOperator::EQ:
        WriteRow(w, label, ":", cond.left, "=", cond.right - k, forms);
        break;
      case ConditionalOperator::LE:
        WriteRow(w, label, ":", cond.left, "<=", cond.right - k, forms);
        break;
      case ConditionalOperator::GE:
        WriteRow(w, label, ":", cond.left, ">=", cond.right - k, forms);
        break;
      case ConditionalOperator::LT:
        WriteRow(w, label, ":", cond.left, "<=", cond.right - k - kTolerance, forms);
        break;
      case ConditionalOperator::GT:
        WriteRow(w, label, ":", cond.left, ">=", cond.right - k + kTolerance, forms);
        break;
    }
  }
  w.SetIndent(false);
  w.WriteToken("Bounds");
  w.EndLine();
  w.SetIndent(true);
  for (const VariableRecord* record : variables) w.WriteLine(BoundLine(*record));
  if (has_constant) w.WriteLine(forms.constant_name + " = 1");
  for (const VariableRecord* record : variables) {
    if (record->type == VariableType::Ising) throw std::runtime_error("Ising variable is contained in the given model");
  }
  const auto write_names = [&](std::string_view header, VariableType type) {
    w.SetIndent(false);
    w.WriteToken(header);
    w.EndLine();
    w.SetIndent(true);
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
  w.SetIndent(false);
  w.WriteToken("End");
  w.EndLine();
}

}  // namespace libzor
