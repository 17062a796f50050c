#include "module/registrars.hpp"

namespace libzor {

void BindPolyArray(nanobind::module_& /*m*/) {}

}  // namespace libzor
