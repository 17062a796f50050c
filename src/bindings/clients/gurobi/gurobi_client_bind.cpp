// Python classes GurobiClient, GurobiClient.Parameters, GurobiClient.Result and
// GurobiClient.Result.OptimizationStatusCode.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <memory>

#include "bindings/clients/client_bind_helpers.hpp"
#include "bindings/clients/int_argument_caster.hpp"
#include "bindings/model/conversion_enum_caster.hpp"
#include "bindings/module/path_caster.hpp"
#include "bindings/module/registrars.hpp"
#include "bindings/transport/dry_run_caster.hpp"
#include "bindings/transport/record_views.hpp"
#include "bindings/transport/repr_pretty.hpp"
#include "clients/gurobi/gurobi_client.hpp"
#include "constraint/constraint_list.hpp"

namespace libzor {
namespace {
/// An int parameter: None, or what Int32Argument takes.
struct Int32Parameter {
  std::optional<int32_t> value;
};
/// A file name that Python reads back as str: taken as every path argument of the module is
/// taken (str, bytes, os.PathLike), given back as os.fsdecode gives it.
struct FileNameText {
  std::filesystem::path value;
};
}  // namespace
}  // namespace libzor

namespace nanobind::detail {
template <>
struct type_caster<libzor::Int32Parameter> {
  NB_TYPE_CASTER(libzor::Int32Parameter, const_name("typing.Optional[int]"))
  bool from_python(handle src, uint8_t, cleanup_list*) noexcept {
    if (src.is_none()) {
      value.value.reset();
      return true;
    }
    int32_t x = 0;
    // The number goes into a local first, so a refused object leaves the slot untouched. Returning
    // false makes nanobind try the next overload or raise TypeError.
    if (!libzor::ReadInt32Argument(src, x)) return false;
    value.value = x;
    return true;
  }
  static handle from_cpp(const libzor::Int32Parameter& value, rv_policy, cleanup_list*) noexcept {
    // nanobind takes over the reference that from_cpp returns, so release() gives up the one held
    // by the temporary object instead of dropping it.
    if (!value.value) return none().release();
    return PyLong_FromLong(*value.value);
  }
};
template <>
struct type_caster<libzor::FileNameText> {
  NB_TYPE_CASTER(libzor::FileNameText, io_name("str | os.PathLike", "str"))
  bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
    make_caster<std::filesystem::path> path;
    if (!path.from_python(src, flags, cleanup)) return false;
    value.value = std::move(path.value);
    return true;
  }
  static handle from_cpp(const libzor::FileNameText& text, rv_policy, cleanup_list*) noexcept {
    // Binding native() to std::string needs a platform whose paths are made of char; where they
    // are made of wchar_t this line does not compile.
    const std::string& native = text.value.native();
    // Decoding with the file system encoding and its error handler, not as strict UTF-8, lets a
    // POSIX name with undecodable bytes still reach Python as str.
    return PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size()));
  }
};
}  // namespace nanobind::detail

namespace nb = nanobind;
using namespace nb::literals;

namespace libzor {
namespace {

using ClientClass = nb::class_<GurobiClient, KestrumClientBase>;
using ConstraintPtr = std::shared_ptr<Constraint>;

// A file name property: set from any path form, read as str.
template <typename Class, typename Record>
void DefineFileNameProperty(Class& cls, const char* name,
                            Property<std::optional<std::filesystem::path>> Record::*member) {
  // The pointer to member is captured by value because the lambdas outlive this call. none() lets
  // None through nanobind's own argument check, and the setter then stores it as an empty
  // optional.
  cls.def_prop_rw(
      name,
      [member](const Record& self) -> std::optional<FileNameText> {
        // auto makes a copy here, so moving the path out below cannot empty the one stored in the
        // record.
        auto value = (self.*member).Get();
        if (!value) return std::nullopt;
        return FileNameText{std::move(*value)};
      },
      [member](Record& self, std::optional<FileNameText> value) {
        (self.*member).Set(value ? std::optional<std::filesystem::path>(std::move(value->value)) : std::nullopt);
      },
      nb::arg("value").none());
}

// ------------------------------------------------------------------ GurobiClient.Parameters

template <typename Kind, typename T>
void DefineParameter(nb::class_<GurobiClientParameters>& cls, const char* name,
                     Property<std::optional<T>> GurobiClientParameters::*member) {
  // The branch is chosen at compile time, and the test on T comes first: an int32_t parameter
  // takes it whatever its Kind. Kind then picks out the parameters that need a wrapper of their
  // own, and the rest use the caster of T.
  if constexpr (std::is_same_v<T, int32_t>) {
    cls.def_prop_rw(
        name, [member](const GurobiClientParameters& self) { return Int32Parameter{(self.*member).Get()}; },
        [member](GurobiClientParameters& self, Int32Parameter value) { (self.*member).Set(value.value); },
        nb::arg("value").none());
  } else if constexpr (std::is_same_v<Kind, gurobi::FileName>) {
    DefineFileNameProperty(cls, name, member);
  } else if constexpr (std::is_same_v<Kind, gurobi::Duration>) {
    cls.def_prop_rw(
        name, [member](const GurobiClientParameters& self) { return SecondsArgument{(self.*member).Get()}; },
        [member](GurobiClientParameters& self, SecondsArgument value) { (self.*member).Set(value.value); },
        nb::arg("value").none());
  } else {
    cls.def_prop_rw(
        name, [member](const GurobiClientParameters& self) { return (self.*member).Get(); },
        [member](GurobiClientParameters& self, std::optional<T> value) { (self.*member).Set(std::move(value)); },
        nb::arg("value").none());
  }
}

void BindParameters(nb::class_<GurobiClientParameters>& cls) {
// Each row of the parameter list becomes one call: a row (FileName, abc, Abc) would define the
// property "abc" on &GurobiClientParameters::abc with Kind gurobi::FileName. T is deduced from the
// member, and the third column is not used here.
#define KESTRUM_GUROBI_DEFINE(kind, name, gurobi_name) \
  DefineParameter<gurobi::kind>(cls, #name, &GurobiClientParameters::name);
  KESTRUM_GUROBI_PARAMETERS(KESTRUM_GUROBI_DEFINE)
#undef KESTRUM_GUROBI_DEFINE
  DefineJsonTextForms<GurobiClientParameters>(cls, "GurobiClient.Parameters");
}

// ------------------------------------------------------------------ GurobiClient.Result

nb::object OptionalArray(const std::optional<std::vector<double>>& values, nb::handle owner) {
  // Missing values give None, while a vector that is present but empty gives an array of length
  // zero, so Python can tell the two apart.
  if (!values) return nb::none();
  return nb::cast(ReadOnlyArray(values->data(), values->size(), owner));
}

// Properties that hand out arrays take the raw nb::handle self, because ReadOnlyArray is given the
// Python object that holds the numbers as well as their address. The nb::sig texts spell out types
// that nb::object or nb::list would hide.
void BindResult(nb::class_<GurobiClientResult>& cls) {
  using R = GurobiClientResult;
  cls.def_prop_ro("status", [](const R& self) { return self.status; })
      .def_prop_ro("runtime", [](const R& self) { return TimedeltaFromSeconds(self.runtime); },
                   nb::sig("def runtime(self) -> datetime.timedelta"))
      .def_ro("obj_val", &R::obj_val)
      .def_ro("obj_bound", &R::obj_bound)
      .def_ro("obj_bound_c", &R::obj_bound_c)
      .def_ro("mip_gap", &R::mip_gap)
      .def_ro("int_vio", &R::int_vio)
      .def_ro("bound_vio", &R::bound_vio)
      .def_ro("constr_vio", &R::constr_vio)
      .def_ro("iter_count", &R::iter_count)
      .def_ro("bar_iter_count", &R::bar_iter_count)
      .def_ro("node_count", &R::node_count)
      .def_ro("farkas_proof", &R::farkas_proof)
      .def_ro("sol_count", &R::sol_count)
      .def_ro("pool_obj_bound", &R::pool_obj_bound)
      .def_prop_ro(
          "pool_obj_val",
          [](nb::handle self) { return OptionalArray(nb::cast<const R&>(self).pool_obj_val, self); },
          nb::sig("def pool_obj_val(self) -> typing.Optional[numpy.ndarray[dtype=float64, writable=False]]"))
      .def_ro("var_names", &R::var_names)
      .def_prop_ro(
          "x", [](nb::handle self) { return OptionalArray(nb::cast<const R&>(self).x, self); },
          nb::sig("def x(self) -> typing.Optional[numpy.ndarray[dtype=float64, writable=False]]"))
      .def_prop_ro(
          "xn",
          [](nb::handle self) -> nb::object {
            const auto& xn = nb::cast<const R&>(self).xn;
            if (!xn) return nb::none();
            nb::list arrays;
            // The loop variable must stay a reference: a by-value copy would die at the end of its
            // round, and self would not own its data.
            for (const auto& solution : *xn) arrays.append(ReadOnlyArray(solution.data(), solution.size(), self));
            return arrays;
          },
          nb::sig("def xn(self) -> typing.Optional[list[numpy.ndarray[dtype=float64, writable=False]]]"))
      .def_prop_ro(
          "time_stamps",
          [](const R& self) {
            // The loop below runs over this local copy, so a change to the record while Python
            // objects are being made cannot disturb its iterators.
            const auto stamps = self.time_stamps;  // copied first
            nb::list list;
            for (const auto& [objective, milliseconds] : stamps) {
              list.append(nb::make_tuple(objective, TimedeltaFromMilliseconds(milliseconds)));
            }
            return list;
          },
          nb::sig("def time_stamps(self) -> list[tuple[float, datetime.timedelta]]"));
  DefineJsonTextForms<R>(cls, "GurobiClient.Result");
}

// ------------------------------------------------------------------ solve and tune

void BindSolves(ClientClass& cls) {
  // The first callable solves and returns the result; the second writes the request and returns
  // nothing. Both pass the same fixed false and the caller's objective_only, so keep their
  // arguments in step when changing either.
  DefineSolveOverloads<GurobiClient>(
      cls,
      [](const GurobiClient& self, const auto& objective, const ConstraintList& constraints, bool objective_only) {
        return self.Optimize(objective, constraints, false, objective_only);
      },
      [](const GurobiClient& self, const auto& objective, const ConstraintList& constraints, bool objective_only) {
        self.WriteRequest(objective, constraints, false, objective_only);
      });
}

// With no constraint given, Tune gets an empty list and a final true; the other tune overloads
// leave that flag at its default. The lambda returns nothing, so Python gets None.
template <typename Objective>
void DefineObjectiveTune(ClientClass& cls) {
  cls.def(
      "tune", [](const GurobiClient& self, const Objective& objective) { self.Tune(objective, ConstraintList{}, true); },
      "objective"_a);
}

// ZeroObjective() fills the objective's place, and ConstraintsOf brings a single constraint or a
// list into the form Tune takes.
template <typename ConstraintArgument>
void DefineConstraintTune(ClientClass& cls) {
  cls.def(
      "tune",
      [](const GurobiClient& self, const ConstraintArgument& constraint) {
        self.Tune(ZeroObjective(), ConstraintsOf(constraint));
      },
      "constraint"_a);
}

template <typename Objective, typename ConstraintArgument>
void DefinePairTune(ClientClass& cls) {
  cls.def(
      "tune",
      [](const GurobiClient& self, const Objective& objective, const ConstraintArgument& constraint) {
        self.Tune(objective, ConstraintsOf(constraint));
      },
      "objective"_a, "constraint"_a);
}

// nanobind tries overloads in order of registration, so this order decides when an argument
// converts to more than one type. There are eight: two for an objective alone, two for a
// constraint alone and four pairs. A new objective type needs one line in the first group and two
// in the last.
void BindTunes(ClientClass& cls) {
  DefineObjectiveTune<Poly>(cls);
  DefineObjectiveTune<Matrix>(cls);
  DefineConstraintTune<ConstraintPtr>(cls);
  DefineConstraintTune<ConstraintList>(cls);
  DefinePairTune<Poly, ConstraintPtr>(cls);
  DefinePairTune<Poly, ConstraintList>(cls);
  DefinePairTune<Matrix, ConstraintPtr>(cls);
  DefinePairTune<Matrix, ConstraintList>(cls);
}

}  // namespace

// KestrumClientBase must already be registered when this runs, as nanobind looks up the base while
// creating the class. Each nested class takes its parent as scope, so parents come first.
void BindGurobiClient(nb::module_& m) {
  ClientClass cls(m, "GurobiClient");
  nb::class_<GurobiClientParameters> parameters(cls, "Parameters");
  nb::class_<GurobiClientResult> result(cls, "Result");
  nb::enum_<gurobi::OptimizationStatusCode> status(result, "OptimizationStatusCode");

  BindParameters(parameters);
  // Codes 0 to 17 become enum members; a code added past 17 needs a higher bound here to get a
  // Python name. The temporary string lives to the end of the statement, which covers the value()
  // call that reads its c_str().
  for (int32_t value = 0; value < 18; ++value) {
    const auto code = static_cast<gurobi::OptimizationStatusCode>(value);
    status.value(std::string(gurobi::OptimizationStatusName(code)).c_str(), code);
  }
  DefineEnumText(status);
  BindResult(result);

  cls.def(nb::init<>())
      .def(nb::init<const std::filesystem::path&>(), "library_path"_a);
  DefineFileNameProperty(cls, "library_path", &GurobiClient::library_path);
  DefineFileNameProperty(cls, "write_request_data", &GurobiClient::write_request_data);
  DefineFileNameProperty(cls, "write_response_data", &GurobiClient::write_response_data);
  // reference_internal makes client.parameters a view of the client's own member that also keeps
  // the client alive, so setting an attribute on it changes the client itself.
  cls.def_prop_ro(
         "parameters", [](GurobiClient& self) -> GurobiClientParameters& { return self.parameters; },
         nb::rv_policy::reference_internal)
      .def_prop_ro("version", [](const GurobiClient& self) { return self.version(); })
      .def_prop_ro("acceptable_degrees", [](const GurobiClient&) { return GurobiClient::acceptable_degrees(); });
  BindSolves(cls);
  BindTunes(cls);
  DefineJsonTextForms<GurobiClient>(cls, "GurobiClient");
}

}  // namespace libzor
