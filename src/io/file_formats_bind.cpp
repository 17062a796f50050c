#include "module/registrars.hpp"

namespace libzor {

void BindFileFormats(nanobind::module_& /*m*/) {}

}  // namespace libzor
