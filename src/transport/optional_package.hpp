// Python packages imported only by the work that needs them (the D-Wave clients and
// embedding, the hybrid CQM model, the DAS solver): a missing one is reported with what
// needs it and how to install it.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>

namespace libzor {

/// Imports `module` quietly (ImportQuietly). When it, or a module it imports, is not there,
/// raises ModuleNotFoundError "{needed_by} needs the package P (original text); install it
/// with: pip install ...", with `name` and the cause of the original error, so that code
/// catching ModuleNotFoundError or ImportError still does.
nanobind::module_ ImportOptional(const char* module, std::string_view needed_by);

}  // namespace libzor
