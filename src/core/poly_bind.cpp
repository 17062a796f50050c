#include "module/registrars.hpp"

namespace libzor {

void BindPoly(nanobind::module_& /*m*/) {}

}  // namespace libzor
