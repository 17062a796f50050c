// Registration of the module functions `solve` and `parallel_solve`.
#pragma once

#include <nanobind/nanobind.h>

namespace libzor {

/// Registers `solve` (two overloads) and `parallel_solve`; run by the results registration.
void BindSolveFunctions(nanobind::module_& m);

}  // namespace libzor
