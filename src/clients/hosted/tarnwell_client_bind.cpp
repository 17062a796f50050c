#include "module/registrars.hpp"

namespace libzor {

void BindTarnwellClient(nanobind::module_& /*m*/) {}

}  // namespace libzor
