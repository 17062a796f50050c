// The `dry_run` argument of every client's solve methods: an overload applies
// only to the very object False (real solves) or True (dry runs).
#pragma once

#include <nanobind/nanobind.h>

namespace libzor {

template <bool Value>
struct DryRunFlag {};

}  // namespace libzor

namespace nanobind::detail {

template <bool Flag>
struct type_caster<libzor::DryRunFlag<Flag>> {
  NB_TYPE_CASTER(libzor::DryRunFlag<Flag>, const_name<Flag>("typing.Literal[True]", "typing.Literal[False]"))

  bool from_python(handle src, uint8_t, cleanup_list*) noexcept { return src.is(Flag ? Py_True : Py_False); }

  static handle from_cpp(const libzor::DryRunFlag<Flag>&, rv_policy, cleanup_list*) noexcept {
    return handle(Flag ? Py_True : Py_False).inc_ref();
  }
};

}  // namespace nanobind::detail
