// Python classes DWaveClientParameters, DWaveSamplerClient, LeapHybridSamplerClient
// and LeapHybridCQMSamplerClient.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include <memory>
#include <vector>

#include "array/matrix.hpp"
#include "bindings/clients/client_bind_helpers.hpp"
#include "bindings/clients/dwave/dwave_record_caster.hpp"
#include "bindings/module/path_caster.hpp"
#include "bindings/module/registrars.hpp"
#include "bindings/transport/dry_run_caster.hpp"
#include "bindings/transport/repr_pretty.hpp"
#include "constraint/constraint_list.hpp"
#include "model/unconstrained_objective.hpp"
#include "module/errors.hpp"
#include "transport/json_text.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace libzor {
namespace {

using ConstraintPtr = std::shared_ptr<Constraint>;

// Goes through Python's json module because the values are arbitrary Python objects; one that json
// cannot encode raises TypeError out of the text form that asked for it. The compact form has a
// space after the comma but none after the colon, as in {"a":1, "b":2}. The indented form puts
// each entry on its own line.
std::string JsonDumps(nb::handle value, bool indented) {
  nb::object dumps = nb::module_::import_("json").attr("dumps");
  nb::object text = indented ? dumps(value, "indent"_a = 4) : dumps(value, "separators"_a = nb::make_tuple(", ", ":"));
  return nb::cast<std::string>(nb::str(text));
}

// Uses the type of the object at hand, so a Python subclass shows its own name in the text forms.
std::string TypeName(nb::handle self) { return nb::cast<std::string>(nb::str(self.type().attr("__name__"))); }

void BindParameters(nb::module_& m) {
  // Python calls __getattr__ only after normal lookup has failed, but __setattr__ on each
  // assignment. Writing p.num_reads = 10 therefore creates the dict entry "num_reads", and reading
  // p.num_reads finds no real attribute and falls through to that entry. Names are not checked
  // against any list.
  nb::class_<DWaveClientParameters>(m, "DWaveClientParameters")
      .def(nb::init<>())
      .def(
          "__getattr__", [](const DWaveClientParameters& self, nb::handle name) -> nb::object { return self.dict[name]; },
          nb::sig("def __getattr__(self, arg: object, /) -> typing.Any"))
      .def("__setattr__",
           [](DWaveClientParameters& self, nb::handle name, nb::handle value) {
             // An entry never holds None, as for every other argument of the module.
             if (value.is_none()) throw nb::type_error("DWaveClientParameters.__setattr__(): value must not be None");
             // The dict stores the Python object itself, not a converted copy, so a list assigned
             // here and changed later by the caller is changed in the parameters too.
             self.dict[name] = value;
           })
      .def("__str__", [](const DWaveClientParameters& self) { return JsonDumps(self.dict, false); })
      .def("__repr__",
           [](nb::handle self) {
             return fmt::format("{}({})", TypeName(self), JsonDumps(nb::cast<const DWaveClientParameters&>(self).dict, false));
           })
      .def("_repr_pretty_", [](const DWaveClientParameters& self, nb::handle p, bool cycle) {
        ReprPretty(p, cycle, JsonDumps(self.dict, true), 4, "DWaveClientParameters");
      });
}

/// The polynomial of a Matrix objective; one without variables is refused.
Poly MatrixObjective(const Matrix& matrix, const char* class_name) {
  // The test runs on the converted polynomial. Callers use this function as an argument of the
  // sampling or building call, so the exception is thrown before that call starts. class_name only
  // serves the message.
  Poly poly = matrix.to_poly();
  if (HasNoVariables(poly)) {
    throw TrivialModelError(fmt::format("{} cannot treat a matrix with no variables", class_name));
  }
  return poly;
}

template <typename Client>
void BindSettings(nb::class_<Client, KestrumClientBase>& cls) {
  // One template serves the three clients, so each must offer members with these names and a
  // constructor with these four arguments. A call without arguments matches the default
  // constructor, as that is defined first.
  cls.def(nb::init<>())
      .def(nb::init<std::string, std::string, std::string, std::optional<std::string>>(), "token"_a = "",
           "solver"_a = "", "url"_a = "", "proxy"_a = nb::none());
  DefineProperty(cls, "url", &Client::url);
  DefineProperty(cls, "token", &Client::token);
  DefineProperty(cls, "solver", &Client::solver);
  DefineOptionalProperty(cls, "proxy", &Client::proxy);
  DefineOptionalProperty(cls, "compress_qpu_problem_data", &Client::compress_qpu_problem_data);
  DefineOptionalProperty(cls, "write_request_data", &Client::write_request_data);
  DefineOptionalProperty(cls, "write_response_data", &Client::write_response_data);
  // Returned by reference, so client.parameters.num_reads = 10 adds an entry to this client's own
  // dict. The remaining properties are read-only and call the client's method on each access.
  cls.def_prop_ro(
         "parameters", [](Client& self) -> DWaveClientParameters& { return self.parameters; },
         nb::rv_policy::reference_internal)
      .def_prop_ro("solver_names", [](const Client& self) { return self.solver_names(); },
                   nb::for_getter(nb::sig("def solver_names(self) -> list[str]")))
      .def_prop_ro("properties", [](const Client& self) { return self.properties(); },
                   nb::for_getter(nb::sig("def properties(self) -> dict[str, typing.Any]")))
      .def_prop_ro("version", [](const Client& self) { return self.version(); })
      .def_prop_ro("acceptable_degrees", [](const Client& self) { return self.acceptable_degrees(); });
}

/// The pretty form of a client for IPython's printer; `self` is its Python object.
template <typename Client>
void PrettyPrintClient(const Client& client, nb::handle self, nb::handle p, bool cycle) {
  const std::string name = TypeName(self);
  // The printer sets cycle when it meets an object that it is already in the middle of printing.
  // The short form ends the recursion there.
  if (cycle) {
    p.attr("text")(fmt::format("{}(...)", name));
    return;
  }
  // This is Python's "with p.group(4, ...)" written out by hand. The doubled brace is fmt's escape
  // for a single one, so the group opens with the class name followed by "({" and closes with
  // "})". The __enter__ and __exit__ calls have to stay paired around all the output between them.
  nb::object group = p.attr("group")(4, fmt::format("{}({{", name), "})");
  group.attr("__enter__")();
  // The empty separator means that nothing is printed where the line is not broken. Keys are put
  // in quotes but values are not, so a flag shows as "compress_qpu_problem_data": True, with a
  // trailing comma.
  auto item = [&](std::string_view key, const std::string& value) {
    p.attr("breakable")("");
    p.attr("text")(fmt::format("\"{}\": {},", key, value));
  };
  // Secrets never reach a text form: the token and any password are masked.
  item("url", MaskUrlPassword(client.url.Get()));
  item("token", MaskSecret(client.token.Get()));
  item("solver", client.SolverOrEmpty());
  const std::optional<std::string> proxy = client.proxy.Get();
  // The optional has to be tested before MaskUrlPassword dereferences it; an unset proxy prints as
  // the word None.
  item("proxy", proxy ? MaskUrlPassword(*proxy) : std::string("None"));
  const std::optional<bool> compress = client.compress_qpu_problem_data.Get();
  // The setting has three states. The outer test asks whether it is set and the inner one reads
  // its value, so an unset flag shows as None and is not mistaken for False.
  item("compress_qpu_problem_data", compress ? (*compress ? "True" : "False") : "None");
  // Without an argument breakable uses a space as separator, so the parameters are set off by a
  // space when they stay on the same line.
  p.attr("breakable")();
  p.attr("text")("\"parameters\": ");
  // cycle is passed as false because a true value has already led to the early return above.
  ReprPretty(p, false, JsonDumps(client.parameters.dict, true), 4, "");
  p.attr("breakable")("");
  // Three None arguments tell __exit__ that no exception occurred. The call ends the group and
  // prints its closing text.
  group.attr("__exit__")(nb::none(), nb::none(), nb::none());
}

template <typename Client>
void BindTextForms(nb::class_<Client, KestrumClientBase>& cls) {
  // __str__ is the base of the plain forms: __repr__ calls it through Python and puts the class
  // name around it, so a subclass that overrides __str__ changes its repr as well. The temporary
  // string lives until format has finished, which keeps its c_str() valid.
  cls.def("__str__", [](const Client& self) { return self.Text(); })
      .def("__repr__", [](nb::handle self) { return fmt::format("{}({})", TypeName(self), nb::str(self).c_str()); })
      .def("_repr_pretty_", [](nb::handle self, nb::handle p, bool cycle) {
        PrettyPrintClient(nb::cast<const Client&>(self), self, p, cycle);
      });
}

void BindQpuSolves(nb::class_<DWaveSamplerClient, KestrumClientBase>& cls) {
  // Only a Poly objective is bound here, with no Matrix form as on the hybrid clients. The first
  // overload holds the default for dry_run, so a call with an objective alone runs Sample, while
  // the second writes the request and returns None.
  cls.def(
         "solve",
         [](const DWaveSamplerClient& self, const Poly& objective, DryRunFlag<false>) {
           return self.Sample(objective, false);
         },
         "objective"_a, "dry_run"_a = DryRunFlag<false>{})
      .def(
          "solve",
          [](const DWaveSamplerClient& self, const Poly& objective, DryRunFlag<true>) {
            self.WriteRequest(objective, false);
          },
          "objective"_a, "dry_run"_a);
}

// The hybrid sampler's objective: a Matrix one as its polynomial, refused without variables.
const Poly& HybridObjective(const Poly& objective) { return objective; }
// Returned by value, unlike the Poly overload, which passes its reference through without a copy.
// The temporary lasts until the Sample or WriteRequest call that receives it has returned.
Poly HybridObjective(const Matrix& objective) {
  return MatrixObjective(objective, LeapHybridSamplerClient::ClassName());
}

void BindHybridSolves(nb::class_<LeapHybridSamplerClient, KestrumClientBase>& cls) {
  using Client = LeapHybridSamplerClient;
  // The generic lambdas let one body serve both objective types, with overload resolution picking
  // the matching HybridObjective. The first callable does the real solve and the second the dry
  // run.
  DefineObjectiveSolveOverloads<Client>(
      cls, [](const Client& self, const auto& objective) { return self.Sample(HybridObjective(objective), false); },
      [](const Client& self, const auto& objective) { self.WriteRequest(HybridObjective(objective), false); });
}

using CqmClass = nb::class_<LeapHybridCQMSamplerClient, KestrumClientBase>;
using CqmClient = LeapHybridCQMSamplerClient;

// SampleObjectiveCqm yields a bare Python sample set. Wrapping it here gives solve with an
// objective alone a result record instead of the raw object.
LeapHybridCQMSamplerClientResult AsRecord(nb::object sample_set) {
  LeapHybridCQMSamplerClientResult record;
  record.sample_set = std::move(sample_set);
  return record;
}

// A Matrix objective with constraints is checked by SampleCqm itself: a polynomial without
// variables passes only with a constraint that can be violated.
Poly ObjectivePoly(const Poly& objective) { return objective; }
// Must not go through MatrixObjective, which would throw for a matrix without variables before
// SampleCqm had a chance to look at the constraints.
Poly ObjectivePoly(const Matrix& objective) { return objective.to_poly(); }

template <typename Objective>
void DefineCqmObjective(CqmClass& cls, bool dry) {
  // dry is a run-time value, but the flag has to be part of each lambda's parameter type, so both
  // variants are written out and one of them is registered per call. The two functions below
  // follow the same pattern.
  if (!dry) {
    cls.def(
        "solve",
        [](const CqmClient& self, const Objective& objective, DryRunFlag<false>) {
          // A matrix without variables is refused here because no constraint comes with it that
          // could make the model meaningful. A Poly is passed on as it is, without that test in
          // the binding.
          if constexpr (std::is_same_v<Objective, Poly>) {
            return AsRecord(self.SampleObjectiveCqm(objective));
          } else {
            return AsRecord(self.SampleObjectiveCqm(MatrixObjective(objective, CqmClient::ClassName())));
          }
        },
        "objective"_a, "dry_run"_a = DryRunFlag<false>{});
  } else {
    cls.def(
        "solve",
        [](const CqmClient& self, const Objective& objective, DryRunFlag<true>) {
          if constexpr (std::is_same_v<Objective, Poly>) {
            // The model is built and then dropped, with no sampling call. Errors raised while
            // building still reach the Python caller, and the method returns None.
            self.BuildObjectiveCqm(objective);
          } else {
            self.BuildObjectiveCqm(MatrixObjective(objective, CqmClient::ClassName()));
          }
        },
        "objective"_a, "dry_run"_a);
  }
}

template <typename ConstraintArgument>
void DefineCqmConstraint(CqmClass& cls, bool dry) {
  if (!dry) {
    cls.def(
        "solve",
        [](const CqmClient& self, const ConstraintArgument& constraint, DryRunFlag<false>) {
          // With no objective given, ZeroObjective() fills its place, so this form and the one
          // with both arguments end in the same SampleCqm call.
          return self.SampleCqm(ZeroObjective(), ConstraintsOf(constraint), false);
        },
        "constraint"_a, "dry_run"_a = DryRunFlag<false>{});
  } else {
    cls.def(
        "solve",
        [](const CqmClient& self, const ConstraintArgument& constraint, DryRunFlag<true>) {
          self.BuildCqm(ZeroObjective(), ConstraintsOf(constraint), false);
        },
        "constraint"_a, "dry_run"_a);
  }
}

template <typename Objective, typename ConstraintArgument>
void DefineCqmPair(CqmClass& cls, bool dry) {
  if (!dry) {
    cls.def(
        "solve",
        [](const CqmClient& self, const Objective& objective, const ConstraintArgument& constraint,
           DryRunFlag<false>) { return self.SampleCqm(ObjectivePoly(objective), ConstraintsOf(constraint), false); },
        "objective"_a, "constraint"_a, "dry_run"_a = DryRunFlag<false>{});
  } else {
    cls.def(
        "solve",
        [](const CqmClient& self, const Objective& objective, const ConstraintArgument& constraint,
           DryRunFlag<true>) { self.BuildCqm(ObjectivePoly(objective), ConstraintsOf(constraint), false); },
        "objective"_a, "constraint"_a, "dry_run"_a);
  }
}

void BindCqmSolves(CqmClass& cls) {
  // Each pass adds eight overloads, sixteen in all. nanobind tries them in this order, so real
  // solves come before dry runs, Poly before Matrix and a single Constraint before a
  // ConstraintList. Reordering the lines could change which overload takes an argument that
  // converts to more than one type.
  for (const bool dry : {false, true}) {
    DefineCqmObjective<Poly>(cls, dry);
    DefineCqmObjective<Matrix>(cls, dry);
    DefineCqmConstraint<ConstraintPtr>(cls, dry);
    DefineCqmConstraint<ConstraintList>(cls, dry);
    DefineCqmPair<Poly, ConstraintPtr>(cls, dry);
    DefineCqmPair<Poly, ConstraintList>(cls, dry);
    DefineCqmPair<Matrix, ConstraintPtr>(cls, dry);
    DefineCqmPair<Matrix, ConstraintList>(cls, dry);
  }
}

}  // namespace

void BindDWaveClients(nb::module_& m) {
  // The parameters class comes first because the parameters property of each client below returns
  // it, and its signature can then show the Python name.
  BindParameters(m);

  nb::class_<DWaveSamplerClient, KestrumClientBase> qpu(m, "DWaveSamplerClient");
  BindSettings(qpu);
  BindQpuSolves(qpu);
  qpu.def_prop_ro("graph", [](const DWaveSamplerClient& self) { return self.graph(); });
  BindTextForms(qpu);

  nb::class_<LeapHybridSamplerClient, KestrumClientBase> hybrid(m, "LeapHybridSamplerClient");
  BindSettings(hybrid);
  BindHybridSolves(hybrid);
  BindTextForms(hybrid);

  CqmClass cqm(m, "LeapHybridCQMSamplerClient");
  BindSettings(cqm);
  BindCqmSolves(cqm);
  BindTextForms(cqm);
}

}  // namespace libzor
