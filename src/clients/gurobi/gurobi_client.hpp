// The Gurobi client: its settings, the building of a Gurobi model from the
// module's objective and constraints, one optimisation or tuning run on a
// worker thread, and the record its result is read into.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "array/matrix.hpp"
#include "clients/gurobi/gurobi_library.hpp"
#include "clients/gurobi/gurobi_model.hpp"
#include "clients/gurobi/gurobi_parameters.hpp"
#include "constraint/constraint_list.hpp"
#include "constraint/conversion_types.hpp"
#include "core/poly.hpp"
#include "transport/client_base.hpp"
#include "transport/json.hpp"
#include "transport/json_text.hpp"
#include "transport/property.hpp"

namespace libzor {

/// The record of one optimisation (GurobiClient.Result).
struct GurobiClientResult {
  gurobi::OptimizationStatusCode status = gurobi::OptimizationStatusCode::Unknown;
  double runtime = 0.0;  ///< seconds
  std::optional<std::vector<double>> x;
  std::optional<double> obj_val;
  std::optional<double> obj_bound;
  std::optional<double> obj_bound_c;
  std::optional<double> mip_gap;
  std::optional<double> int_vio;
  std::optional<double> bound_vio;
  std::optional<double> constr_vio;
  std::optional<double> iter_count;
  std::optional<int32_t> bar_iter_count;
  std::optional<double> node_count;
  std::optional<double> farkas_proof;
  std::optional<int32_t> sol_count;
  std::optional<double> pool_obj_bound;
  std::optional<std::vector<double>> pool_obj_val;
  std::optional<std::vector<std::vector<double>>> xn;
  std::optional<std::vector<std::string>> var_names;
  std::vector<std::pair<double, double>> time_stamps;  ///< (objective, milliseconds since the start)
  double optimize_time = 0.0;                          ///< milliseconds around the optimisation
  std::vector<char> var_type_chars;                    ///< 'B', 'I' or 'C' per Gurobi variable
};

/// The client of the Gurobi library.
class GurobiClient : public KestrumClientBase {
 public:
  GurobiClient();
  /// Refuses the empty path ("library_path must not be empty").
  explicit GurobiClient(const std::filesystem::path& library_path);
  /// Settings and parameters copied; the copy loads the library again on first use.
  GurobiClient(const GurobiClient& other);
  GurobiClient(GurobiClient&& other);
  GurobiClient& operator=(const GurobiClient&) = delete;

  GurobiClientParameters parameters;
  Property<std::optional<std::filesystem::path>> library_path;  ///< writing it drops the loaded library
  /// .mps .rew .lp .rlp .dua .dlp (compressed too)
  Property<std::optional<std::filesystem::path>> write_request_data;
  Property<std::optional<std::filesystem::path>> write_response_data;  ///< .sol .json (compressed too)

  /// Binary, Integer and Real up to quadratic, no Ising, no native constraint.
  static AcceptableDegrees acceptable_degrees();
  /// The loaded library's version, "major.minor.technical".
  std::string version() const;

  /// Loads the library on first use (from library_path when set, else by the search).
  void EnsureLibrary() const;
  /// The model of an objective and constraints. With `converted` false the degrees are checked
  /// and only the variables up to the largest id used are added. `objective_only` selects the
  /// message of an Ising matrix (the client's own solve without constraints).
  std::unique_ptr<gurobi::Model> BuildModel(const Poly& objective, const ConstraintList& constraints,
                                            bool converted) const;
  std::unique_ptr<gurobi::Model> BuildModel(const Matrix& objective, const ConstraintList& constraints,
                                            bool converted, bool objective_only = false) const;
  /// Builds the model and writes it to write_request_data when that is set and not empty.
  template <typename Objective>
  void WriteRequest(const Objective& objective, const ConstraintList& constraints, bool converted,
                    bool objective_only = false) const;
  /// One optimisation: build, request file, callback, GRBoptimize on a worker, solution file, result.
  template <typename Objective>
  GurobiClientResult Optimize(const Objective& objective, const ConstraintList& constraints, bool converted,
                              bool objective_only = false) const;
  /// Gurobi's tuning on the built model, then tuning result 0 loaded into it; writes no file.
  template <typename Objective>
  void Tune(const Objective& objective, const ConstraintList& constraints, bool objective_only = false) const;

 private:
  std::unique_ptr<gurobi::Model> Build(const Poly& objective, const ConstraintList& constraints, bool converted,
                                       bool /*objective_only*/) const {
    return BuildModel(objective, constraints, converted);
  }
  std::unique_ptr<gurobi::Model> Build(const Matrix& objective, const ConstraintList& constraints, bool converted,
                                       bool objective_only) const {
    return BuildModel(objective, constraints, converted, objective_only);
  }
  /// The model's objective after the constraints are added natively or as penalties.
  std::unique_ptr<gurobi::Model> FinishModel(std::unique_ptr<gurobi::Model> model, Poly objective,
                                             const ConstraintList& constraints, bool converted) const;
  void WriteRequestFile(const gurobi::Model& model) const;
  GurobiClientResult Run(std::unique_ptr<gurobi::Model> model) const;
  void RunTune(std::unique_ptr<gurobi::Model> model) const;
  std::shared_ptr<gurobi::LibGurobi> Library() const;

  void InitProperties();

  mutable std::shared_ptr<gurobi::LibGurobi> loaded_library_;
  mutable std::mutex library_mutex_;
  std::optional<std::filesystem::path> write_request_data_;
  std::optional<std::filesystem::path> write_response_data_;
  std::optional<std::filesystem::path> library_path_;
};

template <typename Objective>
void GurobiClient::WriteRequest(const Objective& objective, const ConstraintList& constraints, bool converted,
                                bool objective_only) const {
  EnsureLibrary();
  const std::unique_ptr<gurobi::Model> model = Build(objective, constraints, converted, objective_only);
  WriteRequestFile(*model);
}

template <typename Objective>
GurobiClientResult GurobiClient::Optimize(const Objective& objective, const ConstraintList& constraints,
                                          bool converted, bool objective_only) const {
  EnsureLibrary();
  std::unique_ptr<gurobi::Model> model = Build(objective, constraints, converted, objective_only);
  WriteRequestFile(*model);
  return Run(std::move(model));
}

template <typename Objective>
void GurobiClient::Tune(const Objective& objective, const ConstraintList& constraints, bool objective_only) const {
  EnsureLibrary();
  RunTune(Build(objective, constraints, false, objective_only));
}

/// Values of the intermediate variables from one solution: 'B' and 'I' values snapped within
/// 1e-4 (an error-level message otherwise), NaN past the solution's end.
std::vector<double> DecodeGurobiSolution(const GurobiClientResult& result, const std::vector<double>& solution,
                                         uint32_t count);

yyjson::mutable_object_base ToJsonDocument(const GurobiClient& client);
yyjson::mutable_object_base ToJsonDocument(const GurobiClientResult& result);

template <>
struct EnumTraits<gurobi::OptimizationStatusCode> {
  static constexpr std::string_view name = "OptimizationStatusCode";
  static std::string_view MemberName(gurobi::OptimizationStatusCode v) { return gurobi::OptimizationStatusName(v); }
};

}  // namespace libzor

template <>
struct fmt::formatter<libzor::GurobiClient> : libzor::JsonRecordFormatter {};
template <>
struct fmt::formatter<libzor::GurobiClientResult> : libzor::JsonRecordFormatter {};

template <>
struct fmt::formatter<libzor::gurobi::OptimizationStatusCode> : libzor::ConversionEnumFormatter<libzor::gurobi::OptimizationStatusCode> {};
