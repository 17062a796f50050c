// QPLIB reader: the file is read into sparse tables first, then the model is built.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <locale>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "constraint/factories.hpp"
#include "core/monomial.hpp"
#include "io/files.hpp"
#include "module/utf8.hpp"
#include "io/qplib.hpp"

namespace libzor {
namespace {

// Counts that make the reader create objects the file does not list one by one (variables, and
// constraints that only receive default bounds). Entry counts need no limit: entries are stored
// as their lines are read, so the file's own length bounds them.
constexpr uint64_t kMaxQplibVariables = uint64_t{1} << 26;
constexpr uint64_t kMaxQplibConstraints = uint64_t{1} << 26;
// Below those, a file may state at most this many of each, or one per byte of the file if that is
// more: a few bytes must not make millions of variables (a 47-byte file stating 2^26 of them took
// gigabytes).
constexpr uint64_t kMinQplibObjectsAllowed = uint64_t{1} << 16;

// Reached from QplibLines::Next alone, so a file cut off in the middle of a section fails with
// this message instead of leaving the remaining entries at zero.
[[noreturn]] void ThrowEnded() { throw std::runtime_error("File unexpectedly ended"); }

// The next line that is neither blank nor a comment, as a stream over that line.
class QplibLines {
 public:
  // Keeps a reference, so the input stream must outlive this object.
  explicit QplibLines(std::istream& in) : in_(in) {}

  // Returns the same member stream each time: a reference from an earlier call shows the new line
  // after the next call, so the fields of one line must be extracted before the next line is
  // requested. Throws at the end of the input and never returns an empty line.
  std::istringstream& Next() {
    while (true) {
      if (!std::getline(in_, line_)) ThrowEnded();
      // Counted before the carriage return is stripped and before blank and comment lines are
      // skipped, so the total follows the file's size and not just its data lines. The added 1
      // stands for the line feed that getline removes.
      bytes_ += line_.size() + 1;
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      const auto first = line_.find_first_not_of(" \t");
      if (first == std::string::npos) continue;
      const char c = line_[first];
      if (c == '!' || c == '#' || c == '%') continue;
      // Extracting the last field of a line usually sets the end-of-file flag, and str() does not
      // reset it. Without clear() every read from the next line would fail.
      fields_.clear();
      fields_.str(line_);
      // The classic locale fixes the decimal point as '.' and allows no digit grouping, whatever
      // global locale the host program has set.
      fields_.imbue(std::locale::classic());
      return fields_;
    }
  }

  // For lines holding reals: Fortran exponents read as ordinary ones.
  std::istringstream& NextWithReals() {
    // The stream returned by Next is ignored here because fields_ is the same object; its text is
    // taken back, changed and put in again. A field such as 1.5d+3 becomes 1.5e+3 and reads as
    // 1500. The replacement touches the whole line, so this is for numeric lines and not for lines
    // that hold names.
    Next();
    std::string text = fields_.str();
    for (char& c : text) {
      if (c == 'd' || c == 'D') c = 'e';
    }
    fields_.clear();
    fields_.str(text);
    return fields_;
  }

  /// Bytes read so far, line ends included.
  uint64_t bytes() const { return bytes_; }

 private:
  std::istream& in_;
  std::string line_;
  std::istringstream fields_;
  uint64_t bytes_ = 0;
};

// Refuses `count` objects that the file states but need not list, past what its size allows.
void CheckStatedCount(const char* what, uint64_t count, uint64_t file_bytes) {
  // The larger of the two limits counts. In a file of 50000 bytes up to 65536 objects pass, so
  // 70000 are refused; in a file of 80000 bytes the same 70000 pass.
  const uint64_t allowed = std::max(kMinQplibObjectsAllowed, file_bytes);
  if (count > allowed) {
    throw std::runtime_error(fmt::format("Too many {}: {} for a file of {} bytes (at most {}, or one per byte of the file)", what,
                                         count, file_bytes, kMinQplibObjectsAllowed));
  }
}

// Looks at the next word without consuming it: the position is saved, the word read and the
// position restored. clear() has to come before seekg, since reading the last word of a line sets
// the end-of-file flag. A stream that has already failed is left as it is, so that the failure is
// not cleared by the look ahead.
bool PeekQplibWord(std::istream& in, const char* text) {
  if (!in) return false;
  const auto position = in.tellg();
  std::string word;
  in >> word;
  in.clear();
  in.seekg(position);
  return word == text;
}

// A real field after the index fields: the words inf and -inf, or a double (0 when unreadable).
double ExtractReal(std::istream& in) {
  // Stream extraction into a double does not accept the word inf, so both spellings are matched as
  // whole words first. The comparison is case-sensitive.
  if (PeekQplibWord(in, "inf")) return std::numeric_limits<double>::infinity();
  if (PeekQplibWord(in, "-inf")) return -std::numeric_limits<double>::infinity();
  double value = 0.0;
  in >> value;
  return value;
}

// The value starts as zero or an empty string, and that is what a missing or unreadable field
// yields. For an index this matters: 0 is outside the 1-based range, so CheckQplibIndex refuses
// the line.
template <typename T>
T Extract(std::istream& in) {
  T value{};
  in >> value;
  return value;
}

// These three helpers each consume one whole data line and use only its first field, so text after
// the value on that line is ignored.
std::string ReadQplibWord(QplibLines& lines) { return Extract<std::string>(lines.Next()); }
uint64_t ReadQplibCount(QplibLines& lines) { return Extract<uint64_t>(lines.Next()); }
double ReadQplibReal(QplibLines& lines) { return ExtractReal(lines.NextWithReals()); }

// File indices run from 1 to count. With a count of 0 every index is refused, so a file without
// constraints cannot name one. Index and count share one type, which keeps the comparison free of
// sign or width conversions.
template <typename T>
void CheckQplibIndex(T index, T count) {
  if (index < 1 || index > count) throw std::runtime_error(fmt::format("Invalid index {}", index));
}

// The codes are those WriteQplib puts in its variable types section: 0, 1 and 2.
VariableType ToVariableType(int32_t number) {
  switch (number) {
    case 0: return VariableType::Real;
    case 1: return VariableType::Integer;
    case 2: return VariableType::Binary;
    default: throw std::runtime_error(fmt::format("invalid number `{}` for variable type", number));
  }
}

// The kinds decide which sections are read: a quadratic objective or quadratic constraints add a
// section of their own, and None removes all the constraint sections except the names.
enum class ObjectiveKind { Linear, Quadratic };
enum class ConstraintKind { None, Linear, Quadratic };

// One line of a quadratic section, kept as the file has it: i and j are still 1-based, and value
// is not yet halved or given the sign of the objective's sense.
struct QuadraticEntry {
  uint64_t constraint;  // 0 for the objective
  uint32_t i, j;
  double value;
};
// One linear coefficient of a constraint, with 1-based indices. Lines are kept in a list, so a
// repeated pair stays as two entries and both are added to the left side.
struct LinearEntry {
  uint64_t constraint;
  uint32_t j;
  double value;
};

// A default and the entries that replace it for some indices.
template <typename Index, typename Value>
struct SparseTable {
  // Returned for each index without an entry. The table does not know the valid range, so indices
  // must be checked before they are stored.
  Value fallback{};
  std::unordered_map<Index, Value> entries;
  Value at(Index index) const {
    const auto it = entries.find(index);
    return it == entries.end() ? fallback : it->second;
  }
};

// The tolerance is applied to the final coefficient, after the halving and the change of sign, so
// a term that is practically zero is never added to the polynomial.
void AddScaled(Poly& poly, Symbols&& key, double c) {
  if (IsWithinTolerance(c)) return;
  poly.AddTerm(std::move(key), c);
}

}  // namespace

// The text is a fixed sequence of sections without keywords; the three-letter type alone tells
// which of them are present. Each read must therefore match the layout exactly, because one line
// too many or too few would shift the meaning of all that follow. Sections are stored first and
// turned into a model only after the last one, since the bounds, types and names come after the
// coefficients.
std::pair<Model, VariableGenerator> ReadQplib(std::istream& in, PenaltyFormulation formulation) {
  QplibLines lines(in);

  ReadQplibWord(lines);  // problem name

  std::string type = ReadQplibWord(lines);
  // The letters stand for the objective, the variables and the constraints, in that order. QBN,
  // for example, is a quadratic objective over binary variables without constraints: no constraint
  // count, bounds or variable types are then read.
  if (type.size() != 3) throw std::runtime_error("Invalid problem type");
  // toupper is defined only for values of unsigned char and EOF, so a char that may be negative is
  // converted first.
  for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ObjectiveKind objective_kind;
  switch (type[0]) {
    case 'L': objective_kind = ObjectiveKind::Linear; break;
    case 'C': case 'D': case 'Q': objective_kind = ObjectiveKind::Quadratic; break;
    default: throw std::runtime_error("Invalid problem type");
  }
  const char variable_kind = type[1];
  if (std::string_view("BCIGM").find(variable_kind) == std::string_view::npos) {
    throw std::runtime_error("Invalid problem type");
  }
  ConstraintKind constraint_kind;
  // N and B both mean that no constraints are stated, so the count of constraints and their
  // sections are not read.
  switch (type[2]) {
    case 'N': case 'B': constraint_kind = ConstraintKind::None; break;
    case 'L': constraint_kind = ConstraintKind::Linear; break;
    case 'C': case 'D': case 'Q': constraint_kind = ConstraintKind::Quadratic; break;
    default: throw std::runtime_error("Invalid problem type");
  }
  const bool has_constraints = constraint_kind != ConstraintKind::None;
  const bool has_bounds = variable_kind != 'B';
  const bool has_types = variable_kind == 'G' || variable_kind == 'M';

  std::string sense = ReadQplibWord(lines);
  for (char& c : sense) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (sense != "MINIMIZE" && sense != "MAXIMIZE") throw std::runtime_error("Invalid problem sense");
  // The model is always minimized, so a maximized objective is negated as a whole: its quadratic,
  // linear and constant parts are each multiplied by s. Maximizing 3x + 2 becomes minimizing -3x -
  // 2. Constraints are not affected by it.
  const double s = sense == "MAXIMIZE" ? -1.0 : 1.0;

  const uint64_t stated_n = ReadQplibCount(lines);
  // Tested on the 64-bit value before the narrowing: 2^32 + 1 would otherwise turn into 1. Past
  // this test the cast to 32 bits is exact.
  if (stated_n > kMaxQplibVariables) {
    throw std::runtime_error(fmt::format("Too many variables: {}", stated_n));
  }
  const auto n = static_cast<uint32_t>(stated_n);
  uint64_t m = 0;
  if (has_constraints) {
    // m stays 0 when the type has no constraints, and the index checks below then refuse any
    // constraint entry.
    m = ReadQplibCount(lines);
    if (m > kMaxQplibConstraints) throw std::runtime_error(fmt::format("Too many constraints: {}", m));
  }

  std::vector<QuadraticEntry> objective_quadratic;
  if (objective_kind == ObjectiveKind::Quadratic) {
    const uint64_t count = ReadQplibCount(lines);
    // A count larger than the lines that follow does no harm to memory: storage grows one entry
    // per line read, and Next throws when the input ends.
    for (uint64_t k = 0; k < count; ++k) {
      auto& f = lines.NextWithReals();
      const auto i = Extract<uint32_t>(f);
      const auto j = Extract<uint32_t>(f);
      const double v = ExtractReal(f);
      CheckQplibIndex(i, n);
      CheckQplibIndex(j, n);
      objective_quadratic.push_back({0, i, j, v});
    }
  }

  SparseTable<uint32_t, double> objective_linear;
  // This default is the coefficient of each variable without an entry. With three variables, a
  // default of 1 and the single entry "2 5", the coefficients are 1, 5 and 1.
  objective_linear.fallback = ReadQplibReal(lines);
  {
    const uint64_t count = ReadQplibCount(lines);
    for (uint64_t k = 0; k < count; ++k) {
      auto& f = lines.NextWithReals();
      const auto j = Extract<uint32_t>(f);
      const double v = ExtractReal(f);
      CheckQplibIndex(j, n);
      // Assignment replaces, so the last line for a variable counts, unlike the quadratic entries,
      // which are all kept.
      objective_linear.entries[j] = v;
    }
  }
  const double objective_constant = ReadQplibReal(lines);

  std::vector<QuadraticEntry> constraint_quadratic;
  if (constraint_kind == ConstraintKind::Quadratic) {
    const uint64_t count = ReadQplibCount(lines);
    for (uint64_t k = 0; k < count; ++k) {
      auto& f = lines.NextWithReals();
      const auto c = Extract<uint64_t>(f);
      const auto i = Extract<uint32_t>(f);
      const auto j = Extract<uint32_t>(f);
      const double v = ExtractReal(f);
      CheckQplibIndex(c, m);
      CheckQplibIndex(i, n);
      CheckQplibIndex(j, n);
      constraint_quadratic.push_back({c, i, j, v});
    }
  }
  std::vector<LinearEntry> constraint_linear;
  if (has_constraints) {
    const uint64_t count = ReadQplibCount(lines);
    for (uint64_t k = 0; k < count; ++k) {
      auto& f = lines.NextWithReals();
      const auto c = Extract<uint64_t>(f);
      const auto j = Extract<uint32_t>(f);
      const double v = ExtractReal(f);
      CheckQplibIndex(c, m);
      CheckQplibIndex(j, n);
      constraint_linear.push_back({c, j, v});
    }
  }

  // Stands in the file for every type, with or without constraints. Bounds are stored as read and
  // compared with this value only while the model is built.
  const double inf = ReadQplibReal(lines);

  // Constraint bounds: the first entry for a constraint wins.
  SparseTable<uint64_t, double> constraint_lower, constraint_upper;
  if (has_constraints) {
    // The lower and upper sections have the same layout, and the order of the tables in this list
    // is the order of the sections in the file.
    for (auto* table : {&constraint_lower, &constraint_upper}) {
      table->fallback = ReadQplibReal(lines);
      const uint64_t count = ReadQplibCount(lines);
      for (uint64_t k = 0; k < count; ++k) {
        auto& f = lines.NextWithReals();
        const auto c = Extract<uint64_t>(f);
        const double v = ExtractReal(f);
        CheckQplibIndex(c, m);
        // emplace leaves an existing entry alone, which is what makes the first one win.
        table->entries.emplace(c, v);
      }
    }
  }

  // Variable bounds: a later entry for a variable wins.
  SparseTable<uint32_t, double> variable_lower, variable_upper;
  if (has_bounds) {
    for (auto* table : {&variable_lower, &variable_upper}) {
      table->fallback = ReadQplibReal(lines);
      const uint64_t count = ReadQplibCount(lines);
      for (uint64_t k = 0; k < count; ++k) {
        auto& f = lines.NextWithReals();
        const auto j = Extract<uint64_t>(f);
        const double v = ExtractReal(f);
        // The index is read and compared in 64 bits, so the cast below cannot change it once it
        // has passed.
        CheckQplibIndex<uint64_t>(j, n);
        table->entries[static_cast<uint32_t>(j)] = v;
      }
    }
  }

  SparseTable<uint32_t, VariableType> variable_types;
  if (has_types) {
    // The default type is validated even when every variable has an entry of its own.
    variable_types.fallback = ToVariableType(Extract<int32_t>(lines.Next()));
    const uint64_t count = ReadQplibCount(lines);
    for (uint64_t k = 0; k < count; ++k) {
      auto& f = lines.Next();
      const auto j = Extract<uint64_t>(f);
      const auto t = Extract<int32_t>(f);
      CheckQplibIndex<uint64_t>(j, n);
      variable_types.entries[static_cast<uint32_t>(j)] = ToVariableType(t);
    }
  }

  // Starting values: read and dropped.
  const int starting_sections = has_constraints ? 3 : 2;
  // Each section has a default, a count and that many lines. They must be consumed although
  // nothing uses them, because the names follow. The three sections are those of the variables,
  // the constraints' multipliers and the dual variables; the middle one is absent without
  // constraints.
  for (int section = 0; section < starting_sections; ++section) {
    ReadQplibReal(lines);
    const uint64_t count = ReadQplibCount(lines);
    for (uint64_t k = 0; k < count; ++k) lines.Next();
  }

  // Variable names in insertion order; a name listed twice stays with its first variable.
  std::vector<std::pair<std::string, uint32_t>> variable_names;
  {
    std::unordered_set<std::string> seen;
    const uint64_t count = ReadQplibCount(lines);
    for (uint64_t k = 0; k < count; ++k) {
      auto& f = lines.Next();
      const auto j = Extract<uint32_t>(f);
      CheckQplibIndex(j, n);
      // Extraction stops at the first blank, so only the first word after the index becomes the
      // name.
      std::string name = Extract<std::string>(f);
      // Names reach Python as str.
      if (!IsValidUtf8(name)) throw std::runtime_error(fmt::format("Invalid name of variable {}: not UTF-8", j));
      // A variable whose name was already taken keeps its automatic name. If one variable is given
      // two different names, both are stored and the later one is assigned last.
      if (seen.insert(name).second) variable_names.emplace_back(std::move(name), j);
    }
  }
  std::unordered_map<uint64_t, std::string> constraint_names;
  {
    const uint64_t count = ReadQplibCount(lines);
    for (uint64_t k = 0; k < count; ++k) {
      auto& f = lines.Next();
      const auto c = Extract<uint64_t>(f);
      CheckQplibIndex(c, m);
      std::string name = Extract<std::string>(f);
      if (!IsValidUtf8(name)) throw std::runtime_error(fmt::format("Invalid name of constraint {}: not UTF-8", c));
      // The last name for a constraint wins, and two constraints may share a label: only variable
      // names are kept distinct.
      constraint_names[c] = std::move(name);
    }
  }

  // ---- Building the model ----
  // A default bound that is one makes every stated constraint, listed or not.
  const bool defaults_apply = has_constraints &&
                              (constraint_lower.fallback > -inf || constraint_upper.fallback < inf ||
                               std::isnan(constraint_lower.fallback) || std::isnan(constraint_upper.fallback));
  // Runs after the last section, when the byte total is complete, and before any variable is
  // created.
  CheckStatedCount("variables", n, lines.bytes());
  // Needed only when a default bound reaches unlisted constraints. Otherwise constraints are made
  // just for listed bounds, which took a line each. With an infinity of 1e20, defaults of -2e20
  // and 2e20 are no bounds, while a default lower bound of 0 makes all m constraints.
  if (defaults_apply) CheckStatedCount("constraints", m, lines.bytes());
  VariableGenerator generator;
  VariableAllocator& allocator = *generator.allocator;
  // Both branches create the variables in file order in a new allocator, so the variable with file
  // index k has id k - 1. All the conversions below rely on this.
  if (variable_kind == 'B' || variable_kind == 'C' || variable_kind == 'I') {
    const VariableType t = variable_kind == 'B'   ? VariableType::Binary
                           : variable_kind == 'C' ? VariableType::Real
                                                  : VariableType::Integer;
    allocator.AddArrayAutoName(t, Shape{n});
  } else {
    allocator.variables.reserve(n);
    for (uint32_t k = 1; k <= n; ++k) allocator.AddVariableAutoName(variable_types.at(k));
  }

  // The objective and the constraints' left sides all use the generator's allocator, so an id
  // means the same variable in each of them.
  auto objective = std::make_shared<Poly>();
  objective->set_allocator(generator.allocator);
  for (const auto& e : objective_quadratic) {
    // The file states twice the coefficient of a product, hence the half: the entry "2 1 6" gives
    // 3 times the product of variables 2 and 1. The allocator is passed along, so the variables
    // must already exist with their types.
    AddScaled(*objective, MultiplyVariables(e.i - 1, e.j - 1, allocator), s * e.value * 0.5);
  }
  // Goes over all variables and not just the entries, because the default coefficient may be other
  // than zero.
  for (uint32_t k = 1; k <= n; ++k) {
    const uint32_t id = k - 1;
    AddScaled(*objective, Symbols(&id, 1), s * objective_linear.at(k));
  }
  *objective += s * objective_constant;

  if (has_bounds && n > 0) {
    // Lower bounds are set for all variables before any upper bound, so an impossible lower bound
    // is reported first even if an earlier variable has an impossible upper one.
    for (uint32_t k = 1; k <= n; ++k) {
      const double l = variable_lower.at(k);
      if (l >= inf) throw std::runtime_error(fmt::format("Cannot set lower bound to infinity on variable {}", k));
      // A lower bound at or below -inf means unbounded. With an infinity of 1e20, -1e20 and -3e20
      // both clear the bound, and -1e19 is kept as a number.
      allocator.variables.Writable(k - 1).SetLowerBound(l <= -inf ? std::nullopt : std::optional<double>(l));
    }
    for (uint32_t k = 1; k <= n; ++k) {
      const double u = variable_upper.at(k);
      if (u <= -inf) throw std::runtime_error(fmt::format("Cannot set upper bound to infinity on variable {}", k));
      allocator.variables.Writable(k - 1).SetUpperBound(u >= inf ? std::nullopt : std::optional<double>(u));
    }
  }

  for (auto& [name, j] : variable_names) allocator.variables.Writable(j - 1).name = name;

  ConstraintList constraints;
  if (has_constraints) {
    // Left sides are gathered by file index, as the entries of a constraint may be scattered.
    // left_of creates a polynomial at its first term and gives it the allocator; constraints
    // without any entry are not in the map.
    std::unordered_map<uint64_t, Poly> left;
    auto left_of = [&](uint64_t c) -> Poly& {
      auto [it, inserted] = left.try_emplace(c);
      if (inserted) it->second.set_allocator(generator.allocator);
      return it->second;
    };
    for (const auto& e : constraint_quadratic) {
      AddScaled(left_of(e.constraint), MultiplyVariables(e.i - 1, e.j - 1, allocator), e.value * 0.5);
    }
    for (const auto& e : constraint_linear) {
      const uint32_t id = e.j - 1;
      AddScaled(left_of(e.constraint), Symbols(&id, 1), e.value);
    }

    // A bound at or beyond the file's infinity is no bound, whether a default or an entry.
    auto lower_of = [&](uint64_t c) -> std::optional<double> {
      const double l = constraint_lower.at(c);
      return l <= -inf ? std::nullopt : std::optional<double>(l);
    };
    auto upper_of = [&](uint64_t c) -> std::optional<double> {
      const double u = constraint_upper.at(c);
      return u >= inf ? std::nullopt : std::optional<double>(u);
    };

    // Only the listed constraints can have a bound unless a default one applies.
    std::vector<uint64_t> order;
    // The set merges the two tables, removes duplicates and sorts: lower bounds for 5 and 2 and an
    // upper one for 5 give 2, 5. The constraints thus come out in ascending file order, as they do
    // when defaults apply, and not in the order of a hash table.
    if (!defaults_apply) {
      std::set<uint64_t> listed;
      for (const auto& [c, v] : constraint_lower.entries) listed.insert(c);
      for (const auto& [c, v] : constraint_upper.entries) listed.insert(c);
      order.assign(listed.begin(), listed.end());
    }
    const uint64_t steps = defaults_apply ? m : order.size();
    for (uint64_t k = 0; k < steps; ++k) {
      const uint64_t c = defaults_apply ? k + 1 : order[k];
      const std::optional<double> lower = lower_of(c);
      const std::optional<double> upper = upper_of(c);
      // A constraint without a bound restricts nothing and is left out with its terms. The ones
      // after it move up, so a position in the model's list can be lower than the file index.
      if (!lower && !upper) continue;
      Poly p;
      if (auto it = left.find(c); it != left.end()) {
        // Moving the polynomial out is possible because each index is visited once.
        p = std::move(it->second);
      } else {
        p.set_allocator(generator.allocator);
      }
      std::string label;
      if (auto it = constraint_names.find(c); it != constraint_names.end()) label = it->second;
      std::shared_ptr<Constraint> constraint;
      if (lower && upper) {
        // Tested before the tolerance, so reversed bounds are refused even when they differ by
        // less than kTolerance.
        if (*lower > *upper) {
          throw std::runtime_error(
              fmt::format("Upper bound ({}) should be greater than lower bound ({})", *upper, *lower));
        }
        // Bounds that nearly coincide become one equality with the lower bound as its right side;
        // a range from 4 to 4 is read as equal to 4. The penalty formulation is passed only to the
        // inequalities.
        if (std::abs(*lower - *upper) < kTolerance) {
          constraint = std::make_shared<Constraint>(equal_to(std::move(p), *lower, std::move(label)));
        } else {
          constraint = std::make_shared<Constraint>(clamp(std::move(p), lower, upper, std::move(label), formulation));
        }
      } else if (lower) {
        // Such a value gets here because lower_of drops only bounds at or below -inf: a lower
        // bound of 3e20 with an infinity of 1e20 still counts as one, and no solution could
        // satisfy it.
        if (*lower > inf) {
          throw std::runtime_error(fmt::format("Lower bound ({}) should be less than infinity ({})", *lower, inf));
        }
        constraint = std::make_shared<Constraint>(greater_equal(std::move(p), *lower, std::move(label), formulation));
      } else {
        if (*upper < -inf) {
          throw std::runtime_error(
              fmt::format("Upper bound ({}) should be greater than -infinity ({})", *upper, -inf));
        }
        constraint = std::make_shared<Constraint>(less_equal(std::move(p), *upper, std::move(label), formulation));
      }
      constraints.push_back(std::move(constraint));
    }
  }

  return {Model(std::move(objective), std::move(constraints)), std::move(generator)};
}

std::pair<Model, VariableGenerator> ReadQplibFile(const std::filesystem::path& path,
                                                  PenaltyFormulation formulation) {
  // The stream is needed only during the call, since the returned model holds nothing that refers
  // to it.
  std::ifstream in = OpenInputFile(path);
  return ReadQplib(in, formulation);
}

}  // namespace libzor
