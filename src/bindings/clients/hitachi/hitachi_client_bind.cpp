// Python classes HitachiClient, HitachiClient.Parameters(.Outputs,
// .TemperatureParameters) and HitachiClient.Result(.Result).
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include "array/matrix.hpp"
#include "bindings/clients/client_bind_helpers.hpp"
#include "bindings/module/path_caster.hpp"
#include "bindings/module/registrars.hpp"
#include "bindings/transport/dry_run_caster.hpp"
#include "bindings/transport/record_views.hpp"
#include "bindings/transport/repr_pretty.hpp"
#include "clients/hitachi/hitachi_client.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace libzor {
namespace {

using ClientClass = nb::class_<HitachiClient, KestrumClientBase>;

// The string is the Python name and the member pointer picks the field. The compiler cannot notice
// two pairs crossed between fields of the same type, so check both halves when editing.
void BindOutputs(nb::class_<HitachiClientParametersOutputs>& outputs) {
  using Outputs = HitachiClientParametersOutputs;
  DefineOptionalProperty(outputs, "energies", &Outputs::energies);
  DefineOptionalProperty(outputs, "spins", &Outputs::spins);
  DefineOptionalProperty(outputs, "execution_time", &Outputs::execution_time);
  DefineOptionalProperty(outputs, "num_outputs", &Outputs::num_outputs);
  DefineOptionalProperty(outputs, "averaged_spins", &Outputs::averaged_spins);
  DefineOptionalProperty(outputs, "averaged_energy", &Outputs::averaged_energy);
  DefineJsonTextForms<Outputs>(outputs, "HitachiClient.Parameters.Outputs");
}

void BindTemperature(nb::class_<HitachiClientParametersTemperature>& temperature) {
  using Temperature = HitachiClientParametersTemperature;
  DefineOptionalProperty(temperature, "temperature_num_steps", &Temperature::temperature_num_steps);
  DefineOptionalProperty(temperature, "temperature_step_length", &Temperature::temperature_step_length);
  DefineOptionalProperty(temperature, "temperature_initial", &Temperature::temperature_initial);
  DefineOptionalProperty(temperature, "temperature_target", &Temperature::temperature_target);
  // Named after the attribute it is reached through.
  DefineJsonTextForms<Temperature>(temperature, "HitachiClient.Parameters.Parameters");
}

void BindParameters(nb::class_<HitachiClientParameters>& parameters) {
  using Parameters = HitachiClientParameters;
  // Python sees type as a plain int. outputs and parameters are returned as views, so an
  // assignment to client.parameters.outputs.spins reaches the client's own settings, and each view
  // keeps the object it came from alive.
  parameters
      .def_prop_rw(
          "type", [](const Parameters& self) { return static_cast<int32_t>(self.type.Get()); },
          [](Parameters& self, int32_t value) {
            // The accepted range is 3 to 5 inclusive: 2 and 6 both throw, which nanobind raises as
            // ValueError. The check precedes the cast and Set, so a refused value leaves the old
            // type in place.
            if (value < 3 || value > 5) throw std::invalid_argument(fmt::format("type {} is not supported.", value));
            self.type.Set(static_cast<Type>(value));
          })
      .def_prop_ro(
          "outputs", [](Parameters& self) -> HitachiClientParametersOutputs& { return self.outputs; },
          nb::rv_policy::reference_internal)
      .def_prop_ro(
          "parameters", [](Parameters& self) -> HitachiClientParametersTemperature& { return self.parameters; },
          nb::rv_policy::reference_internal);
  DefineOptionalProperty(parameters, "num_executions", &Parameters::num_executions);
  DefineJsonTextForms<Parameters>(parameters, "HitachiClient.Parameters");
}

void BindResult(nb::class_<HitachiClientResult>& result, nb::class_<HitachiClientResultResult>& outcome) {
  using Outcome = HitachiClientResultResult;
  // The first positional argument of timedelta is days, hence the microseconds keyword. A stored
  // 1234567 gives 1234 microseconds, and 999 gives zero.
  outcome
      .def_prop_ro("execution_time",
                   [](const Outcome& self) {
                     // Nanoseconds to whole microseconds, toward zero, in integers.
                     return nb::module_::import_("datetime").attr("timedelta")(
                         "microseconds"_a = self.execution_time / 1000);
                   },
                   nb::sig("def execution_time(self) -> datetime.timedelta"))
      .def_prop_ro("energies",
                   [](nb::handle self) {
                     // values must be a reference to the vector inside self; a local copy would be
                     // gone on return, and self would not own its data.
                     const auto& values = nb::cast<const Outcome&>(self).energies;
                     return ReadOnlyArray(values.data(), values.size(), self);
                   })
      .def_prop_ro("spins",
                   [](const Outcome& self) {
                     // The outer list has one entry per output, and each entry is a list of (x, y,
                     // s) tuples. The cast makes s a Python int whatever integer type the record
                     // stores. The lists are built anew on each read, so editing them leaves the
                     // result unchanged.
                     nb::list outputs;
                     for (const auto& output : self.spins) {
                       nb::list triples;
                       for (const auto& [x, y, s] : output) triples.append(nb::make_tuple(x, y, static_cast<int>(s)));
                       outputs.append(triples);
                     }
                     return outputs;
                   },
                   nb::sig("def spins(self) -> list[list[tuple[int, int, int]]]"))
      .def_prop_ro("averaged_energy", [](const Outcome& self) { return self.averaged_energy; })
      .def_prop_ro(
          "averaged_spins",
          [](const Outcome& self) -> nb::object {
            // None means the record has no averaged spins, whereas a present but empty set gives
            // an empty list. Unlike the spins above, the third value is an average and goes out as
            // a float.
            if (!self.averaged_spins) return nb::none();
            nb::list triples;
            for (const auto& [x, y, v] : *self.averaged_spins) {
              triples.append(nb::make_tuple(x, y, static_cast<double>(v)));
            }
            return triples;
          },
          nb::sig("def averaged_spins(self) -> typing.Optional[list[tuple[int, int, float]]]"));
  DefineJsonTextForms<Outcome>(outcome, "HitachiClient.Result.Result");

  using Result = HitachiClientResult;
  // message and result come from lambdas that return by value, so each read of result makes a
  // separate Python object. The energies array read from it gets that object, not the outer
  // result, as its owner.
  result.def_ro("status", &Result::status)
      .def_prop_ro("message", [](const Result& self) { return self.message; })
      .def_ro("job_id", &Result::job_id)
      .def_prop_ro("result", [](const Result& self) { return self.result; });
  DefineJsonTextForms<Result>(result, "HitachiClient.Result");
}

// Building the request and running it are two steps. The Matrix overload below converts its
// argument and lands here, so a change to the solve path is made once, and this overload has to be
// declared first.
HitachiClientResult Solve(const HitachiClient& client, const Poly& poly) {
  return client.SolveImpl(client.BuildRequest(poly, false));
}
HitachiClientResult Solve(const HitachiClient& client, const Matrix& matrix) { return Solve(client, matrix.to_poly()); }
// Both dry runs pass the same false that BuildRequest gets above, so a change to that flag has to
// be made in all three places.
void DryRun(const HitachiClient& client, const Poly& poly) { client.DumpRequest(poly, false); }
void DryRun(const HitachiClient& client, const Matrix& matrix) { client.DumpRequest(matrix.to_poly(), false); }

// Real solves before dry runs, Poly before Matrix.
void BindSolves(ClientClass& cls) {
  // The generic lambdas are instantiated for each objective type, and C++ overload resolution then
  // picks the Poly or Matrix version of Solve and DryRun.
  DefineObjectiveSolveOverloads<HitachiClient>(
      cls, [](const HitachiClient& self, const auto& objective) { return Solve(self, objective); },
      [](const HitachiClient& self, const auto& objective) { DryRun(self, objective); });
}

}  // namespace

// Creation order follows the nesting, since a class needs its scope to exist. The innermost record
// is a Result inside Result, reached in Python as HitachiClient.Result.Result.
void BindHitachiClient(nb::module_& m) {
  ClientClass cls(m, "HitachiClient");
  nb::class_<HitachiClientParameters> parameters(cls, "Parameters");
  nb::class_<HitachiClientParametersOutputs> outputs(parameters, "Outputs");
  nb::class_<HitachiClientParametersTemperature> temperature(parameters, "TemperatureParameters");
  nb::class_<HitachiClientResult> result(cls, "Result");
  nb::class_<HitachiClientResultResult> outcome(result, "Result");

  // A call without arguments matches both constructors; the empty one is registered first and so
  // takes it. The second serves one to three arguments, by position or keyword.
  cls.def(nb::init<>())
      .def(nb::init<std::string, std::string, std::optional<std::string>>(), "token"_a = "", "url"_a = "",
           "proxy"_a = nb::none());

  BindOutputs(outputs);
  BindTemperature(temperature);
  BindParameters(parameters);
  BindResult(result, outcome);

  DefineProperty(cls, "url", &HitachiClient::url);
  DefineProperty(cls, "token", &HitachiClient::token);
  DefineOptionalProperty(cls, "proxy", &HitachiClient::proxy);
  DefineOptionalProperty(cls, "write_request_data", &HitachiClient::write_request_data);
  DefineOptionalProperty(cls, "write_response_data", &HitachiClient::write_response_data);
  // The & in the lambda's return type matters as much as the policy: without it the lambda would
  // return by value, and settings made through client.parameters would be lost.
  cls.def_prop_ro(
      "parameters", [](HitachiClient& self) -> HitachiClientParameters& { return self.parameters; },
      nb::rv_policy::reference_internal);
  BindSolves(cls);
  cls.def_prop_ro("graph", [](const HitachiClient& self) { return self.graph(); });
  DefineJsonTextForms<HitachiClient>(cls, "HitachiClient");
  // The version is a class constant and ignores the instance; acceptable_degrees is asked of the
  // instance.
  cls.def_prop_ro("version", [](const HitachiClient&) { return std::string(HitachiClient::kVersion); })
      .def_prop_ro("acceptable_degrees", [](const HitachiClient& self) { return self.acceptable_degrees(); });
}

}  // namespace libzor
