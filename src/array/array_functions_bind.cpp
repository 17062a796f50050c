#include "module/registrars.hpp"

namespace libzor {

void BindPolyArrayFunctions(nanobind::module_& /*m*/) {}

}  // namespace libzor
