// Python classes FujitsuDA4Client (with its nested parameter, record and
// status classes) and FujitsuDA3cClient.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <variant>
#include <vector>

#include "array/matrix.hpp"
#include "bindings/clients/client_bind_helpers.hpp"
#include "bindings/model/conversion_enum_caster.hpp"
#include "bindings/module/path_caster.hpp"
#include "bindings/module/registrars.hpp"
#include "bindings/transport/dry_run_caster.hpp"
#include "bindings/transport/record_views.hpp"
#include "bindings/transport/repr_pretty.hpp"
#include "clients/digital_annealer/fujitsu_da_client.hpp"
#include "constraint/constraint_list.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace libzor {
namespace {

/// An argument of one of several types, shown as "typing.Union[...]"; pointer alternatives
/// refer to the caller's object.
template <typename... Ts>
struct UnionArgument {
  // The order of Ts matters: the variant caster tries the alternatives from left to right and
  // keeps the first that converts. ObjectiveArgument therefore tries Poly before Matrix, and
  // ConstraintsArgument a single Constraint before a ConstraintList.
  std::variant<Ts...> value;
};

/// A result that may be None, shown as "typing.Optional[...]".
template <typename T>
struct OptionalResult {
  // The wrapper is a type of its own, so that the caster below is chosen instead of nanobind's
  // caster for std::optional. An empty value stands for None.
  std::optional<T> value;
};

}  // namespace
}  // namespace libzor

namespace nanobind::detail {

// This specialisation has to be seen before the first binding that uses a UnionArgument. Otherwise
// nanobind's general caster would be picked, which treats the struct as a bound class and finds no
// Python type for it. That is why the argument types above sit in a namespace block of their own,
// closed before this one.
template <typename... Ts>
struct type_caster<libzor::UnionArgument<Ts...>> {
  NB_TYPE_CASTER(libzor::UnionArgument<Ts...>,
                 const_name("typing.Union[") + concat(make_caster<Ts>::Name...) + const_name("]"))

  bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
    // A pointer alternative would take None as a null object.
    if (src.is_none()) return false;
    // The conversion is left to the std::variant caster. The flags are passed on unchanged, so
    // implicit conversions are allowed or refused just as nanobind asks in the current overload
    // pass, and temporaries go to the same cleanup list.
    make_caster<std::variant<Ts...>> inner;
    if (!inner.from_python(src, flags, cleanup)) return false;
    // The variant belongs to the inner caster, so moving out of it takes nothing from the caller's
    // Python object. The cast picks the conversion to a reference, and the move then avoids a
    // second copy of a ConstraintList.
    value.value = std::move(static_cast<std::variant<Ts...>&>(inner));
    return true;
  }

  // The way back to Python needs no wrapper logic, as the variant caster already dispatches on the
  // alternative held.
  static handle from_cpp(const libzor::UnionArgument<Ts...>& argument, rv_policy policy,
                         cleanup_list* cleanup) noexcept {
    return make_caster<std::variant<Ts...>>::from_cpp(argument.value, policy, cleanup);
  }
};

// This too must precede its first use in a binding. It differs from the caster above in accepting
// None, which the inner std::optional caster turns into an empty value.
template <typename T>
struct type_caster<libzor::OptionalResult<T>> {
  NB_TYPE_CASTER(libzor::OptionalResult<T>, const_name("typing.Optional[") + make_caster<T>::Name + const_name("]"))

  bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
    make_caster<std::optional<T>> inner;
    if (!inner.from_python(src, flags, cleanup)) return false;
    value.value = std::move(inner.value);
    return true;
  }

  // Value is deduced with its value category, and forward_like_ passes that on to the contained
  // object: the content of a temporary result can be moved into the Python object, while that of
  // an lvalue is left intact.
  template <typename Value>
  static handle from_cpp(Value&& result, rv_policy policy, cleanup_list* cleanup) noexcept {
    // This test comes first because dereferencing an empty optional is undefined. release() gives
    // up ownership, since a caster must return a new reference that the caller then owns.
    if (!result.value) return none().release();
    return make_caster<T>::from_cpp(forward_like_<Value>(*result.value), policy, cleanup);
  }
};

}  // namespace nanobind::detail

namespace libzor {
namespace {

/// The time_limit_sec argument: True and False count as ints.
using TimeLimitArgument = WholeSecondsArgument<true>;

using ConstraintPtr = std::shared_ptr<Constraint>;
using ConstraintVector = std::vector<ConstraintPtr>;
using ConstraintsArgument = UnionArgument<ConstraintPtr, ConstraintList>;
using ObjectiveArgument = UnionArgument<const Poly*, const Matrix*>;
using ClientClass = nb::class_<FujitsuDA4Client, KestrumClientBase>;

// Brings both argument forms to the one vector the client methods take. A single constraint gives
// a vector of one element; a list of three gives three in the same order, and an empty list gives
// an empty vector.
ConstraintVector ConstraintsOf(const ConstraintsArgument& argument) {
  if (const auto* one = std::get_if<ConstraintPtr>(&argument.value)) return {*one};
  const auto& list = std::get<ConstraintList>(argument.value);
  return ConstraintVector(list.begin(), list.end());
}

// The caller's polynomial, shared without ownership: the call keeps it alive.
std::shared_ptr<const Poly> Borrowed(const Poly& poly) {
  // This is the aliasing constructor with an empty owner: get() returns &poly, but use_count() is
  // 0 and nothing is deleted at the end. The pointer is valid just as long as the Poly it refers
  // to, so it must not be stored anywhere that outlives that object.
  return std::shared_ptr<const Poly>(std::shared_ptr<void>(), &poly);
}
// Despite the name, only the Poly case borrows. A Matrix has no polynomial to point at, so
// to_poly() makes a new one, which the returned pointer owns and frees after the call.
std::shared_ptr<const Poly> Borrowed(const ObjectiveArgument& objective) {
  if (const auto* poly = std::get_if<const Poly*>(&objective.value)) return Borrowed(**poly);
  return std::make_shared<const Poly>(std::get<const Matrix*>(objective.value)->to_poly());
}
// A default-constructed polynomial stands for the absent objective in calls with constraints
// alone, so the client methods get a valid pointer there rather than a null one.
std::shared_ptr<const Poly> NoObjective() { return std::make_shared<const Poly>(); }

/// __str__, __repr__ and _repr_pretty_ of a record; the printer and the flag are positional only.
template <typename T, typename Class>
void DefineTextForms(Class& cls, const char* name) {
  // The lambdas capture name as a bare pointer, not as a copy of the text, and they live as long
  // as the class does. Pass a string literal; the buffer of a temporary string would dangle by the
  // time repr is called.
  cls.def("__str__", [](const T& self) { return fmt::format("{}", self); })
      .def("__repr__", [name](const T& self) { return fmt::format("{}({})", name, self); })
      .def("_repr_pretty_", [name](const T& self, nb::handle p, bool cycle) {
        ReprPretty(p, cycle, fmt::format("{:p}", self), 4, name);
      });
}

/// A read-write property over an optional setting, read as "typing.Optional[...]".
template <typename Record, typename T, typename Class>
void DefineOptional(Class& cls, const char* name, Property<std::optional<T>> Record::*member) {
  using Self = typename Class::Type;
  // Self comes from the bound class and Record from the member pointer, and the two may differ: a
  // pointer to an inherited member has the type of the base that declares it. Using Self for the
  // object lets settings of a base class be bound on the derived client without registering that
  // base.
  cls.def_prop_rw(
      name, [member](const Self& self) { return OptionalResult<T>{(self.*member).Get()}; },
      [member](Self& self, std::optional<T> value) { (self.*member).Set(std::move(value)); }, nb::arg("value").none());
}

// The format demands a UTC offset, so the result is a timezone-aware datetime: text ending in
// +0900 carries a nine-hour offset. Text without an offset, or with fractional seconds, does not
// match, and strptime raises ValueError.
nb::object DatetimeOf(const std::string& text) {
  return nb::module_::import_("datetime").attr("datetime").attr("strptime")(text, "%Y-%m-%dT%H:%M:%S%z");
}

// The list is new on each call, but its items refer to the elements inside the vector, and each
// item keeps owner alive. The vector must therefore not be resized or replaced while such items
// exist, as they point into its storage.
template <typename T>
nb::list ReferenceList(const std::vector<T>& items, nb::handle owner) {
  nb::list list;
  for (const T& item : items) list.append(nb::cast(&item, nb::rv_policy::reference_internal, owner));
  return list;
}

void BindRecords(ClientClass& client) {
  nb::class_<FujitsuDA4ClientProgress> progress(client, "Progress");
  nb::class_<FujitsuDA4ClientQuboSolution> solution(client, "QuboSolution");
  nb::class_<FujitsuDA4ClientSolverTiming> timing(client, "SolverTiming");
  nb::class_<FujitsuDA4ClientQuboSolutionList> list(client, "QuboSolutionList");
  nb::enum_<FujitsuDA4ClientJobStatusEnum> status(client, "JobStatus");
  nb::class_<FujitsuDA4ClientResult> result(client, "Result");
  // A second name for the same class object, not a subclass, so isinstance gives the same answer
  // with either name. It has to follow the creation of Result, which it looks up.
  client.attr("QuboResponse") = client.attr("Result");
  nb::class_<FujitsuDA4ClientCommonError> error(client, "CommonError");
  nb::class_<FujitsuDA4ClientJobStatusInfo> info(client, "JobStatusInfo");

  using Progress = FujitsuDA4ClientProgress;
  // Progress holds its time in seconds, hence the factor: 0.25 becomes 250 milliseconds. The times
  // in SolverTiming below are passed on unscaled.
  progress.def_ro("energy", &Progress::energy)
      .def_ro("penalty_energy", &Progress::penalty_energy)
      .def_prop_ro(
          "time", [](const Progress& self) { return TimedeltaFromMilliseconds(self.time * 1000.0); },
          nb::sig("def time(self) -> datetime.timedelta"));
  DefineTextForms<Progress>(progress, "FujitsuDA4Client.Progress");

  using Solution = FujitsuDA4ClientQuboSolution;
  solution.def_ro("energy", &Solution::energy)
      .def_ro("penalty_energy", &Solution::penalty_energy)
      .def_ro("frequency", &Solution::frequency)
      .def_prop_ro(
          "configuration",
          [](const Solution& self) {
            // The dict is built anew on each read, so editing it does not change the solution.
            nb::dict dict;
            for (const auto& [key, value] : self.configuration) {
              // The length is passed along with the data, so the key does not depend on a
              // terminating null character. bool_ makes the value a Python bool, in line with the
              // signature below.
              dict[nb::str(key.data(), key.size())] = nb::bool_(value);
            }
            return dict;
          },
          nb::sig("def configuration(self) -> dict[str, bool]"));
  DefineTextForms<Solution>(solution, "FujitsuDA4Client.QuboSolution");

  using Timing = FujitsuDA4ClientSolverTiming;
  // Both values are taken as milliseconds already, so no factor is applied: a solve_time of 1500
  // reads as one and a half seconds. Adding the factor used for Progress would make them a
  // thousand times too long.
  timing
      .def_prop_ro(
          "solve_time", [](const Timing& self) { return TimedeltaFromMilliseconds(self.solve_time); },
          nb::sig("def solve_time(self) -> datetime.timedelta"))
      .def_prop_ro(
          "total_elapsed_time", [](const Timing& self) { return TimedeltaFromMilliseconds(self.total_elapsed_time); },
          nb::sig("def total_elapsed_time(self) -> datetime.timedelta"));
  DefineTextForms<Timing>(timing, "FujitsuDA4Client.SolverTiming");

  using List = FujitsuDA4ClientQuboSolutionList;
  // self is taken as a handle because ReferenceList needs the Python object as the owner of the
  // items, which a plain List reference could not provide. The signature is written out since a
  // handle argument and an untyped list would otherwise hide the types. The solutions property
  // works the same way.
  list.def_prop_ro(
          "progress", [](nb::handle self) { return ReferenceList(nb::cast<const List&>(self).progress, self); },
          nb::sig("def progress(self) -> list[kestrum.FujitsuDA4Client.Progress]"))
      .def_ro("result_status", &List::result_status)
      .def_prop_ro(
          "solutions", [](nb::handle self) { return ReferenceList(nb::cast<const List&>(self).solutions, self); },
          nb::sig("def solutions(self) -> list[kestrum.FujitsuDA4Client.QuboSolution]"))
      .def_prop_ro(
          "timing", [](List& self) -> Timing& { return self.timing; }, nb::rv_policy::reference_internal);
  DefineTextForms<List>(list, "FujitsuDA4Client.QuboSolutionList");

  // The loop index serves both as position in the name table and as numeric value of the
  // enumerator, so the table has to list the names in enumerator order, from 0 to 5. A new status
  // needs the enumerator, the table and this bound changed together. data() is read as a C string,
  // so each name must be null-terminated.
  for (int i = 0; i < 6; ++i) {
    status.value(kFujitsuDA4JobStatusNames[i].data(), static_cast<FujitsuDA4ClientJobStatusEnum>(i));
  }
  DefineEnumText(status);

  using Result = FujitsuDA4ClientResult;
  // Nothing is copied on the way down: result.qubo_solution.timing refers into the Result object,
  // and each step keeps the one before it alive. A Python variable holding only the timing is thus
  // enough to keep the whole result in memory.
  result.def_prop_ro(
            "qubo_solution", [](Result& self) -> List& { return self.qubo_solution; },
            nb::rv_policy::reference_internal)
      .def_ro("status", &Result::status)
      .def_ro("message", &Result::message);
  DefineTextForms<Result>(result, "FujitsuDA4Client.Result");

  using Error = FujitsuDA4ClientCommonError;
  // The three values sit in the nested error record, one level below the bound class, which def_ro
  // with a plain member pointer cannot reach. The lambdas lift them, so Python reads error.code
  // rather than a nested object.
  error.def_prop_ro("code", [](const Error& self) { return self.error.code; })
      .def_prop_ro("title", [](const Error& self) { return self.error.title; })
      .def_prop_ro("message", [](const Error& self) { return self.error.message; });
  // str shows the flat error object; repr and the pretty form the whole record.
  error.def("__str__", [](const Error& self) { return fmt::format("{}", self.error); })
      .def("__repr__", [](const Error& self) { return fmt::format("FujitsuDA4Client.CommonError({})", self); })
      .def("_repr_pretty_", [](const Error& self, nb::handle p, bool cycle) {
        ReprPretty(p, cycle, fmt::format("{:p}", self), 4, "FujitsuDA4Client.CommonError");
      });

  using Info = FujitsuDA4ClientJobStatusInfo;
  // start_time stays text in the record and is parsed on each read. A time in an unexpected form
  // therefore raises when the attribute is read, not when the record is created, and the text
  // forms can still show it.
  info.def_ro("job_id", &Info::job_id)
      .def_ro("job_status", &Info::job_status)
      .def_prop_ro(
          "start_time", [](const Info& self) { return DatetimeOf(self.start_time); },
          nb::sig("def start_time(self) -> datetime.datetime"));
  DefineTextForms<Info>(info, "FujitsuDA4Client.JobStatusInfo");
}

void BindParameters(ClientClass& client) {
  using Parameters = FujitsuDA4ClientParameters;
  nb::class_<Parameters> parameters(client, "Parameters");
  // The setter goes through TimeLimitArgument, while the getter declares a plain
  // Optional[timedelta]. for_getter confines the written signature to the getter, so the setter
  // keeps the one derived from its own argument type.
  parameters
      .def_prop_rw(
          "time_limit_sec", [](const Parameters& self) { return TimeLimitArgument{self.time_limit_sec.Get()}; },
          [](Parameters& self, TimeLimitArgument value) { self.time_limit_sec.Set(value.value); },
          nb::for_getter(nb::sig("def time_limit_sec(self) -> typing.Optional[datetime.timedelta]")),
          nb::arg("value").none())
      .def_prop_rw(
          "target_energy", [](const Parameters& self) { return OptionalResult<double>{self.target_energy.Get()}; },
          [](Parameters& self, std::optional<double> value) { self.target_energy.Set(value); },
          nb::arg("value").none());
  // DefineOptional deduces the value type from the member, so changing a setting's C++ type also
  // changes what Python may assign to it. Assigning None puts the setting back to unset.
  DefineOptional(parameters, "num_run", &Parameters::num_run);
  DefineOptional(parameters, "num_group", &Parameters::num_group);
  DefineOptional(parameters, "num_output_solution", &Parameters::num_output_solution);
  DefineOptional(parameters, "gs_level", &Parameters::gs_level);
  DefineOptional(parameters, "gs_cutoff", &Parameters::gs_cutoff);
  DefineOptional(parameters, "one_hot_level", &Parameters::one_hot_level);
  DefineOptional(parameters, "one_hot_cutoff", &Parameters::one_hot_cutoff);
  DefineOptional(parameters, "internal_penalty", &Parameters::internal_penalty);
  DefineOptional(parameters, "penalty_auto_mode", &Parameters::penalty_auto_mode);
  DefineOptional(parameters, "penalty_coef", &Parameters::penalty_coef);
  DefineOptional(parameters, "penalty_inc_rate", &Parameters::penalty_inc_rate);
  DefineOptional(parameters, "max_penalty_coef", &Parameters::max_penalty_coef);
  DefineTextForms<Parameters>(parameters, "FujitsuDA4Client.Parameters");
}

void BindSettings(ClientClass& cls) {
  DefineProperty(cls, "url", &FujitsuDA4Client::url);
  DefineProperty(cls, "token", &FujitsuDA4Client::token);
  DefineOptional(cls, "type_id", &FujitsuDA4Client::type_id);
  DefineOptional(cls, "proxy", &FujitsuDA4Client::proxy);
  DefineOptional(cls, "write_request_data", &FujitsuDA4Client::write_request_data);
  DefineOptional(cls, "write_response_data", &FujitsuDA4Client::write_response_data);
  DefineProperty(cls, "set_penalty_binary_polynomial", &FujitsuDA4Client::set_penalty_binary_polynomial);
  DefineProperty(cls, "set_one_way_one_hot_groups", &FujitsuDA4Client::set_one_way_one_hot_groups);
  DefineProperty(cls, "set_two_way_one_hot_groups", &FujitsuDA4Client::set_two_way_one_hot_groups);
  DefineProperty(cls, "set_inequalities", &FujitsuDA4Client::set_inequalities);
  // The client's own parameters object is returned by reference, so client.parameters.num_run = 4
  // changes the client itself. There is no setter: the object can be modified but not swapped for
  // another.
  cls.def_prop_ro(
         "parameters", [](FujitsuDA4Client& self) -> FujitsuDA4ClientParameters& { return self.parameters; },
         nb::rv_policy::reference_internal)
      .def_prop_ro("version", [](const FujitsuDA4Client& self) { return std::string(self.api_version()); })
      .def_prop_ro("acceptable_degrees", [](const FujitsuDA4Client& self) { return self.acceptable_degrees(); });
}

void BindJobMethods(ClientClass& cls) {
  // A reported error comes back as a CommonError value for the caller to look at, and None means
  // that HealthCheck returned no error.
  cls.def("health_check",
          [](const FujitsuDA4Client& self) { return OptionalResult<FujitsuDA4ClientCommonError>{self.HealthCheck()}; })
      .def("get_jobs", [](const FujitsuDA4Client& self) { return self.GetJobs(); })
      .def("get_job_result", [](const FujitsuDA4Client& self, const std::string& id) { return self.GetJobResult(id); },
           "job_id"_a)
      .def(
          "delete_job_result",
          [](const FujitsuDA4Client& self, const std::string& id) { return self.DeleteJobResult(id); }, "job_id"_a)
      .def("cancel_job", [](const FujitsuDA4Client& self, const std::string& id) { return self.CancelJob(id); },
           "job_id"_a);
}

/// The solve overloads of one `dry_run` value: objective, constraint, both (Poly tried before Matrix,
/// Constraint before ConstraintList). Real solves return the result, dry runs None.
template <bool DryRun>
void DefineSolveFamily(ClientClass& cls) {
  // The branch is chosen at compile time because the return type is deduced: the dry run returns
  // nothing and the real solve a result. With an ordinary if, the two branches would give
  // conflicting return types and the lambda would not compile.
  const auto run = [](const FujitsuDA4Client& self, std::shared_ptr<const Poly> objective,
                      const ConstraintVector& constraints, bool retry, bool remove) {
    if constexpr (DryRun) {
      // retry and remove are not used here. The dry-run overloads still accept them, so a caller
      // can switch dry_run on without removing the other arguments from the call.
      self.DumpRequest(std::move(objective), constraints, false);
    } else {
      return self.Solve(std::move(objective), constraints, false, retry, remove);
    }
  };
  // nanobind tries the overloads in the order of definition, and a call moves on when an argument
  // converts to none of its alternatives. A single positional argument is thus tested as an
  // objective first and then as a constraint. The empty braces stand for no constraints at all.
  cls.def(
         "solve",
         [run](const FujitsuDA4Client& self, const ObjectiveArgument& objective, DryRunFlag<DryRun>, bool retry,
               bool remove) { return run(self, Borrowed(objective), {}, retry, remove); },
         "objective"_a, DryRunArgument<DryRun>(), "retry_after_delete"_a = true, "delete_after_solve"_a = true)
      .def(
          "solve",
          [run](const FujitsuDA4Client& self, const ConstraintsArgument& constraint, DryRunFlag<DryRun>, bool retry,
                bool remove) { return run(self, NoObjective(), ConstraintsOf(constraint), retry, remove); },
          "constraint"_a, DryRunArgument<DryRun>(), "retry_after_delete"_a = true, "delete_after_solve"_a = true)
      .def(
          "solve",
          [run](const FujitsuDA4Client& self, const ObjectiveArgument& objective, const ConstraintsArgument& constraint,
                DryRunFlag<DryRun>, bool retry,
                bool remove) { return run(self, Borrowed(objective), ConstraintsOf(constraint), retry, remove); },
          "objective"_a, "constraint"_a, DryRunArgument<DryRun>(), "retry_after_delete"_a = true,
          "delete_after_solve"_a = true);
}

void BindSolves(ClientClass& cls) {
  // These overloads mirror the three argument forms of solve, but the objective is declared as a
  // Poly with no Matrix alternative, and there are no dry_run, retry_after_delete or
  // delete_after_solve arguments.
  cls.def(
         "async_solve",
         [](const FujitsuDA4Client& self, const Poly& objective) { return self.AsyncSolve(Borrowed(objective), {}); },
         "objective"_a)
      .def(
          "async_solve",
          [](const FujitsuDA4Client& self, const ConstraintsArgument& constraint) {
            return self.AsyncSolve(NoObjective(), ConstraintsOf(constraint));
          },
          "constraint"_a)
      .def(
          "async_solve",
          [](const FujitsuDA4Client& self, const Poly& objective, const ConstraintsArgument& constraint) {
            return self.AsyncSolve(Borrowed(objective), ConstraintsOf(constraint));
          },
          "objective"_a, "constraint"_a);
  // The real solves are defined before the dry runs, so a call is offered to all three of them
  // before the first dry-run overload is tried.
  DefineSolveFamily<false>(cls);
  DefineSolveFamily<true>(cls);
}

void BindTextForms(ClientClass& cls) {
  // The name is read from the object's Python type at call time. These forms are defined once on
  // FujitsuDA4Client, yet a FujitsuDA3cClient or a Python subclass prints under its own name. That
  // is also why the lambdas take self as a handle and cast it to the client afterwards.
  const auto type_name = [](nb::handle self) { return nb::cast<std::string>(self.type().attr("__name__")); };
  cls.def("__str__", [](const FujitsuDA4Client& self) { return fmt::format("{}", self); })
      .def("__repr__",
           [type_name](nb::handle self) {
             return fmt::format("{}({})", type_name(self), nb::cast<const FujitsuDA4Client&>(self));
           })
      .def("_repr_pretty_", [type_name](nb::handle self, nb::handle p, bool cycle) {
        ReprPretty(p, cycle, fmt::format("{:p}", nb::cast<const FujitsuDA4Client&>(self)), 4, type_name(self));
      });
}

}  // namespace

void BindFujitsuDA4Client(nb::module_& m) {
  ClientClass cls(m, "FujitsuDA4Client");
  // The nested classes are registered ahead of the methods, so that Result, CommonError and
  // JobStatusInfo are known Python types when the signatures of solve, health_check and the job
  // methods refer to them.
  BindRecords(cls);
  BindParameters(cls);

  // A call without arguments fits both constructors, as each argument of the second has a default.
  // nanobind takes the first match, so FujitsuDA4Client() runs the C++ default constructor and not
  // the one that passes "v4".
  cls.def(nb::init<>())
      .def(
          "__init__",
          [](FujitsuDA4Client* self, std::string token, std::optional<std::string> type_id, std::string url,
             std::optional<std::string> proxy) {
            // nanobind hands __init__ storage that is allocated but not yet constructed, so the
            // object is built in place and must not be assigned to. The lambda exists to fix the
            // first constructor argument to "v4", which Python callers cannot choose.
            new (self) FujitsuDA4Client("v4", std::move(token), std::move(type_id), std::move(url), std::move(proxy));
          },
          "token"_a = "", "type_id"_a = nb::none(), "url"_a = "", "proxy"_a = nb::none());
  BindSettings(cls);
  BindJobMethods(cls);
  BindSolves(cls);
  BindTextForms(cls);

  // Only constructors are defined here; properties, solves and text forms are inherited from
  // FujitsuDA4Client, which is why that class has to be registered first. This constructor takes
  // no version argument, so the type itself can be passed to nb::init.
  nb::class_<FujitsuDA3cClient, FujitsuDA4Client>(m, "FujitsuDA3cClient")
      .def(nb::init<>())
      .def(nb::init<std::string, std::optional<std::string>, std::string, std::optional<std::string>>(),
           "token"_a = "", "type_id"_a = nb::none(), "url"_a = "", "proxy"_a = nb::none());
}

}  // namespace libzor
