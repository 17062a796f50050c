// Argument conversion of every `penalty_formulation` parameter: a str (kept as
// written, resolved later) or a PenaltyFormulation member (an int equal to a
// member's value too, on the pass with implicit conversions).
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "constraint/penalty_formulation.hpp"

namespace nanobind::detail {

template <>
struct type_caster<libzor::PenaltyFormulationArgument> {
  NB_TYPE_CASTER(libzor::PenaltyFormulationArgument,
                 const_name("typing.Union[typing.Literal['Default', 'IntegerVariable', 'RealVariable', 'Relaxation', "
                            "'LinearRelaxation', 'QuadraticRelaxation'], ") +
                     make_caster<libzor::PenaltyFormulation>::Name + const_name("]"))

  bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
    if (PyUnicode_Check(src.ptr())) {
      make_caster<std::string> text;
      if (!text.from_python(src, flags, cleanup)) return false;
      value = std::move(text.value);
      return true;
    }
    make_caster<libzor::PenaltyFormulation> member;
    if (!member.from_python(src, flags, cleanup)) return false;
    value = member.value;
    return true;
  }

  static handle from_cpp(const libzor::PenaltyFormulationArgument& argument, rv_policy policy,
                         cleanup_list* cleanup) noexcept {
    if (const auto* member = std::get_if<libzor::PenaltyFormulation>(&argument))
      return make_caster<libzor::PenaltyFormulation>::from_cpp(*member, policy, cleanup);
    return make_caster<std::string>::from_cpp(std::get<std::string>(argument), policy, cleanup);
  }
};

}  // namespace nanobind::detail
