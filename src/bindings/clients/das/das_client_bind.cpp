// Python classes DASClient, DASClient.Parameters(.Schedule), DASClient.Result
// and the enumerations DASClient.Algorithm, .ScheduleType and .Proc.
#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/variant.h>

#include <memory>
#include <variant>

#include "bindings/clients/client_bind_helpers.hpp"
#include "bindings/clients/int_argument_caster.hpp"
#include "bindings/module/registrars.hpp"
#include "bindings/transport/dry_run_caster.hpp"
#include "bindings/transport/record_views.hpp"
#include "bindings/transport/repr_pretty.hpp"
#include "clients/das/das_client.hpp"
#include "model/model.hpp"

namespace nanobind::detail {
// The names in this text are the ones BindDASClient registers with algorithm.value. A new
// enumerator has to be added in both places, or signatures will show a list that differs from the
// Python enumeration. The two specialisations below are tied to schedule_type and proc in the same
// way.
template <>
struct enum_argument_literal<libzor::DASClientAlgorithm> {
  static constexpr auto name = const_name("typing.Literal['ALL', 'SA', 'QMC', 'PT']");
};
template <>
struct enum_argument_literal<libzor::DASClientScheduleType> {
  static constexpr auto name = const_name("typing.Literal['Linear', 'Power', 'Expo']");
};
template <>
struct enum_argument_literal<libzor::DASClientProc> {
  static constexpr auto name = const_name("typing.Literal['CPU', 'GPU']");
};
}  // namespace nanobind::detail

namespace nb = nanobind;
using namespace nb::literals;

namespace libzor {
namespace {

using Schedule = DASClientParametersSchedule;
using Parameters = DASClientParameters;
/// The objective of DASClient.solve: a Poly, else a Matrix.
using PolyOrMatrix = std::variant<std::shared_ptr<Poly>, std::shared_ptr<Matrix>>;

/// An optional int setting: its setter takes what int() turns into a 32-bit integer (a float
/// excepted), as the solver parameters of the other clients do.
template <typename Record, typename Class>
void DefineIntProperty(Class& cls, const char* name, Property<std::optional<int32_t>> Record::*member) {
  // The member pointer is captured by value, so both lambdas stay usable after this function has
  // returned. The getter hands back the stored optional, with None for an unset value. The setter
  // unwraps Int32Argument, so 5 is stored as int32_t 5, while None stores nullopt and so unsets
  // the setting.
  cls.def_prop_rw(
      name, [member](const Record& self) { return (self.*member).Get(); },
      [member](Record& self, std::optional<Int32Argument> value) {
        (self.*member).Set(value ? std::optional<int32_t>(value->value) : std::nullopt);
      },
      nb::arg("value").none());
}

void BindSchedule(nb::class_<Schedule>& schedule) {
  // This setter takes an EnumArgument, whereas the property of the same name in BindParameters
  // takes an EnumNameArgument. Keep the two argument types apart when changing either.
  DefineEnumProperty<EnumArgument<DASClientAlgorithm>>(schedule, "algorithm", &Schedule::algorithm);
  DefineIntProperty(schedule, "anneal_time", &Schedule::anneal_time);
  DefineOptionalProperty(schedule, "temper", &Schedule::temper);
  DefineOptionalProperty(schedule, "gamma", &Schedule::gamma);
  DefineJsonTextForms<Schedule>(schedule, "DASClient.Parameters.Schedule");
}

void BindParameters(nb::class_<Parameters>& parameters) {
  // The C++ member is called is_auto because auto is a keyword there; Python code reads and writes
  // it as "auto".
  DefineOptionalProperty(parameters, "auto", &Parameters::is_auto);
  DefineEnumProperty<EnumNameArgument<DASClientAlgorithm>>(parameters, "algorithm", &Parameters::algorithm);
  DefineIntProperty(parameters, "trotter", &Parameters::trotter);
  DefineIntProperty(parameters, "anneal_time", &Parameters::anneal_time);
  DefineIntProperty(parameters, "repetition", &Parameters::repetition);
  DefineEnumProperty<EnumArgument<DASClientProc>>(parameters, "proc", &Parameters::proc);
  DefineEnumProperty<EnumArgument<DASClientScheduleType>>(parameters, "schedule_type", &Parameters::schedule_type);
  DefineOptionalProperty(parameters, "sa_temper", &Parameters::sa_temper);
  DefineOptionalProperty(parameters, "qmc_gamma", &Parameters::qmc_gamma);
  DefineOptionalProperty(parameters, "qmc_temper", &Parameters::qmc_temper);
  DefineOptionalProperty(parameters, "decrease_factor", &Parameters::decrease_factor);
  DefineOptionalProperty(parameters, "pt_temper", &Parameters::pt_temper);
  DefineOptionalProperty(parameters, "pt_factor", &Parameters::pt_factor);
  // The schedule is a member held inside Parameters, so it is handed out by reference: a write
  // such as parameters.schedule.anneal_time = 10 changes this object, and the reference keeps the
  // Parameters object alive. A copy would lose such writes. Without a setter, the schedule can be
  // altered in place but not replaced.
  parameters.def_prop_ro(
      "schedule", [](Parameters& self) -> Schedule& { return self.schedule; }, nb::rv_policy::reference_internal);
  DefineJsonTextForms<Parameters>(parameters, "DASClient.Parameters");
}

void BindResult(nb::class_<DASClientResult>& result) {
  // execution_time is held in seconds and scaled to the milliseconds the helper expects: 1.5
  // becomes 1500.0 and reads as a timedelta of one and a half seconds.
  result
      .def_prop_ro("execution_time",
                   [](const DASClientResult& self) { return TimedeltaFromMilliseconds(self.execution_time * 1000.0); },
                   nb::sig("def execution_time(self) -> datetime.timedelta"))
      .def_ro("energy", &DASClientResult::energy)
      .def_prop_ro(
          "spins",
          [](const DASClientResult& self) {
            // A new list is built on each read, so changing it from Python leaves the result
            // untouched. Spins of 1 and -1 come out as the Python ints 1 and -1.
            nb::list spins;
            for (const signed char s : self.spins) spins.append(nb::int_(s));
            return spins;
          },
          nb::sig("def spins(self) -> list[int]"));
  DefineJsonTextForms<DASClientResult>(result, "DASClient.Result");
}

// A polynomial is first turned into a model dict and solved from that, while a matrix goes to
// SolveMatrix directly. The index 0 refers to the Poly alternative of PolyOrMatrix, so reordering
// that variant would break this function and DryRun.
DASClientResult Solve(const DASClient& client, const PolyOrMatrix& objective) {
  if (const auto* poly = std::get_if<0>(&objective)) return client.SolveModelDict(client.MakeModelDict(**poly, false));
  return client.SolveMatrix(*std::get<1>(objective), false);
}

// Nothing is checked unless a request dump is to be written.
void DryRun(const DASClient& client, const PolyOrMatrix& objective) {
  if (const auto* poly = std::get_if<0>(&objective)) {
    // The test has to come before the call: MakeModelDict is an argument of WriteRequestData, so
    // it would run first and convert the polynomial even when no dump is wanted.
    if (client.writes_request()) client.WriteRequestData(client.MakeModelDict(**poly, false));
    return;
  }
  client.DumpMatrixRequest(*std::get<1>(objective), false);
}

// solve is defined twice, with a different DryRunFlag type each time, because the return types
// differ: a DASClientResult for the real solve and None for the dry run. The first overload alone
// has a default for dry_run, so a call that leaves the argument out cannot match the second one.
void BindClient(nb::class_<DASClient, KestrumClientBase>& cls) {
  cls.def(nb::init<>());
  DefineOptionalProperty(cls, "write_request_data", &DASClient::write_request_data);
  DefineOptionalProperty(cls, "write_response_data", &DASClient::write_response_data);
  cls.def_prop_ro("library_path", [](const DASClient& self) { return self.library_path.Get(); })
      .def_prop_ro(
          "parameters", [](DASClient& self) -> Parameters& { return self.parameters; },
          nb::rv_policy::reference_internal)
      .def_prop_ro("version", [](const DASClient& self) { return self.version(); })
      .def_prop_ro("acceptable_degrees", [](const DASClient& self) { return self.acceptable_degrees(); })
      .def(
          "solve",
          [](const DASClient& self, const PolyOrMatrix& objective, DryRunFlag<false>) {
            return Solve(self, objective);
          },
          "objective"_a, "dry_run"_a = DryRunFlag<false>{})
      .def(
          "solve",
          [](const DASClient& self, const PolyOrMatrix& objective, DryRunFlag<true>) { DryRun(self, objective); },
          "objective"_a, "dry_run"_a);
  DefineJsonTextForms<DASClient>(cls, "DASClient");
}

}  // namespace

// KestrumClientBase has to be registered before this runs, since nanobind looks up the Python type
// of a base class when it creates the derived one.
void BindDASClient(nb::module_& m) {
  // Every class first, so that each signature can name the classes it refers to.
  nb::class_<DASClient, KestrumClientBase> client(m, "DASClient");
  nb::class_<Parameters> parameters(client, "Parameters");
  // The scope is the Parameters class, not the client, which gives the name
  // DASClient.Parameters.Schedule that BindSchedule also passes to the text forms.
  nb::class_<Schedule> schedule(parameters, "Schedule");
  nb::enum_<DASClientAlgorithm> algorithm(client, "Algorithm");
  nb::enum_<DASClientScheduleType> schedule_type(client, "ScheduleType");
  nb::enum_<DASClientProc> proc(client, "Proc");
  nb::class_<DASClientResult> result(client, "Result");

  algorithm.value("ALL", DASClientAlgorithm::ALL)
      .value("SA", DASClientAlgorithm::SA)
      .value("QMC", DASClientAlgorithm::QMC)
      .value("PT", DASClientAlgorithm::PT);
  DefineEnumText(algorithm);
  schedule_type.value("Linear", DASClientScheduleType::Linear)
      .value("Power", DASClientScheduleType::Power)
      .value("Expo", DASClientScheduleType::Expo);
  DefineEnumText(schedule_type);
  proc.value("CPU", DASClientProc::CPU).value("GPU", DASClientProc::GPU);
  DefineEnumText(proc);

  BindSchedule(schedule);
  BindParameters(parameters);
  BindResult(result);
  BindClient(client);
}

}  // namespace libzor
