#include "module/registrars.hpp"

namespace libzor {

void BindFujitsuDA4Client(nanobind::module_& /*m*/) {}

}  // namespace libzor
