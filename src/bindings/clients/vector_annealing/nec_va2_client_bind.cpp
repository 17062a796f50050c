// Python classes NECVA2Client, NECVA2Client.Parameters, NECVA2Client.VectorMode
// and NECVA2Client.Result(.Timing, .Result).
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "bindings/clients/client_bind_helpers.hpp"
#include "bindings/model/conversion_enum_caster.hpp"
#include "bindings/module/path_caster.hpp"
#include "bindings/module/registrars.hpp"
#include "bindings/transport/dry_run_caster.hpp"
#include "bindings/transport/record_views.hpp"
#include "bindings/transport/repr_pretty.hpp"
#include "clients/vector_annealing/nec_va2_client.hpp"
#include "constraint/constraint_list.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace libzor {
namespace {

/// The `timeout` argument: True and False are refused.
using TimeoutArgument = WholeSecondsArgument<false>;

/// The `vector_mode` argument: a member, its value, a member name (resolved by the setter, so
/// that an unknown name is a ValueError), or None.
struct VectorModeArgument {
  std::optional<NECVA2ClientVectorMode> value;
  std::optional<std::string> name{};
};

}  // namespace
}  // namespace libzor

namespace nanobind::detail {

template <>
struct type_caster<libzor::VectorModeArgument> {
  NB_TYPE_CASTER(libzor::VectorModeArgument,
                 const_name("typing.Union[typing.Literal['Accuracy', 'Speed'], ") +
                     make_caster<libzor::NECVA2ClientVectorMode>::Name + const_name("]"))

  bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
    if (src.is_none()) return true;
    if (PyUnicode_Check(src.ptr())) {
      make_caster<std::string> text;
      if (!text.from_python(src, flags, cleanup)) return false;
      value.name = std::move(text.value);
      return true;
    }
    make_caster<libzor::NECVA2ClientVectorMode> member;
    if (!member.from_python(src, flags, cleanup)) return false;
    value.value = member.value;
    return true;
  }

  static handle from_cpp(const libzor::VectorModeArgument& argument, rv_policy policy, cleanup_list* cleanup) noexcept {
    if (!argument.value) return none().release();
    return make_caster<libzor::NECVA2ClientVectorMode>::from_cpp(*argument.value, policy, cleanup);
  }
};

}  // namespace nanobind::detail

namespace libzor {
namespace {

std::optional<NECVA2ClientVectorMode> Resolve(const VectorModeArgument& argument) {
  if (!argument.name) return argument.value;
  for (const auto mode : {NECVA2ClientVectorMode::Accuracy, NECVA2ClientVectorMode::Speed}) {
    if (EqualsIgnoringAsciiCase(*argument.name, VectorModeName(mode))) return mode;
  }
  throw std::invalid_argument(
      fmt::format("conversion from string {} to enum type {} failed", *argument.name, "NECVA2ClientVectorMode"));
}

using ConstraintVector = std::vector<std::shared_ptr<Constraint>>;
using ClientClass = nb::class_<NECVA2Client, KestrumClientBase>;

void BindParameters(nb::class_<NECVA2ClientParameters>& parameters) {
  using Parameters = NECVA2ClientParameters;
  DefineOptionalProperty(parameters, "num_reads", &Parameters::num_reads);
  DefineOptionalProperty(parameters, "num_results", &Parameters::num_results);
  DefineOptionalProperty(parameters, "num_sweeps", &Parameters::num_sweeps);
  DefineOptionalProperty(parameters, "beta_range", &Parameters::beta_range);
  DefineOptionalProperty(parameters, "beta_list", &Parameters::beta_list);
  DefineOptionalProperty(parameters, "dense", &Parameters::dense);
  parameters.def_prop_rw(
      "vector_mode", [](const Parameters& self) { return VectorModeArgument{self.vector_mode.Get()}; },
      [](Parameters& self, const VectorModeArgument& value) { self.vector_mode.Set(Resolve(value)); },
      nb::for_getter(nb::sig("def vector_mode(self) -> typing.Optional[kestrum.NECVA2Client.VectorMode]")),
      nb::arg("value").none());
  parameters.def_prop_rw(
      "timeout", [](const Parameters& self) { return TimeoutArgument{self.timeout.Get()}; },
      [](Parameters& self, TimeoutArgument value) { self.timeout.Set(value.value); }, nb::arg("value").none());
  DefineOptionalProperty(parameters, "ve_num", &Parameters::ve_num);
  DefineJsonTextForms<Parameters>(parameters, "NECVA2Client.Parameters");
}

nb::object Seconds(double seconds) { return TimedeltaFromMilliseconds(seconds * 1000.0); }

void BindResult(nb::class_<NECVA2ClientResult>& result, nb::class_<NECVA2ClientResultTiming>& timing,
                nb::class_<NECVA2ClientResultResult>& entry) {
  using Timing = NECVA2ClientResultTiming;
  timing
      .def_prop_ro("execution_time", [](const Timing& self) { return Seconds(self.execution_time); },
                   nb::sig("def execution_time(self) -> datetime.timedelta"))
      .def_prop_ro("solve_qubo_time", [](const Timing& self) { return Seconds(self.solve_qubo_time); },
                   nb::sig("def solve_qubo_time(self) -> datetime.timedelta"))
      .def_prop_ro("queue_time", [](const Timing& self) { return Seconds(self.queue_time); },
                   nb::sig("def queue_time(self) -> datetime.timedelta"));
  DefineJsonTextForms<Timing>(timing, "NECVA2Client.Result.Timing");

  using Entry = NECVA2ClientResultResult;
  entry.def_ro("constraint", &Entry::constraint)
      .def_ro("energy", &Entry::energy)
      .def_ro("memory_usage", &Entry::memory_usage)
      .def_prop_ro("spin",
                   [](const Entry& self) {
                     nb::dict spins;
                     for (const auto& [key, value] : self.spin) spins[nb::str(key.data(), key.size())] = value;
                     return spins;
                   },
                   nb::sig("def spin(self) -> dict[str, int]"))
      .def_prop_ro("time", [](const Entry& self) { return Seconds(self.time); },
                   nb::sig("def time(self) -> datetime.timedelta"));
  DefineJsonTextForms<Entry>(entry, "NECVA2Client.Result.Result");

  using Result = NECVA2ClientResult;
  result
      .def_prop_ro("result",
                   [](nb::handle self) {
                     // Each item refers into this result and keeps it alive.
                     nb::list items;
                     auto& record = nb::cast<Result&>(self);
                     for (auto& item : record.result) {
                       items.append(nb::cast(&item, nb::rv_policy::reference_internal, self));
                     }
                     return items;
                   },
                   nb::sig("def result(self) -> list[kestrum.NECVA2Client.Result.Result]"))
      .def_prop_ro(
          "timing", [](Result& self) -> Timing& { return self.timing; }, nb::rv_policy::reference_internal);
  DefineJsonTextForms<Result>(result, "NECVA2Client.Result");
}

NECVA2ClientResult Solve(const NECVA2Client& client, const Poly& objective, const ConstraintVector& constraints) {
  return client.SolveImpl(client.BuildRequest(objective, constraints, false));
}
NECVA2ClientResult Solve(const NECVA2Client& client, const Matrix& objective, const ConstraintVector& constraints) {
  return client.SolveMatrix(objective, constraints, false);
}

void BindSolves(ClientClass& cls) {
  DefineSolveOverloads<NECVA2Client>(
      cls,
      [](const NECVA2Client& self, const auto& objective, const ConstraintVector& constraints, bool) {
        return Solve(self, objective, constraints);
      },
      [](const NECVA2Client& self, const auto& objective, const ConstraintVector& constraints, bool) {
        self.DumpRequest(objective, constraints, false);
      });
}

}  // namespace

void BindNECVA2Client(nb::module_& m) {
  ClientClass cls(m, "NECVA2Client");
  nb::class_<NECVA2ClientParameters> parameters(cls, "Parameters");
  nb::class_<NECVA2ClientResult> result(cls, "Result");
  nb::class_<NECVA2ClientResultTiming> timing(result, "Timing");
  nb::class_<NECVA2ClientResultResult> entry(result, "Result");

  nb::enum_<NECVA2ClientVectorMode> mode(cls, "VectorMode");
  for (const auto member : {NECVA2ClientVectorMode::Accuracy, NECVA2ClientVectorMode::Speed}) {
    mode.value(std::string(VectorModeName(member)).c_str(), member);
  }
  DefineEnumText(mode);

  BindParameters(parameters);
  BindResult(result, timing, entry);

  cls.def(nb::init<>())
      .def(nb::init<std::string, std::string, std::optional<std::string>>(), "token"_a = "", "url"_a = "",
           "proxy"_a = nb::none());
  DefineProperty(cls, "url", &NECVA2Client::url);
  DefineProperty(cls, "token", &NECVA2Client::token);
  DefineOptionalProperty(cls, "proxy", &NECVA2Client::proxy);
  DefineOptionalProperty(cls, "write_request_data", &NECVA2Client::write_request_data);
  DefineOptionalProperty(cls, "write_response_data", &NECVA2Client::write_response_data);
  DefineProperty(cls, "set_onehot", &NECVA2Client::set_onehot);
  DefineProperty(cls, "set_fixed", &NECVA2Client::set_fixed);
  DefineProperty(cls, "set_andzero", &NECVA2Client::set_andzero);
  DefineProperty(cls, "set_orone", &NECVA2Client::set_orone);
  DefineProperty(cls, "set_supplement", &NECVA2Client::set_supplement);
  DefineProperty(cls, "set_maxone", &NECVA2Client::set_maxone);
  DefineProperty(cls, "set_minmaxone", &NECVA2Client::set_minmaxone);
  cls.def_prop_ro(
         "parameters", [](NECVA2Client& self) -> NECVA2ClientParameters& { return self.parameters; },
         nb::rv_policy::reference_internal)
      .def_prop_ro("version", [](const NECVA2Client& self) { return self.version(); })
      .def_prop_ro("acceptable_degrees", [](const NECVA2Client& self) { return self.acceptable_degrees(); });
  BindSolves(cls);
  DefineJsonTextForms<NECVA2Client>(cls, "NECVA2Client");
}

}  // namespace libzor
