// Rendered signatures of PolyArray overloads (self, argument and return type
// hints) and the typing-only overloads that exist for those signatures alone.
#pragma once

#include <nanobind/nanobind.h>

#include <fmt/format.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "array/poly_array.hpp"

namespace libzor {

inline constexpr const char* kPolyArrayName = "kestrum.PolyArray";
inline constexpr const char* kPolyName = "kestrum.Poly";

/// One parameter of a rendered signature: name, type text and optional default text.
struct SignatureParam {
  std::string name;
  std::string type;
  std::string default_text = {};
};

/// "def name(self[: self_hint], p: T[ = d], ...[, /]) -> returns"; positional-only adds the "/" marker.
inline std::string MethodSignature(std::string_view name, std::string_view self_hint,
                                   const std::vector<SignatureParam>& params, std::string_view returns,
                                   bool positional_only = false) {
  std::string text = "def ";
  text += name;
  text += "(self";
  if (!self_hint.empty()) {
    text += ": ";
    text += self_hint;
  }
  for (const SignatureParam& param : params) {
    text += ", ";
    text += param.name;
    if (!param.type.empty()) text += fmt::format(": {}", param.type);
    if (!param.default_text.empty()) text += fmt::format(" = {}", param.default_text);
  }
  if (positional_only && !params.empty()) text += ", /";
  text += ") -> ";
  text += returns;
  return text;
}

/// Registers a typing-only overload under `name`: its first parameter accepts None only, so a call on an
/// instance never matches it; called with None and matching arguments it raises "not implemented".
template <typename... Params, typename... Extra>
void DefTypingOverload(nanobind::class_<PolyArray>& cls, const char* name, const std::string& signature,
                       const Extra&... extra) {
  cls.def(
      name,
      [](std::nullptr_t, Params...) -> nanobind::object { throw std::runtime_error("not implemented"); },
      nanobind::sig(signature.c_str()), extra...);
}

/// "kestrum.PolyArray[<dim>]".
inline std::string ArrayHint(std::string_view dim) { return fmt::format("{}[{}]", kPolyArrayName, dim); }

/// The ten typing-only overloads of a two-operand operator (`__add__`, `__and__`, `__iand__`, ...).
inline void DefTwoOperandTypingOverloads(nanobind::class_<PolyArray>& cls, const char* name) {
  for (const char* dim : {"Dim0", "Dim1", "Dim2", "Dim3", "Dim4"}) {
    DefTypingOverload<std::nullptr_t>(
        cls, name, MethodSignature(name, ArrayHint(dim), {{"arg", ArrayHint("__Dim")}}, ArrayHint("__Dim"), true));
    DefTypingOverload<std::nullptr_t>(cls, name,
                                      MethodSignature(name, "", {{"arg", ArrayHint(dim)}}, ArrayHint("_Dim"), true));
  }
}

/// The five typing-only overloads of an in-place arithmetic operator (`__iadd__`, `__isub__`, `__imul__`).
inline void DefInPlaceTypingOverloads(nanobind::class_<PolyArray>& cls, const char* name) {
  static const char* const operand_hints[] = {
      "kestrum.PolyArray[Dim0]",
      "PolyArray[typing.Union[Dim0, Dim1]]",
      "PolyArray[typing.Union[Dim0, Dim1, Dim2]]",
      "PolyArray[typing.Union[Dim0, Dim1, Dim2, Dim3]]",
      "PolyArray[typing.Union[Dim0, Dim1, Dim2, Dim3, Dim4]]",
  };
  const char* const dims[] = {"Dim0", "Dim1", "Dim2", "Dim3", "Dim4"};
  for (int k = 0; k < 5; ++k) {
    DefTypingOverload<std::nullptr_t>(
        cls, name, MethodSignature(name, ArrayHint(dims[k]), {{"arg", operand_hints[k]}}, ArrayHint(dims[k]), true));
  }
}

}  // namespace libzor
