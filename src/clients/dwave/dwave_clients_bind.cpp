#include "module/registrars.hpp"

namespace libzor {

void BindDWaveClients(nanobind::module_& /*m*/) {}

}  // namespace libzor
