#include "module/registrars.hpp"

namespace libzor {

void BindDASClient(nanobind::module_& /*m*/) {}

}  // namespace libzor
