/*
 * Turns an objective and its constraints into a Gurobi model, runs or tunes it in a library loaded
 * on demand, and reads the answer back as plain values. BuildModel checks degrees, creates the
 * variables and hands over to FinishModel, which keeps a constraint native when its left side fits
 * and otherwise adds its penalty to the objective. Run registers a callback that records improving
 * values, optimises on an interruptible worker, then collects status, attributes and the solution
 * pool. DecodeGurobiSolution later uses the variable types stored in that result to clean up raw
 * solution values. The loaded library is shared state behind a mutex, and setting library_path
 * drops it so that the next EnsureLibrary loads again.
 */
#include "clients/gurobi/gurobi_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "constraint/penalty_fill.hpp"
#include "model/conversion_state.hpp"
#include "module/channels.hpp"
#include "module/interruptible.hpp"
#include "module/paths.hpp"

namespace libzor {
namespace {

using Clock = std::chrono::steady_clock;

// A steady clock has an arbitrary epoch, so a single reading means nothing; only differences such
// as now minus start are usable, and they are immune to changes of the system time.
int64_t NowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// ------------------------------------------------------------------ file-name checks

/// The extension of the last component: from its last '.', none for a leading dot only.
std::string FileExtension(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Whatever follows a colon in the last component is ignored, so "out.sol:x.json" counts as
  // "out.sol" and yields ".sol".
  if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) name = name.substr(0, colon);
  if (name.size() < 2) return {};
  // A trailing dot gives "." rather than nothing, so "model." is rejected by CheckExtension with a
  // visible extension in the message; the parent directory name ".." has none.
  if (name.back() == '.') return name == ".." ? std::string() : std::string(".");
  const std::size_t dot = name.rfind('.');
  // A dot at position 0 marks a hidden file, not an extension: ".mps" yields an empty string,
  // while "a.mps" yields ".mps".
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(name.substr(dot));
}

/// The extension, looking through one compression suffix.
std::string ExtensionIgnoringCompression(std::string_view path) {
  // Only one suffix is peeled off: "m.mps.gz" gives ".mps", but "m.mps.gz.zip" gives ".gz", which
  // neither list of accepted extensions contains. A bare "m.gz" gives an empty extension and is
  // refused too.
  std::string extension = FileExtension(path);
  for (const std::string_view suffix : {".zip", ".gz", ".bz2", ".7z"}) {
    if (extension == suffix) {
      const std::size_t slash = path.find_last_of("/\\");
      std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
      name.remove_suffix(suffix.size());
      return FileExtension(name);
    }
  }
  return extension;
}

// Unset and empty paths pass, because both mean that no file is written. The comparison is
// case-sensitive, so ".MPS" is refused. The message is a runtime format string and may hold one
// placeholder, which receives the extension found.
template <std::size_t N>
void CheckExtension(const std::optional<std::filesystem::path>& value, const std::array<std::string_view, N>& accepted,
                    std::string_view message) {
  if (!value || value->empty()) return;
  const std::string extension = ExtensionIgnoringCompression(value->native());
  if (std::find(accepted.begin(), accepted.end(), extension) == accepted.end()) {
    throw std::invalid_argument(fmt::format(fmt::runtime(message), extension));
  }
}

constexpr std::array<std::string_view, 6> kModelFileExtensions{".mps", ".rew", ".lp", ".rlp", ".dua", ".dlp"};
constexpr std::array<std::string_view, 2> kSolutionFileExtensions{".sol", ".json"};

// ------------------------------------------------------------------ degrees

constexpr TypeDegrees kAcceptable{2, 0, 2, 2};  // Binary, Ising, Integer, Real

// Compares type by type, not in total: any Ising variable fails at once because its limit is 0,
// while degree 2 in binary, integer or real variables still passes. BuildModel and FinishModel
// both rely on this test to decide what can be passed on directly.
bool Fits(const TypeDegrees& degrees) {
  for (std::size_t t = 0; t < degrees.size(); ++t) {
    if (degrees[t] > kAcceptable[t]) return false;
  }
  return true;
}

// Returns the highest id used plus one, not the number of distinct variables: a polynomial over
// ids 0 and 4 gives 5. This makes the result usable as a bound below which every used id lies. A
// polynomial without variables gives 0.
uint32_t CountUsed(const Poly& poly) {
  uint32_t n = 0;
  for (const auto& [key, c] : poly.terms()) {
    for (const uint32_t id : key.ids()) n = std::max(n, id + 1);
  }
  return n;
}

/// The allocator the objective and every constraint's left side share (null when none has one).
std::shared_ptr<VariableAllocator> SharedAllocator(std::shared_ptr<VariableAllocator> allocator,
                                                   const ConstraintList& constraints) {
  // Allocators are compared by pointer, since ids are only meaningful within the allocator that
  // issued them; two equal-looking but separate allocators are refused. Left sides without an
  // allocator are skipped.
  for (const auto& constraint : constraints) {
    const auto& own = constraint->conditional().left.allocator();
    if (!own) continue;
    if (!allocator) {
      allocator = own;
    } else if (allocator != own) {
      throw std::invalid_argument(
          "arithmetic operation between polynomials with different variable allocator is invalid");
    }
  }
  return allocator;
}

// ------------------------------------------------------------------ the optimisation run

/// What the time-stamp callback touches; owned by the run's task, so an abandoned worker keeps it.
struct CallbackData {
  std::shared_ptr<const gurobi::LibGurobi> lib;
  // Must be set before the optimisation starts, because the callback subtracts it from every
  // reading.
  int64_t start = 0;  ///< steady clock, nanoseconds
  std::vector<std::pair<double, double>> time_stamps;
};

// The library calls this during the optimisation with usrdata pointing at the CallbackData
// registered in Run. A nonzero code from a library call is returned as it is, and 0 lets the run
// go on.
int TimeStampCallback(gurobi::GRBmodel* model, void* cbdata, int where, void* usrdata) {
  auto* data = static_cast<CallbackData*>(usrdata);
  int num_vars = 0;
  if (const int code = data->lib->GRBgetintattr(model, "NumVars", &num_vars); code != 0) return code;
  int what;
  // Each handled place has its own code for the value to query, so the two must stay paired; any
  // other place returns before GRBcbget is reached.
  switch (where) {
    case 2: what = 2001; break;
    case 3: what = 3000; break;
    case 4: what = 4003; break;
    case 5: what = 5003; break;
    case 7: what = 7002; break;
    default: return 0;
  }
  // The time is read before the query, so the cost of GRBcbget is not counted in the stamp.
  const int64_t now = NowNanoseconds();
  double value = 0.0;
  if (const int code = data->lib->GRBcbget(cbdata, where, what, &value); code != 0) return code;
  auto& stamps = data->time_stamps;
  // Only a strictly lower value than the last one kept is recorded: the sequence 12, 12, 9, 10
  // leaves stamps for 12 and 9. Each stamp pairs the value with the milliseconds since start,
  // hence the division of nanoseconds by 1e6.
  if (stamps.empty() || stamps.back().first > value) {
    stamps.emplace_back(value, static_cast<double>(now - data->start) / 1e6);
  }
  return 0;
}

/// Runs one long library call on the worker; Ctrl+C ends it with GRBterminate, so the
/// worker can be joined.
void RunLibraryCall(const gurobi::Model& model, int (gurobi::LibGurobi::*call)(gurobi::GRBmodel*) const,
                    std::string_view text) {
  CancelToken* token = CurrentCancelToken();
  if (token != nullptr) {
    // The hook holds the model by reference, so it must not stay installed after this function
    // returns; ClearHook below takes care of that.
    token->set_stop_hook([&model] {
      try {
        model.lib().GRBterminate(model.handle());
      } catch (...) {
        // A library without GRBterminate cannot be stopped; the worker is then left to finish.
      }
    });
  }
  // Removes the hook on every way out, including the early return and an exception from
  // CheckError. Without a token there is nothing to remove.
  struct ClearHook {
    CancelToken* token;
    ~ClearHook() {
      if (token != nullptr) token->clear_stop_hook();
    }
  } clear{token};
  // Tested after the hook is installed, so that a cancellation arriving before the hook was there
  // is still noticed here and the long call is not started.
  if (token != nullptr && token->cancelled()) return;  // interrupted before the call began
  model.CheckError((model.lib().*call)(model.handle()), text);
}

/// A read that leaves the field empty for the codes of an attribute the model does not have.
template <typename T, typename Read>
std::optional<T> QueryModelAttribute(std::string_view name, Read read) {
  try {
    return read();
  } catch (const gurobi::GurobiError& error) {
    // These three codes become an empty optional and a debug line; every other error is rethrown,
    // so a real failure is not mistaken for a missing value.
    if (error.error_code != 10005 && error.error_code != 10015 && error.error_code != 10016) throw;
    LoggingOutput::Log(LogLevel::Debug,
                       fmt::format("failed to query model attribute {}; {}: {}", name, error.error_code, error.what()));
    return std::nullopt;
  }
}

// CheckError raises the library's code as an exception, which QueryModelAttribute then sorts into
// "absent" or "failed". The name goes to a C function, so it must be null-terminated.
std::optional<double> QueryDouble(const gurobi::Model& model, const char* name) {
  return QueryModelAttribute<double>(name, [&] {
    double value = 0.0;
    model.CheckError(model.lib().GRBgetdblattr(model.handle(), name, &value),
                     fmt::format("GRBgetdblattr(model_.get(), \"{}\", &value)", name));
    return value;
  });
}

std::optional<int32_t> QueryInt(const gurobi::Model& model, const char* name) {
  return QueryModelAttribute<int32_t>(name, [&] {
    int value = 0;
    model.CheckError(model.lib().GRBgetintattr(model.handle(), name, &value),
                     fmt::format("GRBgetintattr(model_.get(), \"{}\", &value)", name));
    return static_cast<int32_t>(value);
  });
}

/// `pool_solutions`, when the request states it, bounds the solutions an answer may hold.
GurobiClientResult ReadGurobiClientResult(const gurobi::Model& model, double optimize_time,
                                          std::vector<std::pair<double, double>>&& time_stamps,
                                          std::optional<int32_t> pool_solutions) {
  // Status and Runtime are read with a plain CheckError because a result without them is useless:
  // any error there ends the read. The attributes after them go through the Query helpers and may
  // stay empty.
  GurobiClientResult result;
  int status = 0;
  model.CheckError(model.lib().GRBgetintattr(model.handle(), "Status", &status),
                   R"(GRBgetintattr(model_.get(), "Status", &value))");
  // The cast to unsigned folds both range checks into one: -1 becomes 4294967295 and 18 is not
  // below 18, so both give Unknown, while 0 to 17 are kept.
  result.status = static_cast<uint32_t>(status) < 18u ? static_cast<gurobi::OptimizationStatusCode>(status)
                                                      : gurobi::OptimizationStatusCode::Unknown;
  model.CheckError(model.lib().GRBgetdblattr(model.handle(), "Runtime", &result.runtime),
                   R"(GRBgetdblattr(model_.get(), "Runtime", &value))");
  result.x = QueryModelAttribute<std::vector<double>>("X", [&] { return model.GetX(); });
  result.obj_val = QueryDouble(model, "ObjVal");
  result.obj_bound = QueryDouble(model, "ObjBound");
  result.obj_bound_c = QueryDouble(model, "ObjBoundC");
  result.mip_gap = QueryDouble(model, "MIPGap");
  result.int_vio = QueryDouble(model, "IntVio");
  result.bound_vio = QueryDouble(model, "BoundVio");
  result.constr_vio = QueryDouble(model, "ConstrVio");
  result.iter_count = QueryDouble(model, "IterCount");
  result.bar_iter_count = QueryInt(model, "BarIterCount");
  result.node_count = QueryDouble(model, "NodeCount");
  result.farkas_proof = QueryDouble(model, "FarkasProof");
  result.sol_count = QueryInt(model, "SolCount");
  // The limit is at least 1, so a request for 0 pool solutions still accepts one. With 10
  // requested, 10 solutions pass and 12 throw. When the request states no number, no upper bound
  // is applied.
  if (result.sol_count && pool_solutions && *result.sol_count > std::max(*pool_solutions, 1)) {
    // Each pool entry is read as a vector over the model: more than were asked for is a bad
    // answer, not more work.
    throw std::runtime_error(fmt::format("the result holds {} solutions, more than the {} the request asked for",
                                         *result.sol_count, std::max(*pool_solutions, 1)));
  }
  // A count of 0 still creates both pool lists, which then stay empty but present; a missing or
  // negative count leaves them unset.
  if (result.sol_count && *result.sol_count >= 0) {
    const int32_t count = *result.sol_count;
    // A reservation is a hint: a count that no pool holds must not allocate before the reads.
    const auto hint = static_cast<std::size_t>(std::min(count, 1024));
    result.pool_obj_bound = QueryDouble(model, "PoolObjBound");
    result.pool_obj_val.emplace().reserve(hint);
    result.xn.emplace().reserve(hint);
    for (int32_t k = 0; k < count; ++k) {
      // SolutionNumber selects the pool entry that PoolObjVal and Xn refer to, so it has to be set
      // before the two reads of each round.
      model.CheckError(model.lib().GRBsetintparam(model.env(), "SolutionNumber", k),
                       R"(GRBsetintparam(env_, "SolutionNumber", v))");
      if (auto value = QueryDouble(model, "PoolObjVal")) result.pool_obj_val->push_back(*value);
      if (auto values = QueryModelAttribute<std::vector<double>>("Xn", [&] { return model.GetXn(); })) {
        result.xn->push_back(std::move(*values));
      }
    }
    // A skipped entry would shift the later ones, and index k would no longer name pool solution
    // k. An incomplete list is therefore dropped whole; the two lists are judged separately, so
    // one can survive without the other.
    if (result.pool_obj_val->size() != static_cast<std::size_t>(count)) result.pool_obj_val.reset();
    if (result.xn->size() != static_cast<std::size_t>(count)) result.xn.reset();
  }
  result.var_names = model.GetVarNames();
  // DecodeGurobiSolution needs these characters, in variable order, to know how to round each
  // value.
  result.var_type_chars = model.GetVarTypes();
  result.time_stamps = std::move(time_stamps);
  result.optimize_time = optimize_time;
  return result;
}

}  // namespace

// ------------------------------------------------------------------ the client

GurobiClient::GurobiClient()
    : library_path(&library_path_,
                   [this](std::optional<std::filesystem::path> value) {
                     // The checks come before any change, so a refused path leaves both the old
                     // path and the loaded library in place. An unset value is allowed and selects
                     // the library's default lookup in EnsureLibrary, whereas an empty path is an
                     // error.
                     if (value && value->empty()) throw std::invalid_argument("library_path must not be empty");
                     if (value) CheckPathText(value->native());
                     // EnsureLibrary does nothing while a library is held, so without this reset
                     // the new path would have no effect.
                     loaded_library_.reset();
                     library_path_ = std::move(value);
                   }),
      write_request_data(&write_request_data_,
                         [this](std::optional<std::filesystem::path> value) {
                           // Validation runs first and throws before the assignment, so a bad path
                           // keeps the previous one.
                           if (value) CheckPathText(value->native());
                           CheckExtension(value, kModelFileExtensions,
                                          "invalid file extension {} for saving the model. Valid extensions are "
                                          ".mps, .rew, .lp, or .rlp for writing the model itself, .dua or .dlp for "
                                          "writing the dualized model (only pure LP).");
                           write_request_data_ = std::move(value);
                         }),
      write_response_data(&write_response_data_, [this](std::optional<std::filesystem::path> value) {
        if (value) CheckPathText(value->native());
        CheckExtension(value, kSolutionFileExtensions,
                       "invalid file extension {} for saving the solution. Valid extensions are .sol or .json.");
        write_response_data_ = std::move(value);
      }) {}

GurobiClient::GurobiClient(const std::filesystem::path& path) : GurobiClient() { library_path.Set(path); }

// Starts from the default constructor because the public path properties hold a pointer and a
// setter bound to their own object; copying them would tie the copy to the other client. Only the
// stored values are taken over, already checked by the other client's setters. The loaded library
// is not copied, so the copy loads its own on first need.
GurobiClient::GurobiClient(const GurobiClient& other) : GurobiClient() {
  parameters.values = other.parameters.values;
  write_request_data_ = other.write_request_data_;
  write_response_data_ = other.write_response_data_;
  library_path_ = other.library_path_;
}

// Delegates for the same reason as the copy constructor: the properties must point into this
// object. The loaded library stays with the source.
GurobiClient::GurobiClient(GurobiClient&& other) : GurobiClient() {
  parameters.values = std::move(other.parameters.values);
  write_request_data_ = std::move(other.write_request_data_);
  write_response_data_ = std::move(other.write_response_data_);
  library_path_ = std::move(other.library_path_);
}

AcceptableDegrees GurobiClient::acceptable_degrees() {
  // Mirrors kAcceptable, which Fits enforces while a model is built; a change to one calls for the
  // same change to the other.
  constexpr TypeDegreeLimits limits{Degree::Quadratic, Degree::Zero, Degree::Quadratic, Degree::Quadratic};
  return AcceptableDegrees{limits, limits, limits, &AcceptNoConstraint};
}

void GurobiClient::EnsureLibrary() const {
  // The lock spans both the test and the load, so concurrent callers load once. If loading throws,
  // the pointer stays null and the next call tries again.
  std::lock_guard<std::mutex> lock(library_mutex_);
  if (loaded_library_) return;
  loaded_library_ = library_path_ ? std::make_shared<gurobi::LibGurobi>(library_path_->native())
                                  : std::make_shared<gurobi::LibGurobi>();
}

// Does not load anything: the result is null until EnsureLibrary has succeeded, and again after
// library_path is set. The returned pointer shares ownership, so the library stays alive for the
// caller even if the client drops it.
std::shared_ptr<gurobi::LibGurobi> GurobiClient::Library() const {
  std::lock_guard<std::mutex> lock(library_mutex_);
  return loaded_library_;
}

std::string GurobiClient::version() const {
  EnsureLibrary();
  return gurobi::ReadLibraryVersion(*Library()).to_string();
}

std::unique_ptr<gurobi::Model> GurobiClient::BuildModel(const Poly& objective, const ConstraintList& constraints,
                                                        bool converted) const {
  CheckGurobiParameterTexts(parameters.values);
  // A converted objective skips this test, and FinishModel likewise skips the test on penalties.
  if (!converted && !Fits(ComputeTypeDegrees(objective))) {
    throw std::invalid_argument("the degree of the objective polynomial is too high to solve");
  }
  const gurobi::Gurobi env(Library());
  std::unique_ptr<gurobi::Model> model = env.NewModel();
  ApplyGurobiParameters(parameters.values, *model);
  const std::shared_ptr<VariableAllocator> allocator = SharedAllocator(objective.allocator(), constraints);
  uint32_t count = 0;
  // A converted model gets every variable of the allocator. Otherwise only ids up to the highest
  // used one are covered: an objective over ids 0 and 2 with a constraint over id 5 gives a count
  // of 6.
  if (converted) {
    count = allocator ? allocator->size() : 0;
  } else {
    count = CountUsed(objective);
    for (const auto& constraint : constraints) count = std::max(count, CountUsed(constraint->conditional().left));
  }
  if (allocator) model->AddVariables(*allocator, count);
  return FinishModel(std::move(model), objective, constraints, converted);
}

std::unique_ptr<gurobi::Model> GurobiClient::BuildModel(const Matrix& objective, const ConstraintList& constraints,
                                                        bool converted, bool objective_only) const {
  CheckGurobiParameterTexts(parameters.values);
  // Only the Ising degree is tested for a matrix. The objective_only flag changes nothing but the
  // wording of the error.
  if (!converted && ComputeTypeDegrees(objective)[kIsing] > 0) {
    throw std::invalid_argument(objective_only ? "the degree of the penalty polynomial is too high to solve"
                                               : "the degree of the objective polynomial is too high to solve");
  }
  const gurobi::Gurobi env(Library());
  std::unique_ptr<gurobi::Model> model = env.NewModel();
  ApplyGurobiParameters(parameters.values, *model);
  const std::shared_ptr<VariableAllocator> allocator = SharedAllocator(objective.allocator(), constraints);
  // The matrix covers consecutive ids from first_id, so a first id of 3 and a size of 4 give 7,
  // one past the last id 6. Constraints may raise this further.
  uint32_t count = objective.first_id() + static_cast<uint32_t>(objective.size());
  for (const auto& constraint : constraints) count = std::max(count, CountUsed(constraint->conditional().left));
  if (allocator) model->AddVariables(*allocator, count);
  return FinishModel(std::move(model), objective.to_poly(), constraints, converted);
}

// The objective is taken by value because penalties are added to it. Constraints are not modified
// here except through FillPenalties.
std::unique_ptr<gurobi::Model> GurobiClient::FinishModel(std::unique_ptr<gurobi::Model> model, Poly objective,
                                                         const ConstraintList& constraints, bool converted) const {
  // Must run before the loop, which dereferences the penalty of each constraint that does not fit.
  // The predicate is the exact opposite of the loop's test, so both pick the same constraints.
  FillPenalties(constraints,
                [&](const Constraint& constraint) { return !Fits(ComputeTypeDegrees(constraint.conditional().left)); });
  for (const auto& constraint : constraints) {
    if (Fits(ComputeTypeDegrees(constraint->conditional().left))) {
      EnsureLibrary();
      model->AddConstraint(*constraint, gurobi::ReadLibraryVersion(*Library()));
    } else {
      const std::shared_ptr<const Poly> penalty = constraint->penalty();
      if (!converted && !Fits(ComputeTypeDegrees(*penalty))) {
        throw std::invalid_argument("the degree of the penalty polynomial is too high to solve");
      }
      objective += *penalty;
    }
  }
  // Set last, once all penalties have been added; setting it earlier would lose the later ones.
  model->SetObjective(objective);
  return model;
}

void GurobiClient::WriteRequestFile(const gurobi::Model& model) const {
  // An empty path counts as unset, matching CheckExtension, which lets it through.
  if (write_request_data_ && !write_request_data_->empty()) model.Write(*write_request_data_);
}

GurobiClientResult GurobiClient::Run(std::unique_ptr<gurobi::Model> built) const {
  // The worker's task shares the model and the callback's data: a worker that outlives the
  // call (it did not stop within the runner's grace) still owns what it touches.
  const std::shared_ptr<gurobi::Model> model(std::move(built));
  const int64_t start = NowNanoseconds();
  auto data = std::make_shared<CallbackData>();
  data->lib = model->shared_lib();
  data->start = start;
  // The library keeps only the raw pointer, so the data must live as long as the optimisation; the
  // copy captured by the worker's task ensures that.
  model->CheckError(model->lib().GRBsetcallbackfunc(model->handle(), &TimeStampCallback, data.get()),
                    "GRBsetcallbackfunc(model_.get(), cb, &data)");
  RunInterruptible([model, data] {
    RunLibraryCall(*model, &gurobi::LibGurobi::GRBoptimize, "GRBoptimize(model_.get())");
  });
  if (write_response_data_ && !write_response_data_->empty()) model->Write(*write_response_data_);
  // Wall-clock milliseconds since before the callback was registered, so writing the response file
  // is included. The separate runtime field is the library's own figure.
  const double optimize_time = static_cast<double>(NowNanoseconds() - start) / 1e6;
  // Copied rather than moved, because the callback registered on the model still points at this
  // data.
  std::vector<std::pair<double, double>> time_stamps = data->time_stamps;
  return ReadGurobiClientResult(*model, optimize_time, std::move(time_stamps), parameters.values.pool_solutions);
}

// Uses the same interruptible path as Run but registers no callback and returns nothing: its
// outcome is the tuned settings loaded into the model afterwards.
void GurobiClient::RunTune(std::unique_ptr<gurobi::Model> built) const {
  const std::shared_ptr<gurobi::Model> model(std::move(built));
  RunInterruptible([model] { RunLibraryCall(*model, &gurobi::LibGurobi::GRBtunemodel, "GRBtunemodel(model_.get())"); });
  model->LoadBestTuneResult();
}

// ------------------------------------------------------------------ decoding

std::vector<double> DecodeGurobiSolution(const GurobiClientResult& result, const std::vector<double>& solution,
                                         uint32_t count) {
  // Entries that the solution does not cover stay NaN instead of looking like a real 0: a count of
  // 5 with 3 values leaves indices 3 and 4 as NaN. A longer solution is an error.
  std::vector<double> values(count, std::numeric_limits<double>::quiet_NaN());
  if (solution.size() > count) {
    throw std::runtime_error("length of solution is more than number of intermediate variables");
  }
  for (std::size_t i = 0; i < solution.size(); ++i) {
    const double s = solution[i];
    // A missing type becomes the null character, which ends in the "unknown variable type" error
    // rather than a read past the end.
    const char type = i < result.var_type_chars.size() ? result.var_type_chars[i] : '\0';
    switch (type) {
      case 'B':
        // Solvers return integral values within a tolerance, so 0.00004 becomes 0 and 0.99995
        // becomes 1. A value such as 0.5 is logged and passed on unchanged, leaving the judgement
        // to the caller.
        if (std::abs(s) < 1e-4) {
          values[i] = 0.0;
        } else if (std::abs(s - 1.0) < 1e-4) {
          values[i] = 1.0;
        } else {
          LoggingOutput::Log(LogLevel::Error, "the returned variable value is out of range");
          values[i] = s;
        }
        break;
      case 'I': {
        // Same tolerance around the nearest integer: 2.99996 becomes 3, while 2.4 is logged and
        // kept.
        const double r = std::nearbyint(s);
        if (std::abs(s - r) < 1e-4) {
          values[i] = r;
        } else {
          LoggingOutput::Log(LogLevel::Error, "the returned variable value is out of range");
          values[i] = s;
        }
        break;
      }
      case 'C': values[i] = s; break;
      default: throw std::runtime_error("unknown variable type");
    }
  }
  return values;
}

// ------------------------------------------------------------------ JSON forms

yyjson::mutable_object_base ToJsonDocument(const GurobiClient& client) {
  yyjson::mutable_object_base root = yyjson::mutable_document::new_object();
  // Unset paths are left out instead of being written as null; the parameters object is always
  // present, even when empty.
  if (const auto path = client.write_request_data.Get()) root.insert_path("write_request_data", *path);
  if (const auto path = client.write_response_data.Get()) root.insert_path("write_response_data", *path);
  if (const auto path = client.library_path.Get()) root.insert_path("library_path", *path);
  yyjson::mutable_object_base parameters = root.insert_object("parameters");
  WriteJsonMembers(parameters, client.parameters);
  return root;
}

yyjson::mutable_object_base ToJsonDocument(const GurobiClientResult& result) {
  yyjson::mutable_object_base root = yyjson::mutable_document::new_object();
  root.insert_string("status", gurobi::OptimizationStatusName(result.status));
  root.insert_shown_real("runtime", result.runtime);  // whatever the library reported
  if (result.x) root.insert_real_array("x", *result.x);
  // Leaves the key out when the model had no such attribute, so readers must treat each of these
  // keys as optional.
  const auto real = [&root](std::string_view key, const std::optional<double>& value) {
    if (value) root.insert_real(key, *value);
  };
  real("obj_val", result.obj_val);
  real("obj_bound", result.obj_bound);
  real("obj_bound_c", result.obj_bound_c);
  real("mip_gap", result.mip_gap);
  real("int_vio", result.int_vio);
  real("bound_vio", result.bound_vio);
  real("constr_vio", result.constr_vio);
  real("iter_count", result.iter_count);
  if (result.bar_iter_count) root.insert_int("bar_iter_count", *result.bar_iter_count);
  real("node_count", result.node_count);
  real("farkas_proof", result.farkas_proof);
  if (result.sol_count) root.insert_int("sol_count", *result.sol_count);
  real("pool_obj_bound", result.pool_obj_bound);
  if (result.pool_obj_val) root.insert_real_array("pool_obj_val", *result.pool_obj_val);
  // Written as an array of arrays, one inner array per pool solution, in the same order as
  // pool_obj_val when both are present.
  if (result.xn) {
    yyjson::mutable_array_base xn = root.insert_array("xn");
    for (const auto& solution : *result.xn) {
      yyjson::mutable_array_base values = xn.push_back_array();
      for (const double v : solution) values.push_back_real(v);
    }
  }
  if (result.var_names) {
    yyjson::mutable_array_base names = root.insert_array("var_names");
    for (const auto& name : *result.var_names) names.push_back_string(name);
  }
  return root;
}

}  // namespace libzor
