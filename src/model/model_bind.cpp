#include "module/registrars.hpp"

namespace libzor {

void BindModel(nanobind::module_& /*m*/) {}

}  // namespace libzor
