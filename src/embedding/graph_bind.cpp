#include "module/registrars.hpp"

namespace libzor {

void BindGraph(nanobind::module_& /*m*/) {}

}  // namespace libzor
