#include "module/registrars.hpp"

namespace libzor {

void BindMatrix(nanobind::module_& /*m*/) {}

}  // namespace libzor
