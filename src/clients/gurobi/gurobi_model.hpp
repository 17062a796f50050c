// A thin object layer over the Gurobi C API: the environment holder, the model,
// the error check that follows every call, and the operations that put the
// module's variables, constraints and objective into a model.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "clients/gurobi/gurobi_library.hpp"
#include "constraint/constraint.hpp"
#include "core/poly.hpp"
#include "core/variable_allocator.hpp"

namespace libzor::gurobi {

/// A refused library call: "failed to call Gurobi C API {call}:{code}: {message}".
class GurobiError : public std::runtime_error {
 public:
  GurobiError(int code, const std::string& message) : std::runtime_error(message), error_code(code) {}
  int error_code;
};

/// The optimisation states; 0 for a state the client does not know.
enum class OptimizationStatusCode : int32_t {
  Unknown = 0, Loaded, Optimal, Infeasible, InfOrUnbd, Unbounded, Cutoff, IterationLimit, NodeLimit, TimeLimit,
  SolutionLimit, Interrupted, Numeric, Suboptimal, Inprogress, UserObjLimit, WorkLimit, MemLimit
};
/// The member names by value.
std::string_view OptimizationStatusName(OptimizationStatusCode code);

/// The library's release, from GRBversion.
struct LibraryVersion {
  int major = 0;
  int minor = 0;
  int technical = 0;
  std::string to_string() const;
  /// Quadratic equalities are taken as one '=' constraint from 9.5.0 on.
  bool TakesQuadraticEquality() const { return major > 9 || (major == 9 && minor >= 5); }
};
/// GRBversion of the loaded library.
LibraryVersion ReadLibraryVersion(const LibGurobi& lib);

class Model;

/// One environment, created on construction (environments are created one at a time in the process).
class Gurobi {
 public:
  explicit Gurobi(std::shared_ptr<const LibGurobi> lib);
  virtual ~Gurobi() = default;
  Gurobi(const Gurobi&) = delete;
  Gurobi& operator=(const Gurobi&) = delete;

  /// A new empty model in this environment; its parameters go to its own environment.
  std::unique_ptr<Model> NewModel() const;

  /// 0 passes; otherwise the error text with the environment's message, thrown as GurobiError
  /// when `raise`, else logged at error level and the code returned.
  int CheckError(int code, std::string_view call, bool raise = true) const;

  void SetIntParam(const std::string& name, int value) const;
  void SetDblParam(const std::string& name, double value) const;
  void SetStrParam(const std::string& name, const std::string& value) const;

  const LibGurobi& lib() const { return *lib_; }
  GRBenv* env() const { return env_; }
  const std::shared_ptr<const LibGurobi>& shared_lib() const { return lib_; }

 protected:
  Gurobi(const Gurobi& source, GRBenv* env);

  std::shared_ptr<GRBenv> env_owner_;
  GRBenv* env_ = nullptr;
  std::shared_ptr<const LibGurobi> lib_;
};

/// One model; neither copied nor moved (its release refers back to it).
class Model : public Gurobi {
 public:
  ~Model() override;

  GRBmodel* handle() const { return model_.get(); }

  /// The library's GRBwrite, whole or not at all (WriteWholeFile).
  void Write(const std::filesystem::path& filename) const;
  /// Variables 0 .. count-1 of the table: bounds (infinite when none) and 'B' (Binary, Ising), 'I', 'C'.
  void AddVariables(const VariableAllocator& allocator, uint32_t count) const;
  /// One or two linear or quadratic constraints; the left side's constant moves to the right.
  void AddConstraint(const Constraint& constraint, const LibraryVersion& version) const;
  /// Constant as "ObjCon", linear terms as "Obj", quadratic terms in one GRBaddqpterms call.
  void SetObjective(const Poly& objective) const;

  std::vector<double> GetX() const;
  std::vector<double> GetXn() const;
  std::vector<std::string> GetVarNames() const;
  std::vector<char> GetVarTypes() const;
  /// "TuneResultCount", and tuning result 0 loaded when there is one.
  void LoadBestTuneResult() const;

 private:
  friend class Gurobi;
  Model(GRBmodel* model, const Gurobi& env);

  void AddVars(const std::vector<double>& lb, const std::vector<double>& ub, const std::vector<char>& types) const;
  void AddQPTerms(std::vector<int> rows, std::vector<int> cols, std::vector<double> values) const;
  int NumVars() const;

  std::shared_ptr<GRBmodel> model_;
};

}  // namespace libzor::gurobi
