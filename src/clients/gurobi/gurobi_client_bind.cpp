#include "module/registrars.hpp"

namespace libzor {

void BindGurobiClient(nanobind::module_& /*m*/) {}

}  // namespace libzor
