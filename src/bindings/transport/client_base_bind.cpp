#include <nanobind/nanobind.h>

#include "bindings/module/registrars.hpp"
#include "transport/client_base.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace libzor {

void BindClientBase(nb::module_& m) {
  nb::class_<KestrumClientBase> base(m, "KestrumClient", "Base class of all clients in the Kestrum SDK");
  // Ties the type of a result to the type of the client that produced it in annotations.
  m.attr("_KestrumClient") = nb::module_::import_("typing").attr("TypeVar")("_KestrumClient", "bound"_a = base);
}

}  // namespace libzor
