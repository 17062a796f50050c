// Python classes TarnwellClient, TarnwellClient.Parameters(.Outputs) and
// TarnwellClient.Result(.ExecutionTime, .ExecutionParameters).
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include <memory>
#include <vector>

#include "bindings/clients/client_bind_helpers.hpp"
#include "bindings/module/path_caster.hpp"
#include "bindings/module/registrars.hpp"
#include "bindings/transport/dry_run_caster.hpp"
#include "bindings/transport/record_views.hpp"
#include "bindings/transport/repr_pretty.hpp"
#include "clients/hosted/tarnwell_client.hpp"
#include "constraint/constraint_list.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace libzor {
namespace {

using ConstraintVector = std::vector<std::shared_ptr<Constraint>>;

using ClientClass = nb::class_<TarnwellClient, KestrumClientBase>;

// The class_ objects made here are local handles. The Python types outlive them as attributes of
// the client class, so nothing has to be returned to the caller.
void BindParameters(ClientClass& client) {
  nb::class_<TarnwellClientParameters> parameters(client, "Parameters");
  nb::class_<TarnwellClientParametersOutputs> outputs(parameters, "Outputs");

  using Outputs = TarnwellClientParametersOutputs;
  DefineOptionalProperty(outputs, "spins", &Outputs::spins);
  DefineOptionalProperty(outputs, "energies", &Outputs::energies);
  DefineOptionalProperty(outputs, "sort", &Outputs::sort);
  DefineOptionalProperty(outputs, "duplicate", &Outputs::duplicate);
  DefineOptionalProperty(outputs, "feasibilities", &Outputs::feasibilities);
  DefineOptionalProperty(outputs, "num_outputs", &Outputs::num_outputs);
  DefineJsonTextForms<Outputs>(outputs, "TarnwellClient.Parameters.Outputs");

  using Parameters = TarnwellClientParameters;
  // Get("timeout") is evaluated before Set is entered, so if it throws, the old timeout stays.
  // none() lets None get as far as the caster of MillisecondsArgument.
  parameters.def_prop_rw(
      "timeout", [](const Parameters& self) { return MillisecondsArgument{self.timeout.Get()}; },
      [](Parameters& self, MillisecondsArgument value) { self.timeout.Set(value.Get("timeout")); },
      nb::arg("value").none());
  DefineOptionalProperty(parameters, "num_gpus", &Parameters::num_gpus);
  DefineOptionalProperty(parameters, "penalty_calibration", &Parameters::penalty_calibration);
  // The getter takes a non-const self because Python writes through the reference it returns:
  // client.parameters.outputs.sort = x changes the client's own settings.
  parameters.def_prop_ro(
      "outputs", [](Parameters& self) -> Outputs& { return self.outputs; }, nb::rv_policy::reference_internal);
  DefineJsonTextForms<Parameters>(parameters, "TarnwellClient.Parameters");
}

// Result is created first because it is the scope of the two nested classes.
void BindResult(ClientClass& client) {
  nb::class_<TarnwellClientResult> result(client, "Result");
  nb::class_<TarnwellClientResultExecutionTime> time(result, "ExecutionTime");
  nb::class_<TarnwellClientResultExecutionParameters> parameters(result, "ExecutionParameters");

  using Time = TarnwellClientResultExecutionTime;
  time.def_prop_ro("annealing_time", [](const Time& self) { return TimedeltaFromMilliseconds(self.annealing_time); },
                   nb::sig("def annealing_time(self) -> datetime.timedelta"))
      .def_prop_ro("queue_time", [](const Time& self) { return TimedeltaFromMilliseconds(self.queue_time); },
                   nb::sig("def queue_time(self) -> datetime.timedelta"))
      .def_prop_ro("cpu_time", [](const Time& self) { return TimedeltaFromMilliseconds(self.cpu_time); },
                   nb::sig("def cpu_time(self) -> datetime.timedelta"))
      .def_prop_ro(
          "time_stamps",
          [](const Time& self) {
            // count() drops the chrono unit, so this holds only while the stamps are kept in
            // milliseconds: a count of 250 becomes a quarter of a second. Another duration type
            // would need a duration_cast here.
            nb::list stamps;
            for (const auto& stamp : self.time_stamps) stamps.append(TimedeltaFromMilliseconds(stamp.count()));
            return stamps;
          },
          nb::sig("def time_stamps(self) -> list[datetime.timedelta]"));
  DefineJsonTextForms<Time>(time, "TarnwellClient.Result.ExecutionTime");

  using Parameters = TarnwellClientResultExecutionParameters;
  // Parameters now names the record reported with a result. Its fields are read-only, unlike the
  // num_gpus, timeout and penalty_calibration that are set on the client's own parameters.
  parameters.def_ro("num_gpus", &Parameters::num_gpus)
      .def_prop_ro("timeout", [](const Parameters& self) { return TimedeltaFromMilliseconds(self.timeout); },
                   nb::sig("def timeout(self) -> datetime.timedelta"))
      .def_ro("num_iterations", &Parameters::num_iterations)
      .def_ro("penalty_calibration", &Parameters::penalty_calibration)
      .def_prop_ro("penalty_multipliers",
                   [](nb::handle self) {
                     // self is the ExecutionParameters object, itself a view into a Result that it
                     // keeps alive, so the owner given to the array leads back to the record
                     // holding the numbers.
                     const auto& values = nb::cast<const Parameters&>(self).penalty_multipliers;
                     return ReadOnlyArray(values.data(), values.size(), self);
                   })
      .def_ro("version", &Parameters::version);
  DefineJsonTextForms<Parameters>(parameters, "TarnwellClient.Result.ExecutionParameters");

  using Result = TarnwellClientResult;
  // execution_time and execution_parameters are returned as views into this Result, not copies, so
  // holding either one in Python keeps the whole Result alive, spins included.
  result
      .def_prop_ro(
          "execution_time", [](Result& self) -> Time& { return self.execution_time; },
          nb::rv_policy::reference_internal)
      .def_prop_ro("energies",
                   [](nb::handle self) {
                     const auto& values = nb::cast<const Result&>(self).energies;
                     return ReadOnlyArray(values.data(), values.size(), self);
                   })
      .def_prop_ro("spins",
                   [](nb::handle self) {
                     nb::list spins;
                     // One array is made per spin vector, and the loop variable has to be a
                     // reference: the owner passed along is self, which holds the original vectors
                     // but not a copy made in the loop.
                     for (const auto& spin : nb::cast<const Result&>(self).spins) {
                       spins.append(ReadOnlyArray(spin.data(), spin.size(), self));
                     }
                     return spins;
                   },
                   nb::sig("def spins(self) -> list[numpy.ndarray[dtype=int8, shape=(*), writable=False]]"))
      .def_prop_ro("feasibilities",
                   [](nb::handle self) {
                     // data() needs contiguous elements, so the record's field cannot become a
                     // std::vector of bool, which has no data().
                     const auto& values = nb::cast<const Result&>(self).feasibilities;
                     return ReadOnlyArray(values.data(), values.size(), self);
                   })
      .def_prop_ro(
          "execution_parameters", [](Result& self) -> Parameters& { return self.execution_parameters; },
          nb::rv_policy::reference_internal)
      .def_ro("message", &Result::message);
  DefineJsonTextForms<Result>(result, "TarnwellClient.Result");
}

// The request is built first and then handed to SolveImpl. The false here, in the Matrix overload
// and in the dry run below has to change together.
TarnwellClientResult Solve(const TarnwellClient& client, const Poly& objective, const ConstraintVector& constraints) {
  return client.SolveImpl(client.BuildPolyRequest(objective, constraints, false));
}
// A Matrix has its own request builder and is not turned into a Poly here.
TarnwellClientResult Solve(const TarnwellClient& client, const Matrix& objective, const ConstraintVector& constraints) {
  return client.SolveImpl(client.BuildMatrixRequest(objective, constraints, false));
}

void BindSolves(ClientClass& cls) {
  // The unnamed bool is the objective_only flag that DefineSolveOverloads passes to both
  // callables. This client makes no use of it, but the parameter must stay for the call to fit.
  // The objective's type selects the Solve or DumpRequest overload.
  DefineSolveOverloads<TarnwellClient>(
      cls,
      [](const TarnwellClient& self, const auto& objective, const ConstraintVector& constraints, bool) {
        return Solve(self, objective, constraints);
      },
      [](const TarnwellClient& self, const auto& objective, const ConstraintVector& constraints, bool) {
        self.DumpRequest(objective, constraints, false);
      });
}

}  // namespace

void BindTarnwellClient(nb::module_& m) {
  // The base class has to be registered before this line runs, because nanobind looks it up when
  // it creates the type.
  nb::class_<TarnwellClient, KestrumClientBase> cls(m, "TarnwellClient");
  BindParameters(cls);
  BindResult(cls);

  // TarnwellClient() fits both constructors and goes to the empty one, which is registered first.
  // The other takes token, url and proxy in that order or by keyword, and proxy may be None.
  cls.def(nb::init<>())
      .def(nb::init<std::string, std::string, std::optional<std::string>>(), "token"_a = "", "url"_a = "",
           "proxy"_a = nb::none());
  DefineProperty(cls, "url", &TarnwellClient::url);
  DefineProperty(cls, "token", &TarnwellClient::token);
  DefineOptionalProperty(cls, "proxy", &TarnwellClient::proxy);
  DefineProperty(cls, "compression", &TarnwellClient::compression);
  DefineOptionalProperty(cls, "write_request_data", &TarnwellClient::write_request_data);
  DefineOptionalProperty(cls, "write_response_data", &TarnwellClient::write_response_data);
  // This returns the client's own parameters by reference, so a timeout set through it is there
  // for the next solve, and the view keeps the client alive.
  cls.def_prop_ro(
         "parameters", [](TarnwellClient& self) -> TarnwellClientParameters& { return self.parameters; },
         nb::rv_policy::reference_internal)
      .def_prop_ro("version", [](const TarnwellClient& self) { return self.version(); })
      .def_prop_ro("acceptable_degrees", [](const TarnwellClient& self) { return self.acceptable_degrees(); });
  BindSolves(cls);
  DefineJsonTextForms<TarnwellClient>(cls, "TarnwellClient");
}

}  // namespace libzor
