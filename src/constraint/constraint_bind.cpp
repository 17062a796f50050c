#include "module/registrars.hpp"

namespace libzor {

void BindConstraint(nanobind::module_& /*m*/) {}

}  // namespace libzor
