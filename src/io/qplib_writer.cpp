// QPLIB writer: every check runs before the first character is written.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "io/model_variables.hpp"
#include "io/files.hpp"
#include "io/lp_writer.hpp"
#include "io/qplib.hpp"

namespace libzor {
namespace {

// A polynomial split by degree, as the file keeps the constant, linear and quadratic parts in
// separate sections.
struct PolyTerms {
  double constant = 0.0;
  TermVector linear;
  TermVector quadratic;
};

// Refuses a degree above 2, for which the format has no section. WriteQplib calls it for the
// objective and for each left side before any output, so this error also leaves the stream
// untouched.
PolyTerms CollectPolyTerms(const Poly& poly) {
  PolyTerms result;
  for (const Term& term : poly.terms()) {
    switch (term.first.size()) {
      case 0: result.constant += term.second; break;
      case 1: result.linear.push_back(term); break;
      case 2: result.quadratic.push_back(term); break;
      default: throw std::runtime_error("The degree of the polynomial should be less than 3");
    }
  }
  // Compares id by id, so the product of ids 1 and 4 comes before that of 2 and 3. Sorting makes
  // the text independent of the order in which the polynomial stores its terms.
  auto by_ids = [](const Term& a, const Term& b) {
    const auto& x = a.first.ids();
    const auto& y = b.first.ids();
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
  };
  std::sort(result.linear.begin(), result.linear.end(), by_ids);
  std::sort(result.quadratic.begin(), result.quadratic.end(), by_ids);
  return result;
}

std::string Number(double x) { return QplibNumber(x); }

// A constraint ready for writing. The label is a view and not a copy, so the text it refers to
// must outlive this object.
struct WrittenConstraint {
  PolyTerms terms;
  std::optional<double> lower;  ///< the bounds written, with the left side's constant moved to them
  std::optional<double> upper;
  std::string_view label;
};

// The bounds a constraint is written with.
WrittenConstraint WrittenBounds(const Conditional& conditional, PolyTerms terms, std::string_view label) {
  // The file has no place for a constant on the left side, so it moves to the bounds: x + 3 <= 10
  // is written as x with an upper bound of 7. It is read here before terms is moved from in the
  // next line; the BW case below therefore takes it from written.
  const double right = conditional.right - terms.constant;
  WrittenConstraint written{std::move(terms), std::nullopt, std::nullopt, label};
  // The file knows only inclusive bounds, so a strict comparison is tightened by kTolerance: below
  // 7 becomes at most 7 - kTolerance. Each case sets at least one bound, and ReadQplib depends on
  // that, since it drops constraints that have none.
  switch (conditional.op) {
    case ConditionalOperator::EQ: written.lower = written.upper = right; break;
    case ConditionalOperator::LE: written.upper = right; break;
    case ConditionalOperator::LT: written.upper = right - kTolerance; break;
    case ConditionalOperator::GE: written.lower = right; break;
    case ConditionalOperator::GT: written.lower = right + kTolerance; break;
    case ConditionalOperator::BW:
      written.lower = conditional.lower - written.terms.constant;
      written.upper = right;
      break;
  }
  return written;
}

// The file's infinity: load_qplib reads a bound at or beyond it as none (or refuses it), so it lies
// beyond every bound written, 1e20 as usual or the first power of ten above them. A bound that is
// not finite is refused: none reads back as itself.
double FileInfinity(const std::vector<const VariableRecord*>& variables,
                    const std::vector<WrittenConstraint>& constraints) {
  // The largest magnitude among all bounds, those of variables as well as constraints, because one
  // infinity value serves both.
  double largest = 0.0;
  for (const auto* v : variables) {
    if (v->lower_bound) largest = std::max(largest, std::fabs(*v->lower_bound));
    if (v->upper_bound) largest = std::max(largest, std::fabs(*v->upper_bound));
  }
  for (std::size_t k = 0; k < constraints.size(); ++k) {
    for (const std::optional<double>& bound : {constraints[k].lower, constraints[k].upper}) {
      if (!bound) continue;
      // Checked after the constant was moved, so a finite right side that overflows in the
      // subtraction is caught too. The message then says that the constant was moved, as the
      // number shown is not the one in the model.
      if (!std::isfinite(*bound)) {
        throw std::invalid_argument(fmt::format(
            "a QPLIB file cannot hold the right-hand side {} of {}{}: load_qplib reads no bound that is not finite",
            std::isnan(*bound) ? std::fabs(*bound) : *bound,  // "nan", never "-nan"
            ConstraintPlace(k, constraints[k].label),
            constraints[k].terms.constant != 0.0 ? " (its left side's constant moved to it)" : ""));
      }
      largest = std::max(largest, std::fabs(*bound));
    }
  }
  // The comparison includes equality because a bound equal to infinity reads as none. A largest
  // bound of 5 leaves 1e20, 1e20 gives 1e21, and 5e22 gives 1e23. Above 1e308 the power overflows
  // to inf, which ends the loop; it is written as the word inf, which the reader accepts.
  double infinity = 1e20;
  for (int exponent = 21; infinity <= largest; ++exponent) infinity = std::pow(10.0, exponent);  // inf at last
  return infinity;
}

// All lines written here start with '!' or are blank, so the reader skips them. The rule is as
// long as the title.
void WriteHeading(std::ostream& out, const char* title) {
  const std::string rule = "! " + std::string(std::string_view(title).size(), '-') + '\n';
  out << rule << "! " << title << '\n' << rule << '\n';
}

// `none`: the default upper bound, which stands for none; the default lower one is its negative.
void WriteQplibBounds(std::ostream& out, const std::vector<const VariableRecord*>& variables, std::string_view none) {
  WriteHeading(out, "bounds");
  std::size_t count = 0;
  // The count has to precede the entries, hence two passes over the variables with the same
  // condition; if they differed, the reader would take lines from the wrong section. has_value
  // adds 0 or 1.
  for (const auto* v : variables) count += v->lower_bound.has_value();
  out << "# lower bounds\n-" << none << '\n' << count << '\n';
  for (const auto* v : variables) {
    // Ids start at 0 and file indices at 1. Variables without a bound are not listed and fall back
    // to the default.
    if (v->lower_bound) out << v->id + 1 << ' ' << Number(*v->lower_bound) << '\n';
  }
  out << "\n";
  count = 0;
  for (const auto* v : variables) count += v->upper_bound.has_value();
  out << "# upper bounds\n" << none << '\n' << count << '\n';
  for (const auto* v : variables) {
    if (v->upper_bound) out << v->id + 1 << ' ' << Number(*v->upper_bound) << '\n';
  }
  out << "\n";
}

// load_qplib reads a name as the word after its index, up to the first blank or line end.
void CheckQplibName(std::string_view what, std::string_view name) {
  // A variable named "a b" would come back as "a". An empty name passes, since the names section
  // leaves it out.
  if (name.find_first_of(" \t\n\v\f\r") != std::string_view::npos) {
    throw std::invalid_argument(
        fmt::format("a QPLIB file cannot hold the {} {}: it would not read back as one name", what, QuotedName(name)));
  }
}

}  // namespace

// 17 significant digits, so every double reads back unchanged.
std::string QplibNumber(double x) { return fmt::format("{:.17g}", x); }

// Everything that can be refused is examined first: the objective, variable types, names, each
// left side and its bounds. The sections then follow in the order ReadQplib expects, with the same
// conditions on the type letters, so a change to one of the two functions needs the matching
// change in the other.
void WriteQplib(const Model& model, std::ostream& out) {
  // Must come first, because the next lines take the objective to be a polynomial.
  if (model.objective_matrix() != nullptr) {
    throw std::runtime_error("Matrix objective is contained in the given model");
  }
  const PolyTerms objective = CollectPolyTerms(*model.objective_poly());
  const std::vector<const VariableRecord*> variables = CollectModelVariables(model);
  bool any_binary = false, any_integer = false, any_real = false;
  for (const auto* v : variables) {
    switch (v->type) {
      // The format's variable types are real, integer and binary, so an Ising variable has no code
      // to be written with.
      case VariableType::Ising: throw std::runtime_error("Ising variable is contained in the given model");
      case VariableType::Binary: any_binary = true; break;
      case VariableType::Integer: any_integer = true; break;
      case VariableType::Real: any_real = true; break;
    }
  }
  for (const auto* v : variables) CheckQplibName("variable name", v->name);
  for (const auto& constraint : model.constraints) CheckQplibName("constraint label", constraint->label());
  CheckModelTerms(model, "a QPLIB", false, "load_qplib reads no nan");
  char variable_kind;
  // The most specific letter that covers the types in use. Integers together with binaries are I,
  // where the binaries are written as integers between 0 and 1, and ReadQplib returns them as
  // such. M is for binaries with reals, and G for integers with reals or a model without
  // variables.
  if (variables.empty() || (any_integer && any_real)) {
    variable_kind = 'G';
  } else if (any_integer) {
    variable_kind = 'I';
  } else if (any_binary && any_real) {
    variable_kind = 'M';
  } else if (any_real) {
    variable_kind = 'C';
  } else {
    variable_kind = 'B';
  }

  std::vector<WrittenConstraint> constraints;
  constraints.reserve(model.constraints.size());
  bool any_quadratic_constraint = false;
  for (const auto& constraint : model.constraints) {
    const Conditional& conditional = constraint->conditional();
    PolyTerms terms = CollectPolyTerms(conditional.left);
    // Evaluated before terms is moved into the record on the next line.
    any_quadratic_constraint = any_quadratic_constraint || !terms.quadratic.empty();
    constraints.push_back(WrittenBounds(conditional, std::move(terms), constraint->label()));
  }
  // Depends on the bounds as they will be written, so it comes after the loop that moved the
  // constants.
  const double infinity = FileInfinity(variables, constraints);
  const bool usual = infinity == 1e20;
  // As short as reads back the same: "1e+23", not its 17 digits.
  const std::string infinity_text = usual ? "1.0e+20" : fmt::format("{}", infinity);
  // In the usual case the default is twice the infinity. Otherwise it equals it, which also means
  // no bound, since the reader compares with <= and >=.
  const std::string none = usual ? "2.0e+20" : infinity_text;
  const char objective_kind = objective.quadratic.empty() ? 'L' : 'Q';
  // N makes the reader skip the constraint sections, so the ones below are written only if there
  // are constraints.
  const char constraint_kind = constraints.empty() ? 'N' : (any_quadratic_constraint ? 'Q' : 'L');
  // The variables are ascending by id, so the last has the highest. The count covers gaps: with
  // ids 0 and 4 in use n is 5, and the three unused indices are read back as variables without
  // names.
  const uint64_t n = variables.empty() ? 0 : uint64_t{variables.back()->id} + 1;

  WriteHeading(out, "problem information");
  out << "# problem name\nKestrum\n\n";
  out << "# problem type\n" << objective_kind << variable_kind << constraint_kind << "\n\n";
  // Always minimize, as the reader negates a maximized objective instead of keeping its sense. The
  // coefficients are written with their signs unchanged.
  out << "# problem sense\nminimize\n\n";
  out << "# number of variables\n" << n << "\n\n";
  if (!constraints.empty()) out << "# number of constraints\n" << constraints.size() << "\n\n";

  WriteHeading(out, "objective function");
  if (!objective.quadratic.empty()) {
    out << "# quadratic terms\n" << objective.quadratic.size() << '\n';
    for (const auto& [key, c] : objective.quadratic) {
      // Doubled because the reader halves it: a coefficient of 3 is written as 6 and read back as
      // 3.
      out << key.ids()[0] + 1 << ' ' << key.ids()[1] + 1 << ' ' << Number(2 * c) << '\n';
    }
    out << '\n';
  }
  // The 0 is the default coefficient, so zero terms need not be listed. This section is written
  // even without linear terms, since the reader expects its default and count for every type.
  out << "# linear terms\n0\n" << objective.linear.size() << '\n';
  for (const auto& [key, c] : objective.linear) out << key.ids()[0] + 1 << ' ' << Number(c) << '\n';
  out << '\n';
  out << "# constant\n" << Number(objective.constant) << "\n\n";

  WriteHeading(out, "constraints");
  if (constraint_kind == 'Q') {
    std::size_t count = 0;
    // One count covers the terms of all constraints, and each line starts with the constraint's
    // number. That number is its position in the model plus 1, the same in all the sections below.
    for (const auto& c : constraints) count += c.terms.quadratic.size();
    out << "# quadratic terms\n" << count << '\n';
    for (std::size_t k = 0; k < constraints.size(); ++k) {
      for (const auto& [key, c] : constraints[k].terms.quadratic) {
        out << k + 1 << ' ' << key.ids()[0] + 1 << ' ' << key.ids()[1] + 1 << ' ' << Number(2 * c) << '\n';
      }
    }
    out << '\n';
  }
  // Written whenever there are constraints, even with a count of 0, because the reader then always
  // reads this count.
  if (!constraints.empty()) {
    std::size_t count = 0;
    for (const auto& c : constraints) count += c.terms.linear.size();
    out << "# linear terms\n" << count << '\n';
    for (std::size_t k = 0; k < constraints.size(); ++k) {
      for (const auto& [key, c] : constraints[k].terms.linear) {
        out << k + 1 << ' ' << key.ids()[0] + 1 << ' ' << Number(c) << '\n';
      }
    }
    out << '\n';
  }
  // Outside the conditions on constraints, since the reader takes this value for every type.
  out << "# infinity value\n" << infinity_text << "\n\n";

  if (!constraints.empty()) {
    std::size_t count = 0;
    // With defaults that stand for no bound, the reader builds just the constraints listed here or
    // under the upper bounds.
    for (const auto& c : constraints) count += c.lower.has_value();
    out << "# lower bounds\n-" << none << '\n' << count << '\n';
    for (std::size_t k = 0; k < constraints.size(); ++k) {
      if (constraints[k].lower) out << k + 1 << ' ' << Number(*constraints[k].lower) << '\n';
    }
    out << '\n';
    count = 0;
    for (const auto& c : constraints) count += c.upper.has_value();
    out << "# upper bounds\n" << none << '\n' << count << '\n';
    for (std::size_t k = 0; k < constraints.size(); ++k) {
      if (constraints[k].upper) out << k + 1 << ' ' << Number(*constraints[k].upper) << '\n';
    }
    out << '\n';
  }

  if (variable_kind == 'I' && any_binary) {
    WriteHeading(out, "bounds for integer and binary problem");
    std::size_t count = 0;
    for (const auto* v : variables) count += v->type == VariableType::Binary || v->lower_bound.has_value();
    out << "# lower bounds\n-" << none << '\n' << count << '\n';
    for (const auto* v : variables) {
      if (v->type == VariableType::Binary) {
        out << v->id + 1 << " 0\n";
      } else if (v->lower_bound) {
        out << v->id + 1 << ' ' << Number(*v->lower_bound) << '\n';
      }
    }
    out << '\n';
    count = 0;
    for (const auto* v : variables) count += v->type == VariableType::Binary || v->upper_bound.has_value();
    out << "# upper bounds\n" << none << '\n' << count << '\n';
    for (const auto* v : variables) {
      if (v->type == VariableType::Binary) {
        out << v->id + 1 << " 1\n";
      } else if (v->upper_bound) {
        out << v->id + 1 << ' ' << Number(*v->upper_bound) << '\n';
      }
    }
    out << '\n';
  } else if (variable_kind != 'B') {
    WriteQplibBounds(out, variables, none);
  }

  if (variable_kind == 'G' || variable_kind == 'M') {
    WriteHeading(out, "variable types");
    std::size_t count = 0;
    // The default type 0 is real, so just the integer and binary variables are listed, with codes
    // 1 and 2. Unused indices in a gap are read as real.
    for (const auto* v : variables) count += v->type != VariableType::Real;
    out << "# variable types\n0\n" << count << '\n';
    for (const auto* v : variables) {
      if (v->type != VariableType::Real) out << v->id + 1 << ' ' << (v->type == VariableType::Binary ? 2 : 1) << '\n';
    }
    out << '\n';
  }

  WriteHeading(out, "starting points");
  // Each section is a default of 0 and a count of 0. The one for the multipliers depends on there
  // being constraints, which matches the three or two sections the reader skips.
  out << "# starting point for variables\n0\n0\n\n";
  if (!constraints.empty()) out << "# starting point for Lagrange multipliers\n0\n0\n\n";
  out << "# starting point for dual variables\n0\n0\n\n";

  WriteHeading(out, "variable and constraint names");
  std::size_t count = 0;
  // Unnamed variables are left out, as a line with nothing but an index would be read as an empty
  // name. The reader gives them an automatic name instead.
  for (const auto* v : variables) count += !v->name.empty();
  out << "# variable names\n" << count << '\n';
  for (const auto* v : variables) {
    if (!v->name.empty()) out << v->id + 1 << ' ' << v->name << '\n';
  }
  out << '\n';
  count = 0;
  // This count is written even without constraints, since the reader takes it for every type.
  for (const auto& c : constraints) count += !c.label.empty();
  out << "# constraint names\n" << count << '\n';
  for (std::size_t k = 0; k < constraints.size(); ++k) {
    if (!constraints[k].label.empty()) out << k + 1 << ' ' << constraints[k].label << '\n';
  }
}

void WriteQplibFile(const Model& model, const std::filesystem::path& path) {
  // The checks in WriteQplib throw from inside this callback, before it has written anything.
  WriteTextFile(path, [&](std::ostream& out) { WriteQplib(model, out); });
}

}  // namespace libzor
