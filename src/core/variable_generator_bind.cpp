#include "module/registrars.hpp"

namespace libzor {

void BindVariableGenerator(nanobind::module_& /*m*/) {}

}  // namespace libzor
