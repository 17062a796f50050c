// Binding pieces every client, parameter and result class shares (with
// DefineJsonTextForms and ReprPretty of bindings/transport/repr_pretty.hpp, and
// DefineEnumText of bindings/model/conversion_enum_caster.hpp for the enumerations):
// properties over `Property` records (plain or optional values), enum settings
// that take a member or its name; the `solve` overload families.
//
// Optional settings read None when unset and are unset again by assigning None.
// Each setter has a single overload, so nanobind's own conversions apply: an int
// where a float is expected, never a float where an int is; a bool takes only
// True or False; a list of floats any sequence; a path a str or os.PathLike
// (read back as pathlib.Path).
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <memory>
#include <optional>
#include <utility>

#include "array/matrix.hpp"
#include "bindings/model/conversion_enum_caster.hpp"
#include "bindings/module/path_caster.hpp"
#include "bindings/transport/dry_run_caster.hpp"
#include "constraint/constraint.hpp"
#include "constraint/constraint_list.hpp"
#include "constraint/conversion_types.hpp"
#include "core/poly.hpp"
#include "transport/property.hpp"

namespace libzor {

/// An enum argument whose names are any str (parsed by EnumTraits<E>::Parse), shown as
/// "typing.Union[str, E]"; EnumArgument<E> shows its names as a Literal.
template <typename E>
struct EnumNameArgument : EnumArgument<E> {};

/// The member of an argument: unchanged, or parsed from its name (std::invalid_argument
/// "conversion from string {} to enum type {} failed").
template <typename E>
E MemberOf(const EnumArgument<E>& argument) {
  if (const auto* member = std::get_if<E>(&argument.value)) return *member;
  return EnumTraits<E>::Parse(std::get<std::string>(argument.value));
}

/// A read-write property over `Property<T> Record::*member` of a value that is never None.
/// `Record` may be a base of the bound class.
template <typename Record, typename T, typename Class>
void DefineProperty(Class& cls, const char* name, Property<T> Record::*member) {
  using Self = typename Class::Type;
  cls.def_prop_rw(
      name, [member](const Self& self) { return (self.*member).Get(); },
      [member](Self& self, T value) { (self.*member).Set(std::move(value)); });
}

/// A read-write property over `Property<std::optional<T>> Record::*member`.
template <typename Record, typename T, typename Class>
void DefineOptionalProperty(Class& cls, const char* name, Property<std::optional<T>> Record::*member) {
  using Self = typename Class::Type;
  cls.def_prop_rw(
      name, [member](const Self& self) { return (self.*member).Get(); },
      [member](Self& self, std::optional<T> value) { (self.*member).Set(std::move(value)); },
      nanobind::arg("value").none());
}

/// A read-write property over an optional enum setting; the setter takes a str first (parsed,
/// case-insensitively), then a member. `Argument` is EnumArgument<E> or EnumNameArgument<E>.
template <typename Argument, typename Record, typename E, typename Class>
void DefineEnumProperty(Class& cls, const char* name, Property<std::optional<E>> Record::*member) {
  cls.def_prop_rw(
      name, [member](const Record& self) { return (self.*member).Get(); },
      [member](Record& self, std::optional<Argument> value) {
        (self.*member).Set(value ? std::optional<E>(MemberOf<E>(*value)) : std::nullopt);
      },
      nanobind::arg("value").none());
}

/// The objective of the constraint-only overloads: no terms, no allocator.
inline const Poly& ZeroObjective() {
  static const Poly zero;
  return zero;
}

/// The constraints of a `constraint` argument.
inline ConstraintList ConstraintsOf(const std::shared_ptr<Constraint>& constraint) { return ConstraintList{constraint}; }
inline const ConstraintList& ConstraintsOf(const ConstraintList& list) { return list; }

/// `dry_run`: defaulting to False on the real solves, required on the dry runs.
template <bool DryRun>
auto DryRunArgument() {
  if constexpr (DryRun) {
    return nanobind::arg("dry_run");
  } else {
    return nanobind::arg("dry_run") = DryRunFlag<false>{};
  }
}

/// The `solve` overloads over an objective alone, Poly before Matrix, with one `dry_run` value;
/// each calls `call(self, objective)`.
template <typename Client, bool DryRun, typename Class, typename Call>
void DefineObjectiveSolveFamily(Class& cls, Call call) {
  cls.def(
      "solve", [call](const Client& self, const Poly& objective, DryRunFlag<DryRun>) { return call(self, objective); },
      nanobind::arg("objective"), DryRunArgument<DryRun>());
  cls.def(
      "solve",
      [call](const Client& self, const Matrix& objective, DryRunFlag<DryRun>) { return call(self, objective); },
      nanobind::arg("objective"), DryRunArgument<DryRun>());
}

/// The objective-only `solve` overloads of a client: real solves, `solve(self, objective)`, before
/// dry runs, `dry_run(self, objective)`.
template <typename Client, typename Class, typename Solve, typename DryRun>
void DefineObjectiveSolveOverloads(Class& cls, Solve solve, DryRun dry_run) {
  DefineObjectiveSolveFamily<Client, false>(cls, solve);
  DefineObjectiveSolveFamily<Client, true>(cls, dry_run);
}

/// One `solve` overload over a constraint alone: `call(self, ZeroObjective(), constraints, false)`.
template <typename Client, bool DryRun, typename ConstraintArgument, typename Class, typename Call>
void DefineConstraintSolve(Class& cls, Call call) {
  cls.def(
      "solve",
      [call](const Client& self, const ConstraintArgument& constraint, DryRunFlag<DryRun>) {
        return call(self, ZeroObjective(), ConstraintsOf(constraint), false);
      },
      nanobind::arg("constraint"), DryRunArgument<DryRun>());
}

/// One `solve` overload over an objective and a constraint: `call(self, objective, constraints, false)`.
template <typename Client, bool DryRun, typename Objective, typename ConstraintArgument, typename Class, typename Call>
void DefinePairSolve(Class& cls, Call call) {
  cls.def(
      "solve",
      [call](const Client& self, const Objective& objective, const ConstraintArgument& constraint,
             DryRunFlag<DryRun>) { return call(self, objective, ConstraintsOf(constraint), false); },
      nanobind::arg("objective"), nanobind::arg("constraint"), DryRunArgument<DryRun>());
}

/// The `solve` overloads with one `dry_run` value: objective; constraint (Constraint before
/// ConstraintList); both. An objective-only one calls `call(self, objective, {}, true)`.
template <typename Client, bool DryRun, typename Class, typename Call>
void DefineSolveFamily(Class& cls, Call call) {
  using ConstraintPtr = std::shared_ptr<Constraint>;
  DefineObjectiveSolveFamily<Client, DryRun>(
      cls, [call](const Client& self, const auto& objective) { return call(self, objective, ConstraintList{}, true); });
  DefineConstraintSolve<Client, DryRun, ConstraintPtr>(cls, call);
  DefineConstraintSolve<Client, DryRun, ConstraintList>(cls, call);
  DefinePairSolve<Client, DryRun, Poly, ConstraintPtr>(cls, call);
  DefinePairSolve<Client, DryRun, Poly, ConstraintList>(cls, call);
  DefinePairSolve<Client, DryRun, Matrix, ConstraintPtr>(cls, call);
  DefinePairSolve<Client, DryRun, Matrix, ConstraintList>(cls, call);
}

/// The `solve` overloads of a client that takes an objective, constraints or both: every real
/// solve, `solve(self, objective, constraints, objective_only)`, before the dry runs,
/// `dry_run(...)` with the same arguments.
template <typename Client, typename Class, typename Solve, typename DryRun>
void DefineSolveOverloads(Class& cls, Solve solve, DryRun dry_run) {
  DefineSolveFamily<Client, false>(cls, solve);
  DefineSolveFamily<Client, true>(cls, dry_run);
}

}  // namespace libzor

namespace nanobind::detail {

template <typename E>
struct type_caster<libzor::EnumNameArgument<E>> {
  NB_TYPE_CASTER(libzor::EnumNameArgument<E>,
                 const_name("typing.Union[str, ") + make_caster<E>::Name + const_name("]"))

  bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
    make_caster<libzor::EnumArgument<E>> inner;
    if (!inner.from_python(src, flags, cleanup)) return false;
    value.value = std::move(inner.value.value);
    return true;
  }

  static handle from_cpp(const libzor::EnumNameArgument<E>& argument, rv_policy policy,
                         cleanup_list* cleanup) noexcept {
    return make_caster<libzor::EnumArgument<E>>::from_cpp(argument, policy, cleanup);
  }
};

}  // namespace nanobind::detail
