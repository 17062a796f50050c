#include "module/registrars.hpp"

namespace libzor {

void BindVariable(nanobind::module_& /*m*/) {}

}  // namespace libzor
