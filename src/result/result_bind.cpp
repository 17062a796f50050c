#include "module/registrars.hpp"

namespace libzor {

void BindResultAndSolve(nanobind::module_& /*m*/) {}

}  // namespace libzor
