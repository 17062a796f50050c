#include "module/registrars.hpp"

namespace libzor {

void BindNECVA2Client(nanobind::module_& /*m*/) {}

}  // namespace libzor
