#include "module/registrars.hpp"

namespace libzor {

void BindToshibaSQBM2Client(nanobind::module_& /*m*/) {}

}  // namespace libzor
