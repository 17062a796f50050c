// Python classes ToshibaSQBM2Client, ToshibaSQBM2Client.Parameters,
// ToshibaSQBM2Client.Solution, ToshibaSQBM2Client.Result and the enum
// ToshibaSQBM2Client.Solver.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "bindings/model/conversion_enum_caster.hpp"
#include "bindings/module/path_caster.hpp"
#include "bindings/module/registrars.hpp"
#include "bindings/transport/dry_run_caster.hpp"
#include "bindings/transport/record_views.hpp"
#include "bindings/transport/repr_pretty.hpp"
#include "clients/sqbm/toshiba_sqbm2_client.hpp"
#include "constraint/constraint_list.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace libzor {
namespace {

/// A duration argument in seconds: a number (taken as seconds), a datetime.timedelta, or None.
struct SqbmSecondsArgument {
  std::optional<ToshibaSQBM2ClientParameters::Seconds> value;
};

}  // namespace
}  // namespace libzor

namespace nanobind::detail {

template <>
struct enum_argument_literal<libzor::ToshibaSQBM2ClientSolver> {
  static constexpr auto name = const_name("typing.Literal['Qubo', 'Qplib', 'Pubo']");
};

template <>
struct type_caster<libzor::SqbmSecondsArgument> {
  NB_TYPE_CASTER(libzor::SqbmSecondsArgument,
                 io_name("typing.Union[float, datetime.timedelta, None]", "typing.Optional[datetime.timedelta]"))

  // The conversions are the shared seconds argument's; only the shown type differs.
  bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
    make_caster<libzor::SecondsArgument> shared;
    if (!shared.from_python(src, flags, cleanup)) return false;
    value.value.reset();
    if (shared.value.value) value.value = libzor::ToshibaSQBM2ClientParameters::Seconds(*shared.value.value);
    return true;
  }

  static handle from_cpp(const libzor::SqbmSecondsArgument& argument, rv_policy policy,
                         cleanup_list* cleanup) noexcept {
    libzor::SecondsArgument shared;
    if (argument.value) shared.value = argument.value->count();
    return make_caster<libzor::SecondsArgument>::from_cpp(shared, policy, cleanup);
  }
};

}  // namespace nanobind::detail

namespace libzor {
namespace {

using Parameters = ToshibaSQBM2ClientParameters;
using Solution = ToshibaSQBM2ClientSolution;
using Result = ToshibaSQBM2ClientResult;
using Client = ToshibaSQBM2Client;
using ClientClass = nb::class_<Client, KestrumClientBase>;
using ConstraintVector = Client::ConstraintVector;

template <typename Class>
void DefineInt(Class& cls, const char* name, Property<std::optional<int>> Parameters::*member) {
  cls.def_prop_rw(
      name, [member](const Parameters& self) { return (self.*member).Get(); },
      [member](Parameters& self, std::optional<int> value) { (self.*member).Set(value); }, nb::arg("value").none());
}

// Single precision: a value passes through a 32-bit float on the way in.
template <typename Class>
void DefineFloat(Class& cls, const char* name, Property<std::optional<float>> Parameters::*member) {
  cls.def_prop_rw(
      name,
      [member](const Parameters& self) -> std::optional<double> {
        const auto value = (self.*member).Get();
        if (!value) return std::nullopt;
        return static_cast<double>(*value);
      },
      [name, member](Parameters& self, std::optional<double> value) {
        // A finite value beyond a float would become an infinity on the way in.
        if (value && std::isfinite(*value) && std::abs(*value) > std::numeric_limits<float>::max()) {
          throw std::invalid_argument(
              fmt::format("{} must be within the range of a 32-bit float, not {}", name, *value));
        }
        (self.*member).Set(value ? std::optional<float>(static_cast<float>(*value)) : std::nullopt);
      },
      nb::arg("value").none());
}

template <typename Class>
void DefineSeconds(Class& cls, const char* name, Property<std::optional<Parameters::Seconds>> Parameters::*member) {
  cls.def_prop_rw(
      name, [member](const Parameters& self) { return SqbmSecondsArgument{(self.*member).Get()}; },
      [member](Parameters& self, SqbmSecondsArgument value) { (self.*member).Set(value.value); },
      nb::arg("value").none());
}

void DefineParameters(nb::class_<Parameters>& cls) {
  DefineInt(cls, "steps", &Parameters::steps);
  DefineInt(cls, "loops", &Parameters::loops);
  DefineSeconds(cls, "timeout", &Parameters::timeout);
  DefineSeconds(cls, "maxwait", &Parameters::maxwait);
  DefineFloat(cls, "target", &Parameters::target);
  DefineInt(cls, "maxout", &Parameters::maxout);
  DefineFloat(cls, "dt", &Parameters::dt);
  DefineFloat(cls, "C", &Parameters::C);
  DefineInt(cls, "algo", &Parameters::algo);
  cls.def_prop_rw(
      "algos", [](const Parameters& self) { return self.algos.Get(); },
      [](Parameters& self, std::optional<std::string> value) { self.algos.Set(std::move(value)); },
      nb::arg("value").none());
  DefineInt(cls, "blocks", &Parameters::blocks);
  DefineInt(cls, "multishot", &Parameters::multishot);
  DefineInt(cls, "PD3Orate", &Parameters::PD3Orate);
  DefineFloat(cls, "phi", &Parameters::phi);
  DefineInt(cls, "detail_level", &Parameters::detail_level);
  DefineInt(cls, "detail_log", &Parameters::detail_log);
  DefineInt(cls, "HMCweight", &Parameters::HMCweight);
  DefineInt(cls, "HMCsteps", &Parameters::HMCsteps);
  DefineJsonTextForms<Parameters>(cls, "ToshibaSQBM2Client.Parameters");
}

void DefineSolution(nb::class_<Solution>& cls) {
  cls.def_ro("value", &Solution::value)
      .def_prop_ro("result",
                   [](nb::handle self) {
                     // A writable view of the record's own values, keeping the record's owner alive.
                     static double empty = 0.0;
                     std::vector<double>& values = nb::cast<Solution&>(self).result;
                     const std::size_t shape[1] = {values.size()};
                     return nb::ndarray<nb::numpy, double, nb::ndim<1>>(values.empty() ? &empty : values.data(), 1,
                                                                         shape, self);
                   })
      .def_prop_ro(
          "param", [](Solution& self) -> Parameters& { return self.param; }, nb::rv_policy::reference_internal)
      .def_ro("count", &Solution::count);
  DefineJsonTextForms<Solution>(cls, "ToshibaSQBM2Client.Solution");
}

void DefineResult(nb::class_<Result, Solution>& cls) {
  cls.def_ro("id", &Result::id)
      .def_prop_ro("time", [](const Result& self) { return SqbmSecondsArgument{Parameters::Seconds(self.time)}; })
      .def_prop_ro("wait", [](const Result& self) { return SqbmSecondsArgument{Parameters::Seconds(self.wait)}; })
      .def_ro("message", &Result::message)
      .def_ro("runs", &Result::runs)
      .def_prop_ro("others", [](const Result& self) {
        // Copies: the elements are independent of the result and of each other.
        nb::list others;
        for (const Solution& other : self.others) others.append(nb::cast(Solution(other), nb::rv_policy::move));
        return others;
      }, nb::sig("def others(self) -> list[kestrum.ToshibaSQBM2Client.Solution]"));
  DefineJsonTextForms<Result>(cls, "ToshibaSQBM2Client.Result");
}

// The objective of the constraint-only overloads: no terms, no allocator.
const Poly& ZeroObjective() {
  static const Poly zero;
  return zero;
}

ConstraintVector ConstraintsOf(const std::shared_ptr<Constraint>& constraint) { return {constraint}; }
ConstraintVector ConstraintsOf(const ConstraintList& list) { return ConstraintVector(list.begin(), list.end()); }

// Overloads: objective; constraint; objective and constraint. False before True. A model given
// here is sent as it is: the payload builders check it (validated false).
template <typename Objective>
void DefineObjectiveSolves(ClientClass& cls) {
  cls.def(
      "solve",
      [](const Client& self, const Objective& objective, DryRunFlag<false>) { return self.Solve(objective, {}, false); },
      "objective"_a, "dry_run"_a = DryRunFlag<false>{});
}

template <typename ConstraintArgument>
void DefineConstraintSolves(ClientClass& cls) {
  cls.def(
      "solve",
      [](const Client& self, const ConstraintArgument& constraint, DryRunFlag<false>) {
        return self.Solve(ZeroObjective(), ConstraintsOf(constraint), false);
      },
      "constraint"_a, "dry_run"_a = DryRunFlag<false>{});
}

template <typename Objective, typename ConstraintArgument>
void DefinePairSolves(ClientClass& cls) {
  cls.def(
      "solve",
      [](const Client& self, const Objective& objective, const ConstraintArgument& constraint, DryRunFlag<false>) {
        return self.Solve(objective, ConstraintsOf(constraint), false);
      },
      "objective"_a, "constraint"_a, "dry_run"_a = DryRunFlag<false>{});
}

template <typename Objective>
void DefineObjectiveDryRuns(ClientClass& cls) {
  cls.def(
      "solve",
      [](const Client& self, const Objective& objective, DryRunFlag<true>) { self.WriteRequest(objective, {}, false); },
      "objective"_a, "dry_run"_a);
}

template <typename ConstraintArgument>
void DefineConstraintDryRuns(ClientClass& cls) {
  cls.def(
      "solve",
      [](const Client& self, const ConstraintArgument& constraint, DryRunFlag<true>) {
        self.WriteRequest(ZeroObjective(), ConstraintsOf(constraint), false);
      },
      "constraint"_a, "dry_run"_a);
}

template <typename Objective, typename ConstraintArgument>
void DefinePairDryRuns(ClientClass& cls) {
  cls.def(
      "solve",
      [](const Client& self, const Objective& objective, const ConstraintArgument& constraint, DryRunFlag<true>) {
        self.WriteRequest(objective, ConstraintsOf(constraint), false);
      },
      "objective"_a, "constraint"_a, "dry_run"_a);
}

void DefineSolves(ClientClass& cls) {
  using ConstraintPtr = std::shared_ptr<Constraint>;
  DefineObjectiveSolves<Poly>(cls);
  DefineObjectiveSolves<Matrix>(cls);
  DefineConstraintSolves<ConstraintPtr>(cls);
  DefineConstraintSolves<ConstraintList>(cls);
  DefinePairSolves<Poly, ConstraintPtr>(cls);
  DefinePairSolves<Poly, ConstraintList>(cls);
  DefinePairSolves<Matrix, ConstraintPtr>(cls);
  DefinePairSolves<Matrix, ConstraintList>(cls);
  DefineObjectiveDryRuns<Poly>(cls);
  DefineObjectiveDryRuns<Matrix>(cls);
  DefineConstraintDryRuns<ConstraintPtr>(cls);
  DefineConstraintDryRuns<ConstraintList>(cls);
  DefinePairDryRuns<Poly, ConstraintPtr>(cls);
  DefinePairDryRuns<Poly, ConstraintList>(cls);
  DefinePairDryRuns<Matrix, ConstraintPtr>(cls);
  DefinePairDryRuns<Matrix, ConstraintList>(cls);
}

void DefineClient(ClientClass& cls) {
  cls.def(nb::init<>())
      .def(nb::init<std::string, std::string, std::optional<std::string>>(), "token"_a = "", "url"_a = "",
           "proxy"_a = nb::none())
      .def_prop_rw(
          "url", [](const Client& self) { return self.url.Get(); },
          [](Client& self, std::string value) { self.url.Set(std::move(value)); })
      .def_prop_rw(
          "token", [](const Client& self) { return self.token.Get(); },
          [](Client& self, std::string value) { self.token.Set(std::move(value)); })
      .def_prop_rw(
          "proxy", [](const Client& self) { return self.proxy.Get(); },
          [](Client& self, std::optional<std::string> value) { self.proxy.Set(std::move(value)); },
          nb::arg("value").none())
      .def_prop_rw(
          "compression", [](const Client& self) { return self.compression.Get(); },
          [](Client& self, bool value) { self.compression.Set(value); })
      .def_prop_rw(
          "solver", [](const Client& self) { return self.solver.Get(); },
          [](Client& self, EnumArgument<ToshibaSQBM2ClientSolver> value) {
            if (const auto* name = std::get_if<std::string>(&value.value)) {
              self.solver.Set(ParseToshibaSQBM2ClientSolver(*name));
            } else {
              self.solver.Set(std::get<ToshibaSQBM2ClientSolver>(value.value));
            }
          },
          // A member or its name only: no integer (True included) stands for a member.
          nb::arg("value").noconvert())
      .def_prop_rw(
          "write_request_data", [](const Client& self) { return self.write_request_data.Get(); },
          [](Client& self, std::optional<std::filesystem::path> value) {
            self.write_request_data.Set(std::move(value));
          },
          nb::arg("value").none())
      .def_prop_rw(
          "write_response_data", [](const Client& self) { return self.write_response_data.Get(); },
          [](Client& self, std::optional<std::filesystem::path> value) {
            self.write_response_data.Set(std::move(value));
          },
          nb::arg("value").none())
      .def_prop_ro(
          "parameters", [](Client& self) -> Parameters& { return self.parameters; },
          nb::rv_policy::reference_internal)
      .def_prop_ro("version", [](const Client& self) { return self.version(); })
      .def_prop_ro("acceptable_degrees", [](const Client& self) { return self.acceptable_degrees(); })
      .def("health_check", [](const Client& self) { return self.health_check(); });
  DefineSolves(cls);
  DefineJsonTextForms<Client>(cls, "ToshibaSQBM2Client");
}

}  // namespace

void BindToshibaSQBM2Client(nb::module_& m) {
  // Every class first, then the members, so that signatures name the classes they use.
  ClientClass cls(m, "ToshibaSQBM2Client");
  nb::class_<Parameters> parameters(cls, "Parameters");
  nb::class_<Solution> solution(cls, "Solution");
  nb::class_<Result, Solution> result(cls, "Result");
  nb::enum_<ToshibaSQBM2ClientSolver> solver(cls, "Solver");
  solver.value("Qubo", ToshibaSQBM2ClientSolver::Qubo)
      .value("Qplib", ToshibaSQBM2ClientSolver::Qplib)
      .value("Pubo", ToshibaSQBM2ClientSolver::Pubo);
  solver.def("__str__", [](ToshibaSQBM2ClientSolver value) { return std::string(ToshibaSQBM2ClientSolverName(value)); })
      .def("__repr__", [](ToshibaSQBM2ClientSolver value) {
        return fmt::format("ToshibaSQBM2ClientSolver.{}", ToshibaSQBM2ClientSolverName(value));
      });

  DefineParameters(parameters);
  DefineSolution(solution);
  DefineResult(result);
  DefineClient(cls);
}

}  // namespace libzor
