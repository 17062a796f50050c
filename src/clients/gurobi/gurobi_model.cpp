#include "clients/gurobi/gurobi_model.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <mutex>
#include <utility>

#include "module/channels.hpp"
#include "module/file_output.hpp"

namespace libzor::gurobi {
namespace {

constexpr std::array<std::string_view, 18> kStatusNames{
    "Unknown",  "Loaded",        "Optimal",     "Infeasible", "InfOrUnbd",  "Unbounded",
    "Cutoff",   "IterationLimit", "NodeLimit",  "TimeLimit",  "SolutionLimit", "Interrupted",
    "Numeric",  "Suboptimal",    "Inprogress",  "UserObjLimit", "WorkLimit", "MemLimit"};

// Environments are created one at a time in the whole process.
std::mutex& EnvironmentMutex() {
  static std::mutex mutex;
  return mutex;
}

constexpr double kInfinity = std::numeric_limits<double>::infinity();

}  // namespace

std::string_view OptimizationStatusName(OptimizationStatusCode code) {
  const auto index = static_cast<uint32_t>(code);
  return index < kStatusNames.size() ? kStatusNames[index] : kStatusNames[0];
}

std::string LibraryVersion::to_string() const { return fmt::format("{}.{}.{}", major, minor, technical); }

LibraryVersion ReadLibraryVersion(const LibGurobi& lib) {
  LibraryVersion version;
  lib.GRBversion(&version.major, &version.minor, &version.technical);
  return version;
}

Gurobi::Gurobi(std::shared_ptr<const LibGurobi> lib) : lib_(std::move(lib)) {
  if (!lib_) throw std::runtime_error("Gurobi library is not loaded");
  if (!lib_->library().loaded()) throw std::runtime_error("could not find the Gurobi library");
  std::lock_guard<std::mutex> lock(EnvironmentMutex());
  GRBenv* env = nullptr;
  const int code = lib_->GRBloadenv(&env, nullptr);
  if (code != 0 || env == nullptr) {
    // The library hands back an environment even when it refuses to start one, so that its
    // message can be read; it is freed here, after the message is taken.
    std::string message = env != nullptr ? std::string(lib_->GRBgeterrormsg(env))
                                         : fmt::format("GRBloadenv failed with error code {}", code);
    if (env != nullptr) lib_->GRBfreeenv(env);
    throw std::runtime_error(message);
  }
  try {
    env_owner_ = std::shared_ptr<GRBenv>(env, [lib = lib_](GRBenv* e) { lib->GRBfreeenv(e); });
  } catch (...) {
    lib_->GRBfreeenv(env);
    throw;
  }
  env_ = env;
}

Gurobi::Gurobi(const Gurobi& source, GRBenv* env) : env_owner_(source.env_owner_), env_(env), lib_(source.lib_) {}

std::unique_ptr<Model> Gurobi::NewModel() const {
  GRBmodel* handle = nullptr;
  CheckError(lib_->GRBnewmodel(env_, &handle, "", 0, nullptr, nullptr, nullptr, nullptr, nullptr),
             R"(GRBnewmodel(env_, &model, "", 0, nullptr, nullptr, nullptr, nullptr, nullptr))");
  std::unique_ptr<Model> model(new Model(handle, *this));
  GRBenv* env = lib_->GRBgetenv(handle);
  if (env == nullptr) {
    throw std::runtime_error(
        fmt::format("failed to call Gurobi C API {}: null pointer is returned", "GRBgetenv(model)"));
  }
  model->env_ = env;
  return model;
}

int Gurobi::CheckError(int code, std::string_view call, bool raise) const {
  if (code == 0) return 0;
  const char* message = env_ != nullptr ? lib_->GRBgeterrormsg(env_) : nullptr;
  std::string text = fmt::format("failed to call Gurobi C API {}:{}: {}", call, code, message ? message : "");
  if (raise) throw GurobiError(code, text);
  LoggingOutput::Log(LogLevel::Error, std::move(text));
  return code;
}

void Gurobi::SetIntParam(const std::string& name, int value) const {
  CheckError(lib_->GRBsetintparam(env_, name.c_str(), value), "GRBsetintparam(env_, name.c_str(), value)");
}
void Gurobi::SetDblParam(const std::string& name, double value) const {
  CheckError(lib_->GRBsetdblparam(env_, name.c_str(), value), "GRBsetdblparam(env_, name.c_str(), value)");
}
void Gurobi::SetStrParam(const std::string& name, const std::string& value) const {
  CheckError(lib_->GRBsetstrparam(env_, name.c_str(), value.c_str()),
             "GRBsetstrparam(env_, name.c_str(), value.c_str())");
}

Model::Model(GRBmodel* model, const Gurobi& env) : Gurobi(env, nullptr) {
  try {
    model_ = std::shared_ptr<GRBmodel>(
        model, [this](GRBmodel* m) { CheckError(lib_->GRBfreemodel(m), "GRBfreemodel(model)", false); });
  } catch (...) {
    CheckError(lib_->GRBfreemodel(model), "GRBfreemodel(model)", false);
    throw;
  }
}

Model::~Model() {
  try {
    model_.reset();
  } catch (...) {
    // A release never raises (the error is logged, or the function could not be resolved).
  }
}

void Model::Write(const std::filesystem::path& filename) const {
  // The library writes a file of the same name's extension beside it, which then replaces the
  // user's file: a write that fails midway leaves no part of a file behind.
  WriteWholeFile(filename, [this](int, const std::filesystem::path& file) {
    CheckError(lib_->GRBwrite(model_.get(), file.c_str()), "GRBwrite(model_.get(), file.c_str())");
  });
}

void Model::AddVariables(const VariableAllocator& allocator, uint32_t count) const {
  if (count == 0) return;
  std::vector<double> lb, ub;
  std::vector<char> types;
  lb.reserve(count);
  ub.reserve(count);
  types.reserve(count);
  for (uint32_t id = 0; id < count; ++id) {
    const VariableRecord& record = allocator.variables.at(id);
    char type;
    switch (record.type) {
      case VariableType::Binary:
      case VariableType::Ising: type = 'B'; break;
      case VariableType::Integer: type = 'I'; break;
      case VariableType::Real: type = 'C'; break;
      default: throw std::invalid_argument("invalid argument");
    }
    lb.push_back(record.lower_bound.value_or(-kInfinity));
    ub.push_back(record.upper_bound.value_or(kInfinity));
    types.push_back(type);
  }
  AddVars(lb, ub, types);
}

void Model::AddVars(const std::vector<double>& lb, const std::vector<double>& ub,
                    const std::vector<char>& types) const {
  std::vector<char> var_type_chars(types);
  CheckError(lib_->GRBaddvars(model_.get(), static_cast<int>(types.size()), 0, nullptr, nullptr, nullptr, nullptr,
                              const_cast<double*>(lb.data()), const_cast<double*>(ub.data()), var_type_chars.data(),
                              nullptr),
             "GRBaddvars(model_.get(), static_cast<int>(vtype.size()), 0, nullptr, nullptr, nullptr, nullptr, "
             "lb.data(), ub.data(), var_type_chars.data(), nullptr)");
}

void Model::AddConstraint(const Constraint& constraint, const LibraryVersion& version) const {
  const Conditional& conditional = constraint.conditional();
  std::vector<int> qrow, qcol, lind;
  std::vector<double> qval, lval;
  double correction = 0.0;
  for (const auto& [key, c] : conditional.left.terms()) {
    const auto& ids = key.ids();
    switch (ids.size()) {
      case 2:
        qrow.push_back(static_cast<int>(ids[0]));
        qcol.push_back(static_cast<int>(ids[1]));
        qval.push_back(c);
        break;
      case 1:
        lind.push_back(static_cast<int>(ids[0]));
        lval.push_back(c);
        break;
      case 0: correction -= c; break;
      default: throw std::invalid_argument("constraint must be quadratic");
    }
  }
  const double r = conditional.right + correction;
  const double l = conditional.lower + correction;
  std::string constrname;  // always the empty name, never null
  const bool quadratic = !qrow.empty();
  auto add = [&](char sense, double rhs) {
    if (!quadratic) {
      CheckError(lib_->GRBaddconstr(model_.get(), static_cast<int>(lind.size()), lind.data(), lval.data(), sense, rhs,
                                    constrname.data()),
                 "GRBaddconstr(model_.get(), static_cast<int>(cind.size()), cind.data(), cval.data(), "
                 "static_cast<char>(sense), rhs, constrname.data())");
    } else {
      CheckError(lib_->GRBaddqconstr(model_.get(), static_cast<int>(lind.size()), lind.data(), lval.data(),
                                     static_cast<int>(qrow.size()), qrow.data(), qcol.data(), qval.data(), sense, rhs,
                                     constrname.data()),
                 "GRBaddqconstr(model_.get(), static_cast<int>(lind.size()), lind.data(), lval.data(), "
                 "static_cast<int>(qrow.size()), qrow.data(), qcol.data(), qval.data(), static_cast<char>(sense), "
                 "rhs, constrname.data())");
    }
  };
  switch (conditional.op) {
    case ConditionalOperator::EQ:
      if (!quadratic || version.TakesQuadraticEquality()) {
        add('=', r);
      } else {
        add('<', r);
        add('>', r);
      }
      break;
    case ConditionalOperator::LE: add('<', r); break;
    case ConditionalOperator::GE: add('>', r); break;
    case ConditionalOperator::LT: add('<', r - 1e-10); break;
    case ConditionalOperator::GT: add('>', r + 1e-10); break;
    case ConditionalOperator::BW:
      add('<', r);
      add('>', l);
      break;
    default: throw std::invalid_argument("invalid argument");
  }
}

void Model::SetObjective(const Poly& objective) const {
  std::vector<int> rows, cols;
  std::vector<double> values;
  for (const auto& [key, c] : objective.terms()) {
    const auto& ids = key.ids();
    switch (ids.size()) {
      case 0:
        CheckError(lib_->GRBsetdblattr(model_.get(), "ObjCon", c), R"(GRBsetdblattr(model_.get(), "ObjCon", value))");
        break;
      case 1:
        CheckError(lib_->GRBsetdblattrelement(model_.get(), "Obj", static_cast<int>(ids[0]), c),
                   R"(GRBsetdblattrelement(model_.get(), "Obj", idx, value))");
        break;
      case 2:
        rows.push_back(static_cast<int>(ids[0]));
        cols.push_back(static_cast<int>(ids[1]));
        values.push_back(c);
        break;
      default: throw std::out_of_range("Poly must be quadratic");
    }
  }
  if (!rows.empty()) AddQPTerms(std::move(rows), std::move(cols), std::move(values));
}

void Model::AddQPTerms(std::vector<int> rows, std::vector<int> cols, std::vector<double> values) const {
  CheckError(lib_->GRBaddqpterms(model_.get(), static_cast<int>(rows.size()), rows.data(), cols.data(), values.data()),
             "GRBaddqpterms(model_.get(), static_cast<int>(qrow.size()), qrow.data(), qcol.data(), qval.data())");
}

int Model::NumVars() const {
  int value = 0;
  CheckError(lib_->GRBgetintattr(model_.get(), "NumVars", &value), R"(GRBgetintattr(model_.get(), "NumVars", &value))");
  return value;
}

std::vector<double> Model::GetX() const {
  const int num_variables = NumVars();
  std::vector<double> result(static_cast<std::size_t>(num_variables), 0.0);
  CheckError(lib_->GRBgetdblattrarray(model_.get(), "X", 0, num_variables, result.data()),
             R"(GRBgetdblattrarray(model_.get(), "X", 0, num_variables, result.data()))");
  return result;
}

std::vector<double> Model::GetXn() const {
  const int num_variables = NumVars();
  std::vector<double> result(static_cast<std::size_t>(num_variables), 0.0);
  CheckError(lib_->GRBgetdblattrarray(model_.get(), "Xn", 0, num_variables, result.data()),
             R"(GRBgetdblattrarray(model_.get(), "Xn", 0, num_variables, result.data()))");
  return result;
}

std::vector<std::string> Model::GetVarNames() const {
  const int num_variables = NumVars();
  std::vector<char*> var_names_ptr_vec(static_cast<std::size_t>(num_variables), nullptr);
  CheckError(lib_->GRBgetstrattrarray(model_.get(), "VarName", 0, num_variables, var_names_ptr_vec.data()),
             R"(GRBgetstrattrarray(model_.get(), "VarName", 0, num_variables, var_names_ptr_vec.data()))");
  std::vector<std::string> names;
  names.reserve(var_names_ptr_vec.size());
  for (const char* name : var_names_ptr_vec) names.emplace_back(name ? name : "");
  return names;
}

std::vector<char> Model::GetVarTypes() const {
  const int num_variables = NumVars();
  std::vector<char> var_type_chars(static_cast<std::size_t>(num_variables), '\0');
  CheckError(lib_->GRBgetcharattrarray(model_.get(), "VType", 0, num_variables, var_type_chars.data()),
             R"(GRBgetcharattrarray(model_.get(), "VType", 0, num_variables, var_type_chars.data()))");
  return var_type_chars;
}

void Model::LoadBestTuneResult() const {
  int value = 0;
  CheckError(lib_->GRBgetintattr(model_.get(), "TuneResultCount", &value),
             R"(GRBgetintattr(model_.get(), "TuneResultCount", &value))");
  if (value <= 0) return;
  const int idx = 0;
  CheckError(lib_->GRBgettuneresult(model_.get(), idx), "GRBgettuneresult(model_.get(), idx)");
}

}  // namespace libzor::gurobi
