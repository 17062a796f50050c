// A stand-in for the Gurobi shared library: the C functions the client calls,
// with the real library's names and argument lists, solving tiny models by
// enumeration. Every call is appended as one JSON line to the file named by
// FAKE_GUROBI_LOG (when set). Other variables steer it, read at each call:
//   FAKE_GUROBI_VERSION   "major.minor.technical" (default 10.0.3)
//   FAKE_GUROBI_LICENSE   GRBloadenv refuses with 10009 and this message
//   FAKE_GUROBI_FAIL      "Function:key:code[@n]": that call (with that parameter or
//                         attribute name, or any with "*") returns the code; with
//                         "@n" only the n-th such call of the process does
//   FAKE_GUROBI_MISSING   attribute names (comma separated, "PoolObjVal@1" for one
//                         pool solution) that answer 10005
//   FAKE_GUROBI_STATUS    the Status attribute, whatever the run found
//   FAKE_GUROBI_SLOW      GRBoptimize and GRBtunemodel run until GRBterminate
//   FAKE_GUROBI_PROGRESS  "where:value,..." reported to the callback before the search
//   FAKE_GUROBI_TUNE_COUNT the TuneResultCount after tuning (default 1)
//   FAKE_GUROBI_REAL_STEP grid step of continuous variables (default 0.5)
//   FAKE_GUROBI_ONE       the value a binary variable takes in place of 1 (default 1), as a
//                         library with a loose integrality tolerance may answer
//   FAKE_GUROBI_SOLCOUNT  "count[@n]": the SolCount attribute (of the n-th query of the
//                         process only, with "@n"), whatever the pool holds
//   FAKE_GUROBI_RUNTIME   "seconds[@n]": the Runtime attribute (of the n-th query only, with
//                         "@n"; "nan", "inf" and exponents as strtod reads them)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

// Calls build up a GRBmodel in memory, GRBoptimize walks a grid of candidate points over it, and
// the attribute getters answer from the sorted pool, status and runtime that the walk leaves
// behind. Variables must be added before rows or terms that refer to their indices, and solution
// attributes need a GRBoptimize first. A model carries its own environment, which holds the
// parameters its run reads and the message of its last error. Failing calls put their text there
// through Error, mostly after asking Failure and Missing whether the test has scripted a refusal.
// Nothing but the log, the query counters and the environment variables is shared between models.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr double kInf = 1e100;

// An unset variable and an empty one both give "", so setting a variable to nothing switches its
// effect off.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// JSON has no infinity or NaN, so these become plus or minus 1e300 and null. Seventeen significant
// digits let a reader get the same double back, at the price of 0.1 printing as
// 0.10000000000000001.
std::string Number(double x) {
  if (std::isinf(x)) return x > 0 ? "1e300" : "-1e300";
  if (std::isnan(x)) return "null";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.17g", x);
  return buffer;
}

// Characters become one-letter strings and numbers go through Number, which keeps an int exact
// because a double holds any 32-bit value. A count of zero gives "[]" without touching the
// pointer, so it may then be null.
template <typename T>
std::string Array(const T* values, int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i) out += ",";
    if constexpr (std::is_same_v<T, char>) {
      out += Quote(std::string(1, values[i]));
    } else {
      out += Number(static_cast<double>(values[i]));
    }
  }
  return out + "]";
}

std::mutex log_mutex;

/// Appends {"call": name, fields...} to the log.
void Log(const std::string& call, const std::string& fields = "") {
  // The path is looked up at each call, so a test can redirect or stop the log while the process
  // runs.
  const std::string path = Env("FAKE_GUROBI_LOG");
  if (path.empty()) return;
  // GRBterminate may log from one thread while GRBoptimize runs in another; the lock keeps their
  // lines whole. The stream closes before the lock is released, so a finished call's line has
  // already left the buffer.
  std::lock_guard<std::mutex> lock(log_mutex);
  std::ofstream out(path, std::ios::app);
  // The fields must arrive as finished JSON members without a leading comma.
  out << "{\"call\":" << Quote(call) << (fields.empty() ? "" : ",") << fields << "}\n";
}

/// The code FAKE_GUROBI_FAIL asks for this call and key, else 0.
int Failure(const std::string& call, const std::string& key) {
  const std::string spec = Env("FAKE_GUROBI_FAIL");
  if (spec.empty()) return 0;
  const auto first = spec.find(':');
  // If the first colon is absent, first + 1 wraps round to 0 and this search fails as well, so the
  // test below covers both cases.
  const auto second = spec.find(':', first + 1);
  if (first == std::string::npos || second == std::string::npos) return 0;
  if (spec.substr(0, first) != call) return 0;
  const std::string wanted = spec.substr(first + 1, second - first - 1);
  if (wanted != "*" && wanted != key) return 0;
  // atoi stops at the '@', so "10001@2" reads as 10001.
  const int code = std::atoi(spec.c_str() + second + 1);
  const auto at = spec.find('@', second);
  if (at == std::string::npos) return code;
  // Only calls that matched the function and key get this far and are counted. With
  // "GRBaddvars:*:10001@2" the first GRBaddvars returns 0 here, the second 10001 and later ones 0
  // again.
  static std::mutex mutex;
  static std::string counting;  // the count starts again whenever the setting changes
  static int seen = 0;
  std::lock_guard<std::mutex> lock(mutex);
  if (counting != spec) counting = spec, seen = 0;
  return ++seen == std::atoi(spec.c_str() + at + 1) ? code : 0;
}

/// Whether the "value[@n]" setting `name` holds at this query of its attribute: always
/// without "@n", else at the n-th query of the process only (counted again whenever the
/// setting changes). Its text before any "@" goes to `value`.
bool Scripted(const char* name, std::string& value) {
  const std::string spec = Env(name);
  if (spec.empty()) return false;
  const auto at = spec.find('@');
  // The value is handed out even when the count below says no, so a caller must look at the result
  // before using it. Without an '@' the position is npos and substr takes the whole text.
  value = spec.substr(0, at);
  if (at == std::string::npos) return true;
  static std::mutex mutex;
  static std::map<std::string, std::pair<std::string, int>> counts;  // per setting: its text, queries seen
  std::lock_guard<std::mutex> lock(mutex);
  // A first query creates an entry with empty text, which differs from the spec and so starts the
  // count at zero. Unsetting the variable does not reset it, as that case returns earlier: setting
  // the same text again goes on counting.
  auto& [counting, seen] = counts[name];
  if (counting != spec) counting = spec, seen = 0;
  return ++seen == std::atoi(spec.c_str() + at + 1);
}

/// The SolCount FAKE_GUROBI_SOLCOUNT asks for at this query, else the pool's size.
int SolCount(int pool_size) {
  std::string count;
  return Scripted("FAKE_GUROBI_SOLCOUNT", count) ? std::atoi(count.c_str()) : pool_size;
}

// Items are compared exactly, with no trimming, so a space after a comma becomes part of the name.
bool Missing(const std::string& attribute) {
  std::stringstream list(Env("FAKE_GUROBI_MISSING"));
  std::string item;
  while (std::getline(list, item, ',')) {
    if (item == attribute) return true;
  }
  return false;
}

}  // namespace

// The error text stays until the next Error call replaces it, so it means something only right
// after a nonzero return. Parameters keep the type of the setter that stored them.
struct GRBenv {
  std::string error;
  std::map<std::string, std::variant<int, double, std::string>> params;
};

// One row, with linear terms as the parallel arrays lind and lval and products as the parallel
// arrays qrow, qcol and qval. The quadratic flag records which call added the row, not whether it
// has any products.
struct Constr {
  std::vector<int> lind;
  std::vector<double> lval;
  std::vector<int> qrow, qcol;
  std::vector<double> qval;
  char sense;
  double rhs;
  bool quadratic;
};

// The vectors lb, ub, obj and vtype run in parallel, indexed by variable, and must grow together.
// The objective is always minimised: linear terms, plus the products in qrow, qcol and qval, plus
// objcon.
struct GRBmodel {
  GRBenv env;  // the model's own environment, as GRBgetenv gives it
  std::vector<double> lb, ub, obj;
  std::vector<char> vtype;
  double objcon = 0.0;
  std::vector<int> qrow, qcol;
  std::vector<double> qval;
  std::vector<Constr> constrs;
  int (*callback)(GRBmodel*, void*, int, void*) = nullptr;
  void* usrdata = nullptr;
  // Atomic because GRBterminate can be called from another thread while WaitForTerminate polls it.
  // Nothing clears it, so it stays set for the model's life.
  std::atomic<bool> terminate{false};
  // After an optimisation:
  bool solved = false;
  int status = 1;
  double runtime = 0.0;
  std::vector<std::pair<double, std::vector<double>>> pool;  // best first
  int tune_results = 0;
  // Owns the characters that GRBgetstrattrarray hands out as bare pointers.
  std::vector<std::string> names;
};

namespace {

// Returns the code it was given, so a caller can record the message and return in one statement. A
// null environment just loses the message.
int Error(GRBenv* env, int code, const std::string& message) {
  if (env) env->error = message;
  return code;
}

// A product counts once, exactly as it was entered: row 0, column 1 and value 3 at x = (1, 2) add
// 6. Repeated entries for a pair add up.
double Evaluate(const GRBmodel& m, const std::vector<double>& x) {
  double v = m.objcon;
  for (std::size_t i = 0; i < x.size(); ++i) v += m.obj[i] * x[i];
  for (std::size_t k = 0; k < m.qrow.size(); ++k) v += m.qval[k] * x[m.qrow[k]] * x[m.qcol[k]];
  return v;
}

bool Feasible(const GRBmodel& m, const std::vector<double>& x) {
  for (const Constr& c : m.constrs) {
    double lhs = 0.0;
    for (std::size_t k = 0; k < c.lind.size(); ++k) lhs += c.lval[k] * x[c.lind[k]];
    for (std::size_t k = 0; k < c.qrow.size(); ++k) lhs += c.qval[k] * x[c.qrow[k]] * x[c.qcol[k]];
    // An absolute tolerance that absorbs rounding in the sums and little more. If binaries take
    // 0.99999 in place of 1, a row x = 1 misses by 1e-5 and the point is rejected.
    const double tol = 1e-9;
    if (c.sense == '<' && lhs > c.rhs + tol) return false;
    if (c.sense == '>' && lhs < c.rhs - tol) return false;
    if (c.sense == '=' && std::abs(lhs - c.rhs) > tol) return false;
  }
  return true;
}

// What the callback receives as its opaque cbdata; GRBcbget casts it back.
struct CallbackValue {
  int where;
  double value;
};

// Passes on the callback's own return code, where nonzero asks for the run to stop; with no
// callback set the answer is 0. The data lives on this stack frame, so its pointer is good only
// until the callback returns.
int Report(GRBmodel* m, int where, double value) {
  if (!m->callback) return 0;
  CallbackValue data{where, value};
  return m->callback(m, &data, where, m->usrdata);
}

std::vector<double> Domain(const GRBmodel& m, std::size_t i) {
  std::vector<double> values;
  // Cutting the range to -10..10 keeps the grid finite for unbounded variables: an integer with
  // bounds 0 and 1e100 gets the 11 values 0 to 10. A lower bound above 10 leaves no values at all,
  // which GRBoptimize treats as infeasible.
  const double lo = std::max(m.lb[i], -10.0), hi = std::min(m.ub[i], 10.0);
  if (m.vtype[i] == 'B') {
    const std::string one = Env("FAKE_GUROBI_ONE");
    // Candidates are checked against the model's own bounds, so a binary fixed at 0 keeps only 0.
    // A replacement of 1.00001 is dropped too when the upper bound is 1.
    for (double v : {0.0, one.empty() ? 1.0 : std::atof(one.c_str())}) {
      if (v >= m.lb[i] && v <= m.ub[i]) values.push_back(v);
    }
  } else if (m.vtype[i] == 'I') {
    // Rounding the lower end up keeps to whole numbers inside the bounds: from 0.5 the first value
    // is 1.
    for (double v = std::ceil(lo); v <= hi; v += 1.0) values.push_back(v);
  } else {
    const std::string text = Env("FAKE_GUROBI_REAL_STEP");
    // The step has to be positive, since the loop below ends only by climbing past the upper
    // bound.
    const double step = text.empty() ? 0.5 : std::atof(text.c_str());
    // The slack keeps the upper end on the grid when the additions round upwards: 0.1 added three
    // times gives slightly more than 0.3 and would otherwise be lost for an upper bound of 0.3.
    for (double v = lo; v <= hi + 1e-12; v += step) values.push_back(v);
  }
  return values;
}

// Returns at once if the flag is already set; otherwise it blocks its caller, so GRBterminate has
// to come from another thread.
void WaitForTerminate(GRBmodel* m) {
  while (!m->terminate.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The fallback also applies when the parameter was stored by the double or string setter. Names
// must match in case.
int IntParam(const GRBenv& env, const std::string& name, int fallback) {
  const auto it = env.params.find(name);
  return it != env.params.end() && std::holds_alternative<int>(it->second) ? std::get<int>(it->second) : fallback;
}

// Puts the sign apart from the magnitude, as the LP format writes sums: -2 on C0 in first place
// gives "- 2 C0", and 3 on C1 after it gives " + 3 C1".
std::string Term(double c, const std::string& name, bool first) {
  std::string out;
  if (c < 0) {
    out = first ? "- " : " - ";
  } else if (!first) {
    out = " + ";
  }
  return out + Number(std::abs(c)) + " " + name;
}

std::string Quadratic(const std::vector<int>& rows, const std::vector<int>& cols, const std::vector<double>& values,
                      const std::vector<std::string>& names, double scale) {
  std::string out = "[ ";
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const std::string product =
        rows[k] == cols[k] ? names[rows[k]] + " ^2" : names[rows[k]] + " * " + names[cols[k]];
    out += Term(values[k] * scale, product, k == 0);
  }
  return out + " ]";
}

// A write the file system refused (a full disk) is an error, as the library reports it.
int Written(std::ofstream& out) {
  // Closing flushes the buffer, and only then does a failed write show in the stream's state;
  // testing before it could miss the failure.
  out.close();
  return out ? 0 : 10013;
}

int WriteLp(const GRBmodel& m, const std::string& path) {
  std::ofstream out(path);
  if (!out) return 10013;
  const std::size_t n = m.lb.size();
  std::vector<std::string> names;
  // The same C0, C1, ... names that GRBgetstrattrarray and the solution files use, so the outputs
  // can be matched by name.
  for (std::size_t i = 0; i < n; ++i) names.push_back("C" + std::to_string(i));
  out << "\\ written by the fake Gurobi library\nMinimize\n  ";
  bool first = true;
  for (std::size_t i = 0; i < n; ++i) {
    out << Term(m.obj[i], names[i], first);
    first = false;
  }
  // The constant is written as a coefficient on an extra variable called Constant, which the
  // Bounds section fixes at 1 under the same condition. The two tests must stay alike, or the name
  // would be left free or unused.
  if (m.objcon != 0.0) {
    out << Term(m.objcon, "Constant", first);
    first = false;
  }
  // The LP format halves the bracketed part of an objective, so coefficients are doubled first: 3
  // on C0 times C1 is written as "[ 6 C0 * C1 ] / 2". Constraint brackets have no such division
  // and use a scale of 1.
  if (!m.qrow.empty()) out << (first ? "" : " + ") << Quadratic(m.qrow, m.qcol, m.qval, names, 2.0) << " / 2";
  out << "\nSubject To\n";
  int r = 0;
  for (const Constr& c : m.constrs) {
    out << " R" << r++ << ":";
    bool f = true;
    for (std::size_t k = 0; k < c.lind.size(); ++k) {
      out << " " << Term(c.lval[k], names[c.lind[k]], f);
      f = false;
    }
    if (c.quadratic) out << (f ? " " : " + ") << Quadratic(c.qrow, c.qcol, c.qval, names, 1.0), f = false;
    // A row without terms still needs a left-hand side, so it gets a zero coefficient on C0.
    if (f) out << " 0 C0";
    out << " " << (c.sense == '<' ? "<=" : c.sense == '>' ? ">=" : "=") << " " << Number(c.rhs) << "\n";
  }
  out << "Bounds\n";
  for (std::size_t i = 0; i < n; ++i) {
    // Listing a variable under Binaries already implies bounds of 0 and 1 in the LP format.
    if (m.vtype[i] == 'B') continue;
    const std::string lo = m.lb[i] <= -kInf ? "-infinity" : Number(m.lb[i]);
    const std::string hi = m.ub[i] >= kInf ? "+infinity" : Number(m.ub[i]);
    out << " " << lo << " <= " << names[i] << " <= " << hi << "\n";
  }
  if (m.objcon != 0.0) out << " Constant = 1\n";
  out << "Binaries\n";
  for (std::size_t i = 0; i < n; ++i) {
    if (m.vtype[i] == 'B') out << " " << names[i] << "\n";
  }
  out << "Generals\n";
  for (std::size_t i = 0; i < n; ++i) {
    if (m.vtype[i] == 'I') out << " " << names[i] << "\n";
  }
  out << "End\n";
  return Written(out);
}

int WriteSolution(const GRBmodel& m, const std::string& path, bool json) {
  // Checked before the file is opened, so asking without a solution neither creates nor empties a
  // file.
  if (!m.solved || m.pool.empty()) return 10005;
  std::ofstream out(path);
  if (!out) return 10013;
  // The pool is sorted best first, so its front is the solution to write.
  const auto& [value, x] = m.pool.front();
  if (json) {
    out << "{\"SolutionInfo\":{\"Status\":" << m.status << ",\"ObjVal\":" << Number(value)
        << ",\"SolCount\":" << m.pool.size() << "},\"Vars\":[";
    for (std::size_t i = 0; i < x.size(); ++i) {
      out << (i ? "," : "") << "{\"VarName\":\"C" << i << "\",\"X\":" << Number(x[i]) << "}";
    }
    out << "]}\n";
  } else {
    out << "# Objective value = " << Number(value) << "\n";
    for (std::size_t i = 0; i < x.size(); ++i) out << "C" << i << " " << Number(x[i]) << "\n";
  }
  return Written(out);
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  // The size test comes first because the unsigned subtraction would wrap for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

FAKE_EXPORT int GRBloadenv(GRBenv** envP, const char* logfilename) {
  Log("GRBloadenv", std::string("\"logfile_null\":") + (logfilename == nullptr ? "true" : "false"));
  *envP = new GRBenv;
  const std::string refusal = Env("FAKE_GUROBI_LICENSE");
  // The environment exists even when the licence is refused, so the caller can read the message
  // from it and still has to release it with GRBfreeenv.
  if (!refusal.empty()) return Error(*envP, 10009, refusal);
  return 0;
}

// Only for environments from GRBloadenv; the one GRBgetenv returns is a member of its model and
// goes with it.
FAKE_EXPORT void GRBfreeenv(GRBenv* env) {
  Log("GRBfreeenv");
  delete env;
}

// The pointer looks into the environment's string, so it holds only until the next error is
// recorded or the environment is freed.
FAKE_EXPORT const char* GRBgeterrormsg(GRBenv* env) { return env ? env->error.c_str() : "no environment"; }

FAKE_EXPORT void GRBversion(int* major, int* minor, int* technical) {
  const std::string text = Env("FAKE_GUROBI_VERSION");
  *major = 10, *minor = 0, *technical = 3;
  // Parts the text leaves out keep their defaults: "11" gives 11.0.3.
  if (!text.empty()) std::sscanf(text.c_str(), "%d.%d.%d", major, minor, technical);
  Log("GRBversion");
}

// The count is logged but adds no variables; those come through GRBaddvars. The new model starts
// with an empty environment of its own and takes nothing over from env, so parameters for a run
// must be set on the result of GRBgetenv.
FAKE_EXPORT int GRBnewmodel(GRBenv* env, GRBmodel** modelP, const char* name, int numvars, double*, double*, double*,
                            char*, char**) {
  Log("GRBnewmodel", "\"name\":" + Quote(name ? name : "") + ",\"numvars\":" + std::to_string(numvars));
  // No model exists yet, so the message goes to the caller's environment.
  if (int code = Failure("GRBnewmodel", "*")) return Error(env, code, "fake: GRBnewmodel refused");
  *modelP = new GRBmodel;
  return 0;
}

FAKE_EXPORT GRBenv* GRBgetenv(GRBmodel* model) { return model ? &model->env : nullptr; }

FAKE_EXPORT int GRBfreemodel(GRBmodel* model) {
  Log("GRBfreemodel");
  delete model;
  return 0;
}

namespace {
// Shared by the three setters. The parameter name is the key for a scripted failure, which leaves
// the old value in place; any other name is accepted and stored, replacing an earlier value even
// of another type.
template <typename T>
int SetParam(const char* call, GRBenv* env, const char* name, T value, const std::string& text) {
  Log(call, "\"name\":" + Quote(name) + ",\"value\":" + text);
  if (int code = Failure(call, name)) return Error(env, code, std::string("fake: unknown parameter ") + name);
  env->params[name] = value;
  return 0;
}
}  // namespace

FAKE_EXPORT int GRBsetintparam(GRBenv* env, const char* name, int value) {
  return SetParam("GRBsetintparam", env, name, value, std::to_string(value));
}
FAKE_EXPORT int GRBsetdblparam(GRBenv* env, const char* name, double value) {
  return SetParam("GRBsetdblparam", env, name, value, Number(value));
}
FAKE_EXPORT int GRBsetstrparam(GRBenv* env, const char* name, const char* value) {
  return SetParam("GRBsetstrparam", env, name, std::string(value), Quote(value));
}

FAKE_EXPORT int GRBaddvars(GRBmodel* m, int numvars, int numnz, int*, int*, double*, double* obj, double* lb,
                           double* ub, char* vtype, char** varnames) {
  Log("GRBaddvars", "\"numvars\":" + std::to_string(numvars) + ",\"numnz\":" + std::to_string(numnz) +
                        ",\"obj_null\":" + (obj ? "false" : "true") + ",\"names_null\":" +
                        (varnames ? "false" : "true") + ",\"lb\":" + Array(lb, numvars) +
                        ",\"ub\":" + Array(ub, numvars) + ",\"vtype\":" + Array(vtype, numvars));
  // Refusing before the loop keeps the parallel vectors at equal length.
  if (int code = Failure("GRBaddvars", "*")) return Error(&m->env, code, "fake: GRBaddvars refused");
  for (int i = 0; i < numvars; ++i) {
    // Infinite bounds are cut to 1e100 in size, the limit at which WriteLp prints infinity.
    m->lb.push_back(std::max(lb[i], -kInf));
    m->ub.push_back(std::min(ub[i], kInf));
    m->vtype.push_back(vtype[i]);
    m->obj.push_back(obj ? obj[i] : 0.0);
  }
  return 0;
}

namespace {
// Evaluate, Feasible and WriteLp index by these numbers without checking, so a bad one has to be
// stopped before it is stored.
int CheckIndices(GRBmodel* m, const int* ind, int count) {
  for (int k = 0; k < count; ++k) {
    if (ind[k] < 0 || static_cast<std::size_t>(ind[k]) >= m->lb.size()) {
      return Error(&m->env, 10006, "Index out of range");
    }
  }
  return 0;
}
}  // namespace

FAKE_EXPORT int GRBaddconstr(GRBmodel* m, int numnz, int* cind, double* cval, char sense, double rhs,
                             const char* name) {
  Log("GRBaddconstr", "\"ind\":" + Array(cind, numnz) + ",\"val\":" + Array(cval, numnz) + ",\"sense\":" +
                          Quote(std::string(1, sense)) + ",\"rhs\":" + Number(rhs) +
                          ",\"name\":" + (name ? Quote(name) : "null"));
  if (int code = Failure("GRBaddconstr", "*")) return Error(&m->env, code, "fake: GRBaddconstr refused");
  if (int code = CheckIndices(m, cind, numnz)) return code;
  // The arrays are copied, so the caller may reuse or free them after the call.
  m->constrs.push_back({{cind, cind + numnz}, {cval, cval + numnz}, {}, {}, {}, sense, rhs, false});
  return 0;
}

FAKE_EXPORT int GRBaddqconstr(GRBmodel* m, int numlnz, int* lind, double* lval, int numqnz, int* qrow, int* qcol,
                              double* qval, char sense, double rhs, const char* name) {
  Log("GRBaddqconstr", "\"lind\":" + Array(lind, numlnz) + ",\"lval\":" + Array(lval, numlnz) +
                           ",\"qrow\":" + Array(qrow, numqnz) + ",\"qcol\":" + Array(qcol, numqnz) +
                           ",\"qval\":" + Array(qval, numqnz) + ",\"sense\":" + Quote(std::string(1, sense)) +
                           ",\"rhs\":" + Number(rhs) + ",\"name\":" + (name ? Quote(name) : "null"));
  if (int code = CheckIndices(m, lind, numlnz) + CheckIndices(m, qrow, numqnz) + CheckIndices(m, qcol, numqnz)) {
    return code;
  }
  m->constrs.push_back({{lind, lind + numlnz}, {lval, lval + numlnz}, {qrow, qrow + numqnz}, {qcol, qcol + numqnz},
                        {qval, qval + numqnz}, sense, rhs, true});
  return 0;
}

FAKE_EXPORT int GRBaddqpterms(GRBmodel* m, int numqnz, int* qrow, int* qcol, double* qval) {
  Log("GRBaddqpterms", "\"qrow\":" + Array(qrow, numqnz) + ",\"qcol\":" + Array(qcol, numqnz) +
                           ",\"qval\":" + Array(qval, numqnz));
  if (int code = CheckIndices(m, qrow, numqnz) + CheckIndices(m, qcol, numqnz)) return code;
  // Terms are added to those already there, so several calls build up one objective; the three
  // arrays must stay equally long.
  m->qrow.insert(m->qrow.end(), qrow, qrow + numqnz);
  m->qcol.insert(m->qcol.end(), qcol, qcol + numqnz);
  m->qval.insert(m->qval.end(), qval, qval + numqnz);
  return 0;
}

FAKE_EXPORT int GRBsetdblattr(GRBmodel* m, const char* name, double value) {
  Log("GRBsetdblattr", "\"name\":" + Quote(name) + ",\"value\":" + Number(value));
  if (std::strcmp(name, "ObjCon") != 0) return Error(&m->env, 10004, "fake: unknown attribute");
  m->objcon = value;
  return 0;
}

FAKE_EXPORT int GRBsetdblattrelement(GRBmodel* m, const char* name, int element, double value) {
  Log("GRBsetdblattrelement",
      "\"name\":" + Quote(name) + ",\"element\":" + std::to_string(element) + ",\"value\":" + Number(value));
  if (std::strcmp(name, "Obj") != 0) return Error(&m->env, 10004, "fake: unknown attribute");
  if (CheckIndices(m, &element, 1)) return 10006;
  // Replaces the linear coefficient, whereas GRBaddqpterms adds to what is there.
  m->obj[element] = value;
  return 0;
}

FAKE_EXPORT int GRBwrite(GRBmodel* m, const char* filename) {
  const std::string path(filename);
  Log("GRBwrite", "\"filename\":" + Quote(path));
  // Error passes the writer's code through, so 0 still means the file was written although the
  // message is stored either way.
  if (EndsWith(path, ".lp") || EndsWith(path, ".rlp")) return Error(&m->env, WriteLp(*m, path), "fake: cannot write");
  if (EndsWith(path, ".sol")) return Error(&m->env, WriteSolution(*m, path, false), "fake: no solution");
  if (EndsWith(path, ".json")) return Error(&m->env, WriteSolution(*m, path, true), "fake: no solution");
  return Error(&m->env, 10013, "fake: cannot write " + path);
}

FAKE_EXPORT int GRBsetcallbackfunc(GRBmodel* m, int (*cb)(GRBmodel*, void*, int, void*), void* usrdata) {
  Log("GRBsetcallbackfunc", std::string("\"cb_null\":") + (cb ? "false" : "true"));
  // A null function removes the callback, and Report then does nothing.
  m->callback = cb;
  m->usrdata = usrdata;
  return 0;
}

FAKE_EXPORT int GRBcbget(void* cbdata, int where, int what, void* resultP) {
  const auto* data = static_cast<const CallbackValue*>(cbdata);
  // One kind of value is answered per callback position: 2001 at position 2, 4003 at position 4,
  // and 7002 at any position outside 2 to 5. Another request, or a position that differs from the
  // one being reported, fails without writing a result.
  const int expected = where == 2 ? 2001 : where == 3 ? 3000 : where == 4 ? 4003 : where == 5 ? 5003 : 7002;
  if (data->where != where || what != expected) return 10011;
  *static_cast<double*>(resultP) = data->value;
  return 0;
}

// Ends only the waiting of a slow run or tuning; the grid search never looks at the flag.
FAKE_EXPORT void GRBterminate(GRBmodel* m) {
  Log("GRBterminate");
  m->terminate.store(true);
}

FAKE_EXPORT int GRBoptimize(GRBmodel* m) {
  Log("GRBoptimize", "\"threads\":" + std::to_string(IntParam(m->env, "Threads", -1)));
  const auto start = std::chrono::steady_clock::now();
  m->pool.clear();
  // Set before a scripted failure can return, so attributes may be queried after a failed run and
  // find an empty pool.
  m->solved = true;
  if (int code = Failure("GRBoptimize", "*")) return Error(&m->env, code, "fake: optimisation failed");
  if (!Env("FAKE_GUROBI_SLOW").empty()) {
    WaitForTerminate(m);
    // Gurobi's code for an interrupted run. The pool stays empty, so the objective and value
    // queries answer 10005.
    m->status = 11;
    Log("GRBoptimize returned");
    return 0;
  }
  // Reported progress first, as the library's phases would report it.
  std::stringstream progress(Env("FAKE_GUROBI_PROGRESS"));
  std::string item;
  while (std::getline(progress, item, ',')) {
    int where = 0;
    double value = 0.0;
    // Items that don't read as a whole number, a colon and a number are skipped.
    if (std::sscanf(item.c_str(), "%d:%lf", &where, &value) == 2) {
      if (int code = Report(m, where, value)) return Error(&m->env, 10011, "fake: callback failed");
    }
  }
  const std::size_t n = m->lb.size();
  std::vector<std::vector<double>> domains;
  for (std::size_t i = 0; i < n; ++i) domains.push_back(Domain(*m, i));
  const int keep = IntParam(m->env, "PoolSolutions", 10);
  std::vector<std::size_t> at(n, 0);
  std::vector<double> x(n);
  // One variable without values means there are no points at all; entering the loop would read
  // past the end of its empty domain.
  bool empty = std::any_of(domains.begin(), domains.end(), [](const auto& d) { return d.empty(); });
  double best = std::numeric_limits<double>::infinity();
  // A model without variables still passes through once, which tests its rows against zero and
  // takes the constant as its objective.
  while (!empty) {
    for (std::size_t i = 0; i < n; ++i) x[i] = domains[i][at[i]];
    if (Feasible(*m, x)) {
      const double value = Evaluate(*m, x);
      // Feasible points are all kept until the sort, so memory grows with the grid: three
      // unbounded continuous variables at the default step already have 41 * 41 * 41 = 68921
      // points.
      m->pool.emplace_back(value, x);
      // Strictly better only, so a tie isn't reported to the callback again.
      if (value < best) {
        best = value;
        if (Report(m, 4, value) != 0) return Error(&m->env, 10011, "fake: callback failed");
      }
    }
    // Counts like an odometer with the first variable fastest. For domains of 2 and 3 values the
    // positions run (0,0), (1,0), (0,1), (1,1), (0,2), (1,2); the next step resets both and leaves
    // i equal to n, which ends the search.
    std::size_t i = 0;
    while (i < n && ++at[i] == domains[i].size()) at[i++] = 0;
    if (i == n) break;
  }
  // A stable sort leaves equal objectives in the order they were found, so the same model gives
  // the same pool order. Cutting down to PoolSolutions has to follow it, or better points could be
  // lost.
  std::stable_sort(m->pool.begin(), m->pool.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (m->pool.size() > static_cast<std::size_t>(keep)) m->pool.resize(static_cast<std::size_t>(keep));
  m->status = m->pool.empty() ? 3 : 2;
  // Includes the time spent in callbacks, as the clock started before the progress reports.
  m->runtime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Log("GRBoptimize returned");
  return 0;
}

#ifndef FAKE_GUROBI_WITHOUT_TUNE
// Defining FAKE_GUROBI_WITHOUT_TUNE builds a library that lacks this symbol. No tuning takes
// place; only the number of results is set.
FAKE_EXPORT int GRBtunemodel(GRBmodel* m) {
  Log("GRBtunemodel");
  if (int code = Failure("GRBtunemodel", "*")) return Error(&m->env, code, "fake: tuning failed");
  if (!Env("FAKE_GUROBI_SLOW").empty()) WaitForTerminate(m);
  const std::string count = Env("FAKE_GUROBI_TUNE_COUNT");
  m->tune_results = count.empty() ? 1 : std::atoi(count.c_str());
  return 0;
}
#endif

FAKE_EXPORT int GRBgettuneresult(GRBmodel* m, int n) {
  Log("GRBgettuneresult", "\"n\":" + std::to_string(n));
  // Results count from 0, so with the default of one result only n = 0 succeeds, and before tuning
  // there is none.
  return n < m->tune_results ? 0 : Error(&m->env, 10008, "fake: no such tuning result");
}

FAKE_EXPORT int GRBgetintattr(GRBmodel* m, const char* name, int* value) {
  const std::string attribute(name);
  // Queries for NumVars stay out of the log.
  if (attribute != "NumVars") Log("GRBgetintattr", "\"name\":" + Quote(attribute));
  if (int code = Failure("GRBgetintattr", attribute)) return Error(&m->env, code, "fake: " + attribute + " refused");
  if (Missing(attribute)) return Error(&m->env, 10005, "Unable to retrieve attribute '" + attribute + "'");
  // This and TuneResultCount answer without an optimisation. Before one, any other name gives
  // 10005; an unknown name gives 10004 only afterwards.
  if (attribute == "NumVars") {
    *value = static_cast<int>(m->lb.size());
  } else if (attribute == "TuneResultCount") {
    *value = m->tune_results;
  } else if (!m->solved) {
    return Error(&m->env, 10005, "Unable to retrieve attribute '" + attribute + "'");
  } else if (attribute == "Status") {
    const std::string forced = Env("FAKE_GUROBI_STATUS");
    *value = forced.empty() ? m->status : std::atoi(forced.c_str());
  } else if (attribute == "SolCount") {
    *value = SolCount(static_cast<int>(m->pool.size()));
  } else if (attribute == "BarIterCount") {
    *value = 0;
  } else {
    return Error(&m->env, 10004, "Unknown attribute '" + attribute + "'");
  }
  return 0;
}

FAKE_EXPORT int GRBgetdblattr(GRBmodel* m, const char* name, double* value) {
  const std::string attribute(name);
  // The pool entry that PoolObjVal reads, chosen by the SolutionNumber parameter in the model's
  // own environment.
  const int number = IntParam(m->env, "SolutionNumber", 0);
  Log("GRBgetdblattr", "\"name\":" + Quote(attribute));
  if (int code = Failure("GRBgetdblattr", attribute)) return Error(&m->env, code, "fake: " + attribute + " refused");
  const std::string unavailable = "Unable to retrieve attribute '" + attribute + "'";
  if (Missing(attribute) || Missing(attribute + "@" + std::to_string(number)) || !m->solved) {
    return Error(&m->env, 10005, unavailable);
  }
  const bool solution = !m->pool.empty();
  if (attribute == "Runtime") {
    std::string runtime;
    *value = Scripted("FAKE_GUROBI_RUNTIME", runtime) ? std::strtod(runtime.c_str(), nullptr) : m->runtime;
  } else if (attribute == "ObjVal" || attribute == "ObjBound" || attribute == "ObjBoundC" ||
             attribute == "PoolObjBound") {
    // The whole grid has been searched, so the best value found also serves as the bound.
    if (!solution) return Error(&m->env, 10005, unavailable);
    *value = m->pool.front().first;
  } else if (attribute == "MIPGap" || attribute == "IntVio" || attribute == "BoundVio" ||
             attribute == "ConstrVio" || attribute == "IterCount") {
    if (!solution) return Error(&m->env, 10005, unavailable);
    *value = 0.0;
  } else if (attribute == "NodeCount") {
    *value = 1.0;
  } else if (attribute == "PoolObjVal") {
    if (number < 0 || static_cast<std::size_t>(number) >= m->pool.size()) return Error(&m->env, 10005, unavailable);
    *value = m->pool[static_cast<std::size_t>(number)].first;
  } else {
    // FarkasProof and the rest: not available for these models.
    return Error(&m->env, 10005, unavailable);
  }
  return 0;
}

FAKE_EXPORT int GRBgetdblattrarray(GRBmodel* m, const char* name, int first, int len, double* values) {
  const std::string attribute(name);
  const int number = IntParam(m->env, "SolutionNumber", 0);
  Log("GRBgetdblattrarray", "\"name\":" + Quote(attribute) + ",\"first\":" + std::to_string(first) +
                                ",\"len\":" + std::to_string(len));
  if (int code = Failure("GRBgetdblattrarray", attribute)) return Error(&m->env, code, "fake: refused");
  const std::string unavailable = "Unable to retrieve attribute '" + attribute + "'";
  // An empty pool covers the case of no optimisation too, since only GRBoptimize fills it.
  if (Missing(attribute) || Missing(attribute + "@" + std::to_string(number)) || m->pool.empty()) {
    return Error(&m->env, 10005, unavailable);
  }
  // "X" reads entry 0, the best solution, while "Xn" follows SolutionNumber.
  std::size_t k = 0;
  if (attribute == "Xn") {
    if (number < 0 || static_cast<std::size_t>(number) >= m->pool.size()) return Error(&m->env, 10005, unavailable);
    k = static_cast<std::size_t>(number);
  } else if (attribute != "X") {
    return Error(&m->env, 10004, "Unknown attribute '" + attribute + "'");
  }
  // The range from first to first + len must lie within the model's variables; it isn't checked
  // here.
  for (int i = 0; i < len; ++i) values[i] = m->pool[k].second[static_cast<std::size_t>(first + i)];
  return 0;
}

FAKE_EXPORT int GRBgetcharattrarray(GRBmodel* m, const char* name, int first, int len, char* values) {
  Log("GRBgetcharattrarray", "\"name\":" + Quote(name));
  if (std::strcmp(name, "VType") != 0) return Error(&m->env, 10004, "fake: unknown attribute");
  for (int i = 0; i < len; ++i) values[i] = m->vtype[static_cast<std::size_t>(first + i)];
  return 0;
}

FAKE_EXPORT int GRBgetstrattrarray(GRBmodel* m, const char* name, int first, int len, char** values) {
  Log("GRBgetstrattrarray", "\"name\":" + Quote(name));
  if (std::strcmp(name, "VarName") != 0) return Error(&m->env, 10004, "fake: unknown attribute");
  // Pointers from an earlier call stop being valid here.
  m->names.clear();
  for (int i = 0; i < len; ++i) m->names.push_back("C" + std::to_string(first + i));
  // Pointers are taken only once all names are stored: a growing vector moves its strings, and
  // short strings keep their characters inside the object, so earlier pointers would dangle.
  for (int i = 0; i < len; ++i) values[i] = m->names[static_cast<std::size_t>(i)].data();
  return 0;
}
