// The Python class `Result` wraps the variant of client results itself: nanobind's
// std::variant caster (which would unwrap it) is kept away from it in every unit
// that binds it, and every client's records reach Python in their own form.
#pragma once

#include <nanobind/nanobind.h>

#include "bindings/clients/dwave/dwave_record_caster.hpp"
#include "clients/clients.hpp"

namespace nanobind::detail {
template <>
struct type_caster<libzor::ResultVariant> : type_caster_base<libzor::ResultVariant> {};
}  // namespace nanobind::detail
