#include "module/registrars.hpp"

namespace libzor {

void BindClientBase(nanobind::module_& /*m*/) {}

}  // namespace libzor
