// Argument conversion of the encoding and quadratization parameters: any str
// (kept as written, parsed later) or a member of the enum (an int equal to a
// member's value too, on the pass with implicit conversions).
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <fmt/format.h>

#include "constraint/conversion_types.hpp"

namespace libzor {

/// __str__ the member name, __repr__ "<EnumTraits<E>::name>.<member>", through E's formatter.
template <typename E>
void DefineEnumText(nanobind::enum_<E>& cls) {
  cls.def("__str__", [](E value) { return fmt::format("{}", value); })
      .def("__repr__", [](E value) { return fmt::format("{:r}", value); });
}

}  // namespace libzor

namespace nanobind::detail {

template <typename E>
struct enum_argument_literal;
template <>
struct enum_argument_literal<libzor::IntegerEncodingMethod> {
  static constexpr auto name = const_name("typing.Literal['Unary', 'Linear', 'Binary', 'Default']");
};
template <>
struct enum_argument_literal<libzor::RealEncodingMethod> {
  static constexpr auto name = const_name("typing.Literal['Random4', 'Random8', 'Random16', 'Random32']");
};
template <>
struct enum_argument_literal<libzor::QuadratizationMethod> {
  static constexpr auto name = const_name("typing.Literal['IshikawaKZFD', 'Substitute']");
};

template <typename E>
struct type_caster<libzor::EnumArgument<E>> {
  NB_TYPE_CASTER(libzor::EnumArgument<E>, const_name("typing.Union[") + enum_argument_literal<E>::name +
                                              const_name(", ") + make_caster<E>::Name + const_name("]"))

  bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
    if (PyUnicode_Check(src.ptr())) {
      make_caster<std::string> text;
      if (!text.from_python(src, flags, cleanup)) return false;
      value.value = std::move(text.value);
      return true;
    }
    make_caster<E> member;
    if (!member.from_python(src, flags, cleanup)) return false;
    value.value = member.value;
    return true;
  }

  static handle from_cpp(const libzor::EnumArgument<E>& argument, rv_policy policy, cleanup_list* cleanup) noexcept {
    if (const auto* member = std::get_if<E>(&argument.value)) return make_caster<E>::from_cpp(*member, policy, cleanup);
    return make_caster<std::string>::from_cpp(std::get<std::string>(argument.value), policy, cleanup);
  }
};

}  // namespace nanobind::detail
