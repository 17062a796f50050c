#include "module/registrars.hpp"

namespace libzor {

void BindHitachiClient(nanobind::module_& /*m*/) {}

}  // namespace libzor
